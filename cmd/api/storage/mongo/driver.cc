#include "cmd/api/storage/mongo/driver.h"

#include <mongoc/mongoc.h>

#include <mutex>
#include <string>

#include "cmd/api/storage/mongo/error.h"
#include "pkg/log/log.h"

namespace vornal::mongo {
namespace {

void LogDriverMessage(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  const std::string text = StripUrlUserInfo(message == nullptr ? "" : message);
  const std::string_view where = domain == nullptr ? "" : domain;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      log::Error(text, {{"domain", where}});
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      log::Warn(text, {{"domain", where}});
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      log::Debug(text, {{"domain", where}});
      break;
    default:
      log::Trace(text, {{"domain", where}});
      break;
  }
}

}  // namespace

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, []() {
    // The handler first: initialization itself may warn (shared-memory counters that cannot
    // be had), and such a line must come out in the process's own log format.
    mongoc_log_set_handler(&LogDriverMessage, nullptr);
    mongoc_init();
    // Tracing output would carry whole commands, documents included.
    mongoc_log_trace_disable();
  });
}

}  // namespace vornal::mongo
