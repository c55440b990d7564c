#include "cmd/api/seeding/default_subscription_creator.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/model/subscription.h"
#include "pkg/log/log.h"

namespace vornal::app {

DefaultSubscriptionCreator newDefaultSubscriptionCreator(dao::SubscriptionsDAO& subscriptionsDAO) {
  log::Trace("newDefaultSubscriptionCreator()");
  const absl::StatusOr<model::Subscription> found =
      subscriptionsDAO.FindByID(kDefaultSubscriptionID);
  if (found.ok()) return DefaultSubscriptionCreator();
  if (!dao::IsErrNotFound(found.status())) {
    log::Fatal("Failed looking up default subscription", {{"error", found.status()}});
  }
  model::Subscription subscription;
  subscription.id = kDefaultSubscriptionID;
  subscription.metric_family_regex = "^node_|^process_";
  subscription.capture_interval_millis = 10000;
  subscription.created_by_user_id = kAdminUserID;
  if (const absl::Status status = subscriptionsDAO.Create(subscription); !status.ok()) {
    log::Fatal("Failed creating default subscription", {{"error", status}});
  }
  return DefaultSubscriptionCreator();
}

}  // namespace vornal::app
