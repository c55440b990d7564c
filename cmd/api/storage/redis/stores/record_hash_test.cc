/*
 * Pins the text form that records take as Redis hash fields, and how that text is read back. The
 * two functions under test run opposite to what their names suggest: unmarshal turns a record into
 * an ordered list of fields, and marshal fills a record from a map of fields and returns a status.
 * Filled sample records feed the golden tests, which fix exact texts, and the round trip, which
 * writes, reads through Decode and compares through ExpectSame. The other tests cover empty
 * values, accepted and refused texts, and two small record types declared here for unsigned,
 * signed and non-finite numbers.
 */
#include "cmd/api/storage/redis/stores/record_hash.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "cmd/api/storage/model/team.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::redis {
namespace {

using model::List;
using model::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

using Hash = std::map<std::string, std::string>;

// Gives lookup by name and the input that marshal takes. The map sorts by name, so a test of the
// write order has to match the result of unmarshal directly, as the ElementsAre checks do.
Hash AsHash(const HashFields& fields) { return Hash(fields.begin(), fields.end()); }

// Reads `fields` into a fresh record with identifier `id`, failing the test on an error.
template <typename R>
R Decode(const Hash& fields, const std::string& id = "x1") {
  R record;
  // The hash holds no identifier, so it is set by hand; otherwise a round trip would differ in the
  // id alone.
  record.id = id;
  const absl::Status status = marshal(fields, record);
  // EXPECT rather than ASSERT, because the fatal form returns without a value and does not compile
  // in a function that has a result. After a failure the partly read record is still returned.
  EXPECT_TRUE(status.ok()) << status;
  return record;
}

// Both encodings of the records agree: every field either form carries is the same.
template <typename R>
void ExpectSame(const R& expected, const R& actual) {
  // A field that neither form writes would go unnoticed here and needs a check of its own.
  EXPECT_EQ(model::JsonOf(expected), model::JsonOf(actual));
  EXPECT_EQ(model::BsonOf(expected), model::BsonOf(actual));
}

// ChassisGolden spells out the text of these values, so a change here must be made there too. 1e6f
// and 1.5e-5f come out with an exponent, 0.1f has no exact binary value yet must be written as
// 0.1, and hot_pluggable is set to false, which is not the same as unset.
model::Chassis FullChassis() {
  model::Chassis c;
  c.id = "c1";
  c.ancestor_chassis_ids = {"a1"};
  c.ancestor_facility_ids = {"f0"};
  c.asset_tag = "AT-1";
  c.chassis_type_id = "ct1";
  c.child_chassis_ids = {"c2", "c3"};
  c.depth_mm = 600.5f;
  c.device_ids = {"d1"};
  c.facility_id = "f1";
  c.height_mm = 1e6f;
  c.hot_pluggable = false;
  c.min_power_watts = 0.1f;
  c.name = "Rack <1>";
  c.oem = {{"Vendor.com", nlohmann::json::object({{"slot", 3.0}})}};
  c.owner_team_id = "t1";
  c.tag_ids = {"tag1"};
  c.tainted = true;
  c.thermal_managed_by_parent = true;
  c.type = "Rack";
  c.width_mm = 1.5e-5f;
  c.created_at = Time::FromUnix(1683000000, 120'000'000);
  c.created_by_user_id = "u1";
  // The instant is 04:01:40 UTC; with the two-hour offset it is written as 06:01:40+02:00.
  c.deleted_at = Time::FromUnix(1683000100).InOffset(2 * 3600);
  c.updated_at = Time::FromUnix(1683000050);
  return c;
}

// Most of the values are lists or structs, which end up as one JSON text per hash field;
// ConfigGolden depends on each of them.
model::Config FullConfig() {
  model::Config c;
  c.id = "cfg1";
  c.agent_id = "agent1";
  model::ConfigBundle bundle;
  bundle.name = "b";
  // 0644 is octal: 6*64 + 4*8 + 4 = 420, the decimal number in the golden JSON. The list given as
  // {} appears there as null.
  bundle.file_deploys = {{"file1", model::ConfigFileDeploy{"/etc/x", {}, 12, true, 0644}}};
  c.bundles = {bundle};
  c.chassis_fan = model::ConfigFan{"pid", "", {model::ConfigFanThreshold{40, 55.5f}}};
  c.file_ids = {"file1"};
  // In base64 the first three bytes give AAH+ and the last gives /w==. The result contains both +
  // and /, so a switch to the URL alphabet would show.
  c.hash = model::Bytes{0x00, 0x01, 0xfe, 0xff};
  c.indicator_led = "Lit";
  c.lambdas = {model::ConfigLambda{"l1", "file2", "text/x-lua"}};
  c.service_instances = {model::ConfigServiceInstance{"s1", "p1", {{"k", "v"}}}};
  c.subscription_ids = {"sub1"};
  c.systemd_services = {model::ConfigSystemdService{"svc", "file3", true}};
  c.created_at = Time::FromUnix(1683000000);
  return c;
}

model::Device FullDevice() {
  model::Device d;
  d.id = "d1";
  d.agent_id = "agent1";
  d.ancestor_chassis_ids = {"c0"};
  d.chassis_id = "c1";
  d.compatible_plan_ids = {"p1"};
  d.config_id = "cfg1";
  d.deb_host_arch = "arm64";
  d.ident_scheme = "Blinking";
  d.ipv4_addr_by_interface = {{"eth0", "10.0.0.2"}};
  d.mac_addr_by_interface = {{"eth0", "aa:bb"}};
  d.mac_addrs = {"aa:bb"};
  d.oem = {{"n", nlohmann::json(1.5)}};
  d.owner_group_id = "g1";
  d.tag_ids = {"t1"};
  d.created_at = Time::FromUnix(1683000000);
  // One nanosecond past the second, so any loss of precision changes the expected text, which ends
  // in .000000001Z.
  d.reserved_at = Time::FromUnix(1683000001, 1);
  d.reserved_by_user_id = "u9";
  d.updated_at = Time::FromUnix(1683000002);
  return d;
}

// Groups, hats and teams have no golden test. The round trip alone covers them, which proves that
// writing and reading agree but does not fix the stored text.
model::Group FullGroup() {
  model::Group g;
  g.id = "g1";
  g.chassis_ids = {"c1"};
  g.child_group_ids = {"g2"};
  g.device_ids = {"d1"};
  g.facility_ids = {"f1"};
  g.member_user_ids = {"u1", "u2"};
  g.name = "ops";
  g.owner_user_id = "u1";
  g.parent_group_id = "g0";
  g.created_at = Time::FromUnix(1683000000);
  g.deleted_at = Time::FromUnix(1683000003);
  g.deleted_by_user_id = "u1";
  return g;
}

model::Hat FullHat() {
  model::Hat h;
  h.id = "h1";
  h.device_id = "d1";
  h.hat_type_id = "ht1";
  h.description = "fan board";
  h.created_at = Time::FromUnix(1683000000);
  h.updated_at = Time::FromUnix(1683000004);
  return h;
}

model::Team FullTeam() {
  model::Team t;
  t.id = "t1";
  t.chassis_ids = {"c1"};
  t.device_ids = {"d1"};
  t.member_user_ids = {"u2"};
  t.name = "team";
  t.owner_user_id = "u1";
  t.created_at = Time::FromUnix(1683000000);
  return t;
}

// Order counts as well as text. The id and both ancestor lists are filled in the record but
// missing from the expected fields, so writing any of them fails the test. Note the two forms of a
// flag: tainted is written as 1, while hotPluggable and thermalManagedByParent are written as the
// words false and true.
TEST(RecordHashTest, ChassisGolden) {
  EXPECT_THAT(
      unmarshal(FullChassis()),
      ElementsAre(Pair("assetTag", "AT-1"), Pair("chassisType", "ct1"),
                  Pair("children", R"(["c2","c3"])"), Pair("depth", "600.5"),
                  Pair("devices", R"(["d1"])"), Pair("facility", "f1"), Pair("height", "1e+06"),
                  Pair("hotPluggable", "false"), Pair("minPower", "0.1"), Pair("name", "Rack <1>"),
                  Pair("oem", R"({"Vendor.com":{"slot":3}})"), Pair("ownerTeam", "t1"),
                  Pair("tags", R"(["tag1"])"), Pair("tainted", "1"),
                  Pair("thermalManagedByParent", "true"), Pair("type", "Rack"),
                  Pair("width", "1.5e-05"), Pair("createdAt", "2023-05-02T04:00:00.12Z"),
                  Pair("createdBy", "u1"), Pair("deletedAt", "2023-05-02T06:01:40+02:00"),
                  Pair("updatedAt", "2023-05-02T04:00:50Z")));
}

// Plain texts are stored bare, but lists, structs and bytes are stored as JSON, which is why the
// hash value carries its own quotes. The JSON is compared as text, so the order of its members
// matters too: a lambda has scriptFile before scriptContentType.
TEST(RecordHashTest, ConfigGolden) {
  EXPECT_THAT(
      unmarshal(FullConfig()),
      ElementsAre(
          Pair("agent", "agent1"),
          Pair("bundles",
               R"([{"fileDeploys":{"file1":{"destPath":"/etc/x","excludeDirs":null,"size":12,)"
               R"("unarchive":true,"unixFileMode":420}},"name":"b"}])"),
          Pair("chassisFan", R"({"scheme":"pid","thresholds":[{"speedPct":40,"tempC":55.5}]})"),
          Pair("files", R"(["file1"])"), Pair("hash", R"("AAH+/w==")"), Pair("indicatorLED", "Lit"),
          Pair("lambdas", R"([{"id":"l1","scriptFile":"file2","scriptContentType":"text/x-lua"}])"),
          Pair("serviceInstances", R"([{"service":"s1","plan":"p1","metadata":{"k":"v"}}])"),
          Pair("subscriptions", R"(["sub1"])"),
          Pair("systemdServices", R"([{"name":"svc","serviceFile":"file3","started":true}])"),
          Pair("createdAt", "2023-05-02T04:00:00Z")));
}

TEST(RecordHashTest, DeviceGoldenWritesStoredOnlyFields) {
  // Lookups with at() throw on a missing name, so a dropped field fails the test instead of being
  // compared as an empty text.
  const Hash hash = AsHash(unmarshal(FullDevice()));
  EXPECT_EQ(hash.at("config"), "cfg1");
  EXPECT_EQ(hash.at("identScheme"), "Blinking");
  EXPECT_EQ(hash.at("ipv4AddrByInterface"), R"({"eth0":"10.0.0.2"})");
  EXPECT_EQ(hash.at("oem"), R"({"n":1.5})");
  EXPECT_EQ(hash.at("reservedAt"), "2023-05-02T04:00:01.000000001Z");
  // Always-written texts are written only when they hold something.
  EXPECT_EQ(hash.count("lastHostname"), 0u);
  // The record does hold an ancestor chassis and an id, so a count of zero shows that these are
  // withheld, not that they were empty.
  EXPECT_EQ(hash.count("ancestorChasses"), 0u);
  EXPECT_EQ(hash.count("_id"), 0u);
}

// Every cached kind reads back as it was, but for the fields MongoDB does not keep either.
TEST(RecordHashTest, RoundTripOfEveryCachedKind) {
  model::Chassis chassis = FullChassis();
  const model::Chassis chassis_back = Decode<model::Chassis>(AsHash(unmarshal(chassis)), "c1");
  // The ancestor lists are never written and cannot come back, so they are cleared in the expected
  // record, after it has been written, to keep the comparison fair.
  chassis.ancestor_chassis_ids.SetAbsent();
  chassis.ancestor_facility_ids.SetAbsent();
  ExpectSame(chassis, chassis_back);
  // The zone of a time survives, not only its instant.
  EXPECT_EQ(chassis_back.deleted_at->OffsetSeconds(), 2 * 3600);

  const model::Config config = FullConfig();
  ExpectSame(config, Decode<model::Config>(AsHash(unmarshal(config)), "cfg1"));

  model::Device device = FullDevice();
  const model::Device device_back = Decode<model::Device>(AsHash(unmarshal(device)), "d1");
  device.ancestor_chassis_ids.SetAbsent();
  ExpectSame(device, device_back);
  EXPECT_EQ(device_back.config_id, "cfg1");

  ExpectSame(FullGroup(), Decode<model::Group>(AsHash(unmarshal(FullGroup())), "g1"));
  ExpectSame(FullHat(), Decode<model::Hat>(AsHash(unmarshal(FullHat())), "h1"));
  ExpectSame(FullTeam(), Decode<model::Team>(AsHash(unmarshal(FullTeam())), "t1"));
}

// An empty list or map leaves no field, so on reading, present but empty turns into absent. An
// optional text keeps the difference: set to an empty text it is written and comes back set.
TEST(RecordHashTest, EmptyValuesAreLeftOutAndReadBackEmpty) {
  model::Device device;
  device.id = "d1";
  device.mac_addrs = List<std::string>::Present();  // empty but present
  device.ipv4_addr_by_interface = model::TextMap::Present();
  device.ident_scheme = "";  // set, empty
  // The zero time is still written.
  EXPECT_THAT(unmarshal(device),
              ElementsAre(Pair("identScheme", ""), Pair("createdAt", "0001-01-01T00:00:00Z"),
                          Pair("updatedAt", "0001-01-01T00:00:00Z")));

  const model::Device back = Decode<model::Device>(AsHash(unmarshal(device)), "d1");
  EXPECT_EQ(back.id, "d1");
  EXPECT_TRUE(back.mac_addrs.IsAbsent());
  EXPECT_TRUE(back.ipv4_addr_by_interface.IsAbsent());
  EXPECT_TRUE(back.tag_ids.IsAbsent());
  ASSERT_TRUE(back.ident_scheme.has_value());
  EXPECT_EQ(*back.ident_scheme, "");
  EXPECT_FALSE(back.reserved_at.has_value());
  EXPECT_FALSE(back.tainted);
  EXPECT_TRUE(back.created_at.IsZero());

  // Once unset, the optional leaves no field at all, unlike the empty text above.
  device.ident_scheme.reset();
  EXPECT_EQ(AsHash(unmarshal(device)).count("identScheme"), 0u);
}

// Each case supplies one field, yet all three expectations are checked every time, so a case also
// shows that the other members keep their defaults. Decode adds a check that reading succeeded,
// which is what the unknown field case rests on.
TEST(RecordHashTest, ReadingHashValues) {
  struct Case {
    const char* name;
    Hash hash;
    // Checks on the chassis read from `hash`.
    bool tainted;
    std::vector<std::string> tags;
    std::optional<bool> replaceable;
  };
  const Case cases[] = {
      {"bool from 1", {{"tainted", "1"}}, true, {}, std::nullopt},
      {"bool from True", {{"tainted", "True"}}, true, {}, std::nullopt},
      {"bool from F", {{"tainted", "F"}}, false, {}, std::nullopt},
      {"bare text list", {{"tags", "abc"}}, false, {"abc"}, std::nullopt},
      {"JSON list", {{"tags", R"(["a","b"])"}}, false, {"a", "b"}, std::nullopt},
      {"empty JSON list", {{"tags", "[]"}}, false, {}, std::nullopt},
      {"optional bool", {{"replaceable", "false"}}, false, {}, false},
      {"unknown field ignored", {{"nosuch", "1"}}, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Chassis chassis = Decode<model::Chassis>(c.hash);
    EXPECT_EQ(chassis.tainted, c.tainted);
    // Copying into a vector makes an absent list and an empty one compare equal, so the cases do
    // not tell them apart.
    EXPECT_EQ(std::vector<std::string>(chassis.tag_ids.begin(), chassis.tag_ids.end()), c.tags);
    EXPECT_EQ(chassis.replaceable, c.replaceable);
  }
}

TEST(RecordHashTest, UnreadableValuesFailAtTheFirstBadField) {
  struct Case {
    const char* name;
    Hash hash;
    const char* error;  // part of the error text
  };
  // 1e39 is a valid number, but lies above the largest 32-bit float, about 3.4e38, and must be
  // refused rather than become infinity. The text [1] is valid JSON of the wrong shape for a map,
  // while a lone brace is not JSON at all.
  const Case cases[] = {
      {"bool", {{"tainted", "yes"}}, "\"tainted\": invalid boolean \"yes\""},
      {"time", {{"createdAt", "yesterday"}}, "\"createdAt\": invalid time"},
      {"optional time", {{"deletedAt", "2023-13-01T00:00:00Z"}}, "\"deletedAt\": invalid time"},
      {"float", {{"depth", "wide"}}, "\"depth\": invalid 32-bit number"},
      {"float out of range", {{"depth", "1e39"}}, "\"depth\": invalid 32-bit number"},
      {"map", {{"oem", "[1]"}}, "\"oem\""},
      {"optional struct", {{"hotPluggable", "{"}}, "\"hotPluggable\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Chassis chassis;
    const absl::Status status = marshal(c.hash, chassis);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.error));
  }

  // Fields before the bad one keep what was read; later ones are not read.
  model::Chassis chassis;
  const absl::Status status =
      marshal(Hash{{"assetTag", "AT"}, {"tainted", "maybe"}, {"type", "Rack"}}, chassis);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(chassis.asset_tag, "AT");
  EXPECT_EQ(chassis.type, "");

  // A list of records whose text is neither JSON nor a bare text of the right kind.
  model::Config config;
  EXPECT_FALSE(marshal(Hash{{"lambdas", "l1"}}, config).ok());
}

// The three unsigned members have no omitempty, so they are written even at zero; the other
// members leave no field when empty. The double values allow NaN and infinity, which JSON cannot
// express.
struct Counters {
  std::string id;
  std::uint8_t small = 0;
  std::uint32_t size = 0;
  std::uint64_t big = 0;
  List<double> readings;
  model::Map<double> levels;
  std::optional<model::ConfigFan> fan;

  // Entries are listed in the order in which unmarshal writes them, and UnsignedNumbers checks
  // that order.
  static constexpr auto Fields() {
    return model::FieldList{
        model::Field(&Counters::id, "id,omitempty", "_id,omitempty"),
        model::Field(&Counters::small, "small", "small"),
        model::Field(&Counters::size, "size", "size"),
        model::Field(&Counters::big, "big", "big"),
        model::Field(&Counters::readings, "readings,omitempty", "readings,omitempty"),
        model::Field(&Counters::levels, "levels,omitempty", "levels,omitempty"),
        model::Field(&Counters::fan, "fan,omitempty", "fan,omitempty"),
    };
  }
};

// The signed count stands between two texts, so a test can see that writing passes over it and
// still reaches the text behind it.
struct WithSigned {
  std::string id;
  std::string name;
  std::int32_t count = 0;
  std::string after;

  static constexpr auto Fields() {
    return model::FieldList{
        model::Field(&WithSigned::id, "id,omitempty", "_id,omitempty"),
        model::Field(&WithSigned::name, "name", "name"),
        model::Field(&WithSigned::count, "count", "count"),
        model::Field(&WithSigned::after, "after", "after"),
    };
  }
};

TEST(RecordHashTest, UnsignedNumbers) {
  Counters counters;
  counters.small = 255;
  counters.big = std::numeric_limits<std::uint64_t>::max();
  // The 8-bit value must come out as the number 255, although std::uint8_t is normally a character
  // type that streams would print as one byte. The size field is there with 0, while the empty
  // readings, levels and fan are not.
  EXPECT_THAT(unmarshal(counters), ElementsAre(Pair("small", "255"), Pair("size", "0"),
                                               Pair("big", "18446744073709551615")));
  const Counters back = Decode<Counters>(AsHash(unmarshal(counters)));
  EXPECT_EQ(back.small, 255);
  EXPECT_EQ(back.big, std::numeric_limits<std::uint64_t>::max());

  struct Case {
    const char* name;
    Hash hash;
  };
  // The first case lacks size, and that is an error, not a zero. 256 and 18446744073709551616 are
  // each one above the largest value of their width. A sign is refused even where the number
  // itself would fit, as in +1.
  const Case bad[] = {
      {"absent", {{"small", "1"}, {"big", "1"}}},
      {"too big for 8 bits", {{"small", "256"}, {"size", "1"}, {"big", "1"}}},
      {"signed", {{"small", "-1"}, {"size", "1"}, {"big", "1"}}},
      {"plus sign", {{"small", "+1"}, {"size", "1"}, {"big", "1"}}},
      {"not a number", {{"small", "1"}, {"size", "1x"}, {"big", "1"}}},
      {"past 64 bits", {{"small", "1"}, {"size", "1"}, {"big", "18446744073709551616"}}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    Counters out;
    // An OK status has an empty message, so this also fails if a bad value is accepted.
    EXPECT_THAT(std::string(marshal(c.hash, out).message()), HasSubstr("invalid unsigned number"));
  }
}

// One value that JSON cannot express empties the whole field, but the field is still written. As
// unmarshal returns no status, the error log is the only sign of the loss, with a separate message
// for a slice, a map and a struct.
TEST(RecordHashTest, NestedValuesThatHaveNoJsonAreLoggedAndKeptEmpty) {
  Counters counters;
  counters.readings = {std::nan("")};
  counters.levels = {{"a", std::numeric_limits<double>::infinity()}};
  counters.fan = model::ConfigFan{"pid", "", {model::ConfigFanThreshold{1, std::nanf("")}}};
  // In place before unmarshal runs, so that the messages logged there are the ones looked up
  // below.
  log::CapturedLog captured;
  const Hash hash = AsHash(unmarshal(counters));
  EXPECT_EQ(hash.at("readings"), "");
  EXPECT_EQ(hash.at("levels"), "");
  EXPECT_EQ(hash.at("fan"), "");
  EXPECT_TRUE(captured.Contains("Failed marshalling nested slice to JSON"));
  EXPECT_TRUE(captured.Contains("Failed marshalling nested map to JSON"));
  EXPECT_TRUE(captured.Contains("Failed marshalling nested struct to JSON"));
  EXPECT_TRUE(captured.Contains("level=error"));
}

// Writing skips a signed field silently while reading fails on it, so a record type with such a
// member can be written but not read back.
TEST(RecordHashTest, TypesWithoutHashFormFailReading) {
  WithSigned record;
  record.name = "n";
  record.count = 5;
  record.after = "a";
  // Never written...
  EXPECT_THAT(unmarshal(record), ElementsAre(Pair("name", "n"), Pair("after", "a")));
  // ...and never read, present or not.
  for (const Hash& hash : {Hash{{"name", "n"}}, Hash{{"name", "n"}, {"count", "5"}}}) {
    WithSigned out;
    const absl::Status status = marshal(hash, out);
    // The whole message is compared: it names the kind, not the field. The name was already read,
    // because it comes before count in the field list.
    EXPECT_EQ(status.message(), "Unsupported kind: int32");
    EXPECT_EQ(out.name, "n");
    EXPECT_THAT(out.after, IsEmpty());
  }
}

}  // namespace
}  // namespace vornal::redis
