#include "cmd/api/stripeutil/plan_price.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"

namespace vornal::stripeutil {
namespace {

struct PlanCost {
  std::vector<std::pair<std::string, int64_t>> amount;
  std::string unit;
};

absl::Status CostsError(const std::string& why) {
  return absl::InvalidArgumentError(absl::StrCat("Plan costs cannot be decoded: ", why));
}

// One entry of "costs" as a typed value; null stands for an empty entry, as in JSON decoding.
absl::StatusOr<PlanCost> DecodeCost(const nlohmann::json& entry) {
  PlanCost cost;
  if (entry.is_null()) return cost;
  if (!entry.is_object()) return CostsError("an entry is not an object");
  if (auto unit = entry.find("unit"); unit != entry.end() && !unit->is_null()) {
    if (!unit->is_string()) return CostsError("a unit is not text");
    cost.unit = unit->get<std::string>();
  }
  auto amount = entry.find("amount");
  if (amount == entry.end() || amount->is_null()) return cost;
  if (!amount->is_object()) return CostsError("an amount is not an object of currencies");
  for (auto it = amount->begin(); it != amount->end(); ++it) {
    const nlohmann::json& value = it.value();
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      cost.amount.emplace_back(it.key(), value.get<int64_t>());
    } else if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return CostsError(absl::StrCat("the amount in ", it.key(), " is out of range"));
      }
      cost.amount.emplace_back(it.key(), static_cast<int64_t>(value.get<uint64_t>()));
    } else if (value.is_number_float()) {
      // Numbers reach the store as doubles (a catalogue import keeps 9 as 9.0); what counts
      // is the value, as the JSON text of a whole-valued double is the integer's.
      const double number = value.get<double>();
      if (!std::isfinite(number) || std::trunc(number) != number) {
        return CostsError(absl::StrCat("the amount in ", it.key(), " is not a whole number"));
      }
      // -2^63 and 2^63 are exact doubles; everything in [-2^63, 2^63) converts exactly.
      constexpr double kLimit = 9223372036854775808.0;
      if (number < -kLimit || number >= kLimit) {
        return CostsError(absl::StrCat("the amount in ", it.key(), " is out of range"));
      }
      cost.amount.emplace_back(it.key(), static_cast<int64_t>(number));
    } else {
      return CostsError(absl::StrCat("the amount in ", it.key(), " is not a number"));
    }
  }
  return cost;
}

}  // namespace

absl::StatusOr<std::optional<int64_t>> getPlanPriceInCents(const model::Plan& plan,
                                                           std::string_view currency) {
  auto costs = plan.metadata.find("costs");
  if (costs == plan.metadata.end() || costs->second.is_null()) return std::nullopt;
  if (!costs->second.is_array()) return CostsError("\"costs\" is not a list");
  std::vector<PlanCost> entries;
  for (const nlohmann::json& entry : costs->second) {
    absl::StatusOr<PlanCost> cost = DecodeCost(entry);
    if (!cost.ok()) return cost.status();
    entries.push_back(*std::move(cost));
  }
  for (const PlanCost& cost : entries) {
    if (absl::AsciiStrToLower(cost.unit) != "monthly") continue;
    for (const auto& [code, amount] : cost.amount) {
      if (code != currency) continue;
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 100;
      constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 100;
      if (amount > kMax || amount < kMin) {
        return absl::OutOfRangeError(
            absl::StrCat("The monthly ", code, " cost of the plan is too large to count in cents"));
      }
      return amount * 100;
    }
  }
  return std::nullopt;
}

}  // namespace vornal::stripeutil
