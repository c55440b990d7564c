// Payment methods at Stripe: the user's default card found or made, attached, made the
// invoice default, detached.

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "pkg/log/log.h"

namespace vornal::stripeutil {
namespace {

// The "stripeID" on file, empty when none.
std::string StripeIDOnFile(const model::PaymentMethod& record) {
  auto it = record.private_metadata.find("stripeID");
  return it == record.private_metadata.end() ? std::string() : it->second;
}

}  // namespace

absl::StatusOr<std::optional<StripePaymentMethod>> StripeService::findPaymentMethod(
    const model::PaymentMethod& record, const StripeCustomer& customer) const {
  const std::string id = StripeIDOnFile(record);
  if (id.empty()) {
    log::Error("Unable to check for existing Stripe payment method; no ID on file");
    return std::nullopt;
  }
  absl::StatusOr<StripePaymentMethod> found = stripe_.GetPaymentMethod(id);
  if (!found.ok()) return found.status();
  // "stripeID" comes in with the record's request: a card of another customer is not ours
  // to use.
  if (!found->customer.empty() && found->customer != customer.id) {
    log::Error("Stripe payment method on file belongs to another customer",
               {{"stripePaymentMethod", found->id}});
    return std::nullopt;
  }
  return *std::move(found);
}

absl::StatusOr<StripePaymentMethod> StripeService::syncDefaultPaymentMethod(
    const model::User& user, const StripeCustomer& customer) const {
  absl::StatusOr<model::PaymentMethod> record = payment_methods_.FindDefaultByUserID(user.id);
  if (!record.ok()) return record.status();
  absl::StatusOr<std::optional<StripePaymentMethod>> found = findPaymentMethod(*record, customer);
  if (!found.ok()) {
    log::Error("Failed checking for existing Stripe payment method", {{"error", found.status()}});
    return found.status();
  }
  if (found->has_value()) return **found;
  absl::StatusOr<StripePaymentMethod> created = CreatePaymentMethod(*record);
  if (!created.ok()) {
    log::Error("Failed creating Stripe payment method", {{"error", created.status()}});
    return created.status();
  }
  log::Info("Created Stripe payment method for our payment method",
            {{"stripePaymentMethod", created->id}, {"paymentMethod", record->id}});
  return created;
}

absl::StatusOr<StripePaymentMethod> StripeService::CreatePaymentMethod(
    model::PaymentMethod& record) const {
  absl::StatusOr<UserAndCustomer> customer = syncCustomer(record.user_id);
  if (!customer.ok()) return customer.status();
  absl::StatusOr<StripePaymentMethod> created = stripe_.CreateCardPaymentMethod({
      .number = record.card_number,
      .cvc = record.card_cvc,
      .exp_month = record.card_exp_month,
      .exp_year = record.card_exp_year,
  });
  if (!created.ok()) {
    log::Error("Failed creating Stripe payment method", {{"error", created.status()}});
    return created.status();
  }
  record.card_brand = created->brand;
  record.card_last_4 = created->last4;
  record.private_metadata.SetPresent();
  record.private_metadata["stripeID"] = created->id;
  log::Info(absl::StrCat("Created Stripe payment method", created->id),
            {{"stripePaymentMethod", created->id}});
  if (absl::Status attached = attachPaymentMethodToCustomer(*created, customer->customer);
      !attached.ok()) {
    return attached;
  }
  if (record.is_default) {
    absl::Status set = SetStripePaymentMethodAsCustomerDefault(*created, customer->customer);
    if (!set.ok()) {
      log::Error("Failed setting payment method as customer default", {{"error", set}});
    } else {
      log::Info("Payment method set as customer default");
    }
  }
  return created;
}

absl::Status StripeService::attachPaymentMethodToCustomer(const StripePaymentMethod& method,
                                                          const StripeCustomer& customer) const {
  absl::StatusOr<StripePaymentMethod> attached =
      stripe_.AttachPaymentMethod(method.id, customer.id);
  if (!attached.ok()) {
    log::Error("Failed attaching payment method to customer", {{"error", attached.status()}});
    return attached.status();
  }
  log::Info("Payment method attached to customer");
  return absl::OkStatus();
}

absl::Status StripeService::SetStripePaymentMethodAsCustomerDefault(
    const StripePaymentMethod& method, const StripeCustomer& customer) const {
  return stripe_.SetCustomerDefaultPaymentMethod(customer.id, method.id).status();
}

absl::Status StripeService::SetPaymentMethodAsUserDefault(const model::PaymentMethod& record,
                                                          const std::string& user_id) const {
  absl::StatusOr<std::optional<StripeCustomer>> customer = findCustomerByUserID(user_id);
  if (!customer.ok()) return customer.status();
  if (!customer->has_value()) {
    log::Debug("No Stripe customer for user yet; the default is set when the card is made",
               {{"user", user_id}});
    return absl::OkStatus();
  }
  absl::StatusOr<std::optional<StripePaymentMethod>> method = findPaymentMethod(record, **customer);
  if (!method.ok()) return method.status();
  if (!method->has_value()) {
    log::Debug("No usable Stripe payment method on file; the default is set when the card is made",
               {{"paymentMethod", record.id}});
    return absl::OkStatus();
  }
  return SetStripePaymentMethodAsCustomerDefault(**method, **customer);
}

absl::Status StripeService::DetachStripePaymentMethodFromCustomer(const std::string& id) const {
  return stripe_.DetachPaymentMethod(id).status();
}

absl::Status StripeService::DetachPaymentMethodOfUser(const model::PaymentMethod& record,
                                                      const std::string& user_id) const {
  const std::string id = StripeIDOnFile(record);
  if (id.empty()) {
    log::Debug("No Stripe payment method on file; nothing to detach",
               {{"paymentMethod", record.id}});
    return absl::OkStatus();
  }
  absl::StatusOr<std::optional<StripeCustomer>> customer = findCustomerByUserID(user_id);
  if (!customer.ok()) return customer.status();
  absl::StatusOr<StripePaymentMethod> method = stripe_.GetPaymentMethod(id);
  if (!method.ok()) return method.status();
  if (!customer->has_value() || method->customer != (*customer)->id) {
    log::Debug("Stripe payment method on file is not attached to the user's customer; not detached",
               {{"paymentMethod", record.id}, {"stripePaymentMethod", method->id}});
    return absl::OkStatus();
  }
  return DetachStripePaymentMethodFromCustomer(method->id);
}

}  // namespace vornal::stripeutil
