#include <algorithm>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_type.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/mac_address.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/generated/vornal/redfish/v1/stringify.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::usergrpcserver {
namespace {

// "[a b c]": the list as a bracketed text with single blanks between elements.
std::string BracketedDeviceList(const std::vector<std::string>& texts) {
  return absl::StrCat("[", absl::StrJoin(texts, " "), "]");
}

bool IsIndicatorLEDName(const std::string& scheme) {
  redfish::v1::IndicatorLED led = redfish::v1::ILED_Blinking;
  return redfish::v1::IndicatorLED_Parse(absl::StrCat("ILED_", scheme), &led);
}

// The addresses as given, then their lower-case forms, each once: stored addresses are
// lower-case, so an upper-case spelling must meet them.
std::vector<std::string> MacAddrsInEitherCase(const std::vector<std::string>& given) {
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const std::string& text : given) {
    if (seen.insert(text).second) texts.push_back(text);
  }
  for (const std::string& text : given) {
    std::string lower = absl::AsciiStrToLower(text);
    if (seen.insert(lower).second) texts.push_back(std::move(lower));
  }
  return texts;
}

}  // namespace

absl::StatusOr<bool> UserGrpcServer::MacAddrsHeldElsewhere(const model::Device& device,
                                                           bool post_new) const {
  const std::vector<std::string> addresses(device.mac_addrs.begin(), device.mac_addrs.end());
  // Not FindByMacAddr: it answers a failed lookup as no holder, and a duplicate would then meet
  // the unique index as an Internal error. Each address is held by at most one live device
  // (the unique index), so one query per address tells whether another one holds it; an update
  // may hold its own addresses. Texts outside the grammar have their own finding and could
  // never be stored.
  for (const std::string& address : MacAddrsInEitherCase(addresses)) {
    if (!IsMacAddress(address)) continue;
    dao::DeviceFilter filter;
    filter.mac_addr = address;
    absl::StatusOr<std::vector<model::Device>> holders =
        c_.devices_dao.FindAllWhere(filter, dao::Projection{{"_id", 1}});
    if (!holders.ok()) return holders.status();
    for (const model::Device& holder : *holders) {
      if (post_new || holder.id != device.id) return true;
    }
  }
  return false;
}

ValidationResult UserGrpcServer::ValidateDevice(model::Device& device, bool post_new) const {
  std::vector<jsonapi::ErrorObject> errors;
  auto finding = [&errors](std::string detail) {
    errors.push_back(ValidationError(std::move(detail)));
  };
  // A lookup: OK when found or not found (the finding added), or the error after logging it.
  auto looked_up = [this, &finding](const absl::Status& status, std::string_view not_found,
                                    std::string_view failed) -> absl::Status {
    if (status.ok()) return absl::OkStatus();
    if (dao::IsErrNotFound(status)) {
      finding(std::string(not_found));
      return absl::OkStatus();
    }
    logger_.Error(failed, {{"error", status}});
    return status;
  };

  for (const std::string& address : device.mac_addrs) {
    if (!IsMacAddress(address)) finding("Invalid mac address");
  }

  for (const std::string& plan : device.compatible_plan_ids) {
    if (absl::Status status = looked_up(c_.plans_dao.FindByID(plan).status(),
                                        "A service plan, when referenced, must be valid",
                                        "Failed validating service plan");
        !status.ok()) {
      return status;
    }
  }

  if (!device.device_type_id.empty()) {
    if (absl::Status status = looked_up(
            c_.device_types_dao.FindByID(device.device_type_id).status(),
            "A device type, when referenced, must be valid", "Failed validating device type");
        !status.ok()) {
      return status;
    }
  }

  if (!device.fan_profile_id.empty()) {
    if (absl::Status status = looked_up(
            c_.fan_profiles_dao.FindByID(device.fan_profile_id).status(),
            "A fan profile, when referenced, must be valid", "Failed validating fan profile");
        !status.ok()) {
      return status;
    }
  }

  if (device.ident_scheme.has_value() && !IsIndicatorLEDName(*device.ident_scheme)) {
    // Member order (Blinking, Lit, Off) keeps the text stable.
    finding(absl::StrCat("An ident scheme, when provided, must be one of: ",
                         BracketedDeviceList(redfish::v1::IndicatorLEDNames())));
  }

  const bool group = !device.owner_group_id.empty();
  const bool team = !device.owner_team_id.empty();
  const bool user = !device.owner_user_id.empty();
  if (team) {
    if (group) {
      finding("A device may not have both a group owner and team owner");
    } else if (user) {
      finding("A device may not have both a user owner and team owner");
    } else if (absl::Status status = looked_up(c_.teams_dao.FindByID(device.owner_team_id).status(),
                                               "An owner team, when referenced, must be valid",
                                               "Failed validating owner team");
               !status.ok()) {
      return status;
    }
  }
  if (user) {
    if (group) {
      finding("A device may not have both a user owner and group owner");
    } else if (team) {
      finding("A device may not have both a user owner and team owner");
    } else if (absl::Status status = looked_up(c_.users_dao.FindByID(device.owner_user_id).status(),
                                               "An owner user, when referenced, must be valid",
                                               "Failed validating owner user");
               !status.ok()) {
      return status;
    }
  }

  absl::StatusOr<bool> held = MacAddrsHeldElsewhere(device, post_new);
  if (!held.ok()) {
    logger_.Error("Failed validating device by mac addrs", {{"error", held.status()}});
    return held.status();
  }
  if (*held) {
    finding(absl::StrCat("A device with one of the mac addrs ",
                         BracketedDeviceList(std::vector<std::string>(device.mac_addrs.begin(),
                                                                      device.mac_addrs.end())),
                         " already exists"));
  }

  if (errors.empty()) {
    for (std::string& address : device.mac_addrs) absl::AsciiStrToLower(&address);
  }
  return errors;
}

}  // namespace vornal::usergrpcserver
