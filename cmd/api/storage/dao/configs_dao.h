#ifndef VORNAL_CMD_API_STORAGE_DAO_CONFIGS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_CONFIGS_DAO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/util/list.h"

namespace vornal::model {
struct Config;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of agent configurations (records of type model::Config). Callers hold
// only this interface; the composition root chooses the implementation. Records travel by
// reference: writes may fill in the caller's record, finders answer records the caller owns,
// lists keep the store's order. A missing record is ErrNotFound() (store_errors.h); any other
// failure is the backing service's own error. Thread-safety: implementations are shared by all
// tasks and may be called concurrently.
class ConfigsDAO {
 public:
  virtual ~ConfigsDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `config`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Config& config) = 0;

  // Marks the record deleted now by `deleted_by_user_id`; FindByID() still finds it, listings
  // leave it out. ErrNotFound() when there is none.
  virtual absl::Status DeleteSoftlyByID(const std::string& id,
                                        const std::string& deleted_by_user_id) = 0;

  // The configuration whose stored hash equals `hash` byte for byte (ComputeHash of a
  // configuration), soft-deleted ones included; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Config> FindByHash(const util::List<std::uint8_t>& hash) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Config> FindByID(const std::string& id) = 0;

  // The configurations, soft-deleted ones included, whose file list holds `file_id`, in the
  // store's order; an empty list when none does.
  virtual absl::StatusOr<std::vector<model::Config>> FindAllByFileID(
      const std::string& file_id) = 0;

  // Whether a configuration, soft-deleted ones included, of one of the agents `agent_ids` lists
  // `file_id`. Its cost follows the agents' own configurations, never every configuration that
  // lists the file. False for an empty list.
  virtual absl::StatusOr<bool> ExistsByFileIDAndAgentIDs(
      const std::string& file_id, const std::vector<std::string>& agent_ids) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_CONFIGS_DAO_H_
