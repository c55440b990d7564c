#ifndef VORNAL_INTERNAL_HTTP_HTTP_TEXT_H_
#define VORNAL_INTERNAL_HTTP_HTTP_TEXT_H_

#include <string>
#include <string_view>

namespace vornal::http {

// The value of a Date header for now ("Mon, 02 Jan 2006 15:04:05 GMT"),
// computed once a second per thread. The view lives until the thread's next
// call.
std::string_view HttpDate();

// The reason phrase of a status ("Not Found"), or "" for an unknown code.
std::string_view ReasonPhrase(int status);

// True for a field name that may be sent: a non-empty token.
bool ValidFieldName(std::string_view name);

// Appends `value` with CR, LF and NUL replaced by spaces, so that a value from
// a handler can never start another header line.
void AppendFieldValue(std::string& out, std::string_view value);

// True for the connection-specific fields that HTTP/2 forbids and that the
// HTTP/1.1 writer sets itself.
bool IsHopByHopField(std::string_view name);

// Decodes unpadded base64url (as in HTTP2-Settings); false for bad input.
bool DecodeBase64Url(std::string_view in, std::string& out);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP_TEXT_H_
