#include "cmd/api/app/device_online_heartbeat.h"

#include "cmd/api/settings/settings.h"
#include "pkg/log/log.h"

namespace vornal::app {

std::uint8_t DeviceOnlineHeartbeatSecs() {
  const std::uint8_t secs = settings::GetUint8("device-online-heartbeat-secs");
  if (secs < kMinDeviceOnlineHeartbeatSecs) {
    log::Fatal("The device online heartbeat must be at least 2 seconds",
               {{"device-online-heartbeat-secs", secs}});
  }
  return secs;
}

}  // namespace vornal::app
