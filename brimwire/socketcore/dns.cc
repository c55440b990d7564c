// The table "dns" of socket.core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "brimwire/socketcore/resolver.h"
#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/protected_call.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

// Outcome of a lookup: addresses were resolved, the resolver failed with a text, or the run's
// deadline cut it short. The last carries no text, because RaiseLookup raises the deadline itself.
enum class LookupResult { kOk, kFailed, kCut };

// Resolves `host` into address texts; on failure `error` holds the resolver's text.
LookupResult ResolveTexts(lua_State* L, const std::string& host, std::vector<std::string>* texts,
                          std::string* error) {
  // Zero stands for no deadline; it stays so without a sandbox or when the sandbox has unlimited
  // time.
  int64_t deadline = 0;
  if (const lua::Sandbox* sandbox = lua::Sandbox::From(L); sandbox != nullptr) {
    const absl::Duration left = sandbox->TimeLeft();
    if (left != absl::InfiniteDuration()) {
      deadline = MonotonicNanos() + absl::ToInt64Nanoseconds(left);
    }
  }
  Resolved resolved = Resolve(host, "", deadline);
  // Tested before the code, so a lookup that was cut is not reported as an ordinary resolver
  // failure.
  if (resolved.cut) return LookupResult::kCut;
  if (resolved.code != 0) {
    *error = "lookup " + host + ": " + resolved.error;
    return LookupResult::kFailed;
  }
  for (const sockaddr_storage& address : resolved.addresses) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
                sizeof(text));
    } else if (address.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
                sizeof(text));
    } else {
      // Families other than IPv4 and IPv6 have no text form here and are left out, so a successful
      // lookup can still give an empty list.
      continue;
    }
    texts->push_back(text);
  }
  return LookupResult::kOk;
}

// Raises the deadline, or the text that the lookup's protected push left.
[[noreturn]] void RaiseLookup(lua_State* L, LookupResult lookup) {
  if (lookup == LookupResult::kCut) lua::Sandbox::RaiseDeadline(L);
  // Puts the calling script's position in front of the text: luaL_where pushes it, lua_insert
  // moves it below the message, and lua_concat joins the two.
  luaL_where(L, 1);
  lua_insert(L, -2);
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

// Resolves `host` and answers as a lookup function does: `push_answer` pushes the answer from
// the resolved texts (one value), or the lookup's failure is raised. The answer is pushed in a
// protected call: a memory error there must not unwind past the vectors and strings of this
// frame.
int AnswerLookup(lua_State* L, const char* host,
                 absl::FunctionRef<void(lua_State*, const std::vector<std::string>&)> push_answer) {
  // These two outlive the inner block because the raise comes after it. They are plain values, so
  // a jump out of this frame skips no destructor.
  LookupResult lookup;
  int pushed = 0;
  {
    std::vector<std::string> texts;
    std::string error;
    lookup = ResolveTexts(L, host, &texts, &error);
    pushed = lua::ProtectedCall(L, 0, [lookup, &texts, &error, push_answer](lua_State* L) {
      if (lookup == LookupResult::kCut) return 0;
      if (lookup == LookupResult::kFailed) {
        lua_pushlstring(L, error.data(), error.size());
        return 1;
      }
      push_answer(L, texts);
      return 1;
    });
  }
  // A negative count means the protected call failed and left its error value on top of the stack,
  // which is raised again as it is.
  if (pushed < 0) return lua_error(L);
  if (lookup != LookupResult::kOk) RaiseLookup(L, lookup);
  return 1;
}

int dnsGetAddrInfo(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  const char* host = luaL_checkstring(L, 1);
  // An empty host returns no values at all, and no lookup is made.
  if (*host == '\0') return 0;
  return AnswerLookup(L, host, [](lua_State* L, const std::vector<std::string>& texts) {
    lua_newtable(L);
    int n = 0;
    for (const std::string& text : texts) {
      // The skipped loopback text does not advance n, so the array has no holes: "::1" followed by
      // one other address gives a single entry at index 1.
      if (text == "::1") continue;
      lua_newtable(L);
      lua_pushliteral(L, "inet");
      lua_setfield(L, -2, "family");
      lua_pushlstring(L, text.data(), text.size());
      lua_setfield(L, -2, "addr");
      lua_rawseti(L, -2, ++n);
    }
  });
}

int dnsToIp(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  const char* host = lua_isnoneornil(L, 1) ? "" : luaL_checkstring(L, 1);
  return AnswerLookup(L, host, [](lua_State* L, const std::vector<std::string>& texts) {
    if (texts.empty()) {
      lua_pushnil(L);
      return;
    }
    // The first text is the fallback; the first one without a colon, an IPv4 address, replaces it.
    // An IPv6 address listed first therefore loses to an IPv4 address listed second.
    const std::string* chosen = &texts.front();
    for (const std::string& text : texts) {
      if (text.find(':') == std::string::npos) {
        chosen = &text;
        break;
      }
    }
    lua_pushlstring(L, chosen->data(), chosen->size());
  });
}

int dnsGetHostName(lua_State* L) {
  char name[256] = {0};
  // One byte is held back because gethostname need not terminate a truncated name; the zeroed last
  // byte then ends the string.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return luaL_error(L, "Failure detecting hostname: %s", std::strerror(errno));
  }
  lua_pushstring(L, name);
  return 1;
}

int dnsToHostName(lua_State* L) {
  return luaL_error(L, "socket.dns.tohostname(address) not implemented yet");
}

const luaL_Reg dnsMethods[] = {
    {"getaddrinfo", dnsGetAddrInfo}, {"toip", dnsToIp},  {"gethostname", dnsGetHostName},
    {"tohostname", dnsToHostName},   {nullptr, nullptr},
};

}  // namespace

// Expects the module table on top of the stack. With a null name luaL_register fills the new table
// there, and lua_setfield pops it into the module, leaving the stack as it was.
void registerDNSTable(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, dnsMethods);
  lua_setfield(L, -2, "dns");
}

}  // namespace vornal::socketcore
