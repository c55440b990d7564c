#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "brimwire/sockethttp/socket_http.h"
#include "lua.hpp"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "pkg/lua/network_policy.h"
#include "pkg/lua/protected_call.h"
#include "pkg/lua/sandbox.h"

namespace vornal::sockethttp {
namespace {

constexpr absl::Duration kExchangeLimit = absl::Seconds(15);
constexpr int kMaxRedirects = 10;

struct Outcome {
  // Set on success.
  httpclient::Response response;
  // Set on failure: the text to raise, or `deadline` for the run's end.
  std::string error;
  bool deadline = false;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Speaks(const httpclient::Url& url) {
  return url.scheme() == "http" || url.scheme() == "https";
}

// The whole exchange, redirects included; touches no Lua state but through `L`'s policy and
// deadline reads, and raises nothing.
Outcome Exchange(lua_State* L, httpclient::Url url, bool post, std::string body) {
  Outcome outcome;
  absl::Duration limit = kExchangeLimit;
  bool cut_by_run = false;
  size_t max_bytes = size_t{64} << 20;
  if (const lua::Sandbox* sandbox = lua::Sandbox::From(L); sandbox != nullptr) {
    const absl::Duration left = sandbox->TimeLeft();
    if (left < limit) {
      limit = left;
      cut_by_run = true;
    }
    // The body is copied into interpreter memory afterwards; never more than the cap allows.
    max_bytes = sandbox->memory_left() / 2;
  }
  if (limit <= absl::ZeroDuration()) {
    outcome.deadline = true;
    return outcome;
  }
  const absl::Time end = absl::Now() + limit;
  httpclient::Request request;
  request.method = post ? "POST" : "GET";
  request.url = url;
  if (post) {
    request.headers.push_back({"Content-Type", "text/plain"});
    request.body = std::move(body);
  }
  if (url.has_user()) request.basic_auth = httpclient::BasicCredentials{url.user(), url.password()};
  request.url.ClearUser();
  for (int redirects = 0;; ++redirects) {
    if (!Speaks(request.url)) {
      outcome.error = absl::StrCat(request.method, " ", request.url.Redacted(),
                                   ": unsupported protocol scheme \"", request.url.scheme(), "\"");
      return outcome;
    }
    const absl::Duration left = end - absl::Now();
    if (left <= absl::ZeroDuration()) {
      outcome.deadline = cut_by_run;
      outcome.error =
          absl::StrCat(request.method, " ", request.url.Redacted(), ": timeout exceeded");
      return outcome;
    }
    httpclient::ClientOptions options;
    options.timeout = left < absl::Milliseconds(1) ? absl::Milliseconds(1) : left;
    options.max_response_bytes = max_bytes;
    options.use_environment_proxy = false;
    options.address_filter = [L](const sockaddr* address) { return lua::MayConnect(L, address); };
    const httpclient::Client client(options);
    absl::StatusOr<httpclient::Response> response = client.Do(request);
    if (!response.ok()) {
      if (response.status().code() == absl::StatusCode::kPermissionDenied) {
        outcome.error = std::string(lua::kPrivateAddressRefused);
      } else {
        outcome.deadline =
            cut_by_run && response.status().code() == absl::StatusCode::kDeadlineExceeded;
        outcome.error = std::string(response.status().message());
      }
      return outcome;
    }
    // The headers count against the same limit as the body: both end up in the state.
    size_t header_bytes = 0;
    for (const httpclient::Header& header : response->headers) {
      header_bytes += header.name.size() + header.value.size();
    }
    if (header_bytes > max_bytes - std::min(max_bytes, response->body.size())) {
      outcome.error = absl::StrCat(request.method, " ", request.url.Redacted(),
                                   ": the answer exceeds the limit of ", max_bytes, " bytes");
      return outcome;
    }
    if (!IsRedirect(response->status_code) || response->redirect_url.empty()) {
      outcome.response = std::move(*response);
      return outcome;
    }
    if (redirects == kMaxRedirects) {
      outcome.error =
          absl::StrCat(request.method, " ", request.url.Redacted(), ": stopped after 10 redirects");
      return outcome;
    }
    absl::StatusOr<httpclient::Url> next = httpclient::Url::Parse(response->redirect_url);
    if (!next.ok()) {
      outcome.error = std::string(next.status().message());
      return outcome;
    }
    // Credentials go only to the host they were given for.
    if (next->host() != request.url.host() || next->port() != request.url.port() ||
        next->scheme() != request.url.scheme()) {
      request.basic_auth.reset();
    }
    next->ClearUser();
    request.url = std::move(*next);
    // As browsers do: 303, and 301 or 302 after a POST, continue with a GET.
    const int status = response->status_code;
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.headers.clear();
    }
  }
}

// The answer and the error texts are pushed in a protected call: a memory error there must
// not unwind past the body and headers held in this frame.
int requestSimpleFn(lua_State* L) {
  const bool post = !lua_isnoneornil(L, 2);
  // A number body becomes its text here, before this frame holds anything to free.
  size_t body_length = 0;
  const char* body_text = post && lua_isstring(L, 2) ? lua_tolstring(L, 2, &body_length) : "";
  bool deadline = false;
  bool failed = false;
  int pushed = 0;
  {
    absl::StatusOr<httpclient::Url> url = httpclient::Url::Parse(lua_tostring(L, 1));
    Outcome outcome;
    if (!url.ok()) {
      outcome.error = std::string(url.status().message());
    } else {
      if (url->scheme() == "webhdfs") url->set_scheme("http");
      outcome = Exchange(L, std::move(*url), post, std::string(body_text, body_length));
    }
    deadline = outcome.deadline;
    failed = !deadline && !outcome.error.empty();
    if (!deadline) {
      pushed = lua::ProtectedCall(L, 0, [failed, &outcome](lua_State* L) {
        if (failed) {
          lua_pushlstring(L, outcome.error.data(), outcome.error.size());
          return 1;
        }
        lua_pushlstring(L, outcome.response.body.data(), outcome.response.body.size());
        createHeadersTable(L, outcome.response.headers);
        lua_pushinteger(L, outcome.response.status_code);
        return 3;
      });
    }
  }
  if (deadline) lua::Sandbox::RaiseDeadline(L);
  if (pushed < 0) return lua_error(L);
  if (failed) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
    return lua_error(L);
  }
  return 3;
}

int requestFn(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "http.request() not implemented yet");
  return requestSimpleFn(L);
}

const luaL_Reg exports[] = {
    {"request", requestFn},
    {nullptr, nullptr},
};

}  // namespace

int Loader(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, exports);
  return 1;
}

}  // namespace vornal::sockethttp
