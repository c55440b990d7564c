/*
 * Writes a device's report in two steps: a lookup by identifier, then an insert or a whole replace
 * depending on what it found. MissingDeviceID gives the report stores one shared refusal for
 * records that name no device.
 */
#include "cmd/api/storage/mongo/stores/report_upsert.h"

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"

namespace vornal::mongo {
namespace {

constexpr char kDeviceIDRequired[] = "A device id is required";

std::string Text(std::string_view prefix, std::string_view entity) {
  return absl::StrCat(absl::string_view(prefix.data(), prefix.size()),
                      absl::string_view(entity.data(), entity.size()));
}

}  // namespace

absl::Status MissingDeviceID() {
  log::Error(kDeviceIDRequired);
  return absl::InvalidArgumentError(kDeviceIDRequired);
}

absl::Status UpsertReport(const StoreCore& store, std::string_view device_id,
                          const Document& document) {
  const std::string_view entity = store.words().entity;
  // Serves both the lookup and the replace. The insert sends `document` alone, so its own "_id"
  // must already equal `device_id`.
  const Document selector{{"_id", device_id}};
  const absl::StatusOr<std::optional<Document>> existing = store.collection().FindOne(selector);
  if (!existing.ok()) {
    log::Error(Text("Failed looking for existing ", entity),
               {{"device", device_id}, {"error", existing.status()}});
    return existing.status();
  }
  if (!existing->has_value()) {
    RETURN_IF_ERROR(store.collection().InsertOne(document));
    log::Debug(Text("Inserted ", entity), {{"device", device_id}});
    return absl::OkStatus();
  }
  // Only the status is taken from the result, so a replace that matched no document also ends as
  // OK.
  RETURN_IF_ERROR(store.collection().ReplaceOne(selector, document).status());
  log::Debug(store.updated_text(), {{"device", device_id}});
  return absl::OkStatus();
}

}  // namespace vornal::mongo
