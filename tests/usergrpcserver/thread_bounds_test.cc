// The threads of the vornal-api binary stay within its options whatever its callers do: calls
// whose request message never comes, one caller's burst of slow calls, more lambda runs than
// the sandbox holds (which wait parked), and a process that may start no more threads.

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/http/h2_test_client.h"
#include "tests/fixtures/servers.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A script that runs into the script check's 5 s limit.
constexpr char kLoopingScript[] = "while true do end";
constexpr char kGoodScript[] = "return { handler = function(event, context) end }";

int ThreadsOf(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    int threads = 0;
    if (std::sscanf(line.c_str(), "Threads: %d", &threads) == 1) return threads;
  }
  return -1;
}

struct CallResult {
  ::grpc::Status status;
  Clock::duration took{};
};

class ThreadBoundsTest : public ::testing::Test {
 protected:
  ThreadBoundsTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {
    model::LambdaTriggerType trigger;
    trigger.name = "on create";
    EXPECT_TRUE(f_.stores().lambda_trigger_types_dao->Create(trigger).ok());
    trigger_id_ = trigger.id;
  }

  void Start(std::vector<std::string> args, std::function<void()> in_child = nullptr) {
    std::string base = testing::MongoUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    api_ = std::make_unique<app::ApiProcess>(
        std::move(args),
        std::map<std::string, std::string>{{"MONGO_URL", absl::StrCat(base, "/", f_.db().name())}},
        std::move(in_child));
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    stub_ = user::v1::User::NewStub(::grpc::CreateChannel(
        absl::StrCat("127.0.0.1:", api_->ListeningPort()), ::grpc::InsecureChannelCredentials()));
  }

  // CreateLambda of `script` as the owner of `key`, on a channel of its own.
  CallResult CreateLambda(const std::string& key, const std::string& script) {
    auto stub = user::v1::User::NewStub(::grpc::CreateChannel(
        absl::StrCat("127.0.0.1:", api_->ListeningPort()), ::grpc::InsecureChannelCredentials()));
    user::v1::CreateLambdaRequest request;
    user::v1::Lambda& lambda = *request.mutable_lambda();
    lambda.set_name("bounded");
    lambda.set_run_at_control_plane(true);
    lambda.set_script(script);
    lambda.set_script_content_type("text/x-lua");
    lambda.set_trigger_type_id(trigger_id_);
    user::v1::CreateLambdaResponse response;
    std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(key);
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const auto start = Clock::now();
    CallResult result;
    result.status = stub->CreateLambda(context.get(), request, &response);
    result.took = Clock::now() - start;
    return result;
  }

  // `count` CreateLambda calls of `script` at once as `key`'s owner, each `spacing` after the
  // one before.
  std::vector<CallResult> CreateLambdas(
      const std::string& key, const std::string& script, int count,
      std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
    std::vector<CallResult> results(count);
    std::vector<std::thread> callers;
    for (int i = 0; i < count; ++i) {
      callers.emplace_back([&, i] { results[i] = CreateLambda(key, script); });
      if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
    }
    for (std::thread& caller : callers) caller.join();
    return results;
  }

  ::grpc::Status Noop(const std::string& key) {
    user::v1::NoopResponse noop;
    return stub_->Noop(f_.ClientContextFor(key).get(), {}, &noop);
  }

  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
  std::unique_ptr<app::ApiProcess> api_;
  std::unique_ptr<user::v1::User::Stub> stub_;
  std::string trigger_id_;
};

// Unary calls whose message never comes all time out together: each is answered
// DeadlineExceeded by the server itself, and none of them takes a thread for it.
TEST_F(ThreadBoundsTest, BodylessCallsTimingOutTogetherTakeNoThreads) {
  Start({"--first-message-timeout-secs", "1", "--max-connection-handlers", "1000"});
  ASSERT_TRUE(Noop(alice_.key).ok());
  const int before = ThreadsOf(api_->pid());
  constexpr int kConnections = 8;
  constexpr int kStreams = 250;
  std::vector<std::unique_ptr<http::H2TestClient>> clients;
  std::vector<std::vector<int32_t>> ids(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<http::H2TestClient>(api_->ListeningPort()));
    ASSERT_TRUE(clients.back()->connected());
    for (int s = 0; s < kStreams; ++s) {
      ids[c].push_back(clients.back()->RequestWithFields(
          "POST", "/vornal.user.v1.User/Noop",
          {{"content-type", "application/grpc"}, {"te", "trailers"}}, /*end_stream=*/false));
    }
    clients.back()->RunFor(1);
  }
  int most = before;
  int answered = 0;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (answered < kConnections * kStreams && Clock::now() < until) {
    answered = 0;
    for (int c = 0; c < kConnections; ++c) {
      clients[c]->RunFor(5);
      most = std::max(most, ThreadsOf(api_->pid()));
      for (int32_t id : ids[c]) {
        const http::H2TestClient::Stream& stream = clients[c]->stream(id);
        if (!stream.closed) continue;
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, kConnections * kStreams);
  for (int c = 0; c < kConnections; ++c) {
    const http::H2TestClient::Stream& stream = clients[c]->stream(ids[c].front());
    EXPECT_THAT(stream.headers,
                ::testing::Contains(std::pair<std::string, std::string>("grpc-status", "4")));
  }
  EXPECT_LE(most, before + 16) << "threads before: " << before;
  EXPECT_TRUE(Noop(alice_.key).ok());
}

// Calls that wait for agents that never answer park while they wait: fifty of them waiting
// together, from two callers, cost the server far fewer threads than one each, and each
// answers that its agent did not respond once the heartbeat period passed.
TEST_F(ThreadBoundsTest, CallsWaitingForSilentAgentsHoldNoThreads) {
  Start({"--device-online-heartbeat-secs", "2"});
  constexpr int kCalls = 50;
  std::vector<std::string> keys;
  std::vector<std::string> devices;
  for (int i = 0; i < kCalls; ++i) {
    const testing::UserServiceFixture::NewUserResult& owner = i % 2 == 0 ? alice_ : bob_;
    keys.push_back(owner.key);
    devices.push_back(f_.NewDeviceWithAgent(absl::StrCat("silent-", i), owner.id).id);
  }
  ASSERT_TRUE(Noop(alice_.key).ok());
  ASSERT_TRUE(Noop(bob_.key).ok());
  const int before = ThreadsOf(api_->pid());
  std::vector<CallResult> results(kCalls);
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      user::v1::I2cFindBussesRequest request;
      request.set_device_id(devices[i]);
      user::v1::I2cFindBussesResponse response;
      std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(keys[i]);
      context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      const auto start = Clock::now();
      results[i].status = stub_->I2cFindBusses(context.get(), request, &response);
      results[i].took = Clock::now() - start;
      done.fetch_add(1);
    });
    // Each call's lookups end before the next one comes, so that the threads counted are those
    // of the waits, not those of a burst of store calls; all fifty still wait together.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  int most = before;
  while (done.load() < kCalls) {
    most = std::max(most, ThreadsOf(api_->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& caller : callers) caller.join();
  for (const CallResult& result : results) {
    EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::UNKNOWN)
        << result.status.error_message();
    EXPECT_THAT(result.status.error_message(), HasSubstr("response from agent"));
    EXPECT_GE(result.took, std::chrono::milliseconds(1900));
    EXPECT_LT(result.took, std::chrono::seconds(6));
  }
  EXPECT_LE(most, before + 16) << "threads before: " << before;
  EXPECT_TRUE(Noop(alice_.key).ok());
}

// With 8 request threads one caller runs on two at most: of its four slow calls two wait for
// the first two, while another caller's call is served at once.
TEST_F(ThreadBoundsTest, ACallerPastItsShareWaitsWhileAnotherIsServed) {
  Start({"--max-request-threads", "8", "--max-lambda-runs", "16"});
  // Both keys were verified once: from then on each is a caller of its own, not a part of
  // their common address's share.
  ASSERT_TRUE(Noop(alice_.key).ok());
  ASSERT_TRUE(Noop(bob_.key).ok());
  std::vector<CallResult> slow;
  std::thread burst([&] { slow = CreateLambdas(alice_.key, kLoopingScript, 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  EXPECT_TRUE(Noop(bob_.key).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "another caller waited";
  burst.join();
  int late = 0;
  for (const CallResult& result : slow) {
    EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT)
        << result.status.error_message();
    if (result.took >= std::chrono::milliseconds(9500)) ++late;
  }
  EXPECT_EQ(late, 2) << "calls that waited for the caller's first two";
}

// How many of the looping runs `results` answered that every sandbox was at work, each after
// waiting out its own time limit; each of the others ran and was stopped by it.
int RefusedAfterWaiting(const std::vector<CallResult>& results) {
  int refused = 0;
  for (const CallResult& result : results) {
    if (result.status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT)
          << result.status.error_message();
      continue;
    }
    ++refused;
    EXPECT_THAT(result.status.error_message(), HasSubstr("every Lua sandbox"));
    EXPECT_GE(result.took, std::chrono::milliseconds(4500)) << "it did not wait";
    // Its wait, within its time limit, and then its run, within it too.
    EXPECT_LT(result.took, std::chrono::seconds(11));
  }
  return refused;
}

// With one sandbox, runs that find it busy wait for it until their own time limit and then
// answer that every sandbox is at work; the server goes on.
TEST_F(ThreadBoundsTest, LambdaRunsPastTheBoundWaitAndThenAnswerAnError) {
  Start({"--max-lambda-runs", "1"});
  const std::vector<CallResult> results =
      CreateLambdas(alice_.key, kLoopingScript, 3, std::chrono::milliseconds(200));
  const int refused = RefusedAfterWaiting(results);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(CreateLambda(alice_.key, kGoodScript).status.error_code(), ::grpc::StatusCode::OK);
}

// Runs waiting for the one sandbox park while they wait: two dozen of them, from two callers,
// cost the server no thread each, and a third caller is served meanwhile. The two callers'
// checks take the sandbox in turns (each is taken back for the other's waits once it held it
// half a second): each answers that every sandbox is at work, taken back or after waiting out
// its time limit, or that it ran into the limit.
TEST_F(ThreadBoundsTest, LambdaRunsWaitingForASandboxHoldNoThreads) {
  Start({"--max-lambda-runs", "1", "--max-request-threads", "64"});
  const testing::UserServiceFixture::NewUserResult carol = f_.NewUser("carol");
  ASSERT_TRUE(Noop(alice_.key).ok());
  ASSERT_TRUE(Noop(bob_.key).ok());
  ASSERT_TRUE(Noop(carol.key).ok());
  const int before = ThreadsOf(api_->pid());
  constexpr int kWaiters = 24;
  std::atomic<int> done{0};
  CallResult holder;
  std::vector<CallResult> waiters(kWaiters);
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    holder = CreateLambda(alice_.key, kLoopingScript);
    done.fetch_add(1);
  });
  // The holder has the sandbox before the first waiter comes, and each waiter's lookups end
  // before the next one comes, so that the threads counted are those of the waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < kWaiters; ++i) {
    callers.emplace_back([&, i] {
      waiters[i] = CreateLambda(i % 2 == 0 ? alice_.key : bob_.key, kLoopingScript);
      done.fetch_add(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto start = Clock::now();
  EXPECT_TRUE(Noop(carol.key).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "another caller waited";
  int most = before;
  while (done.load() < kWaiters + 1) {
    most = std::max(most, ThreadsOf(api_->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& caller : callers) caller.join();
  waiters.push_back(holder);
  for (const CallResult& result : waiters) {
    if (result.status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_THAT(result.status.error_message(), HasSubstr("every Lua sandbox"));
    } else {
      EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT)
          << result.status.error_message();
    }
    // Its wait, within its time limit, and then its run, within it too.
    EXPECT_LT(result.took, std::chrono::seconds(11));
  }
  // The sandbox's thread, and a few of the pool's for the calls' lookups.
  EXPECT_LE(most, before + 1 + 8) << "threads before: " << before;
  EXPECT_EQ(CreateLambda(carol.key, kGoodScript).status.error_code(), ::grpc::StatusCode::OK);
}

// A process that may start only a few more threads answers errors for what it cannot serve,
// never runs a script on a caller's stack, and serves again once its threads are back.
TEST_F(ThreadBoundsTest, AProcessWithoutThreadsAnswersErrorsAndRecovers) {
  if (geteuid() != 0) GTEST_SKIP() << "the thread limit binds a user of its own, made by root";
  // Sized on a process without the limit: its threads once started and served.
  Start({});
  ASSERT_TRUE(Noop(alice_.key).ok());
  ASSERT_EQ(CreateLambda(alice_.key, kGoodScript).status.error_code(), ::grpc::StatusCode::OK);
  const rlim_t limit = static_cast<rlim_t>(ThreadsOf(api_->pid())) + 3;
  api_.reset();
  // A user with no other process, so that the limit counts this process's threads only.
  const uid_t uid = 40000 + static_cast<uid_t>(getpid() % 20000);
  Start({}, [uid, limit] {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    const rlimit threads = {limit, limit};
    if (setrlimit(RLIMIT_NPROC, &threads) != 0) _exit(126);
  });
  // The threads of a first call are then there to serve again after the burst.
  ASSERT_TRUE(Noop(alice_.key).ok());
  ASSERT_EQ(CreateLambda(alice_.key, kGoodScript).status.error_code(), ::grpc::StatusCode::OK);
  const std::vector<CallResult> results = CreateLambdas(alice_.key, kLoopingScript, 6);
  int errors = 0;
  for (const CallResult& result : results) {
    if (result.status.error_code() == ::grpc::StatusCode::INVALID_ARGUMENT) continue;
    ++errors;
    EXPECT_THAT(result.status.error_code(), ::testing::AnyOf(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                             ::grpc::StatusCode::UNAVAILABLE))
        << result.status.error_message();
  }
  EXPECT_GE(errors, 1) << "every run found a thread";
  EXPECT_TRUE(Noop(alice_.key).ok());
  EXPECT_EQ(CreateLambda(alice_.key, kGoodScript).status.error_code(), ::grpc::StatusCode::OK);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
