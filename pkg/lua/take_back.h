#ifndef VORNAL_PKG_LUA_TAKE_BACK_H_
#define VORNAL_PKG_LUA_TAKE_BACK_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "internal/budget/holder.h"

namespace vornal::lua {

// A script check that holds a sandbox, as the take-back rule of LargeStack::Acquire sees it.
struct HeldCheck {
  budget::HolderId holder = budget::kServerHolder;
  // The sandboxes its holder holds, runs included, less those already being taken back.
  size_t holder_holds = 0;
  // When the check was granted its sandbox.
  std::chrono::steady_clock::time_point since;
};

// Which of `checks` to take back for a waiter of `waiter`, which holds `waiter_holds`: the one
// held the longest of the holder that holds the most (among holders that hold as much, the one
// whose check is the oldest; the server's own work is never cut), when that holder is another than
// the waiter and holds at least waiter_holds + 1. None when no check may be. Whether it has held
// its sandbox long enough is the caller's to judge.
std::optional<size_t> CheckToTakeBack(const std::vector<HeldCheck>& checks, budget::HolderId waiter,
                                      size_t waiter_holds);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_TAKE_BACK_H_
