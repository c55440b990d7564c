#ifndef VORNAL_INTERNAL_HTTP_HTTP1_PARSER_H_
#define VORNAL_INTERNAL_HTTP_HTTP1_PARSER_H_

#include <cstddef>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "boost/beast/http/basic_parser.hpp"

namespace vornal::http {

class Request;

// The largest request head the parser accepts by default (request line and
// header fields), and the most header fields; past either the answer is 431.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 256;

// Parses one HTTP/1.x request from bytes, straight into a Request; the body
// goes to a callback piece by piece. Works on buffers alone (no socket), so
// the connection and the fuzzer drive it alike:
//
//   Http1RequestParser parser(request, on_body);
//   size_t used = parser.Put(bytes, ec);  // repeat with more bytes
//
// Put consumes up to the end of the head first (is_header_done()), then, on
// later calls, the body; it never consumes past the end of the message, so
// the rest of a buffer belongs to the next request. A Put that needs more
// bytes sets ec to boost::beast::http::error::need_more. Each Put must be
// given what the last one left unconsumed, followed by any new bytes.
//
// Trailer fields of a chunked body are checked and dropped, as HTTP/2
// request trailers are: the handler may already be reading the request's
// headers on its own thread while the body is parsed.
//
// Thread safety: none; one parser per request, on the connection's thread.
class Http1RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using BodySink = absl::FunctionRef<void(std::string_view)>;

  // `request` and `on_body` must outlive the parser. A `Transfer-Encoding`
  // that does not end in "chunked", or any on HTTP/1.0, is refused
  // (error::bad_transfer_encoding): its body length would be a guess.
  Http1RequestParser(Request& request, BodySink on_body, size_t max_header_bytes = kMaxHeaderBytes,
                     size_t max_header_fields = kMaxHeaderFields);

  size_t Put(std::string_view data, boost::system::error_code& ec);

  // After the head: true when the client asked for "100 Continue".
  bool expect_continue() const { return expect_continue_; }
  // After error::bad_transfer_encoding: the framing was sound, but a coding
  // other than chunked was applied (501 rather than 400).
  bool unsupported_coding() const { return unsupported_coding_; }
  // After the head: true for "Upgrade: h2c" with a "HTTP2-Settings" field.
  bool h2c_upgrade() const { return h2c_upgrade_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request& request_;
  BodySink on_body_;
  // Bounds the trailer too (with the line of the chunk that is being read).
  const size_t max_trailer_bytes_;
  const size_t max_header_fields_;
  size_t fields_ = 0;
  int version_ = 11;
  bool has_host_ = false;
  bool expect_continue_ = false;
  bool h2c_upgrade_ = false;
  bool unsupported_coding_ = false;
  // A chunk with data has been parsed (so the last chunk follows a CRLF).
  bool data_chunk_seen_ = false;
};

// True when the comma-separated header values hold `token`
// (case-insensitive), e.g. "Upgrade" in "keep-alive, Upgrade".
bool HeaderHasToken(std::string_view values, std::string_view token);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP1_PARSER_H_
