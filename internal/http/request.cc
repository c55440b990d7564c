/*
 * Splits a request's target into path and query, reads its body under a memory charge, and keeps
 * values and path variables by name. SetTarget comes before any use of path or query; the query is
 * parsed on first use and cached until the next SetTarget. ReadAllBody pulls chunks through
 * ReadBody and calls HoldBody before a large body takes its memory, which can block until there is
 * room or the request is cancelled.
 */
#include "internal/http/request.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "internal/budget/held_bytes.h"
#include "internal/http/body_source.h"
#include "internal/http/url.h"

namespace vornal::http {

Request::Request() = default;
Request::~Request() = default;

absl::Status Request::SetTarget(std::string target) {
  target_ = std::move(target);
  std::string_view rest = target_;
  if (rest == "*") {
    raw_path_ = "*";
    path_ = "*";
    raw_query_.clear();
    query_.reset();
    return absl::OkStatus();
  }
  if (!rest.empty() && rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return absl::InvalidArgumentError("malformed request target");
    }
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  if (rest.empty()) {
    return absl::InvalidArgumentError("malformed request target");
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  raw_query_ = question == std::string_view::npos ? "" : std::string(rest.substr(question + 1));
  raw_path_.assign(raw_path.empty() ? std::string_view("/") : raw_path);
  std::optional<std::string> decoded = PercentDecode(raw_path_, false);
  if (!decoded) return absl::InvalidArgumentError("invalid escape in request path");
  path_ = *std::move(decoded);
  // Drops the parse of the former target, which Query() would otherwise go on returning.
  query_.reset();
  return absl::OkStatus();
}

const QueryValues& Request::Query() const {
  if (!query_) query_ = std::make_unique<QueryValues>(ParseQuery(raw_query_));
  return *query_;
}

// A missing name and an empty value both give an empty view. The view points into the cached
// query, so it ends with the next SetTarget.
std::string_view Request::QueryValue(std::string_view name) const {
  const QueryValues& query = Query();
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

absl::StatusOr<size_t> Request::ReadBody(char* buf, size_t len) {
  if (body_source_ == nullptr || len == 0) return 0;
  return body_source_->Read(buf, len);
}

absl::Status Request::HoldBody(size_t n) {
  if (body_held_ == nullptr) {
    body_held_ = std::make_unique<budget::HeldCharge>(budget::HeldBytes::Process(),
                                                      budget::HeldOwnerOfAddress(remote_address_));
  }
  // The charge only grows here; a smaller or equal request needs no wait.
  if (n <= body_held_->bytes()) return absl::OkStatus();
  // The wait below has no deadline, so cancellation must wake it to have Cancelled() looked at
  // again.
  const sched::Cancellation::Id wake =
      cancellation().Register([held = body_held_.get()] { held->WakeWaits(); });
  const bool held = body_held_->ResizeWithin(n, budget::HeldCharge::Clock::time_point::max(),
                                             [this] { return Cancelled(); });
  // The callback holds a bare pointer to the charge, so it is removed whether or not the wait
  // succeeded.
  cancellation().Unregister(wake);
  if (held) return absl::OkStatus();
  return absl::CancelledError("request canceled");
}

absl::StatusOr<std::string> Request::ReadAllBody(size_t limit) {
  // A body up to this size is bounded by the stream's window and counts nothing. Past it the
  // whole of what the body may grow to is held at once: bodies that each held a part and
  // waited for the rest could wait for each other for ever.
  constexpr size_t kUncounted = 64 * 1024;
  std::string body;
  // Testing for a positive length first keeps a negative one from turning huge in the cast. A
  // length above the limit reserves nothing and fails in the loop once the bytes pass the limit.
  if (content_length_ > 0 && static_cast<uint64_t>(content_length_) <= limit) {
    if (static_cast<uint64_t>(content_length_) > kUncounted) {
      if (absl::Status held = HoldBody(content_length_); !held.ok()) return held;
    }
    body.reserve(content_length_);
  }
  char buf[16384];
  while (true) {
    absl::StatusOr<size_t> n = ReadBody(buf, sizeof(buf));
    if (!n.ok()) return n.status();
    if (*n == 0) return body;
    // Checked before the append, so a body of exactly `limit` bytes is accepted and a longer one
    // is never stored.
    if (body.size() + *n > limit) {
      return absl::ResourceExhaustedError(
          absl::StrCat("request body larger than ", limit, " bytes"));
    }
    // A declared 100000 bytes were held and reserved above, so capacity keeps this from firing.
    // After the reserve below, capacity covers `limit` and the hold is not repeated.
    if (body.size() + *n > std::max(kUncounted, body.capacity())) {
      if (absl::Status held = HoldBody(limit); !held.ok()) return held;
      body.reserve(limit);
    }
    body.append(buf, *n);
  }
}

void Request::SetValue(std::string key, std::any value) {
  values_.insert_or_assign(std::move(key), std::move(value));
}

// The pointer refers to the stored value itself, so a later SetValue with the same key changes
// what it shows.
const std::any* Request::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// The first match wins if a name occurs twice.
std::string_view Request::PathVar(std::string_view name) const {
  for (const auto& [var, value] : path_vars_) {
    if (var == name) return value;
  }
  return {};
}

}  // namespace vornal::http
