#include "pkg/util/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace vornal::util {

std::string UUIDv5URL(std::string_view name) {
  uuid_t ns;
  // libuuid names RFC 4122's predefined namespaces; "url" is 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
  std::memcpy(ns, *uuid_get_template("url"), sizeof(uuid_t));
  uuid_t out;
  uuid_generate_sha1(out, ns, name.data(), name.size());
  char text[37];
  uuid_unparse_lower(out, text);
  return std::string(text, 36);
}

}  // namespace vornal::util
