#include "cmd/api/app.h"

#include "cmd/api/device_online_heartbeat.h"
#include "cmd/api/listener.h"
#include "cmd/api/mongo_database.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/metrics/new_metrics_dao.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/storage/mongo/stores/device_types_store.h"
#include "cmd/api/storage/redis/new_redis_client.h"
#include "pkg/email/new_mailer.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace {

std::unique_ptr<email::Mailer> newMailer() {
  return email::NewMailer({
      .sendgrid_username = settings::GetString("sendgrid-username"),
      .sendgrid_password = settings::GetString("sendgrid-password"),
      .smtp_url = settings::GetString("smtp-url"),
      .email_domain = settings::GetString("email-domain"),
  });
}

}  // namespace

App::App() {
  // An empty HMAC key would let anyone sign tokens.
  if (settings::GetString("token-signing-key").empty()) {
    log::Fatal("No token signing key: set the option token-signing-key or TOKEN_SIGNING_KEY");
  }

  // Read before anything connects: a period that cannot work ends the start at once.
  [[maybe_unused]] const std::uint8_t heartbeat_secs = DeviceOnlineHeartbeatSecs();

  listener_ = newListener();

  mongo_database_ = newMongoDatabase(server_metrics_);
  redis_client_ = redis::newRedisClient();

  const mongo::Database& db = *mongo_database_;
  chassis_types_dao_ = mongo::NewChassisTypesDAO(db);
  device_types_dao_ = mongo::NewDeviceTypesDAO(db);
  metrics_dao_ = metrics::NewMetricsDAO(settings::GetString("metrics-store-url"));

  mailer_ = newMailer();

  // Components that add routes go here, before the servers start.

  http_servers_ = newHttpServer(std::move(listener_), router_, worker_pool_);
}

void App::Shutdown(absl::Time deadline) {
  // The Flight service and then the agent service are told to shut down here once they exist.
  (void)http_servers_.plain->Shutdown(deadline);
  listener_.reset();
}

}  // namespace vornal::app
