#ifndef VORNAL_CMD_API_STORAGE_DAO_DEVICE_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_DEVICE_FILTER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/filter_values.h"
#include "cmd/api/storage/dao/page_read.h"
#include "vornal/user/v1/chassis_and_device.pb.h"

namespace vornal::dao {

// The devices a listing's caller may read at most: those whose owner user is `user_id`, or whose
// owning group is one of `group_ids`, or whose owning team is one of `team_ids`.
struct DeviceReaders {
  std::string user_id;
  std::vector<std::string> group_ids;
  std::vector<std::string> team_ids;
};

// Conditions of a device listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct DeviceFilter {
  // Absence-aware.
  std::optional<std::string> asset_tag;
  // Absence-aware.
  std::optional<std::string> chassis_id;
  // The creator or the owner user equals it.
  std::optional<std::string> created_by_or_owner_user_id;
  std::optional<std::string> created_by_user_id;
  // Absence-aware.
  std::optional<std::string> device_type_id;
  // Absence-aware.
  std::optional<std::string> fan_profile_id;
  FieldMap fields;
  std::optional<std::string> id;
  // When not empty, replaces the `id` condition.
  std::vector<std::string> ids;
  // Not applied by stores: the user service lists that group's devices instead.
  std::optional<std::string> inherited_owner_group_id;
  // The MAC address list contains it; absence-aware.
  std::optional<std::string> mac_addr;
  // Absence-aware.
  std::optional<std::string> name;
  // Absence-aware.
  std::optional<std::string> owner_group_id;
  // Absence-aware.
  std::optional<std::string> owner_team_id;
  // Absence-aware.
  std::optional<std::string> owner_user_id;
  // Absence-aware.
  std::optional<std::string> serial_number;
  // Carried by the conversions; stores do not apply it.
  std::vector<std::string> tag_ids;
  // Set only inside the server (no message carries it): a store may leave out the devices
  // outside it, which the caller could never read; one that cannot answers them all the same.
  std::optional<DeviceReaders> readers;
  // A page of the listing, for callers that read it in batches (no message carries these):
  // only records whose identifier sorts after `after_id`, and with `limit` above 0 at most that
  // many, in identifier order. With `limit_bytes` above 0 the page also ends after the record
  // that brings its stored bytes to that many; `record_bytes` (above 0) is what the caller
  // expects a record to weigh, from the pages before. A store that reads a page reports it in
  // `*page_read` (when given). A store that cannot page may ignore them all.
  std::optional<std::string> after_id;
  std::int64_t limit = 0;
  std::int64_t limit_bytes = 0;
  std::int64_t record_bytes = 0;
  PageRead* page_read = nullptr;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::DeviceFilter* message, DeviceFilter& filter);
// The message of the same fields.
user::v1::DeviceFilter ToPB(const DeviceFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_DEVICE_FILTER_H_
