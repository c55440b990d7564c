#include "cmd/api/agentgrpcserver/agent_ids.h"

#include <openssl/rand.h>

#include <array>
#include <string_view>

#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr std::string_view kAgentIDAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr size_t kAgentIDLength = 20;

}  // namespace

std::string NewAgentID() {
  std::array<unsigned char, kAgentIDLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness the identifier could be guessed, and its agent's requests taken.
    log::Fatal("Failed drawing a new agent id");
  }
  std::string id;
  id.reserve(kAgentIDLength);
  // 32 characters: the low five bits of a byte pick one without bias.
  for (const unsigned char b : bytes) id.push_back(kAgentIDAlphabet[b & 0x1f]);
  return id;
}

}  // namespace vornal::agentgrpcserver
