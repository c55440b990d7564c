#include "cmd/api/stripeutil/stripe_error.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "pkg/json/reader.h"

namespace vornal::stripeutil {
namespace {

constexpr char kStripeErrorPayload[] = "vornal.stripeutil.StripeError";

std::string TextMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

absl::Status StripeError::ToStatus() const {
  nlohmann::json payload = {{"http_status", http_status}, {"json", json}};
  absl::Status status(absl::StatusCode::kUnknown, json);
  status.SetPayload(kStripeErrorPayload, absl::Cord(payload.dump()));
  return status;
}

std::optional<StripeError> StripeErrorOf(const absl::Status& status) {
  absl::optional<absl::Cord> payload = status.GetPayload(kStripeErrorPayload);
  if (!payload.has_value()) return std::nullopt;
  nlohmann::json decoded = nlohmann::json::parse(std::string(*payload), nullptr, false);
  if (!decoded.is_object()) return std::nullopt;
  StripeError error;
  error.http_status = decoded.value("http_status", 0);
  error.json = decoded.value("json", std::string());
  nlohmann::json object = nlohmann::json::parse(error.json, nullptr, false);
  if (object.is_object()) {
    error.type = TextMember(object, "type");
    error.code = TextMember(object, "code");
    error.message = TextMember(object, "message");
    error.param = TextMember(object, "param");
  }
  return error;
}

bool IsStripeError(const absl::Status& status) {
  return status.GetPayload(kStripeErrorPayload).has_value();
}

absl::Status ErrorOfAnswer(int http_status, const std::string& body) {
  // Read with the bound of everything from outside: a deeper answer is as unreadable as one
  // that is no JSON (walking it would take more stack than a request's thread has).
  absl::StatusOr<nlohmann::json> parsed = json::Parse(body);
  nlohmann::json decoded = parsed.ok() ? *std::move(parsed) : nlohmann::json();
  if (!decoded.is_object() || !decoded.contains("error") || !decoded["error"].is_object()) {
    return absl::UnavailableError(
        absl::StrCat("Stripe answered HTTP status ", http_status, " without an error object"));
  }
  const nlohmann::json& object = decoded["error"];
  StripeError error;
  error.http_status = http_status;
  error.type = TextMember(object, "type");
  error.code = TextMember(object, "code");
  error.message = TextMember(object, "message");
  error.param = TextMember(object, "param");
  error.json = object.dump();
  return error.ToStatus();
}

}  // namespace vornal::stripeutil
