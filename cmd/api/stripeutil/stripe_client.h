#ifndef VORNAL_CMD_API_STRIPEUTIL_STRIPE_CLIENT_H_
#define VORNAL_CMD_API_STRIPEUTIL_STRIPE_CLIENT_H_

// Our client of Stripe's HTTP API, version "2020-08-27": one method per request the billing
// adapter makes, each sending exactly the parameters it names. Requests carry the token in
// "Authorization: Bearer", bodies are form-encoded with nested names in brackets, every
// identifier placed in a path is percent-encoded as one segment (so that no value can address
// another object), and answers are decoded from JSON.
//
// Errors: a failure Stripe reports is a StripeError status (stripe_error.h); an exchange
// without an answer, or an answer that is not the JSON object expected, is an Unavailable or
// Internal error whose text names the request by method and redacted path only (no token,
// body or query, which may hold e-mail addresses or card data).
//
// Thread-safety: every method may be called from any number of threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/form_values.h"

namespace vornal::stripeutil {

inline constexpr char kStripeApiVersion[] = "2020-08-27";
inline constexpr char kStripeBaseUrl[] = "https://api.stripe.com";

struct StripeCustomer {
  std::string id;
  std::string email;
  // The value of metadata "user"; empty when none.
  std::string metadata_user;
};

struct StripeCustomerPage {
  std::vector<StripeCustomer> data;
  bool has_more = false;
};

struct StripeProduct {
  std::string id;
};

struct StripePrice {
  std::string id;
};

struct StripePaymentMethod {
  std::string id;
  std::string brand;
  std::string last4;
  // The customer it is attached to; empty when none.
  std::string customer;
};

struct StripeSubscription {
  std::string id;
  std::string status;
};

struct NewProduct {
  std::string id;
  std::string name;
  std::string description;
  bool active = false;
  std::string metadata_service;
};

struct NewPrice {
  std::string product;
  std::string currency;
  bool active = false;
  std::optional<int64_t> unit_amount;
  std::string metadata_service;
  std::string metadata_plan;
};

struct NewCard {
  std::string number;
  std::string cvc;
  std::string exp_month;
  std::string exp_year;
};

struct NewSubscription {
  std::string customer;
  std::string default_payment_method;
  std::string price;
  int64_t billing_cycle_anchor = 0;
  std::string metadata_plan;
  std::string metadata_service;
  std::string metadata_service_instance;
  std::string metadata_user;
};

class StripeClient {
 public:
  // `base_url`: "https://api.stripe.com" in production (TLS verified), a loopback fake in
  // tests. Each request may take 30 s, 10 s of it to connect.
  StripeClient(std::string base_url, std::string token);
  StripeClient(const StripeClient&) = delete;
  StripeClient& operator=(const StripeClient&) = delete;

  // One page of GET /v1/customers?email=...; `starting_after` empty for the first page.
  absl::StatusOr<StripeCustomerPage> ListCustomers(const std::string& email,
                                                   const std::string& starting_after) const;
  absl::StatusOr<StripeCustomer> CreateCustomer(const std::string& email, const std::string& name,
                                                const std::string& metadata_user) const;
  // invoice_settings[default_payment_method].
  absl::StatusOr<StripeCustomer> SetCustomerDefaultPaymentMethod(
      const std::string& customer, const std::string& payment_method) const;

  absl::StatusOr<StripeProduct> GetProduct(const std::string& id) const;
  absl::StatusOr<StripeProduct> CreateProduct(const NewProduct& product) const;

  // GET /v1/prices?product=...&currency=...: the first page.
  absl::StatusOr<std::vector<StripePrice>> ListPrices(const std::string& product,
                                                      const std::string& currency) const;
  absl::StatusOr<StripePrice> CreatePrice(const NewPrice& price) const;

  absl::StatusOr<StripePaymentMethod> CreateCardPaymentMethod(const NewCard& card) const;
  absl::StatusOr<StripePaymentMethod> GetPaymentMethod(const std::string& id) const;
  absl::StatusOr<StripePaymentMethod> AttachPaymentMethod(const std::string& id,
                                                          const std::string& customer) const;
  absl::StatusOr<StripePaymentMethod> DetachPaymentMethod(const std::string& id) const;

  absl::StatusOr<StripeSubscription> CreateSubscription(const NewSubscription& subscription) const;
  // DELETE /v1/subscriptions/{id} with invoice_now and prorate.
  absl::StatusOr<StripeSubscription> CancelSubscription(const std::string& id) const;

 private:
  // The decoded JSON object of a 2xx answer (as text, parsed by the caller's helper).
  absl::StatusOr<std::string> Send(const std::string& method, const std::string& path,
                                   const httpclient::FormValues& values) const;

  const std::string base_url_;
  const std::string token_;
  httpclient::Client http_;
};

// "/v1/<collection>/<id>[/<action>]" with `id` percent-encoded as one segment.
std::string ObjectPath(const std::string& collection, const std::string& id,
                       const std::string& action = "");

}  // namespace vornal::stripeutil

#endif  // VORNAL_CMD_API_STRIPEUTIL_STRIPE_CLIENT_H_
