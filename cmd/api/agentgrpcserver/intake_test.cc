// The intake of metrics and Redfish reports in process, over the real stores on the MongoDB
// development server and Redis.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_join.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/chassis_filter.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/influx/influx_metrics_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/storage/redis/lock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/bitscope/bitscope.h"
#include "nlohmann/json.hpp"
#include "pkg/util/uuid.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentgrpcserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::ServiceFixture;

using Labels = std::vector<std::pair<std::string, std::string>>;

// The pairs keep the order in which the labels are stored, so a test can check names, values and
// order in a single comparison.
Labels LabelsOf(const agent::v1::Metric& metric) {
  Labels labels;
  for (const agent::v1::MetricLabelPair& label : metric.labels()) {
    labels.emplace_back(label.name(), label.value());
  }
  return labels;
}

// Builds a family of one gauge metric whose help text is recognisable, so that a test can tell
// whether labelling replaced it. With an empty label list, the labels found afterwards are exactly
// those that the service added.
agent::v1::MetricFamily Family(const std::string& name, const Labels& labels) {
  agent::v1::MetricFamily family;
  family.set_name(name);
  family.set_help("agent's own help");
  family.set_field_type(agent::v1::GAUGE);
  agent::v1::Metric* metric = family.add_metrics();
  for (const auto& [key, value] : labels) {
    agent::v1::MetricLabelPair* label = metric->add_labels();
    label->set_name(key);
    label->set_value(value);
  }
  metric->mutable_gauge()->set_value(1.5);
  return family;
}

class IntakeTest : public ::testing::Test {
 protected:
  // Both users exist before a test body runs. Records are created for Alice, while Bob stands for
  // somebody else: the caller to be refused, or an owner who is not the creator.
  explicit IntakeTest(BladeLockTimings timings = {}) : f_(30, timings) {
    alice_ = f_.NewUser("alice");
    bob_ = f_.NewUser("bob");
  }

  // The text passed in is only the readable start of the agent id: "a1" becomes "a1-" plus a
  // unique name. Tests therefore have to hand device.agent_id to the service, not the short text.
  model::Device NewAgentDevice(const std::string& creator, const std::string& agent_id) {
    return f_.NewDevice(creator, {}, agent_id + "-" + vornal::testing::UniqueDatabaseName());
  }

  // An empty parent, facility or group means that the chassis has no such link. Callers use the
  // returned record's id to link devices and further chassis to it, so a parent has to be created
  // before its child.
  model::Chassis NewChassis(const std::string& creator, const std::string& name,
                            const std::string& parent = "", const std::string& facility = "",
                            const std::string& group = "", const std::string& type = "Rack") {
    model::Chassis chassis;
    chassis.name = name;
    chassis.type = type;
    chassis.created_by_user_id = creator;
    chassis.parent_chassis_id = parent;
    chassis.facility_id = facility;
    chassis.owner_group_id = group;
    // EXPECT rather than ASSERT, because a gtest ASSERT needs a function that returns void. If the
    // creation fails, the record is still returned and later checks may fail in consequence, so
    // look at the first failure in the output.
    const absl::Status created = f_.chasses->Create(chassis);
    EXPECT_TRUE(created.ok()) << created;
    return chassis;
  }

  // The same user becomes owner and creator, so a test that must tell the two apart cannot do so
  // through this group.
  model::Group NewGroup(const std::string& owner, const std::string& name) {
    model::Group group;
    group.name = name;
    group.owner_user_id = owner;
    group.created_by_user_id = owner;
    const absl::Status created = f_.groups->Create(group);
    EXPECT_TRUE(created.ok()) << created;
    return group;
  }

  model::Team NewTeam(const std::string& owner, const std::string& name) {
    model::Team team;
    team.name = name;
    team.owner_user_id = owner;
    team.created_by_user_id = owner;
    const absl::Status created = f_.teams->Create(team);
    EXPECT_TRUE(created.ok()) << created;
    return team;
  }

  // Writes the device as the caller has changed it, which is how tests put it into a chassis,
  // rename it or give it an owner. The ASSERT leaves only this helper when it fails; the test body
  // carries on.
  void Place(model::Device& device) {
    const absl::Status updated = f_.cached_devices->Update(device);
    ASSERT_TRUE(updated.ok()) << updated;
  }

  ServiceFixture f_;
  // These hold the ids that NewUser returned, not the names, so they can be compared with
  // vornal_userId and passed to ContextOf.
  std::string alice_, bob_;
};

// The facility is set only on the outer chassis and the group only on the inner one, where the
// device sits. The facility labels therefore show that the search climbs the parent link, and the
// group labels that the device takes its owner from its chassis.
TEST_F(IntakeTest, LabelsInChassisChainFacilityAndGroupOrder) {
  model::Facility facility;
  facility.name = "plant";
  facility.created_by_user_id = alice_;
  ASSERT_TRUE(f_.facilities->Create(facility).ok());
  const model::Group group = NewGroup(alice_, "ops");
  const model::Chassis outer = NewChassis(alice_, "row", "", facility.id);
  const model::Chassis inner = NewChassis(alice_, "rack", outer.id, "", group.id);
  model::Device device = NewAgentDevice(alice_, "a1");
  device.chassis_id = inner.id;
  Place(device);

  // Of the six labels sent in the first family only "cpu" may survive. Three of the others begin
  // with the reserved prefix, among them "vornal_x", which the server never sets itself;
  // "instance" and "job" are reserved by their full names.
  std::vector<agent::v1::MetricFamily> families = {
      Family("node_load1", {{"cpu", "0"},
                            {"vornal_deviceId", "spoofed"},
                            {"vornal_userId", "victim"},
                            {"vornal_x", "y"},
                            {"instance", "fake"},
                            {"job", "fake"}}),
      Family("custom_metric", {{"k", "v"}}),
  };
  ASSERT_TRUE(f_.service->LabelMetrics(device.agent_id, families).ok());

  // ElementsAre fixes the order and the count: one label kept from the agent, then twelve from the
  // server, with the chain running from the nearest chassis outwards. A label added to the service
  // or moved within it has to be added or moved here too.
  EXPECT_THAT(LabelsOf(families[0].metrics(0)),
              ElementsAre(Pair("cpu", "0"), Pair("vornal_chassisId", inner.id),
                          Pair("vornal_chassis", "rack"), Pair("vornal_chassisId_" + inner.id, "1"),
                          Pair("vornal_chassisId_" + outer.id, "1"),
                          Pair("vornal_deviceId", device.id), Pair("vornal_device", "device"),
                          Pair("vornal_facilityId", facility.id), Pair("vornal_facility", "plant"),
                          Pair("vornal_groupId", group.id), Pair("vornal_group", "ops"),
                          Pair("instance", "device"), Pair("job", "vornal-agent")));
  // A metric name with a known help text gets that text in place of the agent's, while an unknown
  // name keeps what the agent sent. The exact wording is left open here, so the help table can be
  // reworded without breaking this test.
  EXPECT_NE(families[0].help(), "agent's own help");
  EXPECT_FALSE(families[0].help().empty());
  EXPECT_EQ(families[1].help(), "agent's own help");
  EXPECT_EQ(LabelsOf(families[1].metrics(0)).front(),
            std::make_pair(std::string("k"), std::string("v")));
}

// A metric gets one kind of owner label: the group if there is one, else the team, else the
// creator. Each case uses a device of its own, so nothing carries over from the case before.
TEST_F(IntakeTest, OwnerLabels) {
  const model::Group group = NewGroup(alice_, "g");
  const model::Team team = NewTeam(alice_, "t");
  struct Case {
    std::string name;
    bool chassis_of_group;
    bool device_of_team;
    Labels want_owner;
  };
  const std::vector<Case> cases = {
      {"chassis group wins over device team",
       true,
       true,
       {{"vornal_groupId", group.id}, {"vornal_group", "g"}}},
      {"device team alone", false, true, {{"vornal_teamId", team.id}, {"vornal_team", "t"}}},
      {"no group or team: the creator, not the owner user",
       false,
       false,
       {{"vornal_userId", alice_}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device = NewAgentDevice(alice_, "own");
    // The group owns the chassis, not the device. In the first case the device also has a team, so
    // both kinds of owner are on offer and the group has to win.
    if (c.chassis_of_group) device.chassis_id = NewChassis(alice_, "c", "", "", group.id).id;
    if (c.device_of_team) device.owner_team_id = team.id;
    // Bob is the owner user in every case and Alice the creator. Without this difference the last
    // case could not show which of the two fields vornal_userId is taken from.
    device.owner_user_id = bob_;
    Place(device);
    std::vector<agent::v1::MetricFamily> families = {Family("x", {})};
    ASSERT_TRUE(f_.service->LabelMetrics(device.agent_id, families).ok());
    Labels labels = LabelsOf(families[0].metrics(0));
    Labels owner;
    // Gathers every label that can name an owner, not just the expected ones. The comparison below
    // then also fails when a second kind appears, such as a team label beside the group's.
    for (const auto& label : labels) {
      if (label.first == "vornal_groupId" || label.first == "vornal_group" ||
          label.first == "vornal_teamId" || label.first == "vornal_team" ||
          label.first == "vornal_userId") {
        owner.push_back(label);
      }
    }
    EXPECT_EQ(owner, c.want_owner);
  }
}

TEST_F(IntakeTest, ChassisChainEndsAtMissingRecordAndLoop) {
  // The device's chassis record is gone: only the chain label, no chassis or facility.
  model::Facility facility;
  facility.name = "plant";
  facility.created_by_user_id = alice_;
  ASSERT_TRUE(f_.facilities->Create(facility).ok());
  // The chassis has a facility, so a facility label would show up if the record were still being
  // read.
  const model::Chassis doomed = NewChassis(alice_, "doomed", "", facility.id);
  model::Device gone = NewAgentDevice(alice_, "gone");
  gone.chassis_id = doomed.id;
  Place(gone);
  // Through the store first, so that its cache lets go of the record.
  ASSERT_TRUE(f_.chasses->DeleteSoftlyByID(doomed.id, alice_).ok());
  // The device is read again and pointed at the deleted chassis once more, so that the link is in
  // place whatever the deletion did to the device's record.
  gone = f_.Stored(gone.id);
  gone.chassis_id = doomed.id;
  Place(gone);
  // Removes the document itself, past the store, so that no soft-deleted copy is left to be found.
  // This has to follow the deletion through the store, since a direct delete does not touch the
  // cache.
  ASSERT_TRUE(f_.db->GetCollection("chasses").DeleteOne(mongo::Document{{"_id", doomed.id}}).ok());
  std::vector<agent::v1::MetricFamily> families = {Family("x", {})};
  ASSERT_TRUE(f_.service->LabelMetrics(gone.agent_id, families).ok());
  const Labels labels = LabelsOf(families[0].metrics(0));
  ASSERT_FALSE(labels.empty());
  // The family had no labels of its own, so the chain label comes first only if no chassis was
  // located; otherwise vornal_chassisId would stand before it. The id is there because the chain
  // takes it in before reading the record.
  EXPECT_EQ(labels.front(), std::make_pair("vornal_chassisId_" + doomed.id, std::string("1")));
  for (const auto& [name, value] : labels) {
    EXPECT_NE(name, "vornal_chassisId");
    EXPECT_NE(name, "vornal_facilityId");
  }

  // A loop of parents: each chassis once.
  model::Chassis c1 = NewChassis(alice_, "c1");
  model::Chassis c2 = NewChassis(alice_, "c2", c1.id);
  // The loop has to be closed by an update, as c2 needs the id of c1 before c1 can name c2 as its
  // parent.
  c1.parent_chassis_id = c2.id;
  ASSERT_TRUE(f_.chasses->Update(c1).ok());
  model::Device looped = NewAgentDevice(alice_, "loop");
  looped.chassis_id = c1.id;
  Place(looped);
  families = {Family("x", {})};
  ASSERT_TRUE(f_.service->LabelMetrics(looped.agent_id, families).ok());
  int chain = 0;
  for (const auto& [name, value] : LabelsOf(families[0].metrics(0))) {
    // The trailing underscore keeps the plain vornal_chassisId label out of the count. The walk
    // goes from c1 to c2 and back to c1, which is already in the chain, so two labels are
    // expected.
    if (name.rfind("vornal_chassisId_", 0) == 0) ++chain;
  }
  EXPECT_EQ(chain, 2);
}

// Follows a batch through its possible refusals in turn: an agent that nobody registered, a caller
// without rights to the device, a service without a metrics store, and a store that rejects the
// write.
TEST_F(IntakeTest, MetricsForUnknownOtherTenantAndInfluxStore) {
  std::vector<agent::v1::MetricFamily> families = {Family("x", {})};
  const absl::Status unknown = f_.service->LabelMetrics("nobody", families);
  EXPECT_EQ(unknown.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(unknown.message(), "Agent not found");

  const model::Device device = NewAgentDevice(alice_, "m");
  agent::v1::StoreMetricsRequest request;
  request.set_agent_id(device.agent_id);
  *request.add_metric_families() = Family("x", {});
  grpc::CallContext as_bob = ServiceFixture::ContextOf(bob_);
  // Bob is refused although this service has no metrics store at all, so the caller's rights are
  // checked before the store is looked for. Alice sends the same request and gets as far as the
  // missing store.
  const auto refused = f_.service->StoreMetrics(as_bob, request);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kPermissionDenied);

  grpc::CallContext as_alice = ServiceFixture::ContextOf(alice_);
  const auto none = f_.service->StoreMetrics(as_alice, request);
  EXPECT_EQ(none.status(), absl::UnavailableError("No metrics store is configured"));

  // Built on a null pointer, so the expected error has to arise before anything is done through
  // it. It is declared before the fixture that holds its address and is therefore destroyed after
  // it.
  influx::InfluxMetricsDAO influx(nullptr, "org");
  ServiceFixture with_influx(30, {}, &influx);
  const std::string carol = with_influx.NewUser("carol");
  // The device has to be created through the second fixture, whose service handles the call, and
  // for a user of that fixture. The request is reused with only its agent id changed.
  const model::Device other = with_influx.NewDevice(carol, {}, "influx-agent");
  request.set_agent_id(other.agent_id);
  grpc::CallContext as_carol = ServiceFixture::ContextOf(carol);
  const auto refused_batch = with_influx.service->StoreMetrics(as_carol, request);
  // The store's own message stays at the end of the text, while the status code becomes Internal.
  EXPECT_EQ(refused_batch.status(),
            absl::InternalError("Failed storing metrics: unsupported operation"));
}

TEST_F(IntakeTest, LocatorFailureIsInternal) {
  // A locator whose device reads fail, beside the service's own working device store.
  testing::InstrumentedDevicesDAO failing(*f_.cached_devices);
  // Only the locator reads through this wrapper. The service's first lookup of the agent succeeds,
  // so the call gets past "Agent not found" and fails at the locating step.
  failing.fail.failure = absl::UnavailableError("store down");
  const std::unique_ptr<agentlocator::AgentLocator> locator =
      agentlocator::NewAgentLocator(*f_.chasses, failing, *f_.facilities, *f_.groups, *f_.teams);
  // The service is put together by hand because only its locator is to differ; the rest is
  // borrowed from the fixture. Wrapper, locator and service are declared in this order so that
  // each is destroyed before what it was built on. A dependency added to the service may have to
  // be named here as well.
  const std::unique_ptr<AgentGrpcServer> service = NewAgentGrpcServer({
      .agent_actions = *f_.agent_actions,
      .agent_locator = *locator,
      .agent_reconfigurer = *f_.reconfigurer,
      .chasses = *f_.chasses,
      .configs = *f_.configs,
      .device_online_heartbeat_secs = 30,
      .devices = *f_.devices,
      .files = *f_.files,
      .state = *f_.state,
      .subscriptions = *f_.subscriptions,
      .groups = *f_.groups,
      .teams = *f_.teams,
      .timers = f_.timers,
      .worker_pool = f_.pool,
      .bit_scope = f_.bit_scope.get(),
      .metrics = nullptr,
      .redfish_computer_systems = f_.redfish_computer_systems.get(),
      .redfish_ethernet_interfaces = f_.redfish_ethernet_interfaces.get(),
      .redis = f_.redis.get(),
      .blade_lock = {},
  });
  const model::Device device = NewAgentDevice(alice_, "loc");
  std::vector<agent::v1::MetricFamily> families = {Family("x", {})};
  const absl::Status located = service->LabelMetrics(device.agent_id, families);
  EXPECT_EQ(located.code(), absl::StatusCode::kInternal);
  // Both halves matter: the prefix says which step failed, and the store's message says why.
  EXPECT_THAT(std::string(located.message()), HasSubstr("Failed locating agent: "));
  EXPECT_THAT(std::string(located.message()), HasSubstr("store down"));
}

// The least report the tests start from. It has no serial number, UUID, OEM data or BIOS version,
// so a test that needs one adds it, and one that needs it absent can use the report as it is.
redfish::v1::ComputerSystem Report() {
  redfish::v1::ComputerSystem system;
  system.set_host_name("node-7");
  system.set_manufacturer("Raspberry Pi");
  system.set_model("4B");
  return system;
}

// Checks which values of a report reach the device record, above all the two with a rule behind
// them: the host name is only a fallback for a missing device name, and the UUID comes from the
// report or else from the serial number.
TEST_F(IntakeTest, ComputerSystemOntoDevice) {
  struct Case {
    std::string name;
    std::string device_name;
    redfish::v1::ComputerSystem report;
    std::string want_name;
    std::string want_uuid;
  };
  redfish::v1::ComputerSystem serial = Report();
  serial.set_serial_number("SN123");
  redfish::v1::ComputerSystem hex = Report();
  hex.set_serial_number("10000000c0ffee01");
  // Copied from the report with a serial number, so both sources of a UUID are present and the
  // case shows which one takes precedence.
  redfish::v1::ComputerSystem with_uuid = serial;
  with_uuid.set_uuid("11111111-2222-3333-4444-555555555555");
  // A version-5 UUID is a hash of a namespace and a name, so a serial number gives the same UUID
  // each time; the 5 that opens the third group is the version. The expected values are written
  // out so that a change to the derivation, which would give known devices new UUIDs, fails here.
  // Without a serial number or a UUID the field stays empty.
  const std::vector<Case> cases = {
      {"named device keeps its name", "keep", Report(), "keep", ""},
      {"unnamed device takes the host name", "", Report(), "node-7", ""},
      {"serial gives the version-5 UUID", "n", serial, "n", "130725ac-0d20-5f7e-91bc-b054bbb57411"},
      {"another serial", "n", hex, "n", "af0760f3-9fdc-5d8f-98fa-7615700a645f"},
      {"the report's uuid wins", "n", with_uuid, "n", "11111111-2222-3333-4444-555555555555"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device = NewAgentDevice(alice_, "cs");
    device.name = c.device_name;
    Place(device);
    // The report is sent twice because agents repeat it, and the second pass meets a device that
    // the first has already filled in. In the host name case the device is called "node-7" by then
    // and has to keep that name.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(f_.service->handleLatestRedfishComputerSystem(device.agent_id, &c.report).ok());
    }
    const model::Device stored = f_.Stored(device.id);
    EXPECT_EQ(stored.name, c.want_name);
    EXPECT_EQ(stored.uuid, c.want_uuid);
    EXPECT_EQ(stored.manufacturer, "Raspberry Pi");
    EXPECT_EQ(stored.model, "4B");
  }
}

// Three reports go to one device in turn, and each is judged against what the one before it left
// behind, so the order of the blocks matters.
TEST_F(IntakeTest, ComputerSystemOemRecordAndResetTime) {
  model::Device device = NewAgentDevice(alice_, "oem");
  redfish::v1::ComputerSystem report = Report();
  report.set_oem_json(R"({"vendor.example": {"a": 1}})");
  report.set_bios_version("v1");
  ASSERT_TRUE(f_.service->handleLatestRedfishComputerSystem(device.agent_id, &report).ok());
  // The top-level keys of the OEM JSON become keys of the device's map. This key contains a dot,
  // which MongoDB reads as a path separator in updates, so finding it whole shows that it was not
  // split into nested fields.
  EXPECT_EQ(f_.Stored(device.id).oem.count("vendor.example"), 1u);
  // The full record is stored under the device's id, apart from the device itself, so there is one
  // record for a device and a new report overwrites it.
  absl::StatusOr<model::RedfishComputerSystem> record =
      f_.redfish_computer_systems->FindByID(device.id);
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ(record->bios_version, "v1");

  // No OEM data clears the device's; the record is replaced whole.
  redfish::v1::ComputerSystem plain = Report();
  ASSERT_TRUE(f_.service->handleLatestRedfishComputerSystem(device.agent_id, &plain).ok());
  EXPECT_TRUE(f_.Stored(device.id).oem.empty());
  record = f_.redfish_computer_systems->FindByID(device.id);
  ASSERT_TRUE(record.ok());
  // The first report stored "v1" and this one names no BIOS version. A merge of the two would have
  // left "v1" standing.
  EXPECT_FALSE(record->bios_version.has_value());

  // A last-reset time that is not RFC 3339: the record keeps what was converted.
  redfish::v1::ComputerSystem bad = Report();
  bad.set_last_reset_time("yesterday");
  bad.set_serial_number("SN123");
  // The call succeeds in spite of the unreadable time. The serial number still reaches both the
  // record and the device, and only the time is left out.
  ASSERT_TRUE(f_.service->handleLatestRedfishComputerSystem(device.agent_id, &bad).ok());
  record = f_.redfish_computer_systems->FindByID(device.id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->serial_number, "SN123");
  EXPECT_FALSE(record->last_reset_time.has_value());
  EXPECT_EQ(f_.Stored(device.id).serial_number, "SN123");
}

// One request is sent three times: by a stranger, with an unknown agent id, and at last correctly.
// The final success shows that the refusals were due to the caller and the id, not to the report.
TEST_F(IntakeTest, StoreComputerSystemRefusalsAndUnknownAgent) {
  const model::Device device = NewAgentDevice(alice_, "rpc");
  agent::v1::StoreRedfishComputerSystemRequest request;
  request.set_agent_id(device.agent_id);
  *request.mutable_computer_system() = Report();
  request.mutable_computer_system()->set_serial_number("SN123");
  grpc::CallContext as_bob = ServiceFixture::ContextOf(bob_);
  EXPECT_EQ(f_.service->StoreRedfishComputerSystem(as_bob, request).status().code(),
            absl::StatusCode::kPermissionDenied);
  // A refusal must leave no trace in either place that the intake writes, so both the device and
  // the separate record are checked.
  EXPECT_TRUE(f_.Stored(device.id).serial_number.empty());
  EXPECT_TRUE(dao::IsErrNotFound(f_.redfish_computer_systems->FindByID(device.id).status()));

  request.set_agent_id("nobody");
  grpc::CallContext as_alice = ServiceFixture::ContextOf(alice_);
  // This call answers an unknown agent with the code Unknown and the text "not found", unlike
  // LabelMetrics, which uses the code NotFound. A client that tests the code has to allow for the
  // difference.
  EXPECT_EQ(f_.service->StoreRedfishComputerSystem(as_alice, request).status(),
            absl::UnknownError("not found"));

  request.set_agent_id(device.agent_id);
  EXPECT_TRUE(f_.service->StoreRedfishComputerSystem(as_alice, request).ok());
  EXPECT_EQ(f_.Stored(device.id).serial_number, "SN123");
}

TEST_F(IntakeTest, IntakeWritesOnlyItsOwnFields) {
  model::Device device = NewAgentDevice(alice_, "race");
  // A reconfiguration stores a configuration reference between the intake's read and write.
  f_.devices->after_find_by_agent_id = [this](const model::Device& read) {
    model::Device changed = read;
    changed.description = "written meanwhile";
    changed.fan_profile_id = "";
    EXPECT_TRUE(f_.cached_devices->UpdateFields(changed, {"description"}).ok());
  };
  redfish::v1::ComputerSystem report = Report();
  // The hook fires inside this call, after the intake has read the device, so the intake goes on
  // with a copy whose description is out of date. Writing that copy back whole would undo the
  // change; the description survives only if the intake writes just the fields it owns.
  ASSERT_TRUE(f_.service->handleLatestRedfishComputerSystem(device.agent_id, &report).ok());
  // Cleared so that the second report below runs without the interfering write.
  f_.devices->after_find_by_agent_id = nullptr;
  const model::Device stored = f_.Stored(device.id);
  EXPECT_EQ(stored.description, "written meanwhile");
  EXPECT_EQ(stored.manufacturer, "Raspberry Pi");

  // A soft-deleted device's report is written too.
  ASSERT_TRUE(f_.cached_devices->DeleteSoftlyByID(device.id, alice_).ok());
  // The first report stored "4B", so a new value is needed to show that this later report was
  // written.
  report.set_model("5");
  EXPECT_TRUE(f_.service->handleLatestRedfishComputerSystem(device.agent_id, &report).ok());
  EXPECT_EQ(f_.Stored(device.id).model, "5");
}

// Builds an interface with its IPv4 addresses in the order given, which matters where one of them
// is chosen.
redfish::v1::EthernetInterface Interface(const std::string& path,
                                         const std::vector<std::string>& v4) {
  redfish::v1::EthernetInterface interface;
  // An empty path leaves the field unset rather than set to an empty string, as for an interface
  // that reports no UEFI path.
  if (!path.empty()) interface.set_uefi_device_path(path);
  for (const std::string& address : v4) interface.add_ipv4_addresses()->set_address(address);
  return interface;
}

TEST_F(IntakeTest, EthernetInterfaces) {
  model::Device device = NewAgentDevice(alice_, "eth");
  agent::v1::GetRedfishEthernetInterfacesResponse response;
  *response.add_interfaces() = Interface("PciRoot(0x0)/Pci(0x1)", {"10.0.0.1", "10.0.0.2"});
  // This interface has only an IPv6 address, so it should appear in the IPv6 map and leave no
  // empty entry in the IPv4 one.
  redfish::v1::EthernetInterface v6 = Interface("PciRoot(0x0)/Pci(0x2)", {});
  v6.add_ipv6_addresses()->set_address("fe80::1");
  *response.add_interfaces() = v6;
  ASSERT_TRUE(
      f_.service->handleGetRedfishEthernetInterfacesResponse(device.agent_id, &response).ok());
  model::Device stored = f_.Stored(device.id);
  EXPECT_THAT(stored.ipv4_addr_by_interface,
              ElementsAre(Pair("PciRoot(0x0)/Pci(0x1)", "10.0.0.2")));
  EXPECT_THAT(stored.ipv6_addr_by_interface, ElementsAre(Pair("PciRoot(0x0)/Pci(0x2)", "fe80::1")));

  // An empty list changes nothing.
  agent::v1::GetRedfishEthernetInterfacesResponse empty;
  ASSERT_TRUE(f_.service->handleGetRedfishEthernetInterfacesResponse(device.agent_id, &empty).ok());
  EXPECT_EQ(f_.Stored(device.id).ipv4_addr_by_interface.size(), 1u);
  // The stored list still has both interfaces of the first response, so the empty one replaced
  // neither the maps nor the record.
  EXPECT_EQ(f_.redfish_ethernet_interfaces->FindByID(device.id)->interfaces.size(), 2u);

  // No UEFI paths: empty maps, the whole list stored.
  agent::v1::GetRedfishEthernetInterfacesResponse pathless;
  *pathless.add_interfaces() = Interface("", {"10.0.0.3"});
  *pathless.add_interfaces() = Interface("", {"10.0.0.4"});
  *pathless.add_interfaces() = Interface("", {});
  ASSERT_TRUE(
      f_.service->handleGetRedfishEthernetInterfacesResponse(device.agent_id, &pathless).ok());
  stored = f_.Stored(device.id);
  // Unlike an empty list, a list without paths counts as news: the entries of the first response
  // are cleared from both maps. The separate record takes all three interfaces, even the one with
  // no address.
  EXPECT_TRUE(stored.ipv4_addr_by_interface.empty());
  EXPECT_TRUE(stored.ipv6_addr_by_interface.empty());
  EXPECT_EQ(f_.redfish_ethernet_interfaces->FindByID(device.id)->interfaces.size(), 3u);
}

// A lookup that fails other than by absence (a pool time-out under load) stops the report:
// the intake's own read, which may succeed, never writes a device that the check did not see.
TEST_F(IntakeTest, StoreComputerSystemFailsClosedWhenTheLookupFails) {
  const model::Device device = NewAgentDevice(alice_, "flaky");
  agent::v1::StoreRedfishComputerSystemRequest request;
  request.set_agent_id(device.agent_id);
  *request.mutable_computer_system() = Report();
  request.mutable_computer_system()->set_serial_number("SN-BOB");
  std::atomic<int> lookups = 0;
  // Only the first lookup fails. A service that carried on after it would find the device at the
  // next read and write the report, which the checks at the end would catch.
  f_.devices->before_find_by_agent_id = [&lookups] {
    return lookups++ == 0 ? absl::UnavailableError("pool wait timed out") : absl::OkStatus();
  };
  // Bob has no rights to this device, so a write after the failed check would be one that the
  // check exists to prevent. The answer is Internal with the store's message, not
  // PermissionDenied, because the rights were never established.
  grpc::CallContext as_bob = ServiceFixture::ContextOf(bob_);
  EXPECT_EQ(f_.service->StoreRedfishComputerSystem(as_bob, request).status(),
            absl::InternalError("pool wait timed out"));
  // The hook refers to a local counter, so it is taken off before the counter goes out of scope.
  f_.devices->before_find_by_agent_id = nullptr;
  EXPECT_TRUE(f_.Stored(device.id).serial_number.empty());
  EXPECT_TRUE(dao::IsErrNotFound(f_.redfish_computer_systems->FindByID(device.id).status()));
}

}  // namespace
}  // namespace vornal::agentgrpcserver
