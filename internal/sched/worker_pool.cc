#include "internal/sched/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/sched/caller.h"
#include "internal/sched/spin_budget.h"
#include "internal/sched/task_guard.h"
#include "pkg/util/stack_guard.h"

namespace vornal::sched {

// One thread of the pool. While idle it sits in idle_ and waits on `wake`
// for Submit to hand it a task.
struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  std::condition_variable wake;
  // Guarded by the pool's mutex_.
  Task task;
  bool has_task = false;
  // Sleeping on `wake` (rather than spinning): Submit must notify.
  bool parked = false;
  // Mirrors has_task for the spinning worker, which reads it without the
  // lock; set after `task` was stored.
  std::atomic<bool> ready{false};
};

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  for (Worker* worker : idle_) worker->wake.notify_one();
  all_done_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return threads_ == 0; });
}

namespace {

// A task runs as the caller that submitted it, so that what a handler hands on still counts
// in its user's shares.
void CarryCaller(WorkerPool::Task& task) {
  CallerId caller = CaptureCaller();
  if (caller == nullptr) return;
  task = [caller = std::move(caller), task = std::move(task)]() mutable {
    const CallerScope scope(std::move(caller));
    std::move(task)();
  };
}

}  // namespace

void WorkerPool::Submit(Task task) {
  CarryCaller(task);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!Hand(task, lock)) backlog_.push_back(std::move(task));
}

bool WorkerPool::TrySubmit(Task task) {
  CarryCaller(task);
  std::unique_lock<std::mutex> lock(mutex_);
  return Hand(task, lock);
}

bool WorkerPool::TryHand(Task& task) {
  CarryCaller(task);
  std::unique_lock<std::mutex> lock(mutex_);
  return Hand(task, lock);
}

bool WorkerPool::Hand(Task& task, std::unique_lock<std::mutex>& lock) {
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    worker->has_task = true;
    worker->ready.store(true, std::memory_order_release);
    bool parked = worker->parked;
    // The worker cannot end while it has a task, so waking it after the
    // unlock is safe.
    lock.unlock();
    if (parked) worker->wake.notify_one();
    return true;
  }
  return StartThread(task);
}

bool WorkerPool::StartThread(Task& task) {
  if (options_.max_threads > 0 && threads_ >= options_.max_threads) return false;
  auto* worker = new Worker;
  worker->pool = this;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, options_.stack_size);
  pthread_attr_setguardsize(&attr, util::kStackGuardBytes);
  worker->task = std::move(task);
  worker->has_task = true;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerPool::ThreadMain, worker);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    task = std::move(worker->task);
    delete worker;
    return false;
  }
  ++threads_;
  return true;
}

void* WorkerPool::ThreadMain(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  worker->pool->Run(worker);
  return nullptr;
}

void WorkerPool::Run(Worker* worker) {
  const auto idle_timeout = absl::ToChronoMilliseconds(options_.idle_timeout);
  const auto spin = absl::ToChronoNanoseconds(options_.spin);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (worker->has_task) {
      Task task = std::move(worker->task);
      worker->task = nullptr;
      worker->has_task = false;
      worker->ready.store(false, std::memory_order_relaxed);
      lock.unlock();
      // A task that throws loses its own work only: the thread goes on to the next one.
      RunGuarded("worker pool task", [&task] { std::move(task)(); });
      // The task's captures go before the lock is taken again.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (!backlog_.empty()) {
      worker->task = std::move(backlog_.front());
      worker->has_task = true;
      backlog_.pop_front();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(worker);
    if (spin.count() > 0 && SpinBudget::TryAcquire()) {
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + spin;
      // Reading the clock costs more than a pause: look at it now and then.
      for (unsigned i = 1; !worker->ready.load(std::memory_order_acquire); ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      SpinBudget::Release();
      lock.lock();
      if (worker->has_task) continue;
    }
    worker->parked = true;
    bool woken = worker->wake.wait_for(lock, idle_timeout,
                                       [this, worker]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
                                         return worker->has_task || stopping_;
                                       });
    worker->parked = false;
    if (!worker->has_task) {
      // Timed out or stopping: leave the idle list and end.
      idle_.erase(std::find(idle_.begin(), idle_.end(), worker));
      if (woken && !backlog_.empty()) continue;
      break;
    }
  }
  delete worker;
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

size_t WorkerPool::ThreadCountForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

size_t WorkerPool::IdleCountForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace vornal::sched
