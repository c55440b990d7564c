// The handler pattern every operation shares: identity, the entry line and its masking.

#include <string>

#include "cmd/api/usergrpcserver/handler_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/log.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::HasSubstr;

// Handlers are called with and without a caller identity, and the captured log, the status and the
// count of store calls together show what happens before an operation does its own work. Calls run
// in process, except in the last test, which uses the client stub.
class PatternTest : public ::testing::Test {
 protected:
  testing::UserServiceFixture f_;
};

TEST_F(PatternTest, NoIdentityIsUnauthenticatedBeforeAnyStore) {
  const std::string owner = f_.NewUser("owner").id;
  // A real record, so that the refusal cannot be mistaken for a lookup that found nothing.
  const model::Chassis chassis = PutChassis(f_, {.name = "rack", .owner_user = owner});
  struct Case {
    std::string name;
    grpc::CallContext ctx;
  };
  const Case cases[] = {
      {"no identity", f_.NoIdentity()},
      {"empty identity", f_.CallAs("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and handlers take the context by non-const reference, so each round
    // works on a copy.
    grpc::CallContext ctx = c.ctx;
    std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    // Counting starts after the setup above, which itself uses the stores.
    f_.counting().ResetCounts();
    user::v1::FindChassisRequest find;
    find.set_id(chassis.id);
    absl::Status status = f_.service().FindChassis(ctx, find).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
    EXPECT_EQ(status.message(), "Authentication required");
    user::v1::CreateFacilityRequest create;
    create.mutable_facility()->set_name("site");
    status = f_.service().CreateFacility(ctx, create).status();
    EXPECT_EQ(status.message(), "Authentication required");
    EXPECT_EQ(f_.counting().Total(), 0);
    // Exactly one line for each call: the entry line is written even when the caller is refused,
    // and the refusal adds none of its own.
    ASSERT_EQ(log->Lines().size(), 2u) << log->Lines().front();
    EXPECT_THAT(log->Lines()[0], HasSubstr("msg=\"FindChassis()\""));
    EXPECT_THAT(log->Lines()[0], HasSubstr("component=UserGrpcServer"));
    EXPECT_THAT(log->Lines()[1], HasSubstr("msg=\"CreateFacility()\""));
  }
  grpc::CallContext none = f_.NoIdentity();
  // Noop is the exception that answers without an identity.
  EXPECT_TRUE(f_.service().Noop(none, user::v1::NoopRequest()).ok());
}

TEST_F(PatternTest, EntryLineHoldsTheRequestWithSecretsMasked) {
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  grpc::CallContext ctx = f_.CallAs("someone");
  user::v1::FindChassisRequest find;
  find.set_id("looked-for-id");
  (void)f_.service().FindChassis(ctx, find);
  // The request text is itself quoted in the log line, so its inner quotes appear escaped.
  EXPECT_TRUE(log->Contains(
      "msg=\"FindChassis()\" component=UserGrpcServer req=\"id: \\\"looked-for-id\\\"\""))
      << log->Lines().front();

  // The entry line of the toolkit, as the account operations will write it.
  user::v1::CreateAccountRequest account;
  account.set_password("planted-password");
  usergrpcserver::LogEntry(log::WithField("component", "UserGrpcServer"), "CreateAccount", account);
  EXPECT_TRUE(log->Contains("msg=\"CreateAccount()\""));
  EXPECT_TRUE(log->Contains("***"));
  // Finding the mask is not enough; the password must also be absent from everything captured.
  EXPECT_FALSE(log->Contains("planted-password"));
}

TEST_F(PatternTest, UnbuiltOperationsAnswerUnimplementedOverGrpc) {
  const testing::UserServiceFixture::NewUserResult user = f_.NewUser("caller");
  user::v1::FindServiceInstanceRequest request;
  user::v1::FindServiceInstanceResponse response;
  const ::grpc::Status status =
      f_.stub().FindServiceInstance(f_.ClientContextFor(user.key).get(), request, &response);
  // The caller has a valid key, so this status is not an authentication failure, and the Noop call
  // below shows that the same stub does reach the service.
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method FindServiceInstance not implemented");
  user::v1::NoopResponse noop;
  EXPECT_TRUE(
      f_.stub().Noop(f_.ClientContextFor(user.key).get(), user::v1::NoopRequest(), &noop).ok());
}

}  // namespace
}  // namespace vornal::usergrpcservertest
