#include "internal/http/http1_parser.h"

#include <limits>
#include <string>
#include <vector>

#include "boost/beast/http/error.hpp"
#include "internal/http/request.h"

namespace vornal::http {
namespace {

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HeaderHasToken(std::string_view values, std::string_view token) {
  while (!values.empty()) {
    size_t comma = values.find(',');
    std::string_view item = Trim(values.substr(0, comma));
    if (HeaderNameEquals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  return false;
}

Http1RequestParser::Http1RequestParser(Request& request, BodySink on_body, size_t max_header_bytes,
                                       size_t max_header_fields)
    : request_(request),
      on_body_(on_body),
      max_trailer_bytes_(max_header_bytes),
      max_header_fields_(max_header_fields) {
  header_limit(static_cast<std::uint32_t>(max_header_bytes));
  // No body limit; handlers bound what they read. (Boost 1.74 compares a
  // cleared limit as exceeded, so the limit is the largest value instead.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

size_t Http1RequestParser::Put(std::string_view data, boost::system::error_code& ec) {
  ec = {};
  const bool in_body = is_header_done();
  if (in_body && chunked() && !is_done() && !data_chunk_seen_ && data.size() == 4 &&
      data.starts_with("0\r\n")) {
    // A body that is only the last chunk, "0\r\n" and one byte of what
    // follows: Beast 1.74 asserts here that the last chunk has at least five
    // bytes (it counts the CRLF ending a chunk before it, which a body
    // without data does not have). With four bytes it could only answer
    // need_more and consume nothing, so that is the answer.
    ec = boost::beast::http::error::need_more;
    return 0;
  }
  // The head is parsed on its own (so that the handler can start), the body
  // eagerly.
  eager(in_body);
  size_t used = put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (in_body && ec == boost::beast::http::error::need_more &&
      data.size() - used > max_trailer_bytes_) {
    // What Beast has not consumed of a body is a chunk line or the trailer,
    // which it would otherwise let grow without bound.
    ec = boost::beast::http::error::header_limit;
  }
  return used;
}

void Http1RequestParser::on_request_impl(boost::beast::http::verb method, string_view method_str,
                                         string_view target, int version, error_code& ec) {
  (void)method;
  version_ = version;
  if (version != 10 && version != 11) {
    ec = boost::beast::http::error::bad_version;
    return;
  }
  request_.SetMethod(std::string(View(method_str)));
  if (!request_.SetTarget(std::string(View(target))).ok()) {
    ec = boost::beast::http::error::bad_target;
    return;
  }
  request_.SetProtocol(version == 10 ? "HTTP/1.0" : "HTTP/1.1");
}

void Http1RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_method;
}

void Http1RequestParser::on_field_impl(boost::beast::http::field name, string_view name_string,
                                       string_view value, error_code& ec) {
  using boost::beast::http::field;
  // Past the head, a field is a trailer field: dropped.
  if (is_header_done()) return;
  if (++fields_ > max_header_fields_) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  std::string_view v = View(value);
  if (name == field::host) {
    if (has_host_) {
      // Two Host fields make the authority ambiguous.
      ec = boost::beast::http::error::bad_field;
      return;
    }
    has_host_ = true;
    request_.SetHost(std::string(v));
  } else if (name == field::expect) {
    expect_continue_ = HeaderNameEquals(Trim(v), "100-continue");
  }
  request_.MutableHeaders().Add(std::string(View(name_string)), std::string(v));
}

void Http1RequestParser::on_header_impl(error_code& ec) {
  if (version_ == 11 && !has_host_) {
    ec = boost::beast::http::error::bad_field;
    return;
  }
  // What ends the body must be unambiguous (a proxy in front may frame it
  // otherwise): chunked last, and no transfer coding at all on HTTP/1.0.
  const std::vector<std::string_view> codings = request_.Headers().Values("Transfer-Encoding");
  if (!codings.empty()) {
    std::vector<std::string_view> tokens;
    for (std::string_view value : codings) {
      while (true) {
        size_t comma = value.find(',');
        tokens.push_back(Trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    if (version_ == 10 || !HeaderNameEquals(tokens.back(), "chunked")) {
      ec = boost::beast::http::error::bad_transfer_encoding;
      return;
    }
    if (tokens.size() > 1) {
      // No coding but chunked is undone here, so the body would reach the handler
      // still encoded.
      unsupported_coding_ = true;
      ec = boost::beast::http::error::bad_transfer_encoding;
      return;
    }
  }
  boost::optional<std::uint64_t> length = content_length();
  request_.SetContentLength(length ? static_cast<int64_t>(*length) : (chunked() ? -1 : 0));
  if (version_ == 10) expect_continue_ = false;
  const HeaderList& headers = request_.Headers();
  bool upgrade_h2c = false;
  for (std::string_view value : headers.Values("Upgrade")) {
    if (HeaderHasToken(value, "h2c")) upgrade_h2c = true;
  }
  bool connection_settings = false;
  for (std::string_view value : headers.Values("Connection")) {
    if (HeaderHasToken(value, "HTTP2-Settings")) connection_settings = true;
  }
  h2c_upgrade_ = upgrade_h2c && connection_settings && headers.Values("HTTP2-Settings").size() == 1;
}

void Http1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

size_t Http1RequestParser::on_body_impl(string_view body, error_code& ec) {
  (void)ec;
  on_body_(View(body));
  return body.size();
}

void Http1RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code&) {
  if (size != 0) data_chunk_seen_ = true;
}

size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  (void)ec;
  on_body_(View(body));
  return body.size();
}

void Http1RequestParser::on_finish_impl(error_code&) {}

}  // namespace vornal::http
