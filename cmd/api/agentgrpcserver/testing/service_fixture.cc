/*
 * Wires MongoDB and Redis stores into in-process service objects, so that a test can call handlers
 * directly and then look at what was stored. The constructor works bottom up: connections, stores,
 * locator and reconfigurer, and last the two services, each borrowing what earlier steps made. The
 * device and online helpers go beneath the top wrappers, so a failure set there breaks the service
 * under test but not the test's own setup and checks. Statuses are checked with EXPECT, which
 * records a failure and runs on, so a helper still answers something after a failed call.
 */
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"

#include <algorithm>

#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/subscription.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/mongo/stores/agent_actions_store.h"
#include "cmd/api/storage/mongo/stores/api_keys_store.h"
#include "cmd/api/storage/mongo/stores/devices_store.h"
#include "cmd/api/storage/mongo/stores/fan_profiles_store.h"
#include "cmd/api/storage/mongo/stores/files_store.h"
#include "cmd/api/storage/mongo/stores/lambdas_store.h"
#include "cmd/api/storage/mongo/stores/redfish_computer_systems_store.h"
#include "cmd/api/storage/mongo/stores/redfish_ethernet_interfaces_store.h"
#include "cmd/api/storage/mongo/stores/service_instances_store.h"
#include "cmd/api/storage/mongo/stores/subscriptions_store.h"
#include "cmd/api/storage/mongo/stores/users_store.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/redis_devices_dao.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "cmd/api/storage/redis/stores/store_providers.h"
#include "gtest/gtest.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentgrpcserver::testing {

// `metrics` and `tunnel_ids` are borrowed, so a caller that passes them must keep them alive as
// long as the fixture. The order of the statements follows the dependencies: moving one above the
// member it dereferences would dereference a null unique_ptr.
ServiceFixture::ServiceFixture(std::uint8_t heartbeat_secs, BladeLockTimings blade_lock,
                               dao::MetricsDAO* metrics, TunnelIds* tunnel_ids) {
  mongo_url = vornal::testing::MongoUrlForTest();
  const absl::StatusOr<mongo::MongoUrl> url = mongo::ParseMongoUrl(mongo_url);
  EXPECT_TRUE(url.ok()) << url.status();
  // `registry` is declared before `db` in the class, so it is destroyed after the database that
  // was given it.
  absl::StatusOr<std::unique_ptr<mongo::Database>> connected =
      mongo::ConnectMongoDatabase(*url, registry);
  EXPECT_TRUE(connected.ok()) << connected.status();
  db = *std::move(connected);
  const absl::StatusOr<redis::ClientOptions> options =
      redis::ParseRedisUrl(vornal::testing::RedisUrl());
  EXPECT_TRUE(options.ok()) << options.status();
  redis = redis::Client::Create(*options).value();
  // Shared by the facility, fan profile, hat, service instance and team stores, so it has to exist
  // before them.
  evictor = std::make_unique<redis::RedisRecordEvictor>(*redis);

  mongo_devices = mongo::NewDevicesDAO(*db);
  devices_under_cache = std::make_unique<InstrumentedDevicesDAO>(*mongo_devices);
  // The cache owns its target; the instrumented one stays ours, so hand it a forwarder.
  struct Forwarder : InstrumentedDevicesDAO {
    using InstrumentedDevicesDAO::InstrumentedDevicesDAO;
  };
  // The forwarder has counters and a failure switch of its own, but tests use those of
  // `devices_under_cache`, to which it passes its calls.
  cached_devices = std::make_unique<redis::RedisDevicesDAO>(
      *redis, std::make_unique<Forwarder>(*devices_under_cache));
  devices = std::make_unique<InstrumentedDevicesDAO>(*cached_devices);

  real_files = mongo::NewFilesDAO(*db);
  files = std::make_unique<InstrumentedFilesDAO>(*real_files);
  real_agent_actions = mongo::NewAgentActionsDAO(*db);
  agent_actions = std::make_unique<InstrumentedAgentActionsDAO>(*real_agent_actions);
  // The same `heartbeat_secs` goes to the service below, so the store and the service work from
  // one value.
  real_state = redis::newStateDAO(*redis, heartbeat_secs);
  state = std::make_unique<InstrumentedStateDAO>(*real_state);

  chasses = redis::newChassesDAO(*db, *redis);
  configs = redis::newConfigsDAO(*db, *redis);
  facilities = redis::newFacilitiesDAO(*db, *evictor);
  fan_profiles = mongo::NewFanProfilesDAO(*db, evictor.get());
  groups = redis::newGroupsDAO(*db, *redis);
  hats = redis::newHatsDAO(*db, *redis, *evictor);
  lambdas = mongo::NewLambdasDAO(*db);
  service_instances = mongo::NewServiceInstancesDAO(*db, evictor.get());
  subscriptions = mongo::NewSubscriptionsDAO(*db);
  teams = redis::newTeamsDAO(*db, *redis, *evictor);
  users = mongo::NewUsersDAO(*db);
  redfish_computer_systems = mongo::NewRedfishComputerSystemsDAO(*db);
  redfish_ethernet_interfaces = mongo::NewRedfishEthernetInterfacesDAO(*db);
  // Works over the top device wrapper, so a failure set on `devices` reaches it too, unlike the
  // locator and the reconfigurer.
  bit_scope = bitscope::New(*chasses, *devices);

  locator = agentlocator::NewAgentLocator(*chasses, *cached_devices, *facilities, *groups, *teams);
  // Files come from `real_files` here, so a failure or a count on the `files` wrapper concerns the
  // service's own calls and not configuration generation.
  reconfigurer = agentreconfig::NewAgentReconfigurer(*locator,
                                                     agentreconfig::AgentReconfigurer::Stores{
                                                         .configs = *configs,
                                                         .devices = *cached_devices,
                                                         .fan_profiles = *fan_profiles,
                                                         .files = *real_files,
                                                         .hats = *hats,
                                                         .lambdas = *lambdas,
                                                         .service_instances = *service_instances,
                                                     },
                                                     *redis);
  // The service is handed references and raw pointers to members. It is declared after them, so it
  // is destroyed first; keep that order when adding a dependency.
  service = NewAgentGrpcServer({
      .agent_actions = *agent_actions,
      .agent_locator = *locator,
      .agent_reconfigurer = *reconfigurer,
      .chasses = *chasses,
      .configs = *configs,
      .device_online_heartbeat_secs = heartbeat_secs,
      .devices = *devices,
      .files = *files,
      .state = *state,
      .subscriptions = *subscriptions,
      .groups = *groups,
      .teams = *teams,
      .timers = timers,
      .worker_pool = pool,
      .bit_scope = bit_scope.get(),
      .metrics = metrics,
      .redfish_computer_systems = redfish_computer_systems.get(),
      .redfish_ethernet_interfaces = redfish_ethernet_interfaces.get(),
      .redis = redis.get(),
      .blade_lock = blade_lock,
      .tunnel_ids = tunnel_ids,
  });
  flight = NewArrowFlightServer(*service);
}

ServiceFixture::~ServiceFixture() {
  // The body runs before any member is destroyed, so the connection is still there for the drop. A
  // failed drop is ignored: it leaves the database behind without failing the test.
  if (db != nullptr) db->DropForTest().IgnoreError();
}

std::string ServiceFixture::NewUser(const std::string& name) {
  model::User user;
  // The suffix keeps repeated calls with one name apart: "owner" is stored as "owner-" plus the
  // suffix, so a test must not look the user up by the bare name.
  user.username = name + "-" + vornal::testing::UniqueDatabaseName();
  user.email = user.username + "@example.com";
  const absl::Status status = users->Create(user);
  EXPECT_TRUE(status.ok()) << status;
  // Nothing here sets the identifier; it is read only after Create, which has to fill it in.
  return user.id;
}

std::string ServiceFixture::NewApiKey(const std::string& user) {
  // A store made for this one call is enough, as the key is kept in the fixture's database and not
  // in the store object.
  const std::unique_ptr<mongo::MongoApiKeysDAO> keys = mongo::NewApiKeysDAO(*db);
  model::ApiKey key;
  key.description = "agent";
  key.created_by_user_id = user;
  const absl::Status status = keys->Create(key);
  EXPECT_TRUE(status.ok()) << status;
  return key.key;
}

grpc::CallContext ServiceFixture::ContextOf(const std::string& user_id,
                                            const std::string& connection_id) {
  grpc::CallContext ctx;
  ctx.set_connection_id(connection_id);
  // Handlers called in process do not pass through the authorization middleware, so the user is
  // put under the middleware's own key, where code behind it would look. The connection identifier
  // is set first because the context answered is WithValue's result, not `ctx` itself.
  return ctx.WithValue(middleware::kCurrentUserIDKey, user_id);
}

model::Device ServiceFixture::NewDevice(const std::string& creator,
                                        const std::vector<std::string>& macs,
                                        const std::string& agent_id) {
  model::Device device;
  device.name = "device";
  device.created_by_user_id = creator;
  device.updated_by_user_id = creator;
  device.agent_id = agent_id;
  // With no addresses the field keeps its default instead of being assigned an empty list.
  if (!macs.empty()) device.mac_addrs = macs;
  // Create takes the device by reference, so the copy returned below includes what the store
  // filled in. The call still passes through `devices_under_cache`, whose failure switch can make
  // it fail.
  const absl::Status status = cached_devices->Create(device);
  EXPECT_TRUE(status.ok()) << status;
  return device;
}

model::Device ServiceFixture::Stored(const std::string& device_id) {
  absl::StatusOr<model::Device> device = cached_devices->FindByID(device_id);
  EXPECT_TRUE(device.ok()) << device.status();
  // A failed lookup gives a default device, so the caller's later comparisons fail without
  // dereferencing an error.
  return device.ok() ? *device : model::Device();
}

bool ServiceFixture::Online(const std::string& agent_id) {
  // Asks the real store, so the answer does not depend on a failure set on `state`.
  const absl::StatusOr<std::vector<std::string>> online = real_state->GetOnlineAgentIDs();
  EXPECT_TRUE(online.ok()) << online.status();
  return online.ok() && std::find(online->begin(), online->end(), agent_id) != online->end();
}

void ServiceFixture::SeedDefaultSubscription() {
  model::Subscription subscription;
  subscription.id = model::kDefaultSubscriptionID;
  // Selects metric families by prefix: "node_load1" matches, "go_threads" does not. The interval
  // below is 10 seconds. The constructor does not store this subscription, so a test that needs it
  // calls this itself.
  subscription.metric_family_regex = "^node_|^process_";
  subscription.capture_interval_millis = 10000;
  const absl::Status status = subscriptions->Create(subscription);
  EXPECT_TRUE(status.ok()) << status;
}

}  // namespace vornal::agentgrpcserver::testing
