/*
 * Stores facilities in MongoDB and mirrors their ownership into the documents of the owning group
 * and team. Create and Update check references first, fill in a default owner, write the facility,
 * then adjust the group's list and after it the team's. A soft delete reads the stored owners,
 * marks the facility and pulls it from both lists. Each write to an owner is followed by an
 * eviction before its status is examined.
 */
#include "cmd/api/storage/mongo/stores/facilities_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {
namespace {

using support::kAddGroup;
using support::kAddTeam;
using support::kDeleteGroup;
using support::kDeleteTeam;
using support::kUpdateGroupRemove;
using support::kUpdateTeamRemove;
using support::RefChange;
using support::RefLog;

// One set owner field is enough to leave the others as they are. A facility created by "u1" with
// no owner ends with owner_user_id "u1", while one with owner_group_id "g1" keeps owner_user_id
// empty.
void DefaultOwner(model::Facility& facility) {
  if (facility.owner_group_id.empty() && facility.owner_team_id.empty() &&
      facility.owner_user_id.empty()) {
    facility.owner_user_id = facility.created_by_user_id;
  }
}

}  // namespace

MongoFacilitiesDAO::MongoFacilitiesDAO(const Database& db, dao::CachedRecordEvictor* evictor)
    : db_(db),
      coll_(db.GetCollection("facilities")),
      groups_coll_(db.GetCollection("groups")),
      teams_coll_(db.GetCollection("teams")),
      evictor_(evictor) {}

std::vector<IndexModel> MongoFacilitiesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  for (const char* field : {"createdBy", "deletedAt", "name"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoFacilitiesDAO> NewFacilitiesDAO(const Database& db,
                                                     dao::CachedRecordEvictor* evictor) {
  auto store = std::make_unique<MongoFacilitiesDAO>(db, evictor);
  const absl::Status status =
      EnsureIndexes(db.GetCollection("facilities"), MongoFacilitiesDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring facility indexes exist", {{"error", status}});
  return store;
}

// Update passes the new and the old owner together, and either may be empty: going from no group
// to "g1" passes {"g1", ""} and evicts g1 alone. When nothing is left, the evictor is not called.
void MongoFacilitiesDAO::Evict(std::string_view kind,
                               std::initializer_list<std::string> ids) const {
  if (evictor_ == nullptr) return;
  std::vector<std::string> written;
  for (const std::string& id : ids) {
    if (!id.empty()) written.push_back(id);
  }
  if (!written.empty()) evictor_->Evict(kind, written);
}

absl::Status MongoFacilitiesDAO::Create(model::Facility& facility) {
  // Comes before the insert, so a facility that names a missing record is refused with nothing
  // written.
  RETURN_IF_ERROR(support::CheckReferences(db_, facility));
  // An id chosen by the caller is kept; the owner lists below need it, so it must be settled by
  // now.
  if (facility.id.empty()) facility.id = NewRecordID();
  DefaultOwner(facility);
  const model::Time now = support::Now();
  facility.created_at = now;
  facility.updated_at = now;
  // Encoding waits until the id, owner and times are set, since the document is a snapshot of the
  // facility at this point.
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(facility));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created facility", {{"facility", facility.id}});

  const support::Stamp stamp{now, facility.created_by_user_id};
  if (!facility.owner_group_id.empty()) {
    // The status is held until the eviction is done: an update that reports an error may still
    // have changed the group, and a cached copy would then be stale.
    const absl::Status status =
        support::KeepReference(groups_coll_, facility.owner_group_id, RefChange::kAddToSet,
                               "facilities", facility.id, stamp, kAddGroup);
    Evict("group", {facility.owner_group_id});
    RETURN_IF_ERROR(status);
  }
  if (!facility.owner_team_id.empty()) {
    const absl::Status status =
        support::KeepReference(teams_coll_, facility.owner_team_id, RefChange::kAddToSet,
                               "facilities", facility.id, stamp, kAddTeam);
    Evict("team", {facility.owner_team_id});
    RETURN_IF_ERROR(status);
  }
  return absl::OkStatus();
}

absl::Status MongoFacilitiesDAO::DeleteSoftlyByID(const std::string& id,
                                                  const std::string& deleted_by_user_id) {
  // The owners come from the stored record, as the caller gives just an id. A facility that is
  // already deleted is still found, so a second call stamps it again and repeats the pulls.
  ASSIGN_OR_RETURN(const model::Facility stored,
                   support::FindRecordByID<model::Facility>(coll_, id));
  const model::Time now = support::Now();
  const Document mark{{"$set", Document{{"deletedAt", support::ToAbslTime(now)},
                                        {"deletedBy", deleted_by_user_id}}}};
  ASSIGN_OR_RETURN(UpdateResult marked, coll_.UpdateOne(Document{{"_id", id}}, mark));
  // No match means the document disappeared after the read above; the owner lists are then left
  // alone.
  if (marked.matched == 0) return dao::ErrNotFound();

  const support::Stamp stamp{now, deleted_by_user_id};
  if (!stored.owner_group_id.empty()) {
    const absl::Status status =
        support::KeepReference(groups_coll_, stored.owner_group_id, RefChange::kPull, "facilities",
                               id, stamp, kDeleteGroup);
    Evict("group", {stored.owner_group_id});
    RETURN_IF_ERROR(status);
  }
  if (!stored.owner_team_id.empty()) {
    const absl::Status status = support::KeepReference(
        teams_coll_, stored.owner_team_id, RefChange::kPull, "facilities", id, stamp, kDeleteTeam);
    Evict("team", {stored.owner_team_id});
    RETURN_IF_ERROR(status);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::Facility>> MongoFacilitiesDAO::FindAllWhere(
    const dao::FacilityFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  // An unset optional adds no condition, so an empty filter lists every live facility.
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  // The owner filters also take the marker "{{nil}}", which selects facilities that have no such
  // owner.
  if (filter.owner_group_id) query.EqualOrAbsent("ownerGroup", *filter.owner_group_id);
  if (filter.owner_team_id) query.EqualOrAbsent("ownerTeam", *filter.owner_team_id);
  if (filter.owner_user_id) query.EqualOrAbsent("ownerUser", *filter.owner_user_id);
  return support::ListRecords<model::Facility>(
      coll_, query.Build(), support::ProjectionDocument(projection), "Failed decoding facility");
}

absl::StatusOr<model::Facility> MongoFacilitiesDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::Facility>(coll_, id);
}

absl::Status MongoFacilitiesDAO::Update(model::Facility& facility) {
  RETURN_IF_ERROR(support::CheckReferences(db_, facility));
  // Must be read before the replacement, which overwrites the old owner ids that the two
  // comparisons below depend on.
  ASSIGN_OR_RETURN(const model::Facility stored,
                   support::FindRecordByID<model::Facility>(coll_, facility.id));
  DefaultOwner(facility);
  const model::Time now = support::Now();
  facility.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(facility));
  // The whole document is replaced, so a field the caller left unset is not carried over from the
  // stored one; created_at has to come in with the facility.
  ASSIGN_OR_RETURN(UpdateResult replaced,
                   coll_.ReplaceOne(Document{{"_id", facility.id}}, document));
  if (replaced.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated facility", {{"facility", facility.id}});

  const support::Stamp stamp{now, facility.updated_by_user_id};
  // An unchanged owner costs no write and no eviction. On a move from "g1" to "g2" the facility
  // leaves the list of g1 and joins that of g2, and both groups are evicted.
  if (stored.owner_group_id != facility.owner_group_id) {
    const absl::Status status =
        support::MoveBetweenSets(groups_coll_, stored.owner_group_id, facility.owner_group_id,
                                 "facilities", facility.id, stamp, kAddGroup, kUpdateGroupRemove);
    Evict("group", {facility.owner_group_id, stored.owner_group_id});
    RETURN_IF_ERROR(status);
  }
  if (stored.owner_team_id != facility.owner_team_id) {
    const absl::Status status =
        support::MoveBetweenSets(teams_coll_, stored.owner_team_id, facility.owner_team_id,
                                 "facilities", facility.id, stamp, kAddTeam, kUpdateTeamRemove);
    Evict("team", {facility.owner_team_id, stored.owner_team_id});
    RETURN_IF_ERROR(status);
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
