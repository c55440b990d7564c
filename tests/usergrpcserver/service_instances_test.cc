// Service instances: the validator with its quotas and host names, creation with device
// reservation, lambda vetoes and billing (each step undone when a later one fails), deletion,
// reads and updates, against the real stores, the reconfigurer and a loopback fake of Stripe.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/model/service_instance_pb.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/servers.h"
#include "tests/usergrpcserver/billing_helpers.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises creating, deleting, reading and updating service instances, mostly by calling the
// service in process. InstanceRecords writes catalogue entries, devices, lambdas and instances
// straight to the stores, wraps the service calls, and reads records back so that a test can
// compare the answer with what was stored. ServiceInstancesTest adds two users, Alice and Bob,
// whose roles as creator, owner or outsider decide most outcomes. Refusals are checked twice, by
// the status returned and by the absence of side effects such as a stored instance or a reserved
// device. Work done in the background must be waited for before the devices' configurations are
// read.
constexpr char kCreateTrigger[] = "ci46ak932ckr6drbuajg";
// Lambdas with this trigger run on deletion and are passed over on creation; CreationLambdas
// checks both with one hook.
constexpr char kDeleteTrigger[] = "ci46ba132ckr6drbuh90";
// Id of a service whose instances cannot be deleted. The rule goes by this id, so the test has to
// store its service under exactly this value.
constexpr char kSystemsManagement[] = "c0fmuk2btmiltagla5d0";
constexpr char kSoldOut[] =
    "We are sold out; no devices are available to reserve to match this service plan";
// Lua's error() makes the script fail, and a failed lambda blocks the operation it is hooked to.
constexpr char kVetoScript[] = "error('not today')";

// Records of the catalogue, devices and lambdas set up behind the service's back.
class InstanceRecords {
 public:
  explicit InstanceRecords(testing::UserServiceFixture& f) : f_(f) {}

  // Returns the id read back after Create(), which fills it in when none is given. Failures are
  // recorded with EXPECT, because the ASSERT macros can be used only in functions that return
  // void.
  std::string PutService(std::vector<std::string> tags, const std::string& id = "") {
    model::Service service;
    service.id = id;
    service.name = "svc";
    service.display_name = "Svc";
    service.tags.assign(tags.begin(), tags.end());
    EXPECT_TRUE(f_.stores().services_dao->Create(service).ok());
    return service.id;
  }

  std::string PutPlan(const std::string& service_id, bool free,
                      const nlohmann::json& metadata = nlohmann::json::object(),
                      const std::string& costs = "") {
    model::Plan plan;
    plan.name = "plan";
    plan.display_name = "Plan";
    plan.description = "A plan";
    plan.visible = true;
    plan.free = free;
    plan.service_id = service_id;
    plan.metadata.SetPresent();
    // Values are copied as they are, null included, so the quota test can store limits that are
    // not numbers.
    for (const auto& [key, value] : metadata.items()) plan.metadata[key] = value;
    if (!costs.empty()) plan.metadata["costs"] = nlohmann::json::parse(costs);
    plan.private_metadata.SetPresent();
    EXPECT_TRUE(f_.stores().plans_dao->Create(plan).ok());
    return plan.id;
  }

  model::Device PutDevice(const std::string& name, const std::string& owner,
                          const std::string& plan_id = "") {
    model::Device device = f_.NewDeviceWithAgent(name, owner);
    // Without a plan id the device stays incompatible with every plan, which makes it a decoy for
    // reservation or a device to be listed by hand.
    if (!plan_id.empty()) {
      device.compatible_plan_ids = model::List<std::string>{plan_id};
      EXPECT_TRUE(f_.stores().devices_dao->Update(device).ok());
    }
    // A copy from before any reservation; tests call Device() with its id to see the current
    // state.
    return device;
  }

  model::Device Device(const std::string& id) {
    absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(id);
    EXPECT_TRUE(device.ok()) << device.status();
    // The empty record lets the test go on after a failed lookup, which the line above has already
    // recorded as a failure.
    return device.ok() ? *device : model::Device();
  }

  // A control-plane lambda of `trigger` owned by `owner` (or its team).
  model::Lambda PutLambda(const std::string& owner, const std::string& trigger,
                          const std::string& script, const std::string& team = "") {
    model::Lambda lambda;
    lambda.name = "hook";
    lambda.created_by_user_id = owner;
    // A lambda is owned by a user or by a team, not both. The writer stays in created_by_user_id,
    // so a test can have Bob write a hook that belongs to Alice's team.
    lambda.owner_user_id = team.empty() ? owner : "";
    lambda.owner_team_id = team;
    lambda.run_at_control_plane = true;
    lambda.script = script;
    lambda.script_content_type = "text/x-lua";
    lambda.trigger_type_id = trigger;
    EXPECT_TRUE(f_.stores().lambdas_dao->Create(lambda).ok());
    return lambda;
  }

  // An instance stored behind the service's back.
  model::ServiceInstance PutInstance(const std::string& creator, const std::string& owner,
                                     const std::string& service_id, const std::string& plan_id,
                                     std::vector<std::string> devices = {}) {
    model::ServiceInstance instance;
    // Creator and owner are separate parameters because the rules differ: quotas count by owner,
    // while deletion, reads and updates depend on the creator. Storing directly also skips
    // validation, lambdas, billing and reservation, so the listed devices are not marked as
    // reserved.
    instance.created_by_user_id = creator;
    instance.updated_by_user_id = creator;
    instance.user_id = owner;
    instance.service_id = service_id;
    instance.plan_id = plan_id;
    instance.device_ids.assign(devices.begin(), devices.end());
    const absl::Status created = f_.stores().service_instances_dao->Create(instance);
    EXPECT_TRUE(created.ok()) << created;
    return instance;
  }

  // Also finds softly deleted instances, which is how the tests read deleted_at after a deletion.
  absl::StatusOr<model::ServiceInstance> Stored(const std::string& id) {
    return f_.stores().service_instances_dao->FindByID(id);
  }

  size_t LiveInstances() {
    absl::StatusOr<std::vector<model::ServiceInstance>> all =
        f_.stores().service_instances_dao->FindAllWhere({});
    EXPECT_TRUE(all.ok());
    return all.ok() ? all->size() : 0;
  }

  // Names no owner in the request; the instance then belongs to the caller. An empty service id is
  // taken from the plan.
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> Create(
      const std::string& caller, const std::string& plan_id, const std::string& service_id = "",
      std::vector<std::string> devices = {}) {
    user::v1::CreateServiceInstanceRequest request;
    request.mutable_service_instance()->set_plan_id(plan_id);
    request.mutable_service_instance()->set_service_id(service_id);
    for (const std::string& d : devices) request.mutable_service_instance()->add_device_ids(d);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateServiceInstance(ctx, request);
  }

  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> Delete(const std::string& caller,
                                                                 const std::string& id) {
    user::v1::DeleteServiceInstanceRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeleteServiceInstance(ctx, request);
  }

  // Sends the whole record, so a test usually takes a stored instance, changes some fields and
  // passes it on. Fields that callers may not set travel along too, which the update test uses to
  // show that they are ignored.
  absl::StatusOr<user::v1::UpdateServiceInstanceResponse> Update(
      const std::string& caller, const model::ServiceInstance& instance) {
    user::v1::UpdateServiceInstanceRequest request;
    *request.mutable_service_instance() = model::ToPB(instance);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateServiceInstance(ctx, request);
  }

  // The validator's details for a new (or existing) instance of `caller`.
  std::vector<std::string> Details(model::ServiceInstance instance, const std::string& caller,
                                   bool existing = false) {
    // The validator writes to the instance it is given, filling in the service id. Details() takes
    // its argument by value, so the caller's record stays as it was and can be checked again.
    absl::StatusOr<usergrpcserver::ServiceInstanceValidation> result =
        f_.service().ValidateServiceInstance(instance, existing, caller);
    // Refusals come back in the errors of an OK result; a status that is not OK means the
    // validation itself could not be carried out.
    EXPECT_TRUE(result.ok()) << result.status();
    std::vector<std::string> details;
    if (result.ok()) {
      // The order is kept, so tests that compare whole vectors also fix the order in which the
      // errors are reported.
      for (const jsonapi::ErrorObject& e : result->errors) details.push_back(e.detail);
    }
    return details;
  }

 private:
  // Not owned: the object passed to the constructor must outlive this one.
  testing::UserServiceFixture& f_;
};

std::vector<std::string> DeviceIDs(
    const google::protobuf::RepeatedPtrField<user::v1::Device>& devices) {
  std::vector<std::string> ids;
  for (const user::v1::Device& d : devices) ids.push_back(d.id());
  return ids;
}

class ServiceInstancesTest : public ::testing::Test {
 protected:
  ServiceInstancesTest() : r_(f_), bob_(f_.NewUser("bob").id) {
    const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
    alice_ = alice.id;
    key_ = alice.key;
    f_.service().SetLambdaTimeLimitsForTest(absl::Seconds(5), absl::Seconds(2));
  }

  // Must stay the first member. Members are initialised in the order of declaration, and both r_
  // and bob_ are built from this one.
  testing::UserServiceFixture f_;
  InstanceRecords r_;
  std::string bob_;
  std::string alice_;
  // Needed where a test calls over gRPC, since there the key identifies the caller; the calls in
  // process use the user id.
  std::string key_;  // alice's
};

TEST_F(ServiceInstancesTest, ValidationOfPlanServiceAndHostName) {
  const std::string service = r_.PutService({});
  const std::string other_service = r_.PutService({});
  const std::string plan = r_.PutPlan(service, true);
  const std::string hostname_text =
      "A hostname, when provided, must consist of a valid combo of alpha, dashes, and periods";
  struct Case {
    std::string name;
    std::string plan_id;
    std::string service_id;
    // Unset leaves the key out of the metadata, which is valid. An empty text stores the key and
    // is refused, so the two must be kept apart.
    std::optional<std::string> hostname;
    std::vector<std::string> details;
  };
  // A host name is read as labels split at dots. "a..b" gives "a", "" and "b" and fails on the
  // empty one, while "a-b.c1" gives "a-b" and "c1" and passes, as hyphens are allowed inside a
  // label but not at its ends. The first case expects two errors: a missing plan does not stop the
  // host name check.
  const std::vector<Case> cases = {
      {"no plan, host name still checked",
       "",
       "",
       "a_b",
       {"A reference to a service plan is required", hostname_text}},
      {"missing plan", "nosuchplan", "", std::nullopt, {"A service plan must be valid"}},
      {"the plan's service is taken", plan, "", "a", {}},
      {"another service",
       plan,
       other_service,
       std::nullopt,
       {"A service reference, when provided, must be match the service plan"}},
      {"unknown service", plan, "nosuchservice", std::nullopt, {"A service must be valid"}},
      {"empty host name", plan, "", "", {hostname_text}},
      {"trailing hyphen", plan, "", "a-", {hostname_text}},
      {"trailing dot", plan, "", "a.", {hostname_text}},
      {"underscore", plan, "", "a_b", {hostname_text}},
      {"empty label", plan, "", "a..b", {hostname_text}},
      {"leading hyphen", plan, "", "-a", {hostname_text}},
      {"inner hyphen, two labels", plan, "", "a-b.c1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ServiceInstance instance;
    instance.plan_id = c.plan_id;
    instance.service_id = c.service_id;
    if (c.hostname) instance.metadata = {{"hostname", *c.hostname}};
    EXPECT_EQ(r_.Details(instance, alice_), c.details);
  }
  // Calls the validator directly rather than through Details(), because the service id written
  // into the instance is part of what is checked.
  model::ServiceInstance filled;
  filled.plan_id = plan;
  absl::StatusOr<usergrpcserver::ServiceInstanceValidation> result =
      f_.service().ValidateServiceInstance(filled, false, alice_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(filled.service_id, service);
  // Both records must be there before they are dereferenced below.
  ASSERT_TRUE(result->plan && result->service);
  EXPECT_EQ(result->plan->id, plan);
  EXPECT_EQ(result->service->id, service);
}

TEST_F(ServiceInstancesTest, LongHostNamesAreAnsweredInLinearTime) {
  const std::string plan = r_.PutPlan(r_.PutService({}), true);
  std::string dotted;
  // 50,000 times two characters gives 100,000. The text ends in a dot, so it is invalid, and that
  // shows only at its very end; adding "b" makes it valid. A matcher that backtracks would suffer
  // most on such input.
  for (int i = 0; i < 50000; ++i) dotted += "a.";
  struct Case {
    std::string name;
    std::string hostname;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"100,000 letters", std::string(100000, 'a'), true},
      {"a. repeated", dotted, false},
      {"a. repeated with a last label", dotted + "b", true},
      {"hyphens inside", "a" + std::string(100000, '-') + "b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ServiceInstance instance;
    instance.plan_id = plan;
    instance.metadata = {{"hostname", c.hostname}};
    // A steady clock is not moved by changes of the system time. The second allowed here covers
    // the store lookups of the validation as well as the host name check.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(r_.Details(instance, alice_).empty(), c.valid);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // Over gRPC the check runs on a server worker with its small stack.
    user::v1::CreateServiceInstanceRequest request;
    // The valid names really create instances. The plan is free, sets no quota and its service has
    // no device tag, so several creations in a row succeed.
    request.mutable_service_instance()->set_plan_id(plan);
    (*request.mutable_service_instance()->mutable_metadata())["hostname"] = c.hostname;
    user::v1::CreateServiceInstanceResponse response;
    const ::grpc::Status status =
        f_.stub().CreateServiceInstance(f_.ClientContextFor(key_).get(), request, &response);
    EXPECT_EQ(status.error_code(),
              c.valid ? ::grpc::StatusCode::OK : ::grpc::StatusCode::INVALID_ARGUMENT)
        << status.error_message();
  }
}

TEST_F(ServiceInstancesTest, Quotas) {
  struct Case {
    std::string name;
    nlohmann::json metadata;
    int own_live;  // instances of the plan the caller owns and created
    std::vector<std::string> details;
  };
  const std::string of_plan = " instances of the current plan";
  // An instance is refused when the live count plus one exceeds the limit. With 2.9 and one live,
  // 2 is within the limit; with two live, 3 is not. Comparing the bare count would let the third
  // through, as 2 is below 2.9, and rounding the limit would lose the 2.9 that the message shows.
  // 1e300 does not fit an integer type, so it must be compared as a floating-point number. Values
  // that are not JSON numbers set no limit, not even the text "0".
  const std::vector<Case> cases = {
      {"plan quota reached",
       {{"maxPlanInstances", 1}},
       1,
       {"This particular service only allows provisioning up to 1" + of_plan}},
      {"2.9 allows two", {{"maxPlanInstances", 2.9}}, 1, {}},
      {"2.9 refuses a third",
       {{"maxPlanInstances", 2.9}},
       2,
       {"This particular service only allows provisioning up to 2.9" + of_plan}},
      {"0 allows none",
       {{"maxPlanInstances", 0}},
       0,
       {"This particular service only allows provisioning up to 0" + of_plan}},
      {"1e6 in its short form", {{"maxPlanInstances", 1e6}}, 0, {}},
      {"-1 refuses all",
       {{"maxPlanInstances", -1}},
       0,
       {"This particular service only allows provisioning up to -1" + of_plan}},
      {"1e300 does not overflow", {{"maxServiceInstances", 1e300}}, 2, {}},
      {"service quota",
       {{"maxServiceInstances", 2}},
       2,
       {"This particular service only allows provisioning up to 2 instances"}},
      {"a text sets none", {{"maxPlanInstances", "0"}}, 1, {}},
      {"true sets none", {{"maxPlanInstances", true}}, 1, {}},
      {"null sets none", {{"maxPlanInstances", nullptr}}, 1, {}},
      {"an object sets none", {{"maxPlanInstances", nlohmann::json::object()}}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service and plan for each case, so instances stored for earlier cases count towards
    // neither quota.
    const std::string service = r_.PutService({});
    const std::string plan = r_.PutPlan(service, true, c.metadata);
    // Keeps the last instance stored, to be validated again as an update. It stays empty when the
    // case stores none, and the update check is then skipped.
    model::ServiceInstance held;
    for (int i = 0; i < c.own_live; ++i) held = r_.PutInstance(alice_, alice_, service, plan);
    model::ServiceInstance instance;
    instance.plan_id = plan;
    EXPECT_EQ(r_.Details(instance, alice_), c.details);
    // An update is never held to a quota.
    if (c.own_live > 0) {
      EXPECT_THAT(r_.Details(held, alice_, /*existing=*/true), IsEmpty());
    }
  }

  // Only live instances the caller owns count, whoever created them.
  const std::string service = r_.PutService({});
  const std::string plan = r_.PutPlan(service, true, {{"maxPlanInstances", 1}});
  // Two instances that must not count against the limit of 1: this one, deleted below, and one
  // that Alice creates for Bob. The new instance would be her first, and 1 is within the limit.
  const model::ServiceInstance deleted = r_.PutInstance(alice_, alice_, service, plan);
  ASSERT_TRUE(f_.stores().service_instances_dao->DeleteSoftlyByID(deleted.id, alice_).ok());
  r_.PutInstance(alice_, bob_, service, plan);
  model::ServiceInstance instance;
  instance.plan_id = plan;
  EXPECT_THAT(r_.Details(instance, alice_), IsEmpty());
  // Created by Bob but owned by Alice, so it counts: the next would be her second, and 2 exceeds
  // 1.
  r_.PutInstance(bob_, alice_, service, plan);
  EXPECT_EQ(r_.Details(instance, alice_).size(), 1u);
}

// A caller cannot create instances that are deleted from the start: no quota would count them
// and no list show them.
TEST_F(ServiceInstancesTest, CreateDropsTheDeletionAndAuditFieldsItIsSent) {
  const std::string service = r_.PutService({});
  const std::string plan = r_.PutPlan(service, true, {{"maxPlanInstances", 1}});
  user::v1::CreateServiceInstanceRequest request;
  user::v1::ServiceInstance& sent = *request.mutable_service_instance();
  sent.set_plan_id(plan);
  // Any time would do; the point is that a deletion time is sent with a creation at all.
  sent.mutable_deleted_at()->set_seconds(1700000000);
  sent.set_deleted_by_user_id(bob_);
  sent.set_created_by_user_id(bob_);
  sent.set_updated_by_user_id(bob_);
  grpc::CallContext ctx = f_.CallAs(alice_);
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> first =
      f_.service().CreateServiceInstance(ctx, request);
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<model::ServiceInstance> stored = r_.Stored(first->service_instance().id());
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_FALSE(stored->deleted_at.has_value());
  EXPECT_THAT(stored->deleted_by_user_id, IsEmpty());
  // The audit fields name the caller, not Bob as the request claims.
  EXPECT_EQ(stored->created_by_user_id, alice_);
  EXPECT_EQ(stored->updated_by_user_id, alice_);

  // The same request again is the real test of the quota: had the first instance been stored as
  // deleted, it would not be counted and this call would pass.
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> second =
      f_.service().CreateServiceInstance(ctx, request);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), absl::StatusCode::kInvalidArgument) << second.status();
  EXPECT_EQ(r_.LiveInstances(), 1u);
}

TEST_F(ServiceInstancesTest, QuotaTextsUseTheShortestForm) {
  // A count of a million is out of reach: a negative limit shows the text.
  const std::string service = r_.PutService({});
  // Any count is above a negative limit, so the refusal comes without storing an instance. The
  // limit is a double and prints as "-1e+06", not as "-1000000".
  const std::string plan = r_.PutPlan(service, true, {{"maxPlanInstances", -1e6}});
  model::ServiceInstance instance;
  instance.plan_id = plan;
  EXPECT_THAT(r_.Details(instance, alice_),
              ElementsAre("This particular service only allows provisioning up to -1e+06 "
                          "instances of the current plan"));
}

TEST_F(ServiceInstancesTest, DeviceServiceReservesOneDevice) {
  const std::string service = r_.PutService({"device"});
  const std::string plan = r_.PutPlan(service, true);
  const model::Device device = r_.PutDevice("free", bob_, plan);
  // A second free device that does not list the plan. It must not be picked, which leaves one
  // possible answer below.
  r_.PutDevice("incompatible", bob_);

  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created =
      r_.Create(alice_, plan, "", {"ignored-device"});
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_THAT(DeviceIDs(created->changed_devices()), ElementsAre(device.id));
  const user::v1::ServiceInstance& answered = created->service_instance();
  EXPECT_THAT(answered.device_ids(), ElementsAre(device.id));
  EXPECT_EQ(answered.owner_user_id(), alice_);
  EXPECT_EQ(answered.service_id(), service);
  EXPECT_TRUE(answered.has_created_at());
  EXPECT_TRUE(log->Contains("msg=\"CreateServiceInstance()\""));

  absl::StatusOr<model::ServiceInstance> stored = r_.Stored(answered.id());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->created_by_user_id, alice_);
  // The plan is free, so no billing details are kept on the instance.
  EXPECT_TRUE(stored->private_metadata.empty());
  const model::Device reserved = r_.Device(device.id);
  // A reservation names both the user and the instance, and deletion has to clear both fields.
  EXPECT_EQ(reserved.reserved_by_user_id, alice_);
  EXPECT_EQ(reserved.reserved_by_service_instance_id, answered.id());
  // The configuration generated afterwards is the reserved device's.
  f_.WaitForReconfigurations();
  // Read again after the wait, because the configuration is generated in the background and its id
  // is set on the device afterwards.
  const std::string config_id = r_.Device(device.id).config_id;
  ASSERT_FALSE(config_id.empty());
  absl::StatusOr<model::Config> config = f_.stores().configs_dao->FindByID(config_id);
  ASSERT_TRUE(config.ok()) << config.status();
  ASSERT_EQ(config->service_instances.size(), 1u);
  EXPECT_EQ(config->service_instances[0].service_id, service);
  EXPECT_EQ(config->service_instances[0].plan_id, plan);

  // Sold out: nothing stored, and a vetoing creation lambda did not run.
  r_.PutLambda(alice_, kCreateTrigger, kVetoScript);
  const size_t before = r_.LiveInstances();
  // Ends the first capture before the second begins. Plain assignment would call CaptureLog()
  // first and destroy the old capture only afterwards, so the two would overlap.
  log.reset();
  log = f_.CaptureLog();
  created = r_.Create(alice_, plan);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(created.status().message(), kSoldOut);
  EXPECT_TRUE(log->Contains(absl::StrCat("plan=", plan)));
  EXPECT_FALSE(log->Contains("Lambda failed"));
  EXPECT_EQ(r_.LiveInstances(), before);
}

TEST_F(ServiceInstancesTest, ServiceWithoutDevicesChecksTheListedOnes) {
  // Neither tag is exactly "device": the match is on the whole word and its case. Creation
  // therefore reserves nothing and keeps the caller's list.
  const std::string service = r_.PutService({"devices", "Device"});
  const std::string plan = r_.PutPlan(service, true);
  const model::Device own = r_.PutDevice("own", alice_);
  const model::Device foreign = r_.PutDevice("foreign", bob_);

  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created =
      r_.Create(alice_, plan, "", {own.id});
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_THAT(created->changed_devices(), IsEmpty());
  EXPECT_THAT(created->service_instance().device_ids(), ElementsAre(own.id));
  // Listing a device on the instance does not reserve it.
  EXPECT_TRUE(r_.Device(own.id).reserved_by_user_id.empty());

  // A device of another user and one that does not exist get the same answer, so a caller cannot
  // tell them apart. Alice's own device comes first in the list to show that one refused entry
  // fails the whole request.
  for (const std::string& refused : {foreign.id, std::string("nosuchdevice")}) {
    SCOPED_TRACE(refused);
    const size_t before = r_.LiveInstances();
    created = r_.Create(alice_, plan, "", {own.id, refused});
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(created.status().message(), "Unauthorized attempt to access a device");
    EXPECT_EQ(r_.LiveInstances(), before);
  }
}

TEST_F(ServiceInstancesTest, ValidationAndIdentityFailures) {
  // The identity is checked before the request: this one is empty and would fail validation as
  // well, but the answer is kUnauthenticated.
  grpc::CallContext none = f_.NoIdentity();
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created =
      f_.service().CreateServiceInstance(none, user::v1::CreateServiceInstanceRequest());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kUnauthenticated);
  created = r_.Create(alice_, "");
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  // With a single error, its detail alone is the status message.
  EXPECT_EQ(created.status().message(), "A reference to a service plan is required");

  // Private metadata of a request is never taken.
  const std::string plan = r_.PutPlan(r_.PutService({}), true);
  user::v1::CreateServiceInstanceRequest request;
  request.mutable_service_instance()->set_plan_id(plan);
  (*request.mutable_service_instance()->mutable_private_metadata())["stripeSubscription"] = "sub_x";
  grpc::CallContext ctx = f_.CallAs(alice_);
  created = f_.service().CreateServiceInstance(ctx, request);
  ASSERT_TRUE(created.ok()) << created.status();
  absl::StatusOr<model::ServiceInstance> stored = r_.Stored(created->service_instance().id());
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->private_metadata.empty());
}

TEST_F(ServiceInstancesTest, CreationLambdas) {
  const std::string service = r_.PutService({"device"});
  const std::string plan = r_.PutPlan(service, true);
  const model::Device device = r_.PutDevice("d", bob_, plan);
  // Bob's own hook, which Alice may not read, is skipped.
  r_.PutLambda(bob_, kCreateTrigger, kVetoScript);
  // Has no effect on the creation below, but vetoes the deletion that follows it.
  r_.PutLambda(alice_, kDeleteTrigger, kVetoScript);
  // A hook that applies and succeeds: a script that ends without an error lets the creation go on.
  r_.PutLambda(alice_, kCreateTrigger, "local x = 1");
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = r_.Create(alice_, plan);
  ASSERT_TRUE(created.ok()) << created.status();
  ASSERT_TRUE(r_.Delete(alice_, created->service_instance().id()).status().code() ==
              absl::StatusCode::kInternal);

  // The lambda of Bob's team, which lists Alice without asking her, is no hook of hers; the
  // lambda of the team she owns is, whoever wrote it: the device is free again and nothing
  // is stored.
  const auto release = [&](const std::string& id) {
    // Works on the stores because Alice's deletion hook would refuse a call to Delete(). The
    // device has to be released as a separate step, or the next creation would find none free.
    ASSERT_TRUE(f_.stores().service_instances_dao->DeleteSoftlyByID(id, alice_).ok());
    ASSERT_TRUE(f_.stores().devices_dao->Unreserve(device.id).ok());
  };
  release(created->service_instance().id());
  const std::string bobs_team = f_.NewTeam(bob_, {alice_});
  r_.PutLambda(bob_, kCreateTrigger, "error('bob says no')", bobs_team);
  created = r_.Create(alice_, plan);
  ASSERT_TRUE(created.ok()) << created.status();
  release(created->service_instance().id());
  const std::string team = f_.NewTeam(alice_, {alice_, bob_});
  const model::Lambda veto = r_.PutLambda(bob_, kCreateTrigger, "error('team says no')", team);
  // Counted after the earlier instances were released, so the comparison below shows what the
  // vetoed creation itself left behind.
  const size_t before = r_.LiveInstances();
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  created = r_.Create(alice_, plan);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(created.status().message()), ::testing::HasSubstr("team says no"));
  EXPECT_TRUE(log->Contains("msg=\"Lambda failed, which blocks operation\""));
  // The log names the lambda that failed, which tells the team's veto apart from Bob's two other
  // hooks.
  EXPECT_TRUE(log->Contains(absl::StrCat("lambda=", veto.id)));
  EXPECT_EQ(r_.LiveInstances(), before);
  EXPECT_TRUE(r_.Device(device.id).reserved_by_user_id.empty());
}

TEST_F(ServiceInstancesTest, PaidPlanWithBillingOffIsRefused) {
  const std::string service = r_.PutService({"device"});
  const std::string plan = r_.PutPlan(service, false);
  // A matching device is available, so the refusal cannot come from being sold out. Whichever step
  // comes first, the device must be free in the end.
  const model::Device device = r_.PutDevice("d", bob_, plan);
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = r_.Create(alice_, plan);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(created.status().message(), "Metered billing is disabled");
  EXPECT_TRUE(r_.Device(device.id).reserved_by_user_id.empty());
  EXPECT_EQ(r_.LiveInstances(), 0u);
}

TEST_F(ServiceInstancesTest, ParallelCreationsShareThreeDevices) {
  const std::string service = r_.PutService({"device"});
  const std::string plan = r_.PutPlan(service, true);
  for (int i = 0; i < 3; ++i) r_.PutDevice(absl::StrCat("d", i), bob_, plan);
  std::vector<std::future<absl::StatusOr<user::v1::CreateServiceInstanceResponse>>> calls;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async makes each call run on its own thread; with the default policy the calls
    // could be put off until get() and run one after another. Capturing plan by reference is fine,
    // because calls is declared later and is destroyed first, and the futures of std::async wait
    // for their threads when destroyed.
    calls.push_back(
        std::async(std::launch::async, [this, &plan] { return r_.Create(alice_, plan); }));
  }
  std::set<std::string> devices;
  int sold_out = 0;
  for (auto& call : calls) {
    absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = call.get();
    if (created.ok()) {
      ASSERT_EQ(created->changed_devices_size(), 1);
      // A set, so a device handed out twice would count once and the size would fall short of
      // three.
      devices.insert(created->changed_devices(0).id());
    } else {
      EXPECT_EQ(created.status().code(), absl::StatusCode::kResourceExhausted);
      ++sold_out;
    }
  }
  EXPECT_EQ(devices.size(), 3u);
  // Eight calls for three devices leave 8 - 3 = 5 without one.
  EXPECT_EQ(sold_out, 5);
  EXPECT_EQ(r_.LiveInstances(), 3u);
}

TEST_F(ServiceInstancesTest, Deletion) {
  const std::string service = r_.PutService({"device"});
  const std::string plan = r_.PutPlan(service, true);
  const model::Device device = r_.PutDevice("d", bob_, plan);
  absl::StatusOr<user::v1::CreateServiceInstanceResponse> created = r_.Create(alice_, plan);
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->service_instance().id();

  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> deleted = r_.Delete(alice_, "nosuch");
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(deleted.status().message(), "No such service instance");

  // The owner who did not create it is refused too.
  const model::ServiceInstance owned_by_bob = r_.PutInstance(alice_, bob_, service, plan);
  for (const std::string& target : {id, owned_by_bob.id}) {
    deleted = r_.Delete(bob_, target);
    EXPECT_EQ(deleted.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(deleted.status().message(), "You are not authorized to delete this record");
  }

  // A veto: nothing deleted or released.
  const model::Lambda veto = r_.PutLambda(alice_, kDeleteTrigger, kVetoScript);
  deleted = r_.Delete(alice_, id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kInternal);
  // The hook runs before anything is changed, so after a veto the instance is still live and the
  // device still reserved.
  EXPECT_FALSE(r_.Stored(id)->deleted_at.has_value());
  EXPECT_EQ(r_.Device(device.id).reserved_by_user_id, alice_);
  // The hook has to go, or it would veto the deletions that follow.
  ASSERT_TRUE(f_.stores().lambdas_dao->DeleteSoftlyByID(veto.id, alice_).ok());

  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  deleted = r_.Delete(alice_, id);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  EXPECT_THAT(DeviceIDs(deleted->changed_devices()), ElementsAre(device.id));
  // The answer shows the device as it is after the release, not as it was when the deletion began.
  EXPECT_TRUE(deleted->changed_devices(0).reserved_by_user_id().empty());
  absl::StatusOr<model::ServiceInstance> stored = r_.Stored(id);
  ASSERT_TRUE(stored.ok() && stored->deleted_at.has_value());
  const model::Device released = r_.Device(device.id);
  EXPECT_TRUE(released.reserved_by_user_id.empty());
  EXPECT_TRUE(released.reserved_by_service_instance_id.empty());
  f_.WaitForReconfigurations();

  // Deleting it again runs the deletion again with a new time.
  const int64_t first = stored->deleted_at->UnixMillis();
  // The times are compared in whole milliseconds, so without the pause two quick deletions could
  // carry the same value and the strict comparison would fail.
  absl::SleepFor(absl::Milliseconds(5));
  ASSERT_TRUE(r_.Delete(alice_, id).ok());
  EXPECT_GT(r_.Stored(id)->deleted_at->UnixMillis(), first);
}

TEST_F(ServiceInstancesTest, SystemsManagementInstancesStay) {
  r_.PutService({}, kSystemsManagement);
  const std::string plan = r_.PutPlan(kSystemsManagement, true);
  // Stored directly, as the test is about deletion and needs none of the creation steps.
  const model::ServiceInstance instance = r_.PutInstance(alice_, alice_, kSystemsManagement, plan);
  // Would leave "Lambda failed" in the log if it ran. Its absence at the end shows that the
  // service is checked before the hooks.
  r_.PutLambda(alice_, kDeleteTrigger, kVetoScript);
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> deleted = r_.Delete(alice_, instance.id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(deleted.status().message(),
            "You must be subscribed to a Systems Management service plan; try downgrading "
            "current plan instead");
  EXPECT_FALSE(log->Contains("Lambda failed"));
}

TEST_F(ServiceInstancesTest, BilledInstanceWithBillingOff) {
  const std::string service = r_.PutService({});
  const std::string plan = r_.PutPlan(service, false);
  // Built by hand because PutInstance() has no parameter for private metadata, and the
  // subscription id there is what marks the instance as billed.
  model::ServiceInstance instance;
  instance.created_by_user_id = alice_;
  instance.user_id = alice_;
  instance.service_id = service;
  instance.plan_id = plan;
  instance.private_metadata = {{"stripeSubscription", "sub_1"}};
  ASSERT_TRUE(f_.stores().service_instances_dao->Create(instance).ok());
  // A hook that succeeds, so the internal error below cannot be a veto, which would carry the same
  // status code.
  const model::Lambda hook = r_.PutLambda(alice_, kDeleteTrigger, "local ran = true");
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> deleted = r_.Delete(alice_, instance.id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(deleted.status().message(),
            "Cannot delete this service instance because it was created with metered billing "
            "which is not currently configured");
  EXPECT_TRUE(log->Contains("stripeSubscription=sub_1"));
  EXPECT_TRUE(log->Contains(absl::StrCat("serviceInstance=", instance.id)));
  // Deleting the record here would drop the reference to a subscription that nobody had cancelled,
  // so it has to stay.
  EXPECT_FALSE(r_.Stored(instance.id)->deleted_at.has_value());
}

TEST_F(ServiceInstancesTest, Reads) {
  const std::string service = r_.PutService({"web"});
  const std::string plan = r_.PutPlan(service, true);
  // The three records separate creator from owner: Alice for herself, Bob for himself, and Alice
  // for Bob. Access goes by the creator, so the middle one is closed to her and the last is open.
  const model::ServiceInstance own = r_.PutInstance(alice_, alice_, service, plan);
  const model::ServiceInstance bobs = r_.PutInstance(bob_, bob_, service, plan);
  const model::ServiceInstance for_bob = r_.PutInstance(alice_, bob_, service, plan);

  grpc::CallContext ctx = f_.CallAs(alice_);
  user::v1::FindServiceInstanceRequest one;
  one.set_id(bobs.id);
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  absl::StatusOr<user::v1::FindServiceInstanceResponse> found =
      f_.service().FindServiceInstance(ctx, one);
  EXPECT_EQ(found.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_TRUE(log->Contains("Unauthorized attempt to access a service instance"));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", alice_)));
  one.set_id("nosuch");
  found = f_.service().FindServiceInstance(ctx, one);
  EXPECT_EQ(found.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(found.status().message(), "not found");
  // A softly deleted instance can still be read by its id, unlike an unknown one, which gives
  // kNotFound.
  ASSERT_TRUE(f_.stores().service_instances_dao->DeleteSoftlyByID(own.id, alice_).ok());
  one.set_id(own.id);
  found = f_.service().FindServiceInstance(ctx, one);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->service_instance().id(), own.id);

  user::v1::FindServiceInstancesRequest list;
  // Bob owns two instances, but the filter narrows what Alice may see and does not widen it: only
  // the one she created is listed.
  list.mutable_filter()->set_owner_user_id(bob_);
  absl::StatusOr<user::v1::FindServiceInstancesResponse> listed =
      f_.service().FindServiceInstances(ctx, list);
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->service_instances_size(), 1);
  EXPECT_EQ(listed->service_instances(0).id(), for_bob.id);
}

TEST_F(ServiceInstancesTest, Updates) {
  const std::string service = r_.PutService({});
  const std::string plan = r_.PutPlan(service, true);
  const std::string other_plan = r_.PutPlan(service, true);
  const model::Device d1 = r_.PutDevice("d1", alice_);
  const model::Device d2 = r_.PutDevice("d2", alice_);
  const model::Device foreign = r_.PutDevice("foreign", bob_);
  const std::string carol = f_.NewUser("carol").id;
  // Alice created it and Bob owns it, so the cases can tell what she may do as creator from what
  // belongs to the owner.
  model::ServiceInstance stored = r_.PutInstance(alice_, bob_, service, plan, {d1.id, d2.id});
  // Set with a second write, since PutInstance() takes no private metadata. The loop then checks
  // that this value survives each accepted update.
  stored.private_metadata = {{"stripeSubscription", "sub_9"}};
  ASSERT_TRUE(f_.stores().service_instances_dao->Update(stored).ok());

  struct Case {
    std::string name;
    std::function<void(model::ServiceInstance&)> change;
    absl::StatusCode code;
    std::vector<std::string> changed;  // answered devices, as a set
  };
  // The order of the cases matters, because each accepted update is the starting point of the
  // next. The devices go from d1, d2 to d2, d1, stay so, are emptied and end as d1 alone. The
  // answer holds the devices of the new list when it differs from the stored one, order included;
  // emptying it therefore answers none, not the two that were removed.
  const std::vector<Case> cases = {
      {"reorder",
       [&](model::ServiceInstance& i) {
         // The same devices in another order count as a change, and both are answered.
         i.device_ids = {d2.id, d1.id};
       },
       absl::StatusCode::kOk,
       {d1.id, d2.id}},
      {"unchanged list", [](model::ServiceInstance&) {}, absl::StatusCode::kOk, {}},
      {"emptied list",
       [](model::ServiceInstance& i) { i.device_ids = {}; },
       absl::StatusCode::kOk,
       {}},
      {"back to one",
       [&](model::ServiceInstance& i) { i.device_ids = {d1.id}; },
       absl::StatusCode::kOk,
       {d1.id}},
      {"a device the caller may not write",
       [&](model::ServiceInstance& i) {
         // One device that Alice may use and one of Bob's: a single refused entry rejects the
         // whole update.
         i.device_ids = {d1.id, foreign.id};
       },
       absl::StatusCode::kPermissionDenied,
       {}},
      {"another owner",
       [&](model::ServiceInstance& i) { i.user_id = carol; },
       absl::StatusCode::kPermissionDenied,
       {}},
      {"another plan",
       [&](model::ServiceInstance& i) { i.plan_id = other_plan; },
       absl::StatusCode::kInvalidArgument,
       {}},
      {"no identifier",
       [](model::ServiceInstance& i) { i.id.clear(); },
       absl::StatusCode::kNotFound,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ServiceInstance before = *r_.Stored(stored.id);
    // Starts from the current record, so a case changes just the fields it names besides the three
    // set below.
    model::ServiceInstance update = before;
    update.user_id.clear();  // no owner named: the stored one stays
    // A value the caller tries to slip in. The update must neither fail because of it nor store
    // it.
    update.private_metadata = {{"stripeSubscription", "forged"}};
    // The pointer difference is the index of the case, so the host names run from h0 to h7. As
    // each differs from the stored one, the metadata shows whether an update was written.
    update.metadata = {{"hostname", "h" + std::to_string(&c - cases.data())}};
    c.change(update);
    absl::StatusOr<user::v1::UpdateServiceInstanceResponse> updated = r_.Update(alice_, update);
    EXPECT_EQ(updated.status().code(), c.code) << updated.status();
    const model::ServiceInstance after = *r_.Stored(stored.id);
    if (!updated.ok()) {
      // A refused update writes nothing, not even the valid host name sent along with the refused
      // field.
      EXPECT_EQ(after.metadata, before.metadata);
      continue;
    }
    std::vector<std::string> answered = DeviceIDs(updated->changed_devices());
    // Compared as sets, because the order of the answered devices does not matter here.
    EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()),
              std::set<std::string>(c.changed.begin(), c.changed.end()));
    EXPECT_EQ(after.user_id, bob_);
    EXPECT_EQ(after.updated_by_user_id, alice_);
    EXPECT_EQ(after.private_metadata.at("stripeSubscription"), "sub_9");
    EXPECT_EQ(after.metadata, update.metadata);
  }
  // The reorder had both devices generated.
  f_.WaitForReconfigurations();
  EXPECT_FALSE(r_.Device(d1.id).config_id.empty());
  EXPECT_FALSE(r_.Device(d2.id).config_id.empty());

  // Another creator's instance is refused and logged with the caller.
  const model::ServiceInstance bobs = r_.PutInstance(bob_, bob_, service, plan);
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  EXPECT_EQ(r_.Update(alice_, bobs).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_TRUE(log->Contains("Unauthorized attempt to access a updatedServiceInstance"));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", alice_)));
  // Naming the caller as owner is allowed.
  model::ServiceInstance mine = *r_.Stored(stored.id);
  // Carol was refused as the new owner above; the caller may take over the ownership from Bob.
  mine.user_id = alice_;
  ASSERT_TRUE(r_.Update(alice_, mine).ok());
  EXPECT_EQ(r_.Stored(stored.id)->user_id, alice_);
}

// The hook runs at a device whose tunnel another server process holds: the run request and its
// answer cross Redis between the two binaries, and the answer decides the creation.
TEST_F(ServiceInstancesTest, DeviceLambdaAnswerCrossesProcesses) {
  using testing::agentsim::Answer;
  using Kind = agent::v1::TunnelServerToAgent::MessageTypeCase;
  const testing::UserServiceFixture::NewUserResult carol = f_.NewUser("carol");
  const std::string plan = r_.PutPlan(r_.PutService({}), true);
  const model::Device device = r_.PutDevice("remote", carol.id);
  // The script can stay empty: the simulated agent answers the run request with whatever the test
  // sets and does not need a script.
  model::Lambda hook = r_.PutLambda(carol.id, kCreateTrigger, "");
  // PutLambda() makes hooks for the control plane, so this one is moved to the device with a
  // second write. Both fields have to change together.
  hook.run_at_control_plane = false;
  hook.run_at_device_id = device.id;
  ASSERT_TRUE(f_.stores().lambdas_dao->Update(hook).ok());

  // Trailing slashes are removed so that joining with "/" gives exactly one before the database
  // name. Both processes then open this test's own database and see the records stored above.
  std::string base = testing::MongoUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::map<std::string, std::string> env = {
      {"MONGO_URL", absl::StrCat(base, "/", f_.db().name())}};
  const std::vector<std::string> args = {"--device-online-heartbeat-secs", "2"};
  // Two servers with equal settings. This one takes the creation call and has no tunnel to the
  // agent; the other holds the tunnel and gets no user calls, so a hook that answers must have
  // gone through both.
  app::ApiProcess caller_side(args, env);
  ASSERT_TRUE(caller_side.WaitUntilStarted()) << caller_side.Stderr();
  app::ApiProcess tunnel_side(args, env);
  ASSERT_TRUE(tunnel_side.WaitUntilStarted()) << tunnel_side.Stderr();

  testing::agentsim::SimulatedAgent agent(absl::StrCat("127.0.0.1:", tunnel_side.ListeningPort()),
                                          carol.key);
  std::unique_ptr<testing::agentsim::SimulatedTunnel> tunnel = agent.OpenTunnel();
  tunnel->Announce(device.agent_id);
  // The server sends this request once the tunnel has been announced, so its arrival shows that
  // the announcement was handled.
  ASSERT_TRUE(
      tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, absl::Seconds(10)));
  // Redis does not keep published messages for later subscribers. A run request sent before the
  // tunnel's process listens would be lost, so the test waits for the subscription first.
  ASSERT_TRUE(agentgrpcserver::testing::WaitForOutboxSubscribers(f_.redis(), device.agent_id));

  std::unique_ptr<user::v1::User::Stub> stub = user::v1::User::NewStub(
      ::grpc::CreateChannel(absl::StrCat("127.0.0.1:", caller_side.ListeningPort()),
                            ::grpc::InsecureChannelCredentials()));
  agent::v1::TunnelAgentToServer passed;
  // An empty JSON object is a successful answer, which lets the creation go on.
  passed.mutable_run_lambda_response()->set_json("{}");
  struct Case {
    std::string name;
    Answer answer;
    ::grpc::StatusCode code;
    std::string text;
  };
  // The agent's error number, 9 here, is not passed on: the caller gets INTERNAL with the agent's
  // text unchanged.
  const std::vector<Case> cases = {
      {"the agent lets it through", Answer::Reply(passed), ::grpc::StatusCode::OK, ""},
      {"the agent's error vetoes", Answer::Error(9, "device busy"), ::grpc::StatusCode::INTERNAL,
       "device busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before the call, which blocks until the agent has answered.
    tunnel->SetAnswer(Kind::kRunLambdaRequest, c.answer);
    // Marks where the messages of this case begin, so the wait below is not satisfied by the run
    // request of the case before.
    const size_t before = tunnel->Received().size();
    const size_t stored_before = r_.LiveInstances();
    user::v1::CreateServiceInstanceRequest request;
    request.mutable_service_instance()->set_plan_id(plan);
    user::v1::CreateServiceInstanceResponse response;
    const ::grpc::Status status =
        stub->CreateServiceInstance(f_.ClientContextFor(carol.key).get(), request, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(tunnel->WaitForReceived(Kind::kRunLambdaRequest, absl::Seconds(5), before));
    // One more instance when the hook passes, the same number when it vetoes.
    EXPECT_EQ(r_.LiveInstances(), stored_before + (status.ok() ? 1 : 0));
  }
}

}  // namespace
}  // namespace vornal::usergrpcservertest
