// The tunnel's timing, backpressure and end of stream, which real peers cannot produce on cue:
// the session over a double of the stream whose sends block when told, and a timer service
// whose time the test advances. Redis, the stores and the worker pool are the real ones.

#include "cmd/api/agentgrpcserver/tunnel_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/online_renewer.h"
#include "cmd/api/agentgrpcserver/reply_relay.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/stream_doubles.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/redis_state_dao.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gtest/gtest.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/sched/condition.h"
#include "internal/sched/timer_service.h"
#include "internal/sched/worker_pool.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;

// Time moves only when the test says so; due callbacks run on the test's thread.
class ManualTimers : public sched::TimerService {
 public:
  Id After(absl::Duration delay, Callback callback) override {
    return Add(delay, absl::ZeroDuration(), std::move(callback));
  }
  Id Every(absl::Duration period, Callback callback) override {
    return Add(period, period, std::move(callback));
  }
  bool Cancel(Id id) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return timers_.erase(id) > 0;
  }
  void Advance(absl::Duration by) {
    std::unique_lock<std::mutex> lock(mutex_);
    now_ += by;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.next <= now_ &&
            (due == timers_.end() || it->second.next < due->second.next)) {
          due = it;
        }
      }
      if (due == timers_.end()) return;
      const Id id = due->first;
      Timer timer = std::move(due->second);
      timers_.erase(due);
      lock.unlock();
      timer.callback();
      lock.lock();
      if (timer.period > absl::ZeroDuration()) {
        timer.next += timer.period;
        timers_.emplace(id, std::move(timer));
      }
    }
  }
  size_t Pending() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
  }

 private:
  struct Timer {
    absl::Duration next;
    absl::Duration period;
    Callback callback;
  };
  Id Add(absl::Duration delay, absl::Duration period, Callback callback) {
    const std::lock_guard<std::mutex> lock(mutex_);
    timers_.emplace(next_id_, Timer{now_ + delay, period, std::move(callback)});
    return next_id_++;
  }
  std::mutex mutex_;
  absl::Duration now_;
  Id next_id_ = 1;
  std::map<Id, Timer> timers_;
};

// The tunnel's stream: what the session receives comes from `in`; its sends are kept, or
// block while `Block()` holds them, until released or the call is cancelled.
class TunnelStreamDouble : public testing::StreamDouble<agent::v1::Agent_TunnelServer> {
 public:
  explicit TunnelStreamDouble(grpc::CallContext ctx) : StreamDouble(std::move(ctx)) {
    Context().OnCancel([this] {
      const std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      changed_.notify_all();
      parked_.NotifyAll();
    });
  }
  absl::StatusOr<agent::v1::TunnelAgentToServer> Recv() override {
    if (throw_on_recv.load()) throw std::bad_alloc();
    return in.Take();
  }
  absl::Status Send(const agent::v1::TunnelServerToAgent& message) override {
    if (throw_on_send.load()) throw std::bad_alloc();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++attempts_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !blocked_ || cancelled_ || parking_; });
      // As the transport waits for the agent's window: the sender fiber parks.
      parked_.Wait(lock, [this] { return !parking_ || cancelled_; });
      if (cancelled_) return absl::CancelledError("cancelled");
    }
    return out.Put(message);
  }
  void Block() {
    const std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
  }
  // Sends park their fiber until Unpark(), as for an agent whose window is closed.
  void Park() {
    const std::lock_guard<std::mutex> lock(mutex_);
    parking_ = true;
  }
  void Unpark() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      parking_ = false;
    }
    parked_.NotifyAll();
  }
  // Waits until `n` sends were attempted (blocked ones included).
  bool WaitForAttempts(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this, n] { return attempts_ >= n; });
  }
  int attempts() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

  testing::Inbox<agent::v1::TunnelAgentToServer> in;
  testing::Outbox<agent::v1::TunnelServerToAgent> out;
  // An allocation failing in the transport.
  std::atomic<bool> throw_on_recv{false};
  std::atomic<bool> throw_on_send{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  sched::Condition parked_;
  bool blocked_ = false;
  bool parking_ = false;
  bool cancelled_ = false;
  int attempts_ = 0;
};

class TunnelSessionTest : public ::testing::Test {
 protected:
  explicit TunnelSessionTest(const std::string& agent_id = mongo::NewRecordID())
      : f_(2),
        alice_(f_.NewUser("alice")),
        device_(f_.NewDevice(alice_, {}, agent_id)),
        stream_(ServiceFixture::ContextOf(alice_, "conn-" + device_.agent_id)),
        session_(
            TunnelSessionDeps{
                .server = *f_.service,
                .redis = *f_.redis,
                .renewals = renewer_,
                .replies = replies_,
                .ids = ids_,
                .timers = timers_,
                .send_pool = send_pool_,
                .tick_pool = f_.pool,
                .heartbeat_secs = 2,
                .logger = logger_,
            },
            stream_) {}

  ~TunnelSessionTest() override {
    stream_.in.Close(absl::CancelledError("test over"));
    if (runner_.joinable()) runner_.join();
  }

  void Start() {
    runner_ = std::thread([this] {
      const absl::Status ended = session_.Run();
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = ended;
      done_.notify_all();
    });
    // The heartbeat's timer is made as the stream opens.
    for (int i = 0; i < 1000 && timers_.Pending() == 0; ++i) absl::SleepFor(absl::Milliseconds(1));
    ASSERT_EQ(timers_.Pending(), 1u);
  }
  std::optional<absl::Status> WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, timeout, [this] { return ended_.has_value(); });
    return ended_;
  }
  // Announces the device's agent; waits for the two Redfish requests and the subscription.
  void Announce() {
    agent::v1::TunnelAgentToServer announce;
    announce.mutable_set_agent_id_request()->set_agent_id(device_.agent_id);
    const size_t before = stream_.out.Sent().size();
    stream_.in.Push(announce);
    ASSERT_TRUE(stream_.out.WaitFor(before + 2));
    ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, device_.agent_id));
  }
  // Advances by periods until `n` sends were attempted.
  void TickUntilAttempts(int n) {
    for (int i = 0; i < 100 && stream_.attempts() < n; ++i) {
      absl::SleepFor(absl::Milliseconds(20));
      if (stream_.attempts() < n) timers_.Advance(absl::Seconds(1));
    }
  }
  void Publish(std::uint64_t id) { PublishOn(TunnelOutboxChannel(device_.agent_id), id); }
  void PublishOn(const std::string& channel, std::uint64_t id) {
    agent::v1::TunnelServerToAgent message;
    message.set_id(id);
    message.mutable_redfish_reset_request();
    ASSERT_TRUE(f_.redis->Publish(channel, *agent::v1::TunnelEnvelopeToJson(message)).ok());
  }

  ServiceFixture f_;
  OnlineRenewer renewer_{*f_.state, f_.pool};
  ReplyRelay replies_{*f_.redis, f_.pool};
  const std::string alice_;
  const model::Device device_;
  TunnelIds ids_{0x77};
  ManualTimers timers_;
  // The stream pool, small enough for a test to take all of it.
  sched::WorkerPool send_pool_{[] {
    sched::WorkerPool::Options options;
    options.max_threads = 2;
    return options;
  }()};
  const log::Logger logger_ = log::WithField("component", "TunnelSessionTest");
  TunnelStreamDouble stream_;
  TunnelSession session_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<absl::Status> ended_;
};

TEST_F(TunnelSessionTest, EachPeriodOnePingAndOneRenewalAndABlockedPingIsNotPiledOn) {
  Start();
  timers_.Advance(absl::Seconds(1));
  ASSERT_TRUE(stream_.out.WaitFor(1));
  EXPECT_TRUE(stream_.out.Sent()[0].has_noop_request());
  renewer_.WaitIdleForTest();
  EXPECT_EQ(f_.state->renewals.load(), 0) << "not announced: no renewal";

  Announce();
  renewer_.WaitIdleForTest();
  const int renewals = f_.state->renewals.load();
  timers_.Advance(absl::Milliseconds(999));
  EXPECT_EQ(stream_.attempts(), 3) << "nothing before the period is over";
  // A tick that comes while the last run is still finishing is skipped: tick until one runs.
  timers_.Advance(absl::Milliseconds(1));
  TickUntilAttempts(4);
  ASSERT_TRUE(stream_.out.WaitFor(4));
  const std::vector<agent::v1::TunnelServerToAgent> sent = stream_.out.Sent();
  EXPECT_TRUE(sent[3].has_noop_request());
  EXPECT_NE(sent[3].id(), sent[0].id());
  renewer_.WaitIdleForTest();
  EXPECT_EQ(f_.state->renewals.load(), renewals + 1) << "one renewal with the ping";

  // A ping the agent does not read: later ticks are skipped, not queued behind it.
  stream_.Block();
  TickUntilAttempts(5);
  ASSERT_TRUE(stream_.WaitForAttempts(5));
  const std::int64_t skipped = session_.skipped_heartbeats();
  timers_.Advance(absl::Seconds(1));
  timers_.Advance(absl::Seconds(1));
  // A tick's run, which counts its skip, is a task of its own.
  for (int i = 0; i < 200 && session_.skipped_heartbeats() < skipped + 2; ++i) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_EQ(session_.skipped_heartbeats(), skipped + 2);
  EXPECT_EQ(stream_.attempts(), 5);
}

TEST_F(TunnelSessionTest, APingThatWaitsForTheSendersTurnDelaysNoRenewal) {
  Start();
  Announce();
  renewer_.WaitIdleForTest();
  const int renewals = f_.state->renewals.load();
  const int attempts = stream_.attempts();
  // Every thread of the stream pool is taken: the sender, and the ping, wait for a turn.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  for (int i = 0; i < 2; ++i) {
    send_pool_.Submit([&] {
      std::unique_lock<std::mutex> lock(gate_mutex);
      gate_changed.wait(lock, [&gate_open] { return gate_open; });
    });
  }
  for (int tick = 1; tick <= 3; ++tick) {
    timers_.Advance(absl::Seconds(1));
    for (int i = 0; i < 200 && f_.state->renewals.load() < renewals + tick; ++i) {
      absl::SleepFor(absl::Milliseconds(10));
    }
  }
  renewer_.WaitIdleForTest();
  EXPECT_EQ(f_.state->renewals.load(), renewals + 3)
      << "a tick skipped its renewal while its ping waited for a thread";
  EXPECT_EQ(stream_.attempts(), attempts);
  {
    const std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  // The one queued ping stood for all three ticks.
  ASSERT_TRUE(stream_.WaitForAttempts(attempts + 1));
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(stream_.attempts(), attempts + 1);
}

// The agent's window closes on a ping and opens again while every thread of the stream pool is
// taken: the send then waits for a thread, not for the agent, and the ticks renew the mark.
TEST_F(TunnelSessionTest, APingWhoseSendWaitsForAThreadDelaysNoRenewal) {
  Start();
  Announce();
  stream_.Park();
  TickUntilAttempts(3);
  ASSERT_TRUE(stream_.WaitForAttempts(3)) << "the ping waits for the agent";
  renewer_.WaitIdleForTest();
  int renewals = f_.state->renewals.load();
  timers_.Advance(absl::Seconds(1));
  absl::SleepFor(absl::Milliseconds(200));
  renewer_.WaitIdleForTest();
  EXPECT_EQ(f_.state->renewals.load(), renewals) << "renewed while the agent did not read";

  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i) {
    send_pool_.Submit([&] {
      ++holding;
      std::unique_lock<std::mutex> lock(gate_mutex);
      gate_changed.wait(lock, [&gate_open] { return gate_open; });
    });
  }
  for (int i = 0; i < 500 && holding.load() < 2; ++i) absl::SleepFor(absl::Milliseconds(2));
  ASSERT_EQ(holding.load(), 2);
  // The agent reads again: the send goes on once it has a thread.
  stream_.Unpark();
  renewals = f_.state->renewals.load();
  for (int tick = 1; tick <= 2; ++tick) {
    timers_.Advance(absl::Seconds(1));
    for (int i = 0; i < 200 && f_.state->renewals.load() < renewals + tick; ++i) {
      absl::SleepFor(absl::Milliseconds(10));
    }
  }
  renewer_.WaitIdleForTest();
  EXPECT_EQ(f_.state->renewals.load(), renewals + 2)
      << "a tick skipped its renewal while the ping's send waited for a thread";
  {
    const std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(stream_.out.WaitFor(3)) << "the ping went out";
}

TEST_F(TunnelSessionTest, AnAgentThatStopsReadingHoldsAtMost64ForwardedMessages) {
  log::CapturedLog captured;
  Start();
  Announce();
  stream_.Block();
  // The first goes to the forwarding run, which blocks in its send; 64 wait behind it.
  Publish(1000);
  ASSERT_TRUE(stream_.WaitForAttempts(3));
  for (std::uint64_t id = 1001; id <= 1000 + TunnelSession::kMaxQueuedForwards; ++id) Publish(id);
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_FALSE(captured.Contains("Agent is not reading its tunnel"));
  Publish(2000);
  for (int i = 0; i < 100 && !captured.Contains("Agent is not reading its tunnel"); ++i) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_TRUE(captured.Contains(
      "level=error msg=\"Failed sending message from Redis subscription to agent\""));
  EXPECT_TRUE(captured.Contains("Agent is not reading its tunnel"));

  // The receive loop leaves after its next message; the blocked send is woken.
  agent::v1::TunnelAgentToServer next;
  next.mutable_noop_response();
  stream_.in.Push(next);
  const std::optional<absl::Status> ended = WaitForEnd(std::chrono::seconds(5));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->ok()) << *ended;
  EXPECT_EQ(stream_.attempts(), 3) << "nothing of the queue went out";
  EXPECT_EQ(testing::OutboxSubscribers(*f_.redis, device_.agent_id), 0);
}

TEST_F(TunnelSessionTest, NoWorkOutlivesTheStreamEvenWhenASendIsBlocked) {
  Start();
  Announce();
  stream_.Block();
  timers_.Advance(absl::Seconds(1));
  ASSERT_TRUE(stream_.WaitForAttempts(3)) << "the ping blocks";
  Publish(3000);  // queued behind it

  stream_.in.Close();  // the agent half-closes
  const std::optional<absl::Status> ended = WaitForEnd(std::chrono::seconds(5));
  ASSERT_TRUE(ended.has_value()) << "returned although a send was blocked";
  EXPECT_EQ(ended->code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(ended->message(), "EOF");
  EXPECT_EQ(timers_.Pending(), 0u) << "the heartbeat's timer is gone";
  const int attempts = stream_.attempts();
  timers_.Advance(absl::Seconds(5));
  Publish(3001);
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_EQ(stream_.attempts(), attempts);
  EXPECT_EQ(testing::OutboxSubscribers(*f_.redis, device_.agent_id), 0);
}

// Heartbeats of many tunnels at once: their renewals reach the store in far fewer calls than
// renewals, each agent marked online; a failed write is logged for every agent in it.
TEST(OnlineRenewerTest, RenewalsOfManyTunnelsAreWrittenTogether) {
  ServiceFixture f(2);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  const std::string prefix = mongo::NewRecordID();
  {
    OnlineRenewer renewer(*f.state, f.pool);
    std::vector<std::thread> heartbeats;
    for (int t = 0; t < kThreads; ++t) {
      heartbeats.emplace_back([&renewer, &prefix, t] {
        for (int i = 0; i < kEach; ++i) {
          renewer.Renew("conn-" + prefix, absl::StrCat(prefix, "-", t, "-", i),
                        log::WithField("component", "OnlineRenewerTest"));
        }
      });
    }
    for (std::thread& t : heartbeats) t.join();
  }  // the destructor waits for the last write
  EXPECT_EQ(f.state->renewals.load(), kThreads * kEach);
  EXPECT_LT(f.state->renewal_batches.load(), kThreads * kEach / 4);
  const std::vector<std::string> online = f.state->GetOnlineAgentIDs().value();
  for (const std::string& agent : {absl::StrCat(prefix, "-0-0"), absl::StrCat(prefix, "-7-199")}) {
    EXPECT_NE(std::find(online.begin(), online.end(), agent), online.end()) << agent;
  }

  log::CapturedLog captured;
  f.state->fail = {absl::UnavailableError("redis down"), {"RenewAgentIsOnline"}};
  {
    OnlineRenewer renewer(*f.state, f.pool);
    for (const char* agent : {"agent-a", "agent-b"}) {
      renewer.Renew("conn", agent, log::WithField("agent", agent));
    }
  }
  for (const char* agent : {"agent-a", "agent-b"}) {
    SCOPED_TRACE(agent);
    EXPECT_TRUE(captured.Contains(
        absl::StrCat("level=error msg=\"Failed renewing agent online state\" agent=", agent)));
  }
  EXPECT_TRUE(captured.Contains("redis down"));
}

// A renewal stuck in Redis (every client of its server paused) does not hold the ping back:
// the heartbeat only queues it.
TEST(OnlineRenewerTest, APingDoesNotWaitForItsRenewal) {
  ServiceFixture f(2);
  const std::unique_ptr<redis::testing::TestRedisServer> slow =
      redis::testing::TestRedisServer::Start({});
  ASSERT_NE(slow, nullptr);
  absl::StatusOr<redis::ClientOptions> options =
      redis::ParseRedisUrl("redis://127.0.0.1:" + std::to_string(slow->port()));
  ASSERT_TRUE(options.ok()) << options.status();
  absl::StatusOr<std::unique_ptr<redis::Client>> slow_client = redis::Client::Create(*options);
  ASSERT_TRUE(slow_client.ok()) << slow_client.status();
  // Marks that outlive the pause, so that the late renewal is still seen.
  redis::RedisStateDAO slow_state(**slow_client, 10);
  OnlineRenewer renewer(slow_state, f.pool);
  ReplyRelay replies(*f.redis, f.pool);

  const std::string alice = f.NewUser("alice");
  const model::Device device = f.NewDevice(alice, {}, mongo::NewRecordID());
  TunnelIds ids(0x78);
  ManualTimers timers;
  TunnelStreamDouble stream(ServiceFixture::ContextOf(alice, "conn-" + device.agent_id));
  const log::Logger logger = log::WithField("component", "PingTest");
  TunnelSession session(TunnelSessionDeps{.server = *f.service,
                                          .redis = *f.redis,
                                          .renewals = renewer,
                                          .replies = replies,
                                          .ids = ids,
                                          .timers = timers,
                                          .send_pool = f.pool,
                                          .tick_pool = f.pool,
                                          .heartbeat_secs = 2,
                                          .logger = logger},
                        stream);
  std::thread runner([&session] { (void)session.Run(); });
  for (int i = 0; i < 1000 && timers.Pending() == 0; ++i) absl::SleepFor(absl::Milliseconds(1));
  agent::v1::TunnelAgentToServer announce;
  announce.mutable_set_agent_id_request()->set_agent_id(device.agent_id);
  stream.in.Push(announce);
  ASSERT_TRUE(stream.out.WaitFor(2));

  ASSERT_TRUE((*slow_client)->Ping().ok());
  ASSERT_TRUE((*slow_client)->Do({"CLIENT", "PAUSE", "2000", "ALL"}).ok());
  const auto ticked = std::chrono::steady_clock::now();
  timers.Advance(absl::Seconds(1));
  EXPECT_TRUE(stream.out.WaitFor(3, std::chrono::milliseconds(1000)))
      << "the ping waited for the paused renewal";
  EXPECT_LT(std::chrono::steady_clock::now() - ticked, std::chrono::milliseconds(1000));
  renewer.WaitIdleForTest();  // written once the pause is over
  EXPECT_EQ(slow_state.GetOnlineAgentIDs().value(), std::vector<std::string>{device.agent_id});

  stream.in.Close(absl::CancelledError("test over"));
  runner.join();
}

// A tunnel whose stream and reply relay use a Redis of the test's own, which the test can pause
// or fill.
class OwnRedisTunnelTest : public ::testing::Test {
 protected:
  OwnRedisTunnelTest()
      : f_(2),
        server_(redis::testing::TestRedisServer::Start({})),
        redis_(redis::testing::MakeClient("redis://127.0.0.1:" +
                                          std::to_string(server_ ? server_->port() : 1))),
        alice_(f_.NewUser("alice")),
        device_(f_.NewDevice(alice_, {}, mongo::NewRecordID())),
        stream_(ServiceFixture::ContextOf(alice_, "conn-" + device_.agent_id)) {}

  ~OwnRedisTunnelTest() override {
    stream_.in.Close(absl::CancelledError("test over"));
    if (runner_.joinable()) runner_.join();
  }

  // Opens the tunnel and announces the device's agent.
  void StartAnnounced() {
    ASSERT_NE(redis_, nullptr);
    session_.emplace(TunnelSessionDeps{.server = *f_.service,
                                       .redis = *redis_,
                                       .renewals = renewer_,
                                       .replies = *replies_,
                                       .ids = ids_,
                                       .timers = timers_,
                                       .send_pool = f_.pool,
                                       .tick_pool = f_.pool,
                                       .heartbeat_secs = 2,
                                       .logger = logger_},
                     stream_);
    runner_ = std::thread([this] {
      const absl::Status ended = session_->Run();
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = ended;
      done_.notify_all();
    });
    agent::v1::TunnelAgentToServer announce;
    announce.mutable_set_agent_id_request()->set_agent_id(device_.agent_id);
    stream_.in.Push(announce);
    ASSERT_TRUE(stream_.out.WaitFor(2));
    ASSERT_TRUE(testing::WaitForOutboxSubscribers(*redis_, device_.agent_id));
  }
  void PushReply(std::uint64_t to) {
    agent::v1::TunnelAgentToServer reply;
    reply.set_id(to + 1);
    reply.set_response_to_id(to);
    reply.mutable_noop_response();
    stream_.in.Push(reply);
  }
  std::optional<absl::Status> WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, timeout, [this] { return ended_.has_value(); });
    return ended_;
  }

  ServiceFixture f_;
  const std::unique_ptr<redis::testing::TestRedisServer> server_;
  const std::unique_ptr<redis::Client> redis_;
  OnlineRenewer renewer_{*f_.state, f_.pool};
  const std::unique_ptr<ReplyRelay> replies_ =
      redis_ ? std::make_unique<ReplyRelay>(*redis_, f_.pool) : nullptr;
  const std::string alice_;
  const model::Device device_;
  TunnelIds ids_{0x79};
  ManualTimers timers_;
  const log::Logger logger_ = log::WithField("component", "OwnRedisTunnelTest");
  TunnelStreamDouble stream_;
  std::optional<TunnelSession> session_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<absl::Status> ended_;
};

// The receive loop hands replies to the relay: while Redis holds their writes (every write
// command paused), the agent's next message is still answered at once, and the reply lands
// at its key once Redis takes writes again.
TEST_F(OwnRedisTunnelTest, TheReceiveLoopDoesNotWaitForTheWriteOfAReply) {
  StartAnnounced();
  ASSERT_TRUE(testing::AwaitReply(*redis_, device_.agent_id, 500));
  ASSERT_TRUE(redis_->Do({"CLIENT", "PAUSE", "2000", "WRITE"}).ok());
  const auto paused = std::chrono::steady_clock::now();
  PushReply(500);
  agent::v1::TunnelAgentToServer noop;
  noop.set_id(501);
  noop.mutable_noop_request();
  stream_.in.Push(noop);
  ASSERT_TRUE(stream_.out.WaitFor(3, std::chrono::milliseconds(1500)))
      << "the noop request waited for the paused reply";
  EXPECT_LT(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(1500));
  EXPECT_EQ(stream_.out.Sent()[2].response_to_id(), 501u);
  replies_->WaitIdleForTest();
  const absl::StatusOr<std::optional<std::string>> stored =
      redis_->Get(TunnelReplyKey(device_.agent_id, 500));
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_NE(stored->value_or(std::string(kTunnelReplyAwaited)), kTunnelReplyAwaited)
      << "written after the pause";
}

// A reply Redis refuses to store (out of memory) ends the stream with the error line and
// Redis's error, at the stream's next message, as when the write was the loop's own.
TEST_F(OwnRedisTunnelTest, AReplyThatCannotBeStoredEndsTheStream) {
  log::CapturedLog captured;
  StartAnnounced();
  ASSERT_TRUE(testing::AwaitReply(*redis_, device_.agent_id, 600));
  ASSERT_TRUE(redis_->Do({"CONFIG", "SET", "maxmemory-policy", "noeviction"}).ok());
  ASSERT_TRUE(redis_->Do({"CONFIG", "SET", "maxmemory", "1"}).ok());
  PushReply(600);
  for (int i = 0; i < 200 && !captured.Contains("Failed delivering agent response to Redis"); ++i) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_TRUE(captured.Contains(absl::StrCat(
      "level=error msg=\"Failed delivering agent response to Redis\" agent=", device_.agent_id)));
  agent::v1::TunnelAgentToServer next;
  next.mutable_noop_response();
  stream_.in.Push(next);
  const std::optional<absl::Status> ended = WaitForEnd(std::chrono::seconds(5));
  ASSERT_TRUE(redis_->Do({"CONFIG", "SET", "maxmemory", "0"}).ok());
  ASSERT_TRUE(ended.has_value()) << "the stream goes on";
  EXPECT_EQ(ended->code(), absl::StatusCode::kUnknown) << *ended;
  EXPECT_TRUE(absl::StrContains(ended->message(), "OOM")) << *ended;
  EXPECT_EQ(redis_->Get(TunnelReplyKey(device_.agent_id, 600)).value(),
            std::optional<std::string>(kTunnelReplyAwaited))
      << "the mark stays, no reply over it";
}

// The replies of many tunnels reach Redis in far fewer round trips than replies, each at its
// key with the reply's lifetime, each writer told it went through.
TEST(ReplyRelayTest, RepliesOfManyTunnelsAreWrittenTogether) {
  ServiceFixture f(2);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  const std::string prefix = mongo::NewRecordID();
  std::atomic<int> stored = 0;
  std::atomic<int> failed = 0;
  std::int64_t batches = 0;
  {
    ReplyRelay relay(*f.redis, f.pool);
    for (int t = 0; t < kThreads; ++t) {
      redis::Pipeline marks = f.redis->NewPipeline();
      for (int i = 0; i < kEach; ++i) {
        marks.Command({"SET", absl::StrCat("a:tunnelInbox:", prefix, "-", t, ":", i),
                       kTunnelReplyAwaited, "PX", "10000"});
      }
      ASSERT_TRUE(marks.Exec().ok());
    }
    std::vector<std::thread> tunnels;
    for (int t = 0; t < kThreads; ++t) {
      tunnels.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          relay.Store(
              absl::StrCat("user", t), absl::StrCat("a:tunnelInbox:", prefix, "-", t, ":", i), "{}",
              absl::Seconds(2), [&](const absl::Status& s) { ++(s.ok() ? stored : failed); });
        }
      });
    }
    for (std::thread& t : tunnels) t.join();
    relay.WaitIdleForTest();
    batches = relay.batches();
  }
  EXPECT_EQ(stored.load(), kThreads * kEach);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(batches, kThreads * kEach / 4);
  for (const std::string& key : {absl::StrCat("a:tunnelInbox:", prefix, "-0:0"),
                                 absl::StrCat("a:tunnelInbox:", prefix, "-7:199")}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(f.redis->Get(key).value(), std::optional<std::string>("{}"));
    const absl::StatusOr<redis::Reply> ttl = f.redis->Do({"TTL", key});
    ASSERT_TRUE(ttl.ok()) << ttl.status();
    EXPECT_GT(ttl->integer(), 0);
    EXPECT_LE(ttl->integer(), 2);
  }
}

// An agent id with glob characters names one literal channel and literal reply keys.
class GlobAgentTunnelSessionTest : public TunnelSessionTest {
 protected:
  GlobAgentTunnelSessionTest() : TunnelSessionTest("glob*?:" + mongo::NewRecordID()) {}
};

TEST_F(GlobAgentTunnelSessionTest, ItsChannelAndKeysAreLiteral) {
  Start();
  Announce();
  const std::string lookalike =
      TunnelOutboxChannel("globXY:" + device_.agent_id.substr(std::string("glob*?:").size()));
  PublishOn(lookalike, 1);
  Publish(2);
  ASSERT_TRUE(stream_.out.WaitFor(3));
  absl::SleepFor(absl::Milliseconds(100));
  const std::vector<agent::v1::TunnelServerToAgent> sent = stream_.out.Sent();
  ASSERT_EQ(sent.size(), 3u) << "only the literal channel is forwarded";
  EXPECT_EQ(sent[2].id(), 2u);

  agent::v1::TunnelAgentToServer reply;
  reply.set_response_to_id(99);
  reply.mutable_noop_response();
  ASSERT_TRUE(testing::AwaitReply(*f_.redis, device_.agent_id, 99));
  stream_.in.Push(reply);
  const std::string key = TunnelReplyKey(device_.agent_id, 99);
  // The mark until the reply is written over it.
  const auto replied = [&] {
    const std::optional<std::string> stored = f_.redis->Get(key).value();
    return stored.has_value() && *stored != kTunnelReplyAwaited;
  };
  for (int i = 0; i < 100 && !replied(); ++i) absl::SleepFor(absl::Milliseconds(10));
  EXPECT_TRUE(replied()) << key;
}

// An agent id that no device carries yet (a guess at a future one) is refused as Check refuses
// it: the stream ends with Unknown "not found", nothing sent and nothing subscribed.
TEST_F(TunnelSessionTest, AnAnnouncedAgentThatNoDeviceCarriesEndsTheStream) {
  log::CapturedLog captured;
  Start();
  const std::string unknown = "future" + mongo::NewRecordID();
  agent::v1::TunnelAgentToServer announce;
  announce.mutable_set_agent_id_request()->set_agent_id(unknown);
  stream_.in.Push(announce);
  const std::optional<absl::Status> ended = WaitForEnd(std::chrono::seconds(5));
  ASSERT_TRUE(ended.has_value()) << "the stream stayed open";
  EXPECT_EQ(ended->code(), absl::StatusCode::kUnknown) << *ended;
  EXPECT_EQ(ended->message(), "not found");
  EXPECT_EQ(stream_.attempts(), 0) << "no Redfish request went out";
  EXPECT_EQ(testing::OutboxSubscribers(*f_.redis, unknown), 0);
  EXPECT_TRUE(captured.Contains("Refused tunnel announcement of an agent no device carries"));
}

// While the store stalls, each agent keeps one waiting renewal (the latest), and the stall's
// backlog goes out in batches of bounded size.
TEST(OnlineRenewerTest, AStalledStoreHoldsOneRenewalPerAgentWrittenInBoundedBatches) {
  ServiceFixture f(2);
  constexpr int kAgents = 2500;
  constexpr int kPeriods = 20;
  const std::string prefix = mongo::NewRecordID();
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = true;
  bool entered = false;
  std::vector<size_t> batches;
  f.state->before_renewals = [&](std::span<const dao::AgentRenewal> batch) {
    std::unique_lock<std::mutex> lock(mutex);
    batches.push_back(batch.size());
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !stalled; });
  };
  {
    OnlineRenewer renewer(*f.state, f.pool);
    renewer.Renew("conn", prefix + "-first", log::Root());
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    for (int period = 0; period < kPeriods; ++period) {
      for (int i = 0; i < kAgents; ++i) {
        renewer.Renew(absl::StrCat("conn-", period), absl::StrCat(prefix, "-", i), log::Root());
      }
    }
    EXPECT_EQ(renewer.QueuedForTest(), static_cast<size_t>(kAgents));
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stalled = false;
      changed.notify_all();
    }
    renewer.WaitIdleForTest();
  }
  f.state->before_renewals = nullptr;
  EXPECT_EQ(f.state->renewals.load(), 1 + kAgents) << "one renewal per agent, not per period";
  for (const size_t size : batches) EXPECT_LE(size, OnlineRenewer::kMaxBatch);
  const absl::StatusOr<std::string> agent =
      f.state->GetOnlineAgentIDByConnectionID(absl::StrCat("conn-", kPeriods - 1));
  ASSERT_TRUE(agent.ok()) << agent.status() << ": the latest renewal is the one written";
}

// A log sink that holds every line containing `text` until released.
class HoldingSink : public log::Sink {
 public:
  explicit HoldingSink(std::string text)
      : text_(std::move(text)), previous_(log::Root().sink()), level_(log::Root().level()) {
    log::Root().SetSink(this);
    log::Root().SetLevel(log::Level::kDebug);
  }
  ~HoldingSink() override {
    Release();
    log::Root().SetLevel(level_);
    log::Root().SetSink(previous_);
  }
  void Write(std::string_view line) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (line.find(text_) == std::string_view::npos) return;
    ++held_;
    released_cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  int held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  const std::string text_;
  log::Sink* const previous_;
  const log::Level level_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int held_ = 0;
};

// A skipped heartbeat is counted on the shared timer thread and logged by the heartbeat's own
// run: a log sink that blocks holds up no timer.
TEST_F(TunnelSessionTest, ASkippedHeartbeatNeverLogsOnTheTimerThread) {
  HoldingSink sink("Skipp");
  Start();
  Announce();
  // The agent does not read: the ping's send parks the sender, as the transport's does.
  stream_.Park();
  TickUntilAttempts(3);
  ASSERT_TRUE(stream_.WaitForAttempts(3)) << "the ping waits";
  const std::int64_t skipped = session_.skipped_heartbeats();
  std::thread ticker([this] {
    timers_.Advance(absl::Seconds(1));
    timers_.Advance(absl::Seconds(1));
  });
  for (int i = 0; i < 200 && session_.skipped_heartbeats() < skipped + 2; ++i) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  const std::int64_t counted = session_.skipped_heartbeats();
  const int held = sink.held();
  sink.Release();
  ticker.join();
  EXPECT_EQ(counted, skipped + 2) << "the timer thread was held by the log";
  EXPECT_EQ(held, 0) << "a line was written on the timer thread";
}

// What the stream's work throws ends the tunnel, not the process: a receive that throws is
// thrown on once the work has ended (the heartbeat is gone), and a send that throws fails the
// stream as a failed send does.
TEST_F(TunnelSessionTest, WorkThatThrowsEndsTheTunnelAndNothingElse) {
  stream_.throw_on_recv = true;
  bool thrown = false;
  std::thread run([&] {
    try {
      (void)session_.Run();
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
  });
  run.join();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(timers_.Pending(), 0u) << "the heartbeat outlived the stream";
}

TEST_F(TunnelSessionTest, ASendThatThrowsEndsTheStream) {
  Start();
  stream_.throw_on_send = true;
  timers_.Advance(absl::Seconds(1));  // the ping's send throws
  // The receive loop sees the end after its next message, once the send has failed.
  std::optional<absl::Status> ended;
  for (int i = 0; i < 50 && !ended.has_value(); ++i) {
    agent::v1::TunnelAgentToServer next;
    next.mutable_noop_response();
    stream_.in.Push(next);
    ended = WaitForEnd(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended.has_value()) << "the stream stayed open";
  EXPECT_EQ(ended->code(), absl::StatusCode::kInternal) << *ended;
  EXPECT_EQ(timers_.Pending(), 0u);
}

}  // namespace
}  // namespace vornal::agentgrpcserver
