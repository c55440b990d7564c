#ifndef VORNAL_INTERNAL_BUDGET_CALLER_IDENTITY_H_
#define VORNAL_INTERNAL_BUDGET_CALLER_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornal::budget {

// What the admission learnt of a request's Authorization value: its keyed digest and until
// when the process knows it as verified, kept with the request so that the credential gate
// records a verification without digesting the value again.
struct CredentialMemo {
  bool made = false;
  uint64_t high = 0;
  uint64_t low = 0;
  // Steady-clock nanoseconds; 0 when the value was not known as verified.
  int64_t known_until_ns = 0;
  // The holder of the value's account when it was known as verified.
  uint64_t holder = 0;
};

// The remote address `remote` (with or without its port) as a share key: an IPv4 address
// whole, an IPv6 address by its /64 (what one site is given), never the port.
uint64_t AddressOf(std::string_view remote);

// The holder of a request whose whole Authorization value is `credential` when that value is
// known as verified (see NoteVerifiedCredential): the account it was verified for, so that
// every key and token of one account is one holder. `memo` keeps the digest made for it.
std::optional<uint64_t> VerifiedCallerOf(std::string_view credential, CredentialMemo& memo);

// Records that `authorization`, a request's whole Authorization value, was just verified by a
// credential gate as a credential of `account_id`: for some minutes requests that carry it
// count as that account's (one holder, whichever of its credentials they carry). Only a
// keyed digest of the value is kept, in a bounded set; when the set is full of live entries
// the value is not recorded, and its requests count as their address. A value the set knows
// for more than half of that time yet is left as it is, so that a credential in steady use
// costs its digest and no write. Thread-safe.
void NoteVerifiedCredential(std::string_view authorization, std::string_view account_id);
// The same, with what VerifiedCallerOf learnt of the value (`memo`): no second digest.
void NoteVerifiedCredential(std::string_view authorization, const CredentialMemo& memo,
                            std::string_view account_id);

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_CALLER_IDENTITY_H_
