#ifndef VORNAL_CMD_API_STORAGE_MODEL_TEMPLATE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_TEMPLATE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A named text that belongs to a service. Templates have no message, no creator, editor or
// deleter, and nothing deletes them (the deletion time is stored, null, for the listings'
// deletion test).
struct Template {
  std::string id;
  std::string contents;
  std::string name;
  std::string service_id;
  Time created_at;
  std::optional<Time> deleted_at;
  Time updated_at;

  // Copies the contents, the name and the service.
  void Assign(const Template& other);
  // False when `other` is null; else whether the service, the name and the contents are
  // the same texts.
  bool Equals(const Template* other) const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Template::id, "id", "_id"),
        Field(&Template::contents, "contents", "contents"),
        Field(&Template::name, "name", "name"),
        Field(&Template::service_id, "service", "service", "belongsTo=service"),
        Field(&Template::created_at, "createdAt", "createdAt"),
        Field(&Template::deleted_at, "-", "deletedAt"),
        Field(&Template::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_TEMPLATE_H_
