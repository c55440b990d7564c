#ifndef VORNAL_PKG_LUA_PROTECTED_CALL_H_
#define VORNAL_PKG_LUA_PROTECTED_CALL_H_

#include "absl/functional/function_ref.h"

struct lua_State;

namespace vornal::lua {

// Most values that one ProtectedCall moves in or out.
inline constexpr int kMaxProtectedValues = 8;

// Runs `body` in protected mode (lua_cpcall), so that an error raised inside it, a memory
// error above all, comes back here instead of unwinding the caller's frames (C++ objects
// there would leak) or, outside any protected call, reaching the interpreter's panic. The top
// `nargs` values of L's stack are popped and handed to `body` as its stack slots 1..nargs;
// the values that `body` answers (its return value counts them, from its stack top) are
// pushed onto L's stack. Answers their count, or -1 with the error object pushed instead.
//
// Entering and leaving allocate nothing once the state has its transfer table (see
// PrepareProtectedCalls); only `body` itself may allocate. `body` must not hold C++ objects
// with destructors across calls into the interpreter that may raise.
//
// REQUIRES: nargs and the count of results are at most kMaxProtectedValues.
int ProtectedCall(lua_State* L, int nargs, absl::FunctionRef<int(lua_State*)> body);

// Makes the transfer table that ProtectedCall passes values through. Raises on a memory
// error; call it inside a protected call when the state is made. Without it the first
// ProtectedCall that moves arguments makes the table outside protection.
void PrepareProtectedCalls(lua_State* L);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_PROTECTED_CALL_H_
