#include "internal/net/handler_admission.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "gtest/gtest.h"
#include "internal/net/condition.h"
#include "internal/net/offload.h"
#include "internal/net/request.h"
#include "internal/net/testing/gate.h"
#include "internal/net/worker_pool.h"

namespace vornal::net {
namespace {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool WithinTenSeconds(Pred pred) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using testing::Gate;

// The caller of a request from `remote` with `authorization` (none when empty).
uint64_t CallerFrom(std::string remote, std::string authorization) {
  Request request;
  request.SetRemoteAddress(std::move(remote));
  if (!authorization.empty())
    request.MutableHeaders().Add("Authorization", std::move(authorization));
  return CallerOf(request);
}

// A caller is its address until its credential was verified: values nobody verified buy no
// share of their own, and an IPv6 sender is its /64.
TEST(HandlerAdmissionTest, CallersAreAddressesUntilTheirCredentialIsVerified) {
  const uint64_t address = CallerFrom("127.0.0.2:4000", "");
  EXPECT_EQ(CallerFrom("127.0.0.2:4001", "Bearer invented-1"), address);
  EXPECT_EQ(CallerFrom("127.0.0.2:4002", "Bearer invented-2"), address);
  EXPECT_NE(CallerFrom("127.0.0.3:4000", ""), address);

  NoteVerifiedCredential("Bearer verified-key");
  const uint64_t key = CallerFrom("127.0.0.2:4003", "Bearer verified-key");
  EXPECT_NE(key, address);
  EXPECT_EQ(CallerFrom("127.0.0.3:4000", "Bearer verified-key"), key);
  EXPECT_EQ(CallerFrom("127.0.0.2:4004", "Bearer verified-keY"), address);

  EXPECT_EQ(CallerFrom("[2001:db8:1:2:aaaa::1]:443", ""),
            CallerFrom("[2001:db8:1:2:bbbb::9]:80", "Bearer invented"));
  EXPECT_NE(CallerFrom("[2001:db8:1:3::1]:443", ""), CallerFrom("[2001:db8:1:2::1]:443", ""));
  EXPECT_EQ(CallerFrom("[::ffff:127.0.0.2]:5000", ""), address);
}

// The gate records a verification with the digest the admission made of the request's value,
// yet only while the value is the one digested: a value changed after that is recorded as it
// now is, so a verified credential never lends its share to the value it replaced.
TEST(HandlerAdmissionTest, AGateRecordsTheValueItVerified) {
  const uint64_t address = CallerFrom("127.0.0.2:4100", "");
  Request request;
  request.SetRemoteAddress("127.0.0.2:4101");
  request.MutableHeaders().Add("Authorization", "Bearer memo-invented");
  EXPECT_EQ(CallerOf(request), address);
  request.MutableHeaders().Set("Authorization", "Bearer memo-verified");
  NoteVerifiedCredential(request);
  EXPECT_EQ(CallerFrom("127.0.0.2:4102", "Bearer memo-invented"), address);
  const uint64_t verified = CallerFrom("127.0.0.2:4103", "Bearer memo-verified");
  EXPECT_NE(verified, address);
  // The server passes the address share it made already.
  for (const auto& [value, caller] : {std::pair{"Bearer memo-verified", verified},
                                      std::pair{"Bearer memo-invented", uint64_t{42}}}) {
    Request again;
    again.SetRemoteAddress("127.0.0.2:4107");
    again.MutableHeaders().Add("Authorization", value);
    EXPECT_EQ(CallerOf(again, 42), caller) << value;
  }

  // Noted through the digest the admission made, and known again without one on a thread
  // that holds more credentials than it remembers by itself.
  Request digested;
  digested.SetRemoteAddress("127.0.0.2:4104");
  digested.MutableHeaders().Add("Authorization", "Bearer memo-digested");
  EXPECT_EQ(CallerOf(digested), address);
  NoteVerifiedCredential(digested);
  for (int i = 0; i < 20; ++i) NoteVerifiedCredential("Bearer memo-other-" + std::to_string(i));
  uint64_t elsewhere = 0;
  std::thread([&] { elsewhere = CallerFrom("127.0.0.3:4105", "Bearer memo-digested"); }).join();
  EXPECT_EQ(CallerFrom("127.0.0.2:4106", "Bearer memo-digested"), elsewhere);
  EXPECT_NE(elsewhere, address);
  EXPECT_NE(elsewhere, verified);
}

// On a pool of one thread, handlers that wait give the thread back to the others, yet count
// as running until they end: the process bound holds for handlers parked or not, and a
// blocking call of a handler runs in place, on its own thread.
TEST(HandlerAdmissionTest, AWaitingHandlerHoldsNoThreadButKeepsItsPlace) {
  Gate gate;
  WorkerPool::Options one;
  one.max_threads = 1;
  std::optional<WorkerPool> pool(std::in_place, one);
  HandlerAdmission admission(
      *pool, {.max_running = 4, .max_queued = 8, .caller_running = 4, .caller_queued = 8});
  // Whatever failed, the handlers end before the admission they return to.
  absl::Cleanup drain = [&] {
    gate.Open();
    pool.reset();
  };
  for (uint64_t caller = 1; caller <= 3; ++caller) {
    ASSERT_TRUE(admission.Submit(caller, [&gate] { gate.Pass(); }));
  }
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 3; }));
  EXPECT_EQ(admission.RunningForTest(), 3u);

  std::atomic<bool> served{false};
  std::atomic<bool> in_place{false};
  ASSERT_TRUE(admission.Submit(4, [&] {
    const std::thread::id here = std::this_thread::get_id();
    in_place = Offload([] { return std::this_thread::get_id(); }) == here;
    served = true;
  }));
  EXPECT_TRUE(WithinTenSeconds([&] { return served.load(); }))
      << "the waiting handlers held the thread";
  EXPECT_TRUE(in_place.load());

  // A fourth waiting handler fills the bound: the next one waits its turn.
  ASSERT_TRUE(admission.Submit(5, [&gate] { gate.Pass(); }));
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 4; }));
  std::atomic<bool> last{false};
  ASSERT_TRUE(admission.Submit(6, [&last] { last = true; }));
  EXPECT_EQ(admission.RunningForTest(), 4u);
  EXPECT_EQ(admission.QueuedForTest(), 1u);
  EXPECT_FALSE(last.load());

  gate.Open();
  EXPECT_TRUE(WithinTenSeconds([&] { return last.load(); }));
  EXPECT_TRUE(WithinTenSeconds([&] { return admission.RunningForTest() == 0; }));
  EXPECT_EQ(admission.QueuedForTest(), 0u);
}

// Where parked handlers give their places back, handlers waiting on a pool of one thread
// hold none of the bound: past it the others still run, and each waiting one goes on, ahead
// of newly admitted ones, once woken.
TEST(HandlerAdmissionTest, AParkedHandlerGivesItsPlaceBack) {
  Gate gate;
  WorkerPool::Options one;
  one.max_threads = 1;
  std::optional<WorkerPool> pool(std::in_place, one);
  HandlerAdmission admission(*pool, {.max_running = 2,
                                     .max_queued = 8,
                                     .caller_running = 2,
                                     .caller_queued = 8,
                                     .parked_give_place = true});
  absl::Cleanup drain = [&] {
    gate.Open();
    pool.reset();
  };
  std::atomic<int> ended{0};
  for (uint64_t caller = 1; caller <= 4; ++caller) {
    ASSERT_TRUE(admission.Submit(caller, [&gate, &ended] {
      gate.Pass();
      ended.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 4; }))
      << "parked handlers kept their places";
  EXPECT_EQ(admission.RunningForTest(), 0u);
  std::atomic<bool> served{false};
  ASSERT_TRUE(admission.Submit(5, [&served] { served = true; }));
  EXPECT_TRUE(WithinTenSeconds([&] { return served.load(); }));

  gate.Open();
  EXPECT_TRUE(WithinTenSeconds([&] { return ended.load() == 4; }));
  EXPECT_TRUE(WithinTenSeconds([&] { return admission.RunningForTest() == 0; }));
  EXPECT_EQ(admission.QueuedForTest(), 0u);
}

}  // namespace
}  // namespace vornal::net
