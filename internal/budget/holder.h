#ifndef VORNAL_INTERNAL_BUDGET_HOLDER_H_
#define VORNAL_INTERNAL_BUDGET_HOLDER_H_

#include <cstdint>
#include <string_view>

namespace vornal::budget {

// A holder of the process's bounded resources, as budgets.h defines it: a remote address (an
// IPv6 address by its /64) until a credential is verified, then the account behind it, and
// the server's own work. Two holders are the same exactly when their ids are.
using HolderId = uint64_t;

// The server's own work: start-up, periodic work, seeding, credential checks before a caller
// is known.
inline constexpr HolderId kServerHolder = 0;

// The holder of a verified account (every key and token of the account is this one holder).
HolderId HolderOfAccount(std::string_view account_id);
// The holder of a caller known only by its remote address ("192.0.2.7:5000", "[2001:db8::1]:80").
HolderId HolderOfAddress(std::string_view remote);
// The holder of the running task's work: its caller's account (sched::CurrentCaller), else the
// server's own.
HolderId CurrentHolder();

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_HOLDER_H_
