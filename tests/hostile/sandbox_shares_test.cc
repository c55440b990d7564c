// Users' lambda script checks hold at most their share of the binary's Lua sandboxes: another
// user's check runs at once beside one user's, or soon beside several that collude, whose
// long checks are taken back; a user alone is never cut.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/loopback_http.h"
#include "tests/hostile/victim_loop.h"

namespace vornal::sharestest {
namespace {

using Clock = std::chrono::steady_clock;

// A script that runs into the script check's time limit (5 s).
constexpr char kEndlessScript[] = "while true do end";
constexpr char kQuickScript[] = "return { handler = function(event, context) end }";
// A script whose check takes about two seconds, well past the time a check holds its sandbox
// before another user may take it back.
constexpr char kTwoSecondScript[] =
    "local start = os.clock() while os.clock() - start < 2 do end "
    "return { handler = function(event, context) end }";

// The CPU time process `pid` has used (user and system), in seconds; -1 when unreadable.
double CpuSecondsOf(int pid) {
  std::ifstream in(absl::StrCat("/proc/", pid, "/stat"));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  // After the name: state is the first field, utime the twelfth, stime the thirteenth.
  const std::vector<std::string> fields =
      absl::StrSplit(stat.substr(end_of_name + 2), ' ', absl::SkipEmpty());
  double utime = 0;
  double stime = 0;
  if (fields.size() < 13 || !absl::SimpleAtod(fields[11], &utime) ||
      !absl::SimpleAtod(fields[12], &stime)) {
    return -1;
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class SandboxSharesTest : public ::testing::Test {
 protected:
  SandboxSharesTest() {
    trigger_.name = "on create";
    EXPECT_TRUE(f_.stores().lambda_trigger_types_dao->Create(trigger_).ok());
  }

  void Start(int max_lambda_runs) {
    std::string base = vornal::testing::MongoUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    api_ = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--max-lambda-runs", absl::StrCat(max_lambda_runs)},
        std::map<std::string, std::string>{{"MONGO_URL", absl::StrCat(base, "/", f_.db().name())}});
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
  }

  // A lambda with `script` made over REST with `key`, whose check runs the script.
  hostiletest::HttpAnswer CreateOverRest(hostiletest::LoopbackHttp& http, const std::string& key,
                                         const char* script) const {
    const std::string body = nlohmann::json{{"lambda",
                                             {{"name", "shared"},
                                              {"script", script},
                                              {"scriptContentType", "text/x-lua"},
                                              {"runAtControlPlane", true},
                                              {"triggerType", trigger_.id}}}}
                                 .dump();
    return http.Call(
        "POST", "/v1/lambdas",
        absl::StrCat("Authorization: Bearer ", key, "\r\nContent-Type: application/json"), body);
  }

  // `per_user` checks of the endless script at once for each of `keys`, each made again as soon
  // as it is answered, from `addresses[i]` for `keys[i]`, until the value ends.
  class EndlessChecks {
   public:
    EndlessChecks(const SandboxSharesTest& test, const std::vector<std::string>& keys,
                  const std::vector<std::string>& addresses, int per_user)
        : answered_(keys.size()) {
      for (size_t u = 0; u < keys.size(); ++u) {
        for (int i = 0; i < per_user; ++i) {
          threads_.emplace_back([this, &test, key = keys[u], address = addresses[u], u] {
            hostiletest::LoopbackHttp http(address, test.port_, absl::Seconds(30));
            while (!stop_.load()) {
              test.CreateOverRest(http, key, kEndlessScript);
              ++answered_[u];
            }
          });
        }
      }
    }
    ~EndlessChecks() {
      stop_ = true;
      for (std::thread& thread : threads_) thread.join();
    }

    // Whether every user's checks were answered `each` times or more.
    bool EachAnswered(int each) const {
      for (const std::atomic<int>& n : answered_) {
        if (n.load() < each) return false;
      }
      return true;
    }

   private:
    std::atomic<bool> stop_{false};
    std::vector<std::atomic<int>> answered_;
    std::vector<std::thread> threads_;
  };

  testing::UserServiceFixture f_;
  model::LambdaTriggerType trigger_;
  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
};

TEST_F(SandboxSharesTest, OneUsersScriptChecksLeaveAnotherUserASandbox) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const testing::UserServiceFixture::NewUserResult bob = f_.NewUser("bob");
  Start(2);
  const std::string address = absl::StrCat("127.0.0.1:", port_);

  // Alice's endless checks, more than the process has sandboxes.
  const EndlessChecks checks(*this, {alice.key}, {"127.0.0.2"}, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto stub =
      user::v1::User::NewStub(::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
  user::v1::CreateLambdaRequest request;
  user::v1::Lambda& lambda = *request.mutable_lambda();
  lambda.set_name("shared");
  lambda.set_run_at_control_plane(true);
  lambda.set_script(kQuickScript);
  lambda.set_script_content_type("text/x-lua");
  lambda.set_trigger_type_id(trigger_.id);
  user::v1::CreateLambdaResponse response;
  std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(bob.key);
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  const Clock::time_point start = Clock::now();
  const ::grpc::Status created = stub->CreateLambda(context.get(), request, &response);
  const Clock::duration took = Clock::now() - start;
  EXPECT_TRUE(created.ok()) << created.error_message();
  EXPECT_LT(took, std::chrono::seconds(1))
      << "Bob's check took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

// A user alone is never cut: its check that runs two seconds is answered beside its other
// checks waiting for the one sandbox it may hold (two, less the reserve). Its check that finds
// no sandbox within its time limit answers 503, as every overload does over REST.
TEST_F(SandboxSharesTest, AUserAloneIsNeverCut) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  Start(2);
  hostiletest::HttpAnswer long_check;
  Clock::duration long_took{};
  double long_cpu = 0;
  std::thread first([this, &alice, &long_check, &long_took, &long_cpu] {
    hostiletest::LoopbackHttp http("127.0.0.2", port_, absl::Seconds(30));
    const double cpu_before = CpuSecondsOf(api_->pid());
    const Clock::time_point start = Clock::now();
    long_check = CreateOverRest(http, alice.key, kTwoSecondScript);
    long_took = Clock::now() - start;
    long_cpu = CpuSecondsOf(api_->pid()) - cpu_before;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The next waits for the long check and then runs to its time limit; the last waits out its
  // own.
  std::thread next([this, &alice] {
    hostiletest::LoopbackHttp http("127.0.0.2", port_, absl::Seconds(30));
    CreateOverRest(http, alice.key, kEndlessScript);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hostiletest::LoopbackHttp http("127.0.0.2", port_, absl::Seconds(30));
  const hostiletest::HttpAnswer refused = CreateOverRest(http, alice.key, kEndlessScript);
  first.join();
  EXPECT_EQ(long_check.status, 201) << long_check.body;
  EXPECT_GE(long_took, std::chrono::milliseconds(1900));
  // Its script is checked once for the request: checked again by the call its route makes, its
  // two seconds of the process's CPU (what os.clock counts) were spent twice. Counted in CPU
  // time, not on the clock, which a loaded machine stretches.
  RecordProperty("long_check_cpu_ms", static_cast<int>(long_cpu * 1000));
  EXPECT_LT(long_cpu, 3.5) << "the check took " << long_cpu << " s of CPU";
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("every Lua sandbox of the server is at work"), std::string::npos)
      << refused.body;
  // The check still under way ends with the process, not at its time limit.
  api_.reset();
  next.join();
}

// K users that collude, each from an address of its own and each with more endless checks in a
// loop than the process has sandboxes, leave another user a sandbox: its own check, its key
// check and the anonymous health check from 127.0.0.3 are each answered within a second.
//
// The process has no more sandboxes than there are colluders. While others wait, each colluder
// is granted no more than its fair part (one), and a check that has held its sandbox half a
// second is taken back for a user that waits and would then hold no more than the check's
// holder: the colluders' checks change hands in turns, one at a time and evenly spaced over the
// half second, and the victim's check is served in its turn among them, well before a check's
// time limit (5 s).
//
// The victim is timed once each colluder's first check was answered: until then one colluder
// that came first holds all it took while it was alone (a caller alone may use everything but
// the reserve), and the others took the reserve as newcomers.
class CollidingScriptChecksTest : public SandboxSharesTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(CollidingScriptChecksTest, LeaveAnotherUserASandbox) {
  const int colluders = GetParam();
  constexpr int kSandboxes = 4;
  std::vector<std::string> keys;
  for (int i = 0; i < colluders; ++i) keys.push_back(f_.NewUser(absl::StrCat("mallory-", i)).key);
  const testing::UserServiceFixture::NewUserResult victor = f_.NewUser("victor");
  Start(kSandboxes);

  const EndlessChecks checks(*this, keys, hostiletest::AttackerAddresses(colluders),
                             kSandboxes + 1);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!checks.EachAnswered(1) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(checks.EachAnswered(1));

  hostiletest::VictimLoop victim(
      port_, victor.key,
      {{"POST /v1/lambdas", [this, &victor](hostiletest::LoopbackHttp& http, std::string& seen) {
          const hostiletest::HttpAnswer answer = CreateOverRest(http, victor.key, kQuickScript);
          seen = absl::StrCat(answer.status, " ", answer.body.substr(0, 200));
          return answer.status == 201;
        }}});
  // Longer than a check's time limit: the colluders' checks end and start again meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const hostiletest::VictimReport report = victim.Stop();
  RecordProperty("victim_rounds", report.rounds);
  RecordProperty("slowest_victim_ms", static_cast<int>(absl::ToInt64Milliseconds(report.slowest)));
  EXPECT_GE(report.rounds, 3);
  EXPECT_EQ(report.failed, 0) << absl::StrJoin(report.failures, "\n");
  // The checks under way end with the process, not at their time limit.
  api_.reset();
}

INSTANTIATE_TEST_SUITE_P(Colluders, CollidingScriptChecksTest, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return absl::StrCat(info.param, "Users");
                         });

}  // namespace
}  // namespace vornal::sharestest
