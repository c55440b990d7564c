/*
 * Reserves a free device for a plan and releases it again. A claim first walks the chassis tree to
 * collect the tainted identifiers, then passes them as an exclusion list to a single
 * find-and-modify that both picks and marks the device. A release reads the device, removes the
 * reservation fields in the database and makes the same changes to the copy it returns.
 */
#include "cmd/api/storage/mongo/stores/device_reservation.h"

#include <optional>
#include <unordered_set>

#include "cmd/api/storage/mongo/stores/store_support.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::mongo {

absl::StatusOr<std::vector<std::string>> DeviceReservation::TaintedChassisIDs() const {
  std::vector<std::string> roots;
  {
    // The inner block ends the cursor's life before the walk below starts its own lookups.
    FindOptions options;
    options.projection = Document{{"_id", 1}};
    ASSIGN_OR_RETURN(Cursor cursor,
                     chasses_.Find(Document{{"deletedAt", kNull}, {"tainted", true}}, options));
    while (true) {
      ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor.Next());
      if (!document.has_value()) break;
      const std::optional<ValueView> id = document->Find("_id");
      const std::optional<std::string_view> text =
          id.has_value() ? id->AsString() : std::optional<std::string_view>();
      // An unreadable identifier ends the call instead of being skipped, since a skipped chassis
      // would leave its devices open to claims.
      if (!text.has_value()) {
        const absl::Status status = absl::InvalidArgumentError("bson: _id: not a string");
        log::Error("Failed decoding chassis", {{"error", status}});
        return status;
      }
      roots.emplace_back(*text);
    }
  }

  // Depth first from each tainted chassis; the visited set also stops a cycle of "children".
  std::vector<std::string> tainted;
  // Shared by all roots, so a chassis reachable from two of them is read and listed once.
  std::unordered_set<std::string> visited;
  for (const std::string& root : roots) {
    std::vector<std::string> pending{root};
    // Example: A has children [B, C] and B has [C]. Popping A leaves [C, B]; popping B leaves [C,
    // C]; the first C is listed and the second is dropped by the visited set, giving A, B, C.
    while (!pending.empty()) {
      const std::string id = std::move(pending.back());
      pending.pop_back();
      if (!visited.insert(id).second) continue;
      ASSIGN_OR_RETURN(std::optional<Document> chassis, support::FindDocumentByID(chasses_, id));
      // A child identifier without a document is passed over, not treated as an error.
      if (!chassis.has_value()) continue;
      tainted.push_back(id);
      const std::optional<ValueView> children = chassis->Find("children");
      if (!children.has_value() || !children->IsArray()) continue;
      std::vector<std::string> child_ids;
      const DocumentView elements = *children->AsDocument();
      for (const auto& [key, child] : elements) {
        if (const std::optional<std::string_view> text = child.AsString()) {
          child_ids.emplace_back(*text);
        }
      }
      // Pushed in reverse so that the first child is walked first.
      for (auto it = child_ids.rbegin(); it != child_ids.rend(); ++it) pending.push_back(*it);
    }
  }
  return stringarray::Unique(tainted, /*preserve_order=*/true);
}

absl::StatusOr<model::Device> DeviceReservation::FindByPlanIDAndReserve(
    const std::string& plan_id, const std::string& user_id) const {
  ASSIGN_OR_RETURN(const std::vector<std::string> tainted, TaintedChassisIDs());
  // In MongoDB a null condition also matches a missing field, so a device without "reservedBy" is
  // free and one without "tainted" counts as untainted. "$nin" likewise accepts a device that has
  // no "chassis", and an empty list excludes nothing.
  const Document filter{
      {"deletedAt", kNull},
      {"reservedBy", kNull},
      {"chassis", Document{{"$nin", Array::OfStrings(tainted)}}},
      {"compatiblePlans", plan_id},
      {"tainted", Document{{"$in", Array{false, kNull}}}},
  };
  FindAndModifyOptions options;
  options.update =
      Document{{"$set", Document{{"reservedBy", user_id},
                                 {"reservedAt", support::ToAbslTime(support::Now())}}}};
  // Without this the document from before the claim would come back, lacking the new reservation.
  options.return_new = true;
  ASSIGN_OR_RETURN(std::optional<Document> claimed, devices_.FindAndModify(filter, options));
  if (!claimed.has_value()) return dao::ErrNotFound();
  model::Device device;
  RETURN_IF_ERROR(support::DecodeRecord(claimed->view(), device));
  return device;
}

absl::StatusOr<model::Device> DeviceReservation::Unreserve(const std::string& device_id) const {
  ASSIGN_OR_RETURN(model::Device device,
                   support::FindRecordByID<model::Device>(devices_, device_id));
  const model::Time now = support::Now();
  // "$unset" removes the fields and ignores the values given, so the device matches the null
  // "reservedBy" condition of a claim again.
  const Document update{
      {"$unset",
       Document{{"reservedAt", ""}, {"reservedBy", ""}, {"reservedByServiceInstance", ""}}},
      {"$set", Document{{"updatedAt", support::ToAbslTime(now)}}},
  };
  ASSIGN_OR_RETURN(UpdateResult result, devices_.UpdateOne(Document{{"_id", device_id}}, update));
  if (result.matched == 0) return dao::ErrNotFound();
  // Repeats the update on the copy read earlier, with the same `now`, which saves a second read.
  device.reserved_at.reset();
  device.reserved_by_user_id.clear();
  device.reserved_by_service_instance_id.clear();
  device.updated_at = now;
  log::Debug("Updated device to unreserve it", {{"device", device_id}});
  return device;
}

}  // namespace vornal::mongo
