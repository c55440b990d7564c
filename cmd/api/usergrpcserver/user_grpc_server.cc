/*
 * Constructs the user service and supplies its ancestry lookups and its access rules for chassis
 * and facilities. The helpers take a LookupMemo, made by NewMemo over five of the DAOs, and hand
 * it on to each lookup they make. An access rule has three outcomes: a grant, a refusal, or an
 * error when a lookup failed, and callers must keep the last two apart. Chassis rules are
 * delegated to free functions, while facility rules are worked out here from the owner user, group
 * and team.
 */
#include "cmd/api/usergrpcserver/user_grpc_server.h"

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/chassis_access.h"
#include "internal/chassislocator/chassis_locator.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/log/log.h"

namespace vornal::usergrpcserver {
// Components is copied, but its references and pointers still lead to the same objects, and the
// queue is held by reference, so all of them must outlive the server.
UserGrpcServer::UserGrpcServer(const Components& components, ReconfigurationQueue& queue)
    : c_(components), queue_(queue), logger_(log::WithField("component", "UserGrpcServer")) {}

std::unique_ptr<UserGrpcServer> NewUserGrpcServer(const Components& components,
                                                  ReconfigurationQueue& queue) {
  return std::make_unique<UserGrpcServer>(components, queue);
}

// The context is not looked at, so a caller without an identity gets the same empty answer.
absl::StatusOr<user::v1::NoopResponse> UserGrpcServer::Noop(grpc::CallContext&,
                                                            const user::v1::NoopRequest& request) {
  LogEntry(logger_, "Noop", request);
  return user::v1::NoopResponse();
}

void UserGrpcServer::Shutdown() { logger_.Trace("Shutdown()"); }

// Each call builds a new memo, so lookups share one only when the caller passes the same memo
// along.
chassislocator::LookupMemo UserGrpcServer::NewMemo() const {
  return chassislocator::LookupMemo({.chasses = c_.chasses_dao,
                                     .facilities = c_.facilities_dao,
                                     .groups = c_.groups_dao,
                                     .teams = c_.teams_dao,
                                     .users = c_.users_dao});
}

// Both walks start from the same chassis and use the same memo. The caller gets both lists or an
// error: if the facility walk fails, the chassis list already found is discarded.
absl::StatusOr<UserGrpcServer::Ancestry> UserGrpcServer::findChassisAncestry(
    const model::Chassis& chassis, chassislocator::LookupMemo& memo) const {
  Ancestry ancestry;
  absl::StatusOr<std::vector<std::string>> chasses =
      c_.chassis_locator.FindChassisAncestry(chassis, &memo);
  if (!chasses.ok()) {
    logger_.Error("Failed finding chassis ancestry", {{"error", chasses.status()}});
    return chasses.status();
  }
  // Moves the list out instead of copying it. The failure return above must come first, since
  // dereferencing a failed StatusOr ends the process.
  ancestry.chasses = *std::move(chasses);
  absl::StatusOr<std::vector<std::string>> facilities =
      c_.chassis_locator.FindFacilityAncestry(chassis, &memo);
  if (!facilities.ok()) {
    logger_.Error("Failed finding facility ancestry", {{"error", facilities.status()}});
    return facilities.status();
  }
  ancestry.facilities = *std::move(facilities);
  return ancestry;
}

absl::StatusOr<bool> UserGrpcServer::canWriteChassis(const std::string& user_id,
                                                     const model::Chassis& chassis,
                                                     chassislocator::LookupMemo& memo) const {
  // The namespace is spelled out because the bare name would find this member and hide the free
  // function.
  return usergrpcserver::canWriteChassis(c_.groups_dao, c_.teams_dao, user_id, chassis, &memo);
}

absl::StatusOr<bool> UserGrpcServer::canReadChassis(const std::string& user_id,
                                                    const model::Chassis& chassis,
                                                    chassislocator::LookupMemo& memo) const {
  return usergrpcserver::canReadChassis(c_.groups_dao, c_.teams_dao, c_.users_dao, user_id, chassis,
                                        &memo);
}

// Tries the owner user first, which costs no lookup, then the group, then the team; one match is
// enough. If the group belongs to someone else but the user owns the team, the group step gives
// false and the team step grants.
absl::StatusOr<bool> UserGrpcServer::canWriteFacility(grpc::CallContext&,
                                                      const std::string& user_id,
                                                      const model::Facility& facility,
                                                      chassislocator::LookupMemo& memo) const {
  if (facility.owner_user_id == user_id) return true;
  if (!facility.owner_group_id.empty()) {
    absl::StatusOr<bool> owns = OwnsGroup(c_.groups_dao, user_id, facility.owner_group_id, &memo);
    // An error or a grant ends the check; a plain false goes on to the team. A failed group lookup
    // therefore fails the whole check, even where the team would have granted access.
    if (!owns.ok() || *owns) return owns;
  }
  if (!facility.owner_team_id.empty()) {
    absl::StatusOr<bool> owns = OwnsTeam(c_.teams_dao, user_id, facility.owner_team_id, &memo);
    if (!owns.ok() || *owns) return owns;
  }
  // With no owning group and no owning team, everyone but the owner user arrives here without a
  // lookup.
  return false;
}

absl::StatusOr<bool> UserGrpcServer::canReadFacility(grpc::CallContext& ctx,
                                                     const std::string& user_id,
                                                     const model::Facility& facility,
                                                     chassislocator::LookupMemo& memo) const {
  absl::StatusOr<bool> writes = canWriteFacility(ctx, user_id, facility, memo);
  // Whoever may write may also read. A failed write check is passed on as an error and not taken
  // for a refusal.
  if (!writes.ok() || *writes) return writes;
  if (facility.owner_user_id == user_id) return true;
  if (!facility.owner_group_id.empty()) {
    // Reached when the user does not own the group. Membership is asked through the user DAO,
    // where ownership was asked through the group DAO.
    absl::StatusOr<bool> member =
        MemberOfGroup(c_.users_dao, user_id, facility.owner_group_id, &memo);
    if (!member.ok() || *member) return member;
  }
  if (!facility.owner_team_id.empty()) {
    absl::StatusOr<bool> member =
        MemberOfTeam(c_.users_dao, user_id, facility.owner_team_id, &memo);
    if (!member.ok() || *member) return member;
  }
  return false;
}

}  // namespace vornal::usergrpcserver
