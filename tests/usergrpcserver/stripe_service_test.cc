// The Stripe adapter over the real stores, against the loopback fake of Stripe's API.

#include <map>
#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/stripeutil/stripe_error.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/billing_helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using Form = std::map<std::string, std::string>;

// Runs the Stripe adapter's Subscribe and Unsubscribe against a fake Stripe server, then checks
// the requests that server recorded and what was written into the service instance. A test usually
// stores a user, a default card and an instance of a plan, seeds or scripts the fake, and then
// calls the adapter. Subscribe is expected to go through product, price, customer, payment method
// and subscription in that order, and request counts after a failing step pin how far it got.
// Recorded requests pile up within a test, so looped cases compare counts before and after, or
// read the latest request.
class StripeServiceTest : public BillingTest {};

TEST_F(StripeServiceTest, NewGivesNoAdapterWithoutTokenAndSendsNothing) {
  // Capture has to start before New is called, or the notice about disabled billing would be
  // missed.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  app::Stores& s = f_.stores();
  EXPECT_EQ(
      stripeutil::New(*s.payment_methods_dao, *s.plans_dao, *s.services_dao, *s.users_dao, ""),
      nullptr);
  EXPECT_TRUE(log->Contains("No Stripe access token provided; metered billing is being disabled"));
  // With a token an adapter is built. The base URL points it at the fake, so the check for no
  // requests below also shows that construction alone contacts nobody.
  EXPECT_NE(stripeutil::New(*s.payment_methods_dao, *s.plans_dao, *s.services_dao, *s.users_dao,
                            "sk_live_other", {.base_url = stripe_.BaseUrl()}),
            nullptr);
  EXPECT_TRUE(stripe_.Requests().empty());
  // The access token must not leak into the log while the adapter is being set up.
  EXPECT_FALSE(log->Contains("sk_live_other"));
}

TEST_F(StripeServiceTest, FirstSubscriptionMakesEveryObject) {
  const std::string user = f_.NewUser("ann").id;
  model::PaymentMethod card = PutCard(user, true);
  // The unit is spelled with a capital here and in lower case in other tests. The 900 cents
  // expected below show that the match ignores case.
  model::ServiceInstance instance =
      InstanceOfPlan(user, R"([{"amount":{"usd":9},"unit":"Monthly"}])");
  instance.metadata = {{"hostname", "h1"}};
  // Subscribe writes into the instance it is given, so the state to compare with is copied first.
  const model::ServiceInstance before = instance;

  absl::StatusOr<stripeutil::StripeSubscription> subscription = adapter().Subscribe(instance);
  ASSERT_TRUE(subscription.ok()) << subscription.status();

  // Product: retrieval answered resource_missing, then made under the plan's id.
  EXPECT_EQ(Sent("GET", "/v1/products/" + instance.plan_id), 1u);
  std::vector<httpclient::ReceivedRequest> product = stripe_.RequestsTo("POST", "/v1/products");
  ASSERT_EQ(product.size(), 1u);
  EXPECT_EQ(testing::FakeStripeServer::Form(product[0]),
            (Form{{"id", instance.plan_id},
                  {"type", "service"},
                  {"name", "Svc - Plan"},
                  {"description", "A plan"},
                  {"active", "true"},
                  {"metadata[service]", instance.service_id}}));
  // Existing prices are looked up by product and currency before one is made. The new product has
  // none, so this single listing is followed by a create request.
  std::vector<httpclient::ReceivedRequest> prices = stripe_.RequestsTo("GET", "/v1/prices");
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_EQ(testing::FakeStripeServer::Form(prices[0]),
            (Form{{"product", instance.plan_id}, {"currency", "usd"}}));
  // The plan's 9 dollars are sent in cents, 9 * 100 = 900, and the monthly unit becomes an
  // interval of one month.
  std::vector<httpclient::ReceivedRequest> price = stripe_.RequestsTo("POST", "/v1/prices");
  ASSERT_EQ(price.size(), 1u);
  EXPECT_EQ(testing::FakeStripeServer::Form(price[0]),
            (Form{{"product", instance.plan_id},
                  {"currency", "usd"},
                  {"active", "true"},
                  {"billing_scheme", "per_unit"},
                  {"unit_amount", "900"},
                  {"recurring[interval]", "month"},
                  {"recurring[interval_count]", "1"},
                  {"metadata[service]", instance.service_id},
                  {"metadata[plan]", instance.plan_id}}));
  // Customer: none listed, so made with the user's e-mail, display name and id.
  const model::User record = UserRecord(user);
  std::vector<httpclient::ReceivedRequest> customer = stripe_.RequestsTo("POST", "/v1/customers");
  ASSERT_EQ(customer.size(), 1u);
  EXPECT_EQ(
      testing::FakeStripeServer::Form(customer[0]),
      (Form{{"email", record.email}, {"name", record.DisplayName()}, {"metadata[user]", user}}));
  // Subscribe hands the Stripe identifiers back through the instance's private metadata. The
  // customer read here is checked against the card and the subscription request below.
  const std::string customer_id = instance.private_metadata["stripeCustomer"];
  // Card without "stripeID": made, attached and made the customer's default.
  std::vector<httpclient::ReceivedRequest> made = stripe_.RequestsTo("POST", "/v1/payment_methods");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(testing::FakeStripeServer::Form(made[0]).at("type"), "card");
  EXPECT_EQ(testing::FakeStripeServer::Form(made[0]).at("card[exp_year]"), "2031");
  std::vector<httpclient::ReceivedRequest> sub = stripe_.RequestsTo("POST", "/v1/subscriptions");
  ASSERT_EQ(sub.size(), 1u);
  const Form sub_form = testing::FakeStripeServer::Form(sub[0]);
  // The new card's identifier is taken from the subscription request, then used to look the card
  // up in the fake.
  const std::string pm = sub_form.at("default_payment_method");
  EXPECT_EQ(stripe_.Object(pm)["customer"], customer_id);
  EXPECT_EQ(stripe_.Object(customer_id)["invoice_settings"]["default_payment_method"], pm);
  // The identifier is not kept: the stored card has no "stripeID".
  EXPECT_FALSE(StoredCard(card.id).private_metadata.contains("stripeID"));

  // Subscription: 31 December 23:30 local gives 1 January 00:00 local.
  EXPECT_EQ(sub_form,
            (Form{{"customer", customer_id},
                  {"default_payment_method", pm},
                  {"items[0][price]", instance.private_metadata["stripePrice"]},
                  {"billing_cycle_anchor", std::to_string(absl::ToUnixSeconds(absl::FromCivil(
                                               absl::CivilSecond(2027, 1, 1, 0, 0, 0), zone_)))},
                  {"metadata[plan]", instance.plan_id},
                  {"metadata[service]", instance.service_id},
                  {"metadata[serviceInstance]", instance.id},
                  {"metadata[user]", user}}));
  // Exactly three keys added, nothing else changed.
  EXPECT_EQ(instance.private_metadata.size(), 3u);
  EXPECT_EQ(instance.private_metadata["stripeSubscription"], subscription->id);
  EXPECT_EQ(instance.metadata, before.metadata);
  instance.private_metadata = before.private_metadata;
  EXPECT_EQ(instance.plan_id, before.plan_id);
}

TEST_F(StripeServiceTest, ExistingProductAndPriceAreReusedAsTheyAre) {
  const std::string user = f_.NewUser("ben").id;
  PutCard(user, true);
  model::ServiceInstance instance =
      InstanceOfPlan(user, R"([{"amount":{"usd":9},"unit":"monthly"}])");
  stripe_.AddProduct(instance.plan_id);
  // This price is 12345 cents while the plan costs 900, and the one added next does match. The
  // 12345 one is still expected, so amounts on Stripe are not compared with the plan.
  const std::string price = stripe_.AddPrice(instance.plan_id, "usd", 12345);
  stripe_.AddPrice(instance.plan_id, "usd", 900);

  ASSERT_TRUE(adapter().Subscribe(instance).ok());
  EXPECT_EQ(Sent("POST", "/v1/products"), 0u);
  EXPECT_EQ(Sent("POST", "/v1/prices"), 0u);
  EXPECT_EQ(instance.private_metadata["stripePrice"], price);
}

TEST_F(StripeServiceTest, PriceAmountFollowsPlanCosts) {
  struct Case {
    std::string name;
    std::string costs;
    // No value means the field must be absent from the price request, not sent as zero.
    std::optional<std::string> unit_amount;
  };
  // In the first case the yearly 90 is skipped and the monthly 9 gives 900. In the second the
  // monthly entry in euros is skipped, and the next one's 7 dollars give 700.
  const Case cases[] = {
      {"monthly after another unit",
       R"([{"amount":{"usd":90},"unit":"yearly"},{"amount":{"usd":9},"unit":"monthly"}])", "900"},
      {"second monthly entry when the first lacks usd",
       R"([{"amount":{"eur":8},"unit":"monthly"},{"amount":{"usd":7},"unit":"monthly"}])", "700"},
      {"no costs", "", std::nullopt},
  };
  const std::string user = f_.NewUser("cat").id;
  PutCard(user, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ServiceInstance instance = InstanceOfPlan(user, c.costs);
    ASSERT_TRUE(adapter().Subscribe(instance).ok());
    std::vector<httpclient::ReceivedRequest> price = stripe_.RequestsTo("POST", "/v1/prices");
    ASSERT_FALSE(price.empty());
    // Earlier cases leave their price requests in the record, so the last one belongs to this
    // case. The product check that follows confirms it, because each case has its own plan.
    const Form form = testing::FakeStripeServer::Form(price.back());
    ASSERT_EQ(form.at("product"), instance.plan_id);
    if (c.unit_amount.has_value()) {
      EXPECT_EQ(form.at("unit_amount"), *c.unit_amount);
    } else {
      EXPECT_FALSE(form.contains("unit_amount"));
    }
  }
}

TEST_F(StripeServiceTest, FailuresStopTheStepsAndLeaveTheInstanceAlone) {
  const std::string user = f_.NewUser("dan").id;
  PutCard(user, true);
  struct Case {
    std::string name;
    std::string costs;
    // Takes the instance because a scripted path may need the plan's id, which exists only once
    // the case's instance has been made.
    std::function<void(const model::ServiceInstance&)> arrange;
    // These three count requests sent during the case, not objects that came into being. A refused
    // subscription therefore still counts as 1.
    size_t products_made;
    size_t prices_listed;
    size_t subscriptions_made;
  };
  // Amounts are converted before prices are listed, so a bad cost gives 1, 0, 0. A cost of 9.5 is
  // rejected for not being a whole number of dollars. 92233720368547759 * 100 =
  // 9223372036854775900, which is 93 above the largest signed 64-bit value, and one dollar less
  // would still fit.
  const Case cases[] = {
      {"fractional cost fails after the product step",
       R"([{"amount":{"usd":9.5},"unit":"monthly"}])", [](const model::ServiceInstance&) {}, 1, 0,
       0},
      {"cost too large for cents", R"([{"amount":{"usd":92233720368547759},"unit":"monthly"}])",
       [](const model::ServiceInstance&) {}, 1, 0, 0},
      {"costs not a list", R"({"usd":9})", [](const model::ServiceInstance&) {}, 1, 0, 0},
      {"product lookup fails otherwise", "",
       [this](const model::ServiceInstance& i) {
         // Only a missing product leads to making one. A server error says nothing about whether
         // it exists, so no create request may follow.
         stripe_.FailNext("GET", "/v1/products/" + i.plan_id, 500, "", "Something went wrong");
       },
       0, 0, 0},
      {"price list is no list", "",
       [this](const model::ServiceInstance&) {
         // A success status with a body that is not JSON must count as a failure, not as an empty
         // list of prices.
         httpclient::CannedResponse html;
         html.status = 200;
         html.body = "<html>maintenance</html>";
         stripe_.AnswerNext("GET", "/v1/prices", html);
       },
       1, 1, 0},
      {"subscription refused", "",
       [this](const model::ServiceInstance&) {
         stripe_.FailNext("POST", "/v1/subscriptions", 402, "card_declined", "Declined");
       },
       1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ServiceInstance instance = InstanceOfPlan(user, c.costs);
    // A key that is already there lets the final check catch both additions and losses.
    instance.private_metadata = {{"other", "kept"}};
    c.arrange(instance);
    // Counts are taken before the call because the fake's record spans all cases.
    const size_t products = Sent("POST", "/v1/products");
    const size_t listed = Sent("GET", "/v1/prices");
    const size_t subscriptions = Sent("POST", "/v1/subscriptions");
    EXPECT_FALSE(adapter().Subscribe(instance).ok());
    EXPECT_EQ(Sent("POST", "/v1/products") - products, c.products_made);
    EXPECT_EQ(Sent("GET", "/v1/prices") - listed, c.prices_listed);
    EXPECT_EQ(Sent("POST", "/v1/subscriptions") - subscriptions, c.subscriptions_made);
    // Holds even for the refused subscription, where product, price and customer were already
    // settled. The identifiers may be written only once the subscription has succeeded.
    EXPECT_EQ(instance.private_metadata, (model::TextMap{{"other", "kept"}}));
  }
}

TEST_F(StripeServiceTest, CustomerFoundOnALaterPageByUserMetadata) {
  const std::string user = f_.NewUser("eve").id;
  PutCard(user, true);
  const std::string email = UserRecord(user).email;
  std::string wanted;
  // Twelve customers share the e-mail address and only the last, i == 11, carries this user's id,
  // so the search has to go past the first page.
  for (int i = 0; i < 12; ++i) {
    const std::string id =
        stripe_.AddCustomer(email, i == 11 ? user : "someone-" + std::to_string(i));
    if (i == 11) wanted = id;
  }
  model::ServiceInstance instance = InstanceOfPlan(user, "");
  ASSERT_TRUE(adapter().Subscribe(instance).ok());
  EXPECT_EQ(instance.private_metadata["stripeCustomer"], wanted);
  EXPECT_EQ(Sent("POST", "/v1/customers"), 0u);
  std::vector<httpclient::ReceivedRequest> pages = stripe_.RequestsTo("GET", "/v1/customers");
  // Stops the test here if there was just one page, since the second is indexed below.
  ASSERT_GE(pages.size(), 2u);
  EXPECT_FALSE(testing::FakeStripeServer::Form(pages[0]).contains("starting_after"));
  EXPECT_TRUE(testing::FakeStripeServer::Form(pages[1]).contains("starting_after"));
}

TEST_F(StripeServiceTest, CustomersOfOtherUsersWithTheEmailArePassedOver) {
  const std::string user = f_.NewUser("fay").id;
  PutCard(user, true);
  // Neither seeded customer carries this user's id. Matching on the e-mail alone would bill the
  // user through someone else's customer, so a new one must be made.
  const std::string other = stripe_.AddCustomer(UserRecord(user).email, "another-user");
  stripe_.AddCustomer(UserRecord(user).email, "");
  model::ServiceInstance instance = InstanceOfPlan(user, "");
  ASSERT_TRUE(adapter().Subscribe(instance).ok());
  EXPECT_EQ(Sent("POST", "/v1/customers"), 1u);
  EXPECT_NE(instance.private_metadata["stripeCustomer"], other);
}

TEST_F(StripeServiceTest, CustomerPagingIsBounded) {
  const std::string user = f_.NewUser("gus").id;
  PutCard(user, true);
  model::ServiceInstance instance = InstanceOfPlan(user, "");
  // Every page claims more.
  for (int i = 0; i < 100; ++i) {
    httpclient::CannedResponse page;
    page.body = nlohmann::json{
        {"data", {{{"id", "cus_x" + std::to_string(i)}}}},
        {"has_more",
         true}}.dump();
    stripe_.AnswerNext("GET", "/v1/customers", page);
  }
  absl::StatusOr<stripeutil::StripeSubscription> result = adapter().Subscribe(instance);
  EXPECT_EQ(result.status().message(), "Too many Stripe customers share this e-mail address");
  // The search gives up after exactly 100 pages with an error, instead of making a customer that
  // might be a duplicate.
  EXPECT_EQ(Sent("GET", "/v1/customers"), 100u);
}

TEST_F(StripeServiceTest, NoDefaultPaymentMethodFailsAfterProductPriceAndCustomer) {
  const std::string user = f_.NewUser("hal").id;
  // No card was stored for this user. The store's not-found error must come through Subscribe
  // still recognisable as such.
  model::ServiceInstance instance = InstanceOfPlan(user, "");
  absl::StatusOr<stripeutil::StripeSubscription> result = adapter().Subscribe(instance);
  EXPECT_TRUE(dao::IsErrNotFound(result.status())) << result.status();
  EXPECT_EQ(Sent("POST", "/v1/products"), 1u);
  EXPECT_EQ(Sent("POST", "/v1/prices"), 1u);
  EXPECT_EQ(Sent("POST", "/v1/customers"), 1u);
  EXPECT_EQ(Sent("POST", "/v1/subscriptions"), 0u);
}

TEST_F(StripeServiceTest, CardOnFileIsUsedOnlyWhenItIsTheCustomersOwn) {
  const std::string user = f_.NewUser("ida").id;
  const std::string customer = stripe_.AddCustomer(UserRecord(user).email, user);
  const std::string own = stripe_.AddPaymentMethod(kCardNumber, customer);
  model::PaymentMethod card = PutCard(user, true, own);
  model::ServiceInstance instance = InstanceOfPlan(user, "");
  ASSERT_TRUE(adapter().Subscribe(instance).ok());
  // The card on file is fetched once to see which customer it belongs to, then used without making
  // another.
  EXPECT_EQ(Sent("GET", "/v1/payment_methods/" + own), 1u);
  EXPECT_EQ(Sent("POST", "/v1/payment_methods"), 0u);
  EXPECT_EQ(testing::FakeStripeServer::Form(stripe_.RequestsTo("POST", "/v1/subscriptions")[0])
                .at("default_payment_method"),
            own);

  // Another customer's card named in "stripeID": passed over, a card of our own is made.
  const std::string stranger = stripe_.AddCustomer("x@example.com", "x");
  const std::string foreign = stripe_.AddPaymentMethod("5555555555554444", stranger);
  card.private_metadata = {{"stripeID", foreign}};
  // The adapter reads the card from the store, so changing the local copy would have no effect
  // until it is saved.
  ASSERT_TRUE(f_.stores().payment_methods_dao->Update(card).ok());
  model::ServiceInstance second = InstanceOfPlan(user, "");
  ASSERT_TRUE(adapter().Subscribe(second).ok());
  EXPECT_TRUE(log_->Contains("Stripe payment method on file belongs to another customer"));
  // Index 1 is the second Subscribe call; index 0 still holds the request from the first.
  const std::string used =
      testing::FakeStripeServer::Form(stripe_.RequestsTo("POST", "/v1/subscriptions")[1])
          .at("default_payment_method");
  EXPECT_NE(used, foreign);
  // The other customer's card must also stay attached where it was, not be moved to this user's
  // customer.
  EXPECT_EQ(stripe_.Object(foreign)["customer"], stranger);
}

TEST_F(StripeServiceTest, Unsubscribe) {
  model::ServiceInstance instance;
  instance.id = "i1";
  // Without a stored subscription identifier the call fails before anything is sent, as the empty
  // request record shows.
  EXPECT_EQ(adapter().Unsubscribe(instance).status().message(),
            "Cannot cancel Stripe subscription; service instance is missing subscription info");
  EXPECT_TRUE(stripe_.Requests().empty());

  instance.private_metadata = {{"stripeSubscription", "sub_gone"}};
  absl::StatusOr<stripeutil::StripeSubscription> gone = adapter().Unsubscribe(instance);
  // Stripe's HTTP status and error code can be recovered from the returned status, so a caller can
  // tell a subscription that is already gone from other failures.
  std::optional<stripeutil::StripeError> error = stripeutil::StripeErrorOf(gone.status());
  ASSERT_TRUE(error.has_value()) << gone.status();
  EXPECT_EQ(error->http_status, 404);
  EXPECT_EQ(error->code, "resource_missing");

  const std::string user = f_.NewUser("jo").id;
  PutCard(user, true);
  model::ServiceInstance billed = InstanceOfPlan(user, "");
  ASSERT_TRUE(adapter().Subscribe(billed).ok());
  // Unsubscribe finds the subscription through the identifier that Subscribe left in the private
  // metadata, so the same instance is passed to both.
  const std::string id = billed.private_metadata["stripeSubscription"];
  absl::StatusOr<stripeutil::StripeSubscription> cancelled = adapter().Unsubscribe(billed);
  ASSERT_TRUE(cancelled.ok()) << cancelled.status();
  EXPECT_EQ(cancelled->id, id);
  std::vector<httpclient::ReceivedRequest> sent =
      stripe_.RequestsTo("DELETE", "/v1/subscriptions/" + id);
  ASSERT_EQ(sent.size(), 1u);
  // Cancelling asks Stripe for a final invoice straight away, with unused time prorated.
  EXPECT_EQ(testing::FakeStripeServer::Form(sent[0]),
            (Form{{"invoice_now", "true"}, {"prorate", "true"}}));
}

}  // namespace
}  // namespace vornal::usergrpcservertest
