/*
 * Drives the fan profile store through its methods, then reads the raw device documents to see
 * what was really written. The centre is the soft delete, which marks the profile, takes the
 * reference out of the devices that name it, and evicts those devices from the cache. Other tests
 * break that sequence at a chosen step and pin down what is left behind, run it without an
 * evictor, or run it from many threads on a pool of two clients. Evictions pile up in evictor_
 * until Take() hands them out, so a test can drain it before the step it measures.
 */
#include "cmd/api/storage/mongo/stores/fan_profiles_store.h"

#include <prometheus/registry.h>

#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/stores/devices_store.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Records what the store asked the cache to forget.
class FanProfilesStoreTest : public StoreTest {
 protected:
  // Relies on the store filling in profile.id on the object it is given. A failed create is only
  // recorded, since ASSERT cannot be used in a function that returns a value, and the test then
  // goes on.
  std::string Create(const std::string& user, const std::string& name) {
    model::FanProfile profile;
    profile.name = name;
    profile.scheme = "THRESHOLDS";
    profile.thresholds = model::List<model::FanProfileThreshold>({{40, 55.5f}, {100, 80}});
    profile.created_by_user_id = user;
    const absl::Status status = store_->Create(profile);
    EXPECT_TRUE(status.ok()) << status;
    return profile.id;
  }

  // Inserts the raw document past the devices store, so the test decides exactly which fields
  // exist. An empty `profile` leaves "fanProfile" out instead of storing an empty string.
  void InsertDevice(const std::string& id, const std::string& profile, bool deleted = false) {
    // "someone" differs from the "deleter" used by the tests, which tells an untouched device from
    // one that the delete has written.
    Document device{{"_id", id}, {"name", id}, {"updatedBy", "someone"}};
    if (!profile.empty()) device.Append("fanProfile", profile);
    if (deleted) device.Append("deletedAt", absl::Now());
    Insert("devices", device);
  }

  // The base class holds db_ and evictor_, so both are built before the store and destroyed after
  // it.
  std::unique_ptr<MongoFanProfilesDAO> store_ = NewFanProfilesDAO(*db_, &evictor_);
};

TEST_F(FanProfilesStoreTest, EnsuresItsIndexes) {
  // MongoDB itself makes "_id_" for the collection; the other two are the ones the store asks for.
  EXPECT_EQ(IndexNames("fanProfiles"),
            (std::set<std::string>{"_id_", "createdBy_1", "deletedAt_1"}));
}

TEST_F(FanProfilesStoreTest, CreateUpdateAndList) {
  const std::string mine = Create("u1", "quiet");
  Create("u2", "loud");
  absl::StatusOr<model::FanProfile> stored = store_->FindByID(mine);
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_EQ(stored->created_at, stored->updated_at);
  ASSERT_EQ(stored->thresholds.size(), 2u);
  // 55.5 has an exact binary form, so plain equality holds after the trip through the database.
  EXPECT_EQ(stored->thresholds[0].temp_c, 55.5f);

  stored->name = "quieter";
  stored->thresholds = model::List<model::FanProfileThreshold>({{30, 40}});
  ASSERT_TRUE(store_->Update(*stored).ok());
  absl::StatusOr<model::FanProfile> updated = store_->FindByID(mine);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->name, "quieter");
  EXPECT_EQ(updated->thresholds.size(), 1u);
  // Update() puts its time into the caller's object, so that object and the stored record must
  // agree without another read.
  EXPECT_EQ(updated->updated_at, stored->updated_at);

  // An update must not insert: with an unknown identifier the count stays at the two profiles
  // created above.
  model::FanProfile unknown = *stored;
  unknown.id = "nope";
  EXPECT_THAT(store_->Update(unknown), IsNotFound());
  EXPECT_EQ(Count("fanProfiles"), 2);

  absl::StatusOr<std::vector<model::FanProfile>> all = store_->FindAllWhere({});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  absl::StatusOr<std::vector<model::FanProfile>> own =
      store_->FindAllWhere({.created_by_user_id = "u1"});
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->front().id, mine);
}

TEST_F(FanProfilesStoreTest, DeleteClearsEveryDeviceThatNamesTheProfile) {
  const std::string used = Create("u1", "used");
  const std::string unused = Create("u1", "unused");
  InsertDevice("d1", used);
  // A device that is itself soft-deleted still names the profile and must lose the reference like
  // a live one.
  InsertDevice("d2", used, /*deleted=*/true);
  InsertDevice("d3", used);
  InsertDevice("other", "another-profile");
  InsertDevice("none", "");

  struct Case {
    const char* name;
    std::string id;
    bool found;
    // Devices that must lose the reference, in the order in which their evictions are expected.
    std::vector<std::string> cleared;
  };
  // The cases share one database and depend on their order: the last one deletes the same profile
  // again and finds no device only because the third has cleared all three. A profile that is
  // already deleted still counts as found.
  const Case cases[] = {
      {"unknown profile", "nope", false, {}},
      {"no device names it", unused, true, {}},
      {"three devices, one deleted", used, true, {"d1", "d2", "d3"}},
      {"again, nothing left to clear", used, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case left, so that the check below sees the evictions of this delete
    // alone.
    evictor_.Take();
    const absl::Status status = store_->DeleteSoftlyByID(c.id, "deleter");
    if (!c.found) {
      EXPECT_THAT(status, IsNotFound());
      EXPECT_THAT(evictor_.Take(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    // FindByID() also returns soft-deleted profiles, which is how the deletion time can be read
    // back here.
    absl::StatusOr<model::FanProfile> profile = store_->FindByID(c.id);
    ASSERT_TRUE(profile.ok());
    ASSERT_TRUE(profile->deleted_at.has_value());
    EXPECT_EQ(profile->deleted_by_user_id, "deleter");
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& device : c.cleared) {
      const Document stored = Stored("devices", device);
      EXPECT_FALSE(stored.Find("fanProfile").has_value()) << device;
      // The device takes over the deletion time of the profile, so the two must be equal. BSON
      // dates hold whole milliseconds, hence the comparison at that precision.
      EXPECT_EQ(stored.Find("updatedAt")->AsDateTime(),
                absl::FromUnixMillis(profile->deleted_at->UnixMillis()))
          << device;
      EXPECT_EQ(stored.Find("updatedBy")->AsString(), "deleter") << device;
      expected.emplace_back("device", device);
    }
    // Comparing whole vectors also fails on an extra eviction, a repeated one or a different
    // order.
    EXPECT_EQ(evictor_.Take(), expected);
  }
  // The two devices that never named a deleted profile come through all the cases unchanged.
  EXPECT_EQ(Stored("devices", "other").Find("fanProfile")->AsString(), "another-profile");
  EXPECT_EQ(Stored("devices", "none").Find("updatedBy")->AsString(), "someone");
  absl::StatusOr<std::vector<model::FanProfile>> live = store_->FindAllWhere({});
  ASSERT_TRUE(live.ok());
  EXPECT_THAT(*live, IsEmpty());
}

TEST_F(FanProfilesStoreTest, AFailedDeviceUpdateStopsTheDeletePartWay) {
  const std::string id = Create("u1", "used");
  InsertDevice("d1", id);
  InsertDevice("d2", id);
  InsertDevice("d3", id);
  // The first update on "devices" passes, the second fails, and later ones pass again. With three
  // devices this clears d1, fails on d2 and never reaches d3, which also shows that devices are
  // updated one after another.
  FailNext(Document{
      {"command", "update"}, {"collection", "devices"}, {"code", 2}, {"skip", 1}, {"times", 1}});
  const absl::Status status = store_->DeleteSoftlyByID(id, "deleter");
  EXPECT_FALSE(status.ok());
  // The caller must be able to tell a delete that stopped half way from one for a profile that
  // does not exist.
  EXPECT_FALSE(dao::IsErrNotFound(status));

  // Nothing is undone: the profile stays deleted and the first device cleared; the one whose
  // update failed is evicted too, since the failure may have come after the write.
  EXPECT_TRUE(store_->FindByID(id)->deleted_at.has_value());
  EXPECT_FALSE(Stored("devices", "d1").Find("fanProfile").has_value());
  EXPECT_EQ(Stored("devices", "d2").Find("fanProfile")->AsString(), id);
  EXPECT_EQ(Stored("devices", "d3").Find("fanProfile")->AsString(), id);
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("device", "d1"), Pair("device", "d2")));

  // Deleting again finishes the job.
  evictor_.Take();
  // d1 no longer names the profile, so the second run picks up only d2 and d3.
  ASSERT_TRUE(store_->DeleteSoftlyByID(id, "deleter").ok());
  EXPECT_THAT(evictor_.Take(), UnorderedElementsAre(Pair("device", "d2"), Pair("device", "d3")));
}

TEST_F(FanProfilesStoreTest, AnUndecodableDeviceStopsTheDeleteBeforeAnyDeviceChanges) {
  const std::string id = Create("u1", "used");
  InsertDevice("d1", id);
  // The number under "name" makes this device fail to decode. d1 is valid and was inserted first,
  // so its staying unchanged shows that the devices are all decoded before the first one is
  // written.
  Insert("devices", Document{{"_id", "bad"}, {"fanProfile", id}, {"name", 7}});
  EXPECT_FALSE(store_->DeleteSoftlyByID(id, "deleter").ok());
  EXPECT_EQ(Stored("devices", "d1").Find("fanProfile")->AsString(), id);
  EXPECT_THAT(evictor_.Take(), IsEmpty());
  // The profile is marked before its devices are read, so the mark stays although the call failed.
  EXPECT_TRUE(store_->FindByID(id)->deleted_at.has_value());
}

TEST_F(FanProfilesStoreTest, WorksWithoutACache) {
  // A null evictor turns off evictions only; the devices must still be cleared.
  auto uncached = NewFanProfilesDAO(*db_, nullptr);
  const std::string id = Create("u1", "used");
  InsertDevice("d1", id);
  ASSERT_TRUE(uncached->DeleteSoftlyByID(id, "deleter").ok());
  EXPECT_FALSE(Stored("devices", "d1").Find("fanProfile").has_value());
}

// Agents reconnecting after a restart look their devices up by MAC address all at once, while
// profiles are deleted: with more tasks than clients, none may wait for a second client while
// it holds one.
TEST_F(FanProfilesStoreTest, ABurstOnAPoolOfTwoFinishes) {
  // Sixteen pairs make 32 threads, which compete for two clients.
  constexpr int kPairs = 16;
  std::vector<std::string> profiles;
  // The records are written through the fixture's own connection, so the small pool serves nothing
  // but the burst. Profile i is named by device "d<i>", which has the address "m<i>".
  for (int i = 0; i < kPairs; ++i) {
    const std::string id = Create("u1", "p" + std::to_string(i));
    Insert("devices", Document{{"_id", "d" + std::to_string(i)},
                               {"name", "d" + std::to_string(i)},
                               {"macAddrs", Array::OfStrings({"m" + std::to_string(i)})},
                               {"fanProfile", id}});
    profiles.push_back(id);
  }
  prometheus::Registry registry;
  // The wait bound turns a deadlock into failures instead of a hung test.
  absl::StatusOr<std::unique_ptr<Database>> small = ConnectMongoDatabase(
      *ParseMongoUrl(url_ + "?maxPoolSize=2&waitQueueTimeoutMS=3000"), registry);
  ASSERT_TRUE(small.ok()) << small.status();
  const std::unique_ptr<MongoDevicesDAO> devices = NewDevicesDAO(**small);
  const std::unique_ptr<MongoFanProfilesDAO> fan_profiles = NewFanProfilesDAO(**small, nullptr);

  // Slot 2 * i belongs to lookup i and slot 2 * i + 1 to delete i, so pair 3 uses slots 6 and 7.
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed. A default status is OK, which lets the first lookup round start.
  std::vector<absl::Status> results(2 * kPairs);
  // Holds every thread back until all 32 have arrived; otherwise early ones could finish before
  // the pool is under pressure.
  std::latch start(2 * kPairs);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kPairs; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      // Stops at the first failure, so that a later success cannot overwrite the status.
      for (int round = 0; round < 4 && results[2 * i].ok(); ++round) {
        absl::StatusOr<model::Device> found = devices->FindByMacAddr({"m" + std::to_string(i)});
        results[2 * i] = found.status();
        // A lookup that succeeds with the wrong device is turned into an error, so the check after
        // the joins needs to look at statuses only.
        if (found.ok() && found->id != "d" + std::to_string(i)) {
          results[2 * i] = absl::InternalError("found " + found->id);
        }
      }
    });
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      results[2 * i + 1] = fan_profiles->DeleteSoftlyByID(profiles[i], "deleter");
    });
  }
  for (std::thread& task : tasks) task.join();
  for (int i = 0; i < 2 * kPairs; ++i) {
    // Undoes the slot numbering for the message: slot 7 is odd and prints as "delete 3".
    EXPECT_TRUE(results[i].ok()) << (i % 2 == 0 ? "lookup " : "delete ") << i / 2 << ": "
                                 << results[i];
  }
  // An OK status alone does not prove the work was done, so each device is also checked for the
  // cleared reference.
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_FALSE(Stored("devices", "d" + std::to_string(i)).Find("fanProfile").has_value());
  }
}

}  // namespace
}  // namespace vornal::mongo
