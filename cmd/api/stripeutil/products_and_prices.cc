// The plan's product and its US-dollar price at Stripe, found or made.

#include "absl/strings/str_format.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/stripeutil/plan_price.h"
#include "cmd/api/stripeutil/stripe_error.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "pkg/log/log.h"

namespace vornal::stripeutil {

absl::StatusOr<StripeProduct> StripeService::syncProduct(
    const model::ServiceInstance& instance) const {
  absl::StatusOr<model::Plan> plan = plans_.FindByID(instance.plan_id);
  if (!plan.ok()) {
    log::Error("Failed loading service plan", {{"error", plan.status()}});
    return plan.status();
  }
  absl::StatusOr<model::Service> service = services_.FindByID(instance.service_id);
  if (!service.ok()) {
    log::Error("Failed loading service", {{"error", service.status()}});
    return service.status();
  }
  absl::StatusOr<StripeProduct> found = stripe_.GetProduct(plan->id);
  if (found.ok()) {
    log::Debug("Found existing Stripe product for service plan",
               {{"stripeProduct", found->id}, {"plan", plan->id}});
    return found;
  }
  std::optional<StripeError> stripe_error = StripeErrorOf(found.status());
  if (!stripe_error.has_value() || stripe_error->code != "resource_missing") {
    log::Error("Failed looking up Stripe product for service plan", {{"error", found.status()}});
    return found.status();
  }
  absl::StatusOr<StripeProduct> created = stripe_.CreateProduct({
      .id = plan->id,
      .name = absl::StrFormat("%s - %s", service->display_name, plan->display_name),
      .description = plan->description,
      .active = plan->visible,
      .metadata_service = service->id,
  });
  if (!created.ok()) {
    log::Error("Failed creating Stripe product for service plan", {{"error", created.status()}});
    return created.status();
  }
  log::Info("Created Stripe product for service plan", {{"stripeProduct", created->id}});
  return created;
}

absl::StatusOr<StripePrice> StripeService::syncPrice(const StripeProduct& product,
                                                     const model::ServiceInstance& instance) const {
  absl::StatusOr<model::Plan> plan = plans_.FindByID(instance.plan_id);
  if (!plan.ok()) {
    log::Error("Failed loading service plan", {{"error", plan.status()}});
    return plan.status();
  }
  absl::StatusOr<std::optional<int64_t>> cents = getPlanPriceInCents(*plan, "usd");
  if (!cents.ok()) {
    log::Error("Failed extracting price from service plan", {{"error", cents.status()}});
    return cents.status();
  }
  absl::StatusOr<std::vector<StripePrice>> prices = stripe_.ListPrices(product.id, "usd");
  if (!prices.ok()) {
    log::Error("Failed checking for existing Stripe price", {{"error", prices.status()}});
    return prices.status();
  }
  if (!prices->empty()) {
    log::Debug("Found existing Stripe price for plan",
               {{"stripePrice", prices->front().id}, {"plan", plan->id}});
    return prices->front();
  }
  absl::StatusOr<StripePrice> created = stripe_.CreatePrice({
      .product = product.id,
      .currency = "usd",
      .active = plan->visible,
      .unit_amount = *cents,
      .metadata_service = plan->service_id,
      .metadata_plan = plan->id,
  });
  if (!created.ok()) {
    log::Error("Failed creating Stripe price for service plan", {{"error", created.status()}});
    return created.status();
  }
  log::Info("Created Stripe price for service plan", {{"stripePrice", created->id}});
  return created;
}

}  // namespace vornal::stripeutil
