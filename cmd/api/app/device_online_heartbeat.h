#ifndef VORNAL_CMD_API_APP_DEVICE_ONLINE_HEARTBEAT_H_
#define VORNAL_CMD_API_APP_DEVICE_ONLINE_HEARTBEAT_H_

#include <cstdint>

namespace vornal::app {

// The shortest heartbeat period that works: online marks live a period past the last
// heartbeat, and a period of 0 would give them no lifetime at all.
inline constexpr std::uint8_t kMinDeviceOnlineHeartbeatSecs = 2;

// The setting `device-online-heartbeat-secs` as the online-agent state and the agent service
// use it: an unsigned number kept in 8 bits (300 reads as 44). A value below
// kMinDeviceOnlineHeartbeatSecs ends the start-up with a fatal line.
std::uint8_t DeviceOnlineHeartbeatSecs();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_DEVICE_ONLINE_HEARTBEAT_H_
