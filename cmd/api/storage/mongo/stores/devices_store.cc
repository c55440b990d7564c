/*
 * Stores devices as MongoDB documents and keeps the matching entries in the chassis, HAT, group
 * and team collections in step. Create, Update and UpdateUserFields check the references first,
 * then write the device, and touch the other collections last, so a refused write has changed
 * nothing there. Both of these updates read the stored record before writing, because
 * KeepReferencesOfUpdate works from the difference between old and new. Writes by key take their
 * filter and update from PrepareKeysWrite. Listings turn a filter into one query over live
 * devices, while the plain lookups share FindOneWhere, which finds soft-deleted devices too.
 */
#include "cmd/api/storage/mongo/stores/devices_store.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/model/chassis.h"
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

// These entries are handed to KeepReference and MoveBetweenSets along with the write they
// describe. kAddChassis serves both Create and KeepReferencesOfUpdate, while setting a HAT has a
// separate entry for each of the two.
constexpr RefLog kAddChassis{"Updated chassis to set fk", "chassis",
                             "Failed locating referenced chassis"};
constexpr RefLog kCreateHat{"Updated hat fk", "hat", "Failed locating referenced hat", true};

constexpr RefLog kUpdateChassisRemove{"Updated chassis to unset fk", "chassis",
                                      "Failed locating referenced chassis"};
constexpr RefLog kUpdateHat{"Updated hat to set fk", "hat", "Failed locating referenced hat"};

constexpr RefLog kDeleteChassis{"Updated chassis to unset fk", "chassis",
                                "Failed locating referenced chassis", true};

// An absent key and a value that is not text both read as empty, which is also how model::Device
// holds an owner that is not set.
std::string TextOf(const Document& document, std::string_view key) {
  const std::optional<ValueView> value = document.Find(key);
  if (!value.has_value()) return "";
  return std::string(value->AsString().value_or(""));
}

bool IsListed(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// InvalidArgument for the first key that UpdateFields does not write: one the device document
// does not have, its identifier, or a key kept on both sides of a relation.
absl::Status CheckFieldKeys(const std::vector<std::string>& keys) {
  // Keys are compared with the stored names, so the caller passes "config" and not the member name
  // config_id. The first bad key refuses the whole list, before anything is written.
  for (const std::string& key : keys) {
    // A relation key written here would change the device's side alone and leave the chassis, HAT,
    // group or team listing the old state. Update and UpdateUserFields do the upkeep that such
    // keys need.
    if (key == "_id" ||
        std::find(dao::kDeviceKeysKeptOnBothSides.begin(), dao::kDeviceKeysKeptOnBothSides.end(),
                  key) != dao::kDeviceKeysKeptOnBothSides.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("device key \"", key, "\" cannot be written on its own"));
    }
    // ForEachField hands each field to a callback and the loop cannot be left early, so the match
    // is carried out in a flag.
    bool known = false;
    model::ForEachField<model::Device>([&key, &known](const auto& field) {
      if (field.bson.present() && field.bson.name == key) known = true;
    });
    if (!known) return absl::InvalidArgumentError(absl::StrCat("unknown device key \"", key, "\""));
  }
  return absl::OkStatus();
}

// `condition` and, beside it, the owner keys that `readers` names: one of them must match.
Document ReadableBy(Document condition, const dao::DeviceReaders& readers) {
  // The user's own devices always count. For user "u3" with group "g1" and no teams the owners
  // become [{"ownerUser": "u3"}, {"ownerGroup": {"$in": ["g1"]}}], and one match is enough.
  Array owners{Value(Document{{"ownerUser", readers.user_id}})};
  if (!readers.group_ids.empty()) {
    owners.Add(Document{{"ownerGroup", Document{{"$in", Array::OfStrings(readers.group_ids)}}}});
  }
  if (!readers.team_ids.empty()) {
    owners.Add(Document{{"ownerTeam", Document{{"$in", Array::OfStrings(readers.team_ids)}}}});
  }
  // Wrapped in "$and" because `condition` may already hold an "$or" of its own, from the
  // creator-or-owner filter. Adding a second "$or" key to the same document would not express that
  // both must hold.
  return Document{{"$and", Array{Value(condition), Value(Document{{"$or", owners}})}}};
}

}  // namespace

// Members are initialised in the order the class declares them. reservation_ is built from coll_
// and chasses_coll_, so it has to stay declared after both.
MongoDevicesDAO::MongoDevicesDAO(const Database& db)
    : db_(db),
      coll_(db.GetCollection("devices")),
      chasses_coll_(db.GetCollection("chasses")),
      groups_coll_(db.GetCollection("groups")),
      hats_coll_(db.GetCollection("hats")),
      teams_coll_(db.GetCollection("teams")),
      reservation_(coll_, chasses_coll_) {}

std::vector<IndexModel> MongoDevicesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  for (const char* field :
       {"agent", "compatiblePlans", "createdBy", "deletedAt", "deviceType", "fanProfile"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  // The partial filter leaves devices without an address list out of the index. Under a plain
  // unique index a missing key counts as null, and a second device without addresses would be
  // refused.
  indexes.push_back(IndexModel::Ascending("macAddrs")
                        .Unique()
                        .Partial(Document{{"macAddrs", Document{{"$type", "array"}}}}));
  // The owner keys serve the listings narrowed to what their caller may read.
  for (const char* field :
       {"netbootProfile", "ownerGroup", "ownerTeam", "ownerUser", "serialNumber"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

// Reaching the return means the indexes are in place, so callers may rely on the uniqueness of MAC
// addresses from the first Create on.
std::unique_ptr<MongoDevicesDAO> NewDevicesDAO(const Database& db) {
  auto store = std::make_unique<MongoDevicesDAO>(db);
  const absl::Status status =
      EnsureIndexes(db.GetCollection("devices"), MongoDevicesDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring device indexes exist", {{"error", status}});
  return store;
}

// An index failure ends the process inside NewDevicesDAO, so the status answered here speaks for
// the lookup alone.
absl::Status ProbeWithDevicesStore(const Database& db) {
  return NewDevicesDAO(db)->FindByID(NewRecordID()).status();
}

// Replaces whatever owner the device carried. With a chassis whose only owner key is "ownerUser":
// "u3", a device sent with group "g1" ends up with an empty group, an empty team and user "u3".
// Callers run this before encoding the device, so the copied owner is what gets stored and what
// the reference upkeep sees.
absl::Status MongoDevicesDAO::TakeChassisOwner(model::Device& device) const {
  ASSIGN_OR_RETURN(std::optional<Document> chassis,
                   support::FindDocumentByID(chasses_coll_, device.chassis_id));
  // The callers have checked the reference already; this covers a chassis removed between that
  // check and this read.
  if (!chassis.has_value()) return dao::ErrNotFound();
  device.owner_group_id = TextOf(*chassis, "ownerGroup");
  device.owner_team_id = TextOf(*chassis, "ownerTeam");
  device.owner_user_id = TextOf(*chassis, "ownerUser");
  return absl::OkStatus();
}

// Removes the HAT document itself, unlike the soft delete of a device. A database error is logged
// and returned, which ends the caller's upkeep at this step.
absl::Status MongoDevicesDAO::CascadeDeleteHat(const std::string& hat_id) const {
  const absl::StatusOr<std::int64_t> deleted = hats_coll_.DeleteOne(Document{{"_id", hat_id}});
  if (!deleted.ok()) {
    log::Error("Failed cascade deleting hat", {{"error", deleted.status()}});
    return deleted.status();
  }
  if (*deleted == 0)
    log::Error("Failed cascade deleting hat: (no rows deleted)", {{"hat", hat_id}});
  return absl::OkStatus();
}

// Fills in the caller's `device` as it goes: identifier, owner and both times. These stay set even
// when the insert is refused, so a caller must look at the status and not at the identifier.
absl::Status MongoDevicesDAO::Create(model::Device& device) {
  RETURN_IF_ERROR(support::CheckReferences(db_, device));
  if (device.id.empty()) device.id = NewRecordID();
  // The creator becomes the owner only when all three owner fields are empty. A device sent with a
  // group or team keeps its user field empty.
  if (device.owner_group_id.empty() && device.owner_team_id.empty() &&
      device.owner_user_id.empty()) {
    device.owner_user_id = device.created_by_user_id;
  }
  // Runs after the creator default and overrides it: a device put into a chassis without any owner
  // is stored without an owner, not with its creator.
  if (!device.chassis_id.empty()) RETURN_IF_ERROR(TakeChassisOwner(device));
  // One time serves the creation, the update and the stamps on the other records, so they agree
  // exactly.
  const model::Time now = support::Now();
  device.created_at = now;
  device.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(device));
  // The insert comes before the upkeep below. A MAC address held by another device fails here on
  // the unique index, while the chassis, HAT, group and team are still untouched.
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created device", {{"device", device.id}});

  const support::Stamp stamp{now, device.created_by_user_id};
  if (!device.chassis_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(chasses_coll_, device.chassis_id, RefChange::kAddToSet,
                                           "devices", device.id, stamp, kAddChassis));
  }
  if (!device.hat_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(hats_coll_, device.hat_id, RefChange::kSet, "device",
                                           device.id, stamp, kCreateHat));
  }
  if (!device.owner_group_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(groups_coll_, device.owner_group_id,
                                           RefChange::kAddToSet, "devices", device.id, stamp,
                                           kAddGroup));
  }
  if (!device.owner_team_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(teams_coll_, device.owner_team_id, RefChange::kAddToSet,
                                           "devices", device.id, stamp, kAddTeam));
  }
  return absl::OkStatus();
}

// Reads the record first, because the update removes the addresses and the serial number and the
// upkeep needs the old references. The device keeps its own "chassis", "hat" and owner keys; only
// the other sides forget it.
absl::Status MongoDevicesDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  ASSIGN_OR_RETURN(const model::Device stored, support::FindRecordByID<model::Device>(coll_, id));
  const model::Time now = support::Now();
  Document set{{"deletedAt", support::ToAbslTime(now)}, {"deletedBy", deleted_by_user_id}};
  // Only the first delete keeps the addresses and serial number aside: a device deleted before
  // holds neither any more, and its saved ones must survive a second delete.
  if (!stored.deleted_at.has_value()) {
    // Null records that the device had no address list at all, which an empty array would not tell
    // apart from an empty list.
    if (stored.mac_addrs.IsAbsent()) {
      set.Append("_originalMacAddrs", kNull);
    } else {
      set.Append("_originalMacAddrs", Array::OfStrings(support::Ids(stored.mac_addrs)));
    }
    set.Append("_originalSerialNumber", stored.serial_number);
  }
  // Removing "macAddrs" takes the document out of the partial unique index, which is what frees
  // the addresses. The empty texts are placeholders: MongoDB ignores the values under "$unset".
  const Document mark{{"$set", set}, {"$unset", Document{{"macAddrs", ""}, {"serialNumber", ""}}}};
  ASSIGN_OR_RETURN(UpdateResult marked, coll_.UpdateOne(Document{{"_id", id}}, mark));
  // The record was read a moment ago, so no match means it was removed in between.
  if (marked.matched == 0) return dao::ErrNotFound();

  const support::Stamp stamp{now, deleted_by_user_id};
  if (!stored.chassis_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(chasses_coll_, stored.chassis_id, RefChange::kPull,
                                           "devices", id, stamp, kDeleteChassis));
  }
  // Repeating the delete comes through here again. The HAT is already gone by then, which
  // CascadeDeleteHat logs without failing.
  if (!stored.hat_id.empty()) RETURN_IF_ERROR(CascadeDeleteHat(stored.hat_id));
  if (!stored.owner_group_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(groups_coll_, stored.owner_group_id, RefChange::kPull,
                                           "devices", id, stamp, kDeleteGroup));
  }
  if (!stored.owner_team_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(teams_coll_, stored.owner_team_id, RefChange::kPull,
                                           "devices", id, stamp, kDeleteTeam));
  }
  return absl::OkStatus();
}

// Answers the devices owned by the group first, then those listed by the live chassis it owns. The
// projection reaches only the first part; devices found through a chassis are read whole, one
// lookup each.
absl::StatusOr<std::vector<model::Device>> MongoDevicesDAO::FindAllForGroup(
    const std::string& group_id, const dao::Projection& projection) {
  dao::DeviceFilter owned;
  owned.owner_group_id = group_id;
  ASSIGN_OR_RETURN(std::vector<model::Device> devices, FindAllWhere(owned, projection));

  Query chasses_query;
  chasses_query.LiveOnly().EqualOrAbsent("ownerGroup", group_id);
  ASSIGN_OR_RETURN(const std::vector<model::Chassis> chasses,
                   support::ListRecords<model::Chassis>(chasses_coll_, chasses_query.Build(),
                                                        std::nullopt, "Failed decoding chassis"));
  // A device that the group owns and that also stands in one of its chassis, or that two of its
  // chassis list, is answered once.
  std::unordered_set<std::string> listed;
  // Seeding the set with the owned devices is what keeps them from being read a second time below.
  // It relies on the projected records still carrying their identifiers.
  for (const model::Device& device : devices) listed.insert(device.id);
  for (const model::Chassis& chassis : chasses) {
    for (const std::string& device_id : chassis.device_ids) {
      // insert reports false for an identifier seen before, so one step both tests and records it.
      if (!listed.insert(device_id).second) continue;
      // A chassis that lists a device no longer stored makes the whole listing answer not-found,
      // not a shorter list.
      ASSIGN_OR_RETURN(model::Device device, FindByID(device_id));
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

// Conditions are joined, so each term that is set narrows the result, and an empty filter lists
// all live devices. EqualOrAbsent gives the text "{{nil}}" a meaning of its own: a serial number
// of "{{nil}}" selects the devices that have none. The filter's tag_ids and
// inherited_owner_group_id are not read here and narrow nothing.
absl::StatusOr<std::vector<model::Device>> MongoDevicesDAO::FindAllWhere(
    const dao::DeviceFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  if (filter.asset_tag) query.EqualOrAbsent("assetTag", *filter.asset_tag);
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  // Both halves are built even when the term is not set; the empty text then goes unused, since
  // the "$or" is added only for a term that is set.
  const std::string creator_or_owner = filter.created_by_or_owner_user_id.value_or("");
  const Document by_creator{{"createdBy", creator_or_owner}};
  const Document by_owner{{"ownerUser", creator_or_owner}};
  if (filter.created_by_or_owner_user_id) query.Equal("$or", Array{by_creator, by_owner});
  if (filter.chassis_id) query.EqualOrAbsent("chassis", *filter.chassis_id);
  if (filter.device_type_id) query.EqualOrAbsent("deviceType", *filter.device_type_id);
  if (filter.fan_profile_id) query.EqualOrAbsent("fanProfile", *filter.fan_profile_id);
  for (const auto& [key, value] : filter.fields) query.Field(key, value);
  if (filter.id) query.Equal("_id", *filter.id);
  // An empty list adds no condition, so it means "any device" and not "no device".
  query.IdIn(filter.ids);
  if (filter.mac_addr) query.EqualOrAbsent("macAddrs", *filter.mac_addr);
  if (filter.name) query.EqualOrAbsent("name", *filter.name);
  if (filter.owner_group_id) query.EqualOrAbsent("ownerGroup", *filter.owner_group_id);
  if (filter.owner_team_id) query.EqualOrAbsent("ownerTeam", *filter.owner_team_id);
  if (filter.owner_user_id) query.EqualOrAbsent("ownerUser", *filter.owner_user_id);
  if (filter.serial_number) query.EqualOrAbsent("serialNumber", *filter.serial_number);
  Document condition = query.Build();
  // Applied to the finished condition, so the caller's reading rights bound every other term,
  // including a lookup by identifier.
  if (filter.readers.has_value()) condition = ReadableBy(std::move(condition), *filter.readers);
  // Without a start and without a positive limit the listing is unpaged, and the byte bounds and
  // page_read are ignored. A given after_id is enough to take the paged path, even with a limit of
  // 0.
  if (!filter.after_id.has_value() && filter.limit <= 0) {
    return support::ListRecords<model::Device>(
        coll_, condition, support::ProjectionDocument(projection), "Failed decoding device");
  }
  return support::ListRecordsPage<model::Device>(coll_, std::move(condition), filter.after_id,
                                                 {.limit = filter.limit,
                                                  .limit_bytes = filter.limit_bytes,
                                                  .record_bytes = filter.record_bytes,
                                                  .read = filter.page_read},
                                                 support::ProjectionDocument(projection),
                                                 "Failed decoding device");
}

// Adds no condition on the deletion state. Callers that want live devices only must test
// deleted_at or put "deletedAt" into the filter.
absl::StatusOr<model::Device> MongoDevicesDAO::FindOneWhere(const Document& filter) const {
  ASSIGN_OR_RETURN(std::optional<Document> document, coll_.FindOne(filter));
  if (!document.has_value()) return dao::ErrNotFound();
  model::Device device;
  RETURN_IF_ERROR(support::DecodeRecord(document->view(), device));
  return device;
}

absl::StatusOr<model::Device> MongoDevicesDAO::FindByAgentID(const std::string& agent_id) {
  return FindOneWhere(Document{{"agent", agent_id}});
}

absl::StatusOr<model::Device> MongoDevicesDAO::FindByID(const std::string& id) {
  return FindOneWhere(Document{{"_id", id}});
}

// Finds a live device that holds at least one of the addresses, in two reads: a pipeline that
// yields its identifier, then FindByID for the whole document. An empty list matches nothing and
// answers not-found.
absl::StatusOr<model::Device> MongoDevicesDAO::FindByMacAddr(
    const std::vector<std::string>& mac_addrs) {
  // Yields one row per address, so a device with "aa" and "bb" becomes two rows. Asked for "zz" or
  // "bb", the match keeps its second row.
  const Document unwind{{"$unwind", "$macAddrs"}};
  const Document match{
      {"$match", Document{{"deletedAt", kNull},
                          {"macAddrs", Document{{"$in", Array::OfStrings(mac_addrs)}}}}}};
  // Folds the rows of one device back together, so a device matched by two addresses counts once.
  // Only the identifier survives this stage, hence the second read.
  const Document group{{"$group", Document{{"_id", "$_id"}}}};
  const Array pipeline{unwind, match, group};

  std::optional<Document> first;
  absl::Status failure;
  {
    // The cursor's client goes back to the pool before FindByID checks out another.
    absl::StatusOr<Cursor> cursor = coll_.Aggregate(pipeline);
    if (cursor.ok()) {
      absl::StatusOr<std::optional<DocumentView>> next = cursor->Next();
      if (!next.ok()) {
        failure = next.status();
      } else if (next->has_value()) {
        // Copied because the view belongs to the cursor, which is gone once this block ends.
        first = Document::CopyOf(**next);
      }
    } else {
      failure = cursor.status();
    }
  }
  // The caller sees a failed pipeline as not-found; the log entry is the one place where the two
  // can be told apart.
  if (!failure.ok()) {
    log::Error("Failed running aggregation pipeline to find a device by one of mac addrs",
               {{"error", failure}});
    return dao::ErrNotFound();
  }
  if (!first.has_value()) return dao::ErrNotFound();
  const std::optional<ValueView> id = first->Find("_id");
  const std::optional<std::string_view> text =
      id.has_value() ? id->AsString() : std::optional<std::string_view>();
  if (!text.has_value()) return absl::InvalidArgumentError("bson: _id: not a string");
  return FindByID(std::string(*text));
}

// The claim lives in DeviceReservation, which works on the device and chassis collections handed
// to it by the constructor.
absl::StatusOr<model::Device> MongoDevicesDAO::FindByPlanIDAndReserve(const std::string& plan_id,
                                                                      const std::string& user_id) {
  return reservation_.FindByPlanIDAndReserve(plan_id, user_id);
}

// A soft delete removes "serialNumber", so a device deleted through this store no longer matches
// here, although the filter does not ask for live ones.
absl::StatusOr<model::Device> MongoDevicesDAO::FindBySerialNumber(
    const std::string& serial_number) {
  return FindOneWhere(Document{{"serialNumber", serial_number}});
}

absl::StatusOr<model::Device> MongoDevicesDAO::Unreserve(const std::string& device_id) {
  return reservation_.Unreserve(device_id);
}

// Replaces the whole document with the caller's copy, so keys changed by others since the caller
// read it go back to what the copy holds. UpdateFields and UpdateUserFields write by key and avoid
// that.
absl::Status MongoDevicesDAO::Update(model::Device& device) {
  RETURN_IF_ERROR(support::CheckReferences(db_, device));
  ASSIGN_OR_RETURN(const model::Device stored,
                   support::FindRecordByID<model::Device>(coll_, device.id));
  // The chassis decides the owner only at the moment the device enters it. With the chassis
  // unchanged, or taken away, the owner fields the caller sent are stored.
  const bool chassis_changed = device.chassis_id != stored.chassis_id;
  if (chassis_changed && !device.chassis_id.empty()) RETURN_IF_ERROR(TakeChassisOwner(device));
  const model::Time now = support::Now();
  device.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(device));
  ASSIGN_OR_RETURN(UpdateResult replaced, coll_.ReplaceOne(Document{{"_id", device.id}}, document));
  if (replaced.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated device", {{"device", device.id}});
  return KeepReferencesOfUpdate(stored, device, now);
}

// Must run after the device itself is written, with `stored` read before that write; comparing two
// copies of the new state would find nothing to move.
absl::Status MongoDevicesDAO::KeepReferencesOfUpdate(const model::Device& stored,
                                                     const model::Device& device,
                                                     model::Time now) const {
  const support::Stamp stamp{now, device.updated_by_user_id};
  RETURN_IF_ERROR(support::MoveBetweenSets(chasses_coll_, stored.chassis_id, device.chassis_id,
                                           "devices", device.id, stamp, kAddChassis,
                                           kUpdateChassisRemove));
  // The new HAT is linked before the old one is deleted. Going from "h1" to "h2" sets "device" on
  // h2 and then removes h1; with an unchanged HAT neither step runs, so the one in use is not
  // deleted.
  if (device.hat_id != stored.hat_id) {
    if (!device.hat_id.empty()) {
      RETURN_IF_ERROR(support::KeepReference(hats_coll_, device.hat_id, RefChange::kSet, "device",
                                             device.id, stamp, kUpdateHat));
    }
    if (!stored.hat_id.empty()) RETURN_IF_ERROR(CascadeDeleteHat(stored.hat_id));
  }
  RETURN_IF_ERROR(support::MoveBetweenSets(groups_coll_, stored.owner_group_id,
                                           device.owner_group_id, "devices", device.id, stamp,
                                           kAddGroup, kUpdateGroupRemove));
  RETURN_IF_ERROR(support::MoveBetweenSets(teams_coll_, stored.owner_team_id, device.owner_team_id,
                                           "devices", device.id, stamp, kAddTeam,
                                           kUpdateTeamRemove));
  return absl::OkStatus();
}

absl::Status MongoDevicesDAO::CheckReferencesOfKeys(const model::Device& device,
                                                    const std::vector<std::string>& keys) const {
  // The reference check sees only the keys written: a reference the caller's copy holds but
  // does not write is not its concern.
  model::Device written;
  // Copies just the named fields into an empty device. The rest stay empty, and an empty reference
  // has nothing to look up.
  model::ForEachField<model::Device>([&device, &keys, &written](const auto& field) {
    if (field.bson.present() && IsListed(keys, field.bson.name)) {
      written.*field.member = device.*field.member;
    }
  });
  return support::CheckReferences(db_, written);
}

// Builds the filter and update without touching the database or the caller's device. For keys
// "config" (value "cfg1") and "description" (empty) the update is {"$set": {"config": "cfg1",
// "updatedAt": now}, "$unset": {"description": ""}}.
absl::StatusOr<MongoDevicesDAO::KeysWrite> MongoDevicesDAO::PrepareKeysWrite(
    const model::Device& device, const std::vector<std::string>& keys) const {
  KeysWrite write;
  write.now = support::Now();
  // Stamped on a copy, so the caller's updated_at moves only after a write has matched.
  model::Device stamped = device;
  stamped.updated_at = write.now;
  ASSIGN_OR_RETURN(const Document encoded, support::EncodeRecord(stamped));
  Document set;
  Document unset;
  std::set<std::string_view> seen;
  // `seen` lets each key into the update once, since MongoDB refuses an update that names one path
  // twice.
  const auto add = [&encoded, &set, &unset, &seen](std::string_view key) {
    if (!seen.insert(key).second) return;
    // The encoder leaves out an empty value of an omitempty field; so does the stored record.
    if (const std::optional<ValueView> value = encoded.Find(key); value.has_value()) {
      set.Append(key, *value);
    } else {
      unset.Append(key, "");
    }
  };
  for (const std::string& key : keys) add(key);
  // Added last and through the same check, so a caller that names "updatedAt" too still gets one
  // entry, with the time taken above.
  add("updatedAt");
  write.update.Append("$set", set);
  if (!unset.empty()) write.update.Append("$unset", unset);

  // Written only while the record's deletion state is the one the caller read: a device
  // deleted meanwhile is not written as if it were live.
  write.filter.Append("_id", device.id);
  // In MongoDB a condition of null matches a missing key as well as a stored null, so it selects
  // live devices, and "$ne" null selects deleted ones.
  if (device.deleted_at.has_value()) {
    write.filter.Append("deletedAt", Document{{"$ne", kNull}});
  } else {
    write.filter.Append("deletedAt", kNull);
  }
  return write;
}

absl::StatusOr<model::Time> MongoDevicesDAO::WriteKeys(model::Device& device,
                                                       const std::vector<std::string>& keys) const {
  ASSIGN_OR_RETURN(const KeysWrite write, PrepareKeysWrite(device, keys));
  ASSIGN_OR_RETURN(UpdateResult updated, coll_.UpdateOne(write.filter, write.update));
  // Not-found covers both a record that is gone and one whose deletion state differs from the
  // caller's copy.
  if (updated.matched == 0) return dao::ErrNotFound();
  device.updated_at = write.now;
  log::Debug("Updated device", {{"device", device.id}});
  return write.now;
}

// The key check comes first because it needs no database call; the references are looked up only
// for keys that may be written.
absl::Status MongoDevicesDAO::UpdateFields(model::Device& device,
                                           const std::vector<std::string>& keys) {
  RETURN_IF_ERROR(CheckFieldKeys(keys));
  RETURN_IF_ERROR(CheckReferencesOfKeys(device, keys));
  return WriteKeys(device, keys).status();
}

// Separates two outcomes. The returned status tells whether the write landed, and `stored` tells
// whether the written document could be decoded. When the write fails, `stored` is left as the
// caller passed it.
absl::Status MongoDevicesDAO::UpdateConfigAndRead(model::Device& device,
                                                  absl::StatusOr<model::Device>& stored) {
  ASSIGN_OR_RETURN(KeysWrite write, PrepareKeysWrite(device, {"config"}));
  FindAndModifyOptions options;
  options.update = std::move(write.update);
  // Asks for the document after the change; otherwise find-and-modify answers the one before it.
  options.return_new = true;
  ASSIGN_OR_RETURN(std::optional<Document> written, coll_.FindAndModify(write.filter, options));
  if (!written.has_value()) return dao::ErrNotFound();
  device.updated_at = write.now;
  log::Debug("Updated device", {{"device", device.id}});
  model::Device read;
  // The configuration is already written at this point, so a decoding failure goes into `stored`
  // and does not turn the write into a failure.
  if (absl::Status decoded = support::DecodeRecord(written->view(), read); !decoded.ok()) {
    stored = decoded;
  } else {
    stored = std::move(read);
  }
  return absl::OkStatus();
}

// Writes the fixed key list kDeviceUserKeys, so stored values under other keys survive a stale
// copy. Relation keys are allowed here, unlike in UpdateFields, because KeepReferencesOfUpdate
// follows.
absl::Status MongoDevicesDAO::UpdateUserFields(model::Device& device) {
  const std::vector<std::string> keys(dao::kDeviceUserKeys.begin(), dao::kDeviceUserKeys.end());
  RETURN_IF_ERROR(CheckReferencesOfKeys(device, keys));
  ASSIGN_OR_RETURN(const model::Device stored,
                   support::FindRecordByID<model::Device>(coll_, device.id));
  if (device.chassis_id != stored.chassis_id && !device.chassis_id.empty()) {
    RETURN_IF_ERROR(TakeChassisOwner(device));
  }
  // When no record matches, this returns at once and the chassis, HAT, group and team are left
  // alone.
  ASSIGN_OR_RETURN(const model::Time now, WriteKeys(device, keys));
  return KeepReferencesOfUpdate(stored, device, now);
}

}  // namespace vornal::mongo

namespace vornal::mongo {

// Agent identity of devices registered without an agent.
absl::StatusOr<model::Device> MongoDevicesDAO::SetAgentIDIfUnset(const std::string& id,
                                                                 const std::string& agent_id) {
  // "agent" is left out of the document while empty; an empty text written by some other
  // program counts as unset too.
  const Document filter{
      {"_id", id},
      {"deletedAt", kNull},
      {"agent", Document{{"$in", Array{kNull, ""}}}},
  };
  // The test and the write are one atomic step on the document. Of several concurrent calls one
  // matches the filter; the others find "agent" set and fall through to the read below, so all
  // answer the same agent.
  FindAndModifyOptions options;
  options.update = Document{
      {"$set", Document{{"agent", agent_id}, {"updatedAt", support::ToAbslTime(support::Now())}}}};
  options.return_new = true;
  ASSIGN_OR_RETURN(std::optional<Document> given, coll_.FindAndModify(filter, options));
  model::Device device;
  if (given.has_value()) {
    RETURN_IF_ERROR(support::DecodeRecord(given->view(), device));
    log::Debug("Updated device to set its agent", {{"device", id}, {"agent", agent_id}});
    return device;
  }
  // Not written: the device has an agent already (a concurrent start-up's, say), or there is
  // no live device.
  ASSIGN_OR_RETURN(device, support::FindRecordByID<model::Device>(coll_, id));
  // FindRecordByID finds deleted devices as well, so the deletion state has to be tested here.
  if (device.deleted_at.has_value()) return dao::ErrNotFound();
  return device;
}

}  // namespace vornal::mongo
