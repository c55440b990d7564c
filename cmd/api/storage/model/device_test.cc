/*
 * Checks the device record in its JSON, BSON and message forms, and how an update is merged into
 * it. A sample device gives the expected texts, and the conversion tests send records through ToPB
 * and FromPB to see what survives. The edge cases are the owner one-of, the optional indicator
 * state and OEM data that cannot be converted. Round trips are compared through the encoded texts
 * instead of member by member.
 */
#include "cmd/api/storage/model/device.h"

#include <limits>
#include <string>

#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::model {
namespace {

using DevicePB = user::v1::Device;

Device SampleDevice() {
  Device d;
  d.id = "d1";
  d.agent_id = "agent1";
  d.chassis_id = "c1";
  d.config_id = "cfg1";
  d.ident_scheme = "Lit";
  d.mac_addr_by_interface = {{"eth0", "aa:bb"}};
  d.mac_addrs = {"aa:bb"};
  d.name = "pi";
  // The number is a double. JSON prints it as 7, while BSON keeps the type and shows 7.0.
  d.oem = {{"BitScope", nlohmann::json::object({{"node", 7.0}})}};
  d.owner_user_id = "u1";
  d.reserved_at = Time::FromUnix(1683000000);
  d.reserved_by_service_instance_id = "si1";
  d.reserved_by_user_id = "u2";
  // The second argument is in nanoseconds: 1000000 is one millisecond, seen as .001Z in JSON and
  // as the final 1 of 1683000000001 in BSON.
  d.created_at = Time::FromUnix(1683000000, 1000000);
  return d;
}

TEST(DeviceTest, JsonAndBsonGolden) {
  EXPECT_EQ(JsonOf(SampleDevice()),
            R"({"id":"d1","agent":"agent1","chassis":"c1","debHostArch":"",)"
            R"("identScheme":"Lit","lastHostname":"","lastIpAddr":"",)"
            R"("macAddrByInterface":{"eth0":"aa:bb"},"macAddrs":["aa:bb"],"name":"pi",)"
            R"("oem":{"BitScope":{"node":7}},"ownerUser":"u1",)"
            R"("createdAt":"2023-05-02T04:00:00.001Z","createdBy":"",)"
            R"("reservedAt":"2023-05-02T04:00:00Z","reservedByServiceInstance":"si1",)"
            R"("reservedBy":"u2","updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  // The configuration is stored, although the JSON text above does not mention it. The
  // architecture, the last host name and address, and the audit users are written even when empty.
  EXPECT_EQ(
      BsonOf(SampleDevice()),
      R"({ "_id" : "d1", "agent" : "agent1", "chassis" : "c1", "config" : "cfg1", )"
      R"("debHostArch" : "", "identScheme" : "Lit", "lastHostname" : "", "lastIpAddr" : "", )"
      R"("macAddrByInterface" : { "eth0" : "aa:bb" }, "macAddrs" : [ "aa:bb" ], )"
      R"("name" : "pi", "oem" : { "BitScope" : { "node" : { "$numberDouble" : "7.0" } } }, )"
      R"("ownerUser" : "u1", "createdAt" : { "$date" : { "$numberLong" : "1683000000001" } }, )"
      R"("createdBy" : "", "reservedAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
      R"("reservedByServiceInstance" : "si1", "reservedBy" : "u2", )"
      R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, "updatedBy" : "" })");
  const Device back = BsonRoundTrip(SampleDevice());
  EXPECT_EQ(back.config_id, "cfg1");
  EXPECT_EQ(BsonOf(back), BsonOf(SampleDevice()));
}

TEST(DeviceTest, OwnerOneOfAlwaysHoldsAVariant) {
  absl::StatusOr<DevicePB> message = ToPB(Device{});
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->owner_case(), DevicePB::kOwnerUserId);
  EXPECT_EQ(message->owner_user_id(), "");
  Device back;
  ASSERT_TRUE(FromPB(*message, back).ok());
  EXPECT_TRUE(back.owner_user_id.empty());
  // Searching for the bare prefix covers ownerGroup, ownerTeam and ownerUser at once.
  EXPECT_EQ(JsonOf(back).find("owner"), std::string::npos);
}

// Each message is converted to a record and back. The field's presence has to survive along with
// its value, or an absent state would turn into Blinking, which is member 0.
TEST(DeviceTest, IndicatorState) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {"lit", "indicator_led: ILED_Lit", "Lit"},
      {"member 0", "indicator_led: ILED_Blinking", "Blinking"},
      {"absent", "", std::nullopt},
      {"undefined number", "indicator_led: 9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    ASSERT_TRUE(FromPB(ParsePB<DevicePB>(c.message), d).ok());
    EXPECT_EQ(d.ident_scheme, c.scheme);
    absl::StatusOr<DevicePB> back = ToPB(d);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->has_indicator_led(), c.scheme.has_value());
    if (c.scheme) {
      // The record holds the name without its prefix, so ILED_ is put back for the comparison.
      EXPECT_EQ(redfish::v1::IndicatorLED_Name(back->indicator_led()), "ILED_" + *c.scheme);
    }
  }
  // The reverse is lossy: a stored name that is empty or not in the enumeration is sent as member
  // 0, Blinking, and not left out.
  for (const char* stored : {"", "Flashing"}) {
    SCOPED_TRACE(stored);
    Device d;
    d.ident_scheme = stored;
    EXPECT_EQ(ToPB(d)->indicator_led(), redfish::v1::ILED_Blinking);
  }
}

TEST(DeviceTest, OemThatIsNoObjectFailsAndIsLogged) {
  // Has to exist before the conversion so that it can catch the log entry.
  log::CapturedLog captured;
  Device d;
  // The text [] is valid JSON but an array, so the conversion fails at the OEM step. The message
  // sets members on both sides of that step.
  const absl::Status status = FromPB(
      ParsePB<DevicePB>(R"(name: "pi" oem_json: "[]" owner_user_id: "u" reserved_by_user_id: "r")"),
      d);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(captured.Contains("msg=\"Failed parsing OEM data\""));
  // The name is assigned before the OEM data is parsed and is kept; the owner and the reserving
  // user come after it and stay empty.
  EXPECT_EQ(d.name, "pi");
  EXPECT_TRUE(d.owner_user_id.empty());
  EXPECT_TRUE(d.reserved_by_user_id.empty());

  // The text null is accepted and means no OEM data, in contrast to the array above.
  Device null_oem;
  ASSERT_TRUE(FromPB(ParsePB<DevicePB>(R"(oem_json: "null")"), null_oem).ok());
  EXPECT_TRUE(null_oem.oem.IsAbsent());
}

TEST(DeviceTest, ConversionRoundTrip) {
  absl::StatusOr<DevicePB> message = ToPB(SampleDevice());
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->oem_json(), R"({"BitScope":{"node":7}})");
  EXPECT_TRUE(message->has_reserved_at());
  EXPECT_FALSE(message->has_deleted_at());
  Device back;
  ASSERT_TRUE(FromPB(*message, back).ok());
  // The configuration is the one member of the sample that a message does not carry, so it is
  // cleared before comparing.
  Device expected = SampleDevice();
  expected.config_id.clear();  // never converted
  EXPECT_EQ(JsonOf(back), JsonOf(expected));
  EXPECT_EQ(BsonOf(back), BsonOf(expected));
}

TEST(DeviceTest, AssignKeepsReservationAndArchitecture) {
  Device stored = SampleDevice();
  stored.deb_host_arch = "arm64";
  // An update with nothing but a name, so each other member shows how Assign treats an empty
  // value.
  Device update;
  update.name = "renamed";
  stored.Assign(update);
  EXPECT_EQ(stored.name, "renamed");
  EXPECT_EQ(stored.config_id, "cfg1");  // empty configuration keeps the stored
  EXPECT_TRUE(stored.reserved_by_service_instance_id.empty());  // taken from the update
  EXPECT_TRUE(stored.reserved_at.has_value());
  EXPECT_EQ(stored.reserved_by_user_id, "u2");
  EXPECT_EQ(stored.deb_host_arch, "arm64");
  EXPECT_EQ(stored.id, "d1");
  // The unset state in the update clears the stored Lit.
  EXPECT_FALSE(stored.ident_scheme.has_value());
  update.config_id = "cfg2";
  stored.Assign(update);
  EXPECT_EQ(stored.config_id, "cfg2");
}

TEST(DeviceTest, ListConversions) {
  // The second OEM text, x, is not JSON. Its device must still be listed, with the name that was
  // read before the failure.
  const auto list = ParsePB<user::v1::FindDevicesResponse>(
      R"(devices { name: "a" } devices { name: "b" oem_json: "x" })");
  log::CapturedLog captured;
  const std::vector<Device> devices = DevicesFromPB(list.devices());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].name, "b");

  std::vector<Device> records(3);
  // NaN has no JSON form, so the middle one of three devices fails and the whole conversion with
  // it.
  records[1].oem = {{"bad", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_FALSE(DevicesToPB(records).ok());
  // With the OEM data removed the same records convert, which shows that it alone caused the
  // failure.
  records[1].oem.SetAbsent();
  absl::StatusOr<google::protobuf::RepeatedPtrField<DevicePB>> messages = DevicesToPB(records);
  ASSERT_TRUE(messages.ok());
  EXPECT_EQ(messages->size(), 3);
}

}  // namespace
}  // namespace vornal::model
