// The agent-side file access check over the real stores, with every store call counted: its
// cost for a refused caller does not grow with the configurations that list the file.

#include "cmd/api/agentgrpcserver/file_access.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/team.h"
#include "gtest/gtest.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;

// Wrappers that count every call and pass it on.
class CountedConfigs : public dao::ConfigsDAO {
 public:
  // The wrapper keeps a reference and owns nothing, so the wrapped store has to outlive it.
  explicit CountedConfigs(dao::ConfigsDAO& target) : target_(target) {}
  absl::Status Create(model::Config& c) override {
    ++calls;
    return target_.Create(c);
  }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    ++calls;
    return target_.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<model::Config> FindByHash(const util::List<std::uint8_t>& hash) override {
    ++calls;
    return target_.FindByHash(hash);
  }
  absl::StatusOr<model::Config> FindByID(const std::string& id) override {
    ++calls;
    return target_.FindByID(id);
  }
  absl::StatusOr<std::vector<model::Config>> FindAllByFileID(const std::string& id) override {
    ++calls;
    return target_.FindAllByFileID(id);
  }
  // The file access check makes one such call per page of up to 500 agents, so a user with 501
  // agents and no match costs two calls here, not 501.
  absl::StatusOr<bool> ExistsByFileIDAndAgentIDs(const std::string& file_id,
                                                 const std::vector<std::string>& agents) override {
    ++calls;
    return target_.ExistsByFileIDAndAgentIDs(file_id, agents);
  }
  std::atomic<int> calls{0};

 private:
  dao::ConfigsDAO& target_;
};

class CountedGroups : public dao::GroupsDAO {
 public:
  explicit CountedGroups(dao::GroupsDAO& target) : target_(target) {}
  absl::Status Create(model::Group& g) override {
    ++calls;
    return target_.Create(g);
  }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    ++calls;
    return target_.DeleteSoftlyByID(id, by);
  }
  // For a user who is not an uploader, the check lists the owned groups once through here, then
  // runs one device query per group found. Those later queries count on the device store.
  absl::StatusOr<std::vector<model::Group>> FindAllWhere(const dao::GroupFilter& filter,
                                                         const dao::Projection& p) override {
    ++calls;
    return target_.FindAllWhere(filter, p);
  }
  absl::StatusOr<model::Group> FindByID(const std::string& id) override {
    ++calls;
    return target_.FindByID(id);
  }
  absl::Status Update(model::Group& g) override {
    ++calls;
    return target_.Update(g);
  }
  std::atomic<int> calls{0};

 private:
  dao::GroupsDAO& target_;
};

class CountedTeams : public dao::TeamsDAO {
 public:
  explicit CountedTeams(dao::TeamsDAO& target) : target_(target) {}
  absl::Status Create(model::Team& t) override {
    ++calls;
    return target_.Create(t);
  }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    ++calls;
    return target_.DeleteSoftlyByID(id, by);
  }
  // Called once per check, after the groups, and followed by one device query per team found.
  absl::StatusOr<std::vector<model::Team>> FindAllWhere(const dao::TeamFilter& filter) override {
    ++calls;
    return target_.FindAllWhere(filter);
  }
  absl::StatusOr<model::Team> FindByID(const std::string& id) override {
    ++calls;
    return target_.FindByID(id);
  }
  absl::Status Update(model::Team& t) override {
    ++calls;
    return target_.Update(t);
  }
  std::atomic<int> calls{0};

 private:
  dao::TeamsDAO& target_;
};

// Test data is written through the fixture's own stores, while the check under test reads
// configurations, groups and teams through the counting wrappers. Storing a thousand
// configurations therefore adds nothing to the wrappers' counts.
class FileAccessTest : public ::testing::Test {
 protected:
  FileAccessTest() : alice_(f_.NewUser("alice")), mallory_(f_.NewUser("mallory")) {}

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not the
  // calling test, which carries on.
  void StoreConfig(const std::string& agent_id, const std::string& file_id, int n) {
    model::Config config;
    config.agent_id = agent_id;
    config.file_ids = {file_id};
    config.chassis_id = absl::StrCat("c", n);  // a hash of its own
    // Computed after the fields above are set, since the hash is taken from them.
    config.hash = *config.ComputeHash();
    const absl::Status created = f_.configs->Create(config);
    ASSERT_TRUE(created.ok()) << created;
  }
  // The sum also holds device store calls made during setup, so it is useful as a difference
  // between two readings, not as an absolute number.
  int Calls() { return f_.devices->calls.load() + configs_.calls + groups_.calls + teams_.calls; }
  absl::StatusOr<bool> MayServe(const std::string& user, const model::FileInfo& file) {
    return MayServeFileToAgent(FileAccessStores{configs_, *f_.devices, groups_, teams_}, user,
                               file);
  }

  // Must stay the first member: the wrappers bind to its stores and the two users are created
  // through it, and members are initialised in declaration order.
  ServiceFixture f_;
  CountedConfigs configs_{*f_.configs};
  CountedGroups groups_{*f_.groups};
  CountedTeams teams_{*f_.teams};
  const std::string alice_;
  const std::string mallory_;
};

// A script file shared by the configurations of 1,000 devices of another tenant: a refused
// caller costs a few store calls, and the devices the caller may act for are still served,
// whichever way the right comes.
TEST_F(FileAccessTest, ARefusedCallerCostsAFewStoreCallsWhateverTheHistory) {
  // No uploader is set, so the check cannot answer early from the file itself and has to go
  // through the user's devices.
  model::FileInfo script;
  script.id = "sharedscript" + f_.NewUser("script");
  constexpr int kConfigs = 1000;
  for (int i = 0; i < kConfigs; ++i) {
    const model::Device device =
        f_.NewDevice(mallory_, {}, absl::StrCat("mallory-", i, "-", script.id));
    StoreConfig(device.agent_id, script.id, i);
  }

  // Read after the setup loop so that its calls drop out. With no devices, groups or teams, Alice
  // costs three queries, one for each kind, and no configuration lookup because there is no page
  // of agents to ask about.
  const int before = Calls();
  const absl::StatusOr<bool> refused = MayServe(alice_, script);
  ASSERT_TRUE(refused.ok()) << refused.status();
  EXPECT_FALSE(*refused);
  // Ten leaves some room above those three, yet a check that made a call per listing configuration
  // would need about 1,000 and fail.
  EXPECT_LE(Calls() - before, 10) << "store calls of a refused caller";

  model::Group group;
  group.name = "alices";
  group.owner_user_id = alice_;
  // Has to come before the table of cases, which copies the identifier of the created group, and
  // likewise that of the team.
  ASSERT_TRUE(f_.groups->Create(group).ok());
  model::Team team;
  team.name = "alices";
  team.owner_user_id = alice_;
  ASSERT_TRUE(f_.teams->Create(team).ok());
  struct Case {
    const char* name;
    std::string owner_group;
    std::string owner_team;
    std::string creator;
  };
  // Each row opens a single route to the device. The group and team rows name Mallory as creator,
  // so Alice's right cannot come from having created it.
  const Case cases[] = {
      {"her own device", "", "", alice_},
      {"a device of a group she owns", group.id, "", mallory_},
      {"a device of a team she owns", "", team.id, mallory_},
  };
  // Continues after the numbers 0 to 999 used above, so the cases get 1000, 1001 and 1002.
  int n = kConfigs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::FileInfo file;
    file.id = absl::StrCat("file-", n, "-", script.id);
    model::Device device = f_.NewDevice(c.creator, {}, absl::StrCat("agent-", n, "-", script.id));
    device.owner_group_id = c.owner_group;
    device.owner_team_id = c.owner_team;
    // The owners must be stored before the check runs, because it finds devices by querying for
    // their owning group or team.
    ASSERT_TRUE(f_.cached_devices->Update(device).ok());
    // The right to the device is already in place here, so this refusal shows that it does not
    // suffice without a configuration listing the file.
    EXPECT_FALSE(*MayServe(alice_, file)) << "listed by no configuration yet";
    // The increment comes last, after the file and agent identifiers were built from the same
    // number.
    StoreConfig(device.agent_id, file.id, n++);
    const absl::StatusOr<bool> served = MayServe(alice_, file);
    ASSERT_TRUE(served.ok()) << served.status();
    EXPECT_TRUE(*served);
    // A new user with no tie to the device is still refused once the configuration exists.
    EXPECT_FALSE(*MayServe(f_.NewUser("eve"), file));
  }
}

}  // namespace
}  // namespace vornal::agentgrpcserver
