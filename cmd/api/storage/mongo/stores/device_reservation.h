#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICE_RESERVATION_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICE_RESERVATION_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/mongo/collection.h"

namespace vornal::mongo {

// Claiming a free device for a plan, and giving it back, for the devices store. A device is
// free when it has no "reservedBy"; a claim is one find-and-modify, so two callers never claim
// the same device. Devices in a tainted chassis, or in any chassis below one, are never
// claimed; the tainted set is worked out afresh for every claim and not locked.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES the collections' pool
// outlives it.
class DeviceReservation {
 public:
  DeviceReservation(Collection devices, Collection chasses)
      : devices_(std::move(devices)), chasses_(std::move(chasses)) {}

  // The device claimed for `user_id`, as stored after the claim; ErrNotFound() when none is
  // free.
  absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan_id,
                                                       const std::string& user_id) const;
  // The device without its reservation, as written; ErrNotFound() for an unknown identifier.
  absl::StatusOr<model::Device> Unreserve(const std::string& device_id) const;

  // The identifiers of every chassis that is tainted (and not deleted) or stands below such a
  // chassis through "children", each once.
  absl::StatusOr<std::vector<std::string>> TaintedChassisIDs() const;

 private:
  const Collection devices_;
  const Collection chasses_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICE_RESERVATION_H_
