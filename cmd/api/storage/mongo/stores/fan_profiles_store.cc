/*
 * Stores fan profiles in MongoDB and detaches devices from a profile that is deleted. Create,
 * Update and the lookups work on the profile collection alone. A soft delete marks the profile
 * first, then collects the ids of the devices that name it, and updates those devices one by one.
 * The ids gathered on the way go to the evictor in a single call, before the outcome is returned.
 */
#include "cmd/api/storage/mongo/stores/fan_profiles_store.h"

#include <optional>
#include <string_view>

#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {
namespace {

constexpr char kFanProfilesCollection[] = "fanProfiles";
constexpr char kDevices[] = "devices";
constexpr char kFanProfilesDecodeFailure[] = "Failed decoding fan profile";
// The record cache's kind word for devices.
constexpr std::string_view kFanProfilesDeviceKind = "device";

}  // namespace

MongoFanProfilesDAO::MongoFanProfilesDAO(const Database& db, dao::CachedRecordEvictor* evictor)
    : coll_(db.GetCollection(kFanProfilesCollection)),
      devices_(db.GetCollection(kDevices)),
      evictor_(evictor) {}

std::vector<IndexModel> MongoFanProfilesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // FindAllWhere can filter on this field.
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  return indexes;
}

std::unique_ptr<MongoFanProfilesDAO> NewFanProfilesDAO(const Database& db,
                                                       dao::CachedRecordEvictor* evictor) {
  auto store = std::make_unique<MongoFanProfilesDAO>(db, evictor);
  const absl::Status status =
      EnsureIndexes(db.GetCollection(kFanProfilesCollection), MongoFanProfilesDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring fan profile indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoFanProfilesDAO::Create(model::FanProfile& fan_profile) {
  // An id set by the caller is kept; otherwise a new one is written back into the caller's object,
  // as are both times.
  if (fan_profile.id.empty()) fan_profile.id = NewRecordID();
  const model::Time now = support::Now();
  fan_profile.created_at = now;
  fan_profile.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(fan_profile));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created fan profile", {{"fanProfile", fan_profile.id}});
  return absl::OkStatus();
}

absl::Status MongoFanProfilesDAO::DeleteSoftlyByID(const std::string& id,
                                                   const std::string& deleted_by_user_id) {
  // Existence is all that matters here, so the document is not decoded into a profile.
  ASSIGN_OR_RETURN(std::optional<Document> stored, support::FindDocumentByID(coll_, id));
  if (!stored.has_value()) return dao::ErrNotFound();
  // One time is taken for the whole delete, so the profile and its devices carry the same stamp.
  const model::Time now = support::Now();
  RETURN_IF_ERROR(support::MarkDeleted(coll_, id, deleted_by_user_id, now));

  std::vector<std::string> touched;
  // The status is kept rather than returned at once: after a failure, the devices already updated
  // still have to be evicted. The list stays empty when no device names the profile or when
  // reading them fails, and the evictor is then not called.
  const absl::Status cleared = ClearFromDevices(id, now, deleted_by_user_id, touched);
  if (evictor_ != nullptr && !touched.empty()) evictor_->Evict(kFanProfilesDeviceKind, touched);
  return cleared;
}

// Works in two passes, first collecting ids and then updating. With devices d1, d2 and d3 and a
// failing update on d2, d1 is cleared, d3 is not tried, and `touched` holds d1 and d2.
absl::Status MongoFanProfilesDAO::ClearFromDevices(const std::string& id, const model::Time& at,
                                                   const std::string& by,
                                                   std::vector<std::string>& touched) {
  // Every device is read before any is changed, so a device that does not decode stops the
  // delete with the devices untouched.
  std::vector<std::string> device_ids;
  {
    // Read to the end and closed before the updates, which check out clients of their own.
    absl::StatusOr<Cursor> cursor = devices_.Find(Document{{"fanProfile", id}});
    if (!cursor.ok()) {
      log::Error("Failed looking for referencing devices", {{"error", cursor.status()}});
      return cursor.status();
    }
    while (true) {
      // An error while reading returns from here, before any device has been changed; an empty
      // optional marks the end of the results.
      ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor->Next());
      if (!document.has_value()) break;
      // Declared inside the loop so that each document is decoded into a fresh device, with no
      // values left from the one before and its id free to be moved out.
      model::Device device;
      const absl::Status decoded = support::DecodeRecord(*document, device);
      if (!decoded.ok()) {
        log::Error("Failed decoding device", {{"error", decoded}});
        return decoded;
      }
      device_ids.push_back(std::move(device.id));
    }
  }

  // One update serves all the devices, as it does not depend on which one it is applied to.
  // MongoDB removes the field named in $unset whatever value is given with it.
  const Document update{
      {"$unset", Document{{"fanProfile", ""}}},
      {"$set", Document{{"updatedAt", support::ToAbslTime(at)}, {"updatedBy", by}}}};
  for (const std::string& device_id : device_ids) {
    // Recorded before the update is sent, because an update that reports an error may still have
    // reached the database, and the cached device would then be stale.
    touched.push_back(device_id);
    ASSIGN_OR_RETURN(UpdateResult result, devices_.UpdateOne(Document{{"_id", device_id}}, update));
    // The device was there during the read but is gone now. The loop stops with an error, and the
    // devices after this one keep their reference.
    if (result.matched == 0) return support::MissingReference("Failed updating referencing device");
    log::Debug("Updated device to unset fk", {{"device", device_id}});
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::FanProfile>> MongoFanProfilesDAO::FindAllWhere(
    const dao::FanProfileFilter& filter) {
  Query query;
  // Deleted profiles are left out of listings; an unset creator filter then returns all the live
  // ones.
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return support::ListRecords<model::FanProfile>(coll_, query.Build(), std::nullopt,
                                                 kFanProfilesDecodeFailure);
}

absl::StatusOr<model::FanProfile> MongoFanProfilesDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::FanProfile>(coll_, id);
}

absl::Status MongoFanProfilesDAO::Update(model::FanProfile& fan_profile) {
  ASSIGN_OR_RETURN(std::optional<Document> stored,
                   support::FindDocumentByID(coll_, fan_profile.id));
  // The stored document serves just as an existence check and none of its fields are merged in.
  // The replacement below is built from the caller's profile alone, so created_at must already be
  // set in it.
  if (!stored.has_value()) return dao::ErrNotFound();
  fan_profile.updated_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(fan_profile));
  ASSIGN_OR_RETURN(UpdateResult result,
                   coll_.ReplaceOne(Document{{"_id", fan_profile.id}}, document));
  // Covers a profile that is removed between the lookup and the replacement.
  if (result.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated fan profile", {{"fanProfile", fan_profile.id}});
  return absl::OkStatus();
}

}  // namespace vornal::mongo
