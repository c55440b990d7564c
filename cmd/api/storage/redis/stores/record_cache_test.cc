/*
 * Exercises the per-kind Redis caches against a Redis server while fakes stand in for their
 * MongoDB stores. A typical test puts a record straight into a fake's table, calls the cached
 * store, then looks at the entry in Redis and at the fake's counters: an unchanged `finds` means
 * that the answer came from Redis. Races are played on one thread, by hooks in the fakes that run
 * a second call in the middle of the first, so each order is reproducible. The tests share one
 * Redis without flushing it, which is why keys carry a prefix; the last test uses a port without a
 * server instead.
 */
#include "cmd/api/storage/redis/stores/record_cache.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/model/record_test_util.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/redis_chasses_dao.h"
#include "cmd/api/storage/redis/stores/redis_configs_dao.h"
#include "cmd/api/storage/redis/stores/redis_devices_dao.h"
#include "cmd/api/storage/redis/stores/redis_groups_dao.h"
#include "cmd/api/storage/redis/stores/redis_hats_dao.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "cmd/api/storage/redis/stores/redis_teams_dao.h"
#include "cmd/api/storage/redis/stores/testing/fake_stores.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

using ::testing::Contains;
using ::testing::Not;

using testing::MakeClient;

// The six caches over fakes of their MongoDB stores; the fakes stay reachable for checks.
struct Caches {
  // The raw pointers must be taken before the moves below, which leave the local unique_ptrs null.
  // Moving a unique_ptr does not move the fake itself, so the pointers still reach the object that
  // the cache now works on.
  explicit Caches(Client& client) {
    auto chasses_target = std::make_unique<testing::FakeChassesDAO>();
    auto configs_target = std::make_unique<testing::FakeConfigsDAO>();
    auto devices_target = std::make_unique<testing::FakeDevicesDAO>();
    auto groups_target = std::make_unique<testing::FakeGroupsDAO>();
    auto hats_target = std::make_unique<testing::FakeHatsDAO>();
    auto teams_target = std::make_unique<testing::FakeTeamsDAO>();
    chasses_db = &chasses_target->table;
    configs_db = &configs_target->table;
    devices_db = &devices_target->table;
    // The whole device fake is kept besides its table, because the hooks `after_update_fields` and
    // `before_unreserve` belong to the store and not to the table.
    devices_fake = devices_target.get();
    groups_db = &groups_target->table;
    hats_db = &hats_target->table;
    teams_db = &teams_target->table;
    chasses = std::make_unique<RedisChassesDAO>(client, std::move(chasses_target));
    configs = std::make_unique<RedisConfigsDAO>(client, std::move(configs_target));
    devices = std::make_unique<RedisDevicesDAO>(client, std::move(devices_target));
    groups = std::make_unique<RedisGroupsDAO>(client, std::move(groups_target));
    hats = std::make_unique<RedisHatsDAO>(client, std::move(hats_target));
    teams = std::make_unique<RedisTeamsDAO>(client, std::move(teams_target));
  }

  // Borrowed: the fakes were handed over to the stores below, so these pointers must not be used
  // after those stores are gone.
  testing::FakeTable<model::Chassis>* chasses_db;
  testing::FakeTable<model::Config>* configs_db;
  testing::FakeTable<model::Device>* devices_db;
  testing::FakeDevicesDAO* devices_fake;
  testing::FakeTable<model::Group>* groups_db;
  testing::FakeTable<model::Hat>* hats_db;
  testing::FakeTable<model::Team>* teams_db;
  std::unique_ptr<dao::ChassesDAO> chasses;
  std::unique_ptr<dao::ConfigsDAO> configs;
  std::unique_ptr<dao::DevicesDAO> devices;
  std::unique_ptr<dao::GroupsDAO> groups;
  std::unique_ptr<dao::HatsDAO> hats;
  std::unique_ptr<dao::TeamsDAO> teams;
};

// Gives each test a client of its own and empty fakes. Redis is the one thing that outlives a
// test, so entries and generations of earlier tests are kept apart by `prefix_` alone; a record
// made without ID() would lose that separation.
class RecordCacheTest : public ::testing::Test {
 protected:
  // An identifier unique to this test, so that tests sharing one Redis never meet.
  std::string ID(const std::string& name) const { return prefix_ + name; }
  // Builds the key with the same KeyForModel as RecordCache::Key, so `kind` must be the word of
  // the CacheKind. Inside the fixture this name hides gMock's Key matcher, which therefore has to
  // be written ::testing::Key.
  std::string Key(const std::string& kind, const std::string& name) const {
    return KeyForModel(kind, ID(name));
  }

  bool Exists(const std::string& key) { return client_->Do({"EXISTS", key})->integer() == 1; }
  // In whole seconds. Redis answers -2 for a missing key and -1 for a key without expiry, so a
  // lower bound of 59 also fails for an entry that is absent or would never expire.
  int64_t Ttl(const std::string& key) { return client_->Do({"TTL", key})->integer(); }
  // A missing key reads as an empty map, since HGETALL does not tell it from an empty hash;
  // RecordCache::FindByID relies on the same fact to recognize a miss.
  std::map<std::string, std::string> Entry(const std::string& key) {
    return client_->HGetAll(key).value();
  }
  // An entry as the cache would have left it, for records the test does not go through.
  void PutEntry(const std::string& key) {
    // One field is enough to make the hash exist. It is written without expiry and without a
    // generation, so it disappears during a test only if the code under test removes it.
    const std::pair<std::string, std::string> field{"createdAt", "2023-01-01T00:00:00Z"};
    ASSERT_TRUE(client_->HMSet(key, {&field, 1}).ok());
  }

  // Goes around the cache: the record is in the fake only, with no entry and no generation in
  // Redis. The result is a copy, so a test that changes it must store it again for the fake to see
  // the change.
  model::Chassis StoredChassis(const std::string& name) {
    model::Chassis chassis;
    chassis.id = ID(name);
    chassis.name = name;
    chassis.type = "Rack";
    caches_.chasses_db->records[chassis.id] = chassis;
    return chassis;
  }
  // An empty `chassis` has to stay empty. ID("") would be the bare prefix, a non-empty reference,
  // and QueueReferencedEvictions skips only references that are empty.
  model::Device StoredDevice(const std::string& name, const std::string& chassis) {
    model::Device device;
    device.id = ID(name);
    device.name = name;
    device.chassis_id = chassis.empty() ? "" : ID(chassis);
    caches_.devices_db->records[device.id] = device;
    return device;
  }

  // Declared before `caches_`, which is initialized from it and whose RecordCaches keep a
  // reference to it: members are destroyed in reverse order, so the client goes last.
  std::unique_ptr<Client> client_ = MakeClient(vornal::testing::RedisUrl());
  const std::string prefix_ = vornal::testing::RedisKeyPrefix();
  Caches caches_{*client_};
};

// Follows one entry through miss, hit and loss. `finds` goes 1, 1, 2: the first read fills the
// entry, the second is answered by it although the fake has changed, and the third has to ask the
// fake again.
TEST_F(RecordCacheTest, ReadsThroughForSixtySecondsAndAnswersHitsFromRedis) {
  model::Chassis stored = StoredChassis("c1");
  stored.tainted = true;
  stored.tag_ids = {"t1"};
  caches_.chasses_db->records[stored.id] = stored;

  const absl::StatusOr<model::Chassis> first = caches_.chasses->FindByID(ID("c1"));
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(caches_.chasses_db->finds, 1);
  const std::string key = Key("chassis", "c1");
  EXPECT_THAT(Entry(key), Contains(std::pair<const std::string, std::string>("tainted", "1")));
  // The script sets 60000 ms, so the answer is 60 right after the write; 59 leaves room for the
  // time between the write and this check.
  EXPECT_GE(Ttl(key), 59);
  EXPECT_LE(Ttl(key), 60);

  // MongoDB changes behind the cache's back: the entry still answers.
  caches_.chasses_db->records[stored.id].name = "renamed";
  const absl::StatusOr<model::Chassis> second = caches_.chasses->FindByID(ID("c1"));
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(caches_.chasses_db->finds, 1);
  // `stored` still has the name from before the rename, so equality shows both that the old entry
  // answered and that the flag and the tag list survive the way into hash fields and back.
  EXPECT_EQ(model::JsonOf(*second), model::JsonOf(stored));

  // Once the entry is gone (as when it expires), MongoDB is asked again.
  ASSERT_TRUE(client_->Del(key).ok());
  // The direct DEL sets no generation, so this read's guard finds the same state as the script
  // does later and the renamed record is cached again.
  EXPECT_EQ(caches_.chasses->FindByID(ID("c1"))->name, "renamed");
  EXPECT_EQ(caches_.chasses_db->finds, 2);
}

// A miss in Redis followed by a miss in the store leaves no trace: there is no negative caching,
// so a record created later is found by the next read at once.
TEST_F(RecordCacheTest, MissingRecordAnswersTheStoreErrorAndCachesNothing) {
  const absl::StatusOr<model::Chassis> found = caches_.chasses->FindByID(ID("none"));
  EXPECT_TRUE(dao::IsErrNotFound(found.status()));
  // Stricter than the line above: the whole status must match, message included, which shows that
  // the cache did not wrap it.
  EXPECT_EQ(found.status(), dao::ErrNotFound());
  EXPECT_FALSE(Exists(Key("chassis", "none")));
}

TEST_F(RecordCacheTest, UndecodableEntryAnswersItsErrorWithoutAskingMongo) {
  // The fake does hold the record, so a fall-through to it would succeed and be visible as an
  // answer; only the decoding error can make the next expectations hold.
  StoredChassis("c1");
  // A value that does not decode as this field's flag. The hash is not empty, so FindByID takes it
  // for a hit and returns the error of marshal before it reaches the target.
  const std::pair<std::string, std::string> field{"tainted", "maybe"};
  ASSERT_TRUE(client_->HMSet(Key("chassis", "c1"), {&field, 1}).ok());
  const absl::StatusOr<model::Chassis> found = caches_.chasses->FindByID(ID("c1"));
  EXPECT_EQ(found.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(caches_.chasses_db->calls, 0);
}

TEST_F(RecordCacheTest, ListsAreCachedOnlyWhenWhole) {
  StoredChassis("c1");
  StoredChassis("c2");
  // The second argument is a projection, which makes the records partial. Caching them would let a
  // later FindByID answer records with fields missing. This has to run before the whole listing,
  // which creates the very entries checked for absence here.
  ASSERT_TRUE(caches_.chasses->FindAllWhere({}, {{"name", 1}}).ok());
  EXPECT_FALSE(Exists(Key("chassis", "c1")));
  ASSERT_EQ(caches_.chasses->FindAllWhere({}, {}).value().size(), 2u);
  EXPECT_TRUE(Exists(Key("chassis", "c1")));
  EXPECT_TRUE(Exists(Key("chassis", "c2")));

  // The team listing has no projection: every answer is whole.
  model::Team team;
  team.id = ID("t1");
  caches_.teams_db->records[team.id] = team;
  ASSERT_TRUE(caches_.teams->FindAllWhere({}).ok());
  EXPECT_TRUE(Exists(Key("team", "t1")));

  // A group listing's answer for the group's own page.
  model::Group group;
  group.id = ID("g1");
  caches_.groups_db->records[group.id] = group;
  ASSERT_TRUE(caches_.groups->FindAllWhere({}, {}).ok());
  EXPECT_TRUE(Exists(Key("group", "g1")));
}

// Finders by another key do not know the record's id before the call, so their guard has no key
// and their answer is cached only while the device has no generation. No case here writes, so none
// exists.
TEST_F(RecordCacheTest, FindersOfOneRecordRecacheAndGroupListingsPassThrough) {
  model::Device device = StoredDevice("d1", "");
  device.agent_id = ID("agent");
  device.serial_number = ID("sn");
  device.mac_addrs = {ID("mac")};
  caches_.devices_db->records[device.id] = device;

  struct Case {
    const char* name;
    std::function<absl::Status()> find;
    // Whether the call must leave an entry for the device.
    bool caches;
  };
  dao::DevicesDAO& devices = *caches_.devices;
  const Case cases[] = {
      {"FindByAgentID",
       [&devices, &device]() { return devices.FindByAgentID(device.agent_id).status(); }, true},
      {"FindBySerialNumber",
       [&devices, &device]() { return devices.FindBySerialNumber(device.serial_number).status(); },
       true},
      {"FindByMacAddr",
       [&devices, &device]() {
         // The matching address comes second, so the look-up has to consider more than the first
         // one given.
         return devices.FindByMacAddr({"other", device.mac_addrs[0]}).status();
       },
       true},
      {"FindAllForGroup", [&devices]() { return devices.FindAllForGroup("g", {}).status(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the entry of the previous case, which would otherwise satisfy a finder that caches
    // nothing. A plain DEL is needed: an invalidation would set a generation and stop the keyless
    // guard from holding.
    ASSERT_TRUE(client_->Del(Key("device", "d1")).ok());
    ASSERT_TRUE(c.find().ok());
    EXPECT_EQ(Exists(Key("device", "d1")), c.caches);
  }

  model::Config config;
  config.id = ID("cfg");
  config.hash = model::Bytes{1, 2, 3};
  caches_.configs_db->records[config.id] = config;
  ASSERT_TRUE(caches_.configs->FindByHash(model::Bytes{1, 2, 3}).ok());
  EXPECT_TRUE(Exists(Key("config", "cfg")));
  // Errors of a finder pass through unchanged as well, just like those of FindByID.
  EXPECT_TRUE(dao::IsErrNotFound(caches_.configs->FindByHash(model::Bytes{9}).status()));
}

// Each write evicts the entries of the records it refers to (before and after the change),
// whose reference lists MongoDB changes along with it.
TEST_F(RecordCacheTest, WritesEvictTheRecordsTheyReferTo) {
  struct Case {
    const char* name;
    std::function<absl::Status()> write;
    // Entries made before the write (kind, name) that it must remove, or leave.
    std::vector<std::pair<std::string, std::string>> gone;
    // These guard against evicting too much, and record where an eviction is knowingly not made,
    // as for the uncached device below.
    std::vector<std::pair<std::string, std::string>> kept;
    // The written record's own entry, when the write leaves none.
    std::optional<std::pair<std::string, std::string>> own_gone;
  };
  const Case cases[] = {
      {"device created in a chassis",
       [this]() {
         model::Device device;
         device.id = ID("new");
         device.chassis_id = ID("A");
         device.owner_group_id = ID("G");
         device.hat_id = ID("H");
         return caches_.devices->Create(device);
       },
       {{"chassis", "A"}, {"group", "G"}, {"hat", "H"}},
       {{"chassis", "B"}},
       std::nullopt},
      {"cached device moved from chassis A to B",
       [this]() {
         // The read puts the version with chassis A into Redis. Update looks up the previous
         // version after its write and hits that entry, which is the only place where A is still
         // named.
         StoredDevice("d1", "A");
         absl::StatusOr<model::Device> device = caches_.devices->FindByID(ID("d1"));
         if (!device.ok()) return device.status();
         device->chassis_id = ID("B");
         return caches_.devices->Update(*device);
       },
       {{"chassis", "A"}, {"chassis", "B"}},
       {{"group", "G"}},
       std::nullopt},
      {"uncached device moved from chassis A to B",
       [this]() {
         // Nothing is cached here, so the look-up after the write reads the new version from the
         // fake and sees chassis B twice. A is unknown to the cache by then, and its entry stays
         // until it expires.
         model::Device device = StoredDevice("d1", "A");
         device.chassis_id = ID("B");
         return caches_.devices->Update(device);
       },
       {{"chassis", "B"}},
       {{"chassis", "A"}},
       std::nullopt},
      {"cached device moved by a user's write from chassis A to B",
       [this]() {
         StoredDevice("d1", "A");
         // An earlier case may have left a generation for this device. That does not prevent
         // caching, because a read by id takes its guard from the generation it finds, while a
         // keyless guard would demand none.
         absl::StatusOr<model::Device> device = caches_.devices->FindByID(ID("d1"));
         if (!device.ok()) return device.status();
         device->chassis_id = ID("B");
         device->hat_id = ID("H");
         return caches_.devices->UpdateUserFields(*device);
       },
       {{"chassis", "A"}, {"chassis", "B"}, {"hat", "H"}},
       {{"group", "G"}},
       std::nullopt},
      {"chassis deleted",
       [this]() {
         // Covers both kinds of relation: a single reference (the parent) and a list (the
         // devices). The chassis is not cached, so the look-up after the delete reads it from the
         // fake and caches it; the invalidation queued afterwards drops it again, hence the check
         // of its own entry.
         model::Chassis chassis = StoredChassis("C");
         chassis.parent_chassis_id = ID("A");
         chassis.device_ids = {ID("d1"), ID("d2")};
         caches_.chasses_db->records[chassis.id] = chassis;
         return caches_.chasses->DeleteSoftlyByID(chassis.id, "u1");
       },
       {{"chassis", "A"}, {"device", "d1"}, {"device", "d2"}},
       {{"chassis", "B"}},
       std::pair{"chassis", "C"}},
      {"HAT deleted",
       [this]() {
         model::Hat hat;
         hat.id = ID("H");
         hat.device_id = ID("d1");
         caches_.hats_db->records[hat.id] = hat;
         return caches_.hats->DeleteSoftlyByID(hat.id, "u1");
       },
       {{"device", "d1"}},
       {{"device", "d2"}},
       std::pair{"hat", "H"}},
      {"configuration deleted",
       [this]() {
         // The configuration names chassis A, yet A must stay: deleting a configuration removes
         // its own entry only.
         model::Config config;
         config.id = ID("cfg");
         config.chassis_id = ID("A");
         caches_.configs_db->records[config.id] = config;
         return caches_.configs->DeleteSoftlyByID(config.id, "u1");
       },
       {},
       {{"chassis", "A"}},
       std::pair{"config", "cfg"}},
      {"group updated to other chassis",
       [this]() {
         model::Group group;
         group.id = ID("G");
         group.chassis_ids = {ID("A")};
         caches_.groups_db->records[group.id] = group;
         // Caches the version with chassis A, so that the update can find it as the previous one.
         // The local copy is changed only afterwards, and the update then has to evict the old
         // chassis as well as the new one and the new parent.
         if (absl::Status s = caches_.groups->FindByID(group.id).status(); !s.ok()) return s;
         group.chassis_ids = {ID("B")};
         group.parent_group_id = ID("P");
         return caches_.groups->Update(group);
       },
       {{"chassis", "A"}, {"chassis", "B"}, {"group", "P"}},
       {{"device", "d1"}},
       std::nullopt},
      {"team created",
       [this]() {
         model::Team team;
         team.id = ID("T");
         team.device_ids = {ID("d1")};
         return caches_.teams->Create(team);
       },
       {{"device", "d1"}},
       {{"device", "d2"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kept entries are planted in the same way as the gone ones; without that, their survival
    // could not be told from their never having existed.
    for (const auto& names : {c.gone, c.kept}) {
      for (const auto& [kind, name] : names) PutEntry(Key(kind, name));
    }
    ASSERT_TRUE(c.write().ok());
    for (const auto& [kind, name] : c.gone) EXPECT_FALSE(Exists(Key(kind, name))) << kind << name;
    for (const auto& [kind, name] : c.kept) EXPECT_TRUE(Exists(Key(kind, name))) << kind << name;
    if (c.own_gone.has_value()) {
      EXPECT_FALSE(Exists(Key(c.own_gone->first, c.own_gone->second)));
    }
    // Every entry the cases may have left, so that none sees another's.
    std::vector<std::string> keys;
    for (const char* kind : {"chassis", "config", "device", "group", "hat", "team"}) {
      // Six kinds times eleven names give 66 keys, most of them absent, which DEL ignores. A new
      // case that uses another name must add it here.
      for (const char* name : {"A", "B", "C", "G", "P", "H", "T", "d1", "d2", "new", "cfg"}) {
        keys.push_back(Key(kind, name));
      }
    }
    // Made only once `keys` is complete, because the views point into its strings and a growing
    // vector would move them. Only entries are deleted; the generations under their "g:" keys
    // remain until they expire.
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    ASSERT_TRUE(client_->Del(views).ok());
  }
}

TEST_F(RecordCacheTest, WritesCacheTheRecordAsMongoLeftIt) {
  model::Chassis chassis;
  chassis.id = ID("c1");
  chassis.tainted = true;
  // The id is new, so it has no generation and the keyless guard that Create takes holds.
  ASSERT_TRUE(caches_.chasses->Create(chassis).ok());
  // The fake sets the creation time, as MongoDB's store does.
  EXPECT_THAT(Entry(Key("chassis", "c1")), Contains(std::pair<const std::string, std::string>(
                                               "createdAt", "2023-11-14T22:13:20Z")));

  // A field the new version leaves out does not survive from the old one; the lifetime starts
  // again.
  ASSERT_TRUE(client_->Do({"EXPIRE", Key("chassis", "c1"), "5"}).ok());
  chassis.tainted = false;
  // Sends the record as Create left it, minus the flag. The script deletes the hash before it
  // writes the new fields; with HSET alone the old "tainted" would remain, and so would the 5
  // seconds set above.
  ASSERT_TRUE(caches_.chasses->Update(chassis).ok());
  EXPECT_THAT(Entry(Key("chassis", "c1")), Not(Contains(::testing::Key("tainted"))));
  EXPECT_GE(Ttl(Key("chassis", "c1")), 59);
  // A flag missing from the hash decodes as false.
  EXPECT_FALSE(caches_.chasses->FindByID(ID("c1"))->tainted);

  // A soft-deleted record is no longer cached after its delete, and reads back deleted.
  ASSERT_TRUE(caches_.chasses->DeleteSoftlyByID(ID("c1"), "u1").ok());
  EXPECT_FALSE(Exists(Key("chassis", "c1")));
  EXPECT_TRUE(caches_.chasses->FindByID(ID("c1"))->deleted_at.has_value());
}

TEST_F(RecordCacheTest, ReservationChangesShowAtOnce) {
  model::Device device = StoredDevice("d1", "");
  device.compatible_plan_ids = {ID("plan")};
  caches_.devices_db->records[device.id] = device;
  // Caches the device while it is free, so that a reservation which failed to replace the entry
  // would show up as an outdated hit.
  ASSERT_TRUE(caches_.devices->FindByID(device.id).ok());

  ASSERT_TRUE(caches_.devices->FindByPlanIDAndReserve(ID("plan"), "u7").ok());
  // Counted after the reservation, whose own look-up may add to it; from here on, the two reads by
  // id must add nothing.
  const int finds = caches_.devices_db->finds;
  EXPECT_EQ(caches_.devices->FindByID(device.id)->reserved_by_user_id, "u7");

  // The reservation has just given the device a generation. The release knows the id, so its guard
  // can name that generation and its answer still gets cached; a guard without a key would fail
  // here and the next read would be a miss.
  ASSERT_TRUE(caches_.devices->Unreserve(device.id).ok());
  const model::Device released = caches_.devices->FindByID(device.id).value();
  EXPECT_EQ(released.reserved_by_user_id, "");
  EXPECT_FALSE(released.reserved_at.has_value());
  EXPECT_EQ(caches_.devices_db->finds, finds);  // both reads were hits
}

TEST_F(RecordCacheTest, AUserWriteCachesTheDeviceAsStoredNotTheCallersCopy) {
  StoredDevice("d1", "");
  const model::Device read = caches_.devices->FindByID(ID("d1")).value();
  // A reservation lands after the caller's read.
  caches_.devices_db->records[ID("d1")].reserved_by_user_id = "u7";
  // This copy was read before the reservation and knows nothing of it. Were it cached as it is,
  // the reservation would be hidden for up to 60 seconds, so the entry has to come from a read
  // back after the write.
  model::Device written = read;
  written.name = "renamed";
  ASSERT_TRUE(caches_.devices->UpdateUserFields(written).ok());
  const int finds = caches_.devices_db->finds;
  const model::Device cached = caches_.devices->FindByID(ID("d1")).value();
  EXPECT_EQ(caches_.devices_db->finds, finds) << "a hit";
  EXPECT_EQ(cached.name, "renamed");
  EXPECT_EQ(cached.reserved_by_user_id, "u7");
}

TEST_F(RecordCacheTest, MongoErrorsAreAnsweredUnchangedAndNothingIsCached) {
  StoredChassis("c1");
  const absl::Status down = absl::UnavailableError("no primary");
  // The fake now answers its calls with this status, although the record exists in its table.
  caches_.chasses_db->failure = down;
  model::Chassis chassis;
  chassis.id = ID("c1");
  EXPECT_EQ(caches_.chasses->Create(chassis), down);
  EXPECT_EQ(caches_.chasses->Update(chassis), down);
  EXPECT_EQ(caches_.chasses->DeleteSoftlyByID(chassis.id, "u1"), down);
  EXPECT_EQ(caches_.chasses->FindByID(chassis.id).status(), down);
  EXPECT_EQ(caches_.chasses->FindAllWhere({}, {}).status(), down);
  EXPECT_FALSE(Exists(Key("chassis", "c1")));

  // With the failure lifted, the not-found errors below come from the empty look-up itself.
  caches_.chasses_db->failure = absl::OkStatus();
  model::Chassis missing;
  missing.id = ID("none");
  EXPECT_EQ(caches_.chasses->Update(missing), dao::ErrNotFound());
  EXPECT_EQ(caches_.chasses->DeleteSoftlyByID(missing.id, "u1"), dao::ErrNotFound());
  EXPECT_FALSE(Exists(Key("chassis", "none")));
}

TEST_F(RecordCacheTest, AFailedSoftDeleteDropsTheEntry) {
  // A store may fail after it marked the record deleted (on a reference it then writes): the
  // cached undeleted copy must not outlive that.
  StoredChassis("c1");
  ASSERT_TRUE(caches_.chasses->FindByID(ID("c1")).ok());
  ASSERT_TRUE(Exists(Key("chassis", "c1")));
  // Has the not-found code but another message than ErrNotFound, so the comparison below also
  // shows that the cache does not replace one by the other.
  const absl::Status failed = absl::NotFoundError("Failed locating referenced device");
  caches_.chasses_db->failure = failed;
  EXPECT_EQ(caches_.chasses->DeleteSoftlyByID(ID("c1"), "u1"), failed);
  EXPECT_FALSE(Exists(Key("chassis", "c1")));
}

// A copy read from MongoDB before another writer's change must not be cached after that
// writer's invalidation: the entry would answer the old version (here a released reservation
// still held) for its whole lifetime. Each case lets the other writer in between the cache's
// MongoDB call and its cache write.
TEST_F(RecordCacheTest, ACopyReadBeforeAConcurrentWriteIsNotCachedAfterIt) {
  RedisRecordEvictor evictor(*client_);
  struct Writer {
    const char* name;
    // Changes the stored device and then invalidates its entry, in that order, as a writer must:
    // invalidating first would let a reader cache the old version in between.
    std::function<void(const std::string& id)> release;
  };
  const Writer writers[] = {
      {"service instance store and evictor",
       [this, &evictor](const std::string& id) {
         // Writes past the cache, like a store that shares only Redis with it, and leaves the
         // invalidation to the evictor.
         caches_.devices_db->records[id].reserved_by_user_id.clear();
         caches_.devices_db->records[id].reserved_at.reset();
         evictor.Evict("device", {id});
       }},
      {"cached Unreserve",
       [this](const std::string& id) { ASSERT_TRUE(caches_.devices->Unreserve(id).ok()); }},
  };
  struct Case {
    const char* name;
    bool cached_before;  // whether the device's entry exists when the operation starts
    // Receives the test's copy, which still carries the reservation, so an operation that cached
    // the caller's copy would bring the reservation back.
    std::function<absl::Status(model::Device& device)> operation;
  };
  dao::DevicesDAO& devices = *caches_.devices;
  const Case cases[] = {
      {"refresh after UpdateFields", true,
       [&devices](model::Device& device) {
         device.name = "renamed";
         return devices.UpdateFields(device, {"name"});
       }},
      {"refresh after UpdateUserFields", true,
       [&devices](model::Device& device) {
         device.name = "renamed";
         return devices.UpdateUserFields(device);
       }},
      {"read through on a miss", false,
       [&devices](model::Device& device) { return devices.FindByID(device.id).status(); }},
      {"finder", false,
       [&devices](model::Device& device) {
         return devices.FindBySerialNumber(device.serial_number).status();
       }},
      {"listing", false,
       [&devices](model::Device& /*device*/) { return devices.FindAllWhere({}, {}).status(); }},
      {"Update with the caller's copy", true,
       [&devices](model::Device& device) {
         // The caller's copy overwrites the whole device, reservation included, before the release
         // comes in. The release changes the generation, so the final checked write stores nothing
         // and drops the entry, and the next read gets the released device.
         device.name = "renamed";
         return devices.Update(device);
       }},
  };
  int n = 0;
  for (const Writer& writer : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
      // A fresh device for each of the twelve runs. A generation left by an earlier run would keep
      // the finder and the listing from caching at all, and they would pass without the race being
      // tested.
      model::Device device = StoredDevice("d" + std::to_string(++n), "");
      device.serial_number = ID("sn" + std::to_string(n));
      device.reserved_by_user_id = "alice";
      device.reserved_at = model::Time::FromUnix(1700000200);
      // Replaces the whole table, so the listing and the finder meet this device only.
      caches_.devices_db->records = {{device.id, device}};
      if (c.cached_before) {
        ASSERT_TRUE(devices.FindByID(device.id).ok());
      }

      // Set after the read that fills the entry, which would otherwise use it up. The hook is
      // empty again once it has run, and the check after the operation depends on that: if it
      // never ran, the run would prove nothing.
      caches_.devices_db->then = [&writer, &device]() { writer.release(device.id); };
      ASSERT_TRUE(c.operation(device).ok());
      EXPECT_FALSE(caches_.devices_db->then) << "the other writer came in";

      const absl::StatusOr<model::Device> read = devices.FindByID(device.id);
      ASSERT_TRUE(read.ok()) << read.status();
      EXPECT_EQ(read->reserved_by_user_id, "");
      EXPECT_FALSE(read->reserved_at.has_value());
    }
  }
}

// A field write's read-back against a release of the device's reservation, in every order in
// which their MongoDB calls and cache writes can meet: the entry never keeps the reservation
// after both have answered (a device seen reserved after its service instance was deleted).
TEST_F(RecordCacheTest, AFieldWritesReadBackNeverKeepsAReleasedReservation) {
  dao::DevicesDAO& devices = *caches_.devices;
  testing::FakeDevicesDAO& fake = *caches_.devices_fake;
  const auto release = [&devices](const std::string& id) {
    ASSERT_TRUE(devices.Unreserve(id).ok());
  };
  // Sends a device with nothing but its id and name. Only the listed field is written, so the
  // other values in the entry can come only from the read back.
  const auto rename = [&devices](const std::string& id) {
    model::Device device;
    device.id = id;
    device.name = "renamed";
    ASSERT_TRUE(devices.UpdateFields(device, {"name"}).ok());
  };
  struct Case {
    const char* name;
    // Plans the other call inside the first one, then makes the first one.
    std::function<void(const std::string& id)> run;
  };
  const Case cases[] = {
      {"released between the field write and its refresh",
       [&](const std::string& id) {
         // The release is complete before the refresh starts. The refresh then sets its own
         // generation, reads the device already released and caches that.
         fake.after_update_fields = [&release, id] { release(id); };
         rename(id);
       }},
      {"released between the read-back and its cache write",
       [&](const std::string& id) {
         // Planned in two steps, so that the release comes in at the read back and not at an
         // earlier call of the table. It changes the generation that InvalidateForRefill set; the
         // refill, still reserved, fails its check and leaves the release's entry alone.
         fake.after_update_fields = [this, &release, id] {
           caches_.devices_db->then = [&release, id] { release(id); };
         };
         rename(id);
       }},
      {"written and refreshed between the release's guard and its write",
       [&](const std::string& id) {
         // The rename caches a copy that is still reserved, after the release took its guard. The
         // release then finds another generation, so it does not store its answer, but as a writer
         // it drops the entry, and the reserved copy goes with it.
         fake.before_unreserve = [&rename, id] { rename(id); };
         release(id);
       }},
      {"written and refreshed between the release's write and its cache write",
       [&](const std::string& id) {
         // The release's answer was made before the rename and has the old name. Its check fails
         // because the refresh changed the generation, so the old name is not cached; the name
         // check below covers this.
         caches_.devices_db->then = [&rename, id] { rename(id); };
         release(id);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device = StoredDevice("r" + std::to_string(++n), "");
    device.reserved_by_user_id = "alice";
    device.reserved_by_service_instance_id = "instance";
    device.reserved_at = model::Time::FromUnix(1700000200);
    caches_.devices_db->records = {{device.id, device}};
    ASSERT_TRUE(devices.FindByID(device.id).ok());  // cached while reserved

    c.run(device.id);
    // An empty hook shows that the planned call ran; testing all three lets one check serve each
    // case.
    EXPECT_FALSE(fake.after_update_fields || fake.before_unreserve || caches_.devices_db->then)
        << "the other call came in";

    const absl::StatusOr<model::Device> read = devices.FindByID(device.id);
    ASSERT_TRUE(read.ok()) << read.status();
    // Both changes must be visible: neither call may hide the other's, whichever came last.
    EXPECT_EQ(read->name, "renamed");
    EXPECT_EQ(read->reserved_by_user_id, "");
    EXPECT_EQ(read->reserved_by_service_instance_id, "");
    EXPECT_FALSE(read->reserved_at.has_value());
  }
}

// The counterpart for UpdateFields of the test on user writes: the names of the written fields are
// given by the caller, and the rest of the entry still comes from the store.
TEST_F(RecordCacheTest, AFieldWriteCachesTheDeviceAsStored) {
  StoredDevice("d1", "");
  model::Device device = caches_.devices->FindByID(ID("d1")).value();
  caches_.devices_db->records[device.id].reserved_by_user_id = "u7";
  device.name = "renamed";
  ASSERT_TRUE(caches_.devices->UpdateFields(device, {"name"}).ok());
  const int finds = caches_.devices_db->finds;
  const model::Device cached = caches_.devices->FindByID(device.id).value();
  EXPECT_EQ(caches_.devices_db->finds, finds) << "a hit";
  EXPECT_EQ(cached.name, "renamed");
  EXPECT_EQ(cached.reserved_by_user_id, "u7");
  EXPECT_GE(Ttl(Key("device", "d1")), 59);
}

// Redis is only a cache: with it gone every operation still answers from MongoDB.
TEST(RecordCacheRedisDownTest, OperationsAnswerFromMongoAndOnlyLogTheFailure) {
  // A port of the local host with no server on it, so each exchange with Redis fails.
  const std::unique_ptr<Client> client =
      MakeClient("redis://127.0.0.1:" + std::to_string(vornal::testing::FreeLoopbackPort()));
  Caches caches(*client);
  log::CapturedLog captured;

  // The ids need no prefix here, since nothing reaches the shared Redis.
  model::Chassis chassis;
  chassis.id = "c1";
  chassis.device_ids = {"d1"};
  ASSERT_TRUE(caches.chasses->Create(chassis).ok());
  ASSERT_TRUE(caches.chasses->FindByID("c1").ok());
  ASSERT_TRUE(caches.chasses->FindByID("c1").ok());
  // Two reads, two finds: the first left no entry behind. Checked before the update, which looks
  // up the previous version itself and would raise the count.
  EXPECT_EQ(caches.chasses_db->finds, 2);
  ASSERT_TRUE(caches.chasses->FindAllWhere({}, {}).ok());
  ASSERT_TRUE(caches.chasses->Update(chassis).ok());
  ASSERT_TRUE(caches.chasses->DeleteSoftlyByID("c1", "u1").ok());
  EXPECT_TRUE(caches.chasses_db->records.at("c1").deleted_at.has_value());

  model::Config config;
  ASSERT_TRUE(caches.configs->Create(config).ok());
  ASSERT_TRUE(caches.configs->DeleteSoftlyByID(config.id, "u1").ok());

  // In order, these come from the reads by id, the checked writes of single records, the listing
  // (with the plural word), the delete of the chassis and the delete of the configuration. The
  // last has a wording of its own, which RecordCache does not use.
  for (const char* line :
       {"Failed looking up chassis in cache", "Failed caching chassis", "Failed caching chasses",
        "Failed evicting chassis from cache", "Failed removing config from cache"}) {
    EXPECT_TRUE(captured.Contains(line)) << line;
  }
  EXPECT_TRUE(captured.Contains("level=error"));
}

}  // namespace
}  // namespace vornal::redis
