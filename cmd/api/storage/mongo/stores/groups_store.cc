/*
 * Stores groups and mirrors their parent, owner and member references into the documents they
 * name. Create and Update first check that the references exist, then write the group itself, then
 * bring the other documents into step one at a time. Update and delete read the stored group
 * beforehand, because its old references decide which documents must let go of it. All documents
 * touched by one write carry the same time and user. Listing turns a filter into a single query
 * condition.
 */
#include "cmd/api/storage/mongo/stores/groups_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::mongo {
namespace {

using support::kCreateMember;
using support::kDeleteMember;
using support::kUpdateMemberAdded;
using support::kUpdateMemberRemoved;
using support::RefChange;
using support::RefLog;

// Texts for Create. kAddOwner also serves Update, when a group changes hands.
constexpr RefLog kGroupsCreateParent{"Updated parent group to add child", "group",
                                     "Failed locating referenced parent group"};
constexpr RefLog kAddOwner{"Updated owner user to add group", "user",
                           "Failed locating referenced owner user"};

// Texts for Update. MoveBetweenSets takes the adding text before the removing one, so swapping the
// arguments would mislabel both steps.
constexpr RefLog kGroupsUpdateParentAdd{"Updated parent to add child", "group",
                                        "Failed locating referenced parent"};
constexpr RefLog kGroupsUpdateParentRemove{"Updated parent to remove child", "group",
                                           "Failed locating referenced parent"};
constexpr RefLog kUpdateOwnerRemove{"Updated owner user to remove group", "user",
                                    "Failed locating referenced owner user"};

constexpr RefLog kGroupsDeleteParent{"Updated parent to remove child", "group",
                                     "Failed locating referenced parent", true};
constexpr RefLog kDeleteOwner{"Updated owner user to remove fk", "user",
                              "Failed locating referencing owner user", true};

}  // namespace

// `db` is kept besides the two handles because CheckReferences also looks up chassis, devices and
// facilities.
MongoGroupsDAO::MongoGroupsDAO(const Database& db)
    : coll_(db.GetCollection("groups")), db_(db), users_coll_(db.GetCollection("users")) {}

// "members" holds an array, so its index has an entry per member. Together with "ownerUser" it
// covers both arms of the `$or` in FindAllWhere; MongoDB can answer an `$or` from indexes when
// every arm has one.
std::vector<IndexModel> MongoGroupsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  for (const char* field : {"createdBy", "deletedAt", "members", "name", "ownerUser"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoGroupsDAO> NewGroupsDAO(const Database& db) {
  auto store = std::make_unique<MongoGroupsDAO>(db);
  const absl::Status status = EnsureIndexes(db.GetCollection("groups"), MongoGroupsDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring group indexes exist", {{"error", status}});
  return store;
}

// Completes the caller's group in place: a new id when it has none, and both times. These stay set
// in `group` even when the insert fails.
absl::Status MongoGroupsDAO::Create(model::Group& group) {
  // Comes before any change, so a dangling reference leaves neither a stored group nor a
  // half-linked user.
  RETURN_IF_ERROR(support::CheckReferences(db_, group));
  const model::Time now = support::Now();
  if (group.id.empty()) group.id = NewRecordID();
  group.created_at = now;
  group.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(group));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created group", {{"group", group.id}});

  const support::Stamp stamp{now, group.created_by_user_id};
  if (!group.parent_group_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(coll_, group.parent_group_id, RefChange::kAddToSet,
                                           "children", group.id, stamp, kGroupsCreateParent));
  }
  if (!group.owner_user_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, group.owner_user_id, RefChange::kAddToSet,
                                           "groups", group.id, stamp, kAddOwner));
  }
  // The owner may be a member as well. kAddToSet then finds the id already present: owner "u" with
  // members {"u", "v"} gives u one entry, not two.
  for (const std::string& member : group.member_user_ids) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kAddToSet, "groups",
                                           group.id, stamp, kCreateMember));
  }
  return absl::OkStatus();
}

absl::Status MongoGroupsDAO::DeleteSoftlyByID(const std::string& id,
                                              const std::string& deleted_by_user_id) {
  // Supplies the parent, owner, members and children to clean up. A group already marked deleted
  // is found too, so deleting it again replaces the time and user of the mark and repeats the
  // clean-up.
  ASSIGN_OR_RETURN(const model::Group stored, support::FindRecordByID<model::Group>(coll_, id));
  const model::Time now = support::Now();
  const absl::Time at = support::ToAbslTime(now);
  const Document mark{{"$set", Document{{"deletedAt", at}, {"deletedBy", deleted_by_user_id}}}};
  ASSIGN_OR_RETURN(UpdateResult marked, coll_.UpdateOne(Document{{"_id", id}}, mark));
  // Catches a group that was removed between the read above and this update.
  if (marked.matched == 0) return dao::ErrNotFound();

  // From here on the group counts as deleted, even if a step below fails and ends the clean-up
  // early.
  const support::Stamp stamp{now, deleted_by_user_id};
  if (!stored.parent_group_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(coll_, stored.parent_group_id, RefChange::kPull,
                                           "children", id, stamp, kGroupsDeleteParent));
  }
  if (!stored.owner_user_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, stored.owner_user_id, RefChange::kPull,
                                           "groups", id, stamp, kDeleteOwner));
  }
  for (const std::string& member : stored.member_user_ids) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kPull, "groups", id,
                                           stamp, kDeleteMember));
  }
  // A child group that no longer exists is no error here. A group may list any stored group
  // as a child, so only children whose parent is this group lose it; another owner's group
  // listed here keeps its own parent.
  const Document orphan{{"$unset", Document{{"parent", ""}}},
                        {"$set", Document{{"updatedAt", at}, {"updatedBy", deleted_by_user_id}}}};
  // `_id` is unique, so each pass changes at most one group. With "child" under "elsewhere" and
  // "mine" under this group, "child" matches nothing and "mine" loses its parent.
  for (const std::string& child : stored.child_group_ids) {
    ASSIGN_OR_RETURN(UpdateResult result,
                     coll_.UpdateMany(Document{{"_id", child}, {"parent", id}}, orphan));
    if (result.modified > 0) log::Debugf("Updated %d child groups to unset fk", result.modified);
  }
  return absl::OkStatus();
}

// Terms add up: a group must meet each one that is set, and an empty filter lists all live groups.
absl::StatusOr<std::vector<model::Group>> MongoGroupsDAO::FindAllWhere(
    const dao::GroupFilter& filter, const dao::Projection& projection) {
  Query query;
  if (!filter.with_deleted) query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  for (const auto& [key, value] : filter.fields) query.Field(key, value);
  if (filter.id) query.Equal("_id", *filter.id);
  // Name and parent can also ask for absence: the parent "{{nil}}" selects the groups without one,
  // that is, the top level.
  if (filter.name) query.EqualOrAbsent("name", *filter.name);
  if (filter.parent_group_id) query.EqualOrAbsent("parent", *filter.parent_group_id);
  Document condition = query.Build();
  // Stands beside the other terms, so deleted groups stay out unless asked for. Equality on
  // "members" matches any element: user "u" is found in ["w", "u"].
  if (filter.owner_or_member_of_user_id) {
    const Document as_owner{{"ownerUser", *filter.owner_or_member_of_user_id}};
    const Document as_member{{"members", *filter.owner_or_member_of_user_id}};
    condition.Append("$or", Array{as_owner, as_member});
  }
  return support::ListRecords<model::Group>(
      coll_, condition, support::ProjectionDocument(projection), "Failed decoding group");
}

absl::StatusOr<model::Group> MongoGroupsDAO::FindByID(const std::string& id) {
  // Answers soft-deleted groups too, with `deleted_at` set.
  return support::FindRecordByID<model::Group>(coll_, id);
}

// Replaces the whole document, so `group` must be the full record: nothing the caller left out is
// merged in from the stored one.
absl::Status MongoGroupsDAO::Update(model::Group& group) {
  RETURN_IF_ERROR(support::CheckReferences(db_, group));
  // Must precede the replacement, which overwrites the old references that the steps below compare
  // against.
  ASSIGN_OR_RETURN(const model::Group stored,
                   support::FindRecordByID<model::Group>(coll_, group.id));
  const model::Time now = support::Now();
  group.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(group));
  ASSIGN_OR_RETURN(UpdateResult replaced, coll_.ReplaceOne(Document{{"_id", group.id}}, document));
  if (replaced.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated group", {{"group", group.id}});

  const support::Stamp stamp{now, group.updated_by_user_id};
  RETURN_IF_ERROR(support::MoveBetweenSets(coll_, stored.parent_group_id, group.parent_group_id,
                                           "children", group.id, stamp, kGroupsUpdateParentAdd,
                                           kGroupsUpdateParentRemove));
  RETURN_IF_ERROR(support::MoveBetweenSets(users_coll_, stored.owner_user_id, group.owner_user_id,
                                           "groups", group.id, stamp, kAddOwner,
                                           kUpdateOwnerRemove));
  const std::vector<std::string> new_members = support::Ids(group.member_user_ids);
  const std::vector<std::string> stored_members = support::Ids(stored.member_user_ids);
  // Difference keeps what the first list has and the second lacks. Going from {"u", "v"} to {"u",
  // "x"}, this loop adds the group to x, the next one pulls it from v, and neither writes u.
  for (const std::string& member : stringarray::Difference(new_members, stored_members)) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kAddToSet, "groups",
                                           group.id, stamp, kUpdateMemberAdded));
  }
  for (const std::string& member : stringarray::Difference(stored_members, new_members)) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, member, RefChange::kPull, "groups",
                                           group.id, stamp, kUpdateMemberRemoved));
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
