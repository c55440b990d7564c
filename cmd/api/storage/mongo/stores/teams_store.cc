/*
 * Stores teams and keeps the documents that refer to them in step. Create and Update check
 * references, put the owner into the member list, write the team and then adjust the "teams" set
 * of the users concerned. Deletion marks the team, takes it out of its members' sets and hands
 * owned records over, one collection at a time. The team is written first because its result
 * supplies the time, and for Update and deletion the stored member list, that the later steps use.
 */
#include "cmd/api/storage/mongo/stores/teams_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::mongo {
namespace {

using support::kCreateMember;
using support::kDeleteMember;
using support::kUpdateMemberAdded;
using support::kUpdateMemberRemoved;
using support::RefChange;
using support::RefLog;

constexpr char kTeamsCollection[] = "teams";
constexpr char kTeamsKey[] = "teams";

// Changes the caller's record, so the caller sees the appended owner too. Owner "u1" with members
// {"u2"} gives {"u2", "u1"}; with {"u1", "u2"} the list stays as it is. An empty owner is skipped,
// as it would otherwise enter the list as an empty user id.
void OwnerIntoMembers(model::Team& team) {
  if (team.owner_user_id.empty()) return;
  for (const std::string& member : team.member_user_ids) {
    if (member == team.owner_user_id) return;
  }
  team.member_user_ids.push_back(team.owner_user_id);
}

}  // namespace

MongoTeamsDAO::MongoTeamsDAO(const Database& db, dao::CachedRecordEvictor* evictor)
    : store_(db, kTeamsCollection, {"team", "team"}),
      users_coll_(db.GetCollection("users")),
      chasses_coll_(db.GetCollection("chasses")),
      devices_coll_(db.GetCollection("devices")),
      facilities_coll_(db.GetCollection("facilities")),
      evictor_(evictor) {}

std::vector<IndexModel> MongoTeamsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // "members" and "owner" are the two branches of the $or in FindAllWhere; MongoDB can use an
  // index for an $or when each branch has one.
  for (const char* field : {"createdBy", "deletedAt", "members", "owner"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoTeamsDAO> NewTeamsDAO(const Database& db, dao::CachedRecordEvictor* evictor) {
  auto store = std::make_unique<MongoTeamsDAO>(db, evictor);
  EnsureIndexesOrDie(db, kTeamsCollection, MongoTeamsDAO::Indexes(),
                     "Failed ensuring teams indexes exist");
  return store;
}

absl::Status MongoTeamsDAO::Create(model::Team& team) {
  RETURN_IF_ERROR(support::CheckReferences(store_.db(), team));
  OwnerIntoMembers(team);
  // The references were checked above, so the record store is told not to check them again. The
  // time it answers goes into the stamp, which gives the member users the same time as the team.
  ASSIGN_OR_RETURN(const model::Time now, store_.Create(team, {.check_references = false}));
  const support::Stamp stamp{now, team.created_by_user_id};
  for (const std::string& member : team.member_user_ids) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kAddToSet, kTeamsKey,
                                           team.id, stamp, kCreateMember));
  }
  return absl::OkStatus();
}

absl::Status MongoTeamsDAO::DeleteSoftlyByID(const std::string& id,
                                             const std::string& deleted_by_user_id) {
  ASSIGN_OR_RETURN(const RecordStore<model::Team>::SoftDeleted deleted,
                   store_.DeleteSoftly(id, deleted_by_user_id));
  const support::Stamp stamp{deleted.at, deleted_by_user_id};
  // Goes by the stored member list, since the caller gives no more than an id.
  for (const std::string& member : deleted.stored.member_user_ids) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kPull, kTeamsKey, id,
                                           stamp, kDeleteMember));
  }
  // A failure returns here and leaves the later collections untouched. Repeating the deletion
  // picks up the rest: HandOver selects by "ownerTeam", which documents already handed over no
  // longer have.
  ASSIGN_OR_RETURN(const std::int64_t chasses, HandOver(chasses_coll_, "chassis", id, stamp));
  if (chasses > 0) log::Debugf("Updated %d chassis to unset fk", chasses);
  ASSIGN_OR_RETURN(const std::int64_t devices, HandOver(devices_coll_, "device", id, stamp));
  if (devices > 0) log::Debugf("Updated %d devices to unset fk", devices);
  ASSIGN_OR_RETURN(const std::int64_t facilities, HandOver(facilities_coll_, "", id, stamp));
  if (facilities > 0) log::Debugf("Updated %d facilities to unset fk", facilities);
  return absl::OkStatus();
}

absl::StatusOr<std::int64_t> MongoTeamsDAO::HandOver(const Collection& coll, std::string_view kind,
                                                     const std::string& id,
                                                     const support::Stamp& stamp) const {
  const Document owned{{"ownerTeam", id}};
  // The handed-over documents no longer name the team afterwards, so the cached ones are
  // found first.
  std::vector<std::string> cached_ids;
  // The lookup is needed for eviction alone, so it is skipped without an evictor and for
  // facilities, whose kind is empty. Should it fail, the method returns before anything in the
  // collection has changed.
  if (evictor_ != nullptr && !kind.empty()) {
    FindOptions options;
    options.projection = Document{{"_id", 1}};
    ASSIGN_OR_RETURN(Cursor cursor, coll.Find(owned, options));
    ASSIGN_OR_RETURN(const std::vector<Document> documents, cursor.ReadAll());
    for (const Document& document : documents) {
      const std::optional<ValueView> value = document.Find("_id");
      if (value.has_value() && value->AsString().has_value()) {
        cached_ids.emplace_back(*value->AsString());
      }
    }
  }
  // $unset ignores the value given with the field. An "ownerUser" already present is overwritten:
  // a device with user "u2" and this team ends up with the deleting user.
  const Document update{{"$unset", Document{{"ownerTeam", ""}}},
                        {"$set", Document{{"ownerUser", stamp.by},
                                          {"updatedAt", support::ToAbslTime(stamp.at)},
                                          {"updatedBy", stamp.by}}}};
  // The status is held back until the eviction is done, because a failed UpdateMany may already
  // have changed some documents. Ids are collected only when there is an evictor, so a list that
  // is not empty also means that evictor_ is not null.
  const absl::StatusOr<UpdateResult> result = coll.UpdateMany(owned, update);
  if (!cached_ids.empty()) evictor_->Evict(kind, cached_ids);
  if (!result.ok()) return result.status();
  return result->modified;
}

absl::StatusOr<std::vector<model::Team>> MongoTeamsDAO::FindAllWhere(
    const dao::TeamFilter& filter) {
  Query query;
  if (!filter.with_deleted) query.LiveOnly();
  // The id is matched as it is, while name and owner can also ask for documents that lack the
  // field, which the value "{{nil}}" does.
  if (filter.id) query.Equal("_id", *filter.id);
  if (filter.name) query.EqualOrAbsent("name", *filter.name);
  if (filter.owner_user_id) query.EqualOrAbsent("owner", *filter.owner_user_id);
  Document condition = query.Build();
  if (filter.owner_or_member_of_user_id) {
    const Document as_owner{{"owner", *filter.owner_or_member_of_user_id}};
    const Document as_member{{"members", *filter.owner_or_member_of_user_id}};
    // Stands beside the other conditions, and MongoDB requires them all: a live-only listing for
    // "u2" takes teams that are not deleted and have "u2" as owner or as member.
    condition.Append("$or", Array{as_owner, as_member});
  }
  return store_.List(condition);
}

absl::StatusOr<model::Team> MongoTeamsDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoTeamsDAO::Update(model::Team& team) {
  RETURN_IF_ERROR(support::CheckReferences(store_.db(), team));
  // Must come before the member lists are compared; an owner missing from the given list would
  // otherwise count as removed and lose the team from the user's set.
  OwnerIntoMembers(team);
  ASSIGN_OR_RETURN(const RecordStore<model::Team>::Updated updated,
                   store_.Update(team, {.check_references = false}));
  const support::Stamp stamp{updated.at, team.updated_by_user_id};
  const std::vector<std::string> new_members = support::Ids(team.member_user_ids);
  const std::vector<std::string> stored_members = support::Ids(updated.stored->member_user_ids);
  // Only differences touch user documents. With {"u2", "u1"} stored, owner "u1" and {"u2", "u3"}
  // given, the new list is {"u2", "u3", "u1"}: "u3" gains the team, nobody loses it, and "u1" and
  // "u2" are not written.
  for (const std::string& member : stringarray::Difference(new_members, stored_members)) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kAddToSet, kTeamsKey,
                                           team.id, stamp, kUpdateMemberAdded));
  }
  for (const std::string& member : stringarray::Difference(stored_members, new_members)) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kPull, kTeamsKey,
                                           team.id, stamp, kUpdateMemberRemoved));
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
