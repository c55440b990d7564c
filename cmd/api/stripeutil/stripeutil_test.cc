// The billing rules without stores: plan prices, the billing anchor, and our Stripe client
// against the loopback fake of Stripe's API.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/stripeutil/billing_anchor.h"
#include "cmd/api/stripeutil/plan_price.h"
#include "cmd/api/stripeutil/stripe_client.h"
#include "cmd/api/stripeutil/stripe_error.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/fixtures/fake_stripe_server.h"

namespace vornal::stripeutil {
namespace {

model::Plan PlanWithCosts(const std::string& costs_json) {
  model::Plan plan;
  plan.metadata.SetPresent();
  if (!costs_json.empty()) plan.metadata["costs"] = nlohmann::json::parse(costs_json);
  return plan;
}

TEST(PlanPriceTest, MonthlyCostInCents) {
  struct Case {
    std::string name;
    std::string costs;
    std::optional<int64_t> cents;
  };
  const Case cases[] = {
      {"monthly usd, unit in any case", R"([{"amount":{"usd":9},"unit":"Monthly"}])", 900},
      {"monthly entry after another unit",
       R"([{"amount":{"usd":90},"unit":"yearly"},{"amount":{"usd":9},"unit":"monthly"}])", 900},
      {"second monthly entry when the first lacks usd",
       R"([{"amount":{"eur":8},"unit":"monthly"},{"amount":{"usd":7},"unit":"MONTHLY"}])", 700},
      {"currency compared exactly", R"([{"amount":{"USD":9},"unit":"monthly"}])", std::nullopt},
      {"no costs", "", std::nullopt},
      {"null costs", "null", std::nullopt},
      {"empty list", "[]", std::nullopt},
      {"no monthly entry", R"([{"amount":{"usd":9},"unit":"weekly"}])", std::nullopt},
      {"negative amount", R"([{"amount":{"usd":-3},"unit":"monthly"}])", -300},
      // The store keeps imported numbers as doubles: the value counts, not its type.
      {"whole-valued float", R"([{"amount":{"usd":9.0},"unit":"monthly"}])", 900},
      {"whole-valued float in exponent form", R"([{"amount":{"usd":1.2e1},"unit":"monthly"}])",
       1200},
      {"negative whole-valued float", R"([{"amount":{"usd":-3.0},"unit":"monthly"}])", -300},
      {"largest amount that fits", R"([{"amount":{"usd":92233720368547758},"unit":"monthly"}])",
       9223372036854775800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::optional<int64_t>> cents =
        getPlanPriceInCents(PlanWithCosts(c.costs), "usd");
    ASSERT_TRUE(cents.ok()) << cents.status();
    EXPECT_EQ(*cents, c.cents);
  }
}

TEST(PlanPriceTest, CostsThatAreNotAListOfCostsFail) {
  struct Case {
    std::string name;
    std::string costs;
  };
  const Case cases[] = {
      {"fractional amount", R"([{"amount":{"usd":9.5},"unit":"monthly"}])"},
      {"fraction of a cent", R"([{"amount":{"usd":9.001},"unit":"monthly"}])"},
      {"float beyond 64 bits", R"([{"amount":{"usd":1e19},"unit":"monthly"}])"},
      {"float whose cents are beyond 64 bits", R"([{"amount":{"usd":1e17},"unit":"monthly"}])"},
      {"not a list", R"({"amount":{"usd":9},"unit":"monthly"})"},
      {"text amount", R"([{"amount":{"usd":"9"},"unit":"monthly"}])"},
      {"entry not an object", R"([5])"},
      {"unit not text", R"([{"amount":{"usd":9},"unit":1}])"},
      {"amount beyond 64 bits", R"([{"amount":{"usd":18446744073709551615},"unit":"monthly"}])"},
      {"cents beyond 64 bits", R"([{"amount":{"usd":92233720368547759},"unit":"monthly"}])"},
      // A bad entry fails even behind a qualifying one: the whole list is decoded first.
      {"bad entry after a good one",
       R"([{"amount":{"usd":9},"unit":"monthly"},{"amount":{"usd":1.5},"unit":"monthly"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::optional<int64_t>> cents =
        getPlanPriceInCents(PlanWithCosts(c.costs), "usd");
    EXPECT_FALSE(cents.ok());
  }
}

// Values that JSON text cannot carry but a stored double can.
TEST(PlanPriceTest, NonFiniteAmountsFail) {
  for (double amount :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(amount);
    model::Plan plan;
    plan.metadata.SetPresent();
    plan.metadata["costs"] = nlohmann::json::array(
        {nlohmann::json{{"amount", nlohmann::json{{"usd", amount}}}, {"unit", "monthly"}}});
    EXPECT_FALSE(getPlanPriceInCents(plan, "usd").ok());
  }
}

TEST(BillingAnchorTest, FirstOfNextMonthAtLocalMidnight) {
  absl::TimeZone new_york;
  absl::TimeZone auckland;
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  ASSERT_TRUE(absl::LoadTimeZone("Pacific/Auckland", &auckland));
  struct Case {
    std::string name;
    absl::CivilSecond local_now;
    absl::CivilSecond local_anchor;
  };
  const Case cases[] = {
      {"31 December, first second", absl::CivilSecond(2026, 12, 31, 0, 0, 0),
       absl::CivilSecond(2027, 1, 1, 0, 0, 0)},
      {"31 December, noon", absl::CivilSecond(2026, 12, 31, 12, 0, 0),
       absl::CivilSecond(2027, 1, 1, 0, 0, 0)},
      {"31 December, last second", absl::CivilSecond(2026, 12, 31, 23, 59, 59),
       absl::CivilSecond(2027, 1, 1, 0, 0, 0)},
      {"1 March, midnight", absl::CivilSecond(2027, 3, 1, 0, 0, 0),
       absl::CivilSecond(2027, 4, 1, 0, 0, 0)},
      {"1 March, evening", absl::CivilSecond(2027, 3, 1, 22, 30, 0),
       absl::CivilSecond(2027, 4, 1, 0, 0, 0)},
  };
  for (const auto& [zone_name, zone] : {std::pair{"New York", new_york}, {"Auckland", auckland}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone_name) + ": " + c.name);
      const absl::Time now = absl::FromCivil(c.local_now, zone);
      EXPECT_EQ(BillingCycleAnchor(now, zone),
                absl::ToUnixSeconds(absl::FromCivil(c.local_anchor, zone)));
    }
  }
  // The same instant is another month elsewhere: 31 December 20:00 in New York is already
  // 1 January in Auckland.
  const absl::Time instant = absl::FromCivil(absl::CivilSecond(2026, 12, 31, 20, 0, 0), new_york);
  EXPECT_EQ(BillingCycleAnchor(instant, auckland),
            absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2027, 2, 1, 0, 0, 0), auckland)));
}

httpclient::CannedResponse Answer(int status, std::string body) {
  httpclient::CannedResponse answer;
  answer.status = status;
  answer.reason = status == 200 ? "OK" : "Bad Gateway";
  answer.body = std::move(body);
  return answer;
}

class StripeClientTest : public ::testing::Test {
 protected:
  testing::FakeStripeServer stripe_;
  StripeClient client_{stripe_.BaseUrl(), stripe_.token()};
};

TEST_F(StripeClientTest, SendsTokenVersionAndFormBody) {
  ASSERT_TRUE(client_.CreateCustomer("a@example.com", "Ann Lee", "u1").ok());
  std::vector<httpclient::ReceivedRequest> sent = stripe_.RequestsTo("POST", "/v1/customers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].FindHeader("Authorization"), "Bearer " + stripe_.token());
  EXPECT_EQ(*sent[0].FindHeader("Stripe-Version"), "2020-08-27");
  EXPECT_EQ(*sent[0].FindHeader("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "email=a%40example.com&name=Ann%20Lee&metadata%5Buser%5D=u1");
}

TEST_F(StripeClientTest, StripeRefusalIsItsErrorObject) {
  StripeClient wrong_token(stripe_.BaseUrl(), "sk_wrong");
  absl::StatusOr<StripeProduct> refused = wrong_token.GetProduct("plan1");
  std::optional<StripeError> error = StripeErrorOf(refused.status());
  ASSERT_TRUE(error.has_value()) << refused.status();
  EXPECT_EQ(error->http_status, 401);
  EXPECT_EQ(error->message, "Invalid API Key provided");
  EXPECT_EQ(refused.status().message(), error->json);
  EXPECT_EQ(refused.status().message().find("sk_wrong"), std::string::npos);

  absl::StatusOr<StripeProduct> missing = client_.GetProduct("plan1");
  error = StripeErrorOf(missing.status());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->http_status, 404);
  EXPECT_EQ(error->code, "resource_missing");
  EXPECT_EQ(nlohmann::json::parse(std::string(missing.status().message()))["code"],
            "resource_missing");
}

TEST_F(StripeClientTest, AnswersThatAreNoStripeObjectsAreClearErrors) {
  struct Case {
    std::string name;
    httpclient::CannedResponse answer;
  };
  const Case cases[] = {
      {"not JSON", Answer(200, "hello")},
      {"HTML error page", Answer(502, "<html>oops</html>")},
      {"error object without error", Answer(400, R"({"message":"x"})")},
      {"list without data", Answer(200, R"({"object":"list","has_more":false})")},
      {"list item without id", Answer(200, R"({"data":[{"email":"a@b"}]})")},
      // Nested far past what the process reads from outside.
      {"error nested 5,000 deep",
       Answer(400, R"({"error":{"type":"api_error","message":"x","param":)" +
                       std::string(5000, '[') + std::string(5000, ']') + "}}")},
      {"list nested 5,000 deep",
       Answer(200, R"({"object":"list","data":[{"id":"cus_1","x":)" + std::string(5000, '[') +
                       std::string(5000, ']') + "}]}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stripe_.AnswerNext("GET", "/v1/customers", c.answer);
    absl::StatusOr<StripeCustomerPage> page = client_.ListCustomers("secret@example.com", "");
    ASSERT_FALSE(page.ok());
    EXPECT_FALSE(IsStripeError(page.status()));
    EXPECT_NE(page.status().message().find("Stripe"), std::string::npos) << page.status();
    // The query holds the e-mail address; it never shows.
    EXPECT_EQ(page.status().message().find("secret"), std::string::npos) << page.status();
  }
}

TEST_F(StripeClientTest, IdentifiersStayOnePathSegment) {
  struct Case {
    std::string name;
    std::string id;
    std::string path;
  };
  const Case cases[] = {
      {"slash", "../customers/cus_1", "/v1/payment_methods/%2E%2E%2Fcustomers%2Fcus_1"},
      {"dot dot", "..", "/v1/payment_methods/%2E%2E"},
      {"question mark", "pm_1?expand=x", "/v1/payment_methods/pm_1%3Fexpand%3Dx"},
  };
  const std::string customer = stripe_.AddCustomer("a@example.com", "u1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<StripePaymentMethod> found = client_.GetPaymentMethod(c.id);
    std::optional<StripeError> error = StripeErrorOf(found.status());
    ASSERT_TRUE(error.has_value()) << found.status();
    EXPECT_EQ(error->code, "resource_missing");
    EXPECT_EQ(stripe_.Requests().back().path, c.path);
    EXPECT_EQ(stripe_.Requests().back().raw_query, "");
  }
  const size_t before = stripe_.Requests().size();
  EXPECT_EQ(client_.DetachPaymentMethod("").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(stripe_.Requests().size(), before);
}

TEST_F(StripeClientTest, CancellationSendsInvoiceNowAndProrate) {
  absl::StatusOr<StripeSubscription> cancelled = client_.CancelSubscription("sub_9");
  std::optional<StripeError> error = StripeErrorOf(cancelled.status());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->http_status, 404);
  std::vector<httpclient::ReceivedRequest> sent =
      stripe_.RequestsTo("DELETE", "/v1/subscriptions/sub_9");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "invoice_now=true&prorate=true");
}

}  // namespace
}  // namespace vornal::stripeutil
