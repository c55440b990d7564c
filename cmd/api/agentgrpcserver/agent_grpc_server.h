#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_GRPC_SERVER_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_GRPC_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/online_renewer.h"
#include "cmd/api/agentgrpcserver/reply_relay.h"
#include "pkg/log/logger.h"
#include "vornal/agent/v1/agent_service.vornal.h"
#include "vornal/agent/v1/redfish.pb.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::agentlocator {
class AgentLocator;
}  // namespace vornal::agentlocator
namespace vornal::agentreconfig {
class AgentReconfigurer;
}  // namespace vornal::agentreconfig
namespace vornal::bitscope {
class BitScope;
struct OemInfo;
}  // namespace vornal::bitscope
namespace vornal::dao {
class AgentActionsDAO;
class ChassesDAO;
class ConfigsDAO;
class DevicesDAO;
class FilesDAO;
class GroupsDAO;
class MetricsDAO;
class RedfishComputerSystemsDAO;
class RedfishEthernetInterfacesDAO;
class StateDAO;
class SubscriptionsDAO;
class TeamsDAO;
}  // namespace vornal::dao
namespace vornal::model {
struct Config;
struct Device;
struct FileInfo;
struct RedfishComputerSystem;
}  // namespace vornal::model
namespace vornal::redis {
class Client;
class RedisLock;
}  // namespace vornal::redis
namespace vornal::sched {
class TimerService;
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::agentgrpcserver {

class AgentStreams;
class ConfigPollHub;
class TunnelIds;

// The blade lock of the cluster-blade matching: taken for `lifetime`, tried again every
// `retry`, given up when still held by another once `give_up` has passed.
struct BladeLockTimings {
  absl::Duration lifetime = absl::Seconds(15);
  absl::Duration retry = absl::Seconds(1);
  absl::Duration give_up = absl::Seconds(15);
};

// What the agent service is built from, in the order of its record (names sorted without
// regard to case), then what this implementation needs besides: the group and team stores
// (the agent-identity rule), the timer service and the worker pool (periodic work of the
// long-lived streams). Every member is a reference to a component that outlives the service.
struct AgentGrpcServerDeps {
  dao::AgentActionsDAO& agent_actions;
  const agentlocator::AgentLocator& agent_locator;
  const agentreconfig::AgentReconfigurer& agent_reconfigurer;
  dao::ChassesDAO& chasses;
  dao::ConfigsDAO& configs;
  // The setting device-online-heartbeat-secs, cut to 8 bits.
  std::uint8_t device_online_heartbeat_secs;
  dao::DevicesDAO& devices;
  dao::FilesDAO& files;
  dao::StateDAO& state;
  dao::SubscriptionsDAO& subscriptions;
  dao::GroupsDAO& groups;
  dao::TeamsDAO& teams;
  sched::TimerService& timers;
  sched::WorkerPool& worker_pool;

  // The intake of metrics and Redfish reports and the cluster-blade support. The metrics store
  // is null when none is configured; the others are null only in services built for tests of
  // other operations, which then answer the intake Internal.
  bitscope::BitScope* bit_scope = nullptr;
  dao::MetricsDAO* metrics = nullptr;
  dao::RedfishComputerSystemsDAO* redfish_computer_systems = nullptr;
  dao::RedfishEthernetInterfacesDAO* redfish_ethernet_interfaces = nullptr;
  redis::Client* redis = nullptr;
  // The pool of the long-lived streams' fibers, where their sends are made; null: worker_pool.
  sched::WorkerPool* stream_pool = nullptr;
  // The pool of the work that keeps agents online: the heartbeat ticks, the online renewals,
  // the reply relay and the configuration polls; null: worker_pool.
  sched::WorkerPool* liveness_pool = nullptr;
  BladeLockTimings blade_lock;
  // The process's tunnel message ids; null: the service draws its own prefix. Tests set one
  // to know the ids a request will carry.
  TunnelIds* tunnel_ids = nullptr;
  // The setting max-tunnels-per-user: tunnels one user may hold open in this process.
  size_t max_tunnels_per_user = 20000;
};

// The server side of the agent protocol (vornal.agent.v1.Agent): one object, built once, whose
// methods serve every call, stream and task of every agent. Calls are authorized before they
// get here: the context carries the caller ("currentUserID", the creator of the API key).
// A call that names an agent is served only to a caller that may act for the agent's device
// (MayActForDevice); errors of the stores that the protocol hands back as they are reach the
// agent as Unknown with their text.
//
// Thread-safety: immutable after construction; calls arrive concurrently. Holds references
// only; the components outlive it.
class AgentGrpcServer : public agent::v1::AgentServer {
 public:
  explicit AgentGrpcServer(const AgentGrpcServerDeps& deps);
  ~AgentGrpcServer() override;

  // Told at shutdown, after the Flight service. Streams are not told to end: they end with
  // their calls.
  void Shutdown();

  absl::StatusOr<agent::v1::CheckResponse> Check(grpc::CallContext& ctx,
                                                 const agent::v1::CheckRequest& request) override;
  absl::StatusOr<agent::v1::Config> GetConfig(grpc::CallContext& ctx,
                                              const agent::v1::GetConfigRequest& request) override;
  // Runs on a fiber (see sched::Fiber): it parks in its ConfigPollHub watch between polls, and
  // the hub's run (or the call's end) wakes it; a send that waits for the agent to read parks
  // it too, and the connection's I/O thread wakes it when the window opens.
  absl::Status GetConfigStream(const agent::v1::CheckRequest& request,
                               agent::v1::Agent_GetConfigStreamServer& stream) override;
  absl::StatusOr<agent::v1::GetFileContentsResponse> GetFileContents(
      grpc::CallContext& ctx, const agent::v1::GetFileContentsRequest& request) override;
  absl::StatusOr<agent::v1::GetFileInfoResponse> GetFileInfo(
      grpc::CallContext& ctx, const agent::v1::GetFileInfoRequest& request) override;
  absl::StatusOr<agent::v1::AckResponse> Noop(grpc::CallContext& ctx,
                                              const agent::v1::NoopRequest& request) override;
  absl::StatusOr<agent::v1::StartupResponse> Startup(
      grpc::CallContext& ctx, const agent::v1::StartupRequest& request) override;
  absl::StatusOr<agent::v1::AckResponse> StoreMetrics(
      grpc::CallContext& ctx, const agent::v1::StoreMetricsRequest& request) override;
  absl::StatusOr<agent::v1::StoreRedfishComputerSystemResponse> StoreRedfishComputerSystem(
      grpc::CallContext& ctx, const agent::v1::StoreRedfishComputerSystemRequest& request) override;
  // Runs on a fiber; see TunnelSession for how its events are driven.
  absl::Status Tunnel(agent::v1::Agent_TunnelServer& stream) override;
  absl::StatusOr<agent::v1::AckResponse> UpdateAgentAction(
      grpc::CallContext& ctx, const agent::v1::UpdateAgentActionRequest& request) override;

  // Matches a starting agent to its device: by agent identifier, else by MAC address, else a
  // new device for `user_id`; a device matched by MAC address or created that names no
  // configuration is given its first one. Also the Flight handshake's matching.
  absl::StatusOr<model::Device> FindOrCreateDeviceOnStartup(
      const std::string& user_id, const agent::v1::StartupRequest& request) const;

  // The agent-identity rule for `user_id` and `device`: OK, PermissionDenied or Internal.
  absl::Status CheckMayActForDevice(const std::string& user_id, const model::Device& device) const;

  // Places every metric of `families` in the inventory: drops the labels that agents may not
  // set (named "vornal_*", "instance" or "job"), then appends the location and owner labels of
  // the agent's device, and puts the standard help text in place of a family's own. NotFound
  // "Agent not found" for an agent id that no device carries; Internal when the location
  // cannot be worked out.
  absl::Status LabelMetrics(const std::string& agent_id,
                            std::vector<agent::v1::MetricFamily>& families) const;

  // The latest computer system of the agent's device (null: nothing reported): stores the
  // record, copies its identifying fields onto the device and joins a cluster-blade node to its
  // blade chassis. Also called by the tunnel's receive loop.
  absl::Status handleLatestRedfishComputerSystem(const std::string& agent_id,
                                                 const redfish::v1::ComputerSystem* system) const;
  // The latest Ethernet interfaces of the agent's device (null: nothing reported): stores the
  // record and the device's address maps by UEFI device path.
  absl::Status handleGetRedfishEthernetInterfacesResponse(
      const std::string& agent_id,
      const agent::v1::GetRedfishEthernetInterfacesResponse* response) const;

  // Sets `device.chassis_id` to the blade chassis that `system` names: one that the device's
  // creator may write, else a new one of the creator's. Runs under the blade lock of the
  // node list; the caller stores the device.
  absl::Status findOrCreateBitScopeChassis(model::Device& device,
                                           const model::RedfishComputerSystem& system) const;
  // Takes the blade lock `key` as the lock's timings say, waiting between attempts on the timer
  // service (a stream's fiber parks) and making each attempt off a stream's pool.
  absl::StatusOr<redis::RedisLock> AcquireBladeLock(const std::string& key) const;
  // The part of findOrCreateBitScopeChassis under the lock: store work only.
  absl::Status joinOrCreateBitScopeChassis(model::Device& device,
                                           const model::RedfishComputerSystem& system,
                                           const bitscope::OemInfo& oem,
                                           const std::string& nodes) const;

  // A request to the agent from any process, answered by whichever process holds the agent's
  // tunnel: `request.id` becomes a fresh id of this process (the caller's request keeps it),
  // its reply key is marked awaited (kTunnelReplyAwaited), the request is published on the
  // agent's outbox channel and its reply key read at once and every 200 ms for one heartbeat
  // period; a wait that ends without a reply removes the mark. The agent's `error` payload is
  // answered as that status (IsAgentStatus; code OK is success), any other reply as success with
  // `reply` filled; no reply in time IsNoAgentResponse, and so, at once and publishing nothing, is
  // an empty `agent_id`. Other failures are Unknown with their text. Blocks its caller for at most
  // about a heartbeat period, whatever the caller's deadline.
  absl::Status TunnelSendRecv(const std::string& agent_id, agent::v1::TunnelServerToAgent& request,
                              agent::v1::TunnelAgentToServer& reply) const;

  // The stored configuration as the agent schema's message. Any failure to read one of its
  // subscriptions (not found included) fails the whole conversion.
  absl::StatusOr<agent::v1::Config> configToPB(const model::Config& config) const;

  // What the Flight service uses of this one.
  const log::Logger& logger() const { return logger_; }
  dao::DevicesDAO& devices_dao() const { return deps_.devices; }
  dao::StateDAO& state_dao() const { return deps_.state; }
  sched::TimerService& timers() const { return deps_.timers; }
  sched::WorkerPool& worker_pool() const { return deps_.worker_pool; }
  sched::WorkerPool& liveness_pool() const {
    return deps_.liveness_pool != nullptr ? *deps_.liveness_pool : deps_.worker_pool;
  }
  // The process's online renewals, written in batches.
  OnlineRenewer& online_renewer() const { return online_renewer_; }
  std::uint8_t device_online_heartbeat_secs() const { return deps_.device_online_heartbeat_secs; }

 private:
  // The configuration the device names, made by the reconfigurer when it names none or one
  // that is not stored; a failure is logged with its own text and ends the stream.
  absl::StatusOr<model::Config> LoadDeviceConfig(const model::Device& device) const;
  // The file access check: OK when `user_id` may be served the file, NotFound(`missing`) when
  // not, Internal when the check failed.
  absl::Status CheckFileAccess(const std::string& user_id, const model::FileInfo& file,
                               const char* missing) const;

  // LabelMetrics, answering the device it labelled for.
  absl::StatusOr<model::Device> labelMetricsOf(
      const std::string& agent_id, std::vector<agent::v1::MetricFamily>& families) const;

  // Waits for the reply at `key` (marked awaited) until `deadline`; see TunnelSendRecv.
  absl::Status tunnelGetResponse(const std::string& key,
                                 std::chrono::steady_clock::time_point deadline,
                                 agent::v1::TunnelAgentToServer& reply) const;

  const AgentGrpcServerDeps deps_;
  // Set when the deps give no id source.
  const std::unique_ptr<TunnelIds> own_tunnel_ids_;
  TunnelIds& tunnel_ids_;
  // Component "AgentGrpcServer"; a line's own fields go on a copy.
  const log::Logger logger_;
  // The configuration streams' periodic look at their devices.
  const std::unique_ptr<ConfigPollHub> config_polls_;
  // The tunnels and configuration streams by agent id and user.
  const std::unique_ptr<AgentStreams> agent_streams_;
  // The tunnels' writes of agent replies; null without Redis.
  const std::unique_ptr<ReplyRelay> reply_relay_;
  // The tunnels' and exchanges' online renewals; declared last, so that it goes first.
  mutable OnlineRenewer online_renewer_;
};

// The agent service over `deps`. It has no start step: once built it only waits for calls.
std::unique_ptr<AgentGrpcServer> NewAgentGrpcServer(const AgentGrpcServerDeps& deps);

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_GRPC_SERVER_H_
