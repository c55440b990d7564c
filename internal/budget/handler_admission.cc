#include "internal/budget/handler_admission.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "internal/budget/fair_share.h"
#include "internal/sched/fiber.h"
#include "internal/sched/worker_pool.h"
#include "pkg/log/log.h"

namespace vornal::budget {

HandlerAdmission::HandlerAdmission(sched::WorkerPool& pool, Options options)
    : pool_(pool), options_(options), share_(FairShare::Shaped(options.max_running)) {}

bool HandlerAdmission::Submit(uint64_t caller, Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  Caller& entry = callers_[caller];
  if (running_ < options_.max_running && entry.waiting.empty() && MayRunLocked(entry)) {
    ++running_;
    ++entry.running;
    lock.unlock();
    sched::WorkerPool::Task run = [this, caller, task = std::move(task)]() mutable {
      Serve(caller, std::move(task));
    };
    if (pool_.TryHand(run)) return true;
    lock.lock();
    if (running_ > 1) {
      // No thread to be had now, but other handlers run: each gives its thread back when it
      // parks or ends, and the pool hands it this one then.
      lock.unlock();
      pool_.Submit(std::move(run));
      return true;
    }
    // None runs, so no thread will come free: refused.
    run = nullptr;
    Caller& again = callers_[caller];
    --again.running;
    if (!again.waiting.empty()) QueueTurn(caller, again, /*fresh=*/false);
    --running_;
    if (again.running == 0 && again.waiting.empty()) callers_.erase(caller);
    lock.unlock();
    LogRefused("no thread could be started for it");
    return false;
  }
  if (queued_ >= options_.max_queued ||
      !FairWaits(options_.max_queued, queued_, entry.waiting.size(), 1,
                 waiting_callers_ + (entry.waiting.empty() ? 1 : 0))) {
    const char* why = queued_ >= options_.max_queued ? "the queue of waiting requests is full"
                                                     : "its caller holds its share of the queue";
    if (entry.running == 0 && entry.waiting.empty()) callers_.erase(caller);
    lock.unlock();
    LogRefused(why);
    return false;
  }
  if (entry.waiting.empty()) {
    ++waiting_callers_;
    QueueTurn(caller, entry, /*fresh=*/true);
  }
  entry.waiting.push_back(std::move(task));
  ++queued_;
  return true;
}

// A handler's fiber's link to the admission: its waits give its place back.
class HandlerAdmission::Place final : public sched::Fiber::Host {
 public:
  Place(HandlerAdmission& admission, uint64_t caller) : admission_(admission), caller_(caller) {}
  void Parked() override { admission_.Parked(caller_); }
  void Resume(absl::AnyInvocable<void() &&> slice) override {
    admission_.Resume(caller_, std::move(slice));
  }

 private:
  HandlerAdmission& admission_;
  const uint64_t caller_;
};

namespace {

// Who takes the next waiting task when a handler ends: the thread that started it when the
// handler ended before that thread's first slice returned, else the fiber's last slice.
enum Handoff : int { kFirstSlice, kParkedAway, kEndedInFirstSlice };

}  // namespace

void HandlerAdmission::Serve(uint64_t caller, Task task) {
  std::vector<Task> resumed;
  while (true) {
    if (!RunOnFiber(caller, task)) return;
    bool more;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      more = Next(caller, task, resumed);
    }
    for (Task& slice : resumed) pool_.Submit(std::move(slice));
    resumed.clear();
    if (!more) return;
  }
}

void HandlerAdmission::Parked(uint64_t caller) {
  std::vector<Task> resumed;
  Task next;
  bool has_next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    has_next = Next(caller, next, resumed, /*parked=*/true);
  }
  StartAll(resumed, has_next, caller, next);
}

void HandlerAdmission::Resume(uint64_t caller, Task slice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ >= options_.max_running) {
      resuming_.push_back({caller, std::move(slice)});
      return;
    }
    ++running_;
  }
  pool_.Submit(std::move(slice));
}

void HandlerAdmission::StartAll(std::vector<Task>& resumed, bool has_next, uint64_t next_caller,
                                Task& next) {
  for (Task& slice : resumed) pool_.Submit(std::move(slice));
  if (!has_next) return;
  pool_.Submit([this, next_caller, next = std::move(next)]() mutable {
    Serve(next_caller, std::move(next));
  });
}

bool HandlerAdmission::RunOnFiber(uint64_t caller, Task& task) {
  auto handoff = std::make_shared<std::atomic<int>>(kFirstSlice);
  sched::Fiber::Body body = [this, caller, handoff, task = std::move(task)]() mutable {
    std::move(task)();
    // Its captures go before the next task runs.
    task = nullptr;
    int expected = kFirstSlice;
    if (handoff->compare_exchange_strong(expected, kEndedInFirstSlice, std::memory_order_acq_rel)) {
      return;
    }
    Ended(caller);
  };
  // The fiber's waits give its place back through `place`, which the body keeps alive.
  std::shared_ptr<Place> place;
  if (options_.parked_give_place) {
    place = std::make_shared<Place>(*this, caller);
    body = [place, body = std::move(body)]() mutable {
      std::move(body)();
      body = nullptr;
    };
  }
  if (!sched::Fiber::Run(pool_, body, sched::Fiber::Blocking::kInPlace, place.get())) {
    // No stack to be had: the handler holds its thread while it waits, as a task does.
    std::move(body)();
    return true;
  }
  int expected = kFirstSlice;
  return !handoff->compare_exchange_strong(expected, kParkedAway, std::memory_order_acq_rel);
}

void HandlerAdmission::Ended(uint64_t caller) {
  Task next;
  std::vector<Task> resumed;
  bool has_next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    has_next = Next(caller, next, resumed);
  }
  // Handed to a thread: the fiber's own thread is still inside the fiber's last slice.
  StartAll(resumed, has_next, caller, next);
}

bool HandlerAdmission::Next(uint64_t& caller, Task& task, std::vector<Task>& resumed, bool parked) {
  auto it = parked ? callers_.end() : callers_.find(caller);
  if (it != callers_.end()) {
    Caller& ended = it->second;
    --ended.running;
    if (!ended.waiting.empty()) {
      QueueTurn(caller, ended, /*fresh=*/false);
    } else if (ended.running == 0) {
      callers_.erase(it);
    }
  }
  --running_;
  // A woken handler has been admitted before: it goes on ahead of the new ones.
  while (!resuming_.empty() && running_ < options_.max_running) {
    Resuming& woken = resuming_.front();
    ++running_;
    resumed.push_back(std::move(woken.slice));
    resuming_.pop_front();
  }
  if (turns_.empty() || running_ >= options_.max_running) return false;
  // The rule grants less the more a caller runs: when the first in line may not run, nobody
  // may.
  const uint64_t id = std::get<2>(*turns_.begin());
  Caller& entry = callers_.find(id)->second;
  if (!MayRunLocked(entry)) return false;
  task = std::move(entry.waiting.front());
  entry.waiting.pop_front();
  --queued_;
  ++entry.running;
  ++running_;
  if (entry.waiting.empty()) {
    --waiting_callers_;
    LeaveTurns(id, entry);
  } else {
    QueueTurn(id, entry, /*fresh=*/true);
  }
  caller = id;
  return true;
}

bool HandlerAdmission::MayRunLocked(const Caller& caller) const {
  // Its own waiting tasks do not make it wait behind itself.
  const size_t others_waiting = waiting_callers_ - (caller.waiting.empty() ? 0 : 1);
  if (caller.running >= options_.caller_running) return false;
  // As if a place were free: whether one is, is the caller's of this to ask.
  const size_t running = std::min(running_, options_.max_running - 1);
  return FairGrants(share_, running, caller.running, 1, callers_.size(), others_waiting);
}

void HandlerAdmission::QueueTurn(uint64_t id, Caller& caller, bool fresh) {
  LeaveTurns(id, caller);
  if (fresh) caller.turn_seq = ++next_turn_seq_;
  caller.turn_running = caller.running;
  turns_.insert({caller.turn_running, caller.turn_seq, id});
}

void HandlerAdmission::LeaveTurns(uint64_t id, const Caller& caller) {
  turns_.erase({caller.turn_running, caller.turn_seq, id});
}

void HandlerAdmission::LogRefused(const char* why) {
  refused_since_log_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_refusal_log_ns_.load(std::memory_order_relaxed);
  if (now - last < int64_t{1'000'000'000} && last != 0) return;
  if (!last_refusal_log_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const uint64_t refused = refused_since_log_.exchange(0, std::memory_order_relaxed);
  log::Warn("Refused requests: every request thread is busy", {{"reason", why},
                                                               {"refused", refused},
                                                               {"maxRunning", options_.max_running},
                                                               {"maxQueued", options_.max_queued}});
}

size_t HandlerAdmission::RunningForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

size_t HandlerAdmission::QueuedForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

}  // namespace vornal::budget
