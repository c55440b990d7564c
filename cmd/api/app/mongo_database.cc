#include "cmd/api/app/mongo_database.h"

#include <optional>

#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/stores/devices_store.h"
#include "pkg/log/log.h"

namespace vornal::app {

std::unique_ptr<mongo::Database> newMongoDatabase(prometheus::Registry& registry) {
  const std::optional<mongo::MongoUrl> url = mongo::DiscoverMongoURL();
  if (!url.has_value()) log::Fatal("A MONGO_URL is required");
  return mongo::NewMongoDatabase(url->text, registry, &mongo::ProbeWithDevicesStore);
}

}  // namespace vornal::app
