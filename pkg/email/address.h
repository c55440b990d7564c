#ifndef VORNAL_PKG_EMAIL_ADDRESS_H_
#define VORNAL_PKG_EMAIL_ADDRESS_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::email {

// The envelope address of a stored e-mail address: "alice@example.com" as it is, the part
// within the angle brackets of "Alice <alice@example.com>". The one mailbox parser decides
// (ParseMailbox, mailbox.h): InvalidArgument for a control character (CR and LF included)
// anywhere and for anything but exactly one mailbox, so that the result can never change an
// SMTP command.
absl::StatusOr<std::string> ParseAddress(std::string_view text);

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_ADDRESS_H_
