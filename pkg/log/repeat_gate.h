#ifndef VORNAL_PKG_LOG_REPEAT_GATE_H_
#define VORNAL_PKG_LOG_REPEAT_GATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/log/level.h"

namespace vornal::log {

// Folds repeated lines: of the entries with one level and message, the first `burst` of an
// interval are written and the others held back and counted. The count reaches the log on the
// next entry written for that message after the interval, or from TakeHeld() once the interval
// has passed without one.
//
// A flood of one message (anonymous requests refused one by one, the same failure for many
// callers) thus costs `burst` lines a second, however fast it comes. The fields of an entry are
// not part of its key: they carry what varies between requests (a user name, an address, a
// path), and keying on them would let every caller's line through. The burst keeps the lines of
// a few distinct events close together (the same failure of two requests in one second), with
// their fields, for whoever reads them one by one.
//
// At most `max_keys` messages are followed at a time; an entry of a message beyond them is
// written as if it came alone (the sink's own bound still holds for it).
//
// Thread-safety: every method may be called from any thread.
class RepeatGate {
 public:
  static constexpr uint64_t kBurst = 10;

  explicit RepeatGate(absl::Duration interval, uint64_t burst = kBurst, size_t max_keys = 4096);

  struct Verdict {
    bool write = false;
    // Entries of this message held back before this one, to be written with it.
    uint64_t held_before = 0;
  };
  // Whether an entry of `level` and `msg` arriving at `now` is written.
  Verdict Admit(Level level, std::string_view msg, absl::Time now);

  struct Held {
    Level level;
    std::string msg;
    uint64_t count;
  };
  // The messages with entries held back whose interval has ended by `now` (every one with
  // entries held back when `all`), each with its count; their counts start again from zero.
  // Messages seen in no entry for a whole interval are forgotten.
  std::vector<Held> TakeHeld(absl::Time now, bool all);

 private:
  struct Entry {
    absl::Time window_start;
    // Entries written and held back in this window.
    uint64_t written = 0;
    uint64_t held = 0;
  };

  const absl::Duration interval_;
  const uint64_t burst_;
  const size_t max_keys_;
  absl::Mutex mu_;
  // Keyed by the level's number as one character, then the message.
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_REPEAT_GATE_H_
