#ifndef VORNAL_PKG_JSONAPI_ERROR_OBJECT_H_
#define VORNAL_PKG_JSONAPI_ERROR_OBJECT_H_

#include <string>

#include "pkg/json/writer.h"
#include "pkg/util/free_form_map.h"

namespace vornal::jsonapi {

// A JSON:API error object: one validation result or one entry of a REST error document.
// Every member is left out of the JSON form when empty; `meta` is left out only when absent
// (a present empty map is written as {}).
struct ErrorObject {
  std::string id;      // identifier of this occurrence
  std::string title;   // short summary, "Validation Error" for validation results
  std::string detail;  // one human-readable sentence
  std::string status;  // the HTTP status as decimal text
  std::string code;    // application-specific code
  util::FreeFormMap meta;

  // "Error: <title> <detail>\n".
  std::string Error() const;
};

// Writes the JSON form (members in the order above).
void WriteJson(json::Writer& writer, const ErrorObject& error);

}  // namespace vornal::jsonapi

#endif  // VORNAL_PKG_JSONAPI_ERROR_OBJECT_H_
