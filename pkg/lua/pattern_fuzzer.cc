// Calls find, match, gmatch and gsub with arbitrary patterns, subjects, starts and
// replacements in a sandbox (our matcher) and in a plain state (the interpreter's own string
// library), and aborts when they answer differently. Inputs that our matcher refuses as too
// complex, or that run into the sandbox's deadline, are not tried on the interpreter: its
// matcher recurses without a bound and has no deadline.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "lua.hpp"
#include "pkg/lua/sandbox.h"

namespace {

// Short texts keep the interpreter's recursion shallow and its backtracking quick.
constexpr size_t kMaxPattern = 48;
constexpr size_t kMaxSubject = 160;

constexpr char kScript[] = R"lua(
local function ser(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) .. ":" .. string.format("%q", tostring(v))
  end
  return table.concat(parts, ",")
end
local out = {}
out[#out + 1] = ser(pcall(string.find, S, P, I))
out[#out + 1] = ser(pcall(string.find, S, P, I, true))
out[#out + 1] = ser(pcall(string.match, S, P, I))
out[#out + 1] = ser(pcall(string.gsub, S, P, R, N))
out[#out + 1] = ser(pcall(string.gsub, S, P, {a = "A", [""] = "E", x = false}))
out[#out + 1] = ser(pcall(function()
  local got = {}
  for a, b in string.gmatch(S, P) do
    got[#got + 1] = tostring(a) .. "|" .. tostring(b)
    if #got > 64 then break end
  end
  return table.concat(got, ";")
end))
return table.concat(out, "\n")
)lua";

struct Input {
  std::string subject;
  std::string pattern;
  std::string replacement;
  int init = 1;
  int max = 0;
};

void SetGlobals(lua_State* L, const Input& input) {
  lua_pushlstring(L, input.subject.data(), input.subject.size());
  lua_setglobal(L, "S");
  lua_pushlstring(L, input.pattern.data(), input.pattern.size());
  lua_setglobal(L, "P");
  lua_pushlstring(L, input.replacement.data(), input.replacement.size());
  lua_setglobal(L, "R");
  lua_pushinteger(L, input.init);
  lua_setglobal(L, "I");
  if (input.max > 0) {
    lua_pushinteger(L, input.max);
  } else {
    lua_pushnil(L);
  }
  lua_setglobal(L, "N");
}

// One state of each kind serves every input: making states costs more than the calls.
vornal::lua::Sandbox& OurState() {
  static vornal::lua::Sandbox* sandbox =
      vornal::lua::Sandbox::Create({.time_limit = absl::Milliseconds(200)})->release();
  return *sandbox;
}

lua_State* InterpretersState() {
  static lua_State* L = [] {
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    return state;
  }();
  return L;
}

// Our answer, or false when the input is left out.
bool Ours(const Input& input, std::string* answer) {
  vornal::lua::Sandbox& sandbox = OurState();
  lua_State* L = sandbox.state();
  lua_settop(L, 0);
  SetGlobals(L, input);
  absl::StatusOr<int> results = sandbox.Run(kScript);
  if (!results.ok()) return false;
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  answer->assign(text, length);
  lua_settop(L, 0);
  return answer->find("pattern too complex") == std::string::npos;
}

std::string Interpreters(const Input& input) {
  lua_State* L = InterpretersState();
  lua_settop(L, 0);
  SetGlobals(L, input);
  // Under the sandbox's chunk name, so that error positions read the same.
  if (luaL_loadbuffer(L, kScript, sizeof(kScript) - 1, "=lambda") != 0 ||
      lua_pcall(L, 0, 1, 0) != 0) {
    std::fprintf(stderr, "the interpreter failed: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  std::string answer(text, length);
  lua_settop(L, 0);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  Input input;
  input.init = provider.ConsumeIntegralInRange<int>(-8, 8);
  input.max = provider.ConsumeIntegralInRange<int>(0, 4);
  input.pattern = provider.ConsumeRandomLengthString(kMaxPattern);
  input.replacement = provider.ConsumeRandomLengthString(16);
  input.subject = provider.ConsumeBytesAsString(std::min(kMaxSubject, provider.remaining_bytes()));
  std::string ours;
  if (!Ours(input, &ours)) return 0;
  const std::string theirs = Interpreters(input);
  if (ours != theirs) {
    std::fprintf(stderr, "pattern %s on %s\nours:\n%s\ninterpreter's:\n%s\n", input.pattern.c_str(),
                 input.subject.c_str(), ours.c_str(), theirs.c_str());
    std::abort();
  }
  return 0;
}
