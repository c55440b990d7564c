#include "brimwire/socketcore/resolver.h"

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vornal::socketcore {
namespace {

// Lookup threads alive in the process, abandoned ones included.
std::atomic<int> lookup_threads{0};

Resolved TryAgainLater(const char* why) {
  Resolved failed;
  failed.code = EAI_AGAIN;
  failed.error = why;
  return failed;
}

struct PendingLookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  Resolved result;
};

}  // namespace

Resolved Resolve(const std::string& host, const std::string& service, int64_t deadline_ns,
                 bool passive) {
  // A lookup that a run abandons at its deadline keeps its thread for as long as the name
  // server takes; past the bound, lookups are refused until some of those end.
  if (lookup_threads.fetch_add(1) >= kMaxLookupThreads) {
    lookup_threads.fetch_sub(1);
    return TryAgainLater("too many name lookups at once: try again later");
  }
  auto lookup = std::make_shared<PendingLookup>();
  auto run = [lookup, host, service, passive] {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    Resolved result;
    result.code = getaddrinfo(host.empty() && passive ? nullptr : host.c_str(),
                              service.empty() ? nullptr : service.c_str(), &hints, &list);
    if (result.code != 0) {
      result.error = gai_strerror(result.code);
    } else {
      for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage storage;
        std::memset(&storage, 0, sizeof(storage));
        std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
        result.addresses.push_back(storage);
      }
      freeaddrinfo(list);
    }
    {
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->result = std::move(result);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }
    lookup_threads.fetch_sub(1);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    lookup_threads.fetch_sub(1);
    // Resolving here instead would wait past the run's deadline as long as the lookup lasts.
    return TryAgainLater("no thread could be started for the name lookup: try again later");
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (deadline_ns == 0) {
    lookup->done_cv.wait(lock, [&lookup] { return lookup->done; });
  } else {
    const auto deadline =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
    if (!lookup->done_cv.wait_until(lock, deadline, [&lookup] { return lookup->done; })) {
      Resolved cut;
      cut.cut = true;
      return cut;
    }
  }
  return std::move(lookup->result);
}

}  // namespace vornal::socketcore
