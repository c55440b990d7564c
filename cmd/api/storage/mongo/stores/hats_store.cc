/*
 * Stores HATs and keeps the "hat" field of their devices in step. RecordStore writes the HAT first
 * and answers the time, and where needed the former record, from which the device update is made.
 * Linking goes through KeepReference and unlinking through Unlink, which checks that the device
 * still names this HAT. Devices are handed to the eviction list before they are written, so an
 * early error return does not skip them.
 */
#include "cmd/api/storage/mongo/stores/hats_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/eviction_list.h"

namespace vornal::mongo {
namespace {

using support::kMissingDevice;
using support::RefChange;
using support::RefLog;

constexpr char kHatsCollection[] = "hats";

// Used by Create and by an Update that moves the HAT.
constexpr RefLog kLinkDevice{"Updated device to set fk", "device", kMissingDevice};

}  // namespace

MongoHatsDAO::MongoHatsDAO(const Database& db, dao::CachedRecordEvictor* evictor)
    : store_(db, kHatsCollection, {"hat", "hat"}),
      devices_coll_(db.GetCollection("devices")),
      evictor_(evictor) {}

std::vector<IndexModel> MongoHatsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  for (const char* field : {"createdBy", "deletedAt", "device", "hatType"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoHatsDAO> NewHatsDAO(const Database& db, dao::CachedRecordEvictor* evictor) {
  auto store = std::make_unique<MongoHatsDAO>(db, evictor);
  EnsureIndexesOrDie(db, kHatsCollection, MongoHatsDAO::Indexes(),
                     "Failed ensuring hat indexes exist");
  return store;
}

// The filter names both device and HAT, so check and removal are one atomic step. If d1 names h2
// by now, unlinking h1 matches nothing and h2 stays.
absl::Status MongoHatsDAO::Unlink(const std::string& device_id, const std::string& id,
                                  const support::Stamp& stamp, bool missing_fails) const {
  const Document update{
      {"$unset", Document{{"hat", ""}}},
      {"$set", Document{{"updatedAt", support::ToAbslTime(stamp.at)}, {"updatedBy", stamp.by}}}};
  ASSIGN_OR_RETURN(UpdateResult result,
                   devices_coll_.UpdateOne(Document{{"_id", device_id}, {"hat", id}}, update));
  if (result.matched > 0) {
    log::Debug("Updated device to unset fk", {{"device", device_id}});
    return absl::OkStatus();
  }
  // No match has two causes, a missing device or one with another HAT; this read tells them apart.
  ASSIGN_OR_RETURN(std::optional<Document> device,
                   support::FindDocumentByID(devices_coll_, device_id));
  if (device.has_value()) {
    log::Debug("Left device naming another hat", {{"device", device_id}, {"hat", id}});
    return absl::OkStatus();
  }
  // Deletion passes true and gets the error; Update passes false and just logs.
  if (missing_fails) return support::MissingReference(kMissingDevice);
  log::Error(kMissingDevice);
  return absl::OkStatus();
}

absl::Status MongoHatsDAO::Create(model::Hat& hat) {
  ASSIGN_OR_RETURN(const model::Time now, store_.Create(hat, {}));
  EvictionList evictions(evictor_, "device");
  evictions.Add(hat.device_id);
  // Made also for a HAT without a device: it then matches nothing and is logged.
  return support::KeepReference(devices_coll_, hat.device_id, RefChange::kSet, "hat", hat.id,
                                {now, hat.created_by_user_id}, kLinkDevice);
}

absl::Status MongoHatsDAO::DeleteSoftlyByID(const std::string& id,
                                            const std::string& deleted_by_user_id) {
  // The HAT is marked deleted at this point and stays so if unlinking fails. The record as stored
  // tells which device to release.
  ASSIGN_OR_RETURN(const RecordStore<model::Hat>::SoftDeleted deleted,
                   store_.DeleteSoftly(id, deleted_by_user_id));
  EvictionList evictions(evictor_, "device");
  evictions.Add(deleted.stored.device_id);
  return Unlink(deleted.stored.device_id, id, {deleted.at, deleted_by_user_id}, true);
}

absl::StatusOr<std::vector<model::Hat>> MongoHatsDAO::FindAllWhere(
    const dao::HatFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return store_.List(query.Build(), projection);
}

absl::StatusOr<model::Hat> MongoHatsDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoHatsDAO::Update(model::Hat& hat) {
  ASSIGN_OR_RETURN(const RecordStore<model::Hat>::Updated updated, store_.Update(hat, {}));
  // Refers into `updated`, which therefore has to live until the last use below.
  const std::string& stored_device = updated.stored->device_id;
  // With the device unchanged there is nothing to write or evict.
  if (stored_device == hat.device_id) return absl::OkStatus();
  const support::Stamp stamp{updated.at, hat.updated_by_user_id};
  EvictionList evictions(evictor_, "device");
  evictions.Add(hat.device_id);
  evictions.Add(stored_device);
  // Links the new device before releasing the old one. Moving h1 from d1 to d2 sets d2's "hat" to
  // h1, then clears d1's if it is still h1; if the first step fails, d1 keeps its reference.
  RETURN_IF_ERROR(support::KeepReference(devices_coll_, hat.device_id, RefChange::kSet, "hat",
                                         hat.id, stamp, kLinkDevice));
  return Unlink(stored_device, hat.id, stamp, false);
}

}  // namespace vornal::mongo
