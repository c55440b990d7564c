/*
 * Builds record identifiers in two steps: NewRecordID packs time, machine, process and counter
 * into 12 bytes, and EncodeRecordID turns those into text. The machine bytes and the counter are
 * set up once per process and shared by all callers; the time and process id are read on each
 * call.
 */
#include "cmd/api/storage/mongo/stores/record_id.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <random>
#include <string_view>

#include "cmd/api/storage/model/md5.h"

namespace vornal::mongo {
namespace {

// The characters stand in ascending ASCII order, so comparing two identifiers as text gives the
// same result as comparing their bytes.
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

// Falls back from the machine id to the host name when the file is unreadable or its first line is
// empty, and to random bytes when both give nothing. Random bytes differ from one process to the
// next, but NewRecordID keeps the first result, so they stay fixed within a process.
std::array<std::uint8_t, 3> MachineBytes() {
  std::string identity;
  std::ifstream machine_id("/etc/machine-id");
  if (machine_id) std::getline(machine_id, identity);
  if (identity.empty()) {
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) identity = host;
  }
  std::array<std::uint8_t, 3> out{};
  if (identity.empty()) {
    std::random_device random;
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  }
  const model::Md5Digest digest = model::Md5(identity);
  for (size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

std::uint32_t RandomCounterStart() {
  std::random_device random;
  return static_cast<std::uint32_t>(random());
}

}  // namespace

std::string EncodeRecordID(const std::array<std::uint8_t, 12>& bytes) {
  // 96 bits in groups of five from the most significant end; the last character holds the
  // final bit followed by four zero bits.
  std::string out;
  out.reserve(20);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // At most four bits wait from the previous byte, so 12 are pending at most; older bits shift
    // out of the top and the mask below ignores them.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // 96 bits make 19 full groups and leave one bit. A last byte of 0x3b ends in 1, which becomes
  // 10000 binary, or 16, and is written "g".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::string NewRecordID() {
  static const std::array<std::uint8_t, 3> machine = MachineBytes();
  static std::atomic<std::uint32_t> counter{RandomCounterStart()};
  const std::uint32_t seconds = static_cast<std::uint32_t>(std::time(nullptr));
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  // Relaxed order is enough because callers need only distinct values, not ordering with other
  // memory. The low 24 bits are used, so this part repeats after 16,777,216 identifiers.
  const std::uint32_t count = counter.fetch_add(1, std::memory_order_relaxed);
  const std::array<std::uint8_t, 12> bytes = {
      static_cast<std::uint8_t>(seconds >> 24),
      static_cast<std::uint8_t>(seconds >> 16),
      static_cast<std::uint8_t>(seconds >> 8),
      static_cast<std::uint8_t>(seconds),
      machine[0],
      machine[1],
      machine[2],
      static_cast<std::uint8_t>(pid >> 8),
      static_cast<std::uint8_t>(pid),
      static_cast<std::uint8_t>(count >> 16),
      static_cast<std::uint8_t>(count >> 8),
      static_cast<std::uint8_t>(count),
  };
  return EncodeRecordID(bytes);
}

}  // namespace vornal::mongo
