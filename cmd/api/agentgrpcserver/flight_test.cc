// The agent-identity rule over every call that names an agent, and the Flight service, in
// process.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/arrow_flight_server.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/stream_doubles.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/mongo/bson.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::agentgrpcserver {
namespace {

namespace flight = arrow::flight::protocol;
using testing::ExchangeStreamDouble;
using testing::HandshakeStreamDouble;
using testing::ServiceFixture;

// Runs the service and Flight calls directly on stream doubles, with two users who have distinct
// parts: alice creates the devices, and bob is the caller whose right to act for them is tried.
// GoogleTest builds a new fixture object for each test, so users, devices and counters do not
// carry over from one test to the next. Where a test makes f_.state or f_.devices fail, it clears
// that again before the next step that needs them.
class FlightAndIdentityTest : public ::testing::Test {
 protected:
  FlightAndIdentityTest() {
    f_.SeedDefaultSubscription();
    alice_ = f_.NewUser("alice");
    bob_ = f_.NewUser("bob");
  }

  // Plays the client's side of one handshake in a single thread: the request is queued before the
  // call, because nobody else could push it while Handshake runs. The responses are read after the
  // call has returned. An OK status without exactly one response is turned into an error, so a
  // caller that checks ok() may use the response directly.
  absl::StatusOr<flight::HandshakeResponse> Handshake(const std::string& payload,
                                                      const std::string& user,
                                                      const std::string& connection) {
    HandshakeStreamDouble stream(ServiceFixture::ContextOf(user, connection));
    flight::HandshakeRequest request;
    request.set_payload(payload);
    stream.in.Push(request);
    const absl::Status status = f_.flight->Handshake(stream);
    if (!status.ok()) return status;
    const std::vector<flight::HandshakeResponse> sent = stream.out.Sent();
    if (sent.size() != 1) return absl::InternalError("not one response");
    return sent[0];
  }

  // Declared before the user ids, so it is already constructed when the constructor body asks it
  // for users.
  ServiceFixture f_;
  std::string alice_;
  std::string bob_;
};

// Crosses eight calls with five relations between bob and the device, which makes 40 cases. Each
// case has its own device, agent id and MAC address, so an earlier case cannot supply the match
// for a later one. A new call that names an agent belongs in the ops table; the loop then tries it
// against every relation.
TEST_F(FlightAndIdentityTest, TheRuleHoldsForEveryCallThatNamesAnAgent) {
  struct Relation {
    const char* name;
    // Makes the device's owners; alice always creates it.
    std::function<void(model::Device&)> own;
    // Whether bob's call must be served; false means it must be refused with PermissionDenied and
    // leave the device as it was.
    bool allowed;
  };
  const Relation relations[] = {
      {"unrelated caller", [](model::Device&) {}, false},
      {"owner user", [this](model::Device& d) { d.owner_user_id = bob_; }, true},
      {"owner of the owning group",
       [this](model::Device& d) {
         // Bob is not named on the device itself here: the rule has to follow owner_group_id to
         // the group and find him as its owner. The id is read after Create, as nothing here sets
         // it beforehand.
         model::Group group;
         group.name = "g";
         group.owner_user_id = bob_;
         group.created_by_user_id = bob_;
         EXPECT_TRUE(f_.groups->Create(group).ok());
         d.owner_group_id = group.id;
       },
       true},
      {"member of the owning group",
       [this](model::Device& d) {
         // The counterpart of the case above: alice owns the group and bob is only listed as a
         // member. Belonging to the owning group is not enough to act for its device, so refusal
         // is expected.
         model::Group group;
         group.name = "g";
         group.owner_user_id = alice_;
         group.member_user_ids = {bob_};
         group.created_by_user_id = alice_;
         EXPECT_TRUE(f_.groups->Create(group).ok());
         d.owner_group_id = group.id;
       },
       false},
      {"owner of the owning team",
       [this](model::Device& d) {
         model::Team team;
         team.name = "t";
         team.owner_user_id = bob_;
         team.created_by_user_id = bob_;
         EXPECT_TRUE(f_.teams->Create(team).ok());
         d.owner_team_id = team.id;
       },
       true},
  };

  // One call under test, always made as bob. It does its own setup, such as storing a
  // configuration or an action, and reduces the outcome to a status so that unary and streaming
  // calls can be judged alike.
  struct Op {
    const char* name;
    // The call by bob for the agent `agent` of the device `device` with MAC `mac`.
    std::function<absl::Status(const model::Device& device, const std::string& mac)> call;
  };
  const Op ops[] = {
      {"Startup by agent",
       [this](const model::Device& d, const std::string&) {
         grpc::CallContext ctx = ServiceFixture::ContextOf(bob_);
         agent::v1::StartupRequest request;
         // Only the agent id is sent, so the device cannot have been matched through a MAC
         // address.
         request.set_agent_id(d.agent_id);
         return f_.service->Startup(ctx, request).status();
       }},
      {"Startup by MAC",
       [this](const model::Device&, const std::string& mac) {
         grpc::CallContext ctx = ServiceFixture::ContextOf(bob_);
         agent::v1::StartupRequest request;
         // Without an agent id the lookup goes by MAC address, which shows that the rule also
         // holds on that path.
         request.add_mac_addrs(mac);
         return f_.service->Startup(ctx, request).status();
       }},
      {"GetConfig",
       [this](const model::Device& d, const std::string&) {
         // The configuration is stored under the device's agent id, but the device's config_id
         // stays empty. The check after a refusal relies on that: an id found there would have to
         // come from the call.
         model::Config config;
         config.agent_id = d.agent_id;
         config.hash = *config.ComputeHash();
         EXPECT_TRUE(f_.configs->Create(config).ok());
         grpc::CallContext ctx = ServiceFixture::ContextOf(bob_);
         agent::v1::GetConfigRequest request;
         request.set_id(config.id);
         return f_.service->GetConfig(ctx, request).status();
       }},
      {"GetConfigStream",
       [this](const model::Device& d, const std::string&) {
         testing::ConfigStreamDouble stream(ServiceFixture::ContextOf(bob_));
         agent::v1::CheckRequest request;
         request.set_agent_id(d.agent_id);
         // Written by the call's thread and read only after join, so it needs no lock; the flag
         // beside it is polled while the thread runs and is therefore atomic.
         absl::Status status;
         std::atomic<bool> finished{false};
         std::thread call([this, &stream, &request, &status, &finished] {
           status = f_.service->GetConfigStream(request, stream);
           finished.store(true);
         });
         // Served: the first configuration comes, then the call is ended; refused: it ends.
         bool sent = false;
         // Polls in steps of 20 ms for up to ten seconds, and leaves early once a configuration
         // has been sent or the call has returned by itself.
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (!finished.load() && !sent && std::chrono::steady_clock::now() < until) {
           sent = stream.out.WaitFor(1, std::chrono::milliseconds(20));
         }
         // A served stream stays open, so it is cancelled to let join return.
         if (sent) stream.Context().Cancel(absl::CancelledError("done"));
         call.join();
         // The status of a served call reflects the test's own cancellation, so it is replaced by
         // OK; only a call that sent nothing reports its real status.
         if (sent) return absl::OkStatus();
         return status;
       }},
      {"Check",
       [this](const model::Device& d, const std::string&) {
         grpc::CallContext ctx = ServiceFixture::ContextOf(bob_);
         agent::v1::CheckRequest request;
         request.set_agent_id(d.agent_id);
         return f_.service->Check(ctx, request).status();
       }},
      {"UpdateAgentAction",
       [this](const model::Device& d, const std::string&) {
         // Keeps the digits that make the agent id unique: "identity100000000001" gives
         // "actntity100000000001", again 20 characters.
         const std::string id = "act" + d.agent_id.substr(3);
         // Written straight to the collection, with the device id as the only link to the agent.
         // The request below carries just the action's id and a log text, so the rule can reach
         // the device only through this record.
         EXPECT_TRUE(f_.db->GetCollection("agentActions")
                         .InsertOne(mongo::Document{{"_id", id},
                                                    {"actionVerb", "reboot"},
                                                    {"device", d.id},
                                                    {"createdAt", absl::Now()},
                                                    {"updatedAt", absl::Now()}})
                         .ok());
         grpc::CallContext ctx = ServiceFixture::ContextOf(bob_);
         agent::v1::UpdateAgentActionRequest request;
         request.mutable_agent_action()->set_id(id);
         request.mutable_agent_action()->set_log("ran");
         return f_.service->UpdateAgentAction(ctx, request).status();
       }},
      {"Handshake",
       [this](const model::Device&, const std::string& mac) {
         // For the first relation n is 31 here, so the payload reads
         // {"ether":{"eth0":"dd:00:00:00:00:1f"}}. It names no agent; the match is by MAC address.
         return Handshake("{\"ether\":{\"eth0\":\"" + mac + "\"}}", bob_, "").status();
       }},
      {"DoExchange on the connection of the agent's handshake",
       [this](const model::Device& d, const std::string&) {
         const std::string connection = "conn-" + d.agent_id;
         // Stands in for an earlier handshake by tying the connection to the agent. It goes
         // through real_state so that this setup stays out of the count on f_.state, which is
         // compared after a refusal.
         EXPECT_TRUE(f_.real_state->RenewAgentIsOnline(connection, d.agent_id).ok());
         ExchangeStreamDouble stream(ServiceFixture::ContextOf(bob_, connection));
         // The input is ended beforehand because DoExchange runs on this thread; a served exchange
         // then finds the end of its input and returns.
         stream.in.Close();
         return f_.flight->DoExchange(stream);
       }},
  };

  int n = 0;
  for (const Op& op : ops) {
    for (const Relation& relation : relations) {
      SCOPED_TRACE(std::string(op.name) + ", " + relation.name);
      // Counts from 1 across both loops. The last case has n = 40, which gives the agent
      // "identity100000000040" and the MAC address dd:00:00:00:00:28.
      ++n;
      const std::string agent_id = absl::StrCat("identity", 100000000000 + n);
      const std::string mac = absl::StrFormat("dd:00:00:00:%02x:%02x", n / 256, n % 256);
      model::Device device;
      device.name = "d";
      device.created_by_user_id = alice_;
      device.agent_id = agent_id;
      device.mac_addrs = {mac};
      // Must run before Create, so that the owner ids are stored with the device.
      relation.own(device);
      ASSERT_TRUE(f_.cached_devices->Create(device).ok());
      // Taken after the device's setup and right before the call, so that any difference is the
      // call's doing.
      const int renewals = f_.state->renewals.load();
      const absl::Status status = op.call(device, mac);
      if (relation.allowed) {
        EXPECT_TRUE(status.ok()) << status;
      } else {
        // The code and the text are the same for every call, whichever way the device was found.
        EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << status;
        EXPECT_EQ(status.message(), "No permission to access this record");
        EXPECT_EQ(f_.state->renewals.load(), renewals) << "nothing renewed";
        // Read back from the store: the device began without a configuration, and a start-up
        // generates one only after the rule has passed. An empty config_id therefore shows that
        // the refusal came first.
        const model::Device after = f_.Stored(device.id);
        EXPECT_EQ(after.config_id, "") << "nothing generated";
      }
    }
  }

  // An agent that no device carries is not the rule's to refuse.
  grpc::CallContext ctx = ServiceFixture::ContextOf(bob_);
  // The unknown id falls through to the MAC lookup, and with no addresses to match the start-up
  // creates a device for bob instead of refusing him.
  agent::v1::StartupRequest startup;
  startup.set_agent_id("nobodysagent00000001");
  EXPECT_TRUE(f_.service->Startup(ctx, startup).ok());
  // A configuration whose agent has no device: there is no owner to check against, so GetConfig
  // hands it out.
  model::Config orphan;
  orphan.agent_id = "nobodysagent00000002";
  orphan.hash = *orphan.ComputeHash();
  ASSERT_TRUE(f_.configs->Create(orphan).ok());
  agent::v1::GetConfigRequest get;
  get.set_id(orphan.id);
  EXPECT_TRUE(f_.service->GetConfig(ctx, get).ok());
  // The same for an exchange: the connection leads to an agent id, but no device carries it.
  EXPECT_TRUE(f_.real_state->RenewAgentIsOnline("conn-orphan", "nobodysagent00000003").ok());
  ExchangeStreamDouble stream(ServiceFixture::ContextOf(bob_, "conn-orphan"));
  stream.in.Close();
  EXPECT_TRUE(f_.flight->DoExchange(stream).ok());
}

// Follows one device through its handshakes: the first creates it, the second finds it again, and
// handshakes without addresses match nothing.
TEST_F(FlightAndIdentityTest, TheHandshakeMatchesOrCreatesAndAnswersTheAgent) {
  // The "other" member is not one the handshake uses; its presence must not cause a refusal.
  const std::string payload =
      R"({"hostname":"edge-1","ether":{"eth0":"ee:00:00:00:00:01"},"inet":{"eth0":"10.1.1.1"},)"
      R"("other":[1,2]})";
  const absl::StatusOr<flight::HandshakeResponse> first = Handshake(payload, alice_, "conn-a");
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->protocol_version(), 0u);
  const std::string& answer = first->payload();
  // The text around the id is 14 characters long and the id adds 20, so the answer has 34. The id
  // starts at offset 12, right after {"agentID":" and is cut out there.
  ASSERT_EQ(answer.size(), std::string(R"({"agentID":""})").size() + 20) << answer;
  const std::string agent_id = answer.substr(12, 20);
  EXPECT_EQ(answer, R"({"agentID":")" + agent_id + R"("})");
  const absl::StatusOr<model::Device> device = f_.cached_devices->FindByAgentID(agent_id);
  ASSERT_TRUE(device.ok()) << device.status();
  EXPECT_EQ(device->name, "edge-1");
  EXPECT_EQ(device->last_ip_addr, "10.1.1.1");
  EXPECT_THAT(device->mac_addrs, ::testing::ElementsAre("ee:00:00:00:00:01"));
  EXPECT_EQ(device->created_by_user_id, alice_);
  // A new device gets its configuration within the same call, not at a later start-up.
  EXPECT_FALSE(device->config_id.empty());
  // The handshake also leaves the agent recorded under its connection, which is how a later
  // DoExchange learns whom it serves.
  EXPECT_EQ(f_.real_state->GetOnlineAgentIDByConnectionID("conn-a").value(), agent_id);

  // Host name, interface name and connection all differ from the first time; only the MAC address
  // is the same. The identical answer shows that the address alone decides the match.
  const absl::StatusOr<flight::HandshakeResponse> again =
      Handshake(R"({"ether":{"wlan0":"ee:00:00:00:00:01"}})", alice_, "conn-b");
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->payload(), answer);

  // Without addresses nothing matches: a new device each time.
  const absl::StatusOr<flight::HandshakeResponse> bare1 = Handshake("{}", alice_, "conn-c");
  // Null counts as absent for the two address maps, so this payload is accepted just like the
  // empty object.
  const absl::StatusOr<flight::HandshakeResponse> bare2 =
      Handshake(R"({"ether":null,"inet":null})", alice_, "conn-d");
  ASSERT_TRUE(bare1.ok() && bare2.ok());
  EXPECT_NE(bare1->payload(), bare2->payload());
}

// Separates bad input from a failing store: a malformed payload must be refused without touching
// the devices, while a store error is reported only after the lookup was tried.
TEST_F(FlightAndIdentityTest, PayloadsOfTheWrongShapeAreRefusedBeforeAnyStoreCall) {
  // Covers empty and non-JSON text, a top level that is not an object, and members of the wrong
  // type. A null host name is refused although a null "ether" or "inet" is accepted.
  const char* payloads[] = {
      "",
      "not json",
      "[]",
      R"({"hostname":5})",
      R"({"hostname":null})",
      R"({"ether":["x"]})",
      R"({"inet":{"eth0":1}})",
      R"({"ether":"aa"})",
      R"("text")",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    // An unchanged count of device calls proves that the payload was refused while being parsed,
    // before any lookup or creation.
    const int calls = f_.devices->calls.load();
    const absl::StatusOr<flight::HandshakeResponse> response = Handshake(payload, alice_, "c");
    EXPECT_EQ(response.status().code(), absl::StatusCode::kInvalidArgument) << response.status();
    EXPECT_EQ(f_.devices->calls.load(), calls);
  }

  // Only the MAC lookup is made to fail. The start-up code turns Unavailable into Internal and
  // keeps the message; the handshake then answers InvalidArgument with that inner status spelled
  // out in its text, so the original code survives only there.
  f_.devices->fail = {absl::UnavailableError("store down"), {"FindByMacAddr"}};
  const absl::StatusOr<flight::HandshakeResponse> failed =
      Handshake(R"({"ether":{"eth0":"ee:00:00:00:00:09"}})", alice_, "c");
  f_.devices->fail = {};
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(failed.status().message(), "rpc error: code = Internal desc = store down");

  // The stream ends with an error before any request arrives, and the handshake passes that
  // error's code on instead of treating it as a bad payload.
  HandshakeStreamDouble closed(ServiceFixture::ContextOf(alice_));
  closed.in.Close(absl::UnavailableError("gone"));
  EXPECT_EQ(f_.flight->Handshake(closed).code(), absl::StatusCode::kUnavailable);
}

// Takes DoExchange through four situations: a connection with an agent, one without, a renewal
// that fails, and a lookup that fails. The first three run on a thread of their own because the
// call lasts until its input ends or its loop stops.
TEST_F(FlightAndIdentityTest, TheExchangeRenewsTheAgentOfItsConnectionAndLogsWhatItGets) {
  // Raised so that the messages checked below are captured, and put back to kInfo at the end of
  // the test.
  log::SetLevel(log::Level::kDebug);
  log::CapturedLog captured;
  const absl::StatusOr<flight::HandshakeResponse> shake =
      Handshake(R"({"ether":{"eth0":"ee:00:00:00:00:21"}})", alice_, "conn-x");
  ASSERT_TRUE(shake.ok()) << shake.status();

  ExchangeStreamDouble stream(ServiceFixture::ContextOf(alice_, "conn-x"));
  // Read after the handshake, so only renewals made during the exchange count.
  const int renewals = f_.state->renewals.load();
  absl::Status status = absl::UnknownError("running");
  std::thread call([this, &stream, &status] { status = f_.flight->DoExchange(stream); });
  flight::FlightData data;
  data.set_data_body("abc");
  stream.in.Push(data);
  // Leaves the exchange open long enough for at least one renewal. The number depends on timing,
  // which is why the check below asks for a minimum and not an exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stream.in.Close();
  call.join();
  // The end of the input is logged as a failed receive, yet the call itself ends with OK.
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_GE(f_.state->renewals.load(), renewals + 1);
  EXPECT_TRUE(captured.Contains("got flight data"));
  EXPECT_TRUE(captured.Contains("data_body: \\\"abc\\\"") || captured.Contains("abc"));
  EXPECT_TRUE(captured.Contains("Failed receiving; terminating run loop"));

  // A connection without an agent: the loop runs, nothing is renewed.
  ExchangeStreamDouble fresh(ServiceFixture::ContextOf(alice_, "conn-none"));
  const int before = f_.state->renewals.load();
  std::thread fresh_call([this, &fresh, &status] { status = f_.flight->DoExchange(fresh); });
  fresh.in.Push(data);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  fresh.in.Close();
  fresh_call.join();
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(f_.state->renewals.load(), before);
  EXPECT_FALSE(f_.Online(""));

  // A failed renewal ends the loop after the next message.
  ExchangeStreamDouble failing(ServiceFixture::ContextOf(alice_, "conn-x"));
  std::thread failing_call([this, &failing, &status] { status = f_.flight->DoExchange(failing); });
  f_.state->fail = {absl::UnavailableError("redis down"), {"RenewAgentIsOnline"}};
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  failing.in.Push(data);
  failing_call.join();
  f_.state->fail = {};
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(failing.in.taken(), 1);
  EXPECT_TRUE(captured.Contains("Failed refreshing agent online status"));

  // The connection's agent cannot be looked up.
  f_.state->fail = {absl::UnavailableError("redis down"), {"GetOnlineAgentIDByConnectionID"}};
  ExchangeStreamDouble broken(ServiceFixture::ContextOf(alice_, "conn-x"));
  const absl::Status lookup = f_.flight->DoExchange(broken);
  f_.state->fail = {};
  EXPECT_EQ(lookup.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(lookup.message(), "redis down");
  log::SetLevel(log::Level::kInfo);
}

// Each stream double implements just what its call needs to compile; the point is that all seven
// calls answer Unimplemented with the same text.
TEST_F(FlightAndIdentityTest, TheOtherSevenAnswerNIY) {
  grpc::CallContext ctx = ServiceFixture::ContextOf(alice_);
  std::vector<absl::Status> answers;
  answers.push_back(f_.flight->GetFlightInfo(ctx, flight::FlightDescriptor()).status());
  answers.push_back(f_.flight->GetSchema(ctx, flight::FlightDescriptor()).status());
  struct ListFlights : testing::StreamDouble<flight::FlightService_ListFlightsServer> {
    using StreamDouble::StreamDouble;
    absl::Status Send(const flight::FlightInfo&) override { return absl::OkStatus(); }
  } flights(ctx);
  answers.push_back(f_.flight->ListFlights(flight::Criteria(), flights));
  struct DoGet : testing::StreamDouble<flight::FlightService_DoGetServer> {
    using StreamDouble::StreamDouble;
    absl::Status Send(const flight::FlightData&) override { return absl::OkStatus(); }
  } get(ctx);
  answers.push_back(f_.flight->DoGet(flight::Ticket(), get));
  struct DoPut : testing::StreamDouble<flight::FlightService_DoPutServer> {
    using StreamDouble::StreamDouble;
    // Reading would mark the test as failed: DoPut has to refuse without taking anything from the
    // client's stream.
    absl::StatusOr<flight::FlightData> Recv() override {
      ADD_FAILURE() << "read";
      return absl::InternalError("read");
    }
    absl::Status Send(const flight::PutResult&) override { return absl::OkStatus(); }
  } put(ctx);
  answers.push_back(f_.flight->DoPut(put));
  struct DoAction : testing::StreamDouble<flight::FlightService_DoActionServer> {
    using StreamDouble::StreamDouble;
    absl::Status Send(const flight::Result&) override { return absl::OkStatus(); }
  } action(ctx);
  answers.push_back(f_.flight->DoAction(flight::Action(), action));
  struct ListActions : testing::StreamDouble<flight::FlightService_ListActionsServer> {
    using StreamDouble::StreamDouble;
    absl::Status Send(const flight::ActionType&) override { return absl::OkStatus(); }
  } actions(ctx);
  answers.push_back(f_.flight->ListActions(flight::Empty(), actions));
  for (const absl::Status& answer : answers) {
    EXPECT_EQ(answer.code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(answer.message(), "NIY");
  }
}

}  // namespace
}  // namespace vornal::agentgrpcserver
