/*
 * Checks the image store by reading back both sides of the link between images and services. One
 * test follows a single image through creation, a change of services and deletion, one covers
 * services that do not exist, and one runs a table of listing filters. The services start with a
 * known old "updatedAt", which shows whether a store call stamped them.
 */
#include "cmd/api/storage/mongo/stores/images_store.h"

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
using ::testing::UnorderedElementsAre;

// Every service starts with an "updatedAt" of one second after the epoch, a value no real write
// would produce, so finding it later proves that the service was not stamped.
class ImagesStoreTest : public StoreTest {
 protected:
  ImagesStoreTest() {
    for (const char* service : {"s1", "s2", "s3"}) {
      Put("services", service, Document{{"updatedAt", absl::FromUnixSeconds(1)}});
    }
  }

  static model::Image NewImage(const std::string& distribution, std::vector<std::string> services) {
    model::Image image;
    image.distribution = distribution;
    // The model has its own list type, so the vector is copied over by iterator range.
    image.compatible_service_ids = model::List<std::string>(services.begin(), services.end());
    image.created_by_user_id = "u1";
    return image;
  }

  std::unique_ptr<MongoImagesDAO> store_ = NewImagesDAO(*db_);
};

TEST_F(ImagesStoreTest, ServicesOnlyEverGainCompatibleImages) {
  model::Image image = NewImage("debian", {"s1", "s2"});
  ASSERT_TRUE(store_->Create(image).ok());
  for (const char* service : {"s1", "s2"}) {
    SCOPED_TRACE(service);
    EXPECT_THAT(Texts("services", service, "compatibleImages"), ElementsAre(image.id));
    // Create links the services without stamping them, unlike Update.
    EXPECT_EQ(StoredTime("services", service, "updatedAt"), absl::FromUnixSeconds(1));
  }

  // s1 is dropped, s2 kept and s3 added. The checks expect s3 to gain the image and carry its
  // update time, s2 to keep the old time because it already named the image, and s1 to go on
  // naming it.
  image.compatible_service_ids = {"s2", "s3"};
  ASSERT_TRUE(store_->Update(image).ok());
  EXPECT_THAT(Texts("services", "s3", "compatibleImages"), ElementsAre(image.id));
  EXPECT_EQ(StoredTime("services", "s3", "updatedAt"), StoredTime("images", image.id, "updatedAt"));
  EXPECT_EQ(StoredTime("services", "s2", "updatedAt"), absl::FromUnixSeconds(1));
  EXPECT_THAT(Texts("services", "s1", "compatibleImages"), ElementsAre(image.id));

  ASSERT_TRUE(store_->DeleteSoftlyByID(image.id).ok());
  EXPECT_TRUE(Has("images", image.id, "deletedAt"));
  EXPECT_FALSE(Has("images", image.id, "deletedBy"));
  EXPECT_THAT(*store_->FindAll(), IsEmpty());
  EXPECT_THAT(*store_->FindAllWhere({}), IsEmpty());
  // Deletion hides the image from both listings, but reading it by id still finds it with its
  // deletion time.
  EXPECT_TRUE(store_->FindByID(image.id)->deleted_at.has_value());
  EXPECT_THAT(Texts("services", "s2", "compatibleImages"), ElementsAre(image.id));
  EXPECT_EQ(store_->DeleteSoftlyByID("nosuchimage"), dao::ErrNotFound());
}

TEST_F(ImagesStoreTest, AVanishedServiceFailsOnlyTheUpdate) {
  model::Image image = NewImage("debian", {"s1"});
  ASSERT_TRUE(store_->Create(image).ok());
  image.compatible_service_ids = {"s1", "s2"};
  // Removes the service behind the store's back, so the image still names s1 while the collection
  // no longer has it.
  ASSERT_TRUE(db_->GetCollection("services").DeleteOne(Document{{"_id", "s1"}}).ok());
  // The reference check counts the service as gone too.
  EXPECT_EQ(store_->Update(image), dao::ErrNotFound());
  model::Image dangling = NewImage("debian", {"nosuchservice"});
  // The error comes from the reference check made before the image is stored; the linking loop in
  // Create would have logged the service and answered OK.
  EXPECT_EQ(store_->Create(dangling), dao::ErrNotFound());
}

TEST_F(ImagesStoreTest, ListingsSelectByDistributionServicesAndCreator) {
  model::Image debian = NewImage("debian", {"s1"});
  model::Image ubuntu = NewImage("ubuntu", {"s2", "s3"});
  ubuntu.created_by_user_id = "u2";
  ASSERT_TRUE(store_->Create(debian).ok());
  ASSERT_TRUE(store_->Create(ubuntu).ok());
  struct Case {
    const char* name;
    dao::ImageFilter filter;
    std::vector<std::string> want;
  };
  dao::ImageFilter by_distribution;
  by_distribution.distribution = "debian";
  dao::ImageFilter by_services;
  // One match is enough: ubuntu names s3, and s9, which no image names, does no harm.
  by_services.compatible_service_ids = {"s3", "s9"};
  dao::ImageFilter by_no_service;
  // Makes the list present but empty, which differs from leaving it unset: the unset list in the
  // first case selects both images, this one selects none.
  by_no_service.compatible_service_ids.emplace();
  dao::ImageFilter by_creator;
  by_creator.created_by_user_id = "u2";
  const Case cases[] = {
      {"everything live", {}, {debian.id, ubuntu.id}},
      {"by distribution", by_distribution, {debian.id}},
      {"any of the services", by_services, {ubuntu.id}},
      {"an empty list of services", by_no_service, {}},
      {"by creator", by_creator, {ubuntu.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<model::Image>> found = store_->FindAllWhere(c.filter);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_THAT(IdsOf(*found), ::testing::UnorderedElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace vornal::mongo
