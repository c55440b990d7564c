#include "cmd/api/app.h"

#include "cmd/api/listener.h"
#include "cmd/api/settings/settings.h"
#include "pkg/log/log.h"

namespace vornal::app {

App::App() {
  // An empty HMAC key would let anyone sign tokens.
  if (settings::GetString("token-signing-key").empty()) {
    log::Fatal("No token signing key: set the option token-signing-key or TOKEN_SIGNING_KEY");
  }

  listener_ = newListener();

  // Components that add routes go here, before the servers start.

  http_servers_ = newHttpServer(std::move(listener_), router_, worker_pool_);
}

void App::Shutdown(absl::Time deadline) {
  // The Flight service and then the agent service are told to shut down here once they exist.
  (void)http_servers_.plain->Shutdown(deadline);
  listener_.reset();
}

}  // namespace vornal::app
