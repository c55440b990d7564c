#include "pkg/email/address.h"

#include "pkg/email/mailbox.h"

namespace vornal::email {

absl::StatusOr<std::string> ParseAddress(std::string_view text) {
  absl::StatusOr<Mailbox> mailbox = ParseMailbox(text);
  if (!mailbox.ok()) return mailbox.status();
  return std::move(mailbox->address);
}

}  // namespace vornal::email
