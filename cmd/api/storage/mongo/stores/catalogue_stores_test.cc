// The catalogue: HAT types, lambda trigger types, plans, roles, services and tags.
#include <functional>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/hat_types_store.h"
#include "cmd/api/storage/mongo/stores/lambda_trigger_types_store.h"
#include "cmd/api/storage/mongo/stores/plans_store.h"
#include "cmd/api/storage/mongo/stores/roles_store.h"
#include "cmd/api/storage/mongo/stores/services_store.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "cmd/api/storage/mongo/stores/tags_store.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Holds the plan and service stores that several tests share, and builders for their records.
// Stores for the other record kinds are opened inside the tests that need them, on the same
// database from StoreTest.
class CatalogueStoresTest : public StoreTest {
 protected:
  // Without a price the metadata carries no costs entry, which is how the tests get an unpriced
  // plan; with one, the amount sits at costs.amount.usd. The service is fixed to s1, so that
  // service has to be stored before such a plan can be created.
  model::Plan NewPlan(const std::string& id, bool visible, std::optional<double> usd) {
    model::Plan plan;
    plan.id = id;
    plan.service_id = "s1";
    plan.visible = visible;
    // Called for unpriced plans too, so that they differ from priced ones only in the missing
    // costs entry.
    plan.metadata.SetPresent();
    if (usd.has_value()) plan.metadata["costs"] = {{"amount", {{"usd", *usd}}}};
    return plan;
  }
  model::Service NewService(const std::string& id, bool visible, std::vector<std::string> tags) {
    model::Service service;
    service.id = id;
    service.visible = visible;
    service.tags = model::List<std::string>(tags.begin(), tags.end());
    return service;
  }

  // Member initialisers run after the StoreTest constructor and before any SetUp, so db_ has to be
  // set by the end of that constructor.
  std::unique_ptr<MongoPlansDAO> plans_ = NewPlansDAO(*db_);
  std::unique_ptr<MongoServicesDAO> services_ = NewServicesDAO(*db_);
};

// The plans are created in the order 20, 5.5, unpriced, 10, so the wanted lists can only come from
// sorting by price. MongoDB places a missing value before numbers in an ascending sort, which fits
// the unpriced plan coming ahead of 5.5.
TEST_F(CatalogueStoresTest, PlansComeCheapestFirstWithUnpricedOnesBeforeAll) {
  model::Service service = NewService("s1", true, {});
  ASSERT_TRUE(services_->Create(service).ok());
  for (model::Plan plan : {NewPlan("p20", true, 20), NewPlan("p5", false, 5.5),
                           NewPlan("unpriced", true, std::nullopt), NewPlan("p10", true, 10)}) {
    ASSERT_TRUE(plans_->Create(plan).ok());
  }
  struct Case {
    const char* name;
    // An empty optional leaves its condition out of the filter. False is therefore a condition of
    // its own: it selects p5 alone, while an empty value selects all four plans.
    std::optional<bool> visible;
    std::optional<std::string> service;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every plan", {}, {}, {"unpriced", "p5", "p10", "p20"}},
      {"visible ones", true, {}, {"unpriced", "p10", "p20"}},
      {"invisible ones", false, {}, {"p5"}},
      {"of another service", {}, "s2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dao::PlanFilter filter;
    filter.visible = c.visible;
    filter.service_id = c.service;
    absl::StatusOr<std::vector<model::Plan>> found = plans_->FindAllWhere(filter, {});
    ASSERT_TRUE(found.ok()) << found.status();
    // Compares positions as well as members, since the order is what this test is about.
    EXPECT_THAT(IdsOf(*found), ElementsAreArray(c.want));
  }
  // The projection asks for the name only. By the price order checked above, index 3 is p20, which
  // was stored visible; it reads as not visible here because the field was not fetched and keeps
  // its default.
  absl::StatusOr<std::vector<model::Plan>> names = plans_->FindAllWhere({}, {{"name", 1}});
  ASSERT_TRUE(names.ok()) << names.status();
  EXPECT_FALSE((*names)[3].visible);
  EXPECT_EQ(plans_->FindAll().status(), dao::ErrUnsupportedOperation());

  model::Plan orphan = NewPlan("orphan", true, 1);
  // A plan is refused as not found when the service it names does not exist, although the plan
  // itself is new.
  orphan.service_id = "nosuchservice";
  EXPECT_EQ(plans_->Create(orphan), dao::ErrNotFound());
}

// The tag "devices" on the third service guards against prefix matching: a search for "device" has
// to find shown, and hidden when asked for, but not other.
TEST_F(CatalogueStoresTest, ServicesListVisibleOnesUnlessAskedAndMatchWholeTags) {
  for (model::Service service :
       {NewService("shown", true, {"device", "gpu"}), NewService("hidden", false, {"device"}),
        NewService("other", true, {"devices"})}) {
    ASSERT_TRUE(services_->Create(service).ok());
  }
  EXPECT_THAT(IdsOf(*services_->FindAll()), UnorderedElementsAre("shown", "other"));
  struct Case {
    const char* name;
    std::optional<std::string> tag;
    bool include_non_visible;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"visible", {}, false, {"shown", "other"}},
      {"all", {}, true, {"shown", "hidden", "other"}},
      {"tagged device", "device", false, {"shown"}},
      {"tagged device, hidden too", "device", true, {"shown", "hidden"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dao::ServiceFilter filter;
    filter.tag = c.tag;
    filter.include_non_visible = c.include_non_visible;
    EXPECT_THAT(IdsOf(*services_->FindAllWhere(filter)),
                ::testing::UnorderedElementsAreArray(c.want));
  }
  // References of a service are checked as well: an image that does not exist makes Create answer
  // not found.
  model::Service imaged = NewService("imaged", true, {});
  imaged.compatible_image_ids = {"nosuchimage"};
  EXPECT_EQ(services_->Create(imaged), dao::ErrNotFound());
}

// A deleted record is found by identifier and never listed (chassis and device types, which
// are never deleted, list every document).
template <typename Record, typename Store, typename Filter, typename... Extra>
void ExpectDeletedLeftOutOfLists(Store& store, const Filter& filter, Record live, Record gone,
                                 const Extra&... extra) {
  // Set before Create, so the record is stored already deleted and the check does not depend on a
  // deletion method of the store.
  gone.deleted_at = util::Time::Now();
  ASSERT_TRUE(store.Create(live).ok());
  ASSERT_TRUE(store.Create(gone).ok());
  // The extra arguments follow the filter for stores whose listing takes more than that, here the
  // projection of the plans store; for the others the pack is empty.
  EXPECT_THAT(IdsOf(*store.FindAllWhere(filter, extra...)), ElementsAre(live.id));
  const absl::StatusOr<Record> found = store.FindByID(gone.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(found->deleted_at.has_value());
}

TEST_F(CatalogueStoresTest, ListsLeaveDeletedRecordsOut) {
  {
    SCOPED_TRACE("roles");
    model::Role live, gone;
    live.id = "r1";
    gone.id = "r2";
    // The store is a temporary that lives until the end of this statement, so the reference the
    // helper takes stays valid for the whole call. The tag and HAT type blocks rely on the same
    // rule.
    ExpectDeletedLeftOutOfLists(*NewRolesDAO(*db_), dao::RoleFilter(), live, gone);
  }
  {
    SCOPED_TRACE("tags");
    model::Tag live, gone;
    live.id = "t1";
    gone.id = "t2";
    ExpectDeletedLeftOutOfLists(*NewTagsDAO(*db_), dao::TagFilter(), live, gone);
  }
  {
    SCOPED_TRACE("HAT types");
    model::HatType live, gone;
    live.id = "h1";
    gone.id = "h2";
    ExpectDeletedLeftOutOfLists(*NewHatTypesDAO(*db_), dao::HatTypeFilter(), live, gone);
  }
  {
    SCOPED_TRACE("services");
    // Both services are visible, so only the deletion mark can keep s2 off the list.
    ExpectDeletedLeftOutOfLists(*services_, dao::ServiceFilter(), NewService("s1", true, {}),
                                NewService("s2", true, {}));
  }
  {
    SCOPED_TRACE("plans");
    // These plans name service s1, which the services block above has stored; moving this block
    // ahead of it would make Create answer not found.
    ExpectDeletedLeftOutOfLists(*plans_, dao::PlanFilter(), NewPlan("p1", true, 1),
                                NewPlan("p2", true, 2), dao::Projection());
  }
}

TEST_F(CatalogueStoresTest, UpdatesOfUnknownRecordsAreNotFoundAndCreateNothing) {
  auto roles = NewRolesDAO(*db_);
  // Stored directly so that the plan's service reference resolves. The not-found answer for the
  // plan then comes from the unknown plan identifier.
  Put("services", "s1");
  model::Plan plan = NewPlan("nosuchplan", true, 1);
  model::Service service = NewService("nosuchservice", true, {});
  model::Role role;
  role.id = "nosuchrole";
  EXPECT_EQ(plans_->Update(plan), dao::ErrNotFound());
  EXPECT_EQ(services_->Update(service), dao::ErrNotFound());
  EXPECT_EQ(roles->Update(role), dao::ErrNotFound());
  // Shows s1 with nothing but its identifier and the other two collections empty, so no update has
  // inserted a document.
  EXPECT_EQ(Snapshot({"plans", "services", "roles"}),
            "plans:services:{ \"_id\" : \"s1\" }\nroles:");

  model::Plan stored = NewPlan("p1", true, 1);
  ASSERT_TRUE(plans_->Create(stored).ok());
  stored.name = "renamed";
  ASSERT_TRUE(plans_->Update(stored).ok());
  EXPECT_EQ(plans_->FindByID("p1")->name, "renamed");
  // Uses the identifier that Update refused above: once the role exists, the same kind of update
  // succeeds.
  ASSERT_TRUE(roles->Create(role).ok());
  role.display_name = "Admin";
  ASSERT_TRUE(roles->Update(role).ok());
  EXPECT_THAT(IdsOf(*roles->FindAllWhere({})), ElementsAre("nosuchrole"));
}

TEST_F(CatalogueStoresTest, HardDeletionsAnswerNotFoundForWhatIsGone) {
  auto hat_types = NewHatTypesDAO(*db_);
  auto trigger_types = NewLambdaTriggerTypesDAO(*db_);
  auto tags = NewTagsDAO(*db_);
  struct Case {
    const char* name;
    // These callables hide the record type, so one loop can drive three stores. They capture the
    // stores by reference, which is why the stores are declared before the cases and must outlive
    // them.
    std::function<absl::StatusOr<std::string>()> create;
    std::function<absl::Status(const std::string&)> remove;
    std::function<std::size_t()> count;
  };
  const Case cases[] = {
      {"hat type",
       [&hat_types]() -> absl::StatusOr<std::string> {
         // No identifier is set, so the case relies on Create writing one into the record, which
         // is then handed back for the removal.
         model::HatType hat_type;
         RETURN_IF_ERROR(hat_types->Create(hat_type));
         return hat_type.id;
       },
       [&hat_types](const std::string& id) { return hat_types->DeleteByID(id); },
       [&hat_types] { return hat_types->FindAll()->size(); }},
      {"lambda trigger type",
       [&trigger_types]() -> absl::StatusOr<std::string> {
         model::LambdaTriggerType trigger_type;
         RETURN_IF_ERROR(trigger_types->Create(trigger_type));
         return trigger_type.id;
       },
       [&trigger_types](const std::string& id) { return trigger_types->DeleteByID(id); },
       [&trigger_types] { return trigger_types->FindAllWhere({})->size(); }},
      {"tag",
       [&tags]() -> absl::StatusOr<std::string> {
         model::Tag tag;
         RETURN_IF_ERROR(tags->Create(tag));
         return tag.id;
       },
       [&tags](const std::string& id) { return tags->DeleteByID(id); },
       [&tags] { return tags->FindAll()->size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> id = c.create();
    ASSERT_TRUE(id.ok()) << id.status();
    EXPECT_EQ(c.count(), 1u);
    // Tried while one record is stored, so the answer depends on the identifier and not on an
    // empty collection. The last removal below repeats an identifier that did exist and must get
    // the same answer.
    EXPECT_EQ(c.remove("neverstored"), dao::ErrNotFound());
    ASSERT_TRUE(c.remove(*id).ok());
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(c.remove(*id), dao::ErrNotFound());
  }
}

}  // namespace
}  // namespace vornal::mongo
