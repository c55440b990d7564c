// The catalogue, provisioning (file groups, images, lambdas, netboot profiles, pipelines) and
// billing (payment methods, service instances) resources of the REST endpoint over the real
// user service, MongoDB development server and redis-server, driven by curl.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/settings/option_spec.h"
#include "cmd/api/settings/registry.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/image.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/tag.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/fixtures/fake_stripe_server.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

using NewCatalogueUser = testing::UserServiceFixture::NewUserResult;

// Base fixture for the catalogue, provisioning, file and billing cases. The helpers are static
// because rest() and users() can be reached without a fixture object, so even a captureless lambda
// inside a test can call them. Records put in by one test may still be there for the next, so
// tests look for their own ids, or filter by a value that belongs to them, before comparing whole
// lists.
class CatalogueProvisioningTest : public RestSuite<CatalogueProvisioningTest> {
 protected:
  // "-g": the brackets of filter parameters reach the server as typed.
  static Answer Get(const std::string& path, const std::string& auth = "") {
    // The empty fourth argument is the request body; the list after it holds extra curl arguments.
    // An empty auth string is how a test sends a request without credentials.
    return rest().Call("GET", path, auth, "", {"-g"});
  }
  static std::string Auth(const NewCatalogueUser& user) { return "Bearer " + user.key; }
  // Membership instead of list equality, for answers that may hold records of other tests as well.
  static bool Has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Collects the "detail" text of the entries in an error document, in answer order. A body that
  // is no JSON object, or has no "errors", gives an empty list, so a wrong kind of answer shows up
  // as a failed comparison in the caller. An entry without a detail counts as an empty string.
  static std::vector<std::string> Details(const Answer& answer) {
    std::vector<std::string> details;
    const nlohmann::json parsed = BodyJson(answer);
    // The check has to come before the lookup below: operator[] on a const json object requires
    // that the key exists.
    if (!parsed.is_object() || !parsed.contains("errors")) return details;
    for (const nlohmann::json& error : parsed["errors"])
      details.push_back(error.value("detail", ""));
    return details;
  }

  // Stores a service straight through the DAO, past the REST endpoint, which refuses writes to
  // services. Create fills in the id of the object it is given, so the returned copy can be used
  // in paths and references. Failures are reported with EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  static model::Service PutService(const std::string& name, bool visible,
                                   const std::vector<std::string>& tags = {}) {
    model::Service service;
    service.name = name;
    service.display_name = name;
    service.visible = visible;
    // Without tags the field stays as the model's default instead of being assigned an empty list.
    if (!tags.empty()) service.tags = model::List<std::string>(tags);
    EXPECT_TRUE(users().stores().services_dao->Create(service).ok());
    return service;
  }
  // Stores a plan tied to the given service id; as with PutService, the returned copy carries the
  // id that Create assigned.
  static model::Plan PutPlan(const std::string& name, const std::string& service_id, bool visible) {
    model::Plan plan;
    plan.name = name;
    plan.service_id = service_id;
    plan.visible = visible;
    plan.free = true;
    // A marker that the plan list test searches for in the raw answer, to show that private
    // metadata stays out of it.
    plan.private_metadata["secret"] = "do-not-show";
    EXPECT_TRUE(users().stores().plans_dao->Create(plan).ok());
    return plan;
  }
};

// "show-hidden" read from its environment variable for as long as this object lives.
class ScopedShowHidden {
 public:
  // The registry is global to the process, and a second object of this class finds the options
  // already there. They are therefore added just when "show-hidden" is missing, while the
  // environment variable is set for each object.
  ScopedShowHidden() {
    settings::Registry& registry = settings::Global();
    const std::vector<std::string> keys = registry.Keys();
    if (std::find(keys.begin(), keys.end(), "show-hidden") == keys.end()) {
      for (const settings::OptionSpec& def : settings::AllOptions()) registry.Add(def);
    }
    setenv("SHOW_HIDDEN", "true", 1);
  }
  // Removes the variable instead of putting back an earlier value, so two of these objects must
  // not overlap: the first to end would switch the option off for the other.
  ~ScopedShowHidden() { unsetenv("SHOW_HIDDEN"); }
};

// --- Catalogue. ---

TEST_F(CatalogueProvisioningTest, CatalogueGateAndMethods) {
  const NewCatalogueUser user = users().NewUser("catgate");
  struct Case {
    std::string name, method, path, auth;
    int status;
  };
  // The rows that expect 405 carry valid credentials, so a refusal for missing ones cannot hide
  // the method check. The DELETE row names a service id that was not stored, yet expects 405 and
  // not 404: the method is judged before the record is looked up.
  const std::vector<Case> cases = {
      {"chassis types open", "GET", "/v1/chassisTypes", "", 200},
      {"device types open", "GET", "/v1/deviceTypes", "", 200},
      {"HAT types open", "GET", "/v1/hatTypes", "", 200},
      {"plans open", "GET", "/v1/plans", "", 200},
      {"services open", "GET", "/v1/services", "", 200},
      {"roles need credentials", "GET", "/v1/roles", "", 403},
      {"tags need credentials", "GET", "/v1/tags", "", 403},
      {"lambda trigger types need credentials", "GET", "/v1/lambdaTriggerTypes", "", 403},
      {"roles with credentials", "GET", "/v1/roles", Auth(user), 200},
      {"tags with credentials", "GET", "/v1/tags", Auth(user), 200},
      {"unknown tag", "GET", "/v1/tags/nosuchtag0000000000", Auth(user), 404},
      {"plans are read-only", "POST", "/v1/plans", Auth(user), 405},
      {"images are read-only", "POST", "/v1/images", Auth(user), 405},
      {"service types are read-only", "DELETE", "/v1/services/x", Auth(user), 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // POST rows send an empty JSON object, the other methods send no body.
    const Answer answer = rest().Call(c.method, c.path, c.auth, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
}

TEST_F(CatalogueProvisioningTest, PlansAndServicesShowOnlyVisiblePlans) {
  const NewCatalogueUser user = users().NewUser("catplans");
  // The tag is made for this test because the tagged list further down is compared as a whole; a
  // service of another test with the same tag would break that comparison.
  const std::string tag = "tag-" + testing::RedisKeyPrefix();
  const model::Service offered = PutService("offered", true, {tag});
  const model::Service bare = PutService("bare", true, {tag});
  const model::Service hidden_service = PutService("hiddensvc", false, {tag});
  const model::Plan visible = PutPlan("visible", offered.id, true);
  const model::Plan hidden = PutPlan("hidden", offered.id, false);
  // A service whose single plan is hidden, to tell an empty plan list from a missing one.
  const model::Plan bare_hidden = PutPlan("barehidden", bare.id, false);

  // The query asks for hidden plans outright, but the caller cannot choose: the visible plan is
  // still listed and the hidden one is still left out.
  const Answer plans = Get("/v1/plans?filter[visible]=false");
  ASSERT_EQ(plans.status, 200) << plans.body;
  EXPECT_TRUE(Has(RecordIds(BodyJson(plans)["plans"]), visible.id));
  EXPECT_FALSE(Has(RecordIds(BodyJson(plans)["plans"]), hidden.id));
  EXPECT_FALSE(absl::StrContains(plans.body, "do-not-show"));
  {
    // The inner block limits how long the option is set. Inside it the list is turned round, with
    // hidden plans shown and visible ones dropped. It has to end before the service requests
    // below, which expect visible plans again.
    ScopedShowHidden show;
    const std::vector<std::string> ids = RecordIds(BodyJson(Get("/v1/plans"))["plans"]);
    EXPECT_TRUE(Has(ids, hidden.id));
    EXPECT_FALSE(Has(ids, visible.id));
  }

  const Answer one = Get("/v1/services/" + offered.id);
  ASSERT_EQ(one.status, 200) << one.body;
  // The service carries the ids of its plans, not the plan records. Of the two plans stored for
  // it, just the visible one is named.
  EXPECT_EQ(BodyJson(one)["service"]["plans"], nlohmann::json::array({visible.id}));
  // The plans come last, after the service's own members.
  EXPECT_TRUE(absl::EndsWith(one.body, absl::StrCat(",\"plans\":[\"", visible.id, "\"]}}\n")))
      << one.body;
  const Answer without = Get("/v1/services/" + bare.id);
  // With its one plan hidden the service still has a "plans" member, an empty array and not null
  // or nothing.
  EXPECT_EQ(BodyJson(without)["service"]["plans"], nlohmann::json::array()) << without.body;
  EXPECT_FALSE(absl::StrContains(without.body, bare_hidden.id));

  const Answer tagged = Get("/v1/services?filter[tag]=" + tag, Auth(user));
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  const nlohmann::json services = BodyJson(tagged)["services"];
  // Compared without sorting, so this also fixes the order: the two visible services come in the
  // order they were stored. The hidden service has the same tag and must still be missing.
  EXPECT_EQ(RecordIds(services), (std::vector<std::string>{offered.id, bare.id}));
  for (const nlohmann::json& service : services) EXPECT_TRUE(service.contains("plans"));
  EXPECT_FALSE(Has(RecordIds(services), hidden_service.id));
}

TEST_F(CatalogueProvisioningTest, ChassisTypeFilterOnlyWhenGivenOnce) {
  const Answer all = Get("/v1/chassisTypes");
  // Two values for the filter switch it off, so the answer has to be byte for byte the unfiltered
  // list, not the types matching a or b.
  const Answer twice = Get("/v1/chassisTypes?filter[type]=a&filter[type]=b");
  const Answer none = Get("/v1/chassisTypes?filter[type]=NoSuchType");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(twice.body, all.body);
  // A single value that matches nothing gives an empty array with status text and error document
  // left out; the trailing newline is part of the body.
  EXPECT_EQ(none.body, "{\"chassisTypes\":[]}\n");
}

TEST_F(CatalogueProvisioningTest, APlanLoadFailureAnswersTheInternalErrorDocument) {
  const model::Service service = PutService("planfail", true);
  PutPlan("planfailplan", service.id, true);
  // The fixed text clients get for a failure inside the server. Comparing the whole body shows
  // that the cause of the planted failure is not passed on.
  const std::string internal =
      "{\"errors\":[{\"title\":\"Internal Error\",\"detail\":\"An internal error has "
      "occurred\",\"status\":\"500\"}]}\n";
  // Both elements must be std::string, since the type of a braced list in a range-for is deduced
  // and mixed types would not compile. The paths cover one service and the whole list.
  for (const std::string& path : {"/v1/services/" + service.id, std::string("/v1/services")}) {
    SCOPED_TRACE(path);
    // A new capture for each path, so the count of log lines starts from zero both times.
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    // Makes the first FindAllWhere call on the plans store fail. It has to be set before the
    // request, and it is set again for the second path because a planted failure is used up by the
    // call it hits.
    users().counting().plans->FailCall("FindAllWhere", 1);
    const Answer answer = Get(path);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, internal);
    int logged = 0;
    for (const std::string& line : log->Lines()) {
      if (absl::StrContains(line, "level=error msg=\"Failed loading plans for service\"")) ++logged;
    }
    EXPECT_EQ(logged, 2) << "by the plan loader and once more by the handler";
  }
  // The same request succeeds now, so the failure was neither cached nor left in place.
  EXPECT_EQ(Get("/v1/services/" + service.id).status, 200);
}

TEST_F(CatalogueProvisioningTest, AServiceAnswerHasItsMembersInOrderAndItsPlansLast) {
  // Written behind the store's back, with whole-second times, so that every byte is known.
  const std::string id = mongo::NewRecordID();
  const absl::Time created = absl::FromUnixSeconds(1614834367);  // 2021-03-04T05:06:07Z
  const absl::Time updated = absl::FromUnixSeconds(1614920767);  // 2021-03-05T05:06:07Z
  // The value holds the three characters that the answer must escape: "<", "&" and ">".
  const mongo::Document metadata{{"os", "<linux & co>"}};
  const mongo::Document service{{"_id", id},
                                {"compatibleImages", mongo::Array::OfStrings({"img1", "img2"})},
                                {"description", "d"},
                                {"displayName", "Golden"},
                                {"imageUrl", "https://example.com/g.png"},
                                {"longDescription", "l"},
                                {"metadata", metadata},
                                {"name", "golden"},
                                {"tags", mongo::Array::OfStrings({"device"})},
                                {"visible", true},
                                {"createdAt", created},
                                {"createdBy", "admin"},
                                {"deletedAt", mongo::kNull},
                                {"updatedAt", updated},
                                {"updatedBy", "editor"}};
  // Goes to the collection directly, because a Create through the store would not keep the chosen
  // times and editors byte for byte. The plans below can go through the DAO, as just the id of the
  // visible one appears in the answer.
  ASSERT_TRUE(users().db().GetCollection("services").InsertOne(service).ok());
  const model::Plan visible = PutPlan("goldenplan", id, true);
  // A hidden plan of the same service; its id must not turn up in the exact body below.
  PutPlan("goldenhidden", id, false);
  const Answer answer = Get("/v1/services/" + id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  EXPECT_EQ(answer.body,
            absl::StrCat("{\"service\":{\"id\":\"", id,
                         "\",\"compatibleImages\":[\"img1\",\"img2\"],\"description\":\"d\","
                         "\"displayName\":\"Golden\",\"imageUrl\":\"https://example.com/g.png\","
                         "\"longDescription\":\"l\",\"metadata\":{\"os\":\"\\u003clinux \\u0026 "
                         "co\\u003e\"},\"name\":\"golden\",\"tags\":[\"device\"],\"visible\":true,"
                         "\"createdAt\":\"2021-03-04T05:06:07Z\",\"createdBy\":\"admin\","
                         "\"updatedAt\":\"2021-03-05T05:06:07Z\",\"updatedBy\":\"editor\","
                         "\"plans\":[\"",
                         visible.id, "\"]}}\n"));
}

// The vornal-api binary started with --show-hidden lists only the hidden plans.
TEST(CatalogueBinaryTest, ShowHiddenListsOnlyTheHiddenPlans) {
  // Kept in a variable because the test and the started binary have to use the same database: the
  // test writes the records and the binary lists them.
  const std::string mongo_url = testing::MongoUrlForTest();
  prometheus::Registry registry;
  absl::StatusOr<std::unique_ptr<mongo::Database>> db =
      mongo::ConnectMongoDatabase(*mongo::ParseMongoUrl(mongo_url), registry);
  ASSERT_TRUE(db.ok()) << db.status();
  absl::StatusOr<std::unique_ptr<redis::Client>> redis =
      redis::Client::Create(*redis::ParseRedisUrl(testing::RedisUrl()));
  ASSERT_TRUE(redis.ok()) << redis.status();
  app::Stores stores = app::NewStores(**db, **redis, 2, std::uint64_t{1} << 20);
  model::Service service;
  service.name = "binarysvc";
  service.visible = true;
  ASSERT_TRUE(stores.services_dao->Create(service).ok());
  // Filled in loop order: ids[0] is the visible plan and ids[1] the hidden one.
  std::vector<std::string> ids;
  for (const bool visible : {true, false}) {
    model::Plan plan;
    plan.name = visible ? "shown" : "hidden";
    plan.service_id = service.id;
    plan.visible = visible;
    plan.free = true;
    ASSERT_TRUE(stores.plans_dao->Create(plan).ok());
    ids.push_back(plan.id);
  }

  // Started after the records are stored. The option comes as a command-line flag here, while
  // ScopedShowHidden sets it through the environment inside the test process.
  app::ApiProcess api({"--show-hidden"}, {{"MONGO_URL", mongo_url}});
  // The port is asked for after this wait, when the process is up; its stderr is printed if it
  // does not start.
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const Answer answer = Curl(absl::StrCat("http://127.0.0.1:", api.ListeningPort(), "/v1/plans"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json plans = nlohmann::json::parse(answer.body, nullptr, false)["plans"];
  std::vector<std::string> listed;
  for (const nlohmann::json& plan : plans) listed.push_back(plan.value("id", ""));
  // Equality with a one-element list checks both halves at once: the hidden plan is there and the
  // visible one is not.
  EXPECT_EQ(listed, std::vector<std::string>{ids[1]}) << answer.body;
}

// --- Provisioning. ---

TEST_F(CatalogueProvisioningTest, ProvisioningWritesAnswerTheirStatuses) {
  const NewCatalogueUser user = users().NewUser("prov");
  const std::string auth = Auth(user);
  // What differs between the three resources. `member` is the JSON key of a single record and,
  // with an "s" added, of the list; `put_status` is the answer to a successful PUT; `post_debug`
  // is the log text of a failed validation on POST.
  struct Resource {
    std::string path, member;
    int put_status;
    std::string post_debug;
  };
  // A successful PUT answers 200 for file groups but 201 for netboot profiles and pipelines.
  // Clients can see this difference, so it is pinned for each resource.
  const std::vector<Resource> resources = {
      {"/v1/fileGroups", "fileGroup", 200, "File fileGroup validation failed"},
      {"/v1/netbootProfiles", "netbootProfile", 201, "Netboot profile validation failed"},
      {"/v1/pipelines", "pipeline", 201, "Pipeline validation failed"},
  };
  for (const Resource& r : resources) {
    SCOPED_TRACE(r.path);
    std::unique_ptr<log::CapturedLog> post_log = users().CaptureLog();
    // The object is there but empty, so the request passes decoding and fails in validation, with
    // exactly one complaint.
    const Answer nameless = rest().Call("POST", r.path, auth, "{\"" + r.member + "\":{}}");
    EXPECT_EQ(nameless.status, 400) << nameless.body;
    EXPECT_EQ(Details(nameless), std::vector<std::string>{"A name is required"});
    EXPECT_TRUE(post_log->Contains(r.post_debug));

    const Answer created = rest().Call(
        "POST", r.path, auth, "{\"" + r.member + "\":{\"name\":\"one\",\"description\":\"d\"}}");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = BodyJson(created)[r.member].value("id", "");
    ASSERT_FALSE(id.empty());

    // The body names another id and leaves out the description. The id in the path wins over the
    // one in the body, and the description set by the POST is gone afterwards: a PUT replaces the
    // record instead of merging into it.
    const Answer put = rest().Call("PUT", r.path + "/" + id, auth,
                                   "{\"" + r.member + "\":{\"id\":\"other\",\"name\":\"two\"}}");
    EXPECT_EQ(put.status, r.put_status) << put.body;
    EXPECT_EQ(BodyJson(put)[r.member].value("id", ""), id);
    EXPECT_EQ(BodyJson(put)[r.member].value("description", ""), "");

    // A capture of its own is needed, since the earlier one already holds the text from the POST.
    // The failed PUT answers 400 too, but must not write the POST message.
    std::unique_ptr<log::CapturedLog> put_log = users().CaptureLog();
    const Answer put_nameless =
        rest().Call("PUT", r.path + "/" + id, auth, "{\"" + r.member + "\":{}}");
    EXPECT_EQ(put_nameless.status, 400);
    EXPECT_FALSE(put_log->Contains(r.post_debug));

    // The record is called "two" by now and the query asks for the name "x", yet it is listed:
    // these resources pay no attention to a name filter. The list key is built from the member, so
    // "pipeline" gives "pipelines".
    EXPECT_TRUE(
        Has(RecordIds(BodyJson(Get(r.path + "?filter[name]=x", auth))[r.member + "s"]), id));
    EXPECT_EQ(Get(r.path + "/" + id, auth).status, 200);
    // Deleting comes last because the steps above need the record.
    EXPECT_EQ(rest().Call("DELETE", r.path + "/" + id, auth).status, 204);
  }
}

TEST_F(CatalogueProvisioningTest, FileGroupNamesEachMissingFile) {
  const NewCatalogueUser user = users().NewUser("fgfiles");
  const Answer answer = rest().Call(
      "POST", "/v1/fileGroups", Auth(user),
      R"({"fileGroup":{"name":"g","fileInfos":["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb"]}})");
  EXPECT_EQ(answer.status, 400) << answer.body;
  // Two unknown files give the same sentence twice, one for each reference, rather than one
  // message for the whole list. The parentheses select the constructor that makes two copies of
  // the text.
  EXPECT_EQ(Details(answer),
            (std::vector<std::string>(2, "A child file, when referenced, must be valid")));
}

TEST_F(CatalogueProvisioningTest, LambdaValidationTextsReachTheClient) {
  const NewCatalogueUser user = users().NewUser("lambdas");
  model::LambdaTriggerType trigger;
  // A trigger type of this test's own, so that filtering by its id later gives exactly the one
  // lambda created here.
  trigger.name = "trigger-" + testing::RedisKeyPrefix();
  ASSERT_TRUE(users().stores().lambda_trigger_types_dao->Create(trigger).ok());
  // Builds a complete lambda document and varies just the three fields under test, so a refusal
  // can be put down to the changed field. The json library turns the nested pairs into objects,
  // and dump() escapes the quotes and line breaks a script may hold.
  const auto body = [&](const std::string& script, const std::string& type, bool control) {
    return nlohmann::json{{"lambda",
                           {{"name", "l"},
                            {"script", script},
                            {"scriptContentType", type},
                            {"runAtControlPlane", control},
                            {"triggerType", trigger.id}}}}
        .dump();
  };
  // The smallest script the validation accepts: a chunk that returns a table whose "handler" is a
  // function.
  const std::string good = "return { handler = function(event, context) end }";
  struct Case {
    std::string name, body, detail;
  };
  // Each row breaks one rule. "return {" does not parse; "return 42" parses but exports no table;
  // the last two use the good script with a wrong content type or without a place to run. The
  // first text ends at the bracket because what follows it is left out of the comparison.
  const std::vector<Case> cases = {
      {"bad Lua", body("return {", "text/x-lua", true), "A script must contain valid Lua ("},
      {"no handler table", body("return 42", "text/x-lua", true),
       "A script must export a module table with a handler(event, context) function"},
      {"wrong content type", body(good, "text/plain", true),
       "A script's content type must be text/x-lua"},
      {"no run-at location", body(good, "text/x-lua", false), "A run-at location is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("POST", "/v1/lambdas", Auth(user), c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    const std::vector<std::string> details = Details(answer);
    // One matching detail is enough, and a prefix is enough to match, so the test does not depend
    // on other complaints or on the wording after the fixed part.
    EXPECT_TRUE(std::any_of(details.begin(), details.end(), [&](const std::string& d) {
      return absl::StartsWith(d, c.detail);
    })) << answer.body;
  }
  const Answer created =
      rest().Call("POST", "/v1/lambdas", Auth(user), body(good, "text/x-lua", true));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = BodyJson(created)["lambda"].value("id", "");
  EXPECT_EQ(
      rest().Call("PUT", "/v1/lambdas/" + id, Auth(user), body(good, "text/x-lua", true)).status,
      200);
  const std::string by_trigger = "/v1/lambdas?filter[triggerType]=" + trigger.id;
  // The whole list can be compared because no lambda of another test refers to this trigger type.
  EXPECT_EQ(RecordIds(BodyJson(Get(by_trigger, Auth(user)))["lambdas"]),
            std::vector<std::string>{id});
  // Given twice the filter is ignored; given empty it asks for no trigger type.
  EXPECT_TRUE(Has(
      RecordIds(BodyJson(Get(by_trigger + "&filter[triggerType]=x", Auth(user)))["lambdas"]), id));
  // An empty value still counts as a filter, unlike a repeated one, so the lambda with a real
  // trigger type must not be listed.
  EXPECT_FALSE(
      Has(RecordIds(BodyJson(Get("/v1/lambdas?filter[triggerType]=", Auth(user)))["lambdas"]), id));
}

TEST_F(CatalogueProvisioningTest, ImagesListOnlyTheCallersCompatibleOnes) {
  const NewCatalogueUser user = users().NewUser("imgowner");
  const NewCatalogueUser other = users().NewUser("imgother");
  // Stores an image for the given creator and returns its id. Images cannot be written through the
  // endpoint, so the DAO is the way in.
  const auto put = [](const std::string& name, const std::string& creator,
                      const std::vector<std::string>& services) {
    model::Image image;
    image.name = name;
    image.created_by_user_id = creator;
    image.compatible_service_ids = model::List<std::string>(services);
    EXPECT_TRUE(users().stores().images_dao->Create(image).ok());
    return image.id;
  };
  // Compatible services are references: they must be stored.
  const std::string svc_a = PutService("imgsvcA", true).id;
  const std::string svc_b = PutService("imgsvcB", true).id;
  const std::string svc_c = PutService("imgsvcC", true).id;
  // The services overlap on purpose: svc_a belongs to a, svc_b to b, svc_c to both b and c. The
  // other user's image shares svc_a and svc_b, so a filter that forgot the caller would be
  // noticed.
  const std::string a = put("a", user.id, {svc_a});
  const std::string b = put("b", user.id, {svc_b, svc_c});
  const std::string c = put("c", user.id, {svc_c});
  const std::string others = put("o", other.id, {svc_a, svc_b});
  // Ids are sorted on both sides of the comparisons, so these checks say which images come but
  // nothing about their order.
  const auto listed = [&](const std::string& query) {
    std::vector<std::string> ids =
        RecordIds(BodyJson(Get("/v1/images" + query, Auth(user)))["images"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Both values reach the user service, which answers the caller's images compatible with
  // either of them and no other (c is compatible with neither); another user's image never
  // comes, filtered or not.
  EXPECT_EQ(listed(absl::StrCat("?filter[compatibleServices]=", svc_a,
                                "&filter[compatibleServices]=", svc_b)),
            sorted({a, b}));
  // b and c both name svc_c, and a does not. One value narrows the list just as two do.
  EXPECT_EQ(listed(absl::StrCat("?filter[compatibleServices]=", svc_c)), sorted({b, c}));
  EXPECT_EQ(listed(""), sorted({a, b, c}));
  // Asked for by id, another user's image answers 403, so the caller learns that it exists; files
  // further down answer 404 in the same position.
  EXPECT_EQ(Get("/v1/images/" + others, Auth(user)).status, 403);
  EXPECT_EQ(Get("/v1/images/" + a, Auth(user)).status, 200);
  // Even the owner of the image gets 405: the resource has no delete at all.
  EXPECT_EQ(rest().Call("DELETE", "/v1/images/" + a, Auth(user)).status, 405);
}

TEST_F(CatalogueProvisioningTest, TeamLambdasAreReadByMembersAndWrittenByTheOwner) {
  const NewCatalogueUser owner = users().NewUser("teamowner");
  const NewCatalogueUser member = users().NewUser("teammember");
  const NewCatalogueUser outsider = users().NewUser("teamoutsider");
  // The first argument owns the team and the list holds its further members; the outsider is in
  // neither.
  const std::string team = users().NewTeam(owner.id, {member.id});
  model::LambdaTriggerType trigger;
  trigger.name = "team-trigger-" + testing::RedisKeyPrefix();
  ASSERT_TRUE(users().stores().lambda_trigger_types_dao->Create(trigger).ok());
  // Used for the POST and again for both PUT rows, so a refused write differs from the accepted
  // one in its credentials and not in its content.
  const std::string body = nlohmann::json{{"lambda",
                                           {{"name", "teamlambda"},
                                            {"ownerTeam", team},
                                            {"script", "return { handler = function() end }"},
                                            {"scriptContentType", "text/x-lua"},
                                            {"runAtControlPlane", true},
                                            {"triggerType", trigger.id}}}}
                               .dump();
  const Answer created = rest().Call("POST", "/v1/lambdas", Auth(owner), body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = BodyJson(created)["lambda"].value("id", "");
  struct Case {
    std::string name, method, auth;
    int status;
  };
  // Belonging to the team gives the right to read but not to write, and being outside it gives
  // neither.
  const std::vector<Case> cases = {
      {"member reads", "GET", Auth(member), 200},
      {"member may not write", "PUT", Auth(member), 403},
      {"outsider may not read", "GET", Auth(outsider), 403},
      {"owner writes", "PUT", Auth(owner), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        rest().Call(c.method, "/v1/lambdas/" + id, c.auth, c.method == "PUT" ? body : "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  // The lists follow the same rule as reading by id: the member sees the team's lambda among the
  // others, the outsider does not.
  EXPECT_TRUE(Has(RecordIds(BodyJson(Get("/v1/lambdas", Auth(member)))["lambdas"]), id));
  EXPECT_FALSE(Has(RecordIds(BodyJson(Get("/v1/lambdas", Auth(outsider)))["lambdas"]), id));
}

TEST_F(CatalogueProvisioningTest, DeletingAnotherUsersPipelineIsRefused) {
  const NewCatalogueUser creator = users().NewUser("pipecreator");
  const NewCatalogueUser other = users().NewUser("pipeother");
  const Answer created =
      rest().Call("POST", "/v1/pipelines", Auth(creator), R"({"pipeline":{"name":"p"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = BodyJson(created)["pipeline"].value("id", "");
  // The pipeline exists and belongs to someone else, which gives 403. The unknown id below gives
  // 404 for the same caller, so the two cases can be told apart.
  const Answer refused = rest().Call("DELETE", "/v1/pipelines/" + id, Auth(other));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(absl::StrContains(refused.body, "You are not authorized to delete this record"))
      << refused.body;
  const Answer unknown = rest().Call("DELETE", "/v1/pipelines/nosuchpipeline000000", Auth(other));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(absl::StrContains(unknown.body, "No such pipeline")) << unknown.body;
  // The creator can still read the record, so the refused request did not delete it before
  // answering.
  EXPECT_EQ(Get("/v1/pipelines/" + id, Auth(creator)).status, 200);
}

// --- Files. ---

TEST_F(CatalogueProvisioningTest, FileInfoAndDownloadFollowTheReadRule) {
  const NewCatalogueUser owner = users().NewUser("fileowner");
  const NewCatalogueUser stranger = users().NewUser("filestranger");
  // One byte more than 2,500,000, so the length is no multiple of the 1,000,000-byte pieces in
  // which downloads read the store.
  std::string contents(2'500'001, '\0');
  // A repeatable pattern that runs through all byte values, zero and those above 127 included, so
  // text handling on the way would damage it. For i = 1 the product is 7919, shifted right by 3 it
  // is 989, and its low byte is 0xDD.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 7919) >> 3);
  model::FileInfo file;
  file.filename = "big.bin";
  // Listing the user here is what lets the owner read the file; the stranger appears in no such
  // list.
  file.uploaded_by_user_ids = model::List<std::string>({owner.id});
  ASSERT_TRUE(users().stores().files_dao->Create(file, contents).ok());
  model::FileInfo empty;
  empty.filename = "empty.bin";
  empty.uploaded_by_user_ids = model::List<std::string>({owner.id});
  ASSERT_TRUE(users().stores().files_dao->Create(empty, "").ok());

  const Answer info = Get("/v1/fileInfos/" + file.id, Auth(owner));
  ASSERT_EQ(info.status, 200) << info.body;
  // The size was not set by the test, so it comes from storing the contents. The uploader is not
  // part of the answer, and a creation time that was not set appears as year 1.
  EXPECT_EQ(info.body, absl::StrCat("{\"fileInfo\":{\"id\":\"", file.id,
                                    "\",\"filename\":\"big.bin\",\"size\":2500001,"
                                    "\"createdAt\":\"0001-01-01T00:00:00Z\"}}\n"));
  // The same bytes are expected for a file that does not exist and for one the caller may not
  // read, so the answer does not tell a stranger that the file exists.
  const std::string not_found =
      "{\"errors\":[{\"title\":\"Not Found\",\"detail\":\"Record not found\",\"status\":"
      "\"404\"}]}\n";
  struct Case {
    std::string name, path, auth;
  };
  const std::vector<Case> refused = {
      {"unknown info", "/v1/fileInfos/nosuchfile0000000000", Auth(owner)},
      {"another user's info", "/v1/fileInfos/" + file.id, Auth(stranger)},
      {"unknown file", "/v1/files/nosuchfile0000000000", Auth(owner)},
      {"another user's file", "/v1/files/" + file.id, Auth(stranger)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer answer = Get(c.path, c.auth);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.body, not_found);
  }

  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    // Prior knowledge makes curl speak HTTP/2 from the first byte, without an upgrade from
    // HTTP/1.1.
    const std::vector<std::string> args = {"-g", http2 ? "--http2-prior-knowledge" : "--http1.1"};
    const Answer whole = rest().Call("GET", "/v1/files/" + file.id, Auth(owner), "", args);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Header("content-type"), "application/octet-stream");
    // HTTP/2 frames bodies itself and does not allow chunked transfer encoding, so the header can
    // be checked for HTTP/1.1 alone.
    if (!http2) {
      EXPECT_EQ(whole.Header("transfer-encoding"), "chunked");
    }
    // A plain comparison inside EXPECT_TRUE prints the length on failure, where EXPECT_EQ would
    // print two bodies of 2.5 million bytes.
    EXPECT_TRUE(whole.body == contents) << whole.body.size();
    // An empty file is a success with an empty body, not a missing record, and keeps the content
    // type of other downloads.
    const Answer none = rest().Call("GET", "/v1/files/" + empty.id, Auth(owner), "", args);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(none.body, "");
  }
}

// Exit code and output (both streams) of a shell command; -1 when it did not exit.
std::pair<int, std::string> DownloadShell(const std::string& command) {
  std::string out;
  // The appended redirection applies to the last command of a pipeline. A caller that wants the
  // messages of the earlier commands has to put the whole pipeline in parentheses.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[4096];
  // Appends by length and not as a C string, so zero bytes in the output are kept. A read of 0
  // bytes ends the loop.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // Waits for the shell to finish and returns a wait status, not an exit code. The macros below
  // unpack it; a shell ended by a signal gives -1.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Repeatable contents of the given length. For i = 1, 2, 3 the products 131, 262, 393 shifted
// right by 2 give 32, 65, 98. The pattern repeats after 1024 bytes, which does not divide the
// 1,000,000-byte piece, so pieces sent twice or in the wrong order change the result.
std::string DownloadBytes(std::size_t size) {
  std::string contents(size, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 131) >> 2);
  return contents;
}

// Downloads read the store one piece at a time, each after the previous one was written to the
// client; curl saves them with "-o".
class FileDownloadTest : public CatalogueProvisioningTest {
 protected:
  void SetUp() override {
    // The unique name keeps runs that share the temporary directory apart. It is pasted unquoted
    // into shell commands, so the path must hold no spaces or shell characters.
    dir_ = absl::StrCat(::testing::TempDir(), "/rest_download_", testing::UniqueDatabaseName());
    ASSERT_EQ(DownloadShell("mkdir -p " + dir_).first, 0);
  }
  // The result of the removal is ignored: a leftover directory does not fail a test that has
  // passed.
  void TearDown() override { DownloadShell("rm -rf " + dir_); }

  // Stores a file with one uploader and returns it with the id that Create filled in.
  model::FileInfo Put(const std::string& name, const std::string& contents,
                      const std::string& owner) {
    model::FileInfo file;
    file.filename = name;
    file.uploaded_by_user_ids = model::List<std::string>({owner});
    const absl::Status stored = users().stores().files_dao->Create(file, contents);
    EXPECT_TRUE(stored.ok()) << stored;
    return file;
  }
  // curl's exit code and messages for a download of `id` into `out` over `protocol`.
  std::pair<int, std::string> Fetch(const std::string& id, const std::string& auth,
                                    const std::string& protocol, const std::string& out) {
    // "-sS" drops the progress display but keeps error messages, which end up in the returned
    // text. The time limit turns a hanging download into a nonzero exit code. The header needs its
    // single quotes because "Bearer" and the key are separated by a space; `out` goes in unquoted.
    return DownloadShell(absl::StrCat("curl -sS --max-time 60 ", protocol, " -H 'Authorization: ",
                                      auth, "' -o ", out, " ", rest().Url("/v1/files/" + id)));
  }
  // The store wrapper that the running server reads through. Its counts add up over requests, so
  // tests reset them before the step they measure.
  static testing::CountingFilesDAO& files() { return *users().counting().files; }

  std::string dir_;
};

// These strings serve as curl flags and also as the end of file names, as in "got--http1.1", which
// keeps the two downloads of a test apart.
const char* const kDownloadProtocols[] = {"--http1.1", "--http2-prior-knowledge"};

TEST_F(FileDownloadTest, BodiesEqualTheStoredBytesAndOthersFilesAreNotRead) {
  const NewCatalogueUser owner = users().NewUser("dlowner");
  const NewCatalogueUser stranger = users().NewUser("dlstranger");
  const std::string contents = DownloadBytes(2'500'001);
  const model::FileInfo file = Put("whole.bin", contents, owner.id);
  const std::string expected = dir_ + "/expected.bin";
  {
    // The inner block closes the stream, which writes its buffer to disk before cmp reads the
    // file.
    std::ofstream out(expected, std::ios::binary);
    out << contents;
  }
  for (const char* protocol : kDownloadProtocols) {
    SCOPED_TRACE(protocol);
    files().ResetCounts();
    const std::string got = absl::StrCat(dir_, "/got", protocol);
    const auto [exit_code, messages] = Fetch(file.id, Auth(owner), protocol, got);
    EXPECT_EQ(exit_code, 0) << messages;
    // cmp exits with 0 just when both files have the same bytes and the same length.
    EXPECT_EQ(DownloadShell(absl::StrCat("cmp ", expected, " ", got)).first, 0);
    // 2,500,001 bytes make pieces of 1,000,000, 1,000,000 and 500,001. Exactly three reads also
    // means that no further read is spent on finding the end.
    EXPECT_EQ(files().Count("ReadContentsPiece"), 3);

    // Needed because the successful download left a count of three. After the stranger's request
    // both counters must stay at zero: the right to read is decided before the contents are
    // touched.
    files().ResetCounts();
    const Answer refused =
        rest().Call("GET", "/v1/files/" + file.id, Auth(stranger), "", {std::string(protocol)});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(files().Count("ReadContentsByID"), 0);
    EXPECT_EQ(files().Count("ReadContentsPiece"), 0);
  }
}

TEST_F(FileDownloadTest, AStoreFailureHalfWayAbortsTheAnswer) {
  const NewCatalogueUser owner = users().NewUser("dlfailure");
  const model::FileInfo file = Put("cut.bin", DownloadBytes(2'500'001), owner.id);
  const struct {
    const char* protocol;
    // curl's own verdict: 18 a partial file (the connection closed before the last chunk),
    // 92 an HTTP/2 stream error (the stream was reset).
    int exit_code;
  } cases[] = {{"--http1.1", 18}, {"--http2-prior-knowledge", 92}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    // The first piece goes out and the second read fails. By then the 200 status has been sent and
    // cannot be taken back, so breaking off the transfer is how the client learns of the failure.
    // It is planted again for each protocol, and the call number counts from here.
    files().FailCall("ReadContentsPiece", 2, absl::UnavailableError("planted piece failure"));
    const std::string got = absl::StrCat(dir_, "/cut", c.protocol);
    const auto [exit_code, messages] = Fetch(file.id, Auth(owner), c.protocol, got);
    EXPECT_EQ(exit_code, c.exit_code) << messages;
    EXPECT_TRUE(log->Contains("level=error msg=\"Failed requesting file contents\""));
    // What arrived is the first piece at most, never the whole file.
    std::ifstream in(got, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so the position is the file size. It is -1 if curl wrote
    // no file, which also meets the bound.
    EXPECT_LE(static_cast<std::int64_t>(in.tellg()), 1'000'000);
  }
  // A failure before any byte still answers the error document.
  files().FailCall("ReadContentsPiece", 1, absl::UnavailableError("planted piece failure"));
  // Here the very first read fails, while the status line is still open, so the client can be
  // given a real 500 with a JSON body instead of a broken download.
  const Answer failed = rest().Call("GET", "/v1/files/" + file.id, Auth(owner));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Header("content-type"), "application/json");
}

TEST_F(FileDownloadTest, AClientThatStopsReadingEndsTheHandler) {
  const NewCatalogueUser owner = users().NewUser("dlstop");
  // 24 pieces make 24,000,000 bytes, meant to be far more than the buffers between server and
  // client take up. With a small file the server could send everything before noticing that the
  // client had gone.
  constexpr int kPieces = 24;
  const model::FileInfo file = Put("long.bin", DownloadBytes(kPieces * 1'000'000), owner.id);
  for (const char* protocol : kDownloadProtocols) {
    SCOPED_TRACE(protocol);
    files().ResetCounts();
    // Taken before the download as a starting point, so the wait below is for a read that ended
    // during this round.
    const int ended = files().EndedReads();
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    // curl fails writing once head has taken its megabyte and gone, and closes the connection.
    const auto [exit_code, messages] = DownloadShell(
        absl::StrCat("(curl -sS --max-time 60 ", protocol, " -H 'Authorization: ", Auth(owner),
                     "' ", rest().Url("/v1/files/" + file.id), " | head -c 1000000 > /dev/null)"));
    (void)exit_code;
    // Waits for the handler's read to end, not for curl. The exit code above is unused because a
    // pipeline reports the status of its last command, here head, which ends normally after its
    // megabyte.
    ASSERT_TRUE(files().WaitForEndedReads(ended + 1)) << messages;
    // Fewer than 24 piece reads show that the server stopped early instead of reading the rest of
    // the file for nobody.
    EXPECT_LT(files().Count("ReadContentsPiece"), kPieces);
    // The user service notes the failed send at debug level once the read has returned.
    const absl::Time deadline = absl::Now() + absl::Seconds(10);
    // Polls every 5 ms for up to 10 seconds, since the message may come a little after the read
    // has ended. The loop itself does not fail; the check after it does if the deadline passed
    // without the message.
    while (!log->Contains("Failed sending file chunk") && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(5));
    }
    EXPECT_TRUE(log->Contains("level=debug msg=\"Failed sending file chunk\""));
    // A client that goes away is an ordinary event, so nothing at warning or error level may be
    // logged for it.
    for (const std::string& line : log->Lines()) {
      EXPECT_FALSE(absl::StrContains(line, "level=error")) << line;
      EXPECT_FALSE(absl::StrContains(line, "level=warn")) << line;
    }
  }
}

// --- Billing. ---

TEST_F(CatalogueProvisioningTest, PaymentMethodsWithoutBilling) {
  const NewCatalogueUser user = users().NewUser("pmnobilling");
  const std::string auth = Auth(user);
  // One capture for the whole test, so the searches for card data below cover the refused requests
  // and the disabled one together.
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  // An absent payment method and an explicit null are treated alike: both get the same 400 and the
  // same text.
  for (const std::string body : {"{}", R"({"paymentMethod":null})"}) {
    SCOPED_TRACE(body);
    const Answer refused = rest().Call("POST", "/v1/paymentMethods", auth, body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Details(refused), std::vector<std::string>{"A paymentMethod is required"});
  }
  EXPECT_TRUE(log->Contains("Failed decoding payment method"));
  const Answer disabled = rest().Call(
      "POST", "/v1/paymentMethods", auth,
      R"({"paymentMethod":{"cardNumber":"4242424242424242","cardCVC":"987","cardExpMonth":"1","cardExpYear":"2099"}})");
  // The request is well formed this time and gets past decoding; it fails with 503 because this
  // fixture runs without a billing adapter.
  EXPECT_EQ(disabled.status, 503) << disabled.body;
  EXPECT_TRUE(absl::StrContains(disabled.body, "Metered billing is disabled")) << disabled.body;
  EXPECT_FALSE(log->Contains("4242424242424242"));
  // The quote is part of the search text, so the digits 987 inside a time or an id do not count,
  // while a logged JSON value ending in them would.
  EXPECT_FALSE(log->Contains("987\""));
  const Answer list = Get("/v1/paymentMethods", auth);
  EXPECT_EQ(list.status, 200);
  // The refused attempts have stored nothing, and an empty list is written as an array.
  EXPECT_EQ(list.body, "{\"paymentMethods\":[]}\n");
}

TEST_F(CatalogueProvisioningTest, ServiceInstancesValidateAndFilter) {
  const NewCatalogueUser user = users().NewUser("instances");
  const std::string auth = Auth(user);
  const model::Service service = PutService("instsvc", true);
  const model::Plan plan = PutPlan("instplan", service.id, true);

  const Answer planless =
      rest().Call("POST", "/v1/serviceInstances", auth, R"({"serviceInstance":{}})");
  EXPECT_EQ(planless.status, 400) << planless.body;
  // Membership, because an empty instance may draw further complaints besides the missing plan.
  EXPECT_TRUE(Has(Details(planless), "A reference to a service plan is required")) << planless.body;

  const Answer created = rest().Call("POST", "/v1/serviceInstances", auth,
                                     R"({"serviceInstance":{"plan":")" + plan.id + "\"}}");
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(BodyJson(created).is_object()) << created.body;
  const nlohmann::json instance = BodyJson(created)["serviceInstance"];
  // The request named just the plan; the service is worked out from it.
  EXPECT_EQ(instance.value("service", ""), service.id);
  EXPECT_FALSE(instance.contains("agents"));
  // The record is the sole top-level member. For services that hand out devices, an update may add
  // "devices" beside it.
  EXPECT_EQ(BodyJson(created).size(), 1u);
  const std::string id = instance.value("id", "");

  EXPECT_EQ(RecordIds(BodyJson(
                Get("/v1/serviceInstances?filter[service]=" + service.id + "&filter[service]=other",
                    auth))["serviceInstances"]),
            std::vector<std::string>{id});
  // An empty filter value asks for instances of no service, so the caller's instance is left out
  // rather than the filter being ignored.
  EXPECT_EQ(Get("/v1/serviceInstances?filter[service]=", auth).body, "{\"serviceInstances\":[]}\n");
  // A new user gets an empty list although an instance exists, so the list is limited to the
  // caller's own.
  EXPECT_EQ(RecordIds(BodyJson(
                Get("/v1/serviceInstances", Auth(users().NewUser("noinst"))))["serviceInstances"]),
            std::vector<std::string>{});

  // The agents an instance runs on are recorded by the system and never answered.
  model::ServiceInstance stored = users().stores().service_instances_dao->FindByID(id).value();
  const std::string agent = users().NewDeviceWithAgent("instagent", user.id).agent_id;
  // Written through the DAO, as the system would do it, because there is no such member in the
  // API. The record was read back first so that the update keeps its other fields.
  stored.agent_ids = model::List<std::string>({agent});
  const absl::Status recorded = users().stores().service_instances_dao->Update(stored);
  ASSERT_TRUE(recorded.ok()) << recorded;
  const Answer read = Get("/v1/serviceInstances/" + id, auth);
  EXPECT_EQ(read.status, 200);
  // Searches the raw body for the agent id, so it would be found under whatever member name it
  // appeared.
  EXPECT_FALSE(absl::StrContains(read.body, agent)) << read.body;
  EXPECT_FALSE(absl::StrContains(Get("/v1/serviceInstances", auth).body, agent));

  const Answer updated = rest().Call("PUT", "/v1/serviceInstances/" + id, auth,
                                     R"({"serviceInstance":{"plan":")" + plan.id + "\"}}");
  EXPECT_EQ(updated.status, 200) << updated.body;
  // The service does not carry the "device" tag, so an update has no device records to answer.
  EXPECT_FALSE(BodyJson(updated).contains("devices"));
  EXPECT_EQ(rest().Call("DELETE", "/v1/serviceInstances/" + id, auth).status, 204);
}

TEST_F(CatalogueProvisioningTest, ServiceInstanceHostNamesLimitsAndPlans) {
  const NewCatalogueUser user = users().NewUser("instlimits");
  const std::string auth = Auth(user);
  const model::Service service = PutService("limitsvc", true);
  // Built by hand instead of with PutPlan, since the limit has to be in the metadata before the
  // plan is stored.
  model::Plan limited;
  limited.name = "limited";
  limited.service_id = service.id;
  limited.visible = true;
  limited.free = true;
  limited.metadata["maxPlanInstances"] = 1;
  ASSERT_TRUE(users().stores().plans_dao->Create(limited).ok());
  const model::Plan other_plan = PutPlan("otherplan", service.id, true);
  // The metadata text is inserted as raw JSON and must be a complete value: "{}" gives
  // {"serviceInstance":{"plan":"<id>","metadata":{}}}.
  const auto post = [&](const std::string& plan, const std::string& metadata) {
    return rest().Call(
        "POST", "/v1/serviceInstances", auth,
        R"({"serviceInstance":{"plan":")" + plan + "\",\"metadata\":" + metadata + "}}");
  };
  const std::string hostname_text =
      "A hostname, when provided, must consist of a valid combo of alpha, dashes, and periods";
  // An underscore, a leading dash, a trailing dash and an empty part between two periods. The
  // refusals must store nothing: the plan allows a single instance, which the valid request after
  // the loop still has to get.
  for (const char* bad : {"my_host", "-edge", "edge-", "a..b"}) {
    SCOPED_TRACE(bad);
    const Answer refused = post(limited.id, absl::StrCat(R"({"hostname":")", bad, "\"}"));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(Has(Details(refused), hostname_text)) << refused.body;
  }
  // Digits, inner dashes and several parts divided by periods are accepted. This instance uses up
  // the plan's limit of 1.
  const Answer first = post(limited.id, R"({"hostname":"node-1.rack2.example"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = BodyJson(first)["serviceInstance"].value("id", "");

  // One instance is stored and the limit is 1, so the next request for the same plan is refused,
  // with the limit as the one complaint.
  const Answer over = post(limited.id, "{}");
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(Details(over),
            std::vector<std::string>{
                "This particular service only allows provisioning up to 1 instances of the "
                "current plan"});
  // An update is no new instance: the limit does not apply.
  const Answer kept = rest().Call("PUT", "/v1/serviceInstances/" + id, auth,
                                  R"({"serviceInstance":{"plan":")" + limited.id + "\"}}");
  EXPECT_EQ(kept.status, 200) << kept.body;

  // Plan and service stay as they were subscribed.
  const Answer moved = rest().Call("PUT", "/v1/serviceInstances/" + id, auth,
                                   R"({"serviceInstance":{"plan":")" + other_plan.id + "\"}}");
  // The other plan belongs to the same service, so changing just the plan is already refused. The
  // stored record is read afterwards to show that the refused update left it alone.
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_TRUE(
      absl::StrContains(moved.body, "The plan and service of a service instance cannot be changed"))
      << moved.body;
  EXPECT_EQ(users().stores().service_instances_dao->FindByID(id)->plan_id, limited.id);
}

TEST_F(CatalogueProvisioningTest, DeviceServiceInstancesReserveADeviceOrAreSoldOut) {
  const NewCatalogueUser user = users().NewUser("instdevices");
  const std::string auth = Auth(user);
  // The "device" tag marks a service whose instances reserve devices; the services of the instance
  // tests above are stored without it.
  const model::Service service = PutService("devicesvc", true, {"device"});
  const model::Plan plan = PutPlan("deviceplan", service.id, true);
  // Stores a device owned by the user that fits the plan. The list of compatible plans is what
  // makes it a candidate for a reservation.
  const auto put_device = [&](const std::string& name) {
    model::Device device;
    device.name = name;
    device.created_by_user_id = user.id;
    device.owner_user_id = user.id;
    device.compatible_plan_ids = model::List<std::string>({plan.id});
    EXPECT_TRUE(users().stores().devices_dao->Create(device).ok());
    return device.id;
  };
  const std::string reserved = put_device("free-" + testing::RedisKeyPrefix());
  const std::string body = R"({"serviceInstance":{"plan":")" + plan.id + "\"}}";

  const Answer created = rest().Call("POST", "/v1/serviceInstances", auth, body);
  ASSERT_EQ(created.status, 201) << created.body;
  // On creation the instance names its reserved device by id, and there is no top-level list of
  // device records.
  EXPECT_EQ(BodyJson(created)["serviceInstance"]["devices"], nlohmann::json::array({reserved}));
  EXPECT_FALSE(BodyJson(created).contains("devices"));
  const std::string id = BodyJson(created)["serviceInstance"].value("id", "");

  // The same request again: the one fitting device is taken, so nothing is left to reserve. This
  // shortage is answered with 500, not with a 4xx status.
  const Answer sold_out = rest().Call("POST", "/v1/serviceInstances", auth, body);
  EXPECT_EQ(sold_out.status, 500) << sold_out.body;
  EXPECT_TRUE(absl::StrContains(
      sold_out.body,
      "We are sold out; no devices are available to reserve to match this service plan"))
      << sold_out.body;

  // A changed device list comes back as top-level device records.
  const std::string spare = put_device("spare-" + testing::RedisKeyPrefix());
  // The pieces join to {"serviceInstance":{"plan":"<plan>","devices":["<spare>"]}}. The spare
  // device is stored after the sold-out check on purpose, since with a free device around the
  // second POST would have reserved it.
  const Answer changed = rest().Call(
      "PUT", "/v1/serviceInstances/" + id, auth,
      R"({"serviceInstance":{"plan":")" + plan.id + R"(","devices":[")" + spare + "\"]}}");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(RecordIds(BodyJson(changed)["devices"]), std::vector<std::string>{spare});
  users().WaitForReconfigurations();
}

// The endpoint over a user service whose billing adapter talks to a loopback fake of Stripe.
class BilledRestTest : public ::testing::Test {
 protected:
  // The callback hands the billing adapter the stores of the user service together with the token
  // and address of the fake, so charges stay on the local machine. It captures `this` and reads
  // stripe_ when it is called.
  BilledRestTest()
      : users_(testing::UserServiceFixture::Options{
            .make_stripe_service =
                [this](app::Stores& stores) {
                  return stripeutil::New(*stores.payment_methods_dao, *stores.plans_dao,
                                         *stores.services_dao, *stores.users_dao, stripe_.token(),
                                         {.base_url = stripe_.BaseUrl()});
                }}),
        rest_(users_) {}

  // The order of the members matters. They are built from top to bottom and destroyed in reverse:
  // the user service needs the fake for its billing adapter, and the REST server needs the user
  // service.
  testing::FakeStripeServer stripe_;
  testing::UserServiceFixture users_;
  RestServer rest_;
};

TEST_F(BilledRestTest, PaymentMethodsNeverAnswerOrLogCardData) {
  const testing::UserServiceFixture::NewUserResult user = users_.NewUser("billed");
  const std::string auth = "Bearer " + user.key;
  std::unique_ptr<log::CapturedLog> log = users_.CaptureLog();
  // The body also claims an id, a user and a creator. The checks below expect the server to
  // replace them with an id of its own and the caller's user id.
  const std::string card =
      R"({"paymentMethod":{"id":"mine","user":"someone","createdBy":"someone",)"
      R"("cardNumber":"4242424242424242","cardCVC":"7319","cardCountry":"DE",)"
      R"("cardExpMonth":"12","cardExpYear":"2031"}})";
  const Answer first = rest_.Call("POST", "/v1/paymentMethods", auth, card);
  ASSERT_EQ(first.status, 201) << first.body;
  const nlohmann::json method = BodyJson(first)["paymentMethod"];
  const std::string first_id = method.value("id", "");
  EXPECT_NE(first_id, "mine");
  EXPECT_EQ(method.value("user", ""), user.id);
  EXPECT_EQ(method.value("createdBy", ""), user.id);
  // The user's first payment method becomes the default without being asked to. The fallback is
  // the opposite of the expected value, so a missing member fails the check.
  EXPECT_TRUE(method.value("default", false));
  for (const char* member : {"cardNumber", "cardCVC", "cardCountry"}) {
    SCOPED_TRACE(member);
    // The fallback "absent" tells a blank member from a missing one: the card members must be
    // present and empty, in the POST answer and again when the record is read.
    EXPECT_EQ(method.value(member, "absent"), "");
    EXPECT_EQ(
        BodyJson(rest_.Call("GET", "/v1/paymentMethods/" + first_id, auth))["paymentMethod"].value(
            member, "absent"),
        "");
  }
  // The same card is accepted a second time as a record of its own, but it does not take over as
  // the default.
  const Answer second = rest_.Call("POST", "/v1/paymentMethods", auth, card);
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string second_id = BodyJson(second)["paymentMethod"].value("id", "");
  EXPECT_FALSE(BodyJson(second)["paymentMethod"].value("default", true));

  // The default method can neither give up its role nor be deleted; both answer 412. The way out
  // is to make another method the default, as the next request does.
  EXPECT_EQ(rest_
                .Call("PUT", "/v1/paymentMethods/" + first_id, auth,
                      R"({"paymentMethod":{"default":false}})")
                .status,
            412);
  EXPECT_EQ(rest_.Call("DELETE", "/v1/paymentMethods/" + first_id, auth).status, 412);
  const Answer moved = rest_.Call("PUT", "/v1/paymentMethods/" + second_id, auth,
                                  R"({"paymentMethod":{"default":true}})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  // Making the second method the default took the flag from the first one, so the user is not left
  // with two defaults.
  EXPECT_FALSE(
      BodyJson(rest_.Call("GET", "/v1/paymentMethods/" + first_id, auth))["paymentMethod"].value(
          "default", true));
  // Run at the end, so the search covers the log of all requests above, the refused ones included.
  for (const std::string& line : log->Lines()) {
    EXPECT_FALSE(absl::StrContains(line, "4242424242424242")) << line;
    EXPECT_FALSE(absl::StrContains(line, "7319")) << line;
  }
}

}  // namespace
}  // namespace vornal::resttest
