#ifndef VORNAL_PKG_LOG_LOGGER_H_
#define VORNAL_PKG_LOG_LOGGER_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "pkg/log/field.h"
#include "pkg/log/level.h"
#include "pkg/log/sink.h"

namespace vornal::log {

// A levelled structured logger writing text lines of key=value pairs (see format.h).
//
//   const log::Logger logger_ = log::WithField("component", "AgentGrpcServer");
//   logger_.Trace("Shutdown()");
//   logger_.Error("Failed sending", {{"error", status}, {"agent", agent_id}});
//   log::Infof("Listening on port %d", port);
//
// A Logger is a small value: a handle on shared state (level, timestamps, sink) plus the fields
// it adds to every entry. WithField()/WithFields() give a child that shares the state, so a
// level set later applies to every child made before. Entries of a disabled level return
// before anything is formatted; Enabled() lets a caller skip costly arguments too.
//
// An entry at fatal level is written, the sink is flushed, and the process ends with status 1
// at once (no destructors or exit handlers run, other threads are not waited for).
//
// Limits (off for a new logger; the service turns them on at start-up, see log.h): a message
// or field value longer than its limit is cut (see cut.h), and repeated entries of info level
// and above are folded by a RepeatGate: a burst of entries of a message per interval, the
// entries past it held back and counted in the pair "held_back" of the next one written, or of
// a line of that level and message alone once the interval has passed (ReportHeld()). Debug and
// trace entries are never folded: who turns them on asked for every line.
//
// Thread-safety: every method may be called from any thread; each line reaches the sink whole,
// in one Write() call.
class Logger {
 public:
  // A logger of its own state writing to `sink` (not owned; must outlive every copy), at level
  // info, with timestamps. The process-wide logger is Root() in log.h.
  explicit Logger(Sink& sink);

  // A child that adds `field` (or `fields`) to every entry. A key given again, here or in an
  // entry, replaces the earlier value.
  Logger WithField(const Field& field) const;
  template <typename V>
  Logger WithField(std::string_view key, const V& value) const {
    return WithField(Field(key, value));
  }
  Logger WithFields(std::initializer_list<Field> fields) const;

  // Settings of the shared state; they apply to this logger, its parent and all its children.
  void SetLevel(Level level);
  Level level() const;
  // Whether lines begin with the "time" pair (off under a service manager that stamps lines).
  void SetTimestamps(bool on);
  // Where lines go; null restores the sink given at construction. `sink` must outlive its use.
  void SetSink(Sink* sink);
  Sink* sink() const;
  // Cut field values past `max_value_bytes` and messages past `max_message_bytes` (0: no limit).
  void SetValueLimits(size_t max_value_bytes, size_t max_message_bytes);
  // Fold repeated entries per `interval` (see above). REQUIRES: called once, before any other
  // thread logs through this logger's state.
  void FoldRepeats(absl::Duration interval);
  // Writes a line for each message with entries held back whose interval has ended (every one
  // when `all`), with the count in "held_back".
  void ReportHeld(bool all = false) const;
  // Writes the warning that `count` lines were dropped (never folded).
  void ReportDropped(uint64_t count) const;

  bool Enabled(Level level) const;

  // Writes one entry with `fields` added to the logger's own. A fatal entry ends the process.
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Trace(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kTrace, msg, fields);
  }
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarning, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}) const;

  // printf-style messages (absl::StrFormat, checked at compile time).
  template <typename... Args>
  void Logf(Level level, const absl::FormatSpec<Args...>& format, const Args&... args) const {
    if (Enabled(level)) Log(level, absl::StrFormat(format, args...));
  }
  template <typename... Args>
  void Tracef(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Logf(Level::kTrace, format, args...);
  }
  template <typename... Args>
  void Debugf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void Infof(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  template <typename... Args>
  void Warnf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Logf(Level::kWarning, format, args...);
  }
  template <typename... Args>
  void Errorf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Logf(Level::kError, format, args...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    Fatal(absl::StrFormat(format, args...));
  }

 private:
  struct State;

  Logger(std::shared_ptr<State> state, std::vector<std::pair<std::string, std::string>> fields);
  // Formats and writes one line, after the limits and the gate. `held_before` > 0 adds it as
  // "held_back".
  void WriteLine(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 bool with_own_fields, uint64_t held_before) const;

  std::shared_ptr<State> state_;
  // Fields of this logger, in the order added; values before quoting.
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_LOGGER_H_
