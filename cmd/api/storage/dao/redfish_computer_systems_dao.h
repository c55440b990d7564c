#ifndef VORNAL_CMD_API_STORAGE_DAO_REDFISH_COMPUTER_SYSTEMS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_REDFISH_COMPUTER_SYSTEMS_DAO_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::model {
struct RedfishComputerSystem;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of Redfish computer systems, one per device (records of type
// model::RedfishComputerSystem). Callers hold only this interface; the composition root chooses
// the implementation. Records travel by reference: writes may fill in the caller's record,
// finders answer records the caller owns, lists keep the store's order. A missing record is
// ErrNotFound() (store_errors.h); any other failure is the backing service's own error. Thread-
// safety: implementations are shared by all tasks and may be called concurrently.
class RedfishComputerSystemsDAO {
 public:
  virtual ~RedfishComputerSystemsDAO() = default;

  // The computer system of the device `device_id`; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::RedfishComputerSystem> FindByID(const std::string& device_id) = 0;

  // Stores the record under its identifier, the identifier of its device: inserted when none
  // bears it, else replacing the stored one. An empty identifier fails with "A device id is
  // required".
  virtual absl::Status Upsert(model::RedfishComputerSystem& computer_system) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_REDFISH_COMPUTER_SYSTEMS_DAO_H_
