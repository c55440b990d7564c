#include "pkg/log/captured_log.h"

#include "pkg/log/log.h"

namespace vornal::log {

CapturedLog::CapturedLog() : CapturedLog(Root()) {}

CapturedLog::CapturedLog(Logger& logger) : logger_(logger), previous_(logger.sink()) {
  logger_.SetSink(this);
}

CapturedLog::~CapturedLog() { logger_.SetSink(previous_); }

void CapturedLog::Write(std::string_view line) {
  absl::MutexLock lock(&mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturedLog::Lines() const {
  absl::MutexLock lock(&mu_);
  return lines_;
}

bool CapturedLog::Contains(std::string_view text) const {
  absl::MutexLock lock(&mu_);
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vornal::log
