/*
 * Turns account names and remote addresses into holder ids, with 0 kept for the server's own work.
 */
#include "internal/budget/holder.h"

#include "absl/hash/hash.h"
#include "internal/budget/caller_identity.h"
#include "internal/sched/caller.h"

namespace vornal::budget {

HolderId HolderOfAccount(std::string_view account_id) {
  if (account_id.empty()) return kServerHolder;
  const HolderId id = absl::HashOf(std::string_view("account"), account_id);
  // A hash of 0 becomes 1, so a named account never counts as the server.
  return id == kServerHolder ? 1 : id;
}

HolderId HolderOfAddress(std::string_view remote) {
  const HolderId id = AddressOf(remote);
  return id == kServerHolder ? 1 : id;
}

HolderId CurrentHolder() { return HolderOfAccount(sched::CurrentCaller()); }

}  // namespace vornal::budget
