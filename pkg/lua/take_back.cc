#include "pkg/lua/take_back.h"

namespace vornal::lua {

std::optional<size_t> CheckToTakeBack(const std::vector<HeldCheck>& checks, budget::HolderId waiter,
                                      size_t waiter_holds) {
  std::optional<size_t> chosen;
  for (size_t i = 0; i < checks.size(); ++i) {
    const HeldCheck& check = checks[i];
    if (check.holder == budget::kServerHolder) continue;
    if (!chosen.has_value()) {
      chosen = i;
      continue;
    }
    const HeldCheck& best = checks[*chosen];
    if (check.holder_holds > best.holder_holds ||
        (check.holder_holds == best.holder_holds && check.since < best.since)) {
      chosen = i;
    }
  }
  if (!chosen.has_value()) return std::nullopt;
  const HeldCheck& check = checks[*chosen];
  // A waiter's own checks are never cut for it, nor those of a holder that would then hold
  // fewer than the waiter: among equals the sandboxes change hands in turns.
  if (check.holder == waiter || check.holder_holds < waiter_holds + 1) return std::nullopt;
  return chosen;
}

}  // namespace vornal::lua
