#include "cmd/api/storage/redis/key_for_model.h"

#include <cctype>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/mongo/english.h"

namespace vornal::redis {

std::string KeyForModel(std::string_view kind, std::string_view id) {
  std::string lower(kind);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return absl::StrCat("m:", mongo::Singular(lower), ":", std::string(id));
}

}  // namespace vornal::redis
