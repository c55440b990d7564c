// The group validation, access rule and five group operations. Groups form a tree through
// their parent and children; the owner changes and deletes a group, its members read it.

#include <algorithm>

#include "cmd/api/storage/dao/group_filter.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/group_pb.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

constexpr char kGroupKind[] = "a group";

// Linear, exact comparison. An empty user_id matches only an empty entry, so a group with owner ""
// and members {"u1"} gives false, and ValidateGroup reports the owner as missing from the members.
bool ListsGroupMember(const std::vector<std::string>& members, const std::string& user_id) {
  return std::find(members.begin(), members.end(), user_id) != members.end();
}

// Plain equality, so an empty user_id would match a group without an owner. Callers' identifiers
// come from Caller, which never returns an empty one.
bool canWriteGroup(const std::string& user_id, const model::Group& group) {
  return group.owner_user_id == user_id;
}

// The owner is tested apart from the list, so an owner absent from the stored members can still
// read the group.
bool canReadGroup(const std::string& user_id, const model::Group& group) {
  return canWriteGroup(user_id, group) || ListsGroupMember(group.member_user_ids, user_id);
}

}  // namespace

// Findings are collected rather than returned one by one, so a single answer names all that is
// wrong. A store error other than not-found ends the run and replaces the list gathered so far. An
// empty list means valid.
ValidationResult UserGrpcServer::ValidateGroup(const model::Group& group) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (group.name.empty()) errors.push_back(ValidationError("A name is required"));
  // One referenced group: a finding, nothing, or the error that ends the validation. Only a
  // direct self-reference is refused; deeper cycles are not searched for.
  auto check = [&](const std::string& id, const char* not_found,
                   const char* failed) -> absl::Status {
    // Compared before the lookup: on a create the group is not stored yet, and a lookup would
    // report it as unknown instead of as containing itself.
    if (id == group.id) {
      errors.push_back(ValidationError("A group may not contain itself"));
      return absl::OkStatus();
    }
    // Only existence matters here. Whether the caller may link to the parent is decided later, by
    // CheckGroupParentLink.
    absl::StatusOr<model::Group> found = c_.groups_dao.FindByID(id);
    if (found.ok()) return absl::OkStatus();
    if (dao::IsErrNotFound(found.status())) {
      errors.push_back(ValidationError(not_found));
      return absl::OkStatus();
    }
    // This text tells which kind of reference failed; ValidationAnswer logs the error again under
    // its general text.
    logger_.Error(failed, {{"error", found.status()}});
    return found.status();
  };
  // Each entry is checked by itself, duplicates too: children {"x", "x"} with "x" not stored give
  // two equal findings.
  for (const std::string& child : group.child_group_ids) {
    RETURN_IF_ERROR(check(child, "A child group, when referenced, must be valid",
                          "Failed validating child group"));
  }
  if (!group.parent_group_id.empty()) {
    RETURN_IF_ERROR(check(group.parent_group_id, "A parent group, when referenced, must be valid",
                          "Failed validating parent group"));
  }
  // An empty owner skips only this lookup. The membership test below still runs and normally
  // refuses such a group.
  if (!group.owner_user_id.empty()) {
    if (absl::StatusOr<model::User> owner = c_.users_dao.FindByID(group.owner_user_id);
        !owner.ok()) {
      if (!dao::IsErrNotFound(owner.status())) return owner.status();
      errors.push_back(ValidationError("Reference to owner user must be valid"));
    }
  }
  // CreateGroup sets the owner and adds it to the members beforehand, so this finding concerns
  // updates, whose message must carry both.
  if (!ListsGroupMember(group.member_user_ids, group.owner_user_id)) {
    errors.push_back(ValidationError("Group owner must also be a member"));
  }
  // One lookup per entry, the owner's own entry included. Three members of whom two are unknown
  // add the same text twice, without saying which ones.
  for (const std::string& member : group.member_user_ids) {
    absl::StatusOr<model::User> user = c_.users_dao.FindByID(member);
    if (user.ok()) continue;
    if (!dao::IsErrNotFound(user.status())) return user.status();
    errors.push_back(ValidationError("References to member users must be valid"));
  }
  return errors;
}

// Hanging a group under a parent needs ownership of that parent. `stored` is the record before the
// change, or null on a create, where a named parent is always checked. Run it after ValidateGroup,
// which reports unknown parents as findings.
absl::Status UserGrpcServer::CheckGroupParentLink(const std::string& caller,
                                                  const model::Group& group,
                                                  const model::Group* stored) const {
  // This also lets an update clear the parent: no right over the parent being left is asked for.
  if (group.parent_group_id.empty()) return absl::OkStatus();
  // An unchanged link is not judged again, so an owner can rename a group under somebody else's
  // parent. With "p1" stored, sending "p1" passes without a lookup, while "p2" needs ownership of
  // "p2".
  if (stored != nullptr && stored->parent_group_id == group.parent_group_id) {
    return absl::OkStatus();
  }
  absl::StatusOr<model::Group> parent = c_.groups_dao.FindByID(group.parent_group_id);
  // A parent that vanished since the validation is left to the store's reference check.
  if (dao::IsErrNotFound(parent.status())) return absl::OkStatus();
  // A failed load travels on as an error, so AccessAnswer gives Internal for it and keeps
  // PermissionDenied for a parent the caller does not own.
  absl::StatusOr<bool> allowed =
      parent.ok() ? absl::StatusOr<bool>(canWriteGroup(caller, *parent)) : parent.status();
  return AccessAnswer(logger_, allowed, caller, Refusal::kAccess, kGroupKind);
}

absl::StatusOr<user::v1::CreateGroupResponse> UserGrpcServer::CreateGroup(
    grpc::CallContext& ctx, const user::v1::CreateGroupRequest& request) {
  LogEntry(logger_, "CreateGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Group group;
  model::FromPB(request.group(), group);
  // Must come before the two audit stamps below, which it would otherwise erase.
  DropAuditFields(group);
  // Overwrites whatever owner the message named, so nobody creates a group in another user's name.
  group.owner_user_id = caller;
  // Done before validation, which refuses an owner outside the members. For caller "u1", members
  // {"u2"} become {"u2", "u1"}; a list that already holds "u1" stays as it is.
  if (!ListsGroupMember(group.member_user_ids, caller)) group.member_user_ids.push_back(caller);
  RETURN_IF_ERROR(ValidationAnswer(logger_, "group", WithTextCaps(group, ValidateGroup(group))));
  RETURN_IF_ERROR(CheckGroupParentLink(caller, group, nullptr));
  group.created_by_user_id = caller;
  group.updated_by_user_id = caller;
  if (absl::Status status = c_.groups_dao.Create(group); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new group", status);
  }
  user::v1::CreateGroupResponse response;
  *response.mutable_group() = model::ToPB(group);
  return response;
}

// An unknown id answers NotFound with the store's own text; a stored group that the caller neither
// owns nor belongs to answers PermissionDenied.
absl::StatusOr<user::v1::FindGroupResponse> UserGrpcServer::FindGroup(
    grpc::CallContext& ctx, const user::v1::FindGroupRequest& request) {
  LogEntry(logger_, "FindGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Group> stored = c_.groups_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding group");
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canReadGroup(caller, *stored), caller, Refusal::kAccess, kGroupKind));
  user::v1::FindGroupResponse response;
  *response.mutable_group() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindGroupsResponse> UserGrpcServer::FindGroups(
    grpc::CallContext& ctx, const user::v1::FindGroupsRequest& request) {
  LogEntry(logger_, "FindGroups", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::GroupFilter filter;
  // A request without a filter is passed on as null, not as an empty message.
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  absl::StatusOr<std::vector<model::Group>> groups = c_.groups_dao.FindAllWhere(filter, {});
  if (!groups.ok()) return InternalAnswer(logger_, "Failed finding all groups", groups.status());
  user::v1::FindGroupsResponse response;
  // The access rule is applied after the query and leaves groups out silently. Of three matches,
  // one owned, one joined and one foreign, two are answered, with no refusal and no log line.
  for (const model::Group& group : *groups) {
    if (canReadGroup(caller, group)) *response.add_groups() = model::ToPB(group);
  }
  return response;
}

// Two records are in play: `update` is what the caller sent, `stored` is what the store holds.
// Rights are judged on `stored` alone, since the owner in `update` is the caller's own claim.
absl::StatusOr<user::v1::UpdateGroupResponse> UserGrpcServer::UpdateGroup(
    grpc::CallContext& ctx, const user::v1::UpdateGroupRequest& request) {
  LogEntry(logger_, "UpdateGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Group update;
  model::FromPB(request.group(), update);
  // The text caps are left out here because they need the stored texts, which are not loaded yet.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "group", ValidateGroup(update)));
  absl::StatusOr<model::Group> stored = c_.groups_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding group");
  // A stored name of 300 bytes sent back unchanged passes; a different name of 300 bytes is
  // refused.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "group", ChangedTextCaps(update, *stored)));
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canWriteGroup(caller, *stored), caller, Refusal::kAccess, kGroupKind));
  // Must precede Assign. Afterwards both records could hold the same parent, and the link would
  // pass as unchanged.
  RETURN_IF_ERROR(CheckGroupParentLink(caller, update, &*stored));
  stored->Assign(update);
  // Stamped after Assign, so the caller's identifier stands whatever Assign takes from the
  // message.
  stored->updated_by_user_id = caller;
  if (absl::Status status = c_.groups_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating group", status);
  }
  user::v1::UpdateGroupResponse response;
  *response.mutable_group() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::DeleteGroupResponse> UserGrpcServer::DeleteGroup(
    grpc::CallContext& ctx, const user::v1::DeleteGroupRequest& request) {
  LogEntry(logger_, "DeleteGroup", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Group> stored = c_.groups_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding group", "No such group");
  }
  // Needs ownership: a member who may read the group is refused here.
  RETURN_IF_ERROR(
      AccessAnswer(logger_, canWriteGroup(caller, *stored), caller, Refusal::kDelete, kGroupKind));
  if (absl::Status status = c_.groups_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting group", status);
  }
  return user::v1::DeleteGroupResponse();
}

}  // namespace vornal::usergrpcserver
