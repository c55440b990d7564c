// ValidateHat.

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"

namespace vornal::usergrpcserver {

// Checks that the references exist, not that the caller may use the device; CheckHatDevice decides
// that.
ValidationResult UserGrpcServer::ValidateHat(const model::Hat& hat) const {
  std::vector<jsonapi::ErrorObject> errors;
  // The HAT type is left to the store's reference check, which refuses one that names nothing.
  if (hat.hat_type_id.empty()) {
    errors.push_back(ValidationError("A hat must reference a valid hat type"));
  }
  // Without an identifier there is nothing to look up. The type finding is kept, so a HAT with
  // neither reference gets two findings.
  if (hat.device_id.empty()) {
    errors.push_back(ValidationError("A hat must reference a device"));
    return errors;
  }
  const absl::StatusOr<model::Device> device = c_.devices_dao.FindByID(hat.device_id);
  if (dao::IsErrNotFound(device.status())) {
    errors.push_back(ValidationError("An device, when referenced, must be valid"));
  } else if (!device.ok()) {
    // The store failed, so the device's validity is unknown: the error replaces the findings.
    logger_.Error("Failed validating device", {{"error", device.status()}});
    return device.status();
  }
  return errors;
}

}  // namespace vornal::usergrpcserver
