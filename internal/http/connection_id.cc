#include "internal/http/connection_id.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <random>

namespace vornal::http {
namespace {

std::array<std::uint8_t, 7> ProcessPrefix() {
  std::random_device random;
  std::array<std::uint8_t, 7> prefix{};
  for (std::uint8_t& byte : prefix) byte = static_cast<std::uint8_t>(random());
  return prefix;
}

}  // namespace

std::string NewConnectionID() {
  static const std::array<std::uint8_t, 7> prefix = ProcessPrefix();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);

  std::array<std::uint8_t, 12> bytes{};
  for (int i = 0; i < 7; ++i) bytes[i] = prefix[i];
  for (int i = 0; i < 5; ++i) bytes[7 + i] = static_cast<std::uint8_t>(n >> (8 * (4 - i)));

  // 96 bits in 5-bit groups, most significant first: 19 whole groups and a last one of one
  // bit, shifted up as base32 without padding writes it.
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve(20);
  unsigned buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kDigits[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kDigits[(buffer << (5 - bits)) & 31]);
  return out;
}

}  // namespace vornal::http
