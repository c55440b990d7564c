#ifndef VORNAL_BRIMWIRE_TESTING_HOSTILE_SCRIPTS_H_
#define VORNAL_BRIMWIRE_TESTING_HOSTILE_SCRIPTS_H_

// For tests: scripts that attack the sandbox's limits, with what each must end in: in a state
// prepared as a control-plane run prepares it (the brimwire modules preloaded), and in the
// script check of a lambda, whose state has no modules.

namespace vornal::brimwire::testing {

// Fills the state's memory up to its cap with protected allocations while the collector
// stands still, so that the next allocation outside the script fails. Leaves `m`, a table made
// before, and names no "handler" (a string the script made would already be interned).
#define VORNAL_FILL_MEMORY                                                            \
  "local m = {}\n"                                                                    \
  "collectgarbage('stop')\n"                                                          \
  "local keep, size, n = {}, 2 ^ 20, 0\n"                                             \
  "local piece = ('x'):rep(size)\n"                                                   \
  "local function grow() while true do n = n + 1 keep = {keep, piece .. n} end end\n" \
  "local function halve() size = size / 2 piece = piece:sub(1, size) end\n"           \
  "while size >= 1 do pcall(grow) pcall(halve) end\n"

struct HostileScript {
  const char* name;
  const char* script;
  // A part of the error each must end with, in a run and in the script check; null: the run
  // ends without an error (its answer is checked by the test).
  const char* run_error;
  const char* check_error;
  // Fills the memory: its repetitions must not grow the process.
  bool memory = false;
};

inline constexpr char kTimeLimitText[] = "script exceeded its time limit of";

inline constexpr HostileScript kHostileScripts[] = {
    {"finaliser loop",
     "local p = newproxy(true)\n"
     "getmetatable(p).__gc = function() while true do end end\n"
     "p = nil\n"
     "return {handler = function() end}",
     "attempt to call global 'newproxy'", "attempt to call global 'newproxy'"},
    {"finaliser loop, collected",
     "local p = newproxy(true)\n"
     "getmetatable(p).__gc = function() while true do end end\n"
     "p = nil collectgarbage()\n"
     "return {handler = function() end}",
     "attempt to call global 'newproxy'", "attempt to call global 'newproxy'"},
    {"finaliser through a native object's metatable",
     "local mt = getmetatable(require('socket.core').tcp())\n"
     "mt.__gc = function() while true do end end\n"
     "return {handler = function() end}",
     "attempt to index local 'mt' (a boolean value)", "module 'socket.core' not found"},
    {"memory at the cap, then a number raised",
     VORNAL_FILL_MEMORY "error(-1.2345678901234e-300, 0)", "-1.2345678901234e-300",
     "-1.2345678901234e-300", true},
    {"memory at the cap, then a table returned", VORNAL_FILL_MEMORY "return m", nullptr,
     "A script must export a module table", true},
    {"capture trail",
     "local a = ('x'):rep(100):find('(a)')\n"
     "local b = string.gsub(('ab'):rep(200), '(a)(b?)', '%2%1')\n"
     "error(tostring(a) .. ' ' .. (b == ('ba'):rep(200) and 'swapped' or 'wrong'), 0)",
     "nil swapped", "nil swapped"},
    {"plain find at size",
     "local h, n = ('a'):rep(2 ^ 22), ('a'):rep(2 ^ 21) .. 'b'\n"
     "while true do h:find(n, 1, true) h:find(n) end",
     kTimeLimitText, kTimeLimitText},
    {"string.rep at size", "string.rep('', 2 ^ 31 - 1) while true do end", kTimeLimitText,
     kTimeLimitText},
    {"deep recursion", "local function f() return 1 + f() end return f()", "stack overflow",
     "stack overflow"},
    {"coroutines resuming forever",
     "local co = coroutine.wrap(function() while true do coroutine.yield() end end)\n"
     "while true do co() end",
     kTimeLimitText, kTimeLimitText},
    {"descriptor flood",
     "local s = require('socket.core') local held = {}\n"
     "for i = 1, 100000 do local m = s.tcp() m:bind('127.0.0.1', 0) held[i] = m m:listen() end",
     "too many open descriptors: a script may hold at most 64", "module 'socket.core' not found"},
    {"NaN to skip", "require('socket.core').skip(0 / 0, 'a') error('vetoed', 0)", "vetoed",
     "module 'socket.core' not found"},
};

#undef VORNAL_FILL_MEMORY

}  // namespace vornal::brimwire::testing

#endif  // VORNAL_BRIMWIRE_TESTING_HOSTILE_SCRIPTS_H_
