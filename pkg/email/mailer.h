#ifndef VORNAL_PKG_EMAIL_MAILER_H_
#define VORNAL_PKG_EMAIL_MAILER_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace vornal::email {

// Whom a message goes to: the user's e-mail address as stored (a bare address or
// "Name <address>") and the display name for log lines.
struct Recipient {
  std::string email;
  std::string display_name;
};

// One mail transport, chosen at start-up (see NewMailer).
//
// Thread-safety: implementations hold only their settings; SendEmail may run on many tasks
// at once, each delivery on a connection of its own.
class Mailer {
 public:
  virtual ~Mailer() = default;

  // Delivers `message`, the complete text with its headers as the caller composed it, to the
  // one recipient. Returns the delivery's failure unchanged; logs nothing of it.
  virtual absl::Status SendEmail(const Recipient& to, std::string_view message) = 0;
};

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_MAILER_H_
