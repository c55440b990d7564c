#include "internal/sched/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {
namespace {

// Guard pages marked inside a mapping (Linux 6.13); older kernels refuse the advice.
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

constexpr size_t kGuardSize = Fiber::kGuardSize;
constexpr size_t kStride = Fiber::kStackSize + kGuardSize;
// Kept below a parked fiber's frames: the context switch's own frames (a few hundred bytes)
// lie there. Every page kept costs a page per parked stream.
constexpr size_t kParkMargin = 4 * 1024;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Whether a page of [begin, end) (page-aligned) is in memory; true when the kernel cannot say.
bool AnyResident(uintptr_t begin, uintptr_t end) {
  const uintptr_t page = PageSize();
  unsigned char resident[64];
  for (uintptr_t at = begin; at < end;) {
    const size_t pages = std::min<size_t>(std::size(resident), (end - at) / page);
    if (::mincore(reinterpret_cast<void*>(at), pages * page, resident) != 0) return true;
    for (size_t i = 0; i < pages; ++i) {
      if ((resident[i] & 1) != 0) return true;
    }
    at += pages * page;
  }
  return false;
}

// Hands the whole pages of [from, to) back to the kernel; they read as zeros when touched
// again. Nothing when `to` is not above `from`.
//
// Most parks find nothing below the parked frames to give back, yet discarding even untouched
// pages has the kernel interrupt every processor that runs a thread of this process to flush
// its TLB: at 10,000 parked streams that was half of the server's CPU. Asking first only walks
// the page tables.
void Discard(uintptr_t from, uintptr_t to) {
  const uintptr_t page = PageSize();
  const uintptr_t begin = (from + page - 1) & ~(page - 1);
  const uintptr_t end = to & ~(page - 1);
  if (end > begin && AnyResident(begin, end)) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
}

uintptr_t Address(const char* p) { return reinterpret_cast<uintptr_t>(p); }

// The process's fiber stacks, like the allocator a process has one of: slabs are mapped as
// needed and never unmapped; a freed stack goes back to the free list with its pages
// discarded, but for the few kept warm.
class StackSlabs {
 public:
  // The low end of a free stack, or null when no slab could be mapped.
  char* Take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!warm_.empty()) {
        char* low = warm_.back();
        warm_.pop_back();
        ++in_use_;
        return low;
      }
      if (!free_.empty()) {
        char* low = free_.back();
        free_.pop_back();
        ++in_use_;
        return low;
      }
    }
    char* slab = MapSlab();
    if (slab == nullptr) return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = Fiber::kStacksPerSlab; i-- > 1;) {
      free_.push_back(slab + i * kStride + kGuardSize);
    }
    ++in_use_;
    return slab + kGuardSize;
  }

  void Give(char* low) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --in_use_;
      if (warm_.size() < kWarmStacks) {
        warm_.push_back(low);
        return;
      }
    }
    Discard(Address(low), Address(low) + Fiber::kStackSize);
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(low);
  }

  size_t InUse() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return in_use_;
  }

 private:
  static char* MapSlab() {
    const size_t size = Fiber::kStacksPerSlab * kStride;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* slab = static_cast<char*>(mapped);
    // A huge page would make one stack's first touch resident for its neighbours too.
    ::madvise(slab, size, MADV_NOHUGEPAGE);
    for (size_t i = 0; i < Fiber::kStacksPerSlab; ++i) {
      char* guard = slab + i * kStride;
      if (::madvise(guard, kGuardSize, MADV_GUARD_INSTALL) == 0) continue;
      if (::mprotect(guard, kGuardSize, PROT_NONE) != 0) {
        ::munmap(slab, size);
        return nullptr;
      }
    }
    return slab;
  }

  // Stacks kept with their pages, taken first: a short request handler's fiber, which ends
  // within a slice or two, then costs no page faults and no discard, whose shootdown
  // interrupts every thread of the process. Their pages cost at most this many stacks.
  static constexpr size_t kWarmStacks = 32;

  std::mutex mutex_;
  std::vector<char*> warm_ ABSL_GUARDED_BY(mutex_);
  std::vector<char*> free_ ABSL_GUARDED_BY(mutex_);
  size_t in_use_ ABSL_GUARDED_BY(mutex_) = 0;
};

StackSlabs& Slabs() {
  static StackSlabs* const slabs = new StackSlabs;
  return *slabs;
}

// The stack allocator boost::context asks for: the stack was taken beforehand, and goes back
// to the slabs when the fiber's record is destroyed (on the context that runs after its end).
struct SlabStack {
  char* low;

  boost::context::stack_context allocate() {
    boost::context::stack_context context;
    context.size = Fiber::kStackSize;
    context.sp = low + Fiber::kStackSize;
    return context;
  }
  void deallocate(boost::context::stack_context& context) noexcept {
    Slabs().Give(static_cast<char*>(context.sp) - context.size);
  }
};

thread_local Fiber* current_fiber = nullptr;

}  // namespace

Fiber::Fiber(WorkerPool& pool, Body body, Blocking blocking)
    : pool_(pool), body_(std::move(body)), blocking_(blocking) {}

Fiber::~Fiber() = default;

bool Fiber::Start(WorkerPool& pool, Body body, Blocking blocking) {
  Fiber* fiber = Make(pool, body, blocking);
  if (fiber == nullptr) return false;
  fiber->Submit();
  return true;
}

bool Fiber::Run(WorkerPool& pool, Body& body, Blocking blocking, Host* host) {
  Fiber* fiber = Make(pool, body, blocking);
  if (fiber == nullptr) return false;
  fiber->host_ = host;
  fiber->RunSlice();
  return true;
}

Fiber* Fiber::Make(WorkerPool& pool, Body& body, Blocking blocking) {
  char* low = Slabs().Take();
  if (low == nullptr) return nullptr;
  auto* fiber = new Fiber(pool, std::move(body), blocking);
  fiber->stack_low_ = low;
  fiber->account_ = CaptureCaller();
  fiber->context_ = boost::context::fiber(std::allocator_arg, SlabStack{low},
                                          [fiber](boost::context::fiber&& caller) {
                                            fiber->caller_ = std::move(caller);
                                            std::move(fiber->body_)();
                                            // The body's captures end on the fiber, as a task's end
                                            // on its thread.
                                            fiber->body_ = nullptr;
                                            fiber->done_ = true;
                                            return std::move(fiber->caller_);
                                          });
  return fiber;
}

// Not inlined: after a Park the fiber may run on another thread, and the thread's own value
// must be read anew.
__attribute__((noinline)) Fiber* Fiber::Current() { return current_fiber; }

void Fiber::Submit() {
  pool_.Submit([this] { RunSlice(); });
}

void Fiber::Resume() {
  if (host_ != nullptr && waiting_) {
    host_->Resume([this] { RunSlice(); });
    return;
  }
  Submit();
}

void Fiber::RunSlice() {
  current_fiber = this;
  slice_began_ = std::chrono::steady_clock::now();
  slice_checks_ = 0;
  // The slice runs as the fiber's caller; the thread gets its own back when the slice ends.
  std::swap(caller_internal::ThreadSlot(), account_);
  context_ = std::move(context_).resume();
  std::swap(caller_internal::ThreadSlot(), account_);
  current_fiber = nullptr;
  if (done_) {
    delete this;
    return;
  }
  // Suspended in Park: nothing can resume the fiber before the state says parked.
  const absl::FunctionRef<void()>* release = std::exchange(release_, nullptr);
  if (parked_at_ != nullptr && Address(parked_at_) > Address(stack_low_) + kParkMargin) {
    Discard(Address(stack_low_), Address(parked_at_) - kParkMargin);
  }
  (*release)();
  // Told before anything can resume the fiber (the state still says parking, and a wake that
  // comes now is taken up below), so that the host sees the park before the resumption.
  if (host_ != nullptr && waiting_) host_->Parked();
  int expected = kParking;
  if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
    // A wake came while it parked.
    state_.store(kRunning, std::memory_order_relaxed);
    Resume();
  }
}

void Fiber::PrepareToPark() { state_.store(kParking, std::memory_order_release); }

void Fiber::Park(absl::FunctionRef<void()> release) {
  char marker;
  parked_at_ = &marker;
  waiting_ = true;
  release_ = &release;
  caller_ = std::move(caller_).resume();
}

void Fiber::YieldIfOverBudget() {
  Fiber* fiber = Current();
  if (fiber == nullptr) return;
  if (++fiber->slice_checks_ < kSliceChecks &&
      std::chrono::steady_clock::now() - fiber->slice_began_ < kSliceTime) {
    return;
  }
  fiber->Yield();
}

void Fiber::Yield() {
  PrepareToPark();
  // Woken as soon as it is suspended: the slice then submits the next one, which queues
  // behind the tasks already waiting for the pool.
  const auto requeue = [this] { Wake(); };
  const absl::FunctionRef<void()> release(requeue);
  // It runs again soon: its stack's pages are kept.
  parked_at_ = nullptr;
  waiting_ = false;
  release_ = &release;
  caller_ = std::move(caller_).resume();
}

void Fiber::Wake() {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kParked) {
      if (state_.compare_exchange_weak(state, kRunning, std::memory_order_acq_rel)) {
        Resume();
        return;
      }
    } else if (state == kParking) {
      if (state_.compare_exchange_weak(state, kWakePending, std::memory_order_acq_rel)) return;
    } else {
      return;
    }
  }
}

size_t Fiber::StacksInUseForTest() { return Slabs().InUse(); }

}  // namespace vornal::sched
