// One user's lambda script checks hold at most their share of the binary's Lua sandboxes:
// another user's check runs at once beside them.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"

namespace vornal::sharestest {
namespace {

using Clock = std::chrono::steady_clock;

// A script that runs into the script check's time limit (5 s).
constexpr char kEndlessScript[] = "while true do end";
constexpr char kQuickScript[] = "return { handler = function(event, context) end }";

TEST(SandboxSharesTest, OneUsersScriptChecksLeaveAnotherUserASandbox) {
  testing::UserServiceFixture f;
  const testing::UserServiceFixture::NewUserResult alice = f.NewUser("alice");
  const testing::UserServiceFixture::NewUserResult bob = f.NewUser("bob");
  model::LambdaTriggerType trigger;
  trigger.name = "on create";
  ASSERT_TRUE(f.stores().lambda_trigger_types_dao->Create(trigger).ok());
  std::string base = vornal::testing::MongoUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  app::ApiProcess api({"--max-lambda-runs", "2"},
                      {{"MONGO_URL", absl::StrCat(base, "/", f.db().name())}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const std::string address = absl::StrCat("127.0.0.1:", api.ListeningPort());

  auto create = [&](const std::string& key, const char* script) {
    auto stub = user::v1::User::NewStub(
        ::grpc::CreateChannel(address, ::grpc::InsecureChannelCredentials()));
    user::v1::CreateLambdaRequest request;
    user::v1::Lambda& lambda = *request.mutable_lambda();
    lambda.set_name("shared");
    lambda.set_run_at_control_plane(true);
    lambda.set_script(script);
    lambda.set_script_content_type("text/x-lua");
    lambda.set_trigger_type_id(trigger.id);
    user::v1::CreateLambdaResponse response;
    std::unique_ptr<::grpc::ClientContext> context = f.ClientContextFor(key);
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return stub->CreateLambda(context.get(), request, &response);
  };

  // Alice's endless checks, more than the process has sandboxes.
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; ++i) {
    checks.emplace_back([&]() { create(alice.key, kEndlessScript); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point start = Clock::now();
  const ::grpc::Status created = create(bob.key, kQuickScript);
  const Clock::duration took = Clock::now() - start;
  EXPECT_TRUE(created.ok()) << created.error_message();
  EXPECT_LT(took, std::chrono::seconds(1))
      << "Bob's check took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  for (std::thread& check : checks) check.join();
}

}  // namespace
}  // namespace vornal::sharestest
