#ifndef VORNAL_PKG_UTIL_TESTING_THREAD_START_FAILURE_H_
#define VORNAL_PKG_UTIL_TESTING_THREAD_START_FAILURE_H_

namespace vornal::util::testing {

// While an object of this class lives, every thread that the process tries to start fails
// with EAGAIN, as at the system's limit on threads. A test executable that links this
// library starts threads through it (it defines pthread_create, which std::thread and every
// library of the process call; the real one is found behind it), so the code under test
// needs no seam of its own. Not nestable; for tests.
class ThreadStartFailure {
 public:
  ThreadStartFailure();
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
};

}  // namespace vornal::util::testing

#endif  // VORNAL_PKG_UTIL_TESTING_THREAD_START_FAILURE_H_
