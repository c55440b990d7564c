/*
 * Renders a JSON:API error object as plain text or as JSON. WriteJson emits one complete value
 * into the caller's writer, so it can follow a Key or stand in an array, and encoder errors from
 * `meta` stay in that writer's status.
 */
#include "pkg/jsonapi/error_object.h"

namespace vornal::jsonapi {

// The separators stay even when title or detail is empty.
std::string ErrorObject::Error() const { return "Error: " + title + " " + detail + "\n"; }

void WriteJson(json::Writer& writer, const ErrorObject& error) {
  writer.BeginObject();
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"id", &error.id},
                                    {"title", &error.title},
                                    {"detail", &error.detail},
                                    {"status", &error.status},
                                    {"code", &error.code}}) {
    if (value->empty()) continue;
    writer.Key(name);
    writer.String(*value);
  }
  if (!error.meta.IsAbsent()) {
    writer.Key("meta");
    writer.BeginObject();
    for (const auto& [key, value] : error.meta) {
      writer.Key(key);
      writer.Value(value);
    }
    writer.EndObject();
  }
  writer.EndObject();
}

}  // namespace vornal::jsonapi
