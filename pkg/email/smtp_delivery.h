#ifndef VORNAL_PKG_EMAIL_SMTP_DELIVERY_H_
#define VORNAL_PKG_EMAIL_SMTP_DELIVERY_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "pkg/email/plain_auth.h"

namespace vornal::email {

// One message to one recipient through one SMTP server.
struct SmtpDelivery {
  // The server: host name (or IP literal, no brackets) and port, as configured.
  std::string host;
  std::string port;
  // The credentials and the host name they were made for.
  PlainAuth auth;
  // Envelope sender and recipient (bare addresses).
  std::string from;
  std::string to;
  // The complete message text, headers included.
  std::string_view message;
  // Bound of connecting and of each wait for the server.
  absl::Duration timeout = absl::Minutes(5);
};

// The exchange: greeting; EHLO; STARTTLS with certificate verification when the EHLO answer
// offers it, then EHLO again; AUTH PLAIN unless the server answered HELO alone; an EHLO answer
// without AUTH fails the delivery, and PlainAuth refuses credentials over cleartext to any
// host but the local one; MAIL FROM (with BODY=8BITMIME when offered), RCPT TO, DATA with the
// message unchanged (only the dot-stuffing and CRLF line ends that the protocol requires),
// QUIT. Only the local host (IsLocalHost: a development relay) may be answered with HELO when
// it refuses EHLO, and be sent the message without TLS; any other server that refuses EHLO or
// does not offer STARTTLS is sent no message.
//
// Errors: InvalidArgument for a sender or recipient with CR, LF or angle brackets (nothing
// is sent); Unavailable for connection and TLS failures, 4xx replies and replies over
// SmtpConnection's limits; Unauthenticated when the server refuses the credentials;
// FailedPrecondition for missing AUTH or STARTTLS, refused cleartext credentials and other 5xx
// replies. Texts carry the server's reply, never the credentials.
absl::Status DeliverMail(const SmtpDelivery& delivery);

// The DATA payload for `message`: lines ended with CRLF (a bare CR or bare LF becomes CRLF),
// a line beginning with "." gets another, then the closing ".".
std::string EncodeData(std::string_view message);

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_SMTP_DELIVERY_H_
