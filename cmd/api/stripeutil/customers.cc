// The user's Stripe customer: found by e-mail and metadata "user", or made.

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "pkg/log/log.h"

namespace vornal::stripeutil {
namespace {

// A misbehaving answer (has_more for ever) must not hold the request task for ever.
constexpr int kMaxCustomerPages = 100;

}  // namespace

absl::StatusOr<StripeService::UserAndCustomer> StripeService::syncCustomer(
    const std::string& user_id) const {
  absl::StatusOr<model::User> user = users_.FindByID(user_id);
  if (dao::IsErrNotFound(user.status())) {
    constexpr char kNoUser[] = "Service instance does not have a user";
    log::Error(kNoUser);
    return absl::NotFoundError(kNoUser);
  }
  if (!user.ok()) {
    log::Error("Failed loading user for service instance", {{"error", user.status()}});
    return user.status();
  }
  absl::StatusOr<std::optional<StripeCustomer>> found = findCustomer(*user);
  if (!found.ok()) {
    log::Error("Failed checking for existing Stripe customer", {{"error", found.status()}});
    return found.status();
  }
  if (found->has_value()) return UserAndCustomer{*std::move(user), **found};
  absl::StatusOr<StripeCustomer> created =
      stripe_.CreateCustomer(user->email, user->DisplayName(), user->id);
  if (!created.ok()) {
    log::Error("Failed creating Stripe customer for user", {{"error", created.status()}});
    return created.status();
  }
  log::Info("Created Stripe customer for user",
            {{"stripeCustomer", created->id}, {"user", user->id}});
  return UserAndCustomer{*std::move(user), *std::move(created)};
}

absl::StatusOr<std::optional<StripeCustomer>> StripeService::findCustomer(
    const model::User& user) const {
  std::string starting_after;
  for (int page_number = 0; page_number < kMaxCustomerPages; ++page_number) {
    absl::StatusOr<StripeCustomerPage> page = stripe_.ListCustomers(user.email, starting_after);
    if (!page.ok()) {
      log::Error("Failed checking for existing Stripe customer", {{"error", page.status()}});
      return page.status();
    }
    for (const StripeCustomer& customer : page->data) {
      if (customer.metadata_user == user.id) {
        log::Debug("Found existing Stripe customer for user",
                   {{"stripeCustomer", customer.id}, {"user", user.id}});
        return customer;
      }
    }
    if (!page->has_more || page->data.empty()) return std::nullopt;
    starting_after = page->data.back().id;
  }
  const absl::Status too_many =
      absl::ResourceExhaustedError("Too many Stripe customers share this e-mail address");
  log::Error("Failed checking for existing Stripe customer", {{"error", too_many}});
  return too_many;
}

absl::StatusOr<std::optional<StripeCustomer>> StripeService::findCustomerByUserID(
    const std::string& user_id) const {
  absl::StatusOr<model::User> user = users_.FindByID(user_id);
  if (dao::IsErrNotFound(user.status())) {
    constexpr char kNoSuchUser[] = "No such user";
    log::Error(kNoSuchUser);
    return absl::NotFoundError(kNoSuchUser);
  }
  if (!user.ok()) {
    log::Error("Failed loading user", {{"error", user.status()}});
    return user.status();
  }
  return findCustomer(*user);
}

}  // namespace vornal::stripeutil
