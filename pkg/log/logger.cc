#include "pkg/log/logger.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "pkg/log/cut.h"
#include "pkg/log/format.h"
#include "pkg/log/repeat_gate.h"

namespace vornal::log {

struct Logger::State {
  explicit State(Sink& sink) : own_sink(sink), sink(&sink), zone(absl::LocalTimeZone()) {}

  Sink& own_sink;
  std::atomic<Level> level{Level::kInfo};
  std::atomic<bool> timestamps{true};
  std::atomic<Sink*> sink;
  std::atomic<size_t> max_value_bytes{0};
  std::atomic<size_t> max_message_bytes{0};
  // Set once at start-up, before other threads log; null when repeats are not folded.
  std::unique_ptr<RepeatGate> gate;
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

void Logger::SetValueLimits(size_t max_value_bytes, size_t max_message_bytes) {
  state_->max_value_bytes.store(max_value_bytes, std::memory_order_relaxed);
  state_->max_message_bytes.store(max_message_bytes, std::memory_order_relaxed);
}

void Logger::FoldRepeats(absl::Duration interval) {
  state_->gate = std::make_unique<RepeatGate>(interval);
}

void Logger::ReportHeld(bool all) const {
  if (state_->gate == nullptr) return;
  for (const RepeatGate::Held& held : state_->gate->TakeHeld(absl::Now(), all)) {
    if (!Enabled(held.level)) continue;
    WriteLine(held.level, held.msg, {}, /*with_own_fields=*/false, held.count);
  }
}

void Logger::ReportDropped(uint64_t count) const {
  if (count == 0 || !Enabled(Level::kWarning)) return;
  WriteLine(Level::kWarning, "Dropped log lines: the log's output fell behind", {{"count", count}},
            /*with_own_fields=*/false, 0);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  std::string cut_msg;
  msg = CutValue(msg, state_->max_message_bytes.load(std::memory_order_relaxed), cut_msg);
  uint64_t held_before = 0;
  if (level == Level::kFatal) {
    ReportHeld(/*all=*/true);
  } else if (state_->gate != nullptr && static_cast<int>(level) <= static_cast<int>(Level::kInfo)) {
    const RepeatGate::Verdict verdict = state_->gate->Admit(level, msg, absl::Now());
    if (!verdict.write) return;
    held_before = verdict.held_before;
  }
  WriteLine(level, msg, fields, /*with_own_fields=*/true, held_before);
  if (level == Level::kFatal) {
    sink()->Flush();
    std::_Exit(1);
  }
}

void Logger::WriteLine(Level level, std::string_view msg, std::initializer_list<Field> fields,
                       bool with_own_fields, uint64_t held_before) const {
  const size_t max_value = state_->max_value_bytes.load(std::memory_order_relaxed);
  // Text of the entry's own fields and of cut values, alive until the line is written.
  // Reserved up front: the views taken below must not move.
  std::vector<std::string> values;
  values.reserve(fields_.size() + 2 * fields.size() + 1);
  std::vector<FieldText> texts;
  texts.reserve(fields_.size() + fields.size() + 1);
  const auto add = [&](std::string_view key, std::string_view value) {
    if (max_value != 0 && value.size() > max_value) {
      values.emplace_back();
      value = CutValue(value, max_value, values.back());
    }
    texts.emplace_back(key, value);
  };
  if (with_own_fields) {
    for (const auto& [key, value] : fields_) add(key, value);
  }
  for (const Field& field : fields) {
    values.push_back(field.ValueText());
    add(field.key(), values.back());
  }
  if (held_before > 0) {
    values.push_back(absl::StrCat(held_before));
    texts.emplace_back("held_back", values.back());
  }
  std::optional<std::string> timestamp;
  if (state_->timestamps.load(std::memory_order_relaxed)) {
    timestamp = FormatTimestamp(absl::Now(), state_->zone);
  }
  sink()->Write(FormatLine(timestamp, level, msg, std::move(texts)));
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) const {
  Log(Level::kFatal, msg, fields);
  std::_Exit(1);  // not reached; Log() ends the process
}

}  // namespace vornal::log
