#include "cmd/api/storage/mongo/client_pool.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/mongo/command_monitor.h"
#include "cmd/api/storage/mongo/driver.h"
#include "internal/sched/caller.h"
#include "internal/sched/timer_thread.h"

namespace vornal::mongo {
namespace {

// libmongoc reports durations in microseconds.
double Seconds(std::int64_t micros) { return static_cast<double>(micros) / 1e6; }

void OnSucceeded(const mongoc_apm_command_succeeded_t* event) {
  auto* monitor = static_cast<CommandMonitor*>(mongoc_apm_command_succeeded_get_context(event));
  monitor->RecordSuccess(mongoc_apm_command_succeeded_get_command_name(event),
                         Seconds(mongoc_apm_command_succeeded_get_duration(event)));
}

void OnFailed(const mongoc_apm_command_failed_t* event) {
  auto* monitor = static_cast<CommandMonitor*>(mongoc_apm_command_failed_get_context(event));
  monitor->RecordFailure(mongoc_apm_command_failed_get_command_name(event),
                         Seconds(mongoc_apm_command_failed_get_duration(event)));
}

// The password as written in the URL and as the driver decoded it.
std::vector<std::string> SecretsOf(std::string_view url, const mongoc_uri_t* uri) {
  std::vector<std::string> secrets;
  if (const char* password = mongoc_uri_get_password(uri); password != nullptr) {
    secrets.emplace_back(password);
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = rest.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) secrets.emplace_back(userinfo.substr(colon + 1));
    }
  }
  return secrets;
}

// Wakes fibers whose wait for a client reached its end. Made on the first wait, kept to the
// end of the process (pools may be destroyed by static destructors).
sched::TimerService& WaitTimers() {
  static sched::TimerThread* const timers = new sched::TimerThread();
  return *timers;
}

}  // namespace

ScopedClient::ScopedClient(ScopedClient&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      client_(std::exchange(other.client_, nullptr)),
      user_(std::move(other.user_)) {}

ScopedClient& ScopedClient::operator=(ScopedClient&& other) noexcept {
  if (this != &other) {
    std::swap(pool_, other.pool_);
    std::swap(client_, other.client_);
    std::swap(user_, other.user_);
  }
  return *this;
}

ScopedClient::~ScopedClient() {
  if (pool_ != nullptr && client_ != nullptr) pool_->Return(client_, user_);
}

ClientPool::ClientPool(mongoc_client_pool_t* pool, CredentialScrubber scrubber,
                       std::int32_t checkout_wait_ms, std::int32_t max_pool_size)
    : pool_(pool),
      scrubber_(std::move(scrubber)),
      checkout_wait_ms_(checkout_wait_ms),
      user_share_(std::max<std::int32_t>(1, max_pool_size / 4)) {}

absl::StatusOr<std::unique_ptr<ClientPool>> ClientPool::Create(std::string_view url,
                                                               CommandMonitor* monitor) {
  InitDriver();
  const std::string text(url);
  // Until the URL is known, only the generic scrubbing applies.
  const CredentialScrubber generic;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (uri == nullptr) {
    return absl::InvalidArgumentError(generic.Scrub(error.message));
  }
  CredentialScrubber scrubber(SecretsOf(url, uri));
  std::int32_t checkout_wait_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_WAITQUEUETIMEOUTMS, 0);
  if (checkout_wait_ms <= 0) {
    checkout_wait_ms = kDefaultCheckoutWaitMs;
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_WAITQUEUETIMEOUTMS, checkout_wait_ms);
  }
  const std::int32_t max_pool_size =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kDefaultMaxPoolSize);
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return absl::InvalidArgumentError(scrubber.Scrub(error.message));
  // Version 2 reports server errors in their own domain, with the server's codes.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  if (monitor != nullptr) {
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_succeeded_cb(callbacks, &OnSucceeded);
    mongoc_apm_set_command_failed_cb(callbacks, &OnFailed);
    mongoc_client_pool_set_apm_callbacks(pool, callbacks, monitor);
    mongoc_apm_callbacks_destroy(callbacks);
  }
  return std::unique_ptr<ClientPool>(
      new ClientPool(pool, std::move(scrubber), checkout_wait_ms, max_pool_size));
}

ClientPool::~ClientPool() { mongoc_client_pool_destroy(pool_); }

absl::StatusOr<ScopedClient> ClientPool::Acquire() const {
  const std::string_view user = sched::CurrentCaller();
  // The driver's own pop would block the thread; this pool takes a client only when one is
  // free and otherwise waits for a return on a Condition, which parks a fiber.
  const sched::Condition::Clock::time_point deadline =
      sched::Condition::Clock::now() + std::chrono::milliseconds(checkout_wait_ms_);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    const auto held = user.empty() ? held_.end() : held_.find(user);
    const bool within_share = held == held_.end() || held->second < user_share_;
    if (within_share) {
      if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool_); client != nullptr) {
        if (!user.empty()) ++held_[std::string(user)];
        return ScopedClient(this, client, std::string(user));
      }
    }
    const std::uint64_t seen = returns_;
    if (!returned_.WaitUntil(lock, WaitTimers(), deadline,
                             [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return returns_ != seen; })) {
      return absl::UnavailableError(absl::StrCat(
          "No MongoDB client of the pool became free within ", checkout_wait_ms_, " ms"));
    }
  }
}

void ClientPool::Return(mongoc_client_t* client, const std::string& user) const {
  mongoc_client_pool_push(pool_, client);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!user.empty()) {
      const auto held = held_.find(user);
      if (held != held_.end() && --held->second <= 0) held_.erase(held);
    }
    ++returns_;
  }
  returned_.NotifyAll();
}

}  // namespace vornal::mongo
