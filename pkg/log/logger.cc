#include "pkg/log/logger.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "pkg/log/format.h"

namespace vornal::log {

struct Logger::State {
  explicit State(Sink& sink) : own_sink(sink), sink(&sink), zone(absl::LocalTimeZone()) {}

  Sink& own_sink;
  std::atomic<Level> level{Level::kInfo};
  std::atomic<bool> timestamps{true};
  std::atomic<Sink*> sink;
  const absl::TimeZone zone;
};

Logger::Logger(Sink& sink) : state_(std::make_shared<State>(sink)) {}

Logger::Logger(std::shared_ptr<State> state,
               std::vector<std::pair<std::string, std::string>> fields)
    : state_(std::move(state)), fields_(std::move(fields)) {}

Logger Logger::WithField(const Field& field) const { return WithFields({field}); }

Logger Logger::WithFields(std::initializer_list<Field> fields) const {
  std::vector<std::pair<std::string, std::string>> merged = fields_;
  merged.reserve(merged.size() + fields.size());
  for (const Field& field : fields) merged.emplace_back(field.key(), field.ValueText());
  return Logger(state_, std::move(merged));
}

void Logger::SetLevel(Level level) { state_->level.store(level, std::memory_order_relaxed); }

Level Logger::level() const { return state_->level.load(std::memory_order_relaxed); }

void Logger::SetTimestamps(bool on) { state_->timestamps.store(on, std::memory_order_relaxed); }

void Logger::SetSink(Sink* sink) {
  state_->sink.store(sink == nullptr ? &state_->own_sink : sink, std::memory_order_release);
}

Sink* Logger::sink() const { return state_->sink.load(std::memory_order_acquire); }

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) <= static_cast<int>(this->level());
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  // Text of the entry's own fields, alive until the line is written. Reserved up front: the
  // views taken below must not move.
  std::vector<std::string> values;
  values.reserve(fields.size());
  std::vector<FieldText> texts;
  texts.reserve(fields_.size() + fields.size());
  for (const auto& [key, value] : fields_) texts.emplace_back(key, value);
  for (const Field& field : fields) {
    values.push_back(field.ValueText());
    texts.emplace_back(field.key(), values.back());
  }
  std::optional<std::string> timestamp;
  if (state_->timestamps.load(std::memory_order_relaxed)) {
    timestamp = FormatTimestamp(absl::Now(), state_->zone);
  }
  sink()->Write(FormatLine(timestamp, level, msg, std::move(texts)));
  if (level == Level::kFatal) std::_Exit(1);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) const {
  Log(Level::kFatal, msg, fields);
  std::_Exit(1);  // not reached; Log() ends the process
}

}  // namespace vornal::log
