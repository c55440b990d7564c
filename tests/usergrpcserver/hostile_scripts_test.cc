// Hostile scripts against the vornal-api binary: through the script check of CreateLambda, and
// as control-plane veto hooks of a service-instance creation. Each ends within its time limit
// plus a second with a clear error, the server goes on answering, and repeating the scripts
// that fill the memory does not grow the process.

#include "brimwire/testing/hostile_scripts.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using brimwire::testing::HostileScript;
using brimwire::testing::kHostileScripts;
using ::testing::HasSubstr;

constexpr char kHostileHookTrigger[] = "ci46ak932ckr6drbuajg";
// The binary's limit of a script check.
constexpr auto kHostileCheckLimit = std::chrono::seconds(5);

int64_t ServerResidentBytes(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return int64_t{kib} * 1024;
  }
  return -1;
}

// The status of GET /v1/health, by curl.
int HostileHealthStatus(int port) {
  const std::string command = absl::StrCat(
      "curl -s -o /dev/null -m 10 -w '%{http_code}' http://127.0.0.1:", port, "/v1/health");
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int status = -1;
  if (std::fscanf(pipe, "%d", &status) != 1) status = -1;
  pclose(pipe);
  return status;
}

class HostileScriptsBinaryTest : public ::testing::Test {
 protected:
  HostileScriptsBinaryTest() : user_(f_.NewUser("mallory")) {
    std::string base = testing::MongoUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    api_ = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"MONGO_URL", absl::StrCat(base, "/", f_.db().name())}});
    EXPECT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    stub_ = user::v1::User::NewStub(::grpc::CreateChannel(
        absl::StrCat("127.0.0.1:", api_->ListeningPort()), ::grpc::InsecureChannelCredentials()));
    model::LambdaTriggerType trigger;
    trigger.name = "on create";
    EXPECT_TRUE(f_.stores().lambda_trigger_types_dao->Create(trigger).ok());
    trigger_id_ = trigger.id;
  }

  ::grpc::Status CreateLambda(const std::string& script) {
    user::v1::CreateLambdaRequest request;
    user::v1::Lambda& lambda = *request.mutable_lambda();
    lambda.set_name("hostile");
    lambda.set_run_at_control_plane(true);
    lambda.set_script(script);
    lambda.set_script_content_type("text/x-lua");
    lambda.set_trigger_type_id(trigger_id_);
    user::v1::CreateLambdaResponse response;
    // A server that never answers fails the case instead of hanging the test.
    std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(user_.key);
    context->set_deadline(std::chrono::system_clock::now() + kHostileCheckLimit +
                          std::chrono::seconds(10));
    return stub_->CreateLambda(context.get(), request, &response);
  }

  void ExpectTheServerAnswers() {
    user::v1::NoopResponse noop;
    EXPECT_TRUE(stub_->Noop(f_.ClientContextFor(user_.key).get(), {}, &noop).ok());
    EXPECT_EQ(HostileHealthStatus(api_->ListeningPort()), 200);
  }

  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult user_;
  std::unique_ptr<app::ApiProcess> api_;
  std::unique_ptr<user::v1::User::Stub> stub_;
  std::string trigger_id_;
};

TEST_F(HostileScriptsBinaryTest, TheScriptCheckEndsInTimeAndTheServerGoesOn) {
  for (const HostileScript& c : kHostileScripts) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const ::grpc::Status status = CreateLambda(c.script);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    EXPECT_THAT(status.error_message(), HasSubstr("A script must"));
    EXPECT_THAT(status.error_message(), HasSubstr(c.check_error));
    EXPECT_LT(elapsed, kHostileCheckLimit + std::chrono::seconds(1));
    ExpectTheServerAnswers();
  }
}

// The process's resident memory moves with the allocator's arenas (each check runs on a thread
// of its own); a leak of the state, or of an error path, shows as many MiB over the hundred.
TEST_F(HostileScriptsBinaryTest, RepeatedMemoryCasesDoNotGrowTheServer) {
  // The sanitizer keeps freed memory in quarantine, so resident memory is no measure there.
  if (std::getenv("VORNAL_TEST_SANITIZER") != nullptr) GTEST_SKIP() << "under a sanitizer";
  constexpr int64_t kSlack = int64_t{8} << 20;
  for (const HostileScript& c : kHostileScripts) {
    if (!c.memory) continue;
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) CreateLambda(c.script);
    const int64_t before = ServerResidentBytes(api_->pid());
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(CreateLambda(c.script).error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    }
    const int64_t after = ServerResidentBytes(api_->pid());
    EXPECT_LT(after - before, kSlack) << before << " -> " << after;
    ExpectTheServerAnswers();
  }
}

// As veto hooks the scripts run with the brimwire modules. The ones that end at once are run
// here; the ones that run into the run's time limit take 30 s each in the binary and are
// covered in process (brimwire/hostile_scripts_test.cc).
TEST_F(HostileScriptsBinaryTest, VetoHooksEndWithTheirErrorAndTheServerGoesOn) {
  model::Service service;
  service.name = "svc";
  service.display_name = "Svc";
  ASSERT_TRUE(f_.stores().services_dao->Create(service).ok());
  model::Plan plan;
  plan.name = "plan";
  plan.display_name = "Plan";
  plan.visible = true;
  plan.free = true;
  plan.service_id = service.id;
  plan.metadata.SetPresent();
  plan.private_metadata.SetPresent();
  ASSERT_TRUE(f_.stores().plans_dao->Create(plan).ok());
  for (const HostileScript& c : kHostileScripts) {
    if (c.run_error == nullptr || std::string(c.run_error) == brimwire::testing::kTimeLimitText) {
      continue;
    }
    SCOPED_TRACE(c.name);
    model::Lambda hook;
    hook.name = "hook";
    hook.created_by_user_id = user_.id;
    hook.owner_user_id = user_.id;
    hook.run_at_control_plane = true;
    hook.script = c.script;
    hook.script_content_type = "text/x-lua";
    hook.trigger_type_id = kHostileHookTrigger;
    ASSERT_TRUE(f_.stores().lambdas_dao->Create(hook).ok());
    user::v1::CreateServiceInstanceRequest request;
    request.mutable_service_instance()->set_plan_id(plan.id);
    user::v1::CreateServiceInstanceResponse response;
    std::unique_ptr<::grpc::ClientContext> context = f_.ClientContextFor(user_.key);
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    const ::grpc::Status status = stub_->CreateServiceInstance(context.get(), request, &response);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL) << status.error_message();
    EXPECT_THAT(status.error_message(), HasSubstr(c.run_error));
    ExpectTheServerAnswers();
    ASSERT_TRUE(f_.stores().lambdas_dao->DeleteSoftlyByID(hook.id, user_.id).ok());
  }
}

}  // namespace
}  // namespace vornal::usergrpcservertest
