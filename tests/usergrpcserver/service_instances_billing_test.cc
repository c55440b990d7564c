// Billed service instances against the loopback fake of Stripe: the subscription of a paid plan,
// its cancellation on deletion, and the undoing of the subscription and the reservation when a
// later creation step fails (the development server's fault injection fails the insert).

#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/reply.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/billing_helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;

// Runs service instance creation and deletion in process for a user with a card, then compares
// three views of the outcome: the requests the fake Stripe received, the stored instance and the
// reservation on the device. SetUpPlan() has to come before Create(), because it stores the plan
// that Create() asks for and the device that DeviceFree() looks up; the import test sets the plan
// id by hand instead. Failures are armed on the fake or on the database just before the call they
// are meant to hit. The failing cases then check that earlier steps were taken back.
constexpr char kMonthlyCosts[] = R"([{"amount":{"usd":9},"unit":"Monthly"}])";

class BilledInstancesTest : public BillingTest {
 protected:
  // The card is put in place before each test body, so the paid-plan tests reach the subscription
  // step without further set-up.
  BilledInstancesTest() : user_(f_.NewUser("payer").id) { PutCard(user_, true); }

  // A device service with a paid plan (free: a free one) and one compatible device.
  void SetUpPlan(bool free = false) {
    model::Service service;
    service.name = "svc";
    service.display_name = "Svc";
    // This tag makes creation reserve a device, so the tests can tell from the device whether a
    // failed creation was undone.
    service.tags = model::List<std::string>{"device"};
    ASSERT_TRUE(f_.stores().services_dao->Create(service).ok());
    model::Plan plan;
    plan.name = "plan";
    plan.display_name = "Plan";
    plan.description = "A plan";
    plan.visible = true;
    plan.free = free;
    plan.service_id = service.id;
    plan.metadata.SetPresent();
    // The cost is stored for a free plan as well, so in FreePlanNeverReachesStripe the free flag
    // alone decides that nothing is billed.
    plan.metadata["costs"] = nlohmann::json::parse(kMonthlyCosts);
    plan.private_metadata.SetPresent();
    ASSERT_TRUE(f_.stores().plans_dao->Create(plan).ok());
    plan_id_ = plan.id;
    device_ = f_.NewDeviceWithAgent("d", user_);
    // The device is updated last because it has to name the plan's id, which is known once the
    // plan is stored.
    device_.compatible_plan_ids = model::List<std::string>{plan.id};
    ASSERT_TRUE(f_.stores().devices_dao->Update(device_).ok());
  }

  absl::StatusOr<user::v1::CreateServiceInstanceResponse> Create() {
    user::v1::CreateServiceInstanceRequest request;
    request.mutable_service_instance()->set_plan_id(plan_id_);
    grpc::CallContext ctx = f_.CallAs(user_);
    return f_.service().CreateServiceInstance(ctx, request);
  }

  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> Delete(const std::string& id) {
    user::v1::DeleteServiceInstanceRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(user_);
    return f_.service().DeleteServiceInstance(ctx, request);
  }

  // Reads the device again from the store, since device_ is a copy from set-up and does not follow
  // later reservations. A failed lookup answers false and also fails the test.
  bool DeviceFree() {
    absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(device_.id);
    EXPECT_TRUE(device.ok());
    return device.ok() && device->reserved_by_user_id.empty();
  }

  size_t LiveInstances() {
    absl::StatusOr<std::vector<model::ServiceInstance>> all =
        f_.stores().service_instances_dao->FindAllWhere({});
    return all.ok() ? all->size() : 0;
  }

  // The development server fails the next insert into the instances collection.
  void FailNextInstanceInsert() {
    absl::StatusOr<mongo::ScopedClient> client = f_.db().pool().Acquire();
    ASSERT_TRUE(client.ok()) << client.status();
    // The failure is narrowed to inserts into this one collection. Its errmsg is a text of the
    // test's own, which FailedInsertCancelsTheSubscription looks for in the answered status to
    // know that this failure caused the refusal.
    const mongo::Document command{
        {"devFailNext", mongo::Document{{"command", "insert"},
                                        {"collection", "serviceInstances"},
                                        {"errmsg", "insert refused for the test"}}}};
    mongo::Reply reply;
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr,
                                             reply.get(), &error))
        << error.message;
  }

  std::string user_;
  std::string plan_id_;
  // As written by SetUpPlan(). Use its id to look up the current state; the import test leaves it
  // empty.
  model::Device device_;
};

TEST_F(BilledInstancesTest, PaidPlanIsSubscribed) {
  SetUpPlan();
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = Create();
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->service_instance().id();
  std::vector<httpclient::ReceivedRequest> subscriptions =
      stripe_.RequestsTo("POST", "/v1/subscriptions");
  ASSERT_EQ(subscriptions.size(), 1u);
  // The subscription carries the instance's id although it is requested before the instance is
  // inserted, as the failed insert test shows. The id must therefore be settled ahead of both
  // steps.
  EXPECT_EQ(testing::FakeStripeServer::Form(subscriptions[0]).at("metadata[serviceInstance]"), id);
  absl::StatusOr<model::ServiceInstance> stored = f_.stores().service_instances_dao->FindByID(id);
  ASSERT_TRUE(stored.ok());
  for (const char* key : {"stripeCustomer", "stripePrice", "stripeSubscription"}) {
    EXPECT_TRUE(stored->private_metadata.contains(key)) << key;
  }

  // Deletion cancels it.
  const std::string subscription = stored->private_metadata.at("stripeSubscription");
  ASSERT_TRUE(Delete(id).ok());
  EXPECT_EQ(Sent("DELETE", "/v1/subscriptions/" + subscription), 1u);
  EXPECT_TRUE(DeviceFree());
}

// The import turns the cost's numbers into doubles on their way to the store; the plan is
// billed at its cost all the same.
TEST_F(BilledInstancesTest, ImportedPaidPlanIsSubscribedAtItsCost) {
  user::v1::ImportRequest catalogue;
  user::v1::Service* service = catalogue.add_services();
  service->set_id("imported-service");
  service->set_name("Imported");
  service->set_description("imported");
  service->set_visible(true);
  user::v1::Plan* plan = catalogue.add_plans();
  plan->set_id("imported-plan");
  plan->set_service_id("imported-service");
  plan->set_name("paid");
  plan->set_description("a paid plan");
  plan->set_visible(true);
  // The unit is in lower case here and capitalised in kMonthlyCosts; a plan written either way has
  // to end in a subscription.
  plan->set_metadata_json(R"({"costs":[{"amount":{"usd":9},"unit":"monthly"}]})");
  grpc::CallContext admin = f_.CallAs(model::kAdminUserID);
  absl::StatusOr<user::v1::ImportResponse> imported = f_.service().Import(admin, catalogue);
  ASSERT_TRUE(imported.ok()) << imported.status();

  // Stands in for SetUpPlan(). The imported service has no device tag, so no compatible device is
  // needed for the creation to succeed.
  plan_id_ = "imported-plan";
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = Create();
  ASSERT_TRUE(created.ok()) << created.status();
  std::vector<httpclient::ReceivedRequest> prices = stripe_.RequestsTo("POST", "/v1/prices");
  ASSERT_EQ(prices.size(), 1u);
  // 9 dollars are sent as 9 * 100 = 900 in the smallest currency unit. The text must be a whole
  // number: "900.0", as a double might be printed, would not match.
  EXPECT_EQ(testing::FakeStripeServer::Form(prices[0]).at("unit_amount"), "900");
  EXPECT_EQ(stripe_.RequestsTo("POST", "/v1/subscriptions").size(), 1u);
}

TEST_F(BilledInstancesTest, FreePlanNeverReachesStripe) {
  SetUpPlan(/*free=*/true);
  ASSERT_TRUE(Create().ok());
  EXPECT_TRUE(stripe_.Requests().empty());
}

TEST_F(BilledInstancesTest, StripeRefusalReleasesTheDevice) {
  SetUpPlan();
  stripe_.FailNext("POST", "/v1/subscriptions", 402, "card_declined", "Your card was declined.");
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = Create();
  ASSERT_FALSE(created.ok());
  // The 402 from Stripe is not passed on as a code: the caller sees an internal error whose
  // message is Stripe's own text.
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(created.status().message(), "Your card was declined.");
  EXPECT_TRUE(DeviceFree());
  EXPECT_EQ(LiveInstances(), 0u);
}

TEST_F(BilledInstancesTest, FailedInsertCancelsTheSubscription) {
  SetUpPlan();
  FailNextInstanceInsert();
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = Create();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(created.status().message()),
              ::testing::HasSubstr("insert refused for the test"));
  std::vector<httpclient::ReceivedRequest> made = stripe_.RequestsTo("POST", "/v1/subscriptions");
  // One subscription request proves that the creation got as far as billing before the insert
  // failed, so there is something to cancel.
  ASSERT_EQ(made.size(), 1u);
  bool cancelled = false;
  // The failed call returns no instance and none is stored, so the subscription's id is not at
  // hand. The scan accepts a cancellation of any id that starts with "sub_"; the single
  // subscription made above is the one it can refer to.
  for (const httpclient::ReceivedRequest& request : stripe_.Requests()) {
    if (request.method == "DELETE" && absl::StartsWith(request.target, "/v1/subscriptions/sub_")) {
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(DeviceFree());
  EXPECT_EQ(LiveInstances(), 0u);
}

TEST_F(BilledInstancesTest, CancellationFailures) {
  SetUpPlan();
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = Create();
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->service_instance().id();
  const std::string subscription =
      f_.stores().service_instances_dao->FindByID(id)->private_metadata.at("stripeSubscription");
  const std::string path = "/v1/subscriptions/" + subscription;

  // Another failure at Stripe answers its error object; nothing is deleted.
  stripe_.FailNext("DELETE", path, 500, "api_error", "Something went wrong");
  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> deleted = Delete(id);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kInternal);
  // The status message is itself JSON. With exceptions off, a text that does not parse gives a
  // discarded value, which fails the is_object() check below and prints the message instead of
  // throwing.
  const nlohmann::json error = nlohmann::json::parse(std::string(deleted.status().message()),
                                                     nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(error.is_object()) << deleted.status().message();
  EXPECT_EQ(error.value("message", ""), "Something went wrong");
  // Stripe is asked before the record is touched, so a failed cancellation leaves the instance
  // live and its device reserved, and the deletion can be tried again.
  EXPECT_FALSE(f_.stores().service_instances_dao->FindByID(id)->deleted_at.has_value());
  EXPECT_FALSE(DeviceFree());

  // Stripe no longer knows it: deleted after a warning.
  stripe_.FailNext("DELETE", path, 404, "resource_missing", "No such subscription");
  // The same instance is deleted with the same call; the answer 404 in place of 500 is what lets
  // it through this time.
  deleted = Delete(id);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  EXPECT_THAT(deleted->changed_devices(), ::testing::SizeIs(1));
  EXPECT_TRUE(log_->Contains(
      "Failed cancelling subscription due to not found; allowing delete of service instance"));
  EXPECT_TRUE(f_.stores().service_instances_dao->FindByID(id)->deleted_at.has_value());
  EXPECT_TRUE(DeviceFree());
}

}  // namespace
}  // namespace vornal::usergrpcservertest
