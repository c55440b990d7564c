#include "cmd/api/stripeutil/stripe_service.h"

#include <utility>

#include "cmd/api/stripeutil/billing_anchor.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::stripeutil {

StripeService::StripeService(dao::PaymentMethodsDAO& payment_methods, dao::PlansDAO& plans,
                             dao::ServicesDAO& services, dao::UsersDAO& users, std::string token,
                             StripeOptions options)
    : payment_methods_(payment_methods),
      plans_(plans),
      services_(services),
      users_(users),
      stripe_(std::move(options.base_url), std::move(token)),
      now_(options.now ? std::move(options.now) : [] { return absl::Now(); }),
      zone_(options.zone) {}

std::unique_ptr<StripeService> New(dao::PaymentMethodsDAO& payment_methods, dao::PlansDAO& plans,
                                   dao::ServicesDAO& services, dao::UsersDAO& users,
                                   const std::string& token, StripeOptions options) {
  if (token.empty()) {
    log::Warn("No Stripe access token provided; metered billing is being disabled");
    return nullptr;
  }
  return std::make_unique<StripeService>(payment_methods, plans, services, users, token,
                                         std::move(options));
}

absl::StatusOr<StripeSubscription> StripeService::Subscribe(
    model::ServiceInstance& instance) const {
  absl::StatusOr<StripeProduct> product = syncProduct(instance);
  if (!product.ok()) {
    log::Error("Failed syncing a Stripe product for service plan", {{"error", product.status()}});
    return product.status();
  }
  absl::StatusOr<StripePrice> price = syncPrice(*product, instance);
  if (!price.ok()) {
    log::Error("Failed syncing Stripe pricing for service plan", {{"error", price.status()}});
    return price.status();
  }
  absl::StatusOr<UserAndCustomer> customer = syncCustomer(instance.user_id);
  if (!customer.ok()) {
    log::Error("Failed syncing a Stripe customer for user", {{"error", customer.status()}});
    return customer.status();
  }
  absl::StatusOr<StripePaymentMethod> method =
      syncDefaultPaymentMethod(customer->user, customer->customer);
  if (!method.ok()) {
    log::Error("Failed syncing default payment method to Stripe", {{"error", method.status()}});
    return method.status();
  }
  return startSubscription(instance, *price, customer->customer, *method);
}

absl::StatusOr<StripeSubscription> StripeService::startSubscription(
    model::ServiceInstance& instance, const StripePrice& price, const StripeCustomer& customer,
    const StripePaymentMethod& method) const {
  absl::StatusOr<StripeSubscription> subscription = stripe_.CreateSubscription({
      .customer = customer.id,
      .default_payment_method = method.id,
      .price = price.id,
      .billing_cycle_anchor = BillingCycleAnchor(now_(), zone_),
      .metadata_plan = instance.plan_id,
      .metadata_service = instance.service_id,
      .metadata_service_instance = instance.id,
      .metadata_user = instance.user_id,
  });
  if (!subscription.ok()) {
    log::Error("Failed creating Stripe subscription for service instance",
               {{"error", subscription.status()}});
    return subscription.status();
  }
  instance.private_metadata.SetPresent();
  instance.private_metadata["stripeCustomer"] = customer.id;
  instance.private_metadata["stripePrice"] = price.id;
  instance.private_metadata["stripeSubscription"] = subscription->id;
  log::Info("Created Stripe subscription for service plan", {{"subscription", subscription->id}});
  return subscription;
}

absl::StatusOr<StripeSubscription> StripeService::Unsubscribe(
    const model::ServiceInstance& instance) const {
  auto id = instance.private_metadata.find("stripeSubscription");
  if (id == instance.private_metadata.end()) {
    constexpr char kMissing[] =
        "Cannot cancel Stripe subscription; service instance is missing subscription info";
    log::Error(kMissing);
    return absl::FailedPreconditionError(kMissing);
  }
  absl::StatusOr<StripeSubscription> cancelled = stripe_.CancelSubscription(id->second);
  if (!cancelled.ok()) {
    log::Error("Failed cancelling Stripe subscription", {{"error", cancelled.status()}});
    return cancelled.status();
  }
  log::Info("Cancelled Stripe subscription", {{"subscription", cancelled->id}});
  return cancelled;
}

}  // namespace vornal::stripeutil
