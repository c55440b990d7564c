#include "pkg/log/repeat_gate.h"

#include <utility>

namespace vornal::log {
namespace {

std::string GateKey(Level level, std::string_view msg) {
  std::string key;
  key.reserve(msg.size() + 1);
  key.push_back(static_cast<char>('0' + static_cast<int>(level)));
  key.append(msg);
  return key;
}

}  // namespace

RepeatGate::RepeatGate(absl::Duration interval, uint64_t burst, size_t max_keys)
    : interval_(interval), burst_(burst == 0 ? 1 : burst), max_keys_(max_keys) {}

RepeatGate::Verdict RepeatGate::Admit(Level level, std::string_view msg, absl::Time now) {
  std::string key = GateKey(level, msg);
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() < max_keys_) entries_.emplace(std::move(key), Entry{now, 1, 0});
    return {true, 0};
  }
  Entry& entry = it->second;
  if (now - entry.window_start < interval_) {
    if (entry.written < burst_) {
      ++entry.written;
      return {true, 0};
    }
    ++entry.held;
    return {false, 0};
  }
  Verdict verdict{true, entry.held};
  entry.window_start = now;
  entry.written = 1;
  entry.held = 0;
  return verdict;
}

std::vector<RepeatGate::Held> RepeatGate::TakeHeld(absl::Time now, bool all) {
  std::vector<Held> held;
  absl::MutexLock lock(&mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    const bool ended = now - entry.window_start >= interval_;
    if (entry.held > 0 && (ended || all)) {
      const std::string& key = it->first;
      held.push_back({static_cast<Level>(key[0] - '0'), key.substr(1), entry.held});
      entry.held = 0;
      entry.written = 1;  // the line that tells the count
      entry.window_start = now;
    } else if (ended && entry.held == 0) {
      entries_.erase(it++);
      continue;
    }
    ++it;
  }
  return held;
}

}  // namespace vornal::log
