#include "cmd/api/storage/mongo/connection.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/command_monitor.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {

std::optional<MongoUrl> DiscoverMongoURL() {
  for (std::string_view name : kMongoUrlVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') continue;
    absl::StatusOr<MongoUrl> url = ParseMongoUrl(value);
    if (!url.ok())
      log::Root().WithField("error", url.status()).Fatalf("Failed parsing %s", std::string(name));
    return *std::move(url);
  }
  return std::nullopt;
}

absl::StatusOr<std::unique_ptr<Database>> ConnectMongoDatabase(const MongoUrl& url,
                                                               prometheus::Registry& registry) {
  const std::string name = url.DatabaseName();
  if (name.empty()) return absl::InvalidArgumentError("The MongoDB URL names no database");
  ASSIGN_OR_RETURN(std::unique_ptr<CommandMonitor> monitor, CommandMonitor::Create(registry, name));
  ASSIGN_OR_RETURN(std::unique_ptr<ClientPool> pool, ClientPool::Create(url.text, monitor.get()));
  return std::make_unique<Database>(std::move(monitor), std::move(pool), name);
}

std::unique_ptr<Database> NewMongoDatabase(std::string_view url_text,
                                           prometheus::Registry& registry, DatabaseProbe probe) {
  absl::StatusOr<MongoUrl> url = ParseMongoUrl(url_text);
  if (!url.ok()) log::Fatal("Malformed Mongo URL", {{"error", url.status()}});
  if (url->DatabaseName().empty()) {
    log::Fatal("Malformed Mongo URL", {{"error", "the URL's path names no database"}});
  }
  absl::StatusOr<std::unique_ptr<Database>> db = ConnectMongoDatabase(*url, registry);
  if (!db.ok()) log::Fatal("Failed connecting to MongoDB");
  const absl::Status probed = probe(**db);
  if (probed.ok()) log::Fatal("Failed connecting to MongoDB");
  if (!dao::IsErrNotFound(probed)) log::Fatal("Failed connecting to MongoDB", {{"error", probed}});
  log::Infof("Attached to Mongo at %s", url->Redacted());
  return *std::move(db);
}

}  // namespace vornal::mongo
