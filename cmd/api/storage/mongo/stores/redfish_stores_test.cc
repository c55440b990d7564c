// The stores of the agents' Redfish reports: computer systems and Ethernet interfaces.
#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/map_keys.h"
#include "cmd/api/storage/mongo/stores/redfish_computer_systems_store.h"
#include "cmd/api/storage/mongo/stores/redfish_ethernet_interfaces_store.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

// Both stores work on the same test database, so one device identifier can be used in either
// collection without the reports meeting.
class RedfishStoresTest : public StoreTest {
 protected:
  std::unique_ptr<MongoRedfishComputerSystemsDAO> systems_ = NewRedfishComputerSystemsDAO(*db_);
  std::unique_ptr<MongoRedfishEthernetInterfacesDAO> interfaces_ =
      NewRedfishEthernetInterfacesDAO(*db_);
};

TEST_F(RedfishStoresTest, AReportReplacesTheLastOneWhole) {
  model::RedfishComputerSystem first;
  first.id = "d1";
  first.host_name = "node1";
  first.bios_version = "1.0";
  ASSERT_TRUE(systems_->Upsert(first).ok());
  const std::optional<absl::Time> first_at =
      StoredTime("redfishComputerSystems", "d1", "updatedAt");
  ASSERT_TRUE(first_at.has_value());
  // Upsert writes the time into the caller's record, and that same value must be the one stored.
  EXPECT_EQ(*first_at, support::ToAbslTime(first.updated_at));

  // The second report leaves out the BIOS version. A merge would keep "1.0" from the first; a
  // replace has to drop the key.
  model::RedfishComputerSystem second;
  second.id = "d1";
  second.host_name = "node1";
  // BSON dates count whole milliseconds, so without a pause both reports could carry the same time
  // and the later comparison would fail.
  absl::SleepFor(absl::Milliseconds(2));
  ASSERT_TRUE(systems_->Upsert(second).ok());
  absl::StatusOr<model::RedfishComputerSystem> stored = systems_->FindByID("d1");
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_EQ(stored->host_name, "node1");
  EXPECT_FALSE(stored->bios_version.has_value());
  EXPECT_FALSE(Has("redfishComputerSystems", "d1", "biosVersion"));
  EXPECT_GT(*StoredTime("redfishComputerSystems", "d1", "updatedAt"), *first_at);

  EXPECT_EQ(systems_->FindByID("d2").status(), dao::ErrNotFound());
  // The computer system stored under "d1" must not show up as that device's Ethernet interfaces.
  EXPECT_EQ(interfaces_->FindByID("d1").status(), dao::ErrNotFound());
}

TEST_F(RedfishStoresTest, OemKeysAreStoredWithoutDotsAndReadBackWithThem) {
  model::RedfishComputerSystem system;
  system.id = "d1";
  system.oem.SetPresent();
  // Dots at three depths: in a top key, in a key of its object value, and in an object inside a
  // list. The first two are rewritten in storage, the third is not.
  system.oem["Vendor.Inc"] =
      nlohmann::json{{"fw.version", "2.1"}, {"list", nlohmann::json::array({{{"a.b", 1}}})}};
  ASSERT_TRUE(systems_->Upsert(system).ok());
  // The rewriting works on what is stored, so the caller can go on using the record after the
  // call.
  EXPECT_TRUE(system.oem.contains("Vendor.Inc"));

  const std::optional<Document> document = Get("redfishComputerSystems", "d1");
  ASSERT_TRUE(document.has_value());
  const std::string json = document->ToJson();
  const std::string dot(kStoredDot);
  EXPECT_THAT(json, ::testing::HasSubstr("Vendor" + dot + "Inc"));
  EXPECT_THAT(json, ::testing::HasSubstr("fw" + dot + "version"));
  EXPECT_THAT(json, ::testing::HasSubstr("\"a.b\""));  // objects inside lists stay as they are

  absl::StatusOr<model::RedfishComputerSystem> found = systems_->FindByID("d1");
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_TRUE(found->oem.contains("Vendor.Inc"));
  EXPECT_EQ(found->oem["Vendor.Inc"]["fw.version"], "2.1");
}

TEST_F(RedfishStoresTest, ReportsNeedADeviceAndAFailedLookupWritesNothing) {
  model::RedfishComputerSystem system;
  EXPECT_EQ(systems_->Upsert(system).message(), "A device id is required");
  model::RedfishEthernetInterfaces interfaces;
  EXPECT_EQ(interfaces_->Upsert(interfaces).message(), "A device id is required");
  // Nothing after either colon means that both collections are still empty after the two refused
  // reports.
  EXPECT_EQ(Snapshot({"redfishComputerSystems", "redfishEthernetInterfaces"}),
            "redfishComputerSystems:redfishEthernetInterfaces:");

  interfaces.id = "d1";
  interfaces.interfaces.emplace_back();
  // The fault hits the existence test of UpsertReport, which must end the call before the insert.
  // It fires once, so the same report goes through on the next try.
  FailNext(Document{
      {"command", "find"}, {"code", 2}, {"times", 1}, {"collection", "redfishEthernetInterfaces"}});
  EXPECT_FALSE(interfaces_->Upsert(interfaces).ok());
  EXPECT_FALSE(Get("redfishEthernetInterfaces", "d1").has_value());

  ASSERT_TRUE(interfaces_->Upsert(interfaces).ok());
  // An empty list is stored as no key at all, and a missing key reads back as an empty list.
  interfaces.interfaces.clear();
  ASSERT_TRUE(interfaces_->Upsert(interfaces).ok());
  EXPECT_FALSE(Has("redfishEthernetInterfaces", "d1", "interfaces"));
  EXPECT_TRUE(interfaces_->FindByID("d1")->interfaces.empty());
}

}  // namespace
}  // namespace vornal::mongo
