// The table "dns" of socket.core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "brimwire/socketcore/resolver.h"
#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

enum class LookupResult { kOk, kFailed, kCut };

// Resolves `host` into address texts; on failure pushes the resolver's text.
LookupResult ResolveTexts(lua_State* L, const std::string& host, std::vector<std::string>* texts) {
  int64_t deadline = 0;
  if (const lua::Sandbox* sandbox = lua::Sandbox::From(L); sandbox != nullptr) {
    const absl::Duration left = sandbox->TimeLeft();
    if (left != absl::InfiniteDuration()) {
      deadline = MonotonicNanos() + absl::ToInt64Nanoseconds(left);
    }
  }
  Resolved resolved = Resolve(host, "", deadline);
  if (resolved.cut) return LookupResult::kCut;
  if (resolved.code != 0) {
    const std::string text = "lookup " + host + ": " + resolved.error;
    lua_pushlstring(L, text.data(), text.size());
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
      continue;
    }
    texts->push_back(text);
  }
  return LookupResult::kOk;
}

// Raises what ResolveTexts left: the deadline or the pushed text.
[[noreturn]] void RaiseLookup(lua_State* L, LookupResult lookup) {
  if (lookup == LookupResult::kCut) lua::Sandbox::RaiseDeadline(L);
  luaL_where(L, 1);
  lua_insert(L, -2);
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

int dnsGetAddrInfo(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  const char* host = luaL_checkstring(L, 1);
  if (*host == '\0') return 0;
  LookupResult lookup;
  {
    std::vector<std::string> texts;
    lookup = ResolveTexts(L, host, &texts);
    if (lookup == LookupResult::kOk) {
      lua_newtable(L);
      int n = 0;
      for (const std::string& text : texts) {
        if (text == "::1") continue;
        lua_newtable(L);
        lua_pushliteral(L, "inet");
        lua_setfield(L, -2, "family");
        lua_pushlstring(L, text.data(), text.size());
        lua_setfield(L, -2, "addr");
        lua_rawseti(L, -2, ++n);
      }
    }
  }
  if (lookup != LookupResult::kOk) RaiseLookup(L, lookup);
  return 1;
}

int dnsToIp(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  const char* host = lua_isnoneornil(L, 1) ? "" : luaL_checkstring(L, 1);
  LookupResult lookup;
  {
    std::vector<std::string> texts;
    lookup = ResolveTexts(L, host, &texts);
    if (lookup == LookupResult::kOk) {
      if (texts.empty()) {
        lua_pushnil(L);
      } else {
        const std::string* chosen = &texts.front();
        for (const std::string& text : texts) {
          if (text.find(':') == std::string::npos) {
            chosen = &text;
            break;
          }
        }
        lua_pushlstring(L, chosen->data(), chosen->size());
      }
    }
  }
  if (lookup != LookupResult::kOk) RaiseLookup(L, lookup);
  return 1;
}

int dnsGetHostName(lua_State* L) {
  char name[256] = {0};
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

void registerDNSTable(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, dnsMethods);
  lua_setfield(L, -2, "dns");
}

}  // namespace vornal::socketcore
