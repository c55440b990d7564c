#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"

namespace vornal::usergrpcserver {
namespace {

// The Redfish name of the fourth thermal direction; the schema's member stores "TopExhausted".
constexpr char kRedfishTopExhaust[] = "TopExhaust";
constexpr char kStoredTopExhausted[] = "TopExhausted";

bool Contains(const std::vector<std::string>& table, const std::string& text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

std::string UseOneOf(std::string_view what, const std::vector<std::string>& table) {
  return absl::StrCat("A valid ", std::string(what), " is required; use one of: [",
                      absl::StrJoin(table, ", "), "]");
}

}  // namespace

const std::vector<std::string>& ChassisTypes() {
  static const auto* const table = new std::vector<std::string>{
      "Blade",     "Card",      "Cartridge",    "Component",  "Drawer",
      "Enclosure", "Expansion", "IPBasedDrive", "Module",     "Other",
      "Pod",       "Rack",      "RackGroup",    "RackMount",  "Row",
      "Shelf",     "Sidecar",   "Sled",         "StandAlone", "StorageEnclosure",
      "Zone"};
  return *table;
}

const std::vector<std::string>& EnvironmentalClasses() {
  static const auto* const table = new std::vector<std::string>{"A1", "A2", "A3", "A4"};
  return *table;
}

const std::vector<std::string>& ThermalDirections() {
  static const auto* const table =
      new std::vector<std::string>{"BackToFront", "FrontToBack", "Sealed", kStoredTopExhausted};
  return *table;
}

ValidationResult UserGrpcServer::ValidateChassis(model::Chassis& chassis) const {
  std::vector<jsonapi::ErrorObject> errors;
  auto finding = [&errors](std::string detail) {
    errors.push_back(ValidationError(std::move(detail)));
  };
  // A lookup: true when found, false (with the finding added) when not found, or the error
  // after logging it.
  auto exists = [this, &finding](const absl::Status& status, std::string_view not_found,
                                 std::string_view failed) -> absl::StatusOr<bool> {
    if (status.ok()) return true;
    if (dao::IsErrNotFound(status)) {
      finding(std::string(not_found));
      return false;
    }
    logger_.Error(failed, {{"error", status}});
    return status;
  };

  if (chassis.name.empty()) finding("A name is required");

  if (!chassis.chassis_type_id.empty()) {
    absl::StatusOr<model::ChassisType> type =
        c_.chassis_types_dao.FindByID(chassis.chassis_type_id);
    absl::StatusOr<bool> found =
        exists(type.status(), "A chassis type, when referenced, must be valid",
               "Failed validating chassis type");
    if (!found.ok()) return found.status();
    if (*found && type->type != chassis.type) {
      finding("A chassis type, when referenced, must match the current chassis type");
    }
  }

  if (!Contains(ChassisTypes(), chassis.type)) finding(UseOneOf("chassis type", ChassisTypes()));

  for (const std::string& child : chassis.child_chassis_ids) {
    if (child == chassis.id) {
      finding("A chassis may not contain itself");
      continue;
    }
    absl::StatusOr<bool> found = exists(c_.chasses_dao.FindByID(child).status(),
                                        "A child chassis, when referenced, must be valid",
                                        "Failed validating child chassis");
    if (!found.ok()) return found.status();
  }

  for (const std::string& device : chassis.device_ids) {
    absl::StatusOr<bool> found =
        exists(c_.devices_dao.FindByID(device).status(), "A device, when referenced, must be valid",
               "Failed validating device");
    if (!found.ok()) return found.status();
  }

  if (!chassis.environmental_class.empty() &&
      !Contains(EnvironmentalClasses(), chassis.environmental_class)) {
    finding(UseOneOf("environmental class", EnvironmentalClasses()));
  }

  if (!chassis.parent_chassis_id.empty()) {
    absl::StatusOr<bool> found =
        exists(c_.chasses_dao.FindByID(chassis.parent_chassis_id).status(),
               "A parent chassis, when referenced, must be valid", "Failed validating chassis");
    if (!found.ok()) return found.status();
  }

  const bool group = !chassis.owner_group_id.empty();
  const bool team = !chassis.owner_team_id.empty();
  const bool user = !chassis.owner_user_id.empty();
  if (group) {
    if (team) {
      finding("A chassis may not contain both a group owner and team owner");
    } else if (user) {
      finding("A chassis may not contain both a group owner and user owner");
    } else {
      absl::StatusOr<bool> found =
          exists(c_.groups_dao.FindByID(chassis.owner_group_id).status(),
                 "An owner group, when referenced, must be valid", "Failed validating owner group");
      if (!found.ok()) return found.status();
    }
  }
  if (team) {
    if (group) {
      finding("A chassis may not contain both a group owner and team owner");
    } else if (user) {
      finding("A chassis may not contain both a user owner and team owner");
    } else {
      absl::StatusOr<bool> found =
          exists(c_.teams_dao.FindByID(chassis.owner_team_id).status(),
                 "An owner team, when referenced, must be valid", "Failed validating owner team");
      if (!found.ok()) return found.status();
    }
  }
  if (user) {
    if (group) {
      finding("A chassis may not contain both a user owner and group owner");
    } else if (team) {
      finding("A chassis may not contain both a user owner and team owner");
    } else {
      absl::StatusOr<bool> found =
          exists(c_.users_dao.FindByID(chassis.owner_user_id).status(),
                 "An owner user, when referenced, must be valid", "Failed validating owner user");
      if (!found.ok()) return found.status();
    }
  }

  if (!chassis.parent_chassis_id.empty()) {
    if (chassis.parent_chassis_id == chassis.id) {
      finding("A chassis may not contain itself");
    } else {
      absl::StatusOr<bool> found = exists(
          c_.chasses_dao.FindByID(chassis.parent_chassis_id).status(),
          "A parent chassis, when referenced, must be valid", "Failed validating parent chassis");
      if (!found.ok()) return found.status();
    }
  }

  // The Redfish standard's name reaches us from REST bodies; it means the schema's member.
  if (chassis.thermal_direction == kRedfishTopExhaust) {
    chassis.thermal_direction = kStoredTopExhausted;
  }
  if (!chassis.thermal_direction.empty() &&
      !Contains(ThermalDirections(), chassis.thermal_direction)) {
    finding(UseOneOf("thermal direction", ThermalDirections()));
  }
  return errors;
}

}  // namespace vornal::usergrpcserver
