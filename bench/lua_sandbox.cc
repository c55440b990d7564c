// Cost of the Lua sandbox, side by side in one run:
//   1. a CPU-bound script (arithmetic, tables, strings) in a sandboxed state against the same
//      script in a plain state with the interpreter's own libraries;
//   2. a pattern-heavy script (gsub, gmatch and find over 8 MiB of text) with our matcher in a
//      sandboxed state against the interpreter's own string library in a plain state.
// Prints the best of ROUNDS (default 3) alternated runs of each and the ratios.
//
//   build/bench/lua_sandbox
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/time/time.h"
#include "lua.hpp"
#include "pkg/lua/sandbox.h"

namespace {

constexpr char kCpuScript[] = R"lua(
local sum = 0
for i = 1, 6000000 do sum = sum + (i % 7) * 3 - i / 11 end
local t = {}
for i = 1, 300000 do t[i] = i * 2 end
for round = 1, 5 do
  for i = 1, #t do t[i] = t[i] + round end
end
local parts = {}
for i = 1, 200000 do parts[#parts + 1] = tostring(i) .. "x" end
local s = table.concat(parts, ",")
local n = 0
for i = 1, 200 do n = n + #string.rep("ab", 1000) + #s:sub(i, i + 100):upper() end
table.sort(t, function(a, b) return a > b end)
return sum + n + t[1]
)lua";

constexpr char kPatternScript[] = R"lua(
local line = "The quick brown fox 123 jumps over the lazy dog at 4:56, key=value; x.y.z\n"
local text = line:rep(math.floor(8 * 1024 * 1024 / #line))
local words = select(2, text:gsub("%a+", "%0"))
local numbers = 0
for d in text:gmatch("%d+") do numbers = numbers + 1 end
local pairs_found = 0
for k, v in text:gmatch("(%w+)=(%w+)") do pairs_found = pairs_found + 1 end
local pos, found = 1, 0
while true do
  local s, e = text:find("l[a-z]+y", pos)
  if not s then break end
  found = found + 1
  pos = e + 1
end
local trimmed = select(2, text:gsub("%s+\n", "\n"))
return words + numbers + pairs_found + found + trimmed
)lua";

double RunPlain(const char* script) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const auto start = std::chrono::steady_clock::now();
  if (luaL_dostring(L, script) != 0) {
    std::fprintf(stderr, "plain state: %s\n", lua_tostring(L, -1));
    std::exit(1);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lua_close(L);
  return seconds;
}

double RunSandboxed(const char* script) {
  auto sandbox = vornal::lua::Sandbox::Create(
      {.memory_limit = size_t{512} << 20, .time_limit = absl::Seconds(120)});
  if (!sandbox.ok()) std::exit(1);
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<int> results = (*sandbox)->Run(script);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!results.ok()) {
    std::fprintf(stderr, "sandbox: %s\n", std::string(results.status().message()).c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  const char* rounds_env = std::getenv("ROUNDS");
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 3;
  double cpu_plain = 1e9, cpu_sandbox = 1e9, pattern_plain = 1e9, pattern_sandbox = 1e9;
  for (int i = 0; i < rounds; ++i) {
    cpu_plain = std::min(cpu_plain, RunPlain(kCpuScript));
    cpu_sandbox = std::min(cpu_sandbox, RunSandboxed(kCpuScript));
    pattern_plain = std::min(pattern_plain, RunPlain(kPatternScript));
    pattern_sandbox = std::min(pattern_sandbox, RunSandboxed(kPatternScript));
  }
  std::printf("cpu script:     plain %.3f s, sandbox %.3f s, ratio %.3f (limit 1.15)\n", cpu_plain,
              cpu_sandbox, cpu_sandbox / cpu_plain);
  std::printf("pattern script: interpreter %.3f s, ours %.3f s, ratio %.3f (limit 1.5)\n",
              pattern_plain, pattern_sandbox, pattern_sandbox / pattern_plain);
  return 0;
}
