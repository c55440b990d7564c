// Check-in and agent actions in process.

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/agent_action_filter.h"
#include "cmd/api/storage/model/agent_action.h"
#include "cmd/api/storage/mongo/bson.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::agentgrpcserver {
namespace {

using ::testing::ElementsAre;
using testing::ServiceFixture;
using ::testing::UnorderedElementsAre;

// Drives Check and UpdateAgentAction on a real service object, with alice as the caller. Tests put
// actions straight into the collection, call the service, then read the stored action back to see
// what the call changed.
class CheckinTest : public ::testing::Test {
 protected:
  CheckinTest() {
    user_ = f_.NewUser("alice");
    // The catalogue entry that the actions written by PutAction refer to.
    const absl::Status status = f_.db->GetCollection("actions").InsertOne(
        mongo::Document{{"_id", "catalogued1"}, {"verb", "reboot"}, {"createdAt", absl::Now()}});
    EXPECT_TRUE(status.ok()) << status;
  }

  // An unsent action for `device_id`, written straight into the collection (the device need
  // not be stored).
  std::string PutAction(const std::string& id, const std::string& device_id) {
    // The report fields start out set (received, attempted, a log, metadata), so that a test can
    // tell a field that was left alone from one that was cleared or never copied.
    const absl::Status status = f_.db->GetCollection("agentActions")
                                    .InsertOne(mongo::Document{
                                        {"_id", id},
                                        {"action", "catalogued1"},
                                        {"actionVerb", "reboot"},
                                        {"attempted", true},
                                        {"device", device_id},
                                        {"log", "old log"},
                                        {"metadata", mongo::Document{{"delay", "5"}}},
                                        {"received", true},
                                        {"sent", false},
                                        {"succeeded", false},
                                        {"createdAt", absl::Now()},
                                        {"updatedAt", absl::Now()},
                                    });
    EXPECT_TRUE(status.ok()) << status;
    return id;
  }

  // Reads through the real store, past the double that injects failures. A failed read is reported
  // and yields a default action, so the test goes on to its other expectations instead of
  // dereferencing an error.
  model::AgentAction StoredAction(const std::string& id) {
    absl::StatusOr<model::AgentAction> action = f_.real_agent_actions->FindByID(id);
    EXPECT_TRUE(action.ok()) << action.status();
    return action.ok() ? *action : model::AgentAction();
  }

  absl::StatusOr<agent::v1::CheckResponse> Check(const std::string& agent_id) {
    grpc::CallContext ctx = ServiceFixture::ContextOf(user_);
    agent::v1::CheckRequest request;
    request.set_agent_id(agent_id);
    return f_.service->Check(ctx, request);
  }

  ServiceFixture f_;
  std::string user_;
};

// The store's "not found" reaches the agent under the code Unknown, not NotFound. The lookup fails
// before the renewal, so an agent id without a device does not appear online.
TEST_F(CheckinTest, AnUnknownAgentIsUnknownNotFoundAndNotMarked) {
  const absl::StatusOr<agent::v1::CheckResponse> response = Check("nosuchagent000000001");
  EXPECT_EQ(response.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(response.status().message(), "not found");
  EXPECT_FALSE(f_.Online("nosuchagent000000001"));
}

// Two of the three actions belong to the device. The first check returns both and marks them; the
// second finds nothing unsent.
TEST_F(CheckinTest, ActionsAreHandedOutOnceWithOnlyWhatTheAgentNeeds) {
  const model::Device device = f_.NewDevice(user_, {}, "checkagent0000000001");
  PutAction("action00000000000001", device.id);
  PutAction("action00000000000002", device.id);
  // Another device's action: it shows that the listing is narrowed by device and that the marking
  // does not spill over.
  PutAction("action00000000000003", "someotherdevice00001");

  const absl::StatusOr<agent::v1::CheckResponse> first = Check(device.agent_id);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->config_id(), "") << "a device without configuration";
  ASSERT_EQ(first->actions_size(), 2);
  // The ids are gathered and compared without regard to order, since Check passes on whatever
  // order the store lists them in.
  std::vector<std::string> ids;
  for (const agent::v1::AgentAction& action : first->actions()) {
    ids.push_back(action.id());
    EXPECT_EQ(action.action_id(), "catalogued1");
    EXPECT_EQ(action.action_verb(), "reboot");
    EXPECT_EQ(action.metadata().at("delay"), "5");
    // The stored action has received and attempted set and a log of "old log". Their defaults here
    // show that Check leaves them out of the answer.
    EXPECT_FALSE(action.received());
    EXPECT_FALSE(action.attempted());
    EXPECT_EQ(action.log(), "");
  }
  EXPECT_THAT(ids, UnorderedElementsAre("action00000000000001", "action00000000000002"));
  EXPECT_TRUE(StoredAction("action00000000000001").sent);
  EXPECT_FALSE(StoredAction("action00000000000003").sent);
  EXPECT_TRUE(f_.Online(device.agent_id));

  const absl::StatusOr<agent::v1::CheckResponse> second = Check(device.agent_id);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->actions_size(), 0);
}

// Covers what goes wrong after the caller is admitted: an action that cannot be marked and a
// listing that fails. Both are logged, and the check still succeeds.
TEST_F(CheckinTest, ADeletedDeviceIsServedAndAFailedMarkingHandsTheActionOutAgain) {
  model::Device device = f_.NewDevice(user_, {}, "checkagent0000000011");
  ASSERT_TRUE(f_.reconfigurer->ReconfigureDevice(device).status.ok());
  // Read again because the reconfiguration stored a configuration id, which the answer is compared
  // with below.
  device = f_.Stored(device.id);
  ASSERT_TRUE(f_.cached_devices->DeleteSoftlyByID(device.id, user_).ok());
  PutAction("action00000000000011", device.id);
  PutAction("action00000000000012", device.id);

  log::CapturedLog captured;
  // The double refuses the update of this one action. Both actions are still in the first answer,
  // which is built before the marking starts.
  f_.agent_actions->fail_update_of = "action00000000000011";
  const absl::StatusOr<agent::v1::CheckResponse> first = Check(device.agent_id);
  f_.agent_actions->fail_update_of.clear();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->config_id(), device.config_id);
  EXPECT_EQ(first->actions_size(), 2);
  EXPECT_TRUE(captured.Contains("Failed saving updated agent action"));

  const absl::StatusOr<agent::v1::CheckResponse> second = Check(device.agent_id);
  ASSERT_TRUE(second.ok()) << second.status();
  // Action 12 was marked by the first check and stays away; action 11 is still unsent and is
  // handed out a second time, now with a marking that succeeds.
  ASSERT_EQ(second->actions_size(), 1);
  EXPECT_EQ(second->actions(0).id(), "action00000000000011");

  // A failed listing answers no actions, and still renews.
  f_.agent_actions->fail = {absl::UnavailableError("down"), {"FindAllWhere"}};
  const absl::StatusOr<agent::v1::CheckResponse> third = Check(device.agent_id);
  f_.agent_actions->fail = {};
  ASSERT_TRUE(third.ok()) << third.status();
  EXPECT_EQ(third->actions_size(), 0);
  // The second check left nothing unsent, so an empty third answer alone would prove little. The
  // log line shows that the listing really failed.
  EXPECT_TRUE(captured.Contains("Failed looking up unsent agent actions"));
}

// The agent's report may change metadata, received, attempted, succeeded and log. What the action
// is, which device it belongs to and whether it was sent stay as stored.
TEST_F(CheckinTest, UpdatesCopyTheReportAndNothingElse) {
  const model::Device device = f_.NewDevice(user_, {}, "actionagent000000001");
  PutAction("action00000000000021", device.id);
  PutAction("action00000000000022", "unstoreddevice000001");
  grpc::CallContext ctx = ServiceFixture::ContextOf(user_);

  agent::v1::UpdateAgentActionRequest request;
  // Points into the request, so the later edits through it change what the next calls send.
  agent::v1::AgentAction* report = request.mutable_agent_action();
  report->set_id("action00000000000021");
  // Values that differ from the stored ones, so that copying them by mistake would show in the
  // expectations below.
  report->set_action_id("forged");
  report->set_action_verb("forged");
  report->set_received(false);
  report->set_attempted(true);
  report->set_succeeded(true);
  report->set_log("done");
  const absl::StatusOr<agent::v1::AckResponse> updated =
      f_.service->UpdateAgentAction(ctx, request);
  ASSERT_TRUE(updated.ok()) << updated.status();
  model::AgentAction stored = StoredAction("action00000000000021");
  // The stored metadata was delay = 5 and the report carries none: the map is replaced as a whole,
  // not merged key by key.
  EXPECT_TRUE(stored.metadata.empty()) << "an empty map clears the metadata";
  EXPECT_FALSE(stored.received);
  EXPECT_TRUE(stored.attempted);
  EXPECT_TRUE(stored.succeeded);
  EXPECT_EQ(stored.log, "done");
  EXPECT_EQ(stored.action_id, "catalogued1");
  EXPECT_EQ(stored.action_verb, "reboot");
  EXPECT_EQ(stored.device_id, device.id);
  // Reporting on an action does not mark it as handed out; that is left to Check.
  EXPECT_FALSE(stored.sent);

  (*report->mutable_metadata())["exit"] = "0";
  ASSERT_TRUE(f_.service->UpdateAgentAction(ctx, request).ok());
  EXPECT_THAT(StoredAction("action00000000000021").metadata,
              ElementsAre(std::pair<const std::string, std::string>("exit", "0")));

  // The rule has no device to ask about an action whose device is gone; the store's reference
  // check is what refuses the write then.
  report->set_id("action00000000000022");
  const absl::StatusOr<agent::v1::AckResponse> orphan = f_.service->UpdateAgentAction(ctx, request);
  EXPECT_EQ(orphan.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(orphan.status().message(), "Failed updating agent action");

  struct Case {
    const char* name;
    agent::v1::UpdateAgentActionRequest request;
  };
  agent::v1::UpdateAgentActionRequest unknown;
  unknown.mutable_agent_action()->set_id("nosuchaction00000001");
  // A request without an action has an empty id and ends like an unknown one, at the load. Its
  // message differs from that of a failed write, which tells the two steps apart.
  for (const Case& c : {Case{"unknown action", unknown}, Case{"no action", {}}}) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<agent::v1::AckResponse> response =
        f_.service->UpdateAgentAction(ctx, c.request);
    EXPECT_EQ(response.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(response.status().message(), "Failed loading agent action for update");
  }

  // Back to the action whose device is stored, since the report still names the orphan. The load
  // now succeeds, and the refusal comes from the injected update failure.
  report->set_id("action00000000000021");
  f_.agent_actions->fail = {absl::UnavailableError("down"), {"Update"}};
  const absl::StatusOr<agent::v1::AckResponse> refused =
      f_.service->UpdateAgentAction(ctx, request);
  f_.agent_actions->fail = {};
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(refused.status().message(), "Failed updating agent action");
}

}  // namespace
}  // namespace vornal::agentgrpcserver
