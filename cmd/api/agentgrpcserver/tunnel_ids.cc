/*
 * Builds 64-bit message ids from a 24-bit process prefix and a shared counter. The prefix is fixed
 * at construction, either drawn at random or masked from the caller's value, and neither way
 * leaves it 0. Next() takes a count atomically and Compose() turns it into an id; Peek() composes
 * the same count without taking it.
 */
#include "cmd/api/agentgrpcserver/tunnel_ids.h"

#include <openssl/rand.h>

#include <array>

#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace {

std::uint32_t RandomPrefix() {
  for (;;) {
    std::array<unsigned char, 3> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      // Without randomness two processes could number alike and read each other's replies.
      log::Fatal("Failed drawing the tunnel message id prefix");
    }
    const std::uint32_t prefix =
        (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | std::uint32_t{bytes[2]};
    if (prefix != 0) return prefix;
  }
}

std::uint32_t UsablePrefix(std::uint32_t prefix) {
  prefix &= TunnelIds::kPrefixMask;
  return prefix == 0 ? 1 : prefix;
}

}  // namespace

TunnelIds::TunnelIds() : prefix_(RandomPrefix()) {}

TunnelIds::TunnelIds(std::uint32_t prefix) : prefix_(UsablePrefix(prefix)) {}

// Count 0 gives low part 1, count 2^40 - 2 gives 2^40 - 1, and count 2^40 - 1 gives 1 again.
std::uint64_t TunnelIds::Compose(std::uint64_t count) const {
  // 2^40 - 1 values in each round: the counter part runs 1 .. 2^40 - 1.
  const std::uint64_t low = count % kCounterMask + 1;
  return (std::uint64_t{prefix_} << kCounterBits) | low;
}

std::uint64_t TunnelIds::Next() {
  return Compose(counter_.fetch_add(1, std::memory_order_relaxed));
}

std::uint64_t TunnelIds::Peek() const { return Compose(counter_.load(std::memory_order_relaxed)); }

}  // namespace vornal::agentgrpcserver
