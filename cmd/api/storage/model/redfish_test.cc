/*
 * Tests the conversions of computer system and network interface records between protobuf
 * messages, JSON and BSON. The usual path parses a text-format message, turns it into a record
 * with FromPB, compares the JSON and BSON texts with exact expected strings, then goes back with
 * ToPB. The cases dwell on what is easily lost on the way: fields present but empty, explicit
 * zeros, time offsets, and how much of a record is filled when a conversion fails. Because whole
 * texts are compared, a changed key or an added field shows up here.
 */
#include <string>

#include "cmd/api/storage/model/record_test_util.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "cmd/api/storage/model/redfish_computer_system_pb.h"
#include "cmd/api/storage/model/redfish_ethernet_interface.h"
#include "cmd/api/storage/model/redfish_ethernet_interface_pb.h"
#include "cmd/api/storage/model/redfish_ethernet_interfaces.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::model {
namespace {

using redfish::v1::ComputerSystem;
using redfish::v1::EthernetInterface;

// Shared by two tests. It sets bios_version to the empty text and leaves model out, to tell
// present from absent, and its time carries both a fraction and an offset.
constexpr char kReport[] = R"(
  bios_version: "" host_name: "pi1" manufacturer: "Raspberry Pi"
  last_reset_time: "2023-05-01T10:20:30.5+02:00"
  memory_summary { total_system_memory_gib: 4 }
  processor_summary { core_count: 4 count: 1 }
  actions { name: "ComputerSystem.Reset" allowable_values: "On" allowable_values: "ForceOff" }
  oem_json: "{\"BitScope\":{\"station\":\"a.b\"}}"
)";

TEST(RedfishComputerSystemTest, FromReport) {
  RedfishComputerSystem system;
  system.id = "d1";
  const ComputerSystem report = ParsePB<ComputerSystem>(kReport);
  ASSERT_TRUE(FromPB(&report, system).ok());
  EXPECT_EQ(system.bios_version, "");  // present and empty
  EXPECT_FALSE(system.model.has_value());
  // 10:20:30 at +02:00 is 08:20:30 UTC, which is 1682929230 seconds after the epoch; the .5
  // becomes 500,000,000 nanoseconds.
  EXPECT_TRUE(system.last_reset_time->Equal(Time::FromUnix(1682929230, 500'000'000)));
  // The offset is kept beside the instant: 2 hours are 7200 seconds. Without it the JSON below
  // could not show +02:00 again.
  EXPECT_EQ(system.last_reset_time->OffsetSeconds(), 7200);
  // The identifier set before FromPB is still there, and updatedAt is the zero time of year 1,
  // since the conversion does not set it.
  EXPECT_EQ(JsonOf(system),
            R"({"id":"d1","actions":[{"allowableValues":["On","ForceOff"],)"
            R"("name":"ComputerSystem.Reset"}],"biosVersion":"","hostName":"pi1",)"
            R"("lastResetTime":"2023-05-01T10:20:30.5+02:00","manufacturer":"Raspberry Pi",)"
            R"("memorySummary":{"totalSystemMemoryGib":4},"oem":{"BitScope":{"station":"a.b"}},)"
            R"("processorSummary":{"coreCount":4,"count":1},"updatedAt":"0001-01-01T00:00:00Z"})");
  // BSON dates count milliseconds in UTC: 1682929230 * 1000 + 500 gives 1682929230500, and the
  // offset is gone. The zero time becomes a large negative number, and the counts are stored as
  // 64-bit integers.
  EXPECT_EQ(BsonOf(system),
            R"({ "_id" : "d1", "actions" : [ { "allowableValues" : [ "On", "ForceOff" ], )"
            R"("name" : "ComputerSystem.Reset" } ], "biosVersion" : "", "hostName" : "pi1", )"
            R"("lastResetTime" : { "$date" : { "$numberLong" : "1682929230500" } }, )"
            R"("manufacturer" : "Raspberry Pi", "memorySummary" : { "totalSystemMemoryGib" : )"
            R"({ "$numberLong" : "4" } }, "oem" : { "BitScope" : { "station" : "a.b" } }, )"
            R"("processorSummary" : { "coreCount" : { "$numberLong" : "4" }, "count" : )"
            R"({ "$numberLong" : "1" } }, "updatedAt" : { "$date" : { "$numberLong" : )"
            R"("-62135596800000" } } })");

  absl::StatusOr<ComputerSystem> back = ToPB(system);
  ASSERT_TRUE(back.ok());
  // The message form keeps the offset but drops the half second, so a record does not come back
  // with exactly the time that was reported.
  EXPECT_EQ(back->last_reset_time(), "2023-05-01T10:20:30+02:00");
  EXPECT_TRUE(back->has_bios_version());
  EXPECT_FALSE(back->has_model());
  EXPECT_EQ(back->oem_json(), R"({"BitScope":{"station":"a.b"}})");
  EXPECT_EQ(back->actions(0).allowable_values_size(), 2);
  EXPECT_EQ(back->processor_summary().count(), 1u);
}

// Pins the order of conversion through what a failed FromPB leaves in the record. A bad time is
// met after the actions but before the memory summary and the OEM data, so only the host name and
// actions remain. Bad OEM data is met after the processor summary, which is therefore kept.
TEST(RedfishComputerSystemTest, FailuresLeaveLaterStepsUndone) {
  struct Case {
    const char* name;
    const char* report;
    bool ok;
    bool logged;
    std::string json;
  };
  // OEM text has to hold a JSON object: an array fails, while null and the empty text are accepted
  // and leave no oem key.
  const Case cases[] = {
      {"last reset time that is no date",
       R"(host_name: "h" last_reset_time: "yesterday" actions { name: "a" })"
       R"( memory_summary {} oem_json: "{\"x\":1}")",
       false, false,
       R"({"actions":[{"name":"a"}],"hostName":"h","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"oem array", R"(oem_json: "[]" processor_summary { count: 2 })", false, true,
       R"({"processorSummary":{"count":2},"updatedAt":"0001-01-01T00:00:00Z"})"},
      {"oem null", R"(oem_json: "null")", true, false, R"({"updatedAt":"0001-01-01T00:00:00Z"})"},
      {"oem empty text keeps the map", R"(oem_json: "")", true, false,
       R"({"updatedAt":"0001-01-01T00:00:00Z"})"},
      {"no actions: absent", R"(host_name: "h")", true, false,
       R"({"hostName":"h","updatedAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog captured;
    RedfishComputerSystem system;
    const ComputerSystem report = ParsePB<ComputerSystem>(c.report);
    EXPECT_EQ(FromPB(&report, system).ok(), c.ok);
    // Only the OEM failure writes this log line; the bad time is reported through the returned
    // status without it.
    EXPECT_EQ(captured.Contains("Failed parsing OEM data"), c.logged);
    EXPECT_EQ(JsonOf(system), c.json);
    // Actions that were not reported must be missing from BSON as well, not stored as an empty
    // list.
    EXPECT_EQ(BsonOf(system).find("actions") != std::string::npos,
              c.json.find("actions") != std::string::npos);
  }
}

TEST(RedfishComputerSystemTest, EmptyOemObjectIsNotSentAndNullMessageChangesNothing) {
  RedfishComputerSystem system;
  const ComputerSystem report = ParsePB<ComputerSystem>(R"(oem_json: "{}")");
  ASSERT_TRUE(FromPB(&report, system).ok());
  // An empty object gives a map that is present but has no entries, which differs from no OEM data
  // at all; ToPB treats it as nothing to send.
  EXPECT_FALSE(system.oem.IsAbsent());
  EXPECT_TRUE(system.oem.empty());
  EXPECT_FALSE(ToPB(system)->has_oem_json());

  // A null message succeeds without touching the record, so a value set beforehand shows whether
  // anything was cleared.
  system.host_name = "kept";
  ASSERT_TRUE(FromPB(nullptr, system).ok());
  EXPECT_EQ(system.host_name, "kept");
}

TEST(RedfishComputerSystemTest, AssignKeepsIdentifierAndUpdateTime) {
  RedfishComputerSystem stored;
  stored.id = "d1";
  stored.updated_at = Time::FromUnix(7);
  stored.sku = "old";
  RedfishComputerSystem report;
  const ComputerSystem message = ParsePB<ComputerSystem>(kReport);
  ASSERT_TRUE(FromPB(&message, report).ok());
  // A different identifier makes the check meaningful: had Assign copied it, the comparison below
  // would fail.
  report.id = "other";
  stored.Assign(report);
  // Aligned only after Assign, so that one JSON comparison covers all the other fields.
  report.id = "d1";
  report.updated_at = Time::FromUnix(7);
  EXPECT_EQ(JsonOf(stored), JsonOf(report));
  // The report has no sku, so the old one is cleared: Assign replaces and does not merge.
  EXPECT_FALSE(stored.sku.has_value());
}

TEST(RedfishEthernetInterfaceTest, Golden) {
  // Explicit zeros, false and empty texts are set on purpose, to see which of them survive. An MTU
  // of 0 and a false dhcpEnabled are written, a static address with empty text and prefix 0
  // shrinks to {}, and a default gateway keeps its empty address.
  const EthernetInterface message = ParsePB<EthernetInterface>(R"(
    auto_neg: true ethernet_interface_type: EIT_Virtual mtu_size: 0
    dhcp_v4 { dhcp_enabled: false } vlan { vlan_id: 5 }
    ipv4_addresses { address: "10.0.0.2" subnet_mask: "255.0.0.0" }
    ipv6_address_policy_table { precedence: 50 }
    ipv6_static_addresses { address: "" prefix_length: 0 }
    ipv6_static_default_gateways { address: "" }
    name_servers: "10.0.0.1" speed_mbps: 1000
  )");
  RedfishEthernetInterface interface;
  FromPB(message, interface);
  EXPECT_EQ(
      JsonOf(interface),
      R"({"autoNeg":true,"dhcpv4":{"dhcpEnabled":false},"ethernetInterfaceType":"EIT_Virtual",)"
      R"("ipv4Addresses":[{"address":"10.0.0.2","subnetMask":"255.0.0.0"}],)"
      R"("ipv6AddressPolicy_table":[{"precedence":50}],"ipv6StaticAddresses":[{}],)"
      R"("ipv6StaticDefaultGateways":[{"address":""}],"mtuSize":0,)"
      R"("nameServers":["10.0.0.1"],"speedMbps":1000,"vlan":{"vlanId":5}})");
  EXPECT_EQ(BsonOf(interface),
            R"({ "autoNeg" : true, "dhcpv4" : { "dhcpEnabled" : false }, )"
            R"("ethernetInterfaceType" : "EIT_Virtual", "ipv4Addresses" : [ { "address" : )"
            R"("10.0.0.2", "subnetMask" : "255.0.0.0" } ], "ipv6AddressPolicy_table" : )"
            R"([ { "precedence" : { "$numberLong" : "50" } } ], "ipv6StaticAddresses" : [ {  } ], )"
            R"("ipv6StaticDefaultGateways" : [ { "address" : "" } ], "mtuSize" : )"
            R"({ "$numberLong" : "0" }, "nameServers" : [ "10.0.0.1" ], "speedMbps" : )"
            R"({ "$numberLong" : "1000" }, "vlan" : { "vlanId" : { "$numberLong" : "5" } } })");
  const EthernetInterface back = ToPB(interface);
  // Equal bytes mean that presence survives too: a field set to 0 and a field left unset serialize
  // differently here.
  EXPECT_EQ(back.SerializeAsString(), message.SerializeAsString());
  EXPECT_EQ(JsonOf(BsonRoundTrip(interface)), JsonOf(interface));

  RedfishEthernetInterface copy;
  copy.Assign(interface);
  EXPECT_EQ(JsonOf(copy), JsonOf(interface));
}

TEST(RedfishEthernetInterfaceTest, InterfaceTypeAndAbsentMtu) {
  struct Case {
    const char* message;
    const char* stored;
    redfish::v1::EthernetInterfaceType back;
  };
  // A missing type is stored as the empty text and an unknown number as its digits, so 7 becomes
  // "7". Both go back as EIT_Physical, which means these two cases do not round-trip.
  const Case cases[] = {
      {"ethernet_interface_type: EIT_Virtual", "EIT_Virtual", redfish::v1::EIT_Virtual},
      {"ethernet_interface_type: EIT_Physical", "EIT_Physical", redfish::v1::EIT_Physical},
      {"", "", redfish::v1::EIT_Physical},
      {"ethernet_interface_type: 7", "7", redfish::v1::EIT_Physical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RedfishEthernetInterface interface;
    FromPB(ParsePB<EthernetInterface>(c.message), interface);
    EXPECT_EQ(interface.ethernet_interface_type, c.stored);
    const EthernetInterface back = ToPB(interface);
    // Holds for the empty message too: ToPB sets the type even when none was received.
    EXPECT_TRUE(back.has_ethernet_interface_type());
    EXPECT_EQ(back.ethernet_interface_type(), c.back);
    // An MTU that was not reported has no key, unlike the explicit 0 in the Golden test.
    EXPECT_EQ(JsonOf(interface).find("mtuSize"), std::string::npos);
  }
}

TEST(RedfishEthernetInterfacesTest, ListConversion) {
  google::protobuf::RepeatedPtrField<EthernetInterface> messages;
  RedfishEthernetInterfaces record;
  record.id = "d1";
  FromPB(messages, record);
  // An empty message list leaves the interfaces absent, not present with no elements.
  EXPECT_TRUE(record.interfaces.IsAbsent());
  messages.Add()->set_host_name("a");
  messages.Add()->set_host_name("b");
  // The same record is filled again, which shows that the identifier stays and that the list then
  // has just the two new elements, in message order.
  FromPB(messages, record);
  ASSERT_EQ(record.interfaces.size(), 2u);
  EXPECT_EQ(record.id, "d1");
  EXPECT_EQ(JsonOf(record), R"({"id":"d1","interfaces":[{"hostName":"a"},{"hostName":"b"}],)"
                            R"("updatedAt":"0001-01-01T00:00:00Z"})");
  const auto back = ToPB(record);
  ASSERT_EQ(back.size(), 2);
  EXPECT_EQ(back[1].host_name(), "b");
}

}  // namespace
}  // namespace vornal::model
