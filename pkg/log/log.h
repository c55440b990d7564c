#ifndef VORNAL_PKG_LOG_LOG_H_
#define VORNAL_PKG_LOG_LOG_H_

// The process-wide logger and shorthands for it. Lines go to standard error; the start-up
// sets the level and whether lines carry a timestamp before any component is built.
//
//   log::Info("Vornal API service started");
//   log::Errorf("Failed reading %s", name);
//   const log::Logger logger = log::WithField("component", "Mailer");

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "absl/time/time.h"
#include "pkg/log/cut.h"
#include "pkg/log/field.h"
#include "pkg/log/level.h"
#include "pkg/log/logger.h"

namespace vornal::log {

// The process-wide logger: standard error, level info, timestamps on. Never destroyed, so it
// may be used until the process ends.
Logger& Root();

// Bounds of the service's log (see UseServiceLog()).
inline constexpr size_t kServiceLogQueueBytes = 4 << 20;
inline constexpr size_t kMaxMessageBytes = 16 << 10;
inline constexpr absl::Duration kRepeatInterval = absl::Seconds(1);

// Makes Root() the service's log: no thread that logs waits for standard error. Lines go
// through a queue of kServiceLogQueueBytes written by a thread of its own (dropped and counted
// past it, the count logged once the writer has caught up); field values are cut at
// kMaxValueBytes and messages at kMaxMessageBytes; repeated entries are folded per
// kRepeatInterval. Flush() runs at exit(); fatal entries flush before the process ends.
// REQUIRES: called once, before other threads log.
void UseServiceLog();

// Writes what Root() holds back and what its sink has queued; returns once it is out.
void Flush();

inline void SetLevel(Level level) { Root().SetLevel(level); }
inline Level GetLevel() { return Root().level(); }
inline void SetTimestamps(bool on) { Root().SetTimestamps(on); }
inline bool Enabled(Level level) { return Root().Enabled(level); }

inline Logger WithField(const Field& field) { return Root().WithField(field); }
template <typename V>
Logger WithField(std::string_view key, const V& value) {
  return Root().WithField(key, value);
}
inline Logger WithFields(std::initializer_list<Field> fields) { return Root().WithFields(fields); }

inline void Trace(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Root().Trace(msg, fields);
}
inline void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Root().Debug(msg, fields);
}
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Root().Info(msg, fields);
}
inline void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Root().Warn(msg, fields);
}
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Root().Error(msg, fields);
}
[[noreturn]] inline void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Root().Fatal(msg, fields);
}

template <typename... Args>
void Tracef(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Root().Tracef(format, args...);
}
template <typename... Args>
void Debugf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Root().Debugf(format, args...);
}
template <typename... Args>
void Infof(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Root().Infof(format, args...);
}
template <typename... Args>
void Warnf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Root().Warnf(format, args...);
}
template <typename... Args>
void Errorf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Root().Errorf(format, args...);
}
template <typename... Args>
[[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Root().Fatalf(format, args...);
}

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_LOG_H_
