#ifndef VORNAL_CMD_API_APP_DEVICE_ONLINE_HEARTBEAT_H_
#define VORNAL_CMD_API_APP_DEVICE_ONLINE_HEARTBEAT_H_

#include <cstdint>

namespace vornal::app {

// The shortest heartbeat period that works: online marks live a period past the last
// heartbeat, and a period of 0 would give them no lifetime at all.
inline constexpr std::uint8_t kMinDeviceOnlineHeartbeatSecs = 2;

// The setting `device-online-heartbeat-secs` as the online-agent state and the agent service
// use it: an unsigned 8-bit number (a larger one never gets here: the command refuses it, from
// the command line and the environment alike). A value below kMinDeviceOnlineHeartbeatSecs
// ends the start-up with a fatal line.
std::uint8_t DeviceOnlineHeartbeatSecs();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_DEVICE_ONLINE_HEARTBEAT_H_
