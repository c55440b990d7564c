#ifndef VORNAL_INTERNAL_HTTP_REQUEST_H_
#define VORNAL_INTERNAL_HTTP_REQUEST_H_

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/budget/caller_identity.h"
#include "internal/http/header_list.h"
#include "internal/sched/cancellation.h"

namespace vornal::budget {
class HeldCharge;
}  // namespace vornal::budget

namespace vornal::http {

class BodySource;

// Parsed query parameters: every value of a name, in the order sent.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// One HTTP request as a handler sees it, the same for HTTP/1.1 and HTTP/2.
//
// The connection fills it before the handler runs and the router adds the
// path variables and the matched route; from then on it belongs to the
// handler's thread. Thread safety: none, except Cancelled() and
// cancellation(), which any thread may use.
class Request {
 public:
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method as sent, e.g. "GET".
  const std::string& Method() const { return method_; }
  // The request target as sent: "/a%20b?x=1" (the HTTP/2 :path likewise).
  const std::string& Target() const { return target_; }
  // The path of the target, percent-decoded: "/a b".
  const std::string& Path() const { return path_; }
  // The path of the target as sent (still percent-encoded), without the query.
  const std::string& RawPath() const { return raw_path_; }
  // The query as sent, without the "?": "x=1".
  const std::string& RawQuery() const { return raw_query_; }
  // The query parameters, decoded ("+" is a space). Pairs with a bad
  // percent-escape or a ";" are left out. Parsed on first use.
  const QueryValues& Query() const;
  // The first value of the query parameter `name`, or "".
  std::string_view QueryValue(std::string_view name) const;

  // Header fields in arrival order. On HTTP/2 the names are lower case and the
  // pseudo-headers are not among them (":authority" appears as "Host" only in
  // Host()).
  const HeaderList& Headers() const { return headers_; }
  // The first value of a header, or "".
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // The Host header (HTTP/1.1) or :authority (HTTP/2).
  const std::string& Host() const { return host_; }
  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0".
  const std::string& Protocol() const { return protocol_; }
  bool IsHttp2() const { return protocol_ == "HTTP/2.0"; }
  // True when the connection is TLS.
  bool IsTls() const { return is_tls_; }
  // The client's address and port, "127.0.0.1:54321" ("[::1]:54321" for IPv6).
  const std::string& RemoteAddress() const { return remote_address_; }
  // The identifier of the accepted connection that carries the request (see
  // NewConnectionID): the same for every request of an HTTP/2 session or of
  // one HTTP/1.1 connection, different for every other connection.
  const std::string& ConnectionID() const { return connection_id_; }
  // When the request's head had arrived (steady clock).
  std::chrono::steady_clock::time_point ReceivedAt() const { return received_at_; }
  // The declared body length, or -1 when unknown (chunked, or HTTP/2 without
  // content-length).
  int64_t ContentLength() const { return content_length_; }

  // Reads the next body bytes into `buf` (at most `len`), blocking until some
  // are there; returns 0 at the end of the body. The connection reads only a
  // bounded window ahead of the handler, so a handler that stops reading
  // stops the client from sending. A request without a body returns 0 at
  // once. Errors: see BodySource.
  absl::StatusOr<size_t> ReadBody(char* buf, size_t len);
  // Reads the rest of the body. ResourceExhausted when it exceeds `limit`
  // bytes (the body is then left partly read). A body past 64 KiB holds its
  // Content-Length, or else `limit`, against the caller's share of the
  // process's held bytes (by remote address) until the request ends: past the
  // share, reading waits for bytes to come free, and the client meanwhile
  // waits for its window.
  absl::StatusOr<std::string> ReadAllBody(size_t limit);

  // True once the HTTP/2 stream was reset or the client connection went away.
  bool Cancelled() const { return cancellation_.Cancelled(); }
  // Registers callbacks for that moment; see Cancellation for the rules
  // (callbacks run on the connection's I/O thread and must not block).
  sched::Cancellation& cancellation() { return cancellation_; }

  // The per-request value store that middleware and handlers share (for
  // example the caller's identity under "currentUserID"). Values live as long
  // as the request.
  void SetValue(std::string key, std::any value);
  // The value under `key`, or null.
  const std::any* Value(std::string_view key) const;

  // The decoded value of the path variable `name` of the matched route, or "".
  std::string_view PathVar(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& PathVars() const { return path_vars_; }

  // What CallerOf learnt of the Authorization value (see budget/caller_identity.h): its keyed
  // digest and until when the process knows it as verified, kept so that the credential gate
  // records a verification without digesting the value again. Any change to the header fields
  // forgets it.
  using CredentialMemo = budget::CredentialMemo;
  budget::CredentialMemo& credential_memo() const { return credential_memo_; }
  // The template of the matched route as mounted ("/v1/chasses/{id}"; for a
  // prefix route the prefix), or "" when no route matched.
  const std::string& RouteTemplate() const { return route_template_; }

  // --- Filled by the connection (and by tests). ---
  void SetMethod(std::string method) { method_ = std::move(method); }
  // Sets the target and derives RawPath, RawQuery and Path. InvalidArgument
  // for a target that is neither origin form ("/...") nor absolute form
  // ("http://host/..."), or whose path has a bad percent-escape.
  absl::Status SetTarget(std::string target);
  HeaderList& MutableHeaders() {
    credential_memo_ = budget::CredentialMemo();
    return headers_;
  }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetProtocol(std::string protocol) { protocol_ = std::move(protocol); }
  void SetTls(bool is_tls) { is_tls_ = is_tls; }
  void SetRemoteAddress(std::string address) { remote_address_ = std::move(address); }
  void SetConnectionID(std::string id) { connection_id_ = std::move(id); }
  void SetReceivedAt(std::chrono::steady_clock::time_point at) { received_at_ = at; }
  void SetContentLength(int64_t length) { content_length_ = length; }
  // The body comes from `source` (not owned; it must outlive the request's
  // use). Null means no body.
  void SetBodySource(BodySource* source) { body_source_ = source; }

  // --- Filled by the router. ---
  void SetPathVars(std::vector<std::pair<std::string, std::string>> vars) {
    path_vars_ = std::move(vars);
  }
  void SetRouteTemplate(std::string route_template) { route_template_ = std::move(route_template); }

 private:
  // Holds `n` bytes of body for the caller, waiting for them while its share is spent.
  absl::Status HoldBody(size_t n);

  std::string method_;
  std::string target_;
  std::string raw_path_;
  std::string raw_query_;
  std::string path_;
  HeaderList headers_;
  std::string host_;
  std::string protocol_ = "HTTP/1.1";
  bool is_tls_ = false;
  std::string remote_address_;
  std::string connection_id_;
  std::chrono::steady_clock::time_point received_at_ = std::chrono::steady_clock::now();
  int64_t content_length_ = -1;
  BodySource* body_source_ = nullptr;
  sched::Cancellation cancellation_;
  // Parsed on first use of Query().
  mutable std::unique_ptr<QueryValues> query_;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<std::pair<std::string, std::string>> path_vars_;
  std::string route_template_;
  mutable budget::CredentialMemo credential_memo_;
  // What ReadAllBody holds for the caller; made on its first use.
  std::unique_ptr<budget::HeldCharge> body_held_;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_REQUEST_H_
