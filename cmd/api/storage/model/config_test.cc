/*
 * Pins the hash of a configuration byte by byte, and its BSON form. The hash is the
 * configuration's JSON text followed by a 16-byte digest, so the tests compare the two parts
 * separately. One builder makes the sample, a constant holds the text expected for it, and the
 * other hash tests change one thing in a fresh sample to see whether the hash follows or the
 * computation fails.
 */
#include "cmd/api/storage/model/config.h"

#include <limits>
#include <string>

#include "absl/strings/escaping.h"
#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// A configuration as the generator makes it: no identifier, zero creation time.
Config Generated() {
  Config c;
  c.agent_id = "agent-1";
  ConfigBundle bundle;
  bundle.name = "base";
  ConfigFileDeploy deploy;
  deploy.dest_path = "/etc/x&y";
  deploy.size = 12;
  // Octal 0644 is 420 in decimal, which is how the JSON text shows it.
  deploy.unix_file_mode = 0644;
  // file-b is given first, yet the expected text lists file-a first: the order of insertion does
  // not reach the text.
  bundle.file_deploys = {{"file-b", deploy}, {"file-a", ConfigFileDeploy{}}};
  c.bundles = {bundle};
  c.chassis_id = "chassis-1";
  ConfigFan fan;
  fan.scheme = "THRESHOLDS";
  // 70.1f must come out as 70.1. Widened to double first, the same value would print as 70.0999984
  // and more digits, and the hash would change.
  fan.thresholds = {ConfigFanThreshold{30, 40.5f}, ConfigFanThreshold{100, 70.1f}};
  c.fan = fan;
  c.file_ids = {"file-a", "file-b"};
  c.hash = {1, 2, 3};  // never part of the hashed text
  c.indicator_led = "Lit";
  c.lambdas = {ConfigLambda{"l1", "", "text/x-lua"}};
  ConfigServiceInstance instance;
  instance.service_id = "s1";
  instance.plan_id = "p1";
  c.service_instances = {instance};
  ConfigSystemdService unit;
  unit.name = "vornal.service";
  c.systemd_services = {unit};
  c.deleted_at = Time::FromUnix(5);  // never part of the hashed text
  return c;
}

constexpr char kGeneratedJson[] =
    R"({"agent":"agent-1","bundles":[{"fileDeploys":{"file-a":{"destPath":"","excludeDirs":null,)"
    R"("size":0,"unarchive":false,"unixFileMode":0},"file-b":{"destPath":"/etc/x\u0026y",)"
    R"("excludeDirs":null,"size":12,"unarchive":false,"unixFileMode":420}},"name":"base"}],)"
    R"("chassis":"chassis-1","fan":{"scheme":"THRESHOLDS","thresholds":[{"speedPct":30,)"
    R"("tempC":40.5},{"speedPct":100,"tempC":70.1}]},"files":["file-a","file-b"],)"
    R"("indicatorLED":"Lit","lambdas":[{"id":"l1","scriptContentType":"text/x-lua"}],)"
    R"("serviceInstances":[{"service":"s1","plan":"p1","metadata":null}],)"
    R"("systemdServices":[{"name":"vornal.service","serviceFile":""}],)"
    R"("createdAt":"0001-01-01T00:00:00Z"})";

// On an error the test is marked as failed but goes on, with an empty string as the result.
std::string HashText(const Config& config) {
  absl::StatusOr<Bytes> hash = config.ComputeHash();
  EXPECT_TRUE(hash.ok()) << hash.status();
  return hash.ok() ? std::string(hash->begin(), hash->end()) : std::string();
}

// Needs at least 16 bytes: the subtraction is unsigned and would wrap on a shorter string.
std::string DigestHex(const std::string& hash) {
  return absl::BytesToHexString(hash.substr(hash.size() - 16));
}

TEST(ConfigTest, ComputeHashGolden) {
  const std::string hash = HashText(Generated());
  // Asserted rather than expected, because the cuts below rely on the length.
  ASSERT_EQ(hash.size(), std::string(kGeneratedJson).size() + 16);
  EXPECT_EQ(hash.substr(0, hash.size() - 16), kGeneratedJson);
  // Pinned: configuration identity must never change between releases.
  EXPECT_EQ(DigestHex(hash), "a27f19ece1a830498f37a293f0b832ea");
  EXPECT_EQ(DigestHex(HashText(Config{})), "d4e8377d531655025cf5a598ddc7caa6");
}

TEST(ConfigTest, HashDependsOnListOrderNotOnMapInsertionOrder) {
  Config reordered_map = Generated();
  ConfigBundle& bundle = reordered_map.bundles[0];
  // Same two entries, inserted in the opposite order to Generated().
  Map<ConfigFileDeploy> swapped;
  swapped.emplace("file-a", bundle.file_deploys.at("file-a"));
  swapped.emplace("file-b", bundle.file_deploys.at("file-b"));
  bundle.file_deploys = swapped;
  EXPECT_EQ(HashText(reordered_map), HashText(Generated()));

  Config reordered_files = Generated();
  std::swap(reordered_files.file_ids[0], reordered_files.file_ids[1]);
  EXPECT_NE(HashText(reordered_files), HashText(Generated()));

  Config other_agent = Generated();
  other_agent.agent_id = "agent-2";
  EXPECT_NE(HashText(other_agent), HashText(Generated()));
}

// JSON has no way to write NaN or infinity, so the text cannot be made and the error has to reach
// the caller.
TEST(ConfigTest, ComputeHashFailsOnTemperaturesThatAreNoNumbers) {
  Config c = Generated();
  c.fan->thresholds[0].temp_c = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(c.ComputeHash().ok());
  c.fan->thresholds[0].temp_c = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(c.ComputeHash().ok());
}

TEST(ConfigTest, BsonKeepsTheHashAndDeletion) {
  Config c;
  c.id = "cfg";
  c.agent_id = "a";
  c.hash = {0xde, 0xad};
  c.lambdas = {ConfigLambda{"l1", "f1", "t"}};
  c.deleted_at = Time::FromUnix(1);
  // The bytes de ad are 3q0= in base64, and one second after the epoch is stored as 1000
  // milliseconds.
  EXPECT_EQ(BsonOf(c),
            R"({ "_id" : "cfg", "agent" : "a", "hash" : { "$binary" : { "base64" : "3q0=", )"
            R"("subType" : "00" } }, "lambdas" : [ { "id" : "l1", "scriptFile" : "f1", )"
            R"("scriptContentType" : "t" } ], "createdAt" : { "$date" : { "$numberLong" : )"
            R"("-62135596800000" } }, "deletedAt" : { "$date" : { "$numberLong" : "1000" } } })");
  const Config back = BsonRoundTrip(c);
  EXPECT_EQ(back.hash, c.hash);
  EXPECT_EQ(back.lambdas[0].id, "l1");
  EXPECT_EQ(back.deleted_at, c.deleted_at);
}

}  // namespace
}  // namespace vornal::model
