/*
 * Runs the service instance store against a test database and checks the effects on the documents
 * around an instance: the reservation keys on devices, the user's set of instances and the
 * evictions announced. Faults and deleted documents show how far an operation gets before it stops
 * and what it leaves behind. Devices start out claimed by the user, as the device store would have
 * left them before an instance is created.
 */
#include "cmd/api/storage/mongo/stores/service_instances_store.h"

#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class ServiceInstancesStoreTest : public StoreTest {
 protected:
  // The services share no tag, so a tag search can find the instances of one or the other but not
  // both. The devices carry a claim without a holding instance.
  ServiceInstancesStoreTest() {
    Put("users", "u1");
    Put("plans", "p1");
    Put("services", "s1", Document{{"tags", Array{"gpu", "device"}}});
    Put("services", "s2", Document{{"tags", Array{"storage"}}});
    for (const char* device : {"a", "b", "c"}) {
      Put("devices", device, Document{{"reservedBy", "u1"}, {"reservedAt", absl::Now()}});
    }
  }

  model::ServiceInstance NewInstance(std::vector<std::string> devices,
                                     const std::string& service = "s1") {
    model::ServiceInstance instance;
    instance.user_id = "u1";
    instance.service_id = service;
    instance.plan_id = "p1";
    instance.device_ids = model::List<std::string>(devices.begin(), devices.end());
    instance.created_by_user_id = "u1";
    instance.updated_by_user_id = "u1";
    return instance;
  }

  // Which reservation keys a device carries: "by", "at", "instance".
  std::vector<std::string> Reservation(const std::string& device) {
    std::vector<std::string> keys;
    if (Has("devices", device, "reservedBy")) keys.push_back("by");
    if (Has("devices", device, "reservedAt")) keys.push_back("at");
    if (Has("devices", device, "reservedByServiceInstance")) {
      keys.push_back(Text("devices", device, "reservedByServiceInstance"));
    }
    return keys;
  }

  // Member initializers run before the constructor's body, so the indexes are ensured before the
  // fixture puts in its documents.
  std::unique_ptr<MongoServiceInstancesDAO> store_ = NewServiceInstancesDAO(*db_, &evictor_);
};

TEST_F(ServiceInstancesStoreTest, DevicesAreHeldWhileTheInstanceNamesThem) {
  model::ServiceInstance instance = NewInstance({"a", "b"});
  instance.id = "si1";
  ASSERT_TRUE(store_->Create(instance).ok());
  for (const char* device : {"a", "b"}) {
    SCOPED_TRACE(device);
    EXPECT_THAT(Reservation(device), ElementsAre("by", "at", "si1"));
    // The hold replaces the time of the claim with the instance's creation time, as both come from
    // one stamp.
    EXPECT_EQ(StoredTime("devices", device, "reservedAt"),
              StoredTime("serviceInstances", "si1", "createdAt"));
  }
  EXPECT_THAT(Texts("users", "u1", "serviceInstances"), ElementsAre("si1"));
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("device", "a"), Pair("device", "b")));

  // Kept to show that an update does not renew the hold on a device named before and after it.
  const std::optional<absl::Time> b_held_at = StoredTime("devices", "b", "reservedAt");
  instance.device_ids = {"b", "c"};
  ASSERT_TRUE(store_->Update(instance).ok());
  EXPECT_THAT(Reservation("a"), ElementsAre("by"));  // claimed until the device store frees it
  EXPECT_THAT(Reservation("b"), ElementsAre("by", "at", "si1"));
  EXPECT_EQ(StoredTime("devices", "b", "reservedAt"), b_held_at);
  EXPECT_THAT(Reservation("c"), ElementsAre("by", "at", "si1"));
  // "b" is in both lists, so it is neither written nor evicted. The order of the other two is left
  // open.
  EXPECT_THAT(evictor_.Take(), UnorderedElementsAre(Pair("device", "a"), Pair("device", "c")));

  ASSERT_TRUE(store_->DeleteSoftlyByID("si1", "u1").ok());
  // Unlike the dropped "a", devices still named at deletion lose the user's claim too.
  for (const char* device : {"b", "c"}) EXPECT_THAT(Reservation(device), IsEmpty()) << device;
  EXPECT_THAT(Texts("users", "u1", "serviceInstances"), IsEmpty());
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("device", "b"), Pair("device", "c")));
  // A soft delete leaves the document readable by identifier while listings leave it out.
  EXPECT_TRUE(store_->FindByID("si1")->deleted_at.has_value());
  EXPECT_THAT(*store_->FindAllWhere({}), IsEmpty());
}

TEST_F(ServiceInstancesStoreTest, ADeviceHeldByALaterInstanceStaysWithIt) {
  model::ServiceInstance first = NewInstance({"a"});
  model::ServiceInstance second = NewInstance({"a"});
  ASSERT_TRUE(store_->Create(first).ok());
  ASSERT_TRUE(store_->Create(second).ok());
  // The device now names the second instance, so the release for the first matches nothing, finds
  // the device still there and ends as OK.
  ASSERT_TRUE(store_->DeleteSoftlyByID(first.id, "u1").ok());
  EXPECT_THAT(Reservation("a"), ElementsAre("by", "at", second.id));
  ASSERT_TRUE(store_->DeleteSoftlyByID(second.id, "u1").ok());
  EXPECT_THAT(Reservation("a"), IsEmpty());
}

TEST_F(ServiceInstancesStoreTest, UnknownRecordsAndVanishedDevicesAreErrors) {
  model::ServiceInstance stranger = NewInstance({});
  stranger.id = "nosuchinstance";
  EXPECT_EQ(store_->Update(stranger), dao::ErrNotFound());
  EXPECT_EQ(store_->DeleteSoftlyByID("nosuchinstance", "u1"), dao::ErrNotFound());
  model::ServiceInstance dangling = NewInstance({"zz"});
  // A device missing at Hold would give the missing-reference error checked further down. Not
  // found therefore means that the creation was refused earlier, before any device was written.
  EXPECT_EQ(store_->Create(dangling), dao::ErrNotFound());

  model::ServiceInstance instance = NewInstance({"a"});
  ASSERT_TRUE(store_->Create(instance).ok());
  // Removing the device behind the store's back makes Release find neither a match nor a document.
  ASSERT_TRUE(db_->GetCollection("devices").DeleteOne(Document{{"_id", "a"}}).ok());
  const absl::Status status = store_->DeleteSoftlyByID(instance.id, "u1");
  EXPECT_EQ(status.message(), "Failed locating referenced device");
  // Not found would suggest that the instance is unknown, so a vanished device must be a different
  // error. The instance stays deleted all the same.
  EXPECT_FALSE(dao::IsErrNotFound(status));
  EXPECT_TRUE(store_->FindByID(instance.id)->deleted_at.has_value());
}

TEST_F(ServiceInstancesStoreTest, AFailedDeviceWriteEndsTheCreationWithTheInstanceStored) {
  // The fault hits the first device update, the hold on "a". By then the instance is stored, while
  // "b" and the user have not been reached.
  FailNext(Document{{"command", "update"}, {"code", 2}, {"times", 1}, {"collection", "devices"}});
  model::ServiceInstance instance = NewInstance({"a", "b"});
  EXPECT_FALSE(store_->Create(instance).ok());
  EXPECT_TRUE(Get("serviceInstances", instance.id).has_value());
  // These are the keys set by the fixture; neither device has gained a holder.
  EXPECT_THAT(Reservation("a"), ElementsAre("by", "at"));
  EXPECT_THAT(Reservation("b"), ElementsAre("by", "at"));
  EXPECT_THAT(Texts("users", "u1", "serviceInstances"), IsEmpty());
  // "a" is evicted although its write failed, because it is noted before the attempt. "b" was
  // never noted.
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("device", "a")));
}

TEST_F(ServiceInstancesStoreTest, ServiceTagsMatchWholeTags) {
  model::ServiceInstance on_gpu = NewInstance({}, "s1");
  model::ServiceInstance on_storage = NewInstance({}, "s2");
  ASSERT_TRUE(store_->Create(on_gpu).ok());
  ASSERT_TRUE(store_->Create(on_storage).ok());
  struct Case {
    const char* name;
    std::string tag;
    std::vector<std::string> want;
  };
  // The last two cases expect an empty listing, not an error: both services can be read and
  // neither has the tag.
  const Case cases[] = {
      {"a tag of s1", "gpu", {on_gpu.id}},
      {"a tag of s2", "storage", {on_storage.id}},
      {"part of a tag", "gp", {}},
      {"no service's tag", "none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dao::ServiceInstanceFilter filter;
    filter.service_tag = c.tag;
    absl::StatusOr<std::vector<model::ServiceInstance>> found = store_->FindAllWhere(filter);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_THAT(IdsOf(*found), ::testing::ElementsAreArray(c.want));
  }
  dao::ServiceInstanceFilter by_service;
  by_service.service_id = "s2";
  EXPECT_THAT(IdsOf(*store_->FindAllWhere(by_service)), ElementsAre(on_storage.id));

  // The instance on "s2" is still live, so its service has to be read even though it never had the
  // tag "gpu". The missing document fails the whole listing, and not as not found.
  ASSERT_TRUE(db_->GetCollection("services").DeleteOne(Document{{"_id", "s2"}}).ok());
  dao::ServiceInstanceFilter filter;
  filter.service_tag = "gpu";
  const absl::Status status = store_->FindAllWhere(filter).status();
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(dao::IsErrNotFound(status));
}

}  // namespace
}  // namespace vornal::mongo
