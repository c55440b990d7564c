#ifndef VORNAL_CMD_API_STRIPEUTIL_STRIPE_SERVICE_H_
#define VORNAL_CMD_API_STRIPEUTIL_STRIPE_SERVICE_H_

// The billing adapter: keeps users, plans, payment methods and service instances in step with
// Stripe. It reads the stores and talks to Stripe, never writes a store: what it learns goes
// into the records its callers hand it (private metadata), and storing them is theirs. Stripe
// objects are found or made on first use and reused afterwards; nothing made at Stripe by a
// failed call is undone.
//
// Every line goes to the process-wide logger (no "component"); failures are logged at error
// level with "error". A failure Stripe reports is a StripeError status (stripe_error.h), store
// errors pass through unchanged.
//
// Thread-safety: no state beyond the Stripe client; any number of calls run at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/stripeutil/stripe_client.h"

namespace vornal::dao {
class PaymentMethodsDAO;
class PlansDAO;
class ServicesDAO;
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::stripeutil {

struct StripeOptions {
  // Where Stripe's API is reached; a loopback fake in tests.
  std::string base_url = kStripeBaseUrl;
  // The clock and zone of the billing cycle anchor; null: absl::Now.
  std::function<absl::Time()> now = nullptr;
  absl::TimeZone zone = absl::LocalTimeZone();
};

class StripeService {
 public:
  StripeService(dao::PaymentMethodsDAO& payment_methods, dao::PlansDAO& plans,
                dao::ServicesDAO& services, dao::UsersDAO& users, std::string token,
                StripeOptions options);

  // Subscribes the instance (final ID, UserID, ServiceID and PlanID set) to its plan's
  // monthly price, charged to the user's default payment method. On success its private
  // metadata gains "stripeCustomer", "stripePrice" and "stripeSubscription"; on failure the
  // instance is unchanged.
  absl::StatusOr<StripeSubscription> Subscribe(model::ServiceInstance& instance) const;
  // Cancels the instance's "stripeSubscription" with an immediate, prorated invoice.
  absl::StatusOr<StripeSubscription> Unsubscribe(const model::ServiceInstance& instance) const;

  // Makes the record's Stripe card the invoice default of the user's customer. Without a
  // customer yet, or without a usable "stripeID", nothing is sent and the call succeeds: the
  // default is set when the card is first made at Stripe.
  absl::Status SetPaymentMethodAsUserDefault(const model::PaymentMethod& record,
                                             const std::string& user_id) const;
  absl::Status SetStripePaymentMethodAsCustomerDefault(const StripePaymentMethod& method,
                                                       const StripeCustomer& customer) const;
  // Detaches the Stripe payment method `id` from whichever customer holds it; logs nothing.
  absl::Status DetachStripePaymentMethodFromCustomer(const std::string& id) const;
  // Detaches the record's "stripeID" only when Stripe reports it attached to `user_id`'s own
  // customer; without such a card on file nothing is sent and the call succeeds.
  absl::Status DetachPaymentMethodOfUser(const model::PaymentMethod& record,
                                         const std::string& user_id) const;

  // Makes the record's card at Stripe and attaches it to the user's customer (made when
  // missing), and when the record is the default, makes it the customer's invoice default.
  // Fills CardBrand, CardLast4 and private metadata "stripeID" of the record in memory.
  absl::StatusOr<StripePaymentMethod> CreatePaymentMethod(model::PaymentMethod& record) const;

 private:
  struct UserAndCustomer {
    model::User user;
    StripeCustomer customer;
  };

  absl::StatusOr<StripeProduct> syncProduct(const model::ServiceInstance& instance) const;
  absl::StatusOr<StripePrice> syncPrice(const StripeProduct& product,
                                        const model::ServiceInstance& instance) const;
  absl::StatusOr<UserAndCustomer> syncCustomer(const std::string& user_id) const;
  absl::StatusOr<std::optional<StripeCustomer>> findCustomer(const model::User& user) const;
  absl::StatusOr<std::optional<StripeCustomer>> findCustomerByUserID(
      const std::string& user_id) const;
  absl::StatusOr<StripePaymentMethod> syncDefaultPaymentMethod(
      const model::User& user, const StripeCustomer& customer) const;
  absl::StatusOr<std::optional<StripePaymentMethod>> findPaymentMethod(
      const model::PaymentMethod& record, const StripeCustomer& customer) const;
  absl::Status attachPaymentMethodToCustomer(const StripePaymentMethod& method,
                                             const StripeCustomer& customer) const;
  absl::StatusOr<StripeSubscription> startSubscription(model::ServiceInstance& instance,
                                                       const StripePrice& price,
                                                       const StripeCustomer& customer,
                                                       const StripePaymentMethod& method) const;

  dao::PaymentMethodsDAO& payment_methods_;
  dao::PlansDAO& plans_;
  dao::ServicesDAO& services_;
  dao::UsersDAO& users_;
  const StripeClient stripe_;
  const std::function<absl::Time()> now_;
  const absl::TimeZone zone_;
};

// The adapter, or null when `token` (the setting "stripe-access-token") is empty: then
// metered billing is disabled, which is logged as a warning. Sends nothing to Stripe.
std::unique_ptr<StripeService> New(dao::PaymentMethodsDAO& payment_methods, dao::PlansDAO& plans,
                                   dao::ServicesDAO& services, dao::UsersDAO& users,
                                   const std::string& token, StripeOptions options = {});

}  // namespace vornal::stripeutil

#endif  // VORNAL_CMD_API_STRIPEUTIL_STRIPE_SERVICE_H_
