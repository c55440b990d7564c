#ifndef VORNAL_CMD_API_STORAGE_MODEL_PLAN_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PLAN_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A priced or free offer of a catalogue service. Plans have no creator or editor.
struct Plan {
  std::string id;
  std::string description;
  std::string display_name;
  bool free = false;  // instances under this plan are not billed
  // Public metadata. Its "costs" member lists costs, each an object with "amount" (a number
  // per currency code, such as "usd") and "unit" (such as "monthly"); the billing reads the
  // monthly US-dollar amount and plan lists are sorted by the US-dollar amounts.
  FreeFormMap metadata;
  std::string name;
  FreeFormMap private_metadata;  // never in JSON
  std::string service_id;
  bool visible = false;  // offered to users
  Time created_at;
  // Always stored: null while the plan is live.
  std::optional<Time> deleted_at;
  Time updated_at;

  // Copies every catalogue field: description, display name, free flag, both metadata
  // maps, name, service and visible flag.
  void Assign(const Plan& other);
  // False when `other` is null; else whether the service, name, display name, description
  // and both flags are equal and both metadata maps compare equal by the text forms of
  // their values (util::MapOfStringToInterfaceEquals).
  bool Equals(const Plan* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Plan::id, "id", "_id"),
        Field(&Plan::description, "description", "description"),
        Field(&Plan::display_name, "displayName", "displayName"),
        Field(&Plan::free, "free", "free"),
        Field(&Plan::metadata, "metadata", "metadata"),
        Field(&Plan::name, "name", "name"),
        Field(&Plan::private_metadata, "-", "privateMetadata"),
        Field(&Plan::service_id, "service", "service", "belongsTo=service"),
        Field(&Plan::visible, "visible", "visible"),
        Field(&Plan::created_at, "createdAt", "createdAt"),
        Field(&Plan::deleted_at, "-", "deletedAt"),
        Field(&Plan::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PLAN_H_
