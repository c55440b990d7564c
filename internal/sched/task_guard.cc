/*
 * Stops an exception at the top of a task and logs the task's name with the exception's demangled
 * type.
 */
#include "internal/sched/task_guard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "pkg/log/log.h"

namespace vornal::sched {

std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free must release it; if it fails,
  // the mangled name is returned.
  const std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && readable != nullptr ? std::string(readable.get()) : type->name();
}

void RunGuarded(std::string_view what, absl::FunctionRef<void()> body) noexcept {
  try {
    body();
  } catch (...) {
    // Logging may itself fail (out of memory): then the line is lost, not the process.
    try {
      // Still inside the outer catch, where the body's exception is the current one.
      log::Error("A pool task ended by an exception; the pool goes on",
                 {{"task", what}, {"exception", CurrentExceptionType()}});
    } catch (...) {
    }
  }
}

}  // namespace vornal::sched
