#ifndef VORNAL_INTERNAL_HTTP_LOGGED_PATH_H_
#define VORNAL_INTERNAL_HTTP_LOGGED_PATH_H_

#include <string>
#include <string_view>

namespace vornal::http {

// `path` as log lines show it: the segment after "/v1/confirmEmails/" (a confirmation token),
// "/v1/acceptInvites/" or "/v1/invites/" (an invite, which its acceptance link carries) is
// "***". Each is a credential of its own: whoever reads the log could follow the link. Every
// line that writes a request path writes it through here, whichever listener took the request.
//
// Thread-safety: may be called from any thread.
std::string LoggedPath(std::string_view path);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_LOGGED_PATH_H_
