// The ancestry locators over the real chassis and facility stores.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/chassislocator/chassis_locator.h"
#include "internal/chassislocator/lookup_memo.h"
#include "internal/devicelocator/device_locator.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Small trees of chassis and facilities are put into the stores, and the locators are asked for
// the ancestors of a chassis or a device. Lists run from the outermost ancestor to the nearest. A
// chassis is left out of its own chassis list, while a device's list ends with the chassis that
// holds it, and a facility list includes the facility where the walk starts. The locators are
// built on the counting stores, so a test can also prove that no store was asked, while setup and
// re-reads go through the plain stores.
class LocatorsTest : public ::testing::Test {
 protected:
  LocatorsTest()
      : chassis_locator_(*f_.counting().chasses, *f_.counting().devices, *f_.counting().facilities),
        device_locator_(*f_.counting().chasses, *f_.counting().devices, *f_.counting().facilities) {
  }

  struct Lists {
    std::vector<std::string> chasses;
    std::vector<std::string> facilities;
  };
  // Meant for lookups that should succeed: a failure is recorded against the test and leaves that
  // list empty. Tests that expect an error call the locator directly.
  Lists Of(const model::Chassis& chassis) {
    Lists lists;
    absl::StatusOr<std::vector<std::string>> c = chassis_locator_.FindChassisAncestry(chassis);
    absl::StatusOr<std::vector<std::string>> fa = chassis_locator_.FindFacilityAncestry(chassis);
    EXPECT_TRUE(c.ok()) << c.status();
    EXPECT_TRUE(fa.ok()) << fa.status();
    if (c.ok()) lists.chasses = *c;
    if (fa.ok()) lists.facilities = *fa;
    return lists;
  }
  // Dereferences the lookup result, so the id must exist.
  model::Chassis Stored(const std::string& id) { return *f_.stores().chasses_dao->FindByID(id); }
  // A cycle needs this second step, since a parent's id is known only once the parent has been
  // stored. The function returns void because ASSERT_TRUE requires it.
  void SetParent(const std::string& id, const std::string& parent) {
    model::Chassis chassis = Stored(id);
    chassis.parent_chassis_id = parent;
    ASSERT_TRUE(f_.stores().chasses_dao->Update(chassis).ok());
  }

  // Declared first because the locators are bound to its stores and owner_ is created through it;
  // it is also destroyed last.
  testing::UserServiceFixture f_;
  chassislocator::ChassisLocator chassis_locator_;
  devicelocator::DeviceLocator device_locator_;
  const std::string owner_ = f_.NewUser("owner").id;
};

TEST_F(LocatorsTest, TheWorkedExample) {
  // The tree: F1 contains F2; R stands in F2; E is inside R but names F1; B is inside E and names
  // no facility; device D sits in B.
  const model::Facility f1 = PutFacility(f_, "F1", owner_);
  const model::Facility f2 = PutFacility(f_, "F2", owner_, f1.id);
  const model::Chassis r = PutChassis(f_, {.name = "R", .owner_user = owner_, .facility = f2.id});
  const model::Chassis e =
      PutChassis(f_, {.name = "E", .owner_user = owner_, .parent = r.id, .facility = f1.id});
  const model::Chassis b = PutChassis(f_, {.name = "B", .owner_user = owner_, .parent = e.id});
  // The device is never stored; the locator needs only the chassis id it carries.
  model::Device d;
  d.id = "device-d";
  d.chassis_id = b.id;

  EXPECT_THAT(Of(r).chasses, IsEmpty());
  EXPECT_THAT(Of(r).facilities, ElementsAre(f1.id, f2.id));
  EXPECT_THAT(Of(e).chasses, ElementsAre(r.id));
  // E names F1 itself, yet the answer is F1, F2, because the facility comes from its parent R,
  // which stands in F2.
  EXPECT_THAT(Of(e).facilities, ElementsAre(f1.id, f2.id));
  EXPECT_THAT(Of(b).chasses, ElementsAre(r.id, e.id));
  // B's parent E names F1, and that ends the search: R's facility F2, one level further up, does
  // not appear.
  EXPECT_THAT(Of(b).facilities, ElementsAre(f1.id));
  // One entry longer than B's own chassis list, as B is an ancestor of the device.
  EXPECT_THAT(*device_locator_.FindChassisAncestry(d), ElementsAre(r.id, e.id, b.id));
  EXPECT_THAT(*device_locator_.FindFacilityAncestry(d), ElementsAre(f1.id));
}

TEST_F(LocatorsTest, EdgesOfTheChain) {
  const model::Facility f1 = PutFacility(f_, "F1", owner_);
  const model::Facility f2 = PutFacility(f_, "F2", owner_);
  const model::Chassis top = PutChassis(f_, {.name = "top", .owner_user = owner_});
  EXPECT_THAT(Of(top).chasses, IsEmpty());
  EXPECT_THAT(Of(top).facilities, IsEmpty());

  // A nested chassis takes the facility of its parent's chain, not its own.
  const model::Chassis parent =
      PutChassis(f_, {.name = "parent", .owner_user = owner_, .facility = f1.id});
  const model::Chassis nested = PutChassis(
      f_, {.name = "nested", .owner_user = owner_, .parent = parent.id, .facility = f2.id});
  EXPECT_THAT(Of(nested).facilities, ElementsAre(f1.id));

  // A soft-deleted middle chassis still counts.
  const model::Chassis leaf =
      PutChassis(f_, {.name = "leaf", .owner_user = owner_, .parent = nested.id});
  ASSERT_TRUE(f_.stores().chasses_dao->DeleteSoftlyByID(nested.id, owner_).ok());
  EXPECT_THAT(Of(Stored(leaf.id)).chasses, ElementsAre(parent.id, nested.id));

  // A device without a chassis asks no store.
  f_.counting().ResetCounts();
  // Its chassis id stays unset, which the locator answers with empty lists and no lookup.
  model::Device loose;
  EXPECT_THAT(*device_locator_.FindChassisAncestry(loose), IsEmpty());
  EXPECT_THAT(*device_locator_.FindFacilityAncestry(loose), IsEmpty());
  EXPECT_EQ(f_.counting().Total(), 0);

  // A dangling parent is the store's not-found error, and no list.
  model::Chassis dangling = Stored(top.id);
  // Changed in memory only; the locator starts from the object it is given and meets the missing
  // id on its first lookup.
  dangling.parent_chassis_id = "no-such-chassis";
  absl::StatusOr<std::vector<std::string>> got = chassis_locator_.FindChassisAncestry(dangling);
  EXPECT_TRUE(dao::IsErrNotFound(got.status())) << got.status();
  got = chassis_locator_.FindFacilityAncestry(dangling);
  EXPECT_TRUE(dao::IsErrNotFound(got.status())) << got.status();
}

TEST_F(LocatorsTest, CyclesEndWithWhatWasGathered) {
  std::unique_ptr<log::CapturedLog> captured = f_.CaptureLog();
  const model::Chassis a = PutChassis(f_, {.name = "A", .owner_user = owner_});
  const model::Chassis b = PutChassis(f_, {.name = "B", .owner_user = owner_, .parent = a.id});
  SetParent(a.id, b.id);  // A <-> B
  // Read again from the store, because the local copy of A still has no parent. From A the walk
  // reaches B, then meets A again and stops, so the start is not listed as its own ancestor.
  EXPECT_THAT(Of(Stored(a.id)).chasses, ElementsAre(b.id));
  EXPECT_THAT(Of(Stored(a.id)).facilities, IsEmpty());

  const model::Chassis s = PutChassis(f_, {.name = "S", .owner_user = owner_});
  const model::Chassis sa = PutChassis(f_, {.name = "SA", .owner_user = owner_, .parent = s.id});
  SetParent(s.id, sa.id);  // S -> SA -> S
  EXPECT_THAT(Of(Stored(s.id)).chasses, ElementsAre(sa.id));

  model::Facility f1 = PutFacility(f_, "F1", owner_);
  const model::Facility f2 = PutFacility(f_, "F2", owner_, f1.id);
  f1 = *f_.stores().facilities_dao->FindByID(f1.id);
  f1.parent_facility_id = f2.id;  // F1 <-> F2
  ASSERT_TRUE(f_.stores().facilities_dao->Update(f1).ok());
  const model::Chassis in_f2 =
      PutChassis(f_, {.name = "in F2", .owner_user = owner_, .facility = f2.id});
  // From F2 the walk goes to F1, whose parent is F2 again. It stops there, and each facility
  // appears once.
  EXPECT_THAT(Of(in_f2).facilities, ElementsAre(f1.id, f2.id));
  EXPECT_TRUE(captured->Contains("msg=\"Ancestry cycle\""));
}

TEST_F(LocatorsTest, AChainThousandsDeepAnswers) {
  // The ids run from deep-0 to deep-4999. Starting at deep-4999 there are 4999 ancestors, from
  // deep-0 at the front to deep-4998 at the back.
  constexpr int kDepth = 5000;
  const mongo::Collection chasses = f_.db().GetCollection("chasses");
  for (int i = 0; i < kDepth; ++i) {
    mongo::Document doc{{"_id", absl::StrCat("deep-", i)}, {"name", "deep"}, {"type", "Rack"}};
    // deep-0 gets no parent field, which gives the chain its end.
    if (i > 0) doc.Append("parent", absl::StrCat("deep-", i - 1));
    ASSERT_TRUE(chasses.InsertOne(doc).ok());
  }
  // The same memo is passed to both lookups below, which walk the same chain.
  chassislocator::LookupMemo memo({.chasses = *f_.stores().chasses_dao,
                                   .facilities = *f_.stores().facilities_dao,
                                   .groups = *f_.stores().groups_dao,
                                   .teams = *f_.stores().teams_dao,
                                   .users = *f_.stores().users_dao});
  const model::Chassis last = Stored(absl::StrCat("deep-", kDepth - 1));
  absl::StatusOr<std::vector<std::string>> got = chassis_locator_.FindChassisAncestry(last, &memo);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), static_cast<size_t>(kDepth - 1));
  EXPECT_EQ(got->front(), "deep-0");
  EXPECT_EQ(got->back(), absl::StrCat("deep-", kDepth - 2));
  EXPECT_THAT(*chassis_locator_.FindFacilityAncestry(last, &memo), IsEmpty());
}

}  // namespace
}  // namespace vornal::usergrpcservertest
