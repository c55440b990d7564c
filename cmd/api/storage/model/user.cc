/*
 * Joins both names, spaces kept even when empty, with the address or user name.
 */
#include "cmd/api/storage/model/user.h"

namespace vornal::model {

std::string User::DisplayName() const {
  std::string name = first + " " + last + " ";
  if (email.empty()) {
    name += username;
  } else {
    name += "<" + email + ">";
  }
  return name;
}

}  // namespace vornal::model
