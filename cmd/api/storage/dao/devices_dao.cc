/*
 * Builds the default config update from two separate virtual calls, so the read may already show a
 * later writer's change.
 */
#include "cmd/api/storage/dao/devices_dao.h"

#include "cmd/api/storage/model/device.h"

namespace vornal::dao {

absl::Status DevicesDAO::UpdateConfigAndRead(model::Device& device,
                                             absl::StatusOr<model::Device>& stored) {
  // A failed write returns before `stored` is touched.
  if (absl::Status written = UpdateFields(device, {"config"}); !written.ok()) return written;
  stored = FindByID(device.id);
  return absl::OkStatus();
}

}  // namespace vornal::dao
