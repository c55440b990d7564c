/*
 * Stores service instances and keeps the documents they refer to in step. Create, Update and
 * DeleteSoftlyByID first write the instance through the record store, then walk its devices with
 * Hold or Release, and creation and deletion finish with the user's set of instances. One stamp,
 * made from the time of the instance's write and the acting user, goes on the related documents
 * too. Listings filter in the database, except for the service tag, which is looked up in the
 * services afterwards.
 */
#include "cmd/api/storage/mongo/stores/service_instances_store.h"

#include <map>
#include <optional>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/eviction_list.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::mongo {
namespace {

using support::kMissingDevice;
using support::RefChange;
using support::RefLog;

constexpr char kServiceInstancesCollection[] = "serviceInstances";
// The kind given to the evictor with a device's identifier, so device "a" is announced as the pair
// "device", "a".
constexpr char kServiceInstancesDeviceKind[] = "device";
constexpr char kReservedAt[] = "reservedAt";
constexpr char kReservedBy[] = "reservedBy";
constexpr char kReservedByInstance[] = "reservedByServiceInstance";

constexpr RefLog kCreateUser{"Updated user to set fk", "user", "Failed locating referenced user"};
constexpr RefLog kDeleteUser{"Updated user to unset fk", "user", "Failed locating referenced user",
                             true};

}  // namespace

MongoServiceInstancesDAO::MongoServiceInstancesDAO(const Database& db,
                                                   dao::CachedRecordEvictor* evictor)
    : store_(db, kServiceInstancesCollection, {"service instance", "serviceInstance"}),
      devices_coll_(db.GetCollection("devices")),
      services_coll_(db.GetCollection("services")),
      users_coll_(db.GetCollection("users")),
      evictor_(evictor) {}

std::vector<IndexModel> MongoServiceInstancesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // One ascending index per field, none of them compound. The fields that FindAllWhere can filter
  // on in the database, "createdBy", "plan", "service" and "user", are among them.
  for (const char* field : {"agents", "createdBy", "deletedAt", "devices", "image", "plan",
                            "service", "sshKeys", "user"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoServiceInstancesDAO> NewServiceInstancesDAO(
    const Database& db, dao::CachedRecordEvictor* evictor) {
  auto store = std::make_unique<MongoServiceInstancesDAO>(db, evictor);
  // Runs before the store is handed out, so a caller of this function never works without the
  // indexes.
  EnsureIndexesOrDie(db, kServiceInstancesCollection, MongoServiceInstancesDAO::Indexes(),
                     "Failed ensuring service instance indexes exist");
  return store;
}

// Writes without looking at the present holder, so the last instance to hold a device wins.
// "reservedBy" is left as it is: the user's claim was made earlier by the device store.
absl::Status MongoServiceInstancesDAO::Hold(const std::string& device_id, const std::string& id,
                                            const support::Stamp& stamp,
                                            std::string_view done) const {
  const absl::Time at = support::ToAbslTime(stamp.at);
  const Document update{{"$set", Document{{kReservedAt, at},
                                          {kReservedByInstance, id},
                                          {"updatedAt", at},
                                          {"updatedBy", stamp.by}}}};
  ASSIGN_OR_RETURN(UpdateResult result,
                   devices_coll_.UpdateOne(Document{{"_id", device_id}}, update));
  // The test is on matched, not modified, documents: a device that already has these very values
  // still counts as found. Zero means that no device has this identifier.
  if (result.matched == 0) return support::MissingReference(kMissingDevice);
  log::Debug(done, {{"device", device_id}});
  return absl::OkStatus();
}

absl::Status MongoServiceInstancesDAO::Release(const std::string& device_id, const std::string& id,
                                               const std::vector<std::string_view>& keys,
                                               const support::Stamp& stamp) const {
  Document unset;
  // "$unset" ignores the value given with a key and accepts keys the device does not have, so
  // releasing a device twice does no harm.
  for (std::string_view key : keys) unset.Append(key, "");
  const Document update{
      {"$unset", unset},
      {"$set", Document{{"updatedAt", support::ToAbslTime(stamp.at)}, {"updatedBy", stamp.by}}}};
  // Held by this instance, or by none (claimed only, or released before).
  const Document selector{{"_id", device_id},
                          {kReservedByInstance, Document{{"$in", Array{id, kNull}}}}};
  // In MongoDB a null inside "$in" also matches a document that lacks the field, which covers
  // devices held by none. Test and removal are one command, so another instance cannot take the
  // device in between.
  ASSIGN_OR_RETURN(UpdateResult result, devices_coll_.UpdateOne(selector, update));
  if (result.matched > 0) {
    log::Debug("Updated device to unset fk", {{"device", device_id}});
    return absl::OkStatus();
  }
  // No match has two possible causes, and this read tells them apart: the device is gone, which is
  // an error, or another instance holds it, which is a normal outcome and leaves it untouched.
  ASSIGN_OR_RETURN(std::optional<Document> device,
                   support::FindDocumentByID(devices_coll_, device_id));
  if (!device.has_value()) return support::MissingReference(kMissingDevice);
  log::Debug("Left device held by another service instance",
             {{"device", device_id}, {"serviceInstance", id}});
  return absl::OkStatus();
}

absl::Status MongoServiceInstancesDAO::Create(model::ServiceInstance& service_instance) {
  // The instance is stored before any device is marked: the holds need its identifier, and a
  // creation refused here leaves devices and user alone. No transaction covers the later steps, so
  // their failure leaves the instance in place.
  ASSIGN_OR_RETURN(const model::Time now, store_.Create(service_instance, {}));
  const support::Stamp stamp{now, service_instance.created_by_user_id};
  EvictionList evictions(evictor_, kServiceInstancesDeviceKind);
  for (const std::string& device : service_instance.device_ids) {
    // Noted before the write, so that a device is evicted from the cache even when its write
    // fails. The same order is kept in deletion and update.
    evictions.Add(device);
    RETURN_IF_ERROR(Hold(device, service_instance.id, stamp, "Updated device fk"));
  }
  if (!service_instance.user_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, service_instance.user_id,
                                           RefChange::kAddToSet, "serviceInstances",
                                           service_instance.id, stamp, kCreateUser));
  }
  return absl::OkStatus();
}

absl::Status MongoServiceInstancesDAO::DeleteSoftlyByID(const std::string& id,
                                                        const std::string& deleted_by_user_id) {
  // Devices and user are taken from the stored record, as the caller gives no more than an
  // identifier. The instance is already marked deleted when the releases begin, and stays so if
  // one of them fails.
  ASSIGN_OR_RETURN(const RecordStore<model::ServiceInstance>::SoftDeleted deleted,
                   store_.DeleteSoftly(id, deleted_by_user_id, {.log_no_rows = true}));
  const support::Stamp stamp{deleted.at, deleted_by_user_id};
  EvictionList evictions(evictor_, kServiceInstancesDeviceKind);
  for (const std::string& device : deleted.stored.device_ids) {
    evictions.Add(device);
    // Deletion ends the user's claim as well, so "reservedBy" goes with the other two keys. Update
    // leaves that key on a device it drops.
    RETURN_IF_ERROR(Release(device, id, {kReservedAt, kReservedBy, kReservedByInstance}, stamp));
  }
  if (!deleted.stored.user_id.empty()) {
    RETURN_IF_ERROR(support::KeepReference(users_coll_, deleted.stored.user_id, RefChange::kPull,
                                           "serviceInstances", id, stamp, kDeleteUser));
  }
  return absl::OkStatus();
}

absl::StatusOr<bool> MongoServiceInstancesDAO::ServiceHasTag(const std::string& service_id,
                                                             const std::string& tag) const {
  FindOptions options;
  // The tags are all that is needed, so the rest of the service document is not fetched.
  options.projection = Document{{"tags", 1}};
  ASSIGN_OR_RETURN(std::optional<Document> service,
                   services_coll_.FindOne(Document{{"_id", service_id}}, options));
  if (!service.has_value()) {
    // A dangling service is an inconsistency of the stored data, not a missing instance.
    return absl::InternalError(absl::StrCat("no document for service \"", service_id, "\""));
  }
  const std::optional<ValueView> tags = service->Find("tags");
  // A service without tags, or with something other than a list there, counts as not having the
  // tag rather than as an error.
  if (!tags.has_value() || !tags->IsArray()) return false;
  // The view is taken out of its optional first: a range over the optional's contents would
  // outlive the temporary.
  const DocumentView elements = *tags->AsDocument();
  for (const auto& [index, element] : elements) {
    // Whole strings are compared, case included: "gp" does not find a service tagged "gpu".
    if (element.AsString() == std::string_view(tag)) return true;
  }
  return false;
}

absl::StatusOr<std::vector<model::ServiceInstance>> MongoServiceInstancesDAO::FindAllWhere(
    const dao::ServiceInstanceFilter& filter) {
  Query query;
  query.LiveOnly();
  // A filter field that is not set adds no condition. Those that are set must hold together.
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  if (filter.plan_id) query.Equal("plan", *filter.plan_id);
  if (filter.service_id) query.Equal("service", *filter.service_id);
  if (filter.user_id) query.Equal("user", *filter.user_id);
  ASSIGN_OR_RETURN(std::vector<model::ServiceInstance> instances, store_.List(query.Build()));
  if (!filter.service_tag) return instances;

  // Three instances on one service and two on another cost two service reads, not five. A negative
  // answer is remembered too.
  std::map<std::string, bool> tagged;  // by service, read once per listing
  std::vector<model::ServiceInstance> kept;
  for (model::ServiceInstance& instance : instances) {
    auto it = tagged.find(instance.service_id);
    if (it == tagged.end()) {
      // A failed read ends the listing instead of skipping the instance, so a result that is
      // returned never lacks entries for that reason.
      ASSIGN_OR_RETURN(const bool has_tag, ServiceHasTag(instance.service_id, *filter.service_tag));
      it = tagged.emplace(instance.service_id, has_tag).first;
    }
    if (it->second) kept.push_back(std::move(instance));
  }
  return kept;
}

absl::StatusOr<model::ServiceInstance> MongoServiceInstancesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoServiceInstancesDAO::Update(model::ServiceInstance& service_instance) {
  // The answer brings the record as it was before the replace, which is needed to see which
  // devices came and went. With "a", "b" stored and "b", "c" given, "c" is held, "a" is released
  // and "b" is not written, so it keeps its original "reservedAt".
  ASSIGN_OR_RETURN(const RecordStore<model::ServiceInstance>::Updated updated,
                   store_.Update(service_instance, {.count_modified = true}));
  const support::Stamp stamp{updated.at, service_instance.updated_by_user_id};
  const std::vector<std::string> new_devices = support::Ids(service_instance.device_ids);
  const std::vector<std::string> stored_devices = support::Ids(updated.stored->device_ids);
  EvictionList evictions(evictor_, kServiceInstancesDeviceKind);
  for (const std::string& device : stringarray::Difference(new_devices, stored_devices)) {
    evictions.Add(device);
    RETURN_IF_ERROR(Hold(device, service_instance.id, stamp, "Updated device to set fk"));
  }
  // The user who claimed a dropped device keeps it ("reservedBy") until the device store
  // releases the claim.
  for (const std::string& device : stringarray::Difference(stored_devices, new_devices)) {
    evictions.Add(device);
    RETURN_IF_ERROR(
        Release(device, service_instance.id, {kReservedAt, kReservedByInstance}, stamp));
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
