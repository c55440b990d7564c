#include "internal/net/testing/stack_use.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace vornal::net::testing {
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

}  // namespace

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

}  // namespace vornal::net::testing
