#ifndef VORNAL_CMD_API_STORAGE_MODEL_INVITE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_INVITE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// An invitation to join a team, addressed to an e-mail address. Invites are never updated:
// they have no update time or editor.
struct Invite {
  std::string id;
  std::string description;
  std::string recipient_email;
  std::string team_id;  // the team to join
  // Member of InviteType without "IT_"; the only member is IT_JoinATeam ("JoinATeam").
  std::string type;
  Time created_at;
  std::string created_by_user_id;  // the inviting user
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Invite::id, "id,omitempty", "_id,omitempty"),
        Field(&Invite::description, "description,omitempty", "description,omitempty"),
        Field(&Invite::recipient_email, "recipientEmail,omitempty", "recipientEmail,omitempty"),
        Field(&Invite::team_id, "team,omitempty", "team,omitempty", "belongsTo=team"),
        Field(&Invite::type, "type", "type"),
        Field(&Invite::created_at, "createdAt", "createdAt"),
        Field(&Invite::created_by_user_id, "createdBy", "createdBy"),
        Field(&Invite::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Invite::deleted_by_user_id, "-", "deletedBy,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_INVITE_H_
