/*
 * Splits an SMTP URL into host, port and login by moving the parts that transport::ParseUri finds
 * into an SmtpUrl; a parse failure goes back to the caller.
 */
#include "pkg/email/smtp_url.h"

#include <utility>

#include "pkg/transport/uri.h"
#include "pkg/util/status_macros.h"

namespace vornal::email {

absl::StatusOr<SmtpUrl> ParseSmtpUrl(std::string_view text) {
  ASSIGN_OR_RETURN(transport::Uri uri, transport::ParseUri(text));
  return SmtpUrl{
      .host_port = std::move(uri.host_port),
      .host = std::move(uri.host),
      .port = std::move(uri.port),
      .user = std::move(uri.user),
      .password = std::move(uri.password),
  };
}

}  // namespace vornal::email
