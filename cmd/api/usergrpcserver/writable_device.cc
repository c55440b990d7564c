// The first steps of the operations that act on one device for its writers: the Redfish
// writes and the requests sent to its agent.

#include <string>

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/chassislocator/lookup_memo.h"

namespace vornal::usergrpcserver {

absl::StatusOr<model::Device> UserGrpcServer::FindWritableDevice(
    const std::string& caller, const std::string& id, std::string_view access_failure_text) const {
  absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(id);
  if (!device.ok()) {
    return LookupFailure(logger_, device.status(), "Failed looking up device", "No such system");
  }
  chassislocator::LookupMemo memo = NewMemo();
  absl::StatusOr<bool> allowed = canWriteDevice(caller, *device, memo);
  if (!allowed.ok()) {
    return InternalAnswer(logger_.WithField("device", device->id), access_failure_text,
                          allowed.status());
  }
  if (!*allowed) return absl::PermissionDeniedError("No permission to access this record");
  return device;
}

}  // namespace vornal::usergrpcserver
