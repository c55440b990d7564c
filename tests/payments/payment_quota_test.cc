// Each user's share of the payment provider, whose rate limit is the server's account's: past
// its calls a minute, a user's payment-method change or paid subscription is refused before
// the provider is called, and another user's goes on. The user service runs in process behind
// its gRPC server, driven by the grpc++ client; its billing adapter talks HTTP to a loopback
// fake of the provider (the binary cannot be pointed at one).

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/fixtures/fake_stripe_server.h"
#include "tests/fixtures/user_service_fixture.h"
#include "vornal/user/v1/user_service.grpc.pb.h"

namespace vornal {
namespace {

constexpr int kPerMinute = 3;

class PaymentQuotaTest : public ::testing::Test {
 protected:
  PaymentQuotaTest()
      : f_(testing::UserServiceFixture::Options{
            .make_stripe_service =
                [this](app::Stores& stores) {
                  return stripeutil::New(*stores.payment_methods_dao, *stores.plans_dao,
                                         *stores.services_dao, *stores.users_dao, stripe_.token(),
                                         {.base_url = stripe_.BaseUrl()});
                },
            .payment_calls_per_user_per_min = kPerMinute}) {}

  // A stored card of `user_id` with its counterpart at the provider on file.
  std::string PutCard(const std::string& user_id, bool is_default = false) {
    model::PaymentMethod card;
    card.user_id = user_id;
    card.created_by_user_id = user_id;
    card.is_default = is_default;
    card.card_brand = "visa";
    card.card_exp_month = "12";
    card.card_exp_year = "2031";
    card.card_last_4 = "4242";
    card.private_metadata = {{"stripeID", stripe_.AddPaymentMethod("4242424242424242", "")}};
    const absl::Status created = f_.stores().payment_methods_dao->Create(card);
    EXPECT_TRUE(created.ok()) << created;
    return card.id;
  }

  ::grpc::Status Delete(const std::string& key, const std::string& id) {
    user::v1::DeletePaymentMethodRequest request;
    request.set_id(id);
    user::v1::DeletePaymentMethodResponse response;
    return f_.stub().DeletePaymentMethod(f_.ClientContextFor(key).get(), request, &response);
  }
  ::grpc::Status MakeDefault(const std::string& key, const std::string& id) {
    user::v1::UpdatePaymentMethodRequest request;
    request.mutable_payment_method()->set_id(id);
    request.mutable_payment_method()->set_default_(true);
    user::v1::UpdatePaymentMethodResponse response;
    return f_.stub().UpdatePaymentMethod(f_.ClientContextFor(key).get(), request, &response);
  }

  testing::FakeStripeServer stripe_;
  testing::UserServiceFixture f_;
};

TEST_F(PaymentQuotaTest, AUsersProviderCallsPastTheRateAreRefused) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const testing::UserServiceFixture::NewUserResult bob = f_.NewUser("bob");
  PutCard(alice.id, /*is_default=*/true);
  std::vector<std::string> cards;
  for (int i = 0; i < kPerMinute + 1; ++i) cards.push_back(PutCard(alice.id));
  const std::string bobs = PutCard(bob.id);

  // Changes of every kind draw on the one share.
  ASSERT_TRUE(MakeDefault(alice.key, cards[0]).ok());
  for (int i = 1; i < kPerMinute; ++i) {
    const ::grpc::Status deleted = Delete(alice.key, cards[i]);
    ASSERT_TRUE(deleted.ok()) << i << ": " << deleted.error_message();
  }
  const size_t sent = stripe_.Requests().size();
  struct Refused {
    const char* name;
    ::grpc::Status status;
  };
  const Refused refused[] = {
      {"delete", Delete(alice.key, cards[kPerMinute])},
      {"default", MakeDefault(alice.key, cards[kPerMinute])},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(r.status.error_message(),
              "Too many payment-provider calls for this user; try again later");
  }
  EXPECT_EQ(stripe_.Requests().size(), sent) << "a refused call reached the provider";
  EXPECT_TRUE(f_.stores().payment_methods_dao->FindByID(cards[kPerMinute]).ok())
      << "a refused deletion deleted";

  // Another user's call goes on; the count is in Redis, for every process, a minute long.
  const ::grpc::Status other = Delete(bob.key, bobs);
  EXPECT_TRUE(other.ok()) << other.error_message();
  const absl::StatusOr<redis::Reply> ttl =
      f_.redis().Do({"TTL", absl::StrCat("m:outside:payment:u:", alice.id)});
  ASSERT_TRUE(ttl.ok()) << ttl.status();
  EXPECT_GT(ttl->integer(), 0);
  EXPECT_LE(ttl->integer(), 60);
}

// The share is counted for every process sharing the Redis: a user whose calls elsewhere used
// it up is refused a paid plan's subscription here, before a device is reserved or the
// provider is called; a free plan needs no call and is served.
TEST_F(PaymentQuotaTest, ASubscriptionPastTheUsersShareIsRefusedBeforeAnythingIsHeld) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  PutCard(alice.id, /*is_default=*/true);
  model::Service service;
  service.name = "svc";
  service.display_name = "Svc";
  service.tags = model::List<std::string>{"device"};
  ASSERT_TRUE(f_.stores().services_dao->Create(service).ok());
  std::vector<std::string> plans;
  for (const bool free : {false, true}) {
    model::Plan plan;
    plan.name = free ? "free" : "paid";
    plan.display_name = plan.name;
    plan.description = "A plan";
    plan.visible = true;
    plan.free = free;
    plan.service_id = service.id;
    plan.metadata.SetPresent();
    plan.metadata["costs"] = nlohmann::json::parse(R"([{"amount":{"usd":9},"unit":"Monthly"}])");
    plan.private_metadata.SetPresent();
    ASSERT_TRUE(f_.stores().plans_dao->Create(plan).ok());
    plans.push_back(plan.id);
  }
  model::Device device = f_.NewDeviceWithAgent("d", alice.id);
  device.compatible_plan_ids = model::List<std::string>{plans[0], plans[1]};
  ASSERT_TRUE(f_.stores().devices_dao->Update(device).ok());
  // Another process's calls, in the last minute.
  ASSERT_TRUE(f_.redis()
                  .Do({"SET", absl::StrCat("m:outside:payment:u:", alice.id),
                       absl::StrCat(kPerMinute), "EX", "60"})
                  .ok());

  const auto create = [&](const std::string& plan_id) {
    user::v1::CreateServiceInstanceRequest request;
    request.mutable_service_instance()->set_plan_id(plan_id);
    user::v1::CreateServiceInstanceResponse response;
    return f_.stub().CreateServiceInstance(f_.ClientContextFor(alice.key).get(), request,
                                           &response);
  };
  const size_t sent = stripe_.Requests().size();
  const ::grpc::Status paid = create(plans[0]);
  EXPECT_EQ(paid.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << paid.error_message();
  EXPECT_EQ(paid.error_message(), "Too many payment-provider calls for this user; try again later");
  EXPECT_EQ(stripe_.Requests().size(), sent) << "the refused subscription reached the provider";
  absl::StatusOr<model::Device> held = f_.stores().devices_dao->FindByID(device.id);
  ASSERT_TRUE(held.ok()) << held.status();
  EXPECT_TRUE(held->reserved_by_user_id.empty()) << "the refused instance holds the device";

  const ::grpc::Status free = create(plans[1]);
  EXPECT_TRUE(free.ok()) << free.error_message();
}

}  // namespace
}  // namespace vornal
