#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_SERVICE_FIXTURE_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_SERVICE_FIXTURE_H_

// The agent and Flight services in process, over the stores as the composition root builds
// them on the MongoDB development server (a database of the fixture's own) and the shared
// Redis, with thin instrumented wrappers where failure rows and counts need them:
//
//   devices:  service -> devices (instrumented) -> record cache -> devices_under_cache
//             (instrumented, counts what reaches MongoDB) -> MongoDB
//   files, agent actions, state: service -> instrumented -> the real store
//
// The reconfigurer and the locator work on the cached device store without the top wrapper,
// so a failure row of the service's device store leaves configuration generation alone.

#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/arrow_flight_server.h"
#include "cmd/api/agentgrpcserver/testing/instrumented_stores.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/dao/redfish_ethernet_interfaces_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/agentlocator/agent_locator.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "internal/bitscope/bitscope.h"
#include "internal/grpc/call_context.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"

namespace vornal::agentgrpcserver::testing {

class ServiceFixture {
 public:
  // `heartbeat_secs`: the online marks' lifetime.
  // `blade_lock`: the blade lock's timings; `metrics`: the metrics store (null: none);
  // `tunnel_ids`: the service's tunnel message ids (null: its own).
  explicit ServiceFixture(std::uint8_t heartbeat_secs = 30, BladeLockTimings blade_lock = {},
                          dao::MetricsDAO* metrics = nullptr, TunnelIds* tunnel_ids = nullptr);
  ~ServiceFixture();
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // A stored user of that name; answers its identifier.
  std::string NewUser(const std::string& name);
  // A stored API key of `user`, for agents; answers the key itself.
  std::string NewApiKey(const std::string& user);
  // A call context of `user_id` (on the connection `connection_id`).
  static grpc::CallContext ContextOf(const std::string& user_id,
                                     const std::string& connection_id = "");
  // A stored device created by `creator` with these MAC addresses and agent (may be empty).
  model::Device NewDevice(const std::string& creator, const std::vector<std::string>& macs,
                          const std::string& agent_id = "");
  // The device as stored now (through the cache).
  model::Device Stored(const std::string& device_id);
  // Whether `agent_id` is among the online agents.
  bool Online(const std::string& agent_id);
  // Stores the default subscription, which generated configurations name.
  void SeedDefaultSubscription();

  // The fixture's database on the MongoDB development server, for a vornal-api of the test.
  std::string mongo_url;
  prometheus::Registry registry;
  std::unique_ptr<mongo::Database> db;
  std::unique_ptr<redis::Client> redis;
  std::unique_ptr<dao::CachedRecordEvictor> evictor;

  std::unique_ptr<dao::DevicesDAO> mongo_devices;
  std::unique_ptr<InstrumentedDevicesDAO> devices_under_cache;
  std::unique_ptr<dao::DevicesDAO> cached_devices;
  std::unique_ptr<InstrumentedDevicesDAO> devices;

  std::unique_ptr<dao::FilesDAO> real_files;
  std::unique_ptr<InstrumentedFilesDAO> files;
  std::unique_ptr<dao::AgentActionsDAO> real_agent_actions;
  std::unique_ptr<InstrumentedAgentActionsDAO> agent_actions;
  std::unique_ptr<dao::StateDAO> real_state;
  std::unique_ptr<InstrumentedStateDAO> state;

  std::unique_ptr<dao::ChassesDAO> chasses;
  std::unique_ptr<dao::ConfigsDAO> configs;
  std::unique_ptr<dao::FacilitiesDAO> facilities;
  std::unique_ptr<dao::FanProfilesDAO> fan_profiles;
  std::unique_ptr<dao::GroupsDAO> groups;
  std::unique_ptr<dao::HatsDAO> hats;
  std::unique_ptr<dao::LambdasDAO> lambdas;
  std::unique_ptr<dao::ServiceInstancesDAO> service_instances;
  std::unique_ptr<dao::SubscriptionsDAO> subscriptions;
  std::unique_ptr<dao::TeamsDAO> teams;
  std::unique_ptr<dao::UsersDAO> users;
  std::unique_ptr<dao::RedfishComputerSystemsDAO> redfish_computer_systems;
  std::unique_ptr<dao::RedfishEthernetInterfacesDAO> redfish_ethernet_interfaces;
  std::unique_ptr<bitscope::BitScope> bit_scope;

  std::unique_ptr<agentlocator::AgentLocator> locator;
  std::unique_ptr<agentreconfig::AgentReconfigurer> reconfigurer;
  sched::WorkerPool pool;
  sched::TimerThread timers;
  std::unique_ptr<AgentGrpcServer> service;
  std::unique_ptr<ArrowFlightServer> flight;
};

}  // namespace vornal::agentgrpcserver::testing

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_SERVICE_FIXTURE_H_
