#ifndef VORNAL_CMD_API_STORAGE_MODEL_PB_COMMON_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PB_COMMON_H_

// Conversion helpers shared by every record's FromPB and ToPB.
//
// Message conventions they implement: an optional text that is absent and one that is empty
// are the same stored empty text, and an empty stored text goes out absent; creation and
// update times always go out (the zero time as the first instant of year 1), other times
// only when set; times from messages are in UTC; lists and maps are taken over, an empty
// one reading as absent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/field.h"
#include "google/protobuf/map.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "google/protobuf/timestamp.pb.h"

namespace vornal::model {

// An absent optional text gives the empty text.
inline std::string StringOrEmpty(bool has, const std::string& value) {
  return has ? value : std::string();
}
// The empty text gives an absent optional text.
inline std::optional<std::string> StringOrNil(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}
// An absent optional flag is false.
inline bool BoolOrFalse(bool has, bool value) { return has && value; }

// An absent timestamp gives the zero time, a present one its instant in UTC.
Time TimeOrZero(bool has, const google::protobuf::Timestamp& timestamp);
// An absent timestamp gives no time.
std::optional<Time> TimeOrNil(bool has, const google::protobuf::Timestamp& timestamp);
// The timestamp of a time: its Unix seconds and nanoseconds (the zero time is
// -62135596800 seconds).
google::protobuf::Timestamp TimestampPB(const Time& time);
// No time gives no timestamp.
std::optional<google::protobuf::Timestamp> TimestampPBOrNil(const std::optional<Time>& time);

// A list from a repeated message field: absent when empty.
List<std::string> ListFromPB(const google::protobuf::RepeatedPtrField<std::string>& values);
// A text map from a map message field: absent when empty.
TextMap MapFromPB(const google::protobuf::Map<std::string, std::string>& values);
void MapToPB(const TextMap& map, google::protobuf::Map<std::string, std::string>& out);

// Enumerations are stored by member name without the prefix: see
// internal/generated/stored_enum_name.h (StoredEnumName, EnumFromStoredName).

// Free-form maps travel as the compact JSON text of an object. The text of a map; callers
// send it only when the map has an entry.
absl::StatusOr<std::string> FreeFormMapToJson(const FreeFormMap& map);
// Decodes JSON text into `map`: an object gives its entries (numbers as doubles), the text
// null an absent map; anything else is an error and leaves `map` as it was.
absl::Status FreeFormMapFromJson(std::string_view text, FreeFormMap& map);

// The owner one-of of chassis, devices and lambdas, inward: the group variant when it holds
// a non-empty identifier, else the team variant likewise, else the user variant's identifier
// (empty when the one-of holds anything else). The other two owners are cleared.
template <typename Message>
void OwnerFromPB(const Message& message, std::string& group, std::string& team, std::string& user) {
  group.clear();
  team.clear();
  user.clear();
  if (message.owner_case() == Message::kOwnerGroupId && !message.owner_group_id().empty()) {
    group = message.owner_group_id();
  } else if (message.owner_case() == Message::kOwnerTeamId && !message.owner_team_id().empty()) {
    team = message.owner_team_id();
  } else if (message.owner_case() == Message::kOwnerUserId) {
    user = message.owner_user_id();
  }
}

// Outward: the first non-empty of group, team and user. Without any owner the one-of stays
// unset, or holds the empty user identifier when `always_user`.
template <typename Message>
void OwnerToPB(const std::string& group, const std::string& team, const std::string& user,
               bool always_user, Message& message) {
  if (!group.empty()) {
    message.set_owner_group_id(group);
  } else if (!team.empty()) {
    message.set_owner_team_id(team);
  } else if (!user.empty() || always_user) {
    message.set_owner_user_id(user);
  }
}

// Saturates a message number into an 8-bit record field.
inline uint8_t ClampToUint8(uint32_t value) {
  return value > 255 ? static_cast<uint8_t>(255) : static_cast<uint8_t>(value);
}

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PB_COMMON_H_
