// Records without message conversions: subscriptions, actions, agent actions and dashboards.
#include "cmd/api/storage/model/action.h"
#include "cmd/api/storage/model/agent_action.h"
#include "cmd/api/storage/model/dashboard.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/subscription.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// Fixes the stored and JSON names, among them "MetricFamilyRegex", whose capital first letter sets
// it apart from the other keys. Renaming it would leave existing documents unread.
TEST(SubscriptionTest, Encodings) {
  Subscription s;
  s.id = "c1l3s8en8s3p9tqkiotg";
  s.capture_interval_millis = 10000;
  s.metric_family_regex = "^node_|^process_";
  s.created_by_user_id = "c9t2r0q4s6p8n1h3k5f7";
  EXPECT_EQ(JsonOf(s),
            R"({"id":"c1l3s8en8s3p9tqkiotg","captureInterval":10000,)"
            R"("MetricFamilyRegex":"^node_|^process_","createdAt":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"c9t2r0q4s6p8n1h3k5f7","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("updatedBy":""})");
  // The unsigned 32-bit interval is stored as a 64-bit integer, hence "$numberLong" for 10000:
  // BSON's 32-bit integer is signed and could not hold the upper half of the range. The unset
  // deletion time leaves no key at all.
  EXPECT_EQ(BsonOf(s),
            R"({ "_id" : "c1l3s8en8s3p9tqkiotg", "captureInterval" : { "$numberLong" : "10000" }, )"
            R"("MetricFamilyRegex" : "^node_|^process_", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("createdBy" : "c9t2r0q4s6p8n1h3k5f7", )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("updatedBy" : "" })");
  ExpectSameRecord(s, BsonRoundTrip(s));
}

// An action has a creation and a deletion but no update fields, so neither encoding shows
// "updatedAt".
TEST(ActionTest, Encodings) {
  Action a;
  a.id = "a1";
  a.device_ids = {"d1"};
  a.metadata = {{"port", "2"}};
  a.verb = "reset";
  a.created_by_user_id = "u1";
  // Set so that the two encodings differ: the deletion time and user must reach the document but
  // stay out of the JSON.
  a.deleted_at = Time::FromUnix(1683000100);
  a.deleted_by_user_id = "u2";
  EXPECT_EQ(JsonOf(a), R"({"id":"a1","devices":["d1"],"metadata":{"port":"2"},"verb":"reset",)"
                       R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"u1"})");
  EXPECT_EQ(BsonOf(a), R"({ "_id" : "a1", "devices" : [ "d1" ], "metadata" : { "port" : "2" }, )"
                       R"("verb" : "reset", )"
                       R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
                       R"("createdBy" : "u1", )"
                       R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
                       R"("deletedBy" : "u2" })");
  ExpectSameRecord(a, BsonRoundTrip(a));
}

// A flag that is false must still be written, so a query for actions not yet sent can match on
// false instead of on a missing key.
TEST(AgentActionTest, FlagsAreAlwaysStored) {
  AgentAction a;
  a.action_id = "a1";
  a.action_verb = "reset";
  a.device_id = "d1";
  // Checked before metadata is set, which shows that an absent map is left out here, whereas a
  // service instance stores it as null.
  EXPECT_EQ(BsonOf(a), R"({ "action" : "a1", "actionVerb" : "reset", "attempted" : false, )"
                       R"("device" : "d1", "log" : "", "received" : false, "sent" : false, )"
                       R"("succeeded" : false, )"
                       R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
                       R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } } })");
  // One flag is turned on and the others stay false, so a flag written under the wrong key would
  // be noticed.
  a.sent = true;
  a.metadata = {{"k", "v"}};
  EXPECT_EQ(JsonOf(a),
            R"({"action":"a1","actionVerb":"reset","attempted":false,"device":"d1","log":"",)"
            R"("metadata":{"k":"v"},"received":false,"sent":true,"succeeded":false,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  ExpectSameRecord(a, BsonRoundTrip(a));
}

// Runs each dashboard through both encodings and back. The cases separate a list that is absent,
// written as null, from one that is present without elements, written as [].
TEST(DashboardTest, Encodings) {
  struct Case {
    const char* name;
    Dashboard dashboard;
    const char* json;
    const char* bson;
  };
  Dashboard full;
  full.id = "1";
  // The second panel has a present but empty query list, which checks that "[]" also comes out
  // right two levels down.
  full.rows = {DashboardRow{
      .name = "Status",
      .panels = {DashboardPanel{
                     .name = "Cores",
                     .queries = {{.name = "onlineCoresCount", .query = "{{$onlineCoresCount}}"}}},
                 DashboardPanel{.name = "Empty", .queries = List<DashboardQuery>::Present()}}}};
  // Present() makes a list that exists with no elements; a default-constructed one is absent and
  // would give null.
  Dashboard no_rows;
  no_rows.rows = List<DashboardRow>::Present();
  const Case cases[] = {
      {"rows of panels of queries", full,
       R"({"id":"1","rows":[{"name":"Status","panels":[{"name":"Cores","queries":)"
       R"([{"name":"onlineCoresCount","query":"{{$onlineCoresCount}}"}]},)"
       R"({"name":"Empty","queries":[]}]}]})",
       R"({ "_id" : "1", "rows" : [ { "name" : "Status", "panels" : [ { "name" : "Cores", )"
       R"("queries" : [ { "name" : "onlineCoresCount", "query" : "{{$onlineCoresCount}}" } ] }, )"
       R"({ "name" : "Empty", "queries" : [  ] } ] } ] })"},
      // Every member is written: the empty identifier, and an absent list as null.
      {"empty", Dashboard{}, R"({"id":"","rows":null})", R"({ "_id" : "", "rows" : null })"},
      {"no rows", no_rows, R"({"id":"","rows":[]})", R"({ "_id" : "", "rows" : [  ] })"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message, since the checks share the same lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonOf(c.dashboard), c.json);
    EXPECT_EQ(BsonOf(c.dashboard), c.bson);
    ExpectSameRecord(c.dashboard, BsonRoundTrip(c.dashboard));
    // Dashboards are also read back from JSON, where the tests above only round-trip the document.
    Dashboard read;
    // A failed parse ends the test here, so a partly filled record is never compared.
    ASSERT_TRUE(FromJson(c.json, read).ok());
    ExpectSameRecord(c.dashboard, read);
  }
}

}  // namespace
}  // namespace vornal::model
