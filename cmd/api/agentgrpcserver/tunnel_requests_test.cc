// Requests to agents in process, over the shared Redis, with the process's message ids
// known in advance so that a test can answer under the reply key a request will read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "gtest/gtest.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/grpc/status_trailers.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;

// What a subscriber of one outbox channel received.
class OutboxListener {
 public:
  // The callback holds a pointer to this object and runs outside the test's own thread, so the
  // payloads are kept under a lock and the listener must stay where it was built. Redis keeps no
  // published message for later subscribers: build the listener before the call whose publication
  // it should see.
  OutboxListener(redis::Client& redis, const std::string& agent_id) {
    subscription_ = redis.subscriber()
                        .Subscribe(TunnelOutboxChannel(agent_id),
                                   [this](const redis::Message& m) {
                                     const std::lock_guard<std::mutex> lock(mutex_);
                                     received_.push_back(m.payload);
                                   })
                        .value();
  }
  // Returns a copy made under the lock, so a test can inspect it while further messages arrive.
  std::vector<std::string> Received() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
  // Declared last and so destroyed first, while the mutex and the vector that its callback uses
  // still exist.
  redis::Subscription subscription_;
};

// Each test gets a new fixture, and with it the same prefix and a counter at its start: the first
// request of every test has the id (0x5a5a5a << 40) | 1. Only the agent id keeps the reply keys of
// different tests apart in the shared Redis.
class TunnelRequestsTest : public ::testing::Test {
 protected:
  TunnelRequestsTest() : ids_(0x5a5a5a), f_(2, {}, nullptr, &ids_) {}

  // Stores `reply` (canonical JSON) as the answer to the request the next call will make.
  void AnswerNext(const std::string& agent_id, const std::string& json) {
    // Written without the awaited mark that a tunnel's reply needs. TunnelSendRecv then marks the
    // key with SET NX, which leaves an existing value alone, so its first read finds this answer.
    // Peek() names the right key only as long as no other id is taken before the request.
    ASSERT_TRUE(f_.redis->Set(TunnelReplyKey(agent_id, ids_.Peek()), json, absl::Seconds(2)).ok());
  }

  // Declared before the fixture, which is given its address: it is built first and destroyed last.
  TunnelIds ids_;
  ServiceFixture f_;
  const std::string agent_ = mongo::NewRecordID();
};

// Calling the mutable accessor is enough to select this payload, even with no field set in it. The
// id is left for TunnelSendRecv to fill in.
agent::v1::TunnelServerToAgent FindBusses() {
  agent::v1::TunnelServerToAgent request;
  request.mutable_i2c_find_busses_request();
  return request;
}

TEST_F(TunnelRequestsTest, AStoredReplyIsFoundAtTheFirstReadAndStaysAtItsKey) {
  // Read before the call, which takes this id and moves Peek() on to the next.
  const std::uint64_t next = ids_.Peek();
  AnswerNext(agent_, R"({"i2cFindBussesResponse":{"adapters":[{"nr":1,"name":"i2c-1"}]}})");
  OutboxListener outbox(*f_.redis, agent_);
  agent::v1::TunnelServerToAgent request = FindBusses();
  agent::v1::TunnelAgentToServer reply;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(f_.service->TunnelSendRecv(agent_, request, reply).ok());
  // Under the 200 ms of a second read, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(180));
  // TunnelSendRecv takes the request by reference and writes the id into it.
  EXPECT_EQ(request.id(), next) << "the caller's request keeps its id";
  ASSERT_EQ(reply.i2c_find_busses_response().adapters_size(), 1);
  EXPECT_EQ(reply.i2c_find_busses_response().adapters(0).name(), "i2c-1");
  // Only read: the key lives out its lifetime.
  const redis::Reply ttl = f_.redis->Do({"PTTL", TunnelReplyKey(agent_, next)}).value();
  // PTTL answers -2 for a missing key and -1 for one without expiry, so a positive value shows
  // both that the reply is still there and that it will expire.
  EXPECT_GT(ttl.integer(), 0);

  // The publication arrives on its own time, possibly after the call has returned, so it is polled
  // for: 100 rounds of 10 ms, about a second at most.
  const std::string published = [&outbox] {
    for (int i = 0; i < 100 && outbox.Received().empty(); ++i) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    return outbox.Received().empty() ? std::string() : outbox.Received()[0];
  }();
  const absl::StatusOr<agent::v1::TunnelServerToAgent> sent =
      agent::v1::TunnelServerToAgentFromJson(published);
  ASSERT_TRUE(sent.ok()) << published;
  EXPECT_EQ(sent->id(), next);
  EXPECT_TRUE(sent->has_i2c_find_busses_request());
}

// Runs each stored reply through the whole read path: decoding, then AgentStatus() for an error
// payload. Code 5 maps to NotFound, a missing code counts as 0 and gives a plain OK without its
// message, and 99 lies outside 1 to 16, so it becomes Unknown but keeps its message and marker.
TEST_F(TunnelRequestsTest, AnswersAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::string stored;
    absl::StatusCode code;
    std::string message;
    bool agent_status;
  };
  const Case cases[] = {
      {"an agent's error", R"({"error":{"code":5,"message":"no bus"}})",
       absl::StatusCode::kNotFound, "no bus", true},
      {"an agent's error with code OK", R"({"error":{"message":"fine"}})", absl::StatusCode::kOk,
       "", false},
      {"a code gRPC lacks", R"({"error":{"code":99,"message":"odd"}})", absl::StatusCode::kUnknown,
       "odd", true},
      {"another kind of reply", R"({"noopResponse":{}})", absl::StatusCode::kOk, "", false},
      // The decoder's error as it is: the prefix stays in the log line.
      {"garbage", "not json", absl::StatusCode::kUnknown,
       std::string(agent::v1::TunnelAgentToServerFromJson("not json").status().message()), false},
      {"an unknown field", R"({"noSuchField":1})", absl::StatusCode::kUnknown,
       std::string(
           agent::v1::TunnelAgentToServerFromJson(R"({"noSuchField":1})").status().message()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round's call takes one id, so this key is new every time and the previous round's
    // reply, still alive in Redis, is not read again.
    AnswerNext(agent_, c.stored);
    agent::v1::TunnelServerToAgent request = FindBusses();
    agent::v1::TunnelAgentToServer reply;
    const absl::Status status = f_.service->TunnelSendRecv(agent_, request, reply);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(IsAgentStatus(status), c.agent_status);
    EXPECT_FALSE(IsNoAgentResponse(status));
    // The reply is assigned only after a successful decode, and none of these cases carries the
    // payload that was asked for.
    EXPECT_FALSE(reply.has_i2c_find_busses_response());
  }
}

// A read of the reply key that Redis refuses (the key holds a list, which GET cannot read) ends
// the wait with Unknown and Redis's own text, as every caller shows it to its user.
TEST_F(TunnelRequestsTest, AFailedReadOfTheReplyIsUnknownWithItsOwnText) {
  // The list is in place before the request, whose SET NX does not replace it, so the first GET
  // meets the wrong type.
  const std::string key = TunnelReplyKey(agent_, ids_.Peek());
  ASSERT_TRUE(f_.redis->Do({"RPUSH", key, "not a reply"}).ok());
  // RPUSH sets no lifetime, and the request deletes its key only when no answer came, so the list
  // needs an expiry of its own.
  ASSERT_TRUE(f_.redis->Do({"PEXPIRE", key, "2000"}).ok());
  // Takes the expected text from the same refusal instead of spelling it out, so the test does not
  // depend on Redis's wording.
  const absl::Status refused = f_.redis->Get(key).status();
  ASSERT_FALSE(refused.ok());
  agent::v1::TunnelServerToAgent request = FindBusses();
  agent::v1::TunnelAgentToServer reply;
  const absl::Status status = f_.service->TunnelSendRecv(agent_, request, reply);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown) << status;
  EXPECT_EQ(status.message(), refused.message());
  EXPECT_FALSE(IsAgentStatus(status));
  EXPECT_FALSE(IsNoAgentResponse(status));
}

// Covers both ways to the missing answer: a wait that runs to its deadline, and an empty agent id,
// which returns before an id is taken or Redis is touched.
TEST_F(TunnelRequestsTest, NoAnswerWithinTheHeartbeatAndNoAgentAtAll) {
  OutboxListener outbox(*f_.redis, agent_);
  agent::v1::TunnelServerToAgent request = FindBusses();
  agent::v1::TunnelAgentToServer reply;
  auto started = std::chrono::steady_clock::now();
  const absl::Status silent = f_.service->TunnelSendRecv(agent_, request, reply);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(IsNoAgentResponse(silent)) << silent;
  EXPECT_EQ(silent.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(silent.message(), "Failed to receive a response from agent");
  EXPECT_FALSE(IsAgentStatus(silent));
  // The last pause is cut to the time left and the deadline is checked before each read, so the
  // call returns soon after the 2 seconds, not a full poll period later.
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(3)) << "H and the last read, not more";
  // No polling here: the message has had the whole wait to arrive. Exactly one also shows that the
  // request is not published again while it waits.
  EXPECT_EQ(outbox.Received().size(), 1u) << "the publication itself succeeded";

  // A reply after the deadline stays until its lifetime ends; nobody reads it.
  const std::string late = TunnelReplyKey(agent_, request.id());
  // A plain SET stands in for the late reply. A tunnel writes only over the mark, and the call
  // removed that when it gave up.
  ASSERT_TRUE(f_.redis->Set(late, R"({"noopResponse":{}})", absl::Seconds(2)).ok());
  absl::SleepFor(absl::Milliseconds(300));
  EXPECT_TRUE(f_.redis->Get(late).value().has_value());

  // An empty agent id: at once, and nothing is published anywhere.
  OutboxListener nobody(*f_.redis, "");
  agent::v1::TunnelServerToAgent to_nobody = FindBusses();
  to_nobody.set_id(17);
  started = std::chrono::steady_clock::now();
  const absl::Status empty = f_.service->TunnelSendRecv("", to_nobody, reply);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(180));
  EXPECT_TRUE(IsNoAgentResponse(empty));
  EXPECT_EQ(empty.message(), "Failed to receive a response from agent");
  // Absence can only be checked after a message would have had time to arrive.
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_TRUE(nobody.Received().empty());
}

// Peek() before Next() must give the same id. The constructor keeps the low 24 bits, so 0x1abcdef
// becomes 0xabcdef, while a drawn prefix can only be checked for its range.
TEST(TunnelIds, APrefixInTheHighBitsAndACounterFromOneBelow) {
  TunnelIds ids(0xabcdef);
  EXPECT_EQ(ids.Peek(), (std::uint64_t{0xabcdef} << 40) | 1);
  EXPECT_EQ(ids.Next(), (std::uint64_t{0xabcdef} << 40) | 1);
  EXPECT_EQ(ids.Next(), (std::uint64_t{0xabcdef} << 40) | 2);
  EXPECT_EQ(TunnelIds(0).prefix(), 1u) << "never 0";
  EXPECT_EQ(TunnelIds(0x1abcdef).prefix(), 0xabcdefu) << "24 bits";
  const TunnelIds drawn;
  EXPECT_NE(drawn.prefix(), 0u);
  EXPECT_LE(drawn.prefix(), TunnelIds::kPrefixMask);
}

TEST(TunnelErrors, TheAgentsStatusKeepsItsDetailsAndTheMarkersStayInProcess) {
  google::rpc::Status from_agent;
  from_agent.set_code(5);
  from_agent.set_message("no bus");
  google::protobuf::Any* detail = from_agent.add_details();
  detail->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
  // The literal is split because a hex escape takes every hex digit that follows: joined, the "b"
  // of "bus" would become part of \x03.
  detail->set_value(
      "\x0a\x03"
      "bus");
  const absl::Status status = AgentStatus(from_agent);
  EXPECT_TRUE(IsAgentStatus(status));
  EXPECT_EQ(status.GetPayload("type.googleapis.com/google.rpc.ErrorInfo"), absl::Cord("\x0a\x03"
                                                                                      "bus"));
  // The markers are internal payloads, which never leave in the trailers.
  EXPECT_TRUE(grpc::IsInternalPayload(kAgentStatusPayloadUrl));
  EXPECT_TRUE(grpc::IsInternalPayload(kNoAgentResponsePayloadUrl));
  EXPECT_TRUE(grpc::IsInternalPayload(dao::kStoreErrorPayloadUrl));
  // A default status has code 0, which AgentStatus() returns as OK before it looks at anything
  // else.
  EXPECT_TRUE(AgentStatus(google::rpc::Status()).ok());
  EXPECT_FALSE(IsNoAgentResponse(absl::UnknownError("Failed to receive a response from agent")))
      << "the marker, not the text";
}

// An agent's details under our internal prefix are dropped: an error of the agent's cannot
// read as the missing answer or as a store error, and stays the agent's own.
TEST(TunnelErrors, AgentDetailsThatPoseAsOurMarkersAreDropped) {
  // Besides the three markers, one URL that nothing defines shows that the whole prefix is refused
  // and not a list of known names.
  for (const char* url : {kNoAgentResponsePayloadUrl, kAgentStatusPayloadUrl,
                          dao::kStoreErrorPayloadUrl, "type.vornal.dev/anything"}) {
    SCOPED_TRACE(url);
    google::rpc::Status from_agent;
    from_agent.set_code(13);
    from_agent.set_message("reset failed");
    google::protobuf::Any* posing = from_agent.add_details();
    posing->set_type_url(url);
    posing->set_value("x");
    // The genuine detail comes after the posing one, so its survival shows that a dropped detail
    // is skipped and does not end the copying.
    google::protobuf::Any* own = from_agent.add_details();
    own->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
    own->set_value("y");
    const absl::Status status = AgentStatus(from_agent);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "reset failed");
    EXPECT_TRUE(IsAgentStatus(status));
    EXPECT_FALSE(IsNoAgentResponse(status));
    EXPECT_FALSE(dao::IsErrNotFound(status));
    // The empty value is the one AgentStatus() sets after the details; the agent's "x" must not
    // show here.
    EXPECT_EQ(status.GetPayload(kAgentStatusPayloadUrl), absl::Cord()) << "only our own marker";
    // The agent status URL is left out because every failure from AgentStatus() carries a payload
    // there.
    if (std::string_view(url) != kAgentStatusPayloadUrl) {
      EXPECT_FALSE(status.GetPayload(url).has_value());
    }
    EXPECT_EQ(status.GetPayload("type.googleapis.com/google.rpc.ErrorInfo"), absl::Cord("y"));
  }
}

}  // namespace
}  // namespace vornal::agentgrpcserver
