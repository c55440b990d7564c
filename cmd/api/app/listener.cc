#include "cmd/api/app/listener.h"

#include "cmd/api/settings/settings.h"
#include "pkg/log/log.h"

namespace vornal::app {

std::unique_ptr<http::Listener> newListener() {
  absl::StatusOr<std::unique_ptr<http::Listener>> listener =
      http::newListener(settings::GetUint16("port"));
  if (!listener.ok()) log::Fatal("Failed listening");
  log::Infof("Listening for gRPC and REST via http2 on port %d", (*listener)->Port());
  return *std::move(listener);
}

}  // namespace vornal::app
