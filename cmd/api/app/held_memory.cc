#include "cmd/api/app/held_memory.h"

#include <gperftools/malloc_extension.h>

#include <chrono>
#include <memory>

#include "cmd/api/settings/settings.h"
#include "internal/budget/held_bytes.h"

namespace vornal::app {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// How often the held bytes are looked at, and the least time between two releases (a
// release walks the allocator's free lists under its lock).
constexpr absl::Duration kMemoryCheck = absl::Seconds(1);
constexpr std::chrono::seconds kReleaseGap(3);
// Free pages the allocator may keep mapped for reuse before they are handed back. Buffers that
// the budget does not see (the store driver's, the allocator's own) free pages too.
constexpr size_t kKeptFreeBytes = 32 * kMiB;

// The allocator's free pages that are still mapped.
size_t FreeMappedBytes() {
  size_t bytes = 0;
  if (!MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes)) {
    return 0;
  }
  return bytes;
}

struct MemoryReturn {
  // A release is due: the held bytes were high since the last one.
  bool due = false;
  std::chrono::steady_clock::time_point last_release{};
};

}  // namespace

void ConfigureHeldBytes(sched::TimerService& timers) {
  const size_t mib = settings::GetUint16("max-held-mib");
  budget::HeldBytes::Process().Configure({
      .total = mib == 0 ? budget::HeldBytes::DefaultTotal() : mib * kMiB,
      .timers = &timers,
      .hold_timeout = absl::Seconds(settings::GetUint16("write-timeout-secs")),
  });
}

void StartMemoryReturn(sched::PeriodicWork& work, sched::TimerService& timers,
                       sched::WorkerPool& pool) {
  auto state = std::make_shared<MemoryReturn>();
  work.Start(timers, pool, kMemoryCheck, [state] {
    budget::HeldBytes& held = budget::HeldBytes::Process();
    // A wait that the releases since it began did not serve: answers stalled since are taken
    // back for it too.
    held.ReclaimForWaiters();
    if (held.TakePeak() >= held.total() / 8) state->due = true;
    const auto now = std::chrono::steady_clock::now();
    if (now - state->last_release < kReleaseGap) return;
    // A burst that ended after the last release (or was never counted as held) leaves its
    // pages free but mapped: they go back too.
    if (!state->due && FreeMappedBytes() < kKeptFreeBytes) return;
    // The process links tcmalloc, which keeps freed pages for reuse; after a flood those
    // would stay resident.
    MallocExtension::instance()->ReleaseFreeMemory();
    // A release while callers still hold much leaves the pages that their bytes free later:
    // one more release follows once they hold little, whatever the allocator keeps mapped.
    state->due = held.held() >= held.total() / 8;
    state->last_release = now;
  });
}

}  // namespace vornal::app
