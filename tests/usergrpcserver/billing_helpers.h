/*
 * Runs a user service fixture whose Stripe adapter talks to an in-process fake, with the clock and
 * time zone held in the test object. Helpers write services, plans and cards straight through the
 * stores and hand back the records, so a test can set up billing data, drive the adapter or the
 * service, then count the requests that reached the fake. Log capture starts with the fixture, and
 * teardown searches the captured lines for secrets after each test.
 */
#ifndef VORNAL_TESTS_USERGRPCSERVER_BILLING_HELPERS_H_
#define VORNAL_TESTS_USERGRPCSERVER_BILLING_HELPERS_H_

// The user service with its Stripe adapter pointed at a loopback fake of Stripe, for the
// billing tests: catalogue records, users' cards and the secrets that must never show in a
// captured line.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/fake_stripe_server.h"
#include "tests/fixtures/user_service_fixture.h"

namespace vornal::usergrpcservertest {

inline constexpr char kCardNumber[] = "4242424242424242";
inline constexpr char kCardCVC[] = "7319";

class BillingTest : public ::testing::Test {
 protected:
  // The factory captures `this` and reads `stripe_`, `zone_` and `now_`, so those members must
  // stay declared before `f_`. The `now` callback reads `now_` at each call, so a test that
  // assigns `now_` moves the adapter's clock.
  BillingTest()
      : f_(testing::UserServiceFixture::Options{
            .make_stripe_service =
                [this](app::Stores& stores) {
                  return stripeutil::New(*stores.payment_methods_dao, *stores.plans_dao,
                                         *stores.services_dao, *stores.users_dao, stripe_.token(),
                                         {.base_url = stripe_.BaseUrl(),
                                          .now = [this] { return now_; },
                                          .zone = zone_});
                }}),
        log_(f_.CaptureLog()) {}

  // No captured line holds the token, the card number or the card code.
  void TearDown() override {
    for (const std::string& line : log_->Lines()) {
      EXPECT_FALSE(absl::StrContains(line, stripe_.token())) << line;
      EXPECT_FALSE(absl::StrContains(line, kCardNumber)) << line;
      // Four digits can turn up by chance inside an id or a port, so the code counts as leaked
      // only on a line that also mentions "cvc" in any letter case: "port=17319" passes,
      // "CVC=7319" fails.
      EXPECT_FALSE(absl::StrContains(absl::AsciiStrToLower(line), "cvc") &&
                   absl::StrContains(line, kCardCVC))
          << line;
    }
  }

  stripeutil::StripeService& adapter() { return *f_.stripe_service(); }

  model::User UserRecord(const std::string& id) {
    // EXPECT lets the test go on after a failed lookup, so the fallback empty record keeps the
    // error from being dereferenced.
    absl::StatusOr<model::User> user = f_.stores().users_dao->FindByID(id);
    EXPECT_TRUE(user.ok()) << user.status();
    return user.ok() ? *user : model::User();
  }

  // A service "Svc" with a visible plan "Plan" whose "costs" are `costs_json` (none when
  // empty), and an instance of it owned by `user_id`.
  model::ServiceInstance InstanceOfPlan(const std::string& user_id, const std::string& costs_json) {
    model::Service service;
    service.display_name = "Svc";
    service.name = "svc";
    EXPECT_TRUE(f_.stores().services_dao->Create(service).ok());
    model::Plan plan;
    plan.display_name = "Plan";
    plan.name = "plan";
    plan.description = "A plan";
    plan.visible = true;
    // The service id is read after Create has run on the record, so the service must be created
    // before the plan is filled in.
    plan.service_id = service.id;
    plan.metadata.SetPresent();
    // An empty `costs_json` leaves the key out instead of storing a null. Malformed text makes
    // parse throw.
    if (!costs_json.empty()) plan.metadata["costs"] = nlohmann::json::parse(costs_json);
    plan.private_metadata.SetPresent();
    const absl::Status created = f_.stores().plans_dao->Create(plan);
    EXPECT_TRUE(created.ok()) << created;
    // The instance is built in memory and not stored; a test that needs it in the store must write
    // it itself.
    model::ServiceInstance instance;
    instance.id = "instance-" + plan.id;
    instance.user_id = user_id;
    instance.service_id = service.id;
    instance.plan_id = plan.id;
    return instance;
  }

  // A stored card of `user_id`; "stripeID" on file when `stripe_id` is not empty.
  model::PaymentMethod PutCard(const std::string& user_id, bool is_default,
                               const std::string& stripe_id = "") {
    model::PaymentMethod card;
    card.user_id = user_id;
    card.created_by_user_id = user_id;
    card.is_default = is_default;
    card.card_brand = "visa";
    card.card_exp_month = "12";
    card.card_exp_year = "2031";
    card.card_last_4 = "4242";
    if (!stripe_id.empty()) card.private_metadata = {{"stripeID", stripe_id}};
    const absl::Status created = f_.stores().payment_methods_dao->Create(card);
    EXPECT_TRUE(created.ok()) << created;
    return card;
  }

  model::PaymentMethod StoredCard(const std::string& id) {
    absl::StatusOr<model::PaymentMethod> card = f_.stores().payment_methods_dao->FindByID(id);
    EXPECT_TRUE(card.ok()) << card.status();
    return card.ok() ? *card : model::PaymentMethod();
  }

  size_t Sent(const std::string& method, const std::string& path) {
    return stripe_.RequestsTo(method, path).size();
  }

  testing::FakeStripeServer stripe_;
  absl::TimeZone zone_ = absl::FixedTimeZone(-5 * 3600);
  // Half an hour before the new year in `zone_` is already 04:30 on 1 January 2027 in UTC, so a
  // month or year worked out in the wrong zone comes out different.
  absl::Time now_ = absl::FromCivil(absl::CivilSecond(2026, 12, 31, 23, 30, 0), zone_);
  testing::UserServiceFixture f_;
  // Declared after `f_`, which creates it, and therefore destroyed before it.
  std::unique_ptr<log::CapturedLog> log_;
};

}  // namespace vornal::usergrpcservertest

#endif  // VORNAL_TESTS_USERGRPCSERVER_BILLING_HELPERS_H_
