/*
 * Stores chassis documents in MongoDB and carries changes of their relations on to the related
 * documents. A write first checks or loads what it depends on, then writes the chassis itself, and
 * only then updates the other collections one step at a time, with one time and one editor for the
 * whole call. Update and the soft delete work from the stored record, since only it still knows
 * the former relations. Reads go through shared lookup and listing helpers and then restore the
 * dotted spelling of the OEM keys. No method keeps state for the next one, so the order that
 * matters is the one inside each method.
 */
#include "cmd/api/storage/mongo/stores/chasses_store.h"

#include <optional>
#include <string_view>

#include "cmd/api/storage/mongo/map_keys.h"
#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"
#include "pkg/stringarray/stringarray.h"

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

constexpr char kChassesDecodeFailure[] = "Failed decoding chassis";

// Upkeep logs: a missing document is only logged on create, and on update for the single
// references; on delete, and for the device lists of an update, it ends the call.
constexpr RefLog kCreateChild{"Updated child chassis to set fk", "chassis",
                              "Failed locating referenced child chassis"};
constexpr RefLog kCreateDevice{"Updated device to set fk", "device",
                               "Failed locating referenced device"};
constexpr RefLog kCreateFacility{"Updated facility to set fk", "facility",
                                 "Failed locating referenced facility"};
constexpr RefLog kChassesCreateParent{"Updated parent chassis to set fk", "chassis",
                                      "Failed locating referenced parent chassis"};

// The fourth field decides what a missing document does: true ends the call with the third field
// as the error message, while leaving it out only logs that text.
constexpr RefLog kUpdateDeviceAdded{"Updated device to set fk", "device",
                                    "Failed locating referenced device", true};
constexpr RefLog kUpdateDeviceRemoved{"Updated device to unset fk", "device",
                                      "Failed locating referenced device", true};
// Shares the create entry, so changing that entry's texts or its lenient treatment of a missing
// facility changes updates too.
constexpr RefLog kUpdateFacilityAdd = kCreateFacility;
constexpr RefLog kUpdateFacilityRemove{"Updated facility to unset fk", "facility",
                                       "Failed locating referenced facility"};
constexpr RefLog kChassesUpdateParentAdd{"Updated parent to set fk", "chassis",
                                         "Failed locating referenced parent"};
constexpr RefLog kChassesUpdateParentRemove{"Updated parent to unset fk", "chassis",
                                            "Failed locating referenced parent"};

// The texts of the delete entries repeat those for updates. The facility and parent ones are
// separate constants because they are strict here and lenient there.
constexpr RefLog kDeleteDevice{"Updated device to unset fk", "device",
                               "Failed locating referenced device", true};
constexpr RefLog kDeleteFacility{"Updated facility to unset fk", "facility",
                                 "Failed locating referenced facility", true};
constexpr RefLog kChassesDeleteParent{"Updated parent to unset fk", "chassis",
                                      "Failed locating referenced parent", true};

absl::StatusOr<Document> EncodeChassis(model::Chassis& chassis) {
  encodeMapKeysForStorage(chassis.oem);
  absl::StatusOr<Document> document = support::EncodeRecord(chassis);
  // Runs before the status is handed back, so the caller's record regains its dotted keys even
  // when the encoding failed.
  decodeMapKeysFromStorage(chassis.oem);
  return document;
}

}  // namespace

// The handle for "chasses" serves both the chassis itself and its parent and child chassis, which
// live in the same collection. The database is kept by reference for the reference checks.
MongoChassesDAO::MongoChassesDAO(const Database& db)
    : coll_(db.GetCollection("chasses")),
      db_(db),
      devices_coll_(db.GetCollection("devices")),
      facilities_coll_(db.GetCollection("facilities")),
      groups_coll_(db.GetCollection("groups")),
      teams_coll_(db.GetCollection("teams")) {}

// Gives each listed field an ascending index of its own. The one on "parent" also serves
// PropagateOwner, which finds the direct children by that field.
std::vector<IndexModel> MongoChassesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  for (const char* field : {"assetTag", "chassisType", "createdBy", "deletedAt", "devices",
                            "facility", "name", "parent", "type"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoChassesDAO> NewChassesDAO(const Database& db) {
  auto store = std::make_unique<MongoChassesDAO>(db);
  // Done before the store is returned, so callers do not get a store whose indexes could not be
  // ensured.
  const absl::Status status =
      EnsureIndexes(db.GetCollection("chasses"), MongoChassesDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring chassis indexes exist", {{"error", status}});
  return store;
}

// Fills in the identifier, the default owner and the times in the caller's record, inserts it and
// then links the related documents in a fixed order: children, devices, facility, parent, group,
// team. The first failing step ends the call, so later links are not attempted.
absl::Status MongoChassesDAO::Create(model::Chassis& chassis) {
  // Comes before any write, so a dangling reference is refused with nothing stored. The upkeep
  // further down only logs a missing document, so it could not take over this check.
  RETURN_IF_ERROR(support::CheckReferences(db_, chassis));
  if (chassis.id.empty()) chassis.id = NewRecordID();
  // The creator becomes the owner only when no owner of any kind is given. With a group g1 and no
  // user, the owner user stays empty.
  if (chassis.owner_group_id.empty() && chassis.owner_team_id.empty() &&
      chassis.owner_user_id.empty()) {
    chassis.owner_user_id = chassis.created_by_user_id;
  }
  // Read once, so the created and updated times are equal and the related documents carry the same
  // moment.
  const model::Time now = support::Now();
  chassis.created_at = now;
  chassis.updated_at = now;
  ASSIGN_OR_RETURN(Document document, EncodeChassis(chassis));
  // The chassis goes in before the links, so a failed insert, such as one for a taken identifier,
  // leaves no document pointing at it.
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created chassis", {{"chassis", chassis.id}});

  const support::Stamp stamp{now, chassis.created_by_user_id};
  // A child names a single parent and a device a single chassis, so kSet replaces what was there:
  // a device that named another chassis names this one afterwards.
  for (const std::string& child : chassis.child_chassis_ids) {
    RETURN_IF_ERROR(support::KeepReference(coll_, child, RefChange::kSet, "parent", chassis.id,
                                           stamp, kCreateChild));
  }
  for (const std::string& device : chassis.device_ids) {
    RETURN_IF_ERROR(support::KeepReference(devices_coll_, device, RefChange::kSet, "chassis",
                                           chassis.id, stamp, kCreateDevice));
  }
  // The facility lists many chasses, so this one is added to its set instead of replacing a value.
  // The parent, group and team below are handled in the same way.
  if (!chassis.facility_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(facilities_coll_, chassis.facility_id,
                                           RefChange::kAddToSet, "chasses", chassis.id, stamp,
                                           kCreateFacility));
  }
  if (!chassis.parent_chassis_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(coll_, chassis.parent_chassis_id, RefChange::kAddToSet,
                                           "children", chassis.id, stamp, kChassesCreateParent));
  }
  if (!chassis.owner_group_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(groups_coll_, chassis.owner_group_id,
                                           RefChange::kAddToSet, "chasses", chassis.id, stamp,
                                           kAddGroup));
  }
  if (!chassis.owner_team_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(teams_coll_, chassis.owner_team_id, RefChange::kAddToSet,
                                           "chasses", chassis.id, stamp, kAddTeam));
  }
  return absl::OkStatus();
}

// Marks the chassis as deleted and takes it out of the documents that list it or point to it.
// Child chassis are not visited, so they go on naming it as their parent.
absl::Status MongoChassesDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  // Supplies the relations to undo and answers not found for an unknown identifier. Deleted
  // records are found too, so a repeated call sets the mark again and reruns the upkeep.
  ASSIGN_OR_RETURN(const model::Chassis stored, support::FindRecordByID<model::Chassis>(coll_, id));
  const model::Time now = support::Now();
  const Document mark{{"$set", Document{{"deletedAt", support::ToAbslTime(now)},
                                        {"deletedBy", deleted_by_user_id}}}};
  ASSIGN_OR_RETURN(UpdateResult marked, coll_.UpdateOne(Document{{"_id", id}}, mark));
  // The chassis may have vanished between the read above and this update; then the related
  // documents are left alone.
  if (marked.matched == 0) return dao::ErrNotFound();

  const support::Stamp stamp{now, deleted_by_user_id};
  for (const std::string& device : stored.device_ids) {
    RETURN_IF_ERROR(support::KeepReference(devices_coll_, device, RefChange::kUnset, "chassis", id,
                                           stamp, kDeleteDevice));
  }
  if (!stored.facility_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(facilities_coll_, stored.facility_id, RefChange::kPull,
                                           "chasses", id, stamp, kDeleteFacility));
  }
  if (!stored.owner_group_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(groups_coll_, stored.owner_group_id, RefChange::kPull,
                                           "chasses", id, stamp, kDeleteGroup));
  }
  if (!stored.owner_team_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(teams_coll_, stored.owner_team_id, RefChange::kPull,
                                           "chasses", id, stamp, kDeleteTeam));
  }
  if (!stored.parent_chassis_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(coll_, stored.parent_chassis_id, RefChange::kPull,
                                           "children", id, stamp, kChassesDeleteParent));
  }
  return absl::OkStatus();
}

// Builds one condition for each filter member that is set. An empty filter therefore lists every
// chassis that is not marked as deleted.
absl::StatusOr<std::vector<model::Chassis>> MongoChassesDAO::FindAllWhere(
    const dao::ChassisFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  // EqualOrAbsent also understands the value {{nil}}, which selects documents without the field,
  // for example chasses that stand in no facility.
  if (filter.asset_tag) query.EqualOrAbsent("assetTag", *filter.asset_tag);
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  if (filter.chassis_type_id) query.EqualOrAbsent("chassisType", *filter.chassis_type_id);
  if (filter.facility_id) query.EqualOrAbsent("facility", *filter.facility_id);
  // Takes paths chosen by the caller, such as oem.k for an entry inside the OEM data. Keys that
  // are operators, such as $where, add no condition.
  for (const auto& [key, value] : filter.fields) query.Field(key, value);
  if (filter.id) query.Equal("_id", *filter.id);
  // A filled list takes the place of the single identifier set just above: with id a and ids {b}
  // the query looks for b only. An empty list leaves the single identifier in force.
  query.IdIn(filter.ids);
  if (filter.name) query.EqualOrAbsent("name", *filter.name);
  if (filter.owner_group_id) query.EqualOrAbsent("ownerGroup", *filter.owner_group_id);
  if (filter.owner_team_id) query.EqualOrAbsent("ownerTeam", *filter.owner_team_id);
  if (filter.owner_user_id) query.EqualOrAbsent("ownerUser", *filter.owner_user_id);
  if (filter.parent_chassis_id) query.EqualOrAbsent("parent", *filter.parent_chassis_id);
  if (filter.type) query.Equal("type", *filter.type);
  ASSIGN_OR_RETURN(
      std::vector<model::Chassis> chasses,
      support::ListRecords<model::Chassis>(
          coll_, query.Build(), support::ProjectionDocument(projection), kChassesDecodeFailure));
  for (model::Chassis& chassis : chasses) decodeMapKeysFromStorage(chassis.oem);
  return chasses;
}

// Does not leave out deleted records: they come back with their deletion mark set.
absl::StatusOr<model::Chassis> MongoChassesDAO::FindByID(const std::string& id) {
  ASSIGN_OR_RETURN(model::Chassis chassis, support::FindRecordByID<model::Chassis>(coll_, id));
  decodeMapKeysFromStorage(chassis.oem);
  return chassis;
}

// Replaces the chassis and then brings the related documents from the stored relations to the new
// ones. Since the replacement comes first, an error from a later step can mean that the new
// chassis is already stored.
absl::Status MongoChassesDAO::Update(model::Chassis& chassis) {
  RETURN_IF_ERROR(support::CheckReferences(db_, chassis));
  // Has to be read before the replacement, which overwrites the former relations. Its OEM keys
  // stay in their stored spelling, which does no harm because only its references are used.
  ASSIGN_OR_RETURN(const model::Chassis stored,
                   support::FindRecordByID<model::Chassis>(coll_, chassis.id));
  // Only the group and the team are compared. A change of the owner user alone does not reach the
  // devices and children.
  const bool group_changed = stored.owner_group_id != chassis.owner_group_id;
  const bool team_changed = stored.owner_team_id != chassis.owner_team_id;
  const model::Time now = support::Now();
  chassis.updated_at = now;
  ASSIGN_OR_RETURN(Document document, EncodeChassis(chassis));
  // Swaps the whole document, so fields the caller left empty are not carried over from the stored
  // one.
  ASSIGN_OR_RETURN(UpdateResult replaced,
                   coll_.ReplaceOne(Document{{"_id", chassis.id}}, document));
  if (replaced.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated chassis", {{"chassis", chassis.id}});

  const support::Stamp stamp{now, chassis.updated_by_user_id};
  const std::vector<std::string> new_devices = support::Ids(chassis.device_ids);
  const std::vector<std::string> stored_devices = support::Ids(stored.device_ids);
  // Compares both device lists in two directions. With d1 and d2 stored and d2 and d3 given, d3 is
  // linked here, d1 is unlinked in the next loop and d2 is not written at all.
  for (const std::string& device : stringarray::Difference(new_devices, stored_devices)) {
    RETURN_IF_ERROR(support::KeepReference(devices_coll_, device, RefChange::kSet, "chassis",
                                           chassis.id, stamp, kUpdateDeviceAdded));
  }
  for (const std::string& device : stringarray::Difference(stored_devices, new_devices)) {
    RETURN_IF_ERROR(support::KeepReference(devices_coll_, device, RefChange::kUnset, "chassis",
                                           chassis.id, stamp, kUpdateDeviceRemoved));
  }
  // Going from f1 to f2 takes the chassis out of the set of f1 and puts it into that of f2. An
  // unchanged facility is not touched, so its update stamp stays as it was.
  RETURN_IF_ERROR(support::MoveBetweenSets(facilities_coll_, stored.facility_id,
                                           chassis.facility_id, "chasses", chassis.id, stamp,
                                           kUpdateFacilityAdd, kUpdateFacilityRemove));
  RETURN_IF_ERROR(support::MoveBetweenSets(coll_, stored.parent_chassis_id,
                                           chassis.parent_chassis_id, "children", chassis.id, stamp,
                                           kChassesUpdateParentAdd, kChassesUpdateParentRemove));
  RETURN_IF_ERROR(support::MoveBetweenSets(groups_coll_, stored.owner_group_id,
                                           chassis.owner_group_id, "chasses", chassis.id, stamp,
                                           kAddGroup, kUpdateGroupRemove));
  RETURN_IF_ERROR(support::MoveBetweenSets(teams_coll_, stored.owner_team_id, chassis.owner_team_id,
                                           "chasses", chassis.id, stamp, kAddTeam,
                                           kUpdateTeamRemove));
  // Must follow the device upkeep, because the devices are found by their "chassis" field: devices
  // just added then receive the owner, and devices just removed no longer match.
  if (group_changed || team_changed) RETURN_IF_ERROR(PropagateOwner(chassis, group_changed, now));
  return absl::OkStatus();
}

// One step for both kinds of owner, so that the devices and direct children always end with
// the chassis's own owner, also when the owner moves between a group and a team or one of two
// owners is removed.
absl::Status MongoChassesDAO::PropagateOwner(const model::Chassis& chassis, bool group_changed,
                                             const model::Time& now) {
  // Only chooses the wording of the log lines. The starting value counts when neither owner is
  // left: it then tells whether a group or a team was taken away.
  bool group_owner = group_changed;
  Document set{{"updatedAt", support::ToAbslTime(now)}, {"updatedBy", chassis.updated_by_user_id}};
  Document unset;
  // The group wins when both owners are set: with g1 and t1, devices and children get g1 and lose
  // any team. Each branch sets one owner field and unsets the other two, so the two lists stay
  // disjoint, as MongoDB refuses an update that names one field in both.
  if (!chassis.owner_group_id.empty()) {
    group_owner = true;
    set.Append("ownerGroup", chassis.owner_group_id);
    unset.Append("ownerTeam", "").Append("ownerUser", "");
  } else if (!chassis.owner_team_id.empty()) {
    group_owner = false;
    set.Append("ownerTeam", chassis.owner_team_id);
    unset.Append("ownerGroup", "").Append("ownerUser", "");
  } else {
    // Takes the editor and not the chassis's own owner user. If u2 removes the group and names u1
    // as owner user, the devices and children still go to u2.
    set.Append("ownerUser", chassis.updated_by_user_id);
    unset.Append("ownerGroup", "").Append("ownerTeam", "");
  }
  const Document update{{"$set", set}, {"$unset", unset}};
  ASSIGN_OR_RETURN(UpdateResult devices,
                   devices_coll_.UpdateMany(Document{{"chassis", chassis.id}}, update));
  if (group_owner) {
    log::Debugf("Updated %d devices to set group owner", devices.modified);
  } else {
    log::Debugf("Updated %d devices to set team owner", devices.modified);
  }
  // Matches direct children only. Chassis below them name a different parent and keep their
  // owners.
  ASSIGN_OR_RETURN(UpdateResult children,
                   coll_.UpdateMany(Document{{"parent", chassis.id}}, update));
  if (group_owner) {
    log::Debugf("Updated %d child chasses to set group owner", children.modified);
  } else {
    log::Debugf("Updated %d child chasses to set team owner", children.modified);
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
