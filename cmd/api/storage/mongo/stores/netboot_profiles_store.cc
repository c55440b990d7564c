/*
 * Serves netboot profiles from one collection by handing each call to a generic record store. What
 * is added here is the index list, the condition for listings and the labels the record store is
 * built with. The factory builds the store and ensures its indexes before handing it out, so
 * callers get it ready for use.
 */
#include "cmd/api/storage/mongo/stores/netboot_profiles_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

constexpr char kNetbootProfilesCollection[] = "netbootProfiles";

}  // namespace

MongoNetbootProfilesDAO::MongoNetbootProfilesDAO(const Database& db)
    : store_(db, kNetbootProfilesCollection, {"netboot profile", "netbootProfile"}) {}

std::vector<IndexModel> MongoNetbootProfilesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // Single-field ascending indexes, none of them declared unique.
  for (const char* field : {"createdBy", "deletedAt", "fileGroups", "fileInfos"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoNetbootProfilesDAO> NewNetbootProfilesDAO(const Database& db) {
  auto store = std::make_unique<MongoNetbootProfilesDAO>(db);
  EnsureIndexesOrDie(db, kNetbootProfilesCollection, MongoNetbootProfilesDAO::Indexes(),
                     "Failed ensuring netboot profile indexes exist");
  return store;
}

absl::Status MongoNetbootProfilesDAO::Create(model::NetbootProfile& netboot_profile) {
  // Only the status goes on; the success value is not needed, as no other document is written
  // here.
  return store_.Create(netboot_profile, {}).status();
}

absl::Status MongoNetbootProfilesDAO::DeleteSoftlyByID(const std::string& id,
                                                       const std::string& deleted_by_user_id) {
  return store_.DeleteSoftly(id, deleted_by_user_id).status();
}

absl::StatusOr<std::vector<model::NetbootProfile>> MongoNetbootProfilesDAO::FindAllWhere(
    const dao::NetbootProfileFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  // An unset creator adds no condition, so an empty filter lists every live profile. A creator
  // that is set to an empty string is still a condition.
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return store_.List(query.Build(), projection);
}

absl::StatusOr<model::NetbootProfile> MongoNetbootProfilesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoNetbootProfilesDAO::Update(model::NetbootProfile& netboot_profile) {
  return store_.Update(netboot_profile);
}

}  // namespace vornal::mongo
