#ifndef VORNAL_CMD_API_SEEDING_DEFAULT_SUBSCRIPTION_CREATOR_H_
#define VORNAL_CMD_API_SEEDING_DEFAULT_SUBSCRIPTION_CREATOR_H_

#include "cmd/api/storage/model/well_known_ids.h"

namespace vornal::dao {
class SubscriptionsDAO;
}  // namespace vornal::dao

namespace vornal::app {

using model::kDefaultSubscriptionID;

// Marks that the default subscription has been seeded; holds nothing.
struct DefaultSubscriptionCreator {};

// Creates the subscription that makes agents collect node and process metrics ("^node_|^process_"
// every 10000 ms, created by the administrator) unless a record with its identifier exists;
// an existing one, deleted or changed, is left as it is. A store failure ends the process with
// a fatal line.
DefaultSubscriptionCreator newDefaultSubscriptionCreator(dao::SubscriptionsDAO& subscriptionsDAO);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_SEEDING_DEFAULT_SUBSCRIPTION_CREATOR_H_
