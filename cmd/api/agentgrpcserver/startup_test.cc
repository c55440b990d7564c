// Start-up in process: matching by agent identifier, by MAC address, creation, the first
// configuration, the online mark, and the failure rows that real servers cannot produce.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/agent_ids.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/model/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::agentgrpcserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs start-up in process on the fixture's stores, as alice unless a test names another user.
// Tests that inspect a created device call FindOrCreateDeviceOnStartup directly, because the
// response carries only the configuration id; that path does not renew the online mark.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    f_.SeedDefaultSubscription();
    user_ = f_.NewUser("alice");
  }

  absl::StatusOr<agent::v1::StartupResponse> Startup(const agent::v1::StartupRequest& request,
                                                     const std::string& user = "") {
    // An empty `user` stands for alice, so this helper cannot make a call with an empty user id.
    grpc::CallContext ctx = testing::ServiceFixture::ContextOf(user.empty() ? user_ : user);
    return f_.service->Startup(ctx, request);
  }

  static agent::v1::StartupRequest Request(const std::string& agent_id,
                                           const std::vector<std::string>& macs) {
    agent::v1::StartupRequest request;
    request.set_agent_id(agent_id);
    for (const std::string& mac : macs) request.add_mac_addrs(mac);
    return request;
  }

  testing::ServiceFixture f_;
  std::string user_;
};

TEST_F(StartupTest, AKnownAgentGetsItsDeviceAsItIsAndIsMarkedOnline) {
  const model::Device known = f_.NewDevice(user_, {"aa:00:00:00:00:01"}, "knownagent0000000001");
  f_.NewDevice(user_, {"aa:00:00:00:00:02"}, "otheragent0000000002");
  // The request pairs the first device's agent id with the second device's MAC address. The first
  // device's agent must end up online, which shows that the agent id is matched before the MAC
  // address.
  const absl::StatusOr<agent::v1::StartupResponse> response =
      Startup(Request(known.agent_id, {"aa:00:00:00:00:02"}));
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->config_id(), "") << "no configuration is made for a known agent";
  // The record is read as well as the response, so a configuration stored but left out of the
  // answer would be noticed.
  EXPECT_EQ(f_.Stored(known.id).config_id, "");
  EXPECT_TRUE(f_.Online(known.agent_id));
}

TEST_F(StartupTest, MatchesByMacAddressAndKeepsTheStoredDevice) {
  model::Device stored = f_.NewDevice(user_, {"aa:00:00:00:00:11"}, "storedagent000000011");
  // No device has this agent id, so the match falls to the MAC address. The host name, IP address
  // and architecture set below differ from the stored record, so copying any of them over would
  // show.
  agent::v1::StartupRequest request = Request("unknownagent00000001", {"aa:00:00:00:00:11"});
  request.set_hostname("renamed");
  request.add_ip_addrs("10.9.9.9");
  request.set_rust_arch("x86_64");
  const absl::StatusOr<agent::v1::StartupResponse> response = Startup(request);
  ASSERT_TRUE(response.ok()) << response.status();
  const model::Device after = f_.Stored(stored.id);
  EXPECT_EQ(after.agent_id, "storedagent000000011");
  EXPECT_EQ(after.name, "device");
  EXPECT_EQ(after.last_hostname, "");
  EXPECT_EQ(after.last_ip_addr, "");
  EXPECT_EQ(after.deb_host_arch, "");
  EXPECT_FALSE(after.config_id.empty()) << "a MAC-matched device gets its first configuration";
  EXPECT_EQ(response->config_id(), after.config_id);
  // The mark belongs to the stored agent id, not to the unknown one that the request sent.
  EXPECT_TRUE(f_.Online("storedagent000000011"));
}

TEST_F(StartupTest, DeletedDevicesAreFoundByAgentButNotByMacAddress) {
  const model::Device by_agent = f_.NewDevice(user_, {"aa:00:00:00:00:21"}, "deletedagent00000021");
  ASSERT_TRUE(f_.cached_devices->DeleteSoftlyByID(by_agent.id, user_).ok());
  ASSERT_TRUE(Startup(Request(by_agent.agent_id, {})).ok());
  // The mark under the old agent id shows that the deleted device itself was matched: a newly
  // created device would have been given another id.
  EXPECT_TRUE(f_.Online(by_agent.agent_id));

  const model::Device by_mac = f_.NewDevice(user_, {"aa:00:00:00:00:22"}, "deletedagent00000022");
  ASSERT_TRUE(f_.cached_devices->DeleteSoftlyByID(by_mac.id, user_).ok());
  // The request has no agent id, so the MAC address is all there is to match. A deleted device
  // does not count, and a new one takes over the same address.
  const absl::StatusOr<model::Device> created =
      f_.service->FindOrCreateDeviceOnStartup(user_, Request("", {"aa:00:00:00:00:22"}));
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_NE(created->id, by_mac.id);
  EXPECT_NE(created->agent_id, by_mac.agent_id);
  EXPECT_THAT(created->mac_addrs, ElementsAre("aa:00:00:00:00:22"));
}

TEST_F(StartupTest, NothingMatchedCreatesTheCallersDeviceWithItsFirstConfiguration) {
  // The capture has to exist before the call, as the creation message is checked at the end.
  log::CapturedLog captured;
  // Five addresses go in and three are stored: both all-zero ones are dropped, while the repeated
  // address ending in 31 stays, in the order sent.
  agent::v1::StartupRequest request = Request(
      "ignoredagent00000031", {"00:00:00:00:00:00", "aa:00:00:00:00:31", "00:00:00:00:00:00",
                               "aa:00:00:00:00:32", "aa:00:00:00:00:31"});
  request.set_hostname("node-31");
  request.add_ip_addrs("10.0.0.31");
  request.add_ip_addrs("10.0.0.32");
  request.set_rust_arch("arm");
  request.set_fqdn("node-31.example.com");
  request.set_agent_version("9.9");
  (*request.mutable_mac_addr_by_interface())["eth0"] = "aa:00:00:00:00:31";
  const absl::StatusOr<model::Device> created =
      f_.service->FindOrCreateDeviceOnStartup(user_, request);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(created->agent_id.size(), 20u);
  // The agent id of the request matched nothing and is not adopted; the new device gets a
  // generated one.
  EXPECT_NE(created->agent_id, "ignoredagent00000031");
  EXPECT_EQ(created->name, "node-31");
  EXPECT_EQ(created->last_hostname, "node-31");
  // Two IP addresses were sent, and the first is the one kept.
  EXPECT_EQ(created->last_ip_addr, "10.0.0.31");
  EXPECT_EQ(created->deb_host_arch, "armhf");
  EXPECT_EQ(created->created_by_user_id, user_);
  EXPECT_EQ(created->owner_user_id, user_);
  EXPECT_THAT(created->mac_addrs,
              ElementsAre("aa:00:00:00:00:31", "aa:00:00:00:00:32", "aa:00:00:00:00:31"));
  EXPECT_EQ(created->mac_addr_by_interface.at("eth0"), "aa:00:00:00:00:31");
  ASSERT_FALSE(created->config_id.empty());
  // The configuration is read back from its own store, to show that the id on the device leads to
  // a real record made for the new agent.
  const absl::StatusOr<model::Config> config = f_.configs->FindByID(created->config_id);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->agent_id, created->agent_id);
  EXPECT_TRUE(
      captured.Contains("Created device for node-31 with MAC addrs [aa:00:00:00:00:31 "
                        "aa:00:00:00:00:32 aa:00:00:00:00:31]"));
}

TEST_F(StartupTest, EmptyListsStoreEmptyValuesAndArchitecturesAreNamedTheDebianWay) {
  struct Case {
    const char* name;
    const char* rust_arch;
    const char* want;
  };
  // The `want` column is the stored architecture: "arm" becomes "armhf" and "x86_64" becomes
  // "amd64", while an empty value stays empty rather than getting a default.
  const Case cases[] = {
      {"32-bit ARM", "arm", "armhf"},
      {"64-bit x86", "x86_64", "amd64"},
      {"64-bit ARM", "aarch64", "aarch64"},
      {"none", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With neither agent id nor MAC address there is nothing to match, so each case makes a device
    // of its own. Matching the previous case's device would keep that one's architecture and fail
    // the check below.
    agent::v1::StartupRequest request;
    request.set_rust_arch(c.rust_arch);
    const absl::StatusOr<model::Device> created =
        f_.service->FindOrCreateDeviceOnStartup(user_, request);
    ASSERT_TRUE(created.ok()) << created.status();
    EXPECT_EQ(created->deb_host_arch, c.want);
    EXPECT_EQ(created->last_ip_addr, "");
    EXPECT_TRUE(created->mac_addrs.empty());
  }
}

TEST_F(StartupTest, AMacMatchedDeviceWithoutAgentGetsOneOnce) {
  // Made without an agent id, as the assertion below confirms before the test relies on it.
  const model::Device registered = f_.NewDevice(user_, {"aa:00:00:00:00:41"});
  ASSERT_EQ(registered.agent_id, "");
  const absl::StatusOr<agent::v1::StartupResponse> first =
      Startup(Request("", {"aa:00:00:00:00:41"}));
  ASSERT_TRUE(first.ok()) << first.status();
  const model::Device after = f_.Stored(registered.id);
  ASSERT_EQ(after.agent_id.size(), 20u);
  EXPECT_EQ(first->config_id(), after.config_id);
  // The first configuration must name the agent id that this same call gave the device; one made
  // with the earlier empty id would fail here.
  const absl::StatusOr<model::Config> config = f_.configs->FindByID(after.config_id);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->agent_id, after.agent_id);
  EXPECT_TRUE(f_.Online(after.agent_id));

  // The second call matches by the same MAC address and finds an agent id already there, which it
  // must keep.
  ASSERT_TRUE(Startup(Request("", {"aa:00:00:00:00:41"})).ok());
  EXPECT_EQ(f_.Stored(registered.id).agent_id, after.agent_id) << "given once";
}

TEST_F(StartupTest, AnotherTenantsDeviceIsRefusedWithNothingWritten) {
  const std::string mallory = f_.NewUser("mallory");
  const model::Device owned = f_.NewDevice(user_, {"aa:00:00:00:00:51"});
  const model::Device with_agent =
      f_.NewDevice(user_, {"aa:00:00:00:00:52"}, "ownedagent0000000052");
  struct Case {
    const char* name;
    agent::v1::StartupRequest request;
  };
  // Each way to reach another user's device is tried: by MAC address with no agent id stored, by
  // agent id, and by MAC address with one stored. A match must end in refusal, not in a new device
  // for mallory.
  const Case cases[] = {
      {"by MAC address", Request("", {"aa:00:00:00:00:51"})},
      {"by agent", Request(with_agent.agent_id, {})},
      {"by MAC address of a device with agent", Request("", {"aa:00:00:00:00:52"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<agent::v1::StartupResponse> response = Startup(c.request, mallory);
    EXPECT_EQ(response.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(response.status().message(), "No permission to access this record");
  }
  // A start-up by the owner would have filled in both fields, so their being empty shows that
  // ownership is checked before anything is written.
  EXPECT_EQ(f_.Stored(owned.id).agent_id, "") << "no agent given";
  EXPECT_EQ(f_.Stored(owned.id).config_id, "") << "no configuration made";
  EXPECT_FALSE(f_.Online(with_agent.agent_id));
}

TEST_F(StartupTest, ConcurrentStartUpsOfOneNewAgentMakeOneDevice) {
  const agent::v1::StartupRequest request = Request("", {"aa:00:00:00:00:61"});
  constexpr int kCalls = 2;
  // Each thread writes only its own slot, and the vector is never resized while they run, so the
  // results need no lock.
  std::vector<absl::StatusOr<model::Device>> results(kCalls, absl::UnknownError("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([this, &request, &results, i] {
      results[i] = f_.service->FindOrCreateDeviceOnStartup(user_, request);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int ok = 0;
  for (const absl::StatusOr<model::Device>& result : results) {
    if (result.ok()) {
      ++ok;
    } else {
      // The call that loses the race may either return a device or fail, but a failure has to be
      // an internal error.
      EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal) << result.status();
    }
  }
  EXPECT_GE(ok, 1);
  // This test adds no device by other means, so the whole collection must hold exactly the one
  // that the racing calls made.
  const absl::StatusOr<std::vector<model::Device>> all =
      f_.cached_devices->FindAllWhere(dao::DeviceFilter(), dao::Projection());
  ASSERT_TRUE(all.ok()) << all.status();
  EXPECT_EQ(all->size(), 1u);
  // Whatever the race left behind must be usable: a later start-up with the same MAC address finds
  // that device.
  const absl::StatusOr<model::Device> next =
      f_.service->FindOrCreateDeviceOnStartup(user_, request);
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->id, all->front().id);
}

TEST_F(StartupTest, StoreFailuresAreInternalAndARenewalFailureIsOnlyLogged) {
  struct Case {
    const char* name;
    const char* failing;
    agent::v1::StartupRequest request;
    const char* logged;
  };
  // Each request is shaped to reach the method that fails: an agent id alone for the first lookup,
  // a MAC address alone for the second, and an unmatched MAC address for creation.
  const Case cases[] = {
      {"agent lookup", "FindByAgentID", Request("someagent00000000071", {}),
       "Failed looking up device by agent ID"},
      {"MAC lookup", "FindByMacAddr", Request("", {"aa:00:00:00:00:71"}),
       "Failed looking up device by mac addrs"},
      {"creation", "Create", Request("", {"aa:00:00:00:00:72"}),
       "Failed creating device for new MAC addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a message logged by an earlier one from satisfying the
    // check.
    log::CapturedLog captured;
    f_.devices->fail = {absl::UnavailableError("store down"), {c.failing}};
    const absl::StatusOr<agent::v1::StartupResponse> response = Startup(c.request);
    // Cleared right after the call, so that the failure does not reach the next case or the
    // renewal part below.
    f_.devices->fail = {};
    // The store's unavailable code reaches the agent as internal, with its message unchanged.
    EXPECT_EQ(response.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(response.status().message(), "store down");
    EXPECT_TRUE(captured.Contains(c.logged));
  }

  log::CapturedLog captured;
  // Only the state store fails now, so the device and its configuration are still made and the
  // call succeeds without the online mark.
  f_.state->fail = {absl::UnavailableError("redis down"), {}};
  const absl::StatusOr<agent::v1::StartupResponse> renewed =
      Startup(Request("", {"aa:00:00:00:00:73"}));
  f_.state->fail = {};
  ASSERT_TRUE(renewed.ok()) << renewed.status();
  EXPECT_FALSE(renewed->config_id().empty());
  EXPECT_TRUE(captured.Contains("Failed recording agent is active"));
}

TEST_F(StartupTest, NoopNeedsNoStoreAndRenewsNothing) {
  for (auto* fail : {&f_.devices->fail, &f_.state->fail}) {
    *fail = {absl::UnavailableError("down"), {}};
  }
  f_.files->fail = {absl::UnavailableError("down"), {}};
  f_.agent_actions->fail = {absl::UnavailableError("down"), {}};
  grpc::CallContext ctx = testing::ServiceFixture::ContextOf(user_);
  // Both counts are taken before the call and compared afterwards, so earlier use of the stores
  // does not matter.
  const int renewals = f_.state->renewals.load();
  const int calls = f_.devices->calls.load();
  EXPECT_TRUE(f_.service->Noop(ctx, agent::v1::NoopRequest()).ok());
  EXPECT_EQ(f_.state->renewals.load(), renewals);
  EXPECT_EQ(f_.devices->calls.load(), calls);
}

// New agent ids cannot be told in advance: consecutive start-ups share no prefix (record
// identifiers made in one second share their first eight characters), and many drawn ones are
// distinct words of the identifier alphabet.
TEST_F(StartupTest, NewAgentIdsAreRandomWordsOfTheIdentifierAlphabet) {
  std::string previous;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Each round sends a new MAC address, ending in 00 up to 07, because a repeated one would
    // match the earlier device and return its agent id again.
    const absl::StatusOr<model::Device> created = f_.service->FindOrCreateDeviceOnStartup(
        user_, Request("", {absl::StrFormat("ac:00:00:00:01:%02x", i)}));
    ASSERT_TRUE(created.ok()) << created.status();
    ASSERT_EQ(created->agent_id.size(), 20u);
    if (!previous.empty()) {
      EXPECT_NE(created->agent_id.substr(0, 8), previous.substr(0, 8));
    }
    previous = created->agent_id;
  }

  std::set<std::string> seen;
  // Emptied so that the first id drawn below is not compared with that of the last device above.
  previous.clear();
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewAgentID();
    ASSERT_EQ(id.size(), 20u);
    // The alphabet has 32 characters, five bits each. Eight evenly drawn characters make 40 bits,
    // so two neighbours share a prefix by chance about once in 2^40 pairs.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
    if (!previous.empty()) {
      ASSERT_NE(id.substr(0, 8), previous.substr(0, 8)) << id;
    }
    previous = id;
    seen.insert(id);
  }
  // A set keeps one copy of equal ids, so a size of 10000 means that no draw was repeated.
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace vornal::agentgrpcserver
