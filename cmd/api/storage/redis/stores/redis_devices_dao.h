#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_DEVICES_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_DEVICES_DAO_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/record_cache.h"

namespace vornal::redis {

// The DevicesDAO of the process: `target` (the MongoDB store) behind the Redis read-through
// cache of record_cache.h, under the keys m:device:<id>. FindByID is served from the cache;
// Create, Update and DeleteSoftlyByID write through and evict what the device refers to. The
// finders of one device, the reservation and its release re-cache the device they answer,
// so a cached device shows a new reservation at once; FindAllWhere re-caches the devices it
// answers when no projection is given; FindAllForGroup is passed through.
//
// Thread-safety: shared by every task. Owns `target`; REQUIRES: `client` outlives it.
class RedisDevicesDAO : public dao::DevicesDAO {
 public:
  RedisDevicesDAO(Client& client, std::unique_ptr<dao::DevicesDAO> target);

  absl::Status Create(model::Device& device) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Device>> FindAllForGroup(
      const std::string& group_id, const dao::Projection& projection) override;
  absl::StatusOr<std::vector<model::Device>> FindAllWhere(
      const dao::DeviceFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Device> FindByAgentID(const std::string& agent_id) override;
  absl::StatusOr<model::Device> FindByID(const std::string& id) override;
  absl::StatusOr<model::Device> FindByMacAddr(const std::vector<std::string>& mac_addrs) override;
  absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan_id,
                                                       const std::string& user_id) override;
  absl::StatusOr<model::Device> FindBySerialNumber(const std::string& serial_number) override;
  absl::StatusOr<model::Device> Unreserve(const std::string& device_id) override;
  absl::Status Update(model::Device& device) override;
  // Writes through, then caches the device as stored, so that the next FindByID shows the
  // written fields.
  absl::Status UpdateFields(model::Device& device, const std::vector<std::string>& keys) override;
  // The target's answer is cached as a write's (RecordCache::RecacheWrite).
  absl::Status UpdateConfigAndRead(model::Device& device,
                                   absl::StatusOr<model::Device>& stored) override;
  // Writes through, evicts what the device referred to and refers to, and caches the device as
  // read back (the caller's copy may be stale in the keys not written).
  absl::Status UpdateUserFields(model::Device& device) override;

  // Agent identity of devices registered without an agent: re-caches the device answered.
  absl::StatusOr<model::Device> SetAgentIDIfUnset(const std::string& id,
                                                  const std::string& agent_id) override;

 private:
  const std::unique_ptr<dao::DevicesDAO> target_;
  const RecordCache<model::Device> cache_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_DEVICES_DAO_H_
