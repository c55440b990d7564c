#include "cmd/api/stripeutil/stripe_client.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "cmd/api/stripeutil/stripe_error.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/url.h"
#include "pkg/json/reader.h"
#include "pkg/util/status_macros.h"

namespace vornal::stripeutil {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

std::string Text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The answer as JSON, read with the bound of everything from outside; a deeper answer reads as
// no JSON at all.
nlohmann::json ParseAnswer(const std::string& body) {
  absl::StatusOr<nlohmann::json> parsed = json::Parse(body);
  return parsed.ok() ? *std::move(parsed) : nlohmann::json();
}

// The answer's JSON object with a non-empty "id" (every object we ask for has one).
absl::StatusOr<nlohmann::json> DecodeObject(const std::string& body, const std::string& what) {
  nlohmann::json decoded = ParseAnswer(body);
  if (!decoded.is_object()) {
    return absl::InternalError(absl::StrCat("Stripe's answer to ", what, " is not a JSON object"));
  }
  if (Text(decoded, "id").empty()) {
    return absl::InternalError(absl::StrCat("Stripe's answer to ", what, " carries no id"));
  }
  return decoded;
}

absl::StatusOr<nlohmann::json> DecodeList(const std::string& body, const std::string& what) {
  nlohmann::json decoded = ParseAnswer(body);
  if (!decoded.is_object() || !decoded.contains("data") || !decoded["data"].is_array()) {
    return absl::InternalError(absl::StrCat("Stripe's answer to ", what, " is not a list"));
  }
  for (const nlohmann::json& item : decoded["data"]) {
    if (!item.is_object() || Text(item, "id").empty()) {
      return absl::InternalError(
          absl::StrCat("Stripe's answer to ", what, " lists an object without an id"));
    }
  }
  return decoded;
}

StripeCustomer CustomerOf(const nlohmann::json& object) {
  StripeCustomer customer;
  customer.id = Text(object, "id");
  customer.email = Text(object, "email");
  auto metadata = object.find("metadata");
  if (metadata != object.end() && metadata->is_object()) {
    customer.metadata_user = Text(*metadata, "user");
  }
  return customer;
}

StripePaymentMethod PaymentMethodOf(const nlohmann::json& object) {
  StripePaymentMethod method;
  method.id = Text(object, "id");
  auto card = object.find("card");
  if (card != object.end() && card->is_object()) {
    method.brand = Text(*card, "brand");
    method.last4 = Text(*card, "last4");
  }
  auto customer = object.find("customer");
  if (customer != object.end()) {
    if (customer->is_string()) {
      method.customer = customer->get<std::string>();
    } else if (customer->is_object()) {
      method.customer = Text(*customer, "id");
    }
  }
  return method;
}

StripeSubscription SubscriptionOf(const nlohmann::json& object) {
  return StripeSubscription{.id = Text(object, "id"), .status = Text(object, "status")};
}

absl::Status RequireID(const std::string& id, const std::string& what) {
  if (id.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("No Stripe identifier given for ", what));
  }
  return absl::OkStatus();
}

}  // namespace

std::string ObjectPath(const std::string& collection, const std::string& id,
                       const std::string& action) {
  // PercentEncode leaves dots alone; a "." or ".." segment would be folded away by the URL
  // handling on either side, so dots are escaped too.
  std::string path = absl::StrCat(
      "/v1/", collection, "/", absl::StrReplaceAll(httpclient::PercentEncode(id), {{".", "%2E"}}));
  if (!action.empty()) absl::StrAppend(&path, "/", action);
  return path;
}

StripeClient::StripeClient(std::string base_url, std::string token)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_(httpclient::ClientOptions{.connect_timeout = absl::Seconds(10),
                                      .timeout = absl::Seconds(30)}) {}

absl::StatusOr<std::string> StripeClient::Send(const std::string& method, const std::string& path,
                                               const httpclient::FormValues& values) const {
  const std::string what = absl::StrCat(method, " ", path);
  absl::StatusOr<httpclient::Url> url = httpclient::Url::Parse(base_url_);
  if (!url.ok()) return absl::InternalError("The Stripe base URL is not a valid URL");
  url->set_path(absl::StrCat(url->path() == "/" ? "" : url->path(), path));
  httpclient::Request request;
  request.method = method;
  request.url = *url;
  request.headers.push_back({"Authorization", absl::StrCat("Bearer ", token_)});
  request.headers.push_back({"Stripe-Version", kStripeApiVersion});
  if (method == "GET") {
    url->set_raw_query(values.Encode());
    request.url = *url;
  } else {
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = values.Encode();
  }
  absl::StatusOr<httpclient::Response> response = http_.Do(request);
  if (!response.ok()) {
    // The transport's text names the URL redacted; the code tells time-outs from the rest.
    return absl::Status(
        response.status().code(),
        absl::StrCat("Stripe request ", what, " failed: ", response.status().message()));
  }
  if (response->status_code < 200 || response->status_code > 299) {
    absl::Status error = ErrorOfAnswer(response->status_code, response->body);
    if (IsStripeError(error)) return error;
    return absl::Status(error.code(), absl::StrCat(error.message(), " (", what, ")"));
  }
  return std::move(response->body);
}

absl::StatusOr<StripeCustomerPage> StripeClient::ListCustomers(
    const std::string& email, const std::string& starting_after) const {
  httpclient::FormValues query;
  query.Add("email", email);
  if (!starting_after.empty()) query.Add("starting_after", starting_after);
  ASSIGN_OR_RETURN(std::string body, Send("GET", "/v1/customers", query));
  ASSIGN_OR_RETURN(nlohmann::json list, DecodeList(body, "the customer list"));
  StripeCustomerPage page;
  for (const nlohmann::json& item : list["data"]) page.data.push_back(CustomerOf(item));
  auto has_more = list.find("has_more");
  page.has_more = has_more != list.end() && has_more->is_boolean() && has_more->get<bool>();
  return page;
}

absl::StatusOr<StripeCustomer> StripeClient::CreateCustomer(
    const std::string& email, const std::string& name, const std::string& metadata_user) const {
  httpclient::FormValues form;
  form.Add("email", email).Add("name", name).Add("metadata[user]", metadata_user);
  ASSIGN_OR_RETURN(std::string body, Send("POST", "/v1/customers", form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the customer creation"));
  return CustomerOf(object);
}

absl::StatusOr<StripeCustomer> StripeClient::SetCustomerDefaultPaymentMethod(
    const std::string& customer, const std::string& payment_method) const {
  RETURN_IF_ERROR(RequireID(customer, "the customer"));
  httpclient::FormValues form;
  form.Add("invoice_settings[default_payment_method]", payment_method);
  ASSIGN_OR_RETURN(std::string body, Send("POST", ObjectPath("customers", customer), form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the customer update"));
  return CustomerOf(object);
}

absl::StatusOr<StripeProduct> StripeClient::GetProduct(const std::string& id) const {
  RETURN_IF_ERROR(RequireID(id, "the product"));
  ASSIGN_OR_RETURN(std::string body, Send("GET", ObjectPath("products", id), {}));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the product retrieval"));
  return StripeProduct{.id = Text(object, "id")};
}

absl::StatusOr<StripeProduct> StripeClient::CreateProduct(const NewProduct& product) const {
  httpclient::FormValues form;
  form.Add("id", product.id)
      .Add("type", "service")
      .Add("name", product.name)
      .Add("description", product.description)
      .Add("active", Bool(product.active))
      .Add("metadata[service]", product.metadata_service);
  ASSIGN_OR_RETURN(std::string body, Send("POST", "/v1/products", form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the product creation"));
  return StripeProduct{.id = Text(object, "id")};
}

absl::StatusOr<std::vector<StripePrice>> StripeClient::ListPrices(
    const std::string& product, const std::string& currency) const {
  httpclient::FormValues query;
  query.Add("product", product).Add("currency", currency);
  ASSIGN_OR_RETURN(std::string body, Send("GET", "/v1/prices", query));
  ASSIGN_OR_RETURN(nlohmann::json list, DecodeList(body, "the price list"));
  std::vector<StripePrice> prices;
  for (const nlohmann::json& item : list["data"]) prices.push_back({.id = Text(item, "id")});
  return prices;
}

absl::StatusOr<StripePrice> StripeClient::CreatePrice(const NewPrice& price) const {
  httpclient::FormValues form;
  form.Add("product", price.product)
      .Add("currency", price.currency)
      .Add("active", Bool(price.active))
      .Add("billing_scheme", "per_unit");
  if (price.unit_amount.has_value()) form.Add("unit_amount", absl::StrCat(*price.unit_amount));
  form.Add("recurring[interval]", "month")
      .Add("recurring[interval_count]", "1")
      .Add("metadata[service]", price.metadata_service)
      .Add("metadata[plan]", price.metadata_plan);
  ASSIGN_OR_RETURN(std::string body, Send("POST", "/v1/prices", form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the price creation"));
  return StripePrice{.id = Text(object, "id")};
}

absl::StatusOr<StripePaymentMethod> StripeClient::CreateCardPaymentMethod(
    const NewCard& card) const {
  httpclient::FormValues form;
  form.Add("type", "card")
      .Add("card[number]", card.number)
      .Add("card[cvc]", card.cvc)
      .Add("card[exp_month]", card.exp_month)
      .Add("card[exp_year]", card.exp_year);
  ASSIGN_OR_RETURN(std::string body, Send("POST", "/v1/payment_methods", form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the payment method creation"));
  return PaymentMethodOf(object);
}

absl::StatusOr<StripePaymentMethod> StripeClient::GetPaymentMethod(const std::string& id) const {
  RETURN_IF_ERROR(RequireID(id, "the payment method"));
  ASSIGN_OR_RETURN(std::string body, Send("GET", ObjectPath("payment_methods", id), {}));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the payment method retrieval"));
  return PaymentMethodOf(object);
}

absl::StatusOr<StripePaymentMethod> StripeClient::AttachPaymentMethod(
    const std::string& id, const std::string& customer) const {
  RETURN_IF_ERROR(RequireID(id, "the payment method"));
  httpclient::FormValues form;
  form.Add("customer", customer);
  ASSIGN_OR_RETURN(std::string body,
                   Send("POST", ObjectPath("payment_methods", id, "attach"), form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the payment method attach"));
  return PaymentMethodOf(object);
}

absl::StatusOr<StripePaymentMethod> StripeClient::DetachPaymentMethod(const std::string& id) const {
  RETURN_IF_ERROR(RequireID(id, "the payment method"));
  ASSIGN_OR_RETURN(std::string body, Send("POST", ObjectPath("payment_methods", id, "detach"), {}));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the payment method detach"));
  return PaymentMethodOf(object);
}

absl::StatusOr<StripeSubscription> StripeClient::CreateSubscription(
    const NewSubscription& subscription) const {
  httpclient::FormValues form;
  form.Add("customer", subscription.customer)
      .Add("default_payment_method", subscription.default_payment_method)
      .Add("items[0][price]", subscription.price)
      .Add("billing_cycle_anchor", absl::StrCat(subscription.billing_cycle_anchor))
      .Add("metadata[plan]", subscription.metadata_plan)
      .Add("metadata[service]", subscription.metadata_service)
      .Add("metadata[serviceInstance]", subscription.metadata_service_instance)
      .Add("metadata[user]", subscription.metadata_user);
  ASSIGN_OR_RETURN(std::string body, Send("POST", "/v1/subscriptions", form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the subscription creation"));
  return SubscriptionOf(object);
}

absl::StatusOr<StripeSubscription> StripeClient::CancelSubscription(const std::string& id) const {
  RETURN_IF_ERROR(RequireID(id, "the subscription"));
  httpclient::FormValues form;
  form.Add("invoice_now", "true").Add("prorate", "true");
  ASSIGN_OR_RETURN(std::string body, Send("DELETE", ObjectPath("subscriptions", id), form));
  ASSIGN_OR_RETURN(nlohmann::json object, DecodeObject(body, "the subscription cancellation"));
  return SubscriptionOf(object);
}

}  // namespace vornal::stripeutil
