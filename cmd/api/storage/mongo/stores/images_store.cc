/*
 * Stores images and mirrors their service lists into the "compatibleImages" sets of the "services"
 * collection. Create and Update write the image through store_ first and then visit the named
 * services one by one, so an error part-way leaves the earlier services linked. Create logs a
 * service that matches nothing and goes on, while Update fails on it. Both listings build on a
 * live-only query, so images marked deleted stay out of them, though FindByID still returns them.
 */
#include "cmd/api/storage/mongo/stores/images_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

constexpr char kImagesCollection[] = "images";
constexpr char kMissingService[] = "Failed locating referenced compatible service";
constexpr char kServiceLinked[] = "Updated compatible service to set fk";

// Whether the stored service lists `image_id` among its compatible images.
bool NamesImage(const Document& service, const std::string& image_id) {
  // A service without the field, or with something other than an array in it, counts as not naming
  // the image, so Update goes on to write the link.
  const std::optional<ValueView> images = service.Find("compatibleImages");
  if (!images.has_value() || !images->IsArray()) return false;
  // The view is taken out of its optional first: a range over the optional's contents would
  // outlive the temporary.
  const DocumentView elements = *images->AsDocument();
  for (const auto& [index, element] : elements) {
    if (element.AsString() == std::string_view(image_id)) return true;
  }
  return false;
}

}  // namespace

MongoImagesDAO::MongoImagesDAO(const Database& db)
    : store_(db, kImagesCollection, {"image", "image"}),
      services_coll_(db.GetCollection("services")) {}

std::vector<IndexModel> MongoImagesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // These serve the live-only condition and the service and creator filters of FindAllWhere; the
  // distribution filter has no index here.
  for (const char* field : {"compatibleServices", "createdBy", "deletedAt"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoImagesDAO> NewImagesDAO(const Database& db) {
  auto store = std::make_unique<MongoImagesDAO>(db);
  EnsureIndexesOrDie(db, kImagesCollection, MongoImagesDAO::Indexes(),
                     "Failed ensuring image indexes exist");
  return store;
}

absl::Status MongoImagesDAO::Create(model::Image& image) {
  RETURN_IF_ERROR(store_.Create(image, {}).status());
  // Built after the image is stored because the store fills in image.id. "$addToSet" adds the id
  // only if it is absent, so a service listed twice still names the image once.
  const Document update{{"$addToSet", Document{{"compatibleImages", image.id}}}};
  for (const std::string& service : image.compatible_service_ids) {
    ASSIGN_OR_RETURN(UpdateResult result,
                     services_coll_.UpdateOne(Document{{"_id", service}}, update));
    // An unknown service already fails the reference check in store_.Create, so this is reached
    // when a service vanishes between that check and this write. The image stays stored and the
    // remaining services are still linked.
    if (result.matched == 0) {
      log::Error(kMissingService);
      continue;
    }
    log::Debug(kServiceLinked, {{"service", service}});
  }
  return absl::OkStatus();
}

absl::Status MongoImagesDAO::DeleteSoftlyByID(const std::string& id) {
  // The lookup is what turns an unknown id into ErrNotFound; the update below merely logs when it
  // matches nothing and still answers OK.
  ASSIGN_OR_RETURN(const std::optional<Document> stored,
                   support::FindDocumentByID(store_.collection(), id));
  if (!stored.has_value()) return dao::ErrNotFound();
  const Document update{{"$set", Document{{"deletedAt", support::ToAbslTime(support::Now())}}}};
  const absl::StatusOr<UpdateResult> result =
      store_.collection().UpdateOne(Document{{"_id", id}}, update);
  if (!result.ok()) {
    log::Error("Failed soft-deleting image", {{"error", result.status()}});
    return result.status();
  }
  if (result->matched == 0) {
    log::Error("Failed soft-deleting image: (no rows updated)", {{"image", id}});
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::Image>> MongoImagesDAO::FindAll() {
  return store_.List(Query().LiveOnly().Build());
}

absl::StatusOr<std::vector<model::Image>> MongoImagesDAO::FindAllWhere(
    const dao::ImageFilter& filter) {
  // Each filter that is set adds a condition, and an image must meet them all; a default filter
  // selects every live image.
  Query query;
  query.LiveOnly();
  if (filter.distribution) query.Equal("distribution", *filter.distribution);
  if (filter.compatible_service_ids) {
    // An empty list is a condition of its own: "$in" of nothing matches nothing.
    query.In("compatibleServices", *filter.compatible_service_ids);
  }
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return store_.List(query.Build());
}

absl::StatusOr<model::Image> MongoImagesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoImagesDAO::Update(model::Image& image) {
  ASSIGN_OR_RETURN(const RecordStore<model::Image>::Updated updated, store_.Update(image, {}));
  // The services linked below get the same time as the image, so the two "updatedAt" values agree.
  const absl::Time at = support::ToAbslTime(updated.at);
  for (const std::string& service : image.compatible_service_ids) {
    const Document selector{{"_id", service}};
    const absl::StatusOr<std::optional<Document>> stored = services_coll_.FindOne(selector);
    // A failed lookup and an absent service give the same answer. The image itself has been
    // updated by then and stays so.
    if (!stored.ok() || !stored->has_value()) return support::MissingReference(kMissingService);
    // Skipping a service that already names the image keeps its "updatedAt" unchanged. Going from
    // {s1, s2} to {s2, s3}, s2 is skipped, s3 is linked and stamped, and s1 is not visited, so it
    // keeps the image.
    if (NamesImage(**stored, image.id)) continue;
    const Document update{{"$addToSet", Document{{"compatibleImages", image.id}}},
                          {"$set", Document{{"updatedAt", at}}}};
    ASSIGN_OR_RETURN(UpdateResult result, services_coll_.UpdateOne(selector, update));
    if (result.matched == 0) return support::MissingReference(kMissingService);
    log::Debug(kServiceLinked, {{"service", service}});
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
