/*
 * Checks the JSON, BSON and message forms of a chassis type, and which fields Equals and Assign
 * take into account. The conversion cases go from message text to struct, followed by one full
 * trip out and back; list conversion is tested in both directions.
 */
#include "cmd/api/storage/model/chassis_type.h"

#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

using ChassisTypePB = user::v1::ChassisType;

TEST(ChassisTypeTest, JsonAndBsonGolden) {
  ChassisType t;
  t.id = "ct1";
  t.capabilities.device_capacity = 12;
  t.manufacturer = "Acme";
  t.type = "Rack";
  // The part number and URL are empty and therefore missing, while the empty model is written. The
  // unset deletion time appears in neither form.
  EXPECT_EQ(JsonOf(t),
            R"({"id":"ct1","capabilities":{"deviceCapacity":12,"hasNodeIdentLED":false},)"
            R"("manufacturer":"Acme","model":"","type":"Rack","createdAt":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"","updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  // The zero time is stored as -62135596800000, its seconds times 1000, as BSON dates count
  // milliseconds.
  EXPECT_EQ(
      BsonOf(t),
      R"({ "_id" : "ct1", "capabilities" : { "deviceCapacity" : { "$numberInt" : "12" }, )"
      R"("hasNodeIdentLED" : false }, "manufacturer" : "Acme", "model" : "", "type" : "Rack", )"
      R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, "createdBy" : "", )"
      R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, "updatedBy" : "" })");
}

TEST(ChassisTypeTest, Conversions) {
  struct Case {
    const char* name;
    const char* message;
    uint8_t capacity;
    bool led;
  };
  // The first two cases tell a missing capabilities message from an empty one; both must give 0
  // and false.
  const Case cases[] = {
      {"no capabilities", R"(id: "x")", 0, false},
      {"empty capabilities", R"(capabilities {})", 0, false},
      {"capacity and led", R"(capabilities { device_capacity: 12 has_node_ident_led: true })", 12,
       true},
      {"capacity above 255 saturates", R"(capabilities { device_capacity: 300 })", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChassisType t;
    // A nonzero start value proves the reset: without it the case with no capabilities would read
    // 7, not 0.
    t.capabilities.device_capacity = 7;  // reset by FromPB
    FromPB(ParsePB<ChassisTypePB>(c.message), t);
    EXPECT_EQ(t.capabilities.device_capacity, c.capacity);
    EXPECT_EQ(t.capabilities.has_node_ident_led, c.led);
  }

  ChassisType t;
  t.id = "ct1";
  t.capabilities = ChassisCapabilities{12, true};
  t.type = "Blade";
  const ChassisTypePB message = ToPB(t);
  // The manufacturer, model, part number and URL are empty and so not sent, while both zero times
  // are.
  EXPECT_EQ(TextOf(message),
            "id: \"ct1\"\ntype: \"Blade\"\ncapabilities {\n  device_capacity: 12\n"
            "  has_node_ident_led: true\n}\ncreated_at {\n  seconds: -62135596800\n}\n"
            "updated_at {\n  seconds: -62135596800\n}\n");
  EXPECT_TRUE(ToPB(ChassisType{}).has_capabilities());
  ChassisType back;
  FromPB(message, back);
  // Equals ignores the identifier and audit fields, so this confirms only the catalogue fields of
  // the round trip.
  EXPECT_TRUE(back.Equals(&t));
}

TEST(ChassisTypeTest, EqualsAndAssign) {
  ChassisType a;
  a.id = "1";
  a.manufacturer = "m";
  a.capabilities.device_capacity = 4;
  // The copy differs only in identifier and creator, which must not affect equality.
  ChassisType b = a;
  b.id = "2";
  b.created_by_user_id = "someone";
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
  b.capabilities.has_node_ident_led = true;
  EXPECT_FALSE(a.Equals(&b));
  // Restores equality, so that the URL alone causes the next mismatch.
  b = a;
  b.url = "u";
  EXPECT_FALSE(a.Equals(&b));

  ChassisType stored = a;
  stored.created_by_user_id = "creator";
  // Manufacturer and capacity stay at their defaults here, to show that Assign clears the stored
  // "m" and 4 instead of merging.
  ChassisType imported;
  imported.id = "other";
  imported.model = "new";
  stored.Assign(imported);
  EXPECT_EQ(stored.id, "1");
  EXPECT_EQ(stored.created_by_user_id, "creator");
  EXPECT_EQ(stored.model, "new");
  EXPECT_EQ(stored.manufacturer, "");
  EXPECT_EQ(stored.capabilities.device_capacity, 0);
}

// Checks the second element in one direction and the first in the other, so both size and order
// are covered.
TEST(ChassisTypeTest, ListConversions) {
  const auto list = ParsePB<user::v1::FindChassisTypesResponse>(
      R"(chassis_types { id: "a" } chassis_types { id: "b" })");
  const std::vector<ChassisType> types = ChassisTypesFromPB(list.chassis_types());
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[1].id, "b");
  const auto messages = ChassisTypesToPB(types);
  ASSERT_EQ(messages.size(), 2);
  EXPECT_EQ(messages[0].id(), "a");
}

}  // namespace
}  // namespace vornal::model
