/*
 * Exercises the agent action store end to end: records go in through the store or are inserted by
 * hand, and are checked through the store's reads and as raw documents. Two devices and one action
 * are inserted up front for the reference checks. The log text serves as a label, so listings are
 * compared as sets of labels without regard to order. The batch test makes an insert fail on
 * purpose to see what remains stored.
 */
#include "cmd/api/storage/mongo/stores/agent_actions_store.h"

#include <string>
#include <vector>

#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

namespace vornal::mongo {
namespace {

using ::testing::UnorderedElementsAreArray;

class AgentActionsStoreTest : public StoreTest {
 protected:
  AgentActionsStoreTest() {
    Insert("devices", Document{{"_id", "d1"}});
    Insert("devices", Document{{"_id", "d2"}});
    Insert("actions", Document{{"_id", "a1"}, {"verb", "reboot"}});
  }

  // The action reference points at a document inserted by the constructor, so the record passes
  // the reference check unless a test changes it or passes an unknown device.
  static model::AgentAction Make(const std::string& device, const std::string& log) {
    model::AgentAction agent_action;
    agent_action.action_id = "a1";
    agent_action.action_verb = "reboot";
    agent_action.device_id = device;
    agent_action.log = log;
    return agent_action;
  }

  // Takes a copy, so the id and creation time set by the store do not reach the caller's record;
  // the returned id is the link to the stored one.
  std::string Create(model::AgentAction agent_action) {
    const absl::Status status = store_->Create(agent_action);
    EXPECT_TRUE(status.ok()) << status;
    return agent_action.id;
  }

  std::vector<std::string> Logs(const absl::StatusOr<std::vector<model::AgentAction>>& found) {
    EXPECT_TRUE(found.ok()) << found.status();
    std::vector<std::string> logs;
    if (found.ok()) {
      for (const model::AgentAction& agent_action : *found) logs.push_back(agent_action.log);
    }
    return logs;
  }

  std::unique_ptr<MongoAgentActionsDAO> store_ = NewAgentActionsDAO(*db_);
};

TEST_F(AgentActionsStoreTest, EnsuresItsIndexes) {
  EXPECT_EQ(IndexNames("agentActions"),
            (std::set<std::string>{"_id_", "action_1", "createdBy_1", "deletedAt_1", "device_1"}));
}

TEST_F(AgentActionsStoreTest, CreateChecksReferencesAndStoresEveryFlag) {
  struct Case {
    const char* name;
    std::string action;
    std::string device;
    bool ok;
  };
  const Case cases[] = {
      {"both stored", "a1", "d1", true},     {"no action named", "", "d1", true},
      {"no device named", "a1", "", true},   {"unknown action", "a9", "d1", false},
      {"unknown device", "a1", "d9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::AgentAction agent_action = Make(c.device, c.name);
    agent_action.action_id = c.action;
    // Earlier cases leave documents behind, so a rejected create is measured against the count
    // just before it, not against zero.
    const std::int64_t before = Count("agentActions");
    const absl::Status status = store_->Create(agent_action);
    if (!c.ok) {
      EXPECT_THAT(status, IsNotFound());
      EXPECT_EQ(Count("agentActions"), before);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(agent_action.id.size(), 20u);
    EXPECT_FALSE(agent_action.created_at.IsZero());
    // Create leaves the update time alone; it is zero here because Make did not set it.
    EXPECT_TRUE(agent_action.updated_at.IsZero());
    const Document stored = Stored("agentActions", agent_action.id);
    // The record's flags were left unset, so this shows that false is written out and not dropped.
    // A filter on false relies on that, since equality with false does not match an absent field.
    for (const char* flag : {"sent", "received", "attempted", "succeeded"}) {
      EXPECT_EQ(stored.Find(flag)->AsBool(), false) << flag;
    }
  }
}

TEST_F(AgentActionsStoreTest, FiltersByEveryField) {
  model::AgentAction sent = Make("d1", "sent");
  sent.sent = true;
  Create(sent);
  Create(Make("d1", "unsent"));
  model::AgentAction done = Make("d2", "done");
  done.sent = done.received = done.attempted = done.succeeded = true;
  Create(done);
  // Written by hand with a deletion time: agent actions are never soft-deleted, so listings
  // do not look at it.
  Insert("agentActions", Document{{"_id", "x1"},
                                  {"action", "a2"},
                                  {"actionVerb", "halt"},
                                  {"device", "d2"},
                                  {"log", "marked"},
                                  {"sent", false},
                                  {"received", false},
                                  {"attempted", false},
                                  {"succeeded", false},
                                  {"deletedAt", absl::Now()}});

  using Fill = void (*)(dao::AgentActionFilter&);
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can set just
    // the fields it needs.
    Fill fill;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"empty filter", [](dao::AgentActionFilter&) {}, {"sent", "unsent", "done", "marked"}},
      {"not sent", [](dao::AgentActionFilter& f) { f.sent = false; }, {"unsent", "marked"}},
      {"device and not sent",
       [](dao::AgentActionFilter& f) {
         f.device_id = "d1";
         f.sent = false;
       },
       {"unsent"}},
      {"action", [](dao::AgentActionFilter& f) { f.action_id = "a2"; }, {"marked"}},
      {"verb",
       [](dao::AgentActionFilter& f) { f.action_verb = "reboot"; },
       {"sent", "unsent", "done"}},
      {"received", [](dao::AgentActionFilter& f) { f.received = true; }, {"done"}},
      {"attempted", [](dao::AgentActionFilter& f) { f.attempted = true; }, {"done"}},
      {"succeeded false",
       [](dao::AgentActionFilter& f) { f.succeeded = false; },
       {"sent", "unsent", "marked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so conditions from one row do not carry over to the next.
    dao::AgentActionFilter filter;
    c.fill(filter);
    EXPECT_THAT(Logs(store_->FindAllWhere(filter)), UnorderedElementsAreArray(c.logs));
  }
  EXPECT_THAT(Logs(store_->FindAll()),
              UnorderedElementsAreArray({"sent", "unsent", "done", "marked"}));
}

TEST_F(AgentActionsStoreTest, UpdateReplacesAndDeleteRemoves) {
  model::AgentAction unknown = Make("d1", "x");
  unknown.id = "nope";
  EXPECT_THAT(store_->Update(unknown), IsNotFound());
  EXPECT_THAT(store_->DeleteByID("nope"), IsNotFound());
  EXPECT_EQ(Count("agentActions"), 0);

  const std::string id = Create(Make("d1", "first"));
  absl::StatusOr<model::AgentAction> stored = store_->FindByID(id);
  ASSERT_TRUE(stored.ok());
  stored->sent = true;
  stored->log = "second";
  // This changes the record in memory; the stored document still has d1 and "first" until an
  // update succeeds.
  stored->device_id = "d9";
  EXPECT_THAT(store_->Update(*stored), IsNotFound()) << "the reference check runs first";
  stored->device_id = "d2";
  ASSERT_TRUE(store_->Update(*stored).ok());
  absl::StatusOr<model::AgentAction> updated = store_->FindByID(id);
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated->sent);
  EXPECT_EQ(updated->log, "second");
  // Equality after a round trip needs support::Now to give a time no finer than the stored form
  // keeps.
  EXPECT_EQ(updated->updated_at, stored->updated_at);
  EXPECT_FALSE(updated->updated_at.IsZero());

  ASSERT_TRUE(store_->DeleteByID(id).ok());
  EXPECT_EQ(Count("agentActions"), 0);
  // The first delete removed the document, so a repeat is not-found, unlike a soft delete of an
  // action, which can be repeated.
  EXPECT_THAT(store_->DeleteByID(id), IsNotFound());
}

TEST_F(AgentActionsStoreTest, CreateMultipleStopsAtTheFirstFailure) {
  std::vector<model::AgentAction> none;
  ASSERT_TRUE(store_->CreateMultiple(none).ok());
  EXPECT_EQ(Count("agentActions"), 0);

  std::vector<model::AgentAction> batch = {Make("d1", "1"), Make("d2", "2"), Make("d1", "3")};
  // Lets one matching insert through and fails the next: "1" is stored and "2" fails. The failure
  // is then used up, so the second batch below can insert again.
  FailNext(Document{{"command", "insert"},
                    {"collection", "agentActions"},
                    {"code", 2},
                    {"skip", 1},
                    {"times", 1}});
  const absl::Status status = store_->CreateMultiple(batch);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(dao::IsErrNotFound(status));
  // The first stays stored; the third was never tried.
  EXPECT_THAT(Logs(store_->FindAll()), UnorderedElementsAreArray({"1"}));
  // Create fills an empty id before inserting, so an id that is still empty shows the third record
  // was not reached.
  EXPECT_TRUE(batch[2].id.empty());

  // Here the reference check stops the batch: "4" is stored, d9 is unknown, and "6" is not
  // reached. "1" is left from the first batch.
  std::vector<model::AgentAction> missing = {Make("d1", "4"), Make("d9", "5"), Make("d1", "6")};
  EXPECT_THAT(store_->CreateMultiple(missing), IsNotFound());
  EXPECT_THAT(Logs(store_->FindAll()), UnorderedElementsAreArray({"1", "4"}));
}

}  // namespace
}  // namespace vornal::mongo
