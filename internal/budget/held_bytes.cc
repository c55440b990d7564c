#include "internal/budget/held_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "internal/budget/peer_address.h"

namespace vornal::budget {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// A wait checks its stop condition at least this often: a cancelled call or a closed
// connection does not notify the budget.
constexpr std::chrono::milliseconds kStopCheck(100);

}  // namespace

HeldBytes::HeldBytes(Config config) : config_(config) {}

HeldBytes& HeldBytes::Process() {
  static HeldBytes* const process = new HeldBytes(Config{.total = DefaultTotal()});
  return *process;
}

size_t HeldBytes::DefaultTotal() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const size_t physical =
      pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size) : 0;
  return std::clamp<size_t>(physical / 8, 256 * kMiB, 4096 * kMiB);
}

void HeldBytes::Configure(Config config) {
  const std::lock_guard<std::mutex> lock(mu_);
  config_ = config;
}

size_t HeldBytes::total() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return config_.total;
}

size_t HeldBytes::owner_share() const { return total() / 4; }

size_t HeldBytes::connection_share() const { return total() / 8; }

absl::Duration HeldBytes::hold_timeout() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return config_.hold_timeout;
}

sched::TimerService* HeldBytes::timers() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return config_.timers;
}

size_t HeldBytes::held() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t HeldBytes::HeldBy(std::string_view owner) const {
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = owners_.find(std::string(owner));
  return it == owners_.end() ? 0 : it->second;
}

size_t HeldBytes::TakePeak() {
  const std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(peak_, held_);
}

bool HeldBytes::FitsLocked(const std::string& owner, const std::string& connection,
                           size_t more) const {
  const auto o = owners_.find(owner);
  const size_t by_owner = o == owners_.end() ? 0 : o->second;
  const auto c = connections_.find(connection);
  const size_t by_connection = c == connections_.end() ? 0 : c->second;
  const size_t total = config_.total;
  if (by_owner != 0 && by_owner + more > total / 4) return false;
  if (by_connection != 0 && by_connection + more > total / 8) return false;
  // The floor: an owner that holds little is not kept waiting by the others' bytes.
  return held_ + more <= total || by_owner + more <= total / 64;
}

bool HeldBytes::WithinSharesLocked(const std::string& owner, const std::string& connection) const {
  const auto o = owners_.find(owner);
  const auto c = connections_.find(connection);
  return (o == owners_.end() || o->second <= config_.total / 4) &&
         (c == connections_.end() || c->second <= config_.total / 8);
}

bool HeldBytes::HeldFitsLocked(const std::string& owner, const std::string& connection) const {
  const auto o = owners_.find(owner);
  const size_t by_owner = o == owners_.end() ? 0 : o->second;
  const auto c = connections_.find(connection);
  const size_t by_connection = c == connections_.end() ? 0 : c->second;
  const size_t total = config_.total;
  if (by_owner > total / 4 || by_connection > total / 8) return false;
  return held_ <= total || by_owner <= total / 64;
}

void HeldBytes::AddLocked(const std::string& owner, const std::string& connection, size_t n) {
  if (n == 0) return;
  held_ += n;
  peak_ = std::max(peak_, held_);
  owners_[owner] += n;
  connections_[connection] += n;
}

void HeldBytes::SubLocked(const std::string& owner, const std::string& connection, size_t n) {
  if (n == 0) return;
  held_ -= n;
  if (auto o = owners_.find(owner); o != owners_.end() && (o->second -= n) == 0) owners_.erase(o);
  if (auto c = connections_.find(connection); c != connections_.end() && (c->second -= n) == 0) {
    connections_.erase(c);
  }
  if (waiters_ != 0) released_.NotifyAll();
}

bool HeldBytes::WaitLocked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                           const std::function<bool()>& stop, const std::function<bool()>& ready) {
  sched::TimerService* const timers = config_.timers;
  ++waiters_;
  bool done = ready();
  while (!done && Clock::now() < deadline) {
    if (stop && stop()) break;
    const Clock::time_point until = std::min(deadline, Clock::now() + kStopCheck);
    if (timers != nullptr) {
      released_.WaitUntil(lock, *timers, until, ready);
    } else {
      // No timer service to wake a parked fiber: wait as a thread does.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
    done = ready();
  }
  --waiters_;
  return done;
}

HeldCharge::HeldCharge(HeldBytes& budget, std::string owner, std::string connection)
    : budget_(&budget), owner_(std::move(owner)), connection_(std::move(connection)) {}

HeldCharge::~HeldCharge() {
  if (budget_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  budget_->SubLocked(owner_, connection_, bytes_);
  bytes_ = 0;
}

size_t HeldCharge::bytes() const {
  if (budget_ == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  return bytes_;
}

bool HeldCharge::TryResize(size_t n) {
  if (budget_ == nullptr) return true;
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  if (n <= bytes_) {
    budget_->SubLocked(owner_, connection_, bytes_ - n);
  } else {
    if (!budget_->FitsLocked(owner_, connection_, n - bytes_)) return false;
    budget_->AddLocked(owner_, connection_, n - bytes_);
  }
  bytes_ = n;
  return true;
}

bool HeldCharge::ResizeWithin(size_t n, Clock::time_point deadline,
                              const std::function<bool()>& stop) {
  if (budget_ == nullptr) return true;
  std::unique_lock<std::mutex> lock(budget_->mu_);
  const auto fits = [this, n]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return n <= bytes_ || budget_->FitsLocked(owner_, connection_, n - bytes_);
  };
  if (!budget_->WaitLocked(lock, deadline, stop, fits)) return false;
  if (n <= bytes_) {
    budget_->SubLocked(owner_, connection_, bytes_ - n);
  } else {
    budget_->AddLocked(owner_, connection_, n - bytes_);
  }
  bytes_ = n;
  return true;
}

bool HeldCharge::GrowWithin(size_t n, Clock::time_point deadline,
                            const std::function<bool()>& stop) {
  if (budget_ == nullptr || n == 0) return true;
  std::unique_lock<std::mutex> lock(budget_->mu_);
  const auto fits = [this, n]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return budget_->FitsLocked(owner_, connection_, n);
  };
  if (!budget_->WaitLocked(lock, deadline, stop, fits)) return false;
  budget_->AddLocked(owner_, connection_, n);
  bytes_ += n;
  return true;
}

bool HeldCharge::Fits() const {
  if (budget_ == nullptr) return true;
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  return budget_->HeldFitsLocked(owner_, connection_);
}

void HeldCharge::Add(size_t n) {
  if (budget_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  budget_->AddLocked(owner_, connection_, n);
  bytes_ += n;
}

void HeldCharge::Release(size_t n) {
  if (budget_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  n = std::min(n, bytes_);
  budget_->SubLocked(owner_, connection_, n);
  bytes_ -= n;
}

bool HeldCharge::WaitWithinShares(Clock::time_point deadline, const std::function<bool()>& stop) {
  if (budget_ == nullptr) return true;
  std::unique_lock<std::mutex> lock(budget_->mu_);
  return budget_->WaitLocked(lock, deadline, stop, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return bytes_ == 0 || budget_->WithinSharesLocked(owner_, connection_);
  });
}

void HeldCharge::SetOwner(std::string owner) {
  if (budget_ == nullptr) {
    owner_ = std::move(owner);
    return;
  }
  const std::lock_guard<std::mutex> lock(budget_->mu_);
  if (owner == owner_) return;
  const size_t bytes = bytes_;
  budget_->SubLocked(owner_, connection_, bytes);
  owner_ = std::move(owner);
  budget_->AddLocked(owner_, connection_, bytes);
}

std::string HeldOwnerOfAddress(std::string_view remote_address) {
  // One holder's share whatever port or host of its /64 it comes from, as every share counts it.
  return std::string("address ").append(PeerShareKey(remote_address));
}

std::string HeldOwnerOfAccount(std::string_view account_id) {
  return std::string("account ").append(account_id);
}

}  // namespace vornal::budget
