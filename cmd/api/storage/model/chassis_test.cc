/*
 * Pins the three outside forms of a chassis: its JSON text, its stored BSON and its protobuf
 * message. FullChassis is the shared fixture: the golden tests compare its complete encoded text,
 * and the round-trip tests send it out and back and compare the result with a copy whose ancestor
 * lists are cleared. The table tests cover FromPB and ToPB on small inputs, and the rest cover
 * Assign and list conversion. Since whole texts are compared, a change in member order, naming or
 * omission rules shows up here.
 */
#include "cmd/api/storage/model/chassis.h"

#include <string>

#include "cmd/api/storage/model/chassis_pb.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

using ChassisPB = user::v1::Chassis;

// JSON text of a default Time, which stands for a time that was never set. In a message the same
// instant is -62135596800 seconds.
constexpr char kZero[] = "0001-01-01T00:00:00Z";

// A chassis with nearly all fields set. Only the team owner is filled in, because ToPB sends a
// single owner and a second one would be lost on the round trip.
Chassis FullChassis() {
  Chassis c;
  c.id = "c1";
  c.ancestor_chassis_ids = {"a1"};
  c.ancestor_facility_ids = {"f0"};
  c.asset_tag = "AT-1";
  c.chassis_type_id = "ct1";
  c.child_chassis_ids = {"c2", "c3"};
  // 600.5 is exact in a float, so its JSON and BSON texts agree, unlike those of 0.1f below.
  c.depth_mm = 600.5f;
  c.description = "rack <one>";
  c.device_ids = {"d1"};
  c.environmental_class = "A2";
  c.facility_id = "f1";
  c.height_mm = 2000;
  c.hot_pluggable = false;
  c.manufacturer = "Acme";
  // Not exact in a float: JSON prints the short form 0.1, while BSON stores the float widened to a
  // double, 0.10000000149011611938.
  c.min_power_watts = 0.1f;
  c.model = "R1";
  c.name = "Rack 1";
  // The number is a double because OEM numbers are read back as doubles; an integer here would
  // change the BSON type after a round trip. The dot in the key checks that it stays one key and
  // is not split into a path.
  c.oem = {{"Vendor.com", nlohmann::json::object({{"slot", 3.0}})}};
  c.owner_team_id = "t1";
  c.parent_chassis_id = "c0";
  c.part_number = "PN";
  c.replaceable = true;
  c.serial_number = "SN";
  c.sku = "SKU";
  c.tag_ids = {"tag1"};
  c.tainted = true;
  c.thermal_direction = "FrontToBack";
  c.thermal_managed_by_parent = true;
  c.type = "Rack";
  c.uuid = "u";
  c.version = "v2";
  c.weight_kg = 55.25f;
  c.width_mm = 1e-7f;
  // The half second checks fractions: JSON ends in ".5Z" and BSON holds 1683000000500
  // milliseconds.
  c.created_at = Time::FromUnix(1683000000, 500'000'000);
  c.created_by_user_id = "u1";
  c.deleted_at = Time::FromUnix(1683000100);
  c.deleted_by_user_id = "u2";
  c.updated_at = Time::FromUnix(1683000050);
  c.updated_by_user_id = "u3";
  return c;
}

TEST(ChassisTest, JsonGolden) {
  EXPECT_EQ(JsonOf(FullChassis()),
            R"({"id":"c1","ancestorChasses":["a1"],"ancestorFacilities":["f0"],"assetTag":"AT-1",)"
            R"("chassisType":"ct1","children":["c2","c3"],"depth":600.5,)"
            R"("description":"rack \u003cone\u003e","devices":["d1"],"environmentalClass":"A2",)"
            R"("facility":"f1","height":2000,"hotPluggable":false,"manufacturer":"Acme",)"
            R"("minPower":0.1,"model":"R1","name":"Rack 1","oem":{"Vendor.com":{"slot":3}},)"
            R"("ownerTeam":"t1","parent":"c0","partNumber":"PN","replaceable":true,)"
            R"("serialNumber":"SN","sku":"SKU","tags":["tag1"],"tainted":true,)"
            R"("thermalDirection":"FrontToBack","thermalManagedByParent":true,"type":"Rack",)"
            R"("uuid":"u","version":"v2","weight":55.25,"width":1e-7,)"
            R"("createdAt":"2023-05-02T04:00:00.5Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
}

TEST(ChassisTest, BsonGoldenLeavesOutAncestorsAndKeepsDeletion) {
  EXPECT_EQ(
      BsonOf(FullChassis()),
      R"({ "_id" : "c1", "assetTag" : "AT-1", "chassisType" : "ct1", "children" : [ "c2", "c3" ], )"
      R"("depth" : { "$numberDouble" : "600.5" }, "description" : "rack <one>", )"
      R"("devices" : [ "d1" ], "environmentalClass" : "A2", "facility" : "f1", )"
      R"("height" : { "$numberDouble" : "2000.0" }, "hotPluggable" : false, )"
      R"("manufacturer" : "Acme", "minPower" : { "$numberDouble" : "0.10000000149011611938" }, )"
      R"("model" : "R1", "name" : "Rack 1", )"
      R"("oem" : { "Vendor.com" : { "slot" : { "$numberDouble" : "3.0" } } }, )"
      R"("ownerTeam" : "t1", "parent" : "c0", "partNumber" : "PN", "replaceable" : true, )"
      R"("serialNumber" : "SN", "sku" : "SKU", "tags" : [ "tag1" ], "tainted" : true, )"
      R"("thermalDirection" : "FrontToBack", "thermalManagedByParent" : true, "type" : "Rack", )"
      R"("uuid" : "u", "version" : "v2", "weight" : { "$numberDouble" : "55.25" }, )"
      R"("width" : { "$numberDouble" : "1.0000000116860974231e-07" }, )"
      R"("createdAt" : { "$date" : { "$numberLong" : "1683000000500" } }, "createdBy" : "u1", )"
      R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, "deletedBy" : "u2", )"
      R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050000" } }, "updatedBy" : "u3" })");
  // Ancestors are not stored, so they come back absent and are cleared in the expected value
  // before comparing.
  const Chassis back = BsonRoundTrip(FullChassis());
  EXPECT_TRUE(back.ancestor_chassis_ids.IsAbsent());
  Chassis expected = FullChassis();
  expected.ancestor_chassis_ids.SetAbsent();
  expected.ancestor_facility_ids.SetAbsent();
  EXPECT_EQ(JsonOf(back), JsonOf(expected));
  // Checked on its own because the JSON compared above leaves the deletion fields out.
  EXPECT_EQ(back.deleted_by_user_id, "u2");
}

// The six members are name, type and the four creation and update fields, which are written even
// when empty. Other empty fields, a false tainted among them, are omitted.
TEST(ChassisTest, MessageWithOnlyAnEmptyNameGivesSixJsonMembers) {
  Chassis c;
  ASSERT_TRUE(FromPB(ParsePB<ChassisPB>(R"(name: "")"), c).ok());
  EXPECT_EQ(JsonOf(c), std::string(R"({"name":"","type":"","createdAt":")") + kZero +
                           R"(","createdBy":"","updatedAt":")" + kZero + R"(","updatedBy":""})");
}

TEST(ChassisTest, FromPBCases) {
  struct Case {
    const char* name;
    const char* message;
    bool ok;
    std::string json;
  };
  // The audit members as they read when the message carries none; they end the expected JSON of
  // most cases.
  const std::string audit = std::string(R"("createdAt":")") + kZero +
                            R"(","createdBy":"","updatedAt":")" + kZero + R"(","updatedBy":"")";
  // The failing cases also give JSON, because FromPB keeps what it filled before the OEM data
  // failed. In the array case the name is kept, while the owner "u" and creator "x" never arrive,
  // since they are read after the OEM data. The OEM object case lists "b" before "a" in the input
  // and expects "a" first, so keys come out sorted.
  const Case cases[] = {
      {"empty optional texts are absent", R"(asset_tag: "" description: "" name: "n")", true,
       R"({"name":"n","type":"",)" + audit + "}"},
      {"owner team variant with empty id is no owner", R"(owner_team_id: "")", true,
       R"({"name":"","type":"",)" + audit + "}"},
      {"owner group wins", R"(owner_group_id: "g")", true,
       R"({"name":"","ownerGroup":"g","type":"",)" + audit + "}"},
      {"unknown environmental class number", R"(environmental_class: 7)", true,
       R"({"name":"","type":"",)" + audit + "}"},
      {"enumerations lose their prefix",
       R"(environmental_class: EC_A4 thermal_direction: TD_TopExhausted type: CT_RackMount)", true,
       R"({"environmentalClass":"A4","name":"","thermalDirection":"TopExhausted",)"
       R"("type":"RackMount",)" +
           audit + "}"},
      {"oem null gives no map", R"(oem_json: "null")", true,
       R"({"name":"","type":"",)" + audit + "}"},
      {"oem object, numbers as doubles", R"(oem_json: "{\"b\":{\"n\":2},\"a\":[1]}")", true,
       R"({"name":"","oem":{"a":[1],"b":{"n":2}},"type":"",)" + audit + "}"},
      {"oem array fails, owner and audit unset",
       R"(oem_json: "[]" owner_user_id: "u" created_by_user_id: "x" name: "kept")", false,
       R"({"name":"kept","type":"",)" + audit + "}"},
      {"oem not json fails", R"(oem_json: "{x")", false, R"({"name":"","type":"",)" + audit + "}"},
      {"absent tainted reads false; ancestors are read",
       R"(ancestor_chassis_ids: "a" ancestor_facility_ids: "f")", true,
       R"({"ancestorChasses":["a"],"ancestorFacilities":["f"],"name":"","type":"",)" + audit + "}"},
      {"zero-time timestamps read back as the zero time",
       R"(created_at { seconds: -62135596800 } updated_at { seconds: 0 nanos: 5 })", true,
       std::string(R"({"name":"","type":"","createdAt":")") + kZero +
           R"(","createdBy":"","updatedAt":"1970-01-01T00:00:00.000000005Z","updatedBy":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chassis chassis;
    // The status is compared without stopping the case, so the JSON below is checked for failed
    // conversions too.
    EXPECT_EQ(FromPB(ParsePB<ChassisPB>(c.message), chassis).ok(), c.ok);
    EXPECT_EQ(JsonOf(chassis), c.json);
  }
}

TEST(ChassisTest, ToPBCases) {
  struct Case {
    const char* name;
    Chassis chassis;
    std::string message;  // text format
  };
  // Names must match exactly: "rack" differs in case from "Rack" and "TopExhaust" from
  // "TopExhausted", so both fall back to member 0, CT_Blade and TD_BackToFront. "A3" is known and
  // becomes EC_A3.
  Chassis stored_names;
  stored_names.type = "rack";
  stored_names.thermal_direction = "TopExhaust";
  stored_names.environmental_class = "A3";
  Chassis empty_oem;
  // Present but empty, which is a different state from absent; neither puts OEM data in the
  // message.
  empty_oem.oem = FreeFormMap::Present();
  empty_oem.owner_user_id = "u";
  // Team and user are both set to show that the team takes precedence.
  Chassis two_owners;
  two_owners.owner_team_id = "t";
  two_owners.owner_user_id = "u";
  // What ToPB sends even for an empty chassis. The first line, "tainted: false" with its newline,
  // is 15 characters long; the case that expects fields between tainted and the times cuts the
  // text there with substr.
  const std::string zero_times =
      "tainted: false\ncreated_at {\n  seconds: -62135596800\n}\n"
      "updated_at {\n  seconds: -62135596800\n}\n";
  const Case cases[] = {
      {"nothing set: tainted and both times only (a plain empty name is not sent)", Chassis{},
       zero_times},
      {"unknown stored names give member 0", stored_names,
       "environmental_class: EC_A3\n" + zero_times.substr(0, 15) +
           "thermal_direction: TD_BackToFront\ntype: CT_Blade\n" + zero_times.substr(15)},
      {"an empty OEM map is not sent", empty_oem, "owner_user_id: \"u\"\n" + zero_times},
      {"the first owner goes out", two_owners, "owner_team_id: \"t\"\n" + zero_times},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ChassisPB> message = ToPB(c.chassis);
    ASSERT_TRUE(message.ok()) << message.status();
    EXPECT_EQ(TextOf(*message), c.message);
  }
}

// ToPB drops the ancestor lists, so they are cleared in the expected value. Comparing BSON as well
// as JSON covers the deletion fields, which JSON omits.
TEST(ChassisTest, RoundTripThroughTheMessage) {
  absl::StatusOr<ChassisPB> message = ToPB(FullChassis());
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->ancestor_chassis_ids_size(), 0);
  EXPECT_EQ(message->oem_json(), R"({"Vendor.com":{"slot":3}})");
  EXPECT_EQ(message->deleted_by_user_id(), "u2");
  Chassis back;
  ASSERT_TRUE(FromPB(*message, back).ok());
  Chassis expected = FullChassis();
  expected.ancestor_chassis_ids.SetAbsent();
  expected.ancestor_facility_ids.SetAbsent();
  EXPECT_EQ(JsonOf(back), JsonOf(expected));
  EXPECT_EQ(BsonOf(back), BsonOf(expected));
}

TEST(ChassisTest, OemThatCannotBeEncodedFailsToPB) {
  Chassis c;
  // JSON has no way to write infinity, so encoding the OEM data fails and ToPB passes the failure
  // on.
  c.oem = {{"x", std::numeric_limits<double>::infinity()}};
  EXPECT_FALSE(ToPB(c).ok());
}

TEST(ChassisTest, AssignCopiesEditableFieldsOnly) {
  Chassis stored = FullChassis();
  // Sets a few fields Assign must ignore (identifier, ancestors, creator) beside two it must copy
  // (name and tainted); the rest stay empty to show that they overwrite too.
  Chassis update;
  update.id = "other";
  update.ancestor_chassis_ids = {"x"};
  update.name = "renamed";
  update.created_by_user_id = "someone";
  update.tainted = false;
  stored.Assign(update);
  EXPECT_EQ(stored.id, "c1");
  EXPECT_EQ(stored.ancestor_chassis_ids, List<std::string>({"a1"}));
  EXPECT_EQ(stored.created_by_user_id, "u1");
  EXPECT_EQ(stored.updated_by_user_id, "u3");
  EXPECT_TRUE(stored.deleted_at.has_value());
  EXPECT_EQ(stored.name, "renamed");
  EXPECT_FALSE(stored.tainted);
  // Empty values overwrite.
  EXPECT_TRUE(stored.asset_tag.empty());
  // Lists and maps take over the absent state itself and do not become present but empty.
  EXPECT_TRUE(stored.tag_ids.IsAbsent());
  EXPECT_TRUE(stored.oem.IsAbsent());
  EXPECT_FALSE(stored.depth_mm.has_value());
  EXPECT_TRUE(stored.owner_team_id.empty());
}

TEST(ChassisTest, ChassesFromPBListsFailingElements) {
  // The second chassis has an OEM array, so its conversion fails. It must still be listed, with
  // the name read before the failure and without the owner that is read after it.
  const auto list = ParsePB<user::v1::FindChassesResponse>(
      R"(chasses { name: "a" } chasses { name: "b" oem_json: "[1]" owner_user_id: "u" })");
  const std::vector<Chassis> chasses = ChassesFromPB(list.chasses());
  ASSERT_EQ(chasses.size(), 2u);
  EXPECT_EQ(chasses[1].name, "b");
  EXPECT_TRUE(chasses[1].owner_user_id.empty());
}

}  // namespace
}  // namespace vornal::model
