#include "internal/sched/testing/stack_use.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vornal::sched::testing {
namespace {

constexpr unsigned char kPaint = 0xa5;
constexpr size_t kGuard = 64 * 1024;

struct Job {
  absl::FunctionRef<void()> work;
};

void* RunJob(void* arg) {
  static_cast<Job*>(arg)->work();
  return nullptr;
}

uintptr_t guard_low = 0;
uintptr_t guard_high = 0;

void OnFault(int /*signal*/, siginfo_t* info, void* /*context*/) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  const bool in_guard = at >= guard_low && at < guard_high;
  const char* text = in_guard ? "fault in the stack guard\n" : "fault outside the stack guard\n";
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
  ::_exit(in_guard ? 3 : 4);
}

volatile bool descending = true;

// Frames of 16 KiB, then, once the stack's low end is near, one frame that reaches 8 KiB
// below it: past a guard of one page, into a guard of 64 KiB. Each touches only the lowest
// byte of its buffer (a variable-length array, which stack-clash probes cover as they cover
// fixed frames), as a function that fills a large buffer from its start does.
[[gnu::noinline]] void Descend(uintptr_t stack_low, int depth) {
  constexpr size_t kFrame = 16 * 1024;
  constexpr size_t kReach = 8 * 1024;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const size_t room = here - stack_low;
  const size_t size = room > 2 * kFrame ? kFrame : room + kReach;
  volatile char frame[size];  // NOLINT(runtime/arrays)
  frame[0] = static_cast<char>(depth);
  if (descending && room > 2 * kFrame) Descend(stack_low, depth + 1);
  frame[size - 1] = frame[0];
}

}  // namespace

void OverflowOnto(const char* low, const char* high) {
  guard_low = reinterpret_cast<uintptr_t>(low);
  guard_high = reinterpret_cast<uintptr_t>(high);
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof(alternate);
  if (::sigaltstack(&stack, nullptr) != 0) std::abort();
  struct sigaction action {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0 || ::sigaction(SIGBUS, &action, nullptr) != 0) {
    std::abort();
  }
  Descend(guard_high, 0);
  std::abort();
}

size_t StackBytesUsed(size_t stack_size, absl::FunctionRef<void()> work) {
  void* mapped = ::mmap(nullptr, kGuard + stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) std::abort();
  auto* base = static_cast<unsigned char*>(mapped);
  if (::mprotect(base, kGuard, PROT_NONE) != 0) std::abort();
  unsigned char* low = base + kGuard;
  std::memset(low, kPaint, stack_size);

  Job job{work};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, low, stack_size);
  pthread_t thread;
  if (pthread_create(&thread, &attr, RunJob, &job) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  size_t untouched = 0;
  while (untouched < stack_size && low[untouched] == kPaint) ++untouched;
  ::munmap(mapped, kGuard + stack_size);
  return stack_size - untouched;
}

}  // namespace vornal::sched::testing
