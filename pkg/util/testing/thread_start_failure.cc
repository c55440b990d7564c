/*
 * Replaces pthread_create with one that fails or forwards to the real function, depending on a
 * process-wide flag that ThreadStartFailure sets and clears.
 */
#include "pkg/util/testing/thread_start_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> failing{false};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (failing.load()) return EAGAIN;
  // RTLD_NEXT searches behind this definition; a plain lookup could find this function again and
  // recurse.
  static const auto real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}

namespace vornal::util::testing {

ThreadStartFailure::ThreadStartFailure() { failing.store(true); }

ThreadStartFailure::~ThreadStartFailure() { failing.store(false); }

}  // namespace vornal::util::testing
