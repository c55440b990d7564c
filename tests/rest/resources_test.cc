// The device, API-key, SSH-key, group, team and invite resources of the REST endpoint over the
// real user service, MongoDB development server and redis-server, driven by curl.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/hat_type.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/user.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::resttest {
namespace {

using NewUser = testing::UserServiceFixture::NewUserResult;

class ResourceTest : public RestSuite<ResourceTest> {
 protected:
  static std::string Bearer(const NewUser& user) { return "Bearer " + user.key; }

  // A MAC address no other device of the run holds.
  static std::string FreshMac() {
    static unsigned counter = 0;
    const unsigned salt =
        static_cast<unsigned>(std::hash<std::string>()(testing::RedisKeyPrefix()));
    const unsigned n = ++counter;
    return absl::StrFormat("02:%02x:%02x:%02x:%02x:%02x", (salt >> 8) & 0xff, salt & 0xff,
                           (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  }

  // A device stored behind the service's back.
  static model::Device PutDevice(const std::string& name, const std::string& creator,
                                 const std::string& owner_user,
                                 const std::string& owner_team = "") {
    model::Device device;
    device.name = name;
    device.created_by_user_id = creator;
    device.updated_by_user_id = creator;
    device.owner_user_id = owner_user;
    device.owner_team_id = owner_team;
    device.mac_addrs = {FreshMac()};
    EXPECT_TRUE(users().stores().devices_dao->Create(device).ok());
    return device;
  }

  static model::Device StoredDevice(const std::string& id) {
    return users().stores().devices_dao->FindByID(id).value();
  }

  static nlohmann::json Parsed(const Answer& answer) {
    return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  }

  static std::vector<std::string> IdsIn(const nlohmann::json& list) {
    std::vector<std::string> ids;
    if (!list.is_array()) return ids;
    for (const nlohmann::json& record : list) ids.push_back(record.value("id", ""));
    return ids;
  }

  static bool Contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  static void ExpectInternalErrorDocument(const Answer& answer) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.body,
              "{\"errors\":[{\"title\":\"Internal Error\",\"detail\":\"An internal error has "
              "occurred\",\"status\":\"500\"}]}\n");
  }

  // The answer with every time and generated identifier replaced by a fixed text, for golden
  // comparisons.
  static std::string Normalized(std::string body, const std::vector<std::string>& ids) {
    static const std::regex time(R"re("(createdAt|updatedAt)":"[^"]*")re");
    body = std::regex_replace(body, time, "\"$1\":\"T\"");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].empty()) continue;
      size_t at = 0;
      const std::string with = absl::StrCat("ID", i);
      while ((at = body.find(ids[i], at)) != std::string::npos) {
        body.replace(at, ids[i].size(), with);
        at += with.size();
      }
    }
    return body;
  }
};

// --- Devices. ---

TEST_F(ResourceTest, DeviceListHoldsOnlyWhatTheCallerCreatedUnlessAdministrator) {
  const NewUser owner = users().NewUser("dlowner");
  const NewUser member = users().NewUser("dlmember");
  const std::string team = users().NewTeam(owner.id, {member.id});
  const model::Device team_device = PutDevice("team-device", owner.id, "", team);

  // The member reads the team's device but lists nothing: it created none.
  EXPECT_EQ(rest().Call("GET", "/v1/devices/" + team_device.id, Bearer(member)).status, 200);
  const Answer listed = rest().Call("GET", "/v1/devices", Bearer(member));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Header("content-type"), "application/json");
  EXPECT_EQ(listed.body, "{\"devices\":[]}\n");

  // A device that another user created for the administrator: listed for the administrator
  // (Basic credentials), while an ordinary owner of such a device does not list it.
  (void)users().stores().users_dao->DeleteByID(app::kAdminUserID);
  model::User admin;
  admin.id = app::kAdminUserID;
  admin.username = "admin-" + testing::UniqueDatabaseName();
  admin.email = admin.username + "@example.com";
  const std::string admin_password = "ADMIN_PASSWORD-" + testing::UniqueDatabaseName();
  const std::string hash = password::HashPassword(admin_password).value();
  admin.password.assign(hash.begin(), hash.end());
  ASSERT_TRUE(users().stores().users_dao->Create(admin).ok());
  const std::string basic = "Basic " + absl::Base64Escape(admin.username + ":" + admin_password);
  const model::Device for_admin = PutDevice("for-admin", owner.id, app::kAdminUserID);
  const NewUser plain = users().NewUser("dlplain");
  const model::Device for_plain = PutDevice("for-plain", owner.id, plain.id);

  const Answer admin_list = rest().Call("GET", "/v1/devices", basic);
  ASSERT_EQ(admin_list.status, 200) << admin_list.body;
  EXPECT_TRUE(Contains(IdsIn(Parsed(admin_list)["devices"]), for_admin.id)) << admin_list.body;
  EXPECT_EQ(rest().Call("GET", "/v1/devices/" + for_plain.id, Bearer(plain)).status, 200);
  EXPECT_FALSE(Contains(IdsIn(Parsed(rest().Call("GET", "/v1/devices", Bearer(plain)))["devices"]),
                        for_plain.id));
}

TEST_F(ResourceTest, DeviceListFilters) {
  const NewUser user = users().NewUser("dfilter");
  const model::Device alpha = PutDevice("alpha", user.id, user.id);
  const model::Device beta = PutDevice("beta", user.id, user.id);
  const model::Device unnamed = PutDevice("", user.id, user.id);
  struct Case {
    std::string name, query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no filter", "", {alpha.id, beta.id, unnamed.id}},
      {"by name", "filter%5Bname%5D=alpha", {alpha.id}},
      {"twice is ignored",
       "filter%5Bname%5D=alpha&filter%5Bname%5D=beta",
       {alpha.id, beta.id, unnamed.id}},
      {"empty is absent", "filter%5Bname%5D=", {unnamed.id}},
      {"by MAC address", "filter%5BmacAddr%5D=" + beta.mac_addrs[0], {beta.id}},
      {"operator text is plain", "filter%5Bname%5D=%7B%22%24ne%22%3Anull%7D", {}},
      {"device type is not a filter",
       "filter%5BdeviceType%5D=nothing",
       {alpha.id, beta.id, unnamed.id}},
      {"identifier is not a filter", "filter%5Bid%5D=" + alpha.id, {alpha.id, beta.id, unnamed.id}},
      {"unknown parameter", "colour=red", {alpha.id, beta.id, unnamed.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("GET", "/v1/devices?" + c.query, Bearer(user));
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> ids = IdsIn(Parsed(answer)["devices"]);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << answer.body;
  }
}

TEST_F(ResourceTest, DeviceReadSideLoadsItsPlaces) {
  const NewUser user = users().NewUser("dread");
  const std::string auth = Bearer(user);
  model::ChassisType chassis_type;
  chassis_type.manufacturer = "Acme";
  chassis_type.model = "R1";
  chassis_type.type = "Rack";
  ASSERT_TRUE(users().stores().chassis_types_dao->Create(chassis_type).ok());
  const model::Facility facility = usergrpcservertest::PutFacility(users(), "hall", user.id);
  model::Device device = PutDevice("placed", user.id, user.id);
  model::Chassis chassis;
  chassis.name = "rack";
  chassis.type = "Rack";
  chassis.chassis_type_id = chassis_type.id;
  chassis.owner_user_id = user.id;
  chassis.created_by_user_id = user.id;
  chassis.facility_id = facility.id;
  chassis.device_ids = {device.id};
  ASSERT_TRUE(users().stores().chasses_dao->Create(chassis).ok());
  model::Plan plan;
  plan.name = "small";
  plan.metadata = nlohmann::json::parse(R"({"costs":[{"amount":{"usd":5},"unit":"monthly"}]})");
  ASSERT_TRUE(users().stores().plans_dao->Create(plan).ok());
  device.chassis_id = chassis.id;
  device.compatible_plan_ids = {plan.id};
  ASSERT_TRUE(users().stores().devices_dao->Update(device).ok());

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--http2-prior-knowledge"}}) {
    SCOPED_TRACE(extra.empty() ? "HTTP/1.1" : "HTTP/2");
    const Answer full = rest().Call("GET", "/v1/devices/" + device.id, auth, "", extra);
    ASSERT_EQ(full.status, 200) << full.body;
    const nlohmann::json answer = Parsed(full);
    std::vector<std::string> members;
    for (const auto& [name, value] : answer.items()) members.push_back(name);
    // Envelope members in ascending byte order.
    EXPECT_EQ(members, (std::vector<std::string>{"chasses", "chassisTypes", "device", "facilities",
                                                 "plans"}));
    EXPECT_EQ(IdsIn(answer["plans"]), std::vector<std::string>{plan.id});
    EXPECT_EQ(IdsIn(answer["chasses"]), std::vector<std::string>{chassis.id});
    EXPECT_EQ(IdsIn(answer["chassisTypes"]), std::vector<std::string>{chassis_type.id});
    EXPECT_EQ(IdsIn(answer["facilities"]), std::vector<std::string>{facility.id});
    EXPECT_TRUE(absl::StartsWith(full.body, "{\"chasses\":["));
    EXPECT_TRUE(absl::StrContains(full.body, "\"device\":{\"id\":\"" + device.id + "\""));
  }

  const model::Device bare = PutDevice("bare", user.id, user.id);
  const Answer alone = rest().Call("GET", "/v1/devices/" + bare.id, auth);
  ASSERT_EQ(alone.status, 200);
  EXPECT_EQ(Parsed(alone).size(), 1u) << alone.body;
  EXPECT_TRUE(absl::StartsWith(alone.body, "{\"device\":{\"id\":\"" + bare.id + "\""));
  EXPECT_EQ(
      Normalized(alone.body, {bare.id, user.id, bare.mac_addrs[0]}),
      "{\"device\":{\"id\":\"ID0\",\"debHostArch\":\"\",\"lastHostname\":\"\",\"lastIpAddr\":"
      "\"\",\"macAddrs\":[\"ID2\"],\"name\":\"bare\",\"ownerUser\":\"ID1\",\"createdAt\":\"T\","
      "\"createdBy\":\"ID1\",\"updatedAt\":\"T\",\"updatedBy\":\"ID1\"}}\n");

  const NewUser stranger = users().NewUser("dstranger");
  const Answer refused = rest().Call("GET", "/v1/devices/" + bare.id, Bearer(stranger));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(absl::StartsWith(refused.body, "rpc error: code = PermissionDenied desc = "));
}

TEST_F(ResourceTest, DeviceCreateUpdateAndDelete) {
  const NewUser user = users().NewUser("dwrite");
  const std::string auth = Bearer(user);
  const std::string mac = FreshMac();
  std::string upper = mac;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Answer created =
      rest().Call("POST", "/v1/devices", auth,
                  absl::StrCat(R"({"device":{"name":"made","macAddrs":[")", upper, R"("]}})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json made = Parsed(created)["device"];
  const std::string id = made.value("id", "");
  EXPECT_EQ(made["macAddrs"], nlohmann::json::array({mac}));
  EXPECT_EQ(made.value("createdBy", ""), user.id);

  // PUT with another identifier in the body changes the device of the path only.
  const model::Device other = PutDevice("other", user.id, user.id);
  const Answer updated =
      rest().Call("PUT", "/v1/devices/" + id, auth,
                  absl::StrCat(R"({"device":{"id":")", other.id,
                               R"(","name":"renamed","macAddrs":[")", mac, R"("]}})"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Parsed(updated).size(), 1u) << updated.body;
  EXPECT_EQ(StoredDevice(id).name, "renamed");
  EXPECT_EQ(StoredDevice(other.id).name, "other");

  const Answer invalid =
      rest().Call("PUT", "/v1/devices/" + id, auth, R"({"device":{"macAddrs":["zz"]}})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.Header("content-type"), "application/json");
  EXPECT_TRUE(absl::StartsWith(invalid.body, "{\"errors\":[{\"title\":\"Validation Error\""))
      << invalid.body;

  const Answer deleted = rest().Call("DELETE", "/v1/devices/" + id, auth);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.Has("content-type"));
  EXPECT_TRUE(StoredDevice(id).deleted_at.has_value());
}

TEST_F(ResourceTest, DeviceBodiesThatDoNotDecodeOrConvertStoreNothing) {
  const NewUser user = users().NewUser("dbodies");
  struct Case {
    std::string name, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"empty", "", 400, "\"title\":\"Bad Request\""},
      {"not JSON", "device", 400, "\"title\":\"Bad Request\""},
      {"envelope member of the wrong type", R"({"device":[]})", 400,
       "json: cannot unmarshal array"},
      {"record member of the wrong type", R"({"device":{"macAddrs":"x"}})", 400,
       "json: cannot unmarshal string"},
      {"invalid MAC address", R"({"device":{"macAddrs":["zz"]}})", 400,
       "\"title\":\"Validation Error\""},
      {"too large", R"({"device":{"name":")" + std::string(4 * 1024 * 1024, 'x') + "\"}}", 413,
       "The request body exceeds 4194304 bytes"},
      // A number without a finite value: refused before any conversion could meet it.
      {"number overflow", R"({"device":{"name":"inf","oem":{"x":1e400}}})", 400,
       "json: number overflow"},
      // The envelope, the record and 63 arrays in its OEM data: one level past the bound.
      {"nested too deep",
       R"({"device":{"name":"deep","oem":)" + std::string(63, '[') + std::string(63, ']') + "}}",
       400, "json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("POST", "/v1/devices", Bearer(user), c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_TRUE(absl::StrContains(answer.body, c.detail)) << answer.body;
  }
  EXPECT_EQ(rest().Call("GET", "/v1/devices", Bearer(user)).body, "{\"devices\":[]}\n");
}

class DeviceMergePatchTest : public ResourceTest {
 protected:
  static Answer Patch(const std::string& id, const std::string& auth, const std::string& patch,
                      const std::string& content_type = "application/merge-patch+json",
                      std::vector<std::string> extra = {}) {
    extra.push_back("-H 'Content-Type: " + content_type + "'");
    return rest().Call("PATCH", "/v1/devices/" + id, auth, patch, extra);
  }
};

TEST_F(DeviceMergePatchTest, MembersSetMergeAndRemove) {
  const NewUser user = users().NewUser("patcher");
  model::Device device = PutDevice("patched", user.id, user.id);
  device.description = "to clear";
  device.asset_tag = "tag-1";
  device.oem = nlohmann::json::parse(R"({"keep":1,"drop":2})");
  ASSERT_TRUE(users().stores().devices_dao->Update(device).ok());
  const model::Device other = PutDevice("untouched", user.id, user.id);

  const Answer cleared = Patch(device.id, Bearer(user), R"({"description":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.Header("content-type"), "application/json");
  EXPECT_EQ(Parsed(cleared).size(), 1u);
  model::Device stored = StoredDevice(device.id);
  EXPECT_EQ(stored.description, "");
  EXPECT_EQ(stored.name, "patched");
  EXPECT_EQ(stored.asset_tag, "tag-1");
  EXPECT_EQ(stored.mac_addrs, device.mac_addrs);

  // An object merges member by member; the "id" of the patch changes nothing.
  const Answer renamed =
      Patch(device.id, Bearer(user),
            absl::StrCat(R"({"id":")", other.id, R"(","name":"n","oem":{"drop":null,"add":3}})"),
            "application/merge-patch+json", {"--http2-prior-knowledge"});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  stored = StoredDevice(device.id);
  EXPECT_EQ(stored.name, "n");
  EXPECT_EQ(stored.oem, nlohmann::json::parse(R"({"keep":1.0,"add":3.0})"));
  EXPECT_EQ(StoredDevice(other.id).name, "untouched");
  EXPECT_EQ(Parsed(renamed)["device"].value("name", ""), "n");
}

// OEM data as deep as outside input may be (its object and 63 arrays) was accepted when it was
// stored; the device's own object around it is no reason to refuse the next patch.
TEST_F(DeviceMergePatchTest, OemDataAtTheBoundStillPatches) {
  const NewUser user = users().NewUser("patchdeep");
  model::Device device = PutDevice("deep", user.id, user.id);
  const std::string arrays = std::string(63, '[') + std::string(63, ']');
  device.oem = nlohmann::json::object({{"k", nlohmann::json::parse(arrays)}});
  ASSERT_TRUE(users().stores().devices_dao->Update(device).ok());
  const Answer renamed = Patch(device.id, Bearer(user), R"({"name":"renamed"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const model::Device stored = StoredDevice(device.id);
  EXPECT_EQ(stored.name, "renamed");
  EXPECT_EQ(stored.oem.at("k").dump(), arrays);
}

TEST_F(DeviceMergePatchTest, AgentAndReservationStayAsStored) {
  const NewUser user = users().NewUser("reserved");
  model::Device device = users().NewDeviceWithAgent("agented", user.id);
  device.reserved_at = util::Time::FromUnix(1700000000);
  device.reserved_by_user_id = user.id;
  device.reserved_by_service_instance_id = "instance-1";
  ASSERT_TRUE(users().stores().devices_dao->Update(device).ok());
  const model::Device before = StoredDevice(device.id);
  ASSERT_EQ(before.reserved_by_service_instance_id, "instance-1");

  const std::vector<std::string> patches = {
      R"({"agent":"other-agent","reservedAt":"2020-01-01T00:00:00Z","reservedBy":"someone",)"
      R"("reservedByServiceInstance":"other-instance","name":"set"})",
      R"({"agent":null,"reservedAt":null,"reservedBy":null,"reservedByServiceInstance":null,)"
      R"("name":"nulled"})",
  };
  for (const std::string& patch : patches) {
    SCOPED_TRACE(patch);
    const Answer answer = Patch(device.id, Bearer(user), patch);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const model::Device stored = StoredDevice(device.id);
    EXPECT_EQ(stored.agent_id, before.agent_id);
    EXPECT_EQ(stored.reserved_at, before.reserved_at);
    EXPECT_EQ(stored.reserved_by_user_id, before.reserved_by_user_id);
    EXPECT_EQ(stored.reserved_by_service_instance_id, before.reserved_by_service_instance_id);
    const nlohmann::json answered = Parsed(answer)["device"];
    EXPECT_EQ(answered.value("agent", ""), before.agent_id);
    EXPECT_EQ(answered.value("reservedBy", ""), user.id);
    EXPECT_EQ(answered.value("reservedByServiceInstance", ""), "instance-1");
  }
}

TEST_F(DeviceMergePatchTest, FailuresLeaveTheDeviceAsStored) {
  const NewUser user = users().NewUser("patchfail");
  const NewUser stranger = users().NewUser("patchstranger");
  model::Device device = PutDevice("kept", user.id, user.id);
  device.description = "kept too";
  ASSERT_TRUE(users().stores().devices_dao->Update(device).ok());
  const std::string internal_error =
      "{\"errors\":[{\"title\":\"Internal Error\",\"detail\":\"An internal error has "
      "occurred\",\"status\":\"500\"}]}\n";
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "{\"a\":";
  deep += "1" + std::string(200, '}');
  struct Case {
    std::string name, id, auth, patch;
    int status;
    std::string body;  // exact, or the start of a plain-text answer
    std::string content_type = "application/merge-patch+json";
  };
  const std::vector<Case> cases = {
      {"array", device.id, Bearer(user), "[]", 500, internal_error},
      {"null", device.id, Bearer(user), "null", 500, internal_error},
      {"number", device.id, Bearer(user), "1", 500, internal_error},
      {"text", device.id, Bearer(user), "\"x\"", 500, internal_error},
      {"boolean", device.id, Bearer(user), "true", 500, internal_error},
      {"empty", device.id, Bearer(user), "", 500, internal_error},
      {"not JSON", device.id, Bearer(user), "{name:", 500, internal_error},
      {"deeply nested", device.id, Bearer(user), "{\"oem\":" + deep + "}", 500, internal_error},
      {"invalid MAC addresses", device.id, Bearer(user), R"({"macAddrs":["zz"]})", 400,
       "rpc error: code = InvalidArgument desc = "},
      {"too large", device.id, Bearer(user),
       R"({"name":")" + std::string(4 * 1024 * 1024, 'x') + "\"}", 413,
       "{\"errors\":[{\"title\":\"Request Entity Too Large\""},
      {"missing device", "nosuchdevice", Bearer(user), R"({"name":"x"})", 404,
       "{\"errors\":[{\"title\":\"Not Found\",\"detail\":\"Record not found\",\"status\":"
       "\"404\"}]}\n"},
      {"another tenant's device", device.id, Bearer(stranger), R"({"name":"x"})", 403,
       "rpc error: code = PermissionDenied desc = "},
      {"JSON content type", device.id, Bearer(user), R"({"name":"x"})", 405, "",
       "application/json"},
      {"content type with a charset", device.id, Bearer(user), R"({"name":"x"})", 405, "",
       "application/merge-patch+json; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Patch(c.id, c.auth, c.patch, c.content_type);
    EXPECT_EQ(answer.status, c.status);
    if (absl::StartsWith(c.body, "rpc error")) {
      EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(absl::StartsWith(answer.body, c.body)) << answer.body;
    } else if (c.status == 413) {
      EXPECT_TRUE(absl::StartsWith(answer.body, c.body)) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    const model::Device stored = StoredDevice(device.id);
    EXPECT_EQ(stored.name, "kept");
    EXPECT_EQ(stored.description, "kept too");
    EXPECT_EQ(stored.mac_addrs, device.mac_addrs);
  }
}

// --- Fan profiles and HATs. ---

TEST_F(ResourceTest, FanProfileWritesAndTheirAnswers) {
  const NewUser user = users().NewUser("fans");
  const NewUser other = users().NewUser("fansother");
  const std::string auth = Bearer(user);
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  const Answer created = rest().Call(
      "POST", "/v1/fanProfiles", auth,
      R"({"fanProfile":{"name":"quiet <&>","scheme":"THRESHOLDS","thresholds":[{"speedPct":40,"tempC":55.5}]}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Parsed(created)["fanProfile"].value("id", "");
  EXPECT_EQ(Normalized(created.body, {id, user.id}),
            "{\"fanProfile\":{\"id\":\"ID0\",\"name\":\"quiet \\u003c\\u0026\\u003e\",\"scheme\":"
            "\"THRESHOLDS\",\"thresholds\":[{\"speedPct\":40,\"tempC\":55.5}],\"createdAt\":\"T\","
            "\"createdBy\":\"ID1\",\"updatedAt\":\"T\",\"updatedBy\":\"ID1\"}}\n");

  struct Case {
    std::string name, method, path, body;
    int status;
    std::vector<std::string> details;
    bool logs_validation;
  };
  const std::vector<Case> cases = {
      {"POST without name, unknown scheme",
       "POST",
       "/v1/fanProfiles",
       R"({"fanProfile":{"scheme":"LOUD"}})",
       400,
       {"A name is required",
        "A fan profile scheme must be one of: [OFF ON INTERPOLATE THRESHOLDS]"},
       true},
      {"PUT without name",
       "PUT",
       "/v1/fanProfiles/" + id,
       R"({"fanProfile":{"scheme":"ON"}})",
       400,
       {"A name is required"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<log::CapturedLog> lines = users().CaptureLog();
    const Answer refused = rest().Call(c.method, c.path, auth, c.body);
    EXPECT_EQ(refused.status, c.status);
    const nlohmann::json errors = Parsed(refused)["errors"];
    ASSERT_EQ(errors.size(), c.details.size()) << refused.body;
    for (size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ(errors[i].value("detail", ""), c.details[i]);
    }
    EXPECT_EQ(lines->Contains("FanProfile validation failed"), c.logs_validation);
  }
  const Answer undecodable = rest().Call("POST", "/v1/fanProfiles", auth,
                                         R"({"fanProfile":{"thresholds":[{"speedPct":300}]}})");
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_TRUE(absl::StrContains(undecodable.body, "json: cannot unmarshal number into field"))
      << undecodable.body;
  EXPECT_TRUE(log->Contains("Failed decoding fanProfile"));

  // PUT answers 201, for the profile of the path whatever the body's identifier.
  const Answer updated =
      rest().Call("PUT", "/v1/fanProfiles/" + id, auth,
                  R"({"fanProfile":{"id":"another","name":"loud","scheme":"ON"}})");
  EXPECT_EQ(updated.status, 201) << updated.body;
  EXPECT_EQ(Parsed(updated)["fanProfile"].value("id", ""), id);
  EXPECT_EQ(Parsed(updated)["fanProfile"].value("name", ""), "loud");
  EXPECT_EQ(IdsIn(Parsed(rest().Call("GET", "/v1/fanProfiles", auth))["fanProfiles"]),
            std::vector<std::string>{id});
  EXPECT_EQ(rest().Call("GET", "/v1/fanProfiles", Bearer(other)).body, "{\"fanProfiles\":[]}\n");
  EXPECT_EQ(rest().Call("GET", "/v1/fanProfiles/" + id, auth).status, 200);
  EXPECT_EQ(rest().Call("GET", "/v1/fanProfiles/" + id, Bearer(other)).status, 403);

  // Deleting a profile in use answers no body; the device is reconfigured by the service.
  model::Device device = PutDevice("fanned", user.id, user.id);
  device.fan_profile_id = id;
  ASSERT_TRUE(users().stores().devices_dao->Update(device).ok());
  const Answer deleted = rest().Call("DELETE", "/v1/fanProfiles/" + id, auth);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.Has("content-type"));
  users().WaitForReconfigurations();
}

TEST_F(ResourceTest, HatWritesSideLoadTheirDevice) {
  const NewUser user = users().NewUser("hats");
  const std::string auth = Bearer(user);
  model::HatType hat_type;
  hat_type.manufacturer = "Acme";
  hat_type.model = "Fan HAT";
  ASSERT_TRUE(users().stores().hat_types_dao->Create(hat_type).ok());
  const model::Device device = PutDevice("hatted", user.id, user.id);
  const model::Device second = PutDevice("second", user.id, user.id);

  const Answer created =
      rest().Call("POST", "/v1/hats", auth,
                  absl::StrCat(R"({"hat":{"hatType":")", hat_type.id, R"(","device":")", device.id,
                               R"(","description":"a <b>"}})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json answer = Parsed(created);
  const std::string id = answer["hat"].value("id", "");
  EXPECT_EQ(IdsIn(answer["devices"]), std::vector<std::string>{device.id}) << created.body;
  EXPECT_TRUE(absl::StartsWith(created.body, "{\"devices\":[{\"id\":\"" + device.id + "\""));
  const std::string hat = created.body.substr(created.body.rfind(",\"hat\":"));
  EXPECT_EQ(Normalized(hat, {id, device.id, hat_type.id, user.id}),
            ",\"hat\":{\"id\":\"ID0\",\"device\":\"ID1\",\"hatType\":\"ID2\",\"description\":\"a "
            "\\u003cb\\u003e\",\"createdAt\":\"T\",\"createdBy\":\"ID3\",\"updatedAt\":\"T\","
            "\"updatedBy\":\"\"}}\n");

  struct Case {
    std::string name, body;
    std::vector<std::string> details;
  };
  const std::vector<Case> cases = {
      {"nothing",
       R"({"hat":{}})",
       {"A hat must reference a valid hat type", "A hat must reference a device"}},
      {"missing device",
       absl::StrCat(R"({"hat":{"hatType":")", hat_type.id, R"(","device":"nosuchdevice"}})"),
       {"An device, when referenced, must be valid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer refused = rest().Call("POST", "/v1/hats", auth, c.body);
    EXPECT_EQ(refused.status, 400);
    const nlohmann::json errors = Parsed(refused)["errors"];
    ASSERT_EQ(errors.size(), c.details.size()) << refused.body;
    for (size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ(errors[i].value("detail", ""), c.details[i]);
    }
  }
  EXPECT_EQ(rest().Call("POST", "/v1/hats", auth, R"({"hat":[]})").status, 400);

  // PUT with another identifier in the body moves the HAT of the path.
  const Answer moved =
      rest().Call("PUT", "/v1/hats/" + id, auth,
                  absl::StrCat(R"({"hat":{"id":"another","hatType":")", hat_type.id,
                               R"(","device":")", second.id, R"("}})"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Parsed(moved)["hat"].value("id", ""), id);
  EXPECT_EQ(IdsIn(Parsed(moved)["devices"]), std::vector<std::string>{second.id});
  EXPECT_EQ(IdsIn(Parsed(rest().Call("GET", "/v1/hats", auth))["hats"]),
            std::vector<std::string>{id});
  EXPECT_EQ(Parsed(rest().Call("GET", "/v1/hats/" + id, auth))["hat"].value("device", ""),
            second.id);

  const Answer deleted = rest().Call("DELETE", "/v1/hats/" + id, auth);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Header("content-type"), "application/json");
  EXPECT_EQ(Parsed(deleted).size(), 1u);
  EXPECT_EQ(IdsIn(Parsed(deleted)["devices"]), std::vector<std::string>{second.id});

  // A HAT on a device that the caller may no longer read answers no body.
  const NewUser other = users().NewUser("hatsother");
  model::Hat loose;
  loose.device_id = PutDevice("foreign", other.id, other.id).id;
  loose.hat_type_id = hat_type.id;
  loose.created_by_user_id = user.id;
  ASSERT_TRUE(users().stores().hats_dao->Create(loose).ok());
  const Answer loose_deleted = rest().Call("DELETE", "/v1/hats/" + loose.id, auth);
  EXPECT_EQ(loose_deleted.status, 204);
  EXPECT_EQ(loose_deleted.body, "");
  users().WaitForReconfigurations();
}

// --- API keys. ---

TEST_F(ResourceTest, ApiKeyValueIsAnsweredOnceByTheCreate) {
  const NewUser user = users().NewUser("keys");
  const NewUser other = users().NewUser("keysother");
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  const Answer created =
      rest().Call("POST", "/v1/apiKeys", Bearer(user), R"({"apiKey":{"description":"d <&>"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json key = Parsed(created)["apiKey"];
  const std::string id = key.value("id", "");
  const std::string value = key.value("key", "");
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(value.size(), 20u);
  EXPECT_EQ(key.value("createdBy", ""), user.id);
  EXPECT_EQ(created.Header("location"), "/v1/apiKeys/" + id);
  EXPECT_EQ(Normalized(created.body, {id, value, user.id}),
            "{\"apiKey\":{\"id\":\"ID0\",\"key\":\"ID1\",\"description\":\"d \\u003c\\u0026\\u003e"
            "\",\"createdAt\":\"T\",\"createdBy\":\"ID2\",\"updatedAt\":\"T\"}}\n");
  for (const std::string& line : log->Lines()) {
    EXPECT_FALSE(absl::StrContains(line, value)) << line;
  }

  // The new value is a credential of the caller.
  EXPECT_EQ(rest().Call("GET", "/v1/apiKeys", "Bearer " + value).status, 200);

  // An identifier in the body is kept, a key value is not; the creator is always the caller.
  const std::string chosen_id = "k" + testing::UniqueDatabaseName().substr(0, 19);
  const Answer chosen = rest().Call(
      "POST", "/v1/apiKeys", Bearer(user),
      absl::StrCat(R"({"apiKey":{"id":")", chosen_id,
                   R"(","key":"chosen-key-value-12345","createdBy":")", other.id, R"("}})"));
  ASSERT_EQ(chosen.status, 201) << chosen.body;
  EXPECT_EQ(Parsed(chosen)["apiKey"].value("id", ""), chosen_id);
  EXPECT_NE(Parsed(chosen)["apiKey"].value("key", ""), "chosen-key-value-12345");
  EXPECT_EQ(Parsed(chosen)["apiKey"].value("createdBy", ""), user.id);
  EXPECT_EQ(rest().Call("GET", "/v1/apiKeys", "Bearer chosen-key-value-12345").status, 403);

  const Answer read = rest().Call("GET", "/v1/apiKeys/" + id, Bearer(user));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Parsed(read)["apiKey"].value("key", "?"), "");
  EXPECT_EQ(Parsed(read)["apiKey"].value("description", ""), "d <&>");

  EXPECT_EQ(rest().Call("GET", "/v1/apiKeys/" + id, Bearer(other)).status, 403);
  const Answer foreign_delete = rest().Call("DELETE", "/v1/apiKeys/" + id, Bearer(other));
  EXPECT_EQ(foreign_delete.status, 403);
  EXPECT_EQ(foreign_delete.body,
            "rpc error: code = PermissionDenied desc = You are not authorized to delete this "
            "record");
  EXPECT_EQ(rest().Call("PUT", "/v1/apiKeys/" + id, Bearer(user), "{}").status, 405);

  const Answer listed = rest().Call("GET", "/v1/apiKeys", Bearer(user));
  const std::vector<std::string> ids = IdsIn(Parsed(listed)["apiKeys"]);
  EXPECT_TRUE(Contains(ids, id));
  EXPECT_TRUE(Contains(ids, chosen_id));
  EXPECT_FALSE(absl::StrContains(listed.body, value));
  // Another user lists its own key alone.
  const std::vector<std::string> others =
      IdsIn(Parsed(rest().Call("GET", "/v1/apiKeys", Bearer(other)))["apiKeys"]);
  EXPECT_EQ(others.size(), 1u);
  EXPECT_FALSE(Contains(others, id));
}

TEST_F(ResourceTest, DeletedApiKeyIsNoCredentialButStillRead) {
  const NewUser user = users().NewUser("keydelete");
  const Answer created =
      rest().Call("POST", "/v1/apiKeys", Bearer(user), R"({"apiKey":{"description":"gone"}})");
  ASSERT_EQ(created.status, 201);
  const std::string id = Parsed(created)["apiKey"].value("id", "");
  const std::string value = Parsed(created)["apiKey"].value("key", "");
  ASSERT_EQ(rest().Call("GET", "/v1/chasses", "Bearer " + value).status, 200);

  const Answer deleted = rest().Call("DELETE", "/v1/apiKeys/" + id, Bearer(user));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");

  const Answer refused = rest().Call("GET", "/v1/chasses", "Bearer " + value);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden\n");
  user::v1::FindChassesResponse response;
  const ::grpc::Status over_grpc = users().stub().FindChasses(
      users().ClientContextFor(value).get(), user::v1::FindChassesRequest(), &response);
  EXPECT_EQ(over_grpc.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(
      Contains(IdsIn(Parsed(rest().Call("GET", "/v1/apiKeys", Bearer(user)))["apiKeys"]), id));
  EXPECT_EQ(rest().Call("GET", "/v1/apiKeys/" + id, Bearer(user)).status, 200);
}

// --- SSH keys. ---

// A fresh key pair made by ssh-keygen: the public key line and ssh-keygen's MD5 fingerprint
// without its "MD5:" label.
struct KeyLine {
  std::string line, fingerprint;
};

std::string RunText(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

KeyLine MakeSshKey(const std::string& comment) {
  const std::string path =
      absl::StrCat(::testing::TempDir(), "/rest_ssh_", testing::UniqueDatabaseName());
  std::remove(path.c_str());
  std::remove((path + ".pub").c_str());
  RunText(absl::StrCat("ssh-keygen -q -t ed25519 -N '' -C '", comment, "' -f '", path,
                       "' >/dev/null 2>&1"));
  KeyLine key;
  std::ifstream pub(path + ".pub");
  std::getline(pub, key.line);
  // "256 MD5:aa:bb:... comment (ED25519)"
  const std::vector<std::string> words =
      absl::StrSplit(RunText("ssh-keygen -E md5 -lf '" + path + ".pub'"), ' ');
  if (words.size() > 1) key.fingerprint = std::string(absl::StripPrefix(words[1], "MD5:"));
  std::remove(path.c_str());
  std::remove((path + ".pub").c_str());
  return key;
}

TEST_F(ResourceTest, SshKeysAreCompletedByValidation) {
  const NewUser user = users().NewUser("ssh");
  const KeyLine with_comment = MakeSshKey("laptop@home");
  ASSERT_FALSE(with_comment.fingerprint.empty());
  const KeyLine without_comment = MakeSshKey("");
  // ssh-keygen writes no comment when it is empty; keep just "type base64".
  const std::vector<std::string> parts = absl::StrSplit(without_comment.line, ' ');
  const std::string bare_line = parts[0] + " " + parts[1];

  const Answer created =
      rest().Call("POST", "/v1/sshKeys", Bearer(user),
                  nlohmann::json({{"sshKey", {{"publicKey", with_comment.line}}}}).dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json key = Parsed(created)["sshKey"];
  EXPECT_EQ(key.value("name", ""), "laptop@home");
  EXPECT_EQ(key.value("fingerprint", ""), with_comment.fingerprint);
  EXPECT_EQ(key.value("createdBy", ""), user.id);
  const std::string id = key.value("id", "");
  EXPECT_EQ(Normalized(created.body, {id, user.id, with_comment.fingerprint, with_comment.line}),
            "{\"sshKey\":{\"id\":\"ID0\",\"fingerprint\":\"ID2\",\"name\":\"laptop@home\","
            "\"publicKey\":\"ID3\",\"createdAt\":\"T\",\"createdBy\":\"ID1\",\"updatedAt\":\"T\"}}"
            "\n");

  struct Case {
    std::string name, body;
    std::vector<std::string> details;
  };
  const std::vector<Case> cases = {
      {"no comment and no name",
       nlohmann::json({{"sshKey", {{"publicKey", bare_line}}}}).dump(),
       {"A name is required"}},
      {"nothing", R"({"sshKey":{}})", {"A public key is required", "A name is required"}},
      {"not a key",
       R"({"sshKey":{"publicKey":"ssh-ed25519 !!!! x","name":"n"}})",
       {"Failed parsing provided public key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer refused = rest().Call("POST", "/v1/sshKeys", Bearer(user), c.body);
    EXPECT_EQ(refused.status, 400);
    const nlohmann::json errors = Parsed(refused)["errors"];
    ASSERT_EQ(errors.size(), c.details.size()) << refused.body;
    for (size_t i = 0; i < c.details.size(); ++i) {
      EXPECT_EQ(errors[i].value("detail", ""), c.details[i]);
      EXPECT_EQ(errors[i].value("title", ""), "Validation Error");
      EXPECT_EQ(errors[i].value("status", ""), "400");
    }
  }
  const Answer undecodable = rest().Call("POST", "/v1/sshKeys", Bearer(user), R"({"sshKey":"x"})");
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_TRUE(absl::StrContains(undecodable.body, "json: cannot unmarshal string"));

  EXPECT_EQ(rest().Call("PUT", "/v1/sshKeys/" + id, Bearer(user), "{}").status, 405);
  EXPECT_EQ(IdsIn(Parsed(rest().Call("GET", "/v1/sshKeys", Bearer(user)))["sshKeys"]),
            std::vector<std::string>{id});
  const NewUser other = users().NewUser("sshother");
  EXPECT_EQ(rest().Call("GET", "/v1/sshKeys", Bearer(other)).body, "{\"sshKeys\":[]}\n");
  EXPECT_EQ(rest().Call("GET", "/v1/sshKeys/" + id, Bearer(other)).status, 403);
  EXPECT_EQ(rest().Call("GET", "/v1/sshKeys/" + id, Bearer(user)).status, 200);
  EXPECT_EQ(rest().Call("DELETE", "/v1/sshKeys/" + id, Bearer(user)).status, 204);
  EXPECT_EQ(rest().Call("GET", "/v1/sshKeys", Bearer(user)).body, "{\"sshKeys\":[]}\n");
}

// --- Groups and teams. ---

TEST_F(ResourceTest, GroupOwnerIsTheCallerAndMustBeAMember) {
  const NewUser owner = users().NewUser("gowner");
  const NewUser member = users().NewUser("gmember");
  // Named as owner in the body but no member: only the caller can own the new group.
  const NewUser outsider = users().NewUser("goutsider");
  const Answer alone =
      rest().Call("POST", "/v1/groups", Bearer(owner), R"({"group":{"name":"solo"}})");
  EXPECT_EQ(alone.status, 400);
  EXPECT_TRUE(absl::StrContains(alone.body, "Group owner must also be a member")) << alone.body;

  const Answer created =
      rest().Call("POST", "/v1/groups", Bearer(owner),
                  absl::StrCat(R"({"group":{"name":"crew <&>","ownerUser":")", outsider.id,
                               R"(","members":[")", owner.id, R"(",")", member.id, R"("]}})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json group = Parsed(created)["group"];
  const std::string id = group.value("id", "");
  EXPECT_EQ(group.value("ownerUser", ""), owner.id);
  EXPECT_EQ(Normalized(created.body, {id, owner.id, member.id}),
            "{\"group\":{\"id\":\"ID0\",\"members\":[\"ID1\",\"ID2\"],\"name\":\"crew "
            "\\u003c\\u0026\\u003e\",\"ownerUser\":\"ID1\",\"createdAt\":\"T\",\"createdBy\":"
            "\"ID1\",\"updatedAt\":\"T\",\"updatedBy\":\"ID1\"}}\n");

  // Updates take the body whole: the owner must be named among the members.
  const Answer no_owner =
      rest().Call("PUT", "/v1/groups/" + id, Bearer(owner),
                  absl::StrCat(R"({"group":{"name":"crew","members":[")", owner.id, R"("]}})"));
  EXPECT_EQ(no_owner.status, 400);
  EXPECT_TRUE(absl::StrContains(no_owner.body, "Group owner must also be a member"));
  const std::string whole =
      absl::StrCat(R"({"group":{"id":"other","name":"renamed","ownerUser":")", owner.id,
                   R"(","members":[")", owner.id, R"(",")", member.id, R"("]}})");
  const Answer by_member = rest().Call("PUT", "/v1/groups/" + id, Bearer(member), whole);
  EXPECT_EQ(by_member.status, 403);
  EXPECT_TRUE(absl::StartsWith(by_member.body, "rpc error: code = PermissionDenied desc = "));
  const Answer updated = rest().Call("PUT", "/v1/groups/" + id, Bearer(owner), whole);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Parsed(updated)["group"].value("name", ""), "renamed");
  EXPECT_EQ(Parsed(updated)["group"].value("id", ""), id);

  struct Case {
    std::string name, query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all", "", {id}},
      {"by name", "filter%5Bname%5D=renamed", {id}},
      {"other name", "filter%5Bname%5D=crew", {}},
      {"empty is absent", "filter%5Bname%5D=", {}},
      {"twice is ignored", "filter%5Bname%5D=x&filter%5Bname%5D=y", {id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("GET", "/v1/groups?" + c.query, Bearer(owner));
    EXPECT_EQ(IdsIn(Parsed(answer)["groups"]), c.want) << answer.body;
    if (c.want.empty()) {
      EXPECT_EQ(answer.body, "{\"groups\":[]}\n");
    }
  }
  EXPECT_EQ(rest().Call("GET", "/v1/groups/" + id, Bearer(member)).status, 200);
  EXPECT_EQ(rest().Call("DELETE", "/v1/groups/" + id, Bearer(member)).status, 403);
  EXPECT_EQ(rest().Call("DELETE", "/v1/groups/" + id, Bearer(owner)).status, 204);
}

TEST_F(ResourceTest, TeamOwnerIsTheCallerAndTheListHoldsOwnedTeams) {
  const NewUser owner = users().NewUser("towner");
  const NewUser member = users().NewUser("tmember");
  const Answer created =
      rest().Call("POST", "/v1/teams", Bearer(owner), R"({"team":{"name":"squad"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json team = Parsed(created)["team"];
  const std::string id = team.value("id", "");
  EXPECT_EQ(team.value("owner", ""), owner.id);
  EXPECT_EQ(team["members"], nlohmann::json::array({owner.id}));
  EXPECT_EQ(Normalized(created.body, {id, owner.id}),
            "{\"team\":{\"id\":\"ID0\",\"members\":[\"ID1\"],\"name\":\"squad\",\"owner\":"
            "\"ID1\",\"createdAt\":\"T\",\"createdBy\":\"ID1\",\"updatedAt\":\"T\",\"updatedBy\":"
            "\"ID1\"}}\n");

  // A team of which the caller is only a member is read by identifier but not listed.
  const std::string joined = users().NewTeam(owner.id, {member.id});
  EXPECT_EQ(rest().Call("GET", "/v1/teams", Bearer(member)).body, "{\"teams\":[]}\n");
  EXPECT_EQ(rest().Call("GET", "/v1/teams/" + joined, Bearer(member)).status, 200);
  std::vector<std::string> owned =
      IdsIn(Parsed(rest().Call("GET", "/v1/teams", Bearer(owner)))["teams"]);
  EXPECT_TRUE(Contains(owned, id));
  EXPECT_TRUE(Contains(owned, joined));
  EXPECT_EQ(
      IdsIn(Parsed(rest().Call("GET", "/v1/teams?filter%5Bname%5D=squad", Bearer(owner)))["teams"]),
      std::vector<std::string>{id});
  EXPECT_EQ(rest().Call("GET", "/v1/teams?filter%5Bname%5D=", Bearer(owner)).body,
            "{\"teams\":[]}\n");

  const Answer no_owner =
      rest().Call("PUT", "/v1/teams/" + id, Bearer(owner),
                  absl::StrCat(R"({"team":{"name":"squad","members":[")", owner.id, R"("]}})"));
  EXPECT_EQ(no_owner.status, 400);
  EXPECT_TRUE(absl::StrContains(no_owner.body, "Reference to owner user must be valid"))
      << no_owner.body;
  const Answer updated =
      rest().Call("PUT", "/v1/teams/" + id, Bearer(owner),
                  absl::StrCat(R"({"team":{"name":"squad 2","owner":")", owner.id,
                               R"(","members":[")", owner.id, R"("]}})"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Parsed(updated)["team"].value("name", ""), "squad 2");
  EXPECT_EQ(rest().Call("DELETE", "/v1/teams/" + id, Bearer(member)).status, 403);
  EXPECT_EQ(rest().Call("DELETE", "/v1/teams/" + id, Bearer(owner)).status, 204);
}

// --- Invites. ---

TEST_F(ResourceTest, InvitesWithoutCredentialsAreUnauthenticated) {
  const std::string unauthenticated =
      "rpc error: code = Unauthenticated desc = Authentication required";
  struct Case {
    std::string method, path, authorization, body;
  };
  const std::string decodable = R"({"invite":{"recipientEmail":"x@example.com"}})";
  const std::vector<Case> cases = {
      {"GET", "/v1/invites", "", ""},
      {"GET", "/v1/invites/x", "", ""},
      {"POST", "/v1/invites", "", decodable},
      {"DELETE", "/v1/invites/x", "", ""},
      {"GET", "/v1/invites", "Bearer not-a-key", ""},
      {"POST", "/v1/invites", "Bearer not-a-key", decodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.authorization);
    const Answer answer = rest().Call(c.method, c.path, c.authorization, c.body);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, unauthenticated);
  }
  const Answer bad_body = rest().Call("POST", "/v1/invites", "", R"({"invite":7})");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_TRUE(absl::StrContains(bad_body.body, "json: cannot unmarshal number"));
}

TEST_F(ResourceTest, InvitesAreTheCallersOwnForItsOwnTeams) {
  const NewUser user = users().NewUser("inviter");
  const NewUser other = users().NewUser("otherinviter");
  const std::string team = users().NewTeam(user.id);
  const std::string foreign_team = users().NewTeam(other.id);

  const Answer created =
      rest().Call("POST", "/v1/invites", Bearer(user),
                  absl::StrCat(R"({"invite":{"recipientEmail":"friend@example.com","team":")", team,
                               R"(","type":"BecomeAnOwner","description":"a <b> & c"}})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Parsed(created)["invite"].value("id", "");
  EXPECT_EQ(Normalized(created.body, {id, team, user.id}),
            "{\"invite\":{\"id\":\"ID0\",\"description\":\"a \\u003cb\\u003e \\u0026 c\","
            "\"recipientEmail\":\"friend@example.com\",\"team\":\"ID1\",\"type\":\"JoinATeam\","
            "\"createdAt\":\"T\",\"createdBy\":\"ID2\"}}\n");

  const Answer foreign =
      rest().Call("POST", "/v1/invites", Bearer(user),
                  absl::StrCat(R"({"invite":{"recipientEmail":"x@example.com","team":")",
                               foreign_team, R"("}})"));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  const Answer others_invite =
      rest().Call("POST", "/v1/invites", Bearer(other),
                  absl::StrCat(R"({"invite":{"recipientEmail":"y@example.com","team":")",
                               foreign_team, R"("}})"));
  ASSERT_EQ(others_invite.status, 201) << others_invite.body;
  const std::string others_id = Parsed(others_invite)["invite"].value("id", "");

  // Filters in the query are ignored; the list is the caller's own invites.
  const Answer listed = rest().Call(
      "GET", "/v1/invites?filter%5Bteam%5D=" + foreign_team + "&filter%5BcreatedBy%5D=" + other.id,
      Bearer(user));
  EXPECT_EQ(IdsIn(Parsed(listed)["invites"]), std::vector<std::string>{id}) << listed.body;
  EXPECT_EQ(rest().Call("GET", "/v1/invites/" + id, Bearer(user)).status, 200);
  EXPECT_EQ(rest().Call("GET", "/v1/invites/" + others_id, Bearer(user)).status, 403);
  const Answer refused = rest().Call("DELETE", "/v1/invites/" + others_id, Bearer(user));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "rpc error: code = PermissionDenied desc = You are not authorized to delete this "
            "record");
  EXPECT_EQ(rest().Call("PUT", "/v1/invites/" + id, Bearer(user), "{}").status, 405);
  EXPECT_EQ(rest().Call("DELETE", "/v1/invites/" + id, Bearer(user)).status, 204);
  EXPECT_EQ(rest().Call("GET", "/v1/invites", Bearer(user)).body, "{\"invites\":[]}\n");
}

}  // namespace
}  // namespace vornal::resttest
