/*
 * Tests HATs, HAT types and fan profiles together. Each test reads a record from protobuf text,
 * checks its members and its JSON, converts it back, and shows that Assign leaves the target's
 * identifier alone. The expected JSON texts also pin the key order and which empty values are
 * written.
 */
#include "cmd/api/storage/model/hat.h"

#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/fan_profile_pb.h"
#include "cmd/api/storage/model/hat_pb.h"
#include "cmd/api/storage/model/hat_type.h"
#include "cmd/api/storage/model/hat_type_pb.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

TEST(HatTest, ConversionsCarryEveryAuditField) {
  Hat h;
  FromPB(ParsePB<user::v1::Hat>(R"(id: "h1" device_id: "" hat_type_id: "ht" )"
                                R"(updated_by_user_id: "u" deleted_by_user_id: "d" )"
                                R"(deleted_at { seconds: 5 })"),
         h);
  EXPECT_EQ(h.updated_by_user_id, "u");
  EXPECT_EQ(h.deleted_by_user_id, "d");
  // The deletion fields are set on this record yet missing here, because their JSON name is "-".
  // The empty device is dropped by omitempty.
  EXPECT_EQ(JsonOf(h),
            R"({"id":"h1","hatType":"ht","createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":"u"})");
  const user::v1::Hat message = ToPB(h);
  EXPECT_EQ(message.updated_by_user_id(), "u");
  EXPECT_EQ(message.deleted_by_user_id(), "d");
  EXPECT_EQ(message.deleted_at().seconds(), 5);
  Hat stored;
  stored.id = "keep";
  stored.Assign(h);
  EXPECT_EQ(stored.id, "keep");
  EXPECT_EQ(stored.hat_type_id, "ht");
  // The source has an updater, but Assign does not copy audit fields.
  EXPECT_TRUE(stored.updated_by_user_id.empty());
  EXPECT_EQ(HatsFromPB(HatsToPB({h}))[0].hat_type_id, "ht");
}

TEST(HatTypeTest, CapabilitiesAlwaysWrittenAndUrlOnlyInJson) {
  HatType t;
  t.id = "ht1";
  // Capabilities that were never set are written as an empty object, and the empty manufacturer,
  // model and url keep their keys.
  EXPECT_EQ(JsonOf(t), R"({"id":"ht1","capabilities":{},"manufacturer":"","model":"","url":"",)"
                       R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
                       R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  // BSON dates count milliseconds from 1970, so the zero time, 62135596800 seconds earlier,
  // appears as -62135596800000.
  EXPECT_EQ(
      BsonOf(t),
      R"({ "_id" : "ht1", "capabilities" : {  }, "manufacturer" : "", "model" : "", )"
      R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, "createdBy" : "", )"
      R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, "updatedBy" : "" })");
  HatType from;
  FromPB(ParsePB<user::v1::HatType>(R"(id: "x" url: "http://u" capabilities {})"), from);
  EXPECT_EQ(from.url, "http://u");
  // The message had an empty capabilities part; ToPB does not write it back when it holds nothing.
  EXPECT_FALSE(ToPB(from).has_capabilities());
  HatType other = from;
  other.id = "y";
  // Equals ignores the identifier: "x" and "y" still match. A different url does not, and neither
  // does a null pointer.
  EXPECT_TRUE(from.Equals(&other));
  other.url = "";
  EXPECT_FALSE(from.Equals(&other));
  EXPECT_FALSE(from.Equals(nullptr));
  from.Assign(other);
  // Assign copies an empty url over a filled one; it does not skip empty values.
  EXPECT_EQ(from.url, "");
  EXPECT_EQ(from.id, "x");
  EXPECT_EQ(HatTypesFromPB(HatTypesToPB({from}))[0].id, "x");
}

TEST(FanProfileTest, SchemeAndThresholds) {
  FanProfile p;
  FromPB(ParsePB<user::v1::FanProfile>(
             R"(name: "quiet" type: FP_INTERPOLATE thresholds { speed_pct: 30 temp_c: 40.5 } )"
             R"(thresholds { speed_pct: 100 temp_c: 70 })"),
         p);
  // The scheme is the enum name without its FP_ prefix.
  EXPECT_EQ(p.scheme, "INTERPOLATE");
  ASSERT_EQ(p.thresholds.size(), 2u);
  EXPECT_EQ(p.thresholds[0].speed_pct, 30);
  // 70 and 40.5 are exact in binary floating point, so they compare and print without rounding.
  EXPECT_EQ(p.thresholds[1].temp_c, 70.0f);
  EXPECT_EQ(JsonOf(p),
            R"({"name":"quiet","scheme":"INTERPOLATE","thresholds":[{"speedPct":30,"tempC":40.5},)"
            R"({"speedPct":100,"tempC":70}],"createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  const user::v1::FanProfile message = ToPB(p);
  // Zero times are printed as real timestamps in year 1, while the missing deletion time leaves no
  // trace.
  EXPECT_EQ(TextOf(message),
            "name: \"quiet\"\ntype: FP_INTERPOLATE\nthresholds {\n  speed_pct: 30\n"
            "  temp_c: 40.5\n}\nthresholds {\n  speed_pct: 100\n  temp_c: 70\n}\n"
            "created_at {\n  seconds: -62135596800\n}\nupdated_at {\n  seconds: -62135596800\n}\n");

  struct Case {
    const char* message;
    const char* scheme;
    user::v1::FanProfileType back;
  };
  // Each row holds the message text, the scheme read from it and the type written back. An empty
  // message reads as OFF. The last row does not survive the round trip: type 2 gives an empty
  // scheme, which goes back as FP_OFF.
  const Case cases[] = {
      {"", "OFF", user::v1::FP_OFF},
      {"type: FP_THRESHOLDS", "THRESHOLDS", user::v1::FP_THRESHOLDS},
      {"type: 2", "", user::v1::FP_OFF},
  };
  for (const Case& c : cases) {
    // Adds the row's message text to a failure, since the rows share the same checks.
    SCOPED_TRACE(c.message);
    FanProfile f;
    FromPB(ParsePB<user::v1::FanProfile>(c.message), f);
    EXPECT_EQ(f.scheme, c.scheme);
    EXPECT_EQ(ToPB(f).type(), c.back);
  }
  FanProfile unknown;
  unknown.scheme = "LOUD";
  // A scheme text that matches no type falls back to FP_OFF instead of failing.
  EXPECT_EQ(ToPB(unknown).type(), user::v1::FP_OFF);

  FanProfileThreshold threshold;
  FromPB(ParsePB<user::v1::FanProfile::Threshold>("speed_pct: 300"), threshold);
  // 300 is limited to 255; merely cutting it to eight bits would give 300 - 256 = 44.
  EXPECT_EQ(threshold.speed_pct, 255);

  FanProfile deleted;
  deleted.deleted_by_user_id = "d";
  // The deleting user is written even though no deletion time is set.
  EXPECT_EQ(ToPB(deleted).deleted_by_user_id(), "d");
  FanProfile stored;
  stored.id = "keep";
  stored.Assign(p);
  EXPECT_EQ(stored.thresholds.size(), 2u);
  EXPECT_EQ(stored.id, "keep");
  EXPECT_EQ(FanProfilesFromPB(FanProfilesToPB({p}))[0].scheme, "INTERPOLATE");
}

}  // namespace
}  // namespace vornal::model
