#ifndef VORNAL_PKG_EMAIL_MAILBOX_H_
#define VORNAL_PKG_EMAIL_MAILBOX_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::email {

// One mailbox of an address header: the display name (quotes and escapes removed; empty when
// none was given) and the bare address.
struct Mailbox {
  std::string display_name;
  std::string address;
};

// Parses `text` as exactly one RFC 5322 mailbox: "alice@example.com", or a display name (atoms,
// dots and quoted strings; UTF-8 allowed) followed by an address in angle brackets, with
// spaces around the whole. The address is a dot-atom local part, "@" and a dot-atom domain, in
// ASCII: the forms that an SMTP envelope carries unchanged. Refused, with InvalidArgument and a
// text saying why: a control character anywhere (CR, LF and tab included, so that folded or
// injected header lines never pass), comments, quoted local parts, domain literals, a list of
// several addresses and anything else outside that grammar.
absl::StatusOr<Mailbox> ParseMailbox(std::string_view text);

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_MAILBOX_H_
