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
#include "cmd/api/storage/mongo/unbuffered_stream.h"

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

// The clients' shares: the standard shape, except that a pool of two or more keeps one client
// in reserve however small it is, so that a credential check never waits behind the callers.
budget::FairShare::Config ShareOf(std::int32_t max_pool_size) {
  const size_t clients = static_cast<size_t>(std::max<std::int32_t>(1, max_pool_size));
  return budget::FairShare::Shaped(clients, /*min_reserve=*/1);
}

}  // namespace

ScopedClient::ScopedClient(ScopedClient&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      client_(std::exchange(other.client_, nullptr)),
      holder_(other.holder_) {}

ScopedClient& ScopedClient::operator=(ScopedClient&& other) noexcept {
  if (this != &other) {
    std::swap(pool_, other.pool_);
    std::swap(client_, other.client_);
    std::swap(holder_, other.holder_);
  }
  return *this;
}

ScopedClient::~ScopedClient() {
  if (pool_ != nullptr && client_ != nullptr) pool_->Return(client_, holder_);
}

ClientPool::ClientPool(mongoc_client_pool_t* pool, CredentialScrubber scrubber,
                       std::int32_t checkout_wait_ms, std::int32_t max_pool_size)
    : pool_(pool),
      scrubber_(std::move(scrubber)),
      checkout_wait_ms_(checkout_wait_ms),
      share_(ShareOf(max_pool_size)) {}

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
  const budget::HolderId holder = budget::CurrentHolder();
  // The driver's own pop would block the thread; the share's wait parks a fiber.
  if (!share_.Acquire(
          holder, 1,
          budget::FairShare::Clock::now() + std::chrono::milliseconds(checkout_wait_ms_))) {
    return absl::UnavailableError(absl::StrCat("No MongoDB client of the pool became free within ",
                                               checkout_wait_ms_, " ms"));
  }
  // Every client checked out holds a unit, so a granted one is free in the driver's pool.
  mongoc_client_t* client = mongoc_client_pool_try_pop(pool_);
  if (client == nullptr) {
    share_.Release(holder);
    return absl::UnavailableError("The MongoDB pool made no client");
  }
  OpenUnbufferedStreams(client);
  return ScopedClient(this, client, holder);
}

void ClientPool::Return(mongoc_client_t* client, budget::HolderId holder) const {
  // Back in the driver's pool before its unit is granted again.
  mongoc_client_pool_push(pool_, client);
  share_.Release(holder);
}

}  // namespace vornal::mongo
