/*
 * Routes device calls between the store and the record cache. Reads by id can be answered by the
 * cache; searches by other properties go to the store and their answer is cached under the
 * device's id. Writes reach the store through closures or the store reference, after which the
 * cache takes the stored device. The closures capture arguments and locals by reference, so they
 * must run before the cache call returns.
 */
#include "cmd/api/storage/redis/stores/redis_devices_dao.h"

#include <utility>

namespace vornal::redis {

RedisDevicesDAO::RedisDevicesDAO(Client& client, std::unique_ptr<dao::DevicesDAO> target)
    : target_(std::move(target)), cache_(client, kDeviceCacheKind) {}

absl::Status RedisDevicesDAO::Create(model::Device& device) {
  return cache_.Create(*target_, device);
}

absl::Status RedisDevicesDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  return cache_.DeleteSoftlyByID(*target_, id, deleted_by_user_id);
}

absl::StatusOr<std::vector<model::Device>> RedisDevicesDAO::FindAllForGroup(
    const std::string& group_id, const dao::Projection& projection) {
  // Neither reads nor fills the cache, whatever the projection.
  return target_->FindAllForGroup(group_id, projection);
}

absl::StatusOr<std::vector<model::Device>> RedisDevicesDAO::FindAllWhere(
    const dao::DeviceFilter& filter, const dao::Projection& projection) {
  return cache_.CacheList(
      [this, &filter, &projection]() { return target_->FindAllWhere(filter, projection); },
      /*partial=*/!projection.empty());
}

absl::StatusOr<model::Device> RedisDevicesDAO::FindByAgentID(const std::string& agent_id) {
  return cache_.Recache([this, &agent_id]() { return target_->FindByAgentID(agent_id); });
}

absl::StatusOr<model::Device> RedisDevicesDAO::FindByID(const std::string& id) {
  return cache_.FindByID(*target_, id);
}

absl::StatusOr<model::Device> RedisDevicesDAO::FindByMacAddr(
    const std::vector<std::string>& mac_addrs) {
  return cache_.Recache([this, &mac_addrs]() { return target_->FindByMacAddr(mac_addrs); });
}

absl::StatusOr<model::Device> RedisDevicesDAO::FindByPlanIDAndReserve(const std::string& plan_id,
                                                                      const std::string& user_id) {
  // The id is empty because the store picks the device, so it is unknown until the answer arrives.
  return cache_.RecacheWrite("", [this, &plan_id, &user_id]() {
    return target_->FindByPlanIDAndReserve(plan_id, user_id);
  });
}

absl::StatusOr<model::Device> RedisDevicesDAO::FindBySerialNumber(
    const std::string& serial_number) {
  return cache_.Recache(
      [this, &serial_number]() { return target_->FindBySerialNumber(serial_number); });
}

absl::StatusOr<model::Device> RedisDevicesDAO::Unreserve(const std::string& device_id) {
  return cache_.RecacheWrite(device_id,
                             [this, &device_id]() { return target_->Unreserve(device_id); });
}

absl::Status RedisDevicesDAO::Update(model::Device& device) {
  return cache_.Update(*target_, device);
}

absl::Status RedisDevicesDAO::UpdateFields(model::Device& device,
                                           const std::vector<std::string>& keys) {
  if (absl::Status status = target_->UpdateFields(device, keys); !status.ok()) return status;
  // Reads by id again because the caller's device may be out of date outside the given keys.
  // Refresh yields no status here, so the result reflects the write alone.
  cache_.Refresh(*target_, device.id);
  return absl::OkStatus();
}

// Keeps two outcomes apart: the returned status tells whether the write succeeded, and stored
// tells what the read after it gave. If the write succeeds but the read finds nothing, the result
// is OK and stored holds the not-found error.
absl::Status RedisDevicesDAO::UpdateConfigAndRead(model::Device& device,
                                                  absl::StatusOr<model::Device>& stored) {
  absl::Status written;
  absl::StatusOr<model::Device> answered =
      cache_.RecacheWrite(device.id, [this, &device, &written]() -> absl::StatusOr<model::Device> {
        // A StatusOr needs a starting value; not found is what remains if the store sets nothing.
        absl::StatusOr<model::Device> read = dao::ErrNotFound();
        written = target_->UpdateConfigAndRead(device, read);
        // A failed write is passed on as the closure's answer, so the cache sees an error instead
        // of a device.
        if (!written.ok()) return written;
        return read;
      });
  // Tested before answered is used, because answered carries write and read errors alike. On a
  // failed write, stored is left as the caller passed it.
  if (!written.ok()) return written;
  stored = std::move(answered);
  return absl::OkStatus();
}

absl::Status RedisDevicesDAO::UpdateUserFields(model::Device& device) {
  // The closure replaces the store's plain Update with the narrower write, while the cache still
  // gets the store and the device for its own work.
  return cache_.UpdateKeys(*target_, device,
                           [this, &device]() { return target_->UpdateUserFields(device); });
}

// Agent identity of devices registered without an agent.
absl::StatusOr<model::Device> RedisDevicesDAO::SetAgentIDIfUnset(const std::string& id,
                                                                 const std::string& agent_id) {
  return cache_.RecacheWrite(
      id, [this, &id, &agent_id]() { return target_->SetAgentIDIfUnset(id, agent_id); });
}

}  // namespace vornal::redis
