#include "cmd/api/storage/redis/stores/redis_state_dao.h"

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::unique_ptr<Client> ClientOnPort(int port) {
  absl::StatusOr<ClientOptions> options =
      ParseRedisUrl("redis://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(options.ok()) << options.status();
  options->dial_timeout = absl::Seconds(1);
  absl::StatusOr<std::unique_ptr<Client>> client = Client::Create(*options);
  EXPECT_TRUE(client.ok()) << client.status();
  return *std::move(client);
}

// The sets have fixed names, so each test process has a server of its own; the clock is the
// test's, set near the real time so that the per-connection lifetimes (kept by Redis's own
// clock) read as they would in service.
class RedisStateDAOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::TestRedisServer::Start({});
    ASSERT_NE(server_, nullptr);
    client_ = ClientOnPort(server_->port());
    ASSERT_TRUE(client_->Do({"FLUSHALL"}).ok());
  }

  std::unique_ptr<RedisStateDAO> Store(uint8_t heartbeat_secs) {
    return std::make_unique<RedisStateDAO>(*client_, heartbeat_secs, [this]() { return now_; });
  }
  std::vector<std::string> Online(RedisStateDAO& store) {
    absl::StatusOr<std::vector<std::string>> ids = store.GetOnlineAgentIDs();
    EXPECT_TRUE(ids.ok()) << ids.status();
    return ids.value_or(std::vector<std::string>{});
  }
  std::string ForConnection(RedisStateDAO& store, const std::string& conn) {
    absl::StatusOr<std::string> id = store.GetOnlineAgentIDByConnectionID(conn);
    EXPECT_TRUE(id.ok()) << id.status();
    return id.value_or("?");
  }
  std::vector<std::string> Members(const std::string& key) {
    const absl::StatusOr<Reply> reply = client_->Do({"ZRANGE", key, "0", "-1"});
    EXPECT_TRUE(reply.ok()) << reply.status();
    std::vector<std::string> members;
    if (!reply.ok()) return members;
    for (const Reply& member : reply->elements()) members.push_back(member.text());
    return members;
  }

  std::unique_ptr<testing::TestRedisServer> server_;
  std::unique_ptr<Client> client_;
  // A whole second of the real time, plus 300 ms.
  const absl::Time start_ =
      absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())) + absl::Milliseconds(300);
  absl::Time now_ = start_;
};

// A mark lives twice the heartbeat setting, through the end of its last second.
TEST_F(RedisStateDAOTest, OnlineUntilTheEndOfTheLastHeartbeatSecond) {
  struct Case {
    const char* name;
    uint8_t heartbeat;
    absl::Duration still_online;  // after the renewal
    absl::Duration offline;
  };
  const Case cases[] = {
      {"five seconds", 5, absl::Milliseconds(10699), absl::Milliseconds(10700)},
      {"zero seconds", 0, absl::Milliseconds(699), absl::Milliseconds(700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->Do({"FLUSHALL"}).ok());
    now_ = start_;
    std::unique_ptr<RedisStateDAO> store = Store(c.heartbeat);
    ASSERT_TRUE(store->RenewAgentIsOnline("conn1", "agent1").ok());
    EXPECT_THAT(Online(*store), ElementsAre("agent1"));
    now_ = start_ + c.still_online;
    EXPECT_THAT(Online(*store), ElementsAre("agent1"));
    EXPECT_EQ(ForConnection(*store, "conn1"), "agent1");
    now_ = start_ + c.offline;
    EXPECT_THAT(Online(*store), IsEmpty());
    EXPECT_EQ(ForConnection(*store, "conn1"), "");
  }
}

TEST_F(RedisStateDAOTest, ConnectionsAndRenewals) {
  std::unique_ptr<RedisStateDAO> store = Store(5);
  // Without a connection only "s:ca" is written.
  ASSERT_TRUE(store->RenewAgentIsOnline("", "agent0").ok());
  EXPECT_THAT(client_->Do({"KEYS", "*"})->elements().size(), 1u);
  EXPECT_EQ(ForConnection(*store, ""), "");

  ASSERT_TRUE(store->RenewAgentIsOnline("connA", "agent1").ok());
  ASSERT_TRUE(store->RenewAgentIsOnline("connB", "agent1").ok());
  EXPECT_EQ(ForConnection(*store, "connA"), "agent1");
  EXPECT_EQ(ForConnection(*store, "connB"), "agent1");
  EXPECT_EQ(ForConnection(*store, "never"), "");
  EXPECT_THAT(Online(*store), UnorderedElementsAre("agent0", "agent1"));

  // A renewal with an earlier score replaces the later one.
  now_ = start_ - absl::Seconds(3);
  ASSERT_TRUE(store->RenewAgentIsOnline("connA", "agent1").ok());
  now_ = start_;
  EXPECT_EQ(client_->Do({"ZSCORE", "s:ca", "agent1"})->text(),
            std::to_string(absl::ToUnixSeconds(start_) + 7));
  now_ = start_ + absl::Seconds(8);
  EXPECT_THAT(Online(*store), ElementsAre("agent0"));
}

// Lapsed members go when an agent is renewed, members still online stay, and a connection's
// set expires just after its last score.
TEST_F(RedisStateDAOTest, RenewalsTrimLapsedMembersAndConnectionSetsExpire) {
  std::unique_ptr<RedisStateDAO> store = Store(5);
  now_ = start_ - absl::Seconds(20);  // score start - 10: lapsed by `start_`
  ASSERT_TRUE(store->RenewAgentIsOnline("conn1", "old").ok());
  now_ = start_ - absl::Seconds(3);  // score start + 7: still online at `start_`
  ASSERT_TRUE(store->RenewAgentIsOnline("conn1", "recent").ok());
  now_ = start_;
  ASSERT_TRUE(store->RenewAgentIsOnline("conn1", "agent1").ok());
  EXPECT_THAT(Members("s:ca"), ElementsAre("recent", "agent1"));
  EXPECT_THAT(Members("s:c2ca:conn1"), ElementsAre("recent", "agent1"));
  // The online agent with the lowest score.
  EXPECT_EQ(ForConnection(*store, "conn1"), "recent");

  // Five seconds of heartbeat, a mark of ten, so the set lives eleven from the last renewal.
  const int64_t pttl = client_->Do({"PTTL", "s:c2ca:conn1"})->integer();
  EXPECT_GT(pttl, 10000);
  EXPECT_LE(pttl, 11000);
  EXPECT_EQ(client_->Do({"TTL", "s:ca"})->integer(), -1);
}

// A batch writes what its renewals would one by one: agents on one connection, on several and
// on none, lapsed members trimmed once per set, each connection's set with its lifetime.
TEST_F(RedisStateDAOTest, ABatchOfRenewalsActsAsEachRenewal) {
  std::unique_ptr<RedisStateDAO> store = Store(5);
  now_ = start_ - absl::Seconds(20);  // lapsed by `start_`
  ASSERT_TRUE(store->RenewAgentIsOnline("connA", "old").ok());
  now_ = start_;
  const std::vector<dao::AgentRenewal> batch = {
      {"connA", "agent1"}, {"connB", "agent2"}, {"", "agent3"}, {"connA", "agent4"}};
  ASSERT_TRUE(store->RenewAgentsAreOnline(batch).ok());
  EXPECT_THAT(Online(*store), UnorderedElementsAre("agent1", "agent2", "agent3", "agent4"));
  EXPECT_THAT(Members("s:ca"), UnorderedElementsAre("agent1", "agent2", "agent3", "agent4"));
  EXPECT_THAT(Members("s:c2ca:connA"), UnorderedElementsAre("agent1", "agent4"));
  EXPECT_THAT(Members("s:c2ca:connB"), ElementsAre("agent2"));
  EXPECT_EQ(client_->Do({"ZSCORE", "s:ca", "agent3"})->text(),
            std::to_string(absl::ToUnixSeconds(start_) + 10));
  for (const char* key : {"s:c2ca:connA", "s:c2ca:connB"}) {
    SCOPED_TRACE(key);
    const int64_t pttl = client_->Do({"PTTL", key})->integer();
    EXPECT_GT(pttl, 10000);
    EXPECT_LE(pttl, 11000);
  }
  EXPECT_EQ(client_->Do({"EXISTS", "s:c2ca:"})->integer(), 0) << "no set for no connection";
  EXPECT_TRUE(store->RenewAgentsAreOnline({}).ok()) << "an empty batch sends nothing";
}

// The marks of the named agents alone, read as GetOnlineAgentIDs reads every mark: through the
// last second of the score, each agent once, in commands of bounded length.
TEST_F(RedisStateDAOTest, OnlineAmongTheNamedAgentsAgreesWithTheWholeSet) {
  std::unique_ptr<RedisStateDAO> store = Store(5);
  now_ = start_ - absl::Seconds(20);  // lapsed by `start_`
  ASSERT_TRUE(store->RenewAgentIsOnline("conn1", "lapsed").ok());
  now_ = start_;
  std::vector<dao::AgentRenewal> renewals;
  for (int i = 0; i < 2500; ++i) renewals.push_back({"", "agent" + std::to_string(i)});
  ASSERT_TRUE(store->RenewAgentsAreOnline(renewals).ok());
  std::vector<std::string> asked{"agent7", "never", "lapsed", "agent7", "agent2499"};
  for (int i = 1000; i < 2200; ++i) asked.push_back("agent" + std::to_string(i));
  absl::StatusOr<std::vector<std::string>> among = store->GetOnlineAgentIDsAmong(asked);
  ASSERT_TRUE(among.ok()) << among.status();
  EXPECT_EQ(among->size(), 1202u);
  EXPECT_THAT(*among, ::testing::Contains("agent7").Times(1));
  EXPECT_THAT(*among, ::testing::Contains("agent2499"));
  EXPECT_THAT(*among, ::testing::Not(::testing::Contains("lapsed")));
  EXPECT_THAT(*among, ::testing::Not(::testing::Contains("never")));
  now_ = start_ + absl::Milliseconds(10699);
  EXPECT_EQ(store->GetOnlineAgentIDsAmong({"agent1"}).value().size(), 1u);
  now_ = start_ + absl::Milliseconds(10700);
  EXPECT_THAT(store->GetOnlineAgentIDsAmong({"agent1"}).value(), IsEmpty());
  EXPECT_THAT(store->GetOnlineAgentIDsAmong({}).value(), IsEmpty());
}

// A withdrawal removes the mark, and the connection's record of it, only while the withdrawing
// tunnel holds the mark: a newer tunnel's announcement (even within the same second, with the
// same score, on the same connection), or a renewal of anything but a tunnel, keeps it.
TEST_F(RedisStateDAOTest, AWithdrawalRemovesOnlyTheMarkItsTunnelHolds) {
  using Hold = dao::AgentRenewal::Hold;
  const auto take = [](const char* conn, const char* tunnel, const char* agent = "agent1") {
    return dao::AgentRenewal{conn, agent, Hold::kTake, tunnel};
  };
  const auto keep = [](const char* conn, const char* tunnel) {
    return dao::AgentRenewal{conn, "agent1", Hold::kKeep, tunnel};
  };
  const auto call = [](const char* conn) { return dao::AgentRenewal{conn, "agent1"}; };
  const auto end = [](const char* conn, const char* tunnel, const char* agent = "agent1") {
    return dao::AgentRenewal{conn, agent, Hold::kNone, tunnel};
  };
  struct Case {
    const char* name;
    std::vector<dao::AgentRenewal> renewals;  // in order, all within one second
    std::vector<dao::AgentRenewal> withdrawals;
    bool online_after;   // agent1
    const char* conn_a;  // the online agent of connA's record afterwards
  };
  const Case cases[] = {
      {"its own", {take("connA", "t1")}, {end("connA", "t1")}, false, ""},
      {"its own, kept",
       {take("connA", "t1"), keep("connA", "t1")},
       {end("connA", "t1")},
       false,
       ""},
      {"a newer tunnel's",
       {take("connA", "t1"), take("connB", "t2")},
       {end("connA", "t1")},
       true,
       "agent1"},
      {"a newer tunnel's on the same connection",
       {take("connA", "t1"), take("connA", "t2")},
       {end("connA", "t1")},
       true,
       "agent1"},
      {"a newer tunnel's, the older one renewing after it",
       {take("connA", "t1"), take("connB", "t2"), keep("connA", "t1")},
       {end("connA", "t1")},
       true,
       "agent1"},
      {"the newer tunnel's own",
       {take("connA", "t1"), take("connB", "t2"), keep("connA", "t1")},
       {end("connA", "t1"), end("connB", "t2")},
       false,
       "agent1"},
      {"renewed by a call", {take("connA", "t1"), call("")}, {end("connA", "t1")}, true, "agent1"},
      {"renewed by an exchange",
       {take("connA", "t1"), call("connX")},
       {end("connA", "t1")},
       true,
       "agent1"},
      {"none without a holder", {take("connA", "")}, {end("connA", "")}, true, "agent1"},
      {"another agent's",
       {take("connA", "t1"), take("connB", "t2", "agent2")},
       {end("connB", "t2", "agent2")},
       true,
       "agent1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->Do({"FLUSHALL"}).ok());
    std::unique_ptr<RedisStateDAO> store = Store(5);
    for (const dao::AgentRenewal& r : c.renewals) {
      ASSERT_TRUE(store->RenewAgentsAreOnline({&r, 1}).ok());
    }
    ASSERT_TRUE(store->WithdrawAgentsOnline(c.withdrawals).ok());
    EXPECT_EQ(store->GetOnlineAgentIDsAmong({"agent1"}).value().size(), c.online_after ? 1u : 0u);
    EXPECT_EQ(Online(*store) == std::vector<std::string>{"agent1"}, c.online_after);
    EXPECT_EQ(ForConnection(*store, "connA"), c.conn_a);
  }

  // The hold lives as long as the mark; a renewal of anything but a tunnel ends it.
  ASSERT_TRUE(client_->Do({"FLUSHALL"}).ok());
  std::unique_ptr<RedisStateDAO> store = Store(5);
  const dao::AgentRenewal taken = take("connA", "t1");
  ASSERT_TRUE(store->RenewAgentsAreOnline({&taken, 1}).ok());
  const int64_t pttl = client_->Do({"PTTL", "s:cah:agent1"})->integer();
  EXPECT_GT(pttl, 10000);
  EXPECT_LE(pttl, 11000);
  ASSERT_TRUE(store->RenewAgentIsOnline("connA", "agent1").ok());
  EXPECT_EQ(client_->Do({"EXISTS", "s:cah:agent1"})->integer(), 0);
  EXPECT_TRUE(store->WithdrawAgentsOnline({}).ok()) << "an empty batch sends nothing";
}

TEST_F(RedisStateDAOTest, RedisFailuresAreLoggedAndReturned) {
  const std::unique_ptr<Client> down = ClientOnPort(vornal::testing::FreeLoopbackPort());
  RedisStateDAO store(*down, 5);
  log::CapturedLog captured;
  EXPECT_FALSE(store.RenewAgentIsOnline("conn1", "agent1").ok());
  EXPECT_FALSE(store.GetOnlineAgentIDs().ok());
  EXPECT_FALSE(store.GetOnlineAgentIDsAmong({"agent1"}).ok());
  EXPECT_FALSE(store.GetOnlineAgentIDByConnectionID("conn1").ok());
  const dao::AgentRenewal withdrawal{"conn1", "agent1", dao::AgentRenewal::Hold::kNone, "t1"};
  EXPECT_FALSE(store.WithdrawAgentsOnline({&withdrawal, 1}).ok());
  EXPECT_TRUE(captured.Contains("Failed storing connected agents"));
  EXPECT_TRUE(captured.Contains("Failed withdrawing connected agents"));
  EXPECT_TRUE(captured.Contains("Failed looking up connected agent ids"));
  EXPECT_TRUE(captured.Contains("Failed looking up connected agent ids for connection"));
  EXPECT_TRUE(captured.Contains("component=RedisStateDAO"));
  EXPECT_TRUE(captured.Contains("conn=conn1"));
}

}  // namespace
}  // namespace vornal::redis
