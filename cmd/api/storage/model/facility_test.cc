/*
 * Tests the facility, location and device type records through their JSON and BSON texts, their
 * protobuf conversions and their Assign methods. Expected texts are compared whole, so a changed
 * tag, entry order or omitempty in a field table shows up as a failure here. The helpers that
 * encode, parse and print come from record_test_util.h.
 */
#include "cmd/api/storage/model/facility.h"

#include "cmd/api/storage/model/device_type.h"
#include "cmd/api/storage/model/device_type_pb.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "cmd/api/storage/model/redfish_location.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// The audit members of a record never saved, as they close a facility's JSON. There are no braces
// or outer commas, so the text can be appended after other members.
constexpr char kZeroAudit[] =
    R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"","updatedAt":"0001-01-01T00:00:00Z",)"
    R"("updatedBy":"")";

// Starts from a default facility: its empty lists, description, owners and parent vanish, while
// location, name, type and the audit members stay because their tags lack omitempty.
TEST(FacilityTest, LocationIsAlwaysWritten) {
  Facility f;
  EXPECT_EQ(JsonOf(f),
            std::string(R"({"location":{"name":""},"name":"","type":"",)") + kZeroAudit + "}");
  f.location.name = "Lab";
  f.location.latitude = 0;  // zero coordinates count as empty
  // A negative altitude is not zero, so it is written, while the zero latitude above is missing
  // from the expected text.
  f.location.altitude_meters = -3;
  f.location.postal_address.emplace().house_number = 12;
  f.location.postal_address->po_box = "PO 1";
  f.location.placement.emplace().rack_offset = 4;
  // The empty middle text is left out, giving only contactName and phoneNumber.
  f.location.contacts = {RedfishLocationContact{"Ann", "", "555"}};
  // An optional record counts as empty only when absent, so this one is written as {"pattern":""}
  // although it holds nothing.
  f.location.oem.emplace();
  EXPECT_EQ(JsonOf(f.location),
            R"({"altitudeMeters":-3,"contacts":[{"contactName":"Ann","phoneNumber":"555"}],)"
            R"("name":"Lab","oem":{"pattern":""},"placement":{"rackOffset":4},)"
            R"("postalAddress":{"houseNumber":12,"poBox":"PO 1"}})");
  // The BSON text also shows the integer widths: the house number is stored in 64 bits, the rack
  // offset and altitude in 32.
  EXPECT_EQ(BsonOf(f.location),
            R"({ "altitudeMeters" : { "$numberInt" : "-3" }, "contacts" : [ { "contactName" : )"
            R"("Ann", "phoneNumber" : "555" } ], "name" : "Lab", "oem" : { "pattern" : "" }, )"
            R"("placement" : { "rackOffset" : { "$numberInt" : "4" } }, "postalAddress" : )"
            R"({ "houseNumber" : { "$numberLong" : "12" }, "poBox" : "PO 1" } })");
  // The oem record must come back present though empty, or the two JSON texts would differ.
  EXPECT_EQ(JsonOf(BsonRoundTrip(f)), JsonOf(f));
}

TEST(FacilityTest, ConversionsLeaveOwnerGroupAndLocationAlone) {
  Facility f;
  // Neither owner group nor location can come from this message, so both keep the defaults of the
  // fresh facility.
  FromPB(ParsePB<user::v1::Facility>(
             R"(id: "f1" name: "" owner_team_id: "t" owner_user_id: "u" chassis_ids: "c1")"),
         f);
  EXPECT_TRUE(f.owner_group_id.empty());
  EXPECT_EQ(JsonOf(f.location), R"({"name":""})");
  EXPECT_EQ(f.owner_team_id, "t");
  EXPECT_EQ(f.owner_user_id, "u");
  // Owner group and location now hold values, so their absence from the text below shows that ToPB
  // skips them.
  f.owner_group_id = "g";
  f.location.name = "x";
  f.description = "";
  const user::v1::Facility message = ToPB(f);
  // The empty name and description are missing too, while both unset times are sent: -62135596800
  // is 0001-01-01T00:00:00Z in Unix seconds.
  EXPECT_EQ(TextOf(message),
            "id: \"f1\"\nchassis_ids: \"c1\"\nowner_team_id: \"t\"\nowner_user_id: \"u\"\n"
            "created_at {\n  seconds: -62135596800\n}\nupdated_at {\n  seconds: -62135596800\n}\n");
  EXPECT_EQ(FacilitiesToPB({f, f}).size(), 2);
  EXPECT_EQ(FacilitiesFromPB(FacilitiesToPB({f}))[0].owner_team_id, "t");
}

// The stored id and creator must outlive an update whose own id and creator are empty.
TEST(FacilityTest, AssignCopiesTheLocationWhole) {
  Facility stored;
  stored.id = "f1";
  stored.created_by_user_id = "creator";
  Facility update;
  update.name = "n";
  update.owner_group_id = "g";
  update.location.postal_address.emplace().city = "Oslo";
  stored.Assign(update);
  EXPECT_EQ(stored.id, "f1");
  EXPECT_EQ(stored.created_by_user_id, "creator");
  EXPECT_EQ(stored.owner_group_id, "g");
  EXPECT_EQ(stored.location.postal_address->city, "Oslo");
}

TEST(RedfishLocationTest, AssignMakesIndependentSubRecords) {
  RedfishLocation other;
  other.name = "site";
  other.facility_ids = {"f1"};
  other.postal_address.emplace().city = "Oslo";
  other.part_location.emplace().location_ordinal_value = 2;
  RedfishLocation mine;
  // Set only on the target: as `other` has no placement, Assign must remove this one instead of
  // merging.
  mine.placement.emplace().rack = "R9";
  mine.Assign(other);
  EXPECT_FALSE(mine.placement.has_value());
  EXPECT_EQ(mine.part_location->location_ordinal_value, 2);
  // Changing the copy must not reach the source, which would happen if the two shared one address.
  mine.postal_address->city = "Bergen";
  EXPECT_EQ(other.postal_address->city, "Oslo");
  EXPECT_EQ(JsonOf(mine),
            R"({"facilities":["f1"],"name":"site","partLocation":{"locationOrdinalValue":2},)"
            R"("postalAddress":{"city":"Bergen"}})");
}

TEST(DeviceTypeTest, FieldsConversionsEqualsAssign) {
  DeviceType t;
  FromPB(ParsePB<user::v1::DeviceType>(
             R"(id: "dt1" manufacturer: "Raspberry Pi" model: "4B" created_by_user_id: "u")"),
         t);
  EXPECT_EQ(
      JsonOf(t),
      R"({"id":"dt1","manufacturer":"Raspberry Pi","model":"4B","createdBy":"u",)"
      R"("updatedBy":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(ToPB(t).id(), "dt1");
  EXPECT_FALSE(ToPB(t).has_part_number());
  DeviceType other = t;
  // Id and updating user differ from here on, yet Equals still holds, since it looks at
  // manufacturer, model and part number only.
  other.id = "x";
  other.updated_by_user_id = "y";
  EXPECT_TRUE(t.Equals(&other));
  EXPECT_FALSE(t.Equals(nullptr));
  other.part_number = "p";
  EXPECT_FALSE(t.Equals(&other));
  // Takes over the part number "p" but not the id "x".
  t.Assign(other);
  EXPECT_EQ(t.part_number, "p");
  EXPECT_EQ(t.id, "dt1");
  EXPECT_EQ(DeviceTypesFromPB(DeviceTypesToPB({t, other}))[1].id, "x");
}

}  // namespace
}  // namespace vornal::model
