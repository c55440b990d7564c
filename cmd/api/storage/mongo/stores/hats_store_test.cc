/*
 * Exercises the HAT store against the fixture's database, checking the documents it leaves behind
 * as well as the statuses it answers. A HAT names its device and the device names its latest HAT
 * back, so creating, moving or deleting a HAT also writes devices and evicts them through
 * evictor_. The tests read the stored fields with Text and Has and drain the recorded evictions
 * with Take, so each Take covers the steps since the one before.
 */
#include "cmd/api/storage/mongo/stores/hats_store.h"

#include <string>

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

// The default member initializer of store_ runs before the constructor body, so the HAT type and
// both devices are put in after the store exists but before a test starts. They must be there
// because Create refuses a HAT whose device is unknown.
class HatsStoreTest : public StoreTest {
 protected:
  HatsStoreTest() {
    Put("hatTypes", "sense");
    for (const char* device : {"a", "b"}) Put("devices", device);
  }

  static model::Hat NewHat(const std::string& device) {
    model::Hat hat;
    hat.device_id = device;
    hat.hat_type_id = "sense";
    hat.created_by_user_id = "u1";
    hat.updated_by_user_id = "u1";
    return hat;
  }

  std::unique_ptr<MongoHatsDAO> store_ = NewHatsDAO(*db_, &evictor_);
};

TEST_F(HatsStoreTest, TheDeviceNamesItsLatestHatAndFollowsMoves) {
  model::Hat older = NewHat("a");
  ASSERT_TRUE(store_->Create(older).ok());
  model::Hat newer = NewHat("a");
  ASSERT_TRUE(store_->Create(newer).ok());
  EXPECT_EQ(Text("devices", "a", "hat"), newer.id);
  EXPECT_EQ(Text("hats", older.id, "device"), "a");
  EXPECT_EQ(Text("devices", "a", "updatedBy"), "u1");
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("device", "a"), Pair("device", "a")));

  // Deleting the older HAT leaves the device with the newer one.
  ASSERT_TRUE(store_->DeleteSoftlyByID(older.id, "u2").ok());
  EXPECT_EQ(Text("devices", "a", "hat"), newer.id);

  // The move must clear the link on "a" and set it on "b". Together with the deletion above, which
  // evicted "a" although its link stayed, this gives the three evictions expected below: "a", "a"
  // and "b".
  newer.device_id = "b";
  newer.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->Update(newer).ok());
  EXPECT_EQ(Text("devices", "b", "hat"), newer.id);
  EXPECT_EQ(Text("devices", "b", "updatedBy"), "u2");
  EXPECT_FALSE(Has("devices", "a", "hat"));
  EXPECT_THAT(evictor_.Take(),
              UnorderedElementsAre(Pair("device", "a"), Pair("device", "a"), Pair("device", "b")));

  // An update on the same device writes no device.
  const std::string devices = Snapshot({"devices"});
  newer.description = "on the GPIO header";
  ASSERT_TRUE(store_->Update(newer).ok());
  EXPECT_EQ(Snapshot({"devices"}), devices);
  EXPECT_THAT(evictor_.Take(), IsEmpty());

  ASSERT_TRUE(store_->DeleteSoftlyByID(newer.id, "u2").ok());
  EXPECT_FALSE(Has("devices", "b", "hat"));
  EXPECT_EQ(Text("devices", "b", "updatedBy"), "u2");
  // Both HATs were created by "u1" and both are now marked deleted, so the listing is empty.
  dao::HatFilter mine;
  mine.created_by_user_id = "u1";
  EXPECT_THAT(*store_->FindAllWhere(mine, {}), IsEmpty());
}

TEST_F(HatsStoreTest, AHatWithoutADeviceIsStoredButItsDeletionFails) {
  model::Hat loose = NewHat("");
  ASSERT_TRUE(store_->Create(loose).ok());
  // The HAT is marked deleted before its device is looked for, so the error does not undo the
  // deletion.
  const absl::Status status = store_->DeleteSoftlyByID(loose.id, "u1");
  EXPECT_EQ(status.message(), "Failed locating referenced device");
  EXPECT_TRUE(store_->FindByID(loose.id)->deleted_at.has_value());

  model::Hat dangling = NewHat("nosuchdevice");
  EXPECT_EQ(store_->Create(dangling), dao::ErrNotFound());
  dangling.id = "nosuchhat";
  EXPECT_EQ(store_->Update(dangling), dao::ErrNotFound());
  EXPECT_EQ(store_->DeleteSoftlyByID("nosuchhat", "u1"), dao::ErrNotFound());
}

TEST_F(HatsStoreTest, ListingsProjectAndLeaveDeletedHatsOut) {
  model::Hat hat = NewHat("a");
  hat.description = "d";
  ASSERT_TRUE(store_->Create(hat).ok());
  // Projecting on "device" still yields the id, since MongoDB returns "_id" unless it is excluded,
  // while the stored description "d" comes back empty.
  absl::StatusOr<std::vector<model::Hat>> found = store_->FindAllWhere({}, {{"device", 1}});
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, hat.id);
  EXPECT_EQ((*found)[0].device_id, "a");
  EXPECT_EQ((*found)[0].description, "");
}

}  // namespace
}  // namespace vornal::mongo
