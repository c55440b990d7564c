// ValidateFanProfile, the fan-profile access rule and the five fan-profile operations, against
// the real stores and the real reconfigurer.

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These texts are compared whole, not by substring, so a change of wording in the service's
// findings has to be made here too. Where a request has several findings, the expected status
// message is built from the same texts joined with "; ".
constexpr char kSchemeDetail[] =
    "A fan profile scheme must be one of: [OFF ON INTERPOLATE THRESHOLDS]";
constexpr char kSpeedDetail[] = "A fan threshold speed must be at most 255";
constexpr char kTemperatureDetail[] = "A fan threshold temperature must be a finite number";

// The speed stays 32 bits wide, as in the message, because the tests need to send 256, 300 and
// 1000, which the 8-bit speeds taken by Record cannot carry.
user::v1::FanProfile::Threshold Threshold(std::uint32_t speed, float temp) {
  user::v1::FanProfile::Threshold threshold;
  threshold.set_speed_pct(speed);
  threshold.set_temp_c(temp);
  return threshold;
}

// With a non-empty name and no further change the result is a valid request, even without
// thresholds, so a test can spoil one field and know what the refusal is about. Identifier and
// user fields stay unset; the tests read them from the service's answer.
user::v1::FanProfile ProfileMessage(const std::string& name,
                                    std::vector<user::v1::FanProfile::Threshold> thresholds = {}) {
  user::v1::FanProfile message;
  message.set_name(name);
  message.set_type(user::v1::FP_THRESHOLDS);
  for (const user::v1::FanProfile::Threshold& t : thresholds) *message.add_thresholds() = t;
  return message;
}

// Builds the stored form directly, so the scheme can be any string, such as "Off", which the
// message's enumerated type cannot express. Speeds above 255 cannot be built here; those are
// tested through messages in BadRequestsStoreNothing.
model::FanProfile Record(const std::string& name, const std::string& scheme,
                         std::vector<std::pair<std::uint8_t, float>> thresholds = {}) {
  model::FanProfile profile;
  profile.name = name;
  profile.scheme = scheme;
  for (const auto& [speed, temp] : thresholds) {
    model::FanProfileThreshold& threshold = profile.thresholds.emplace_back();
    threshold.speed_pct = speed;
    threshold.temp_c = temp;
  }
  return profile;
}

// GoogleTest constructs this class anew for each TEST_F, so no test sees another's fixture object.
// The helpers call the service in process with a fresh call context per call, naming the caller by
// user id. Tests go to the stores directly to arrange states or to check what was really written.
class FanProfilesTest : public ::testing::Test {
 protected:
  FanProfilesTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {}

  // Hands the service's answer back unchanged, refusals included; a test that merely needs the
  // profile to exist uses Created instead.
  absl::StatusOr<user::v1::CreateFanProfileResponse> Create(const user::v1::FanProfile& profile,
                                                            const std::string& caller) {
    user::v1::CreateFanProfileRequest request;
    *request.mutable_fan_profile() = profile;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateFanProfile(ctx, request);
  }
  absl::StatusOr<user::v1::UpdateFanProfileResponse> Update(const user::v1::FanProfile& profile,
                                                            const std::string& caller) {
    user::v1::UpdateFanProfileRequest request;
    *request.mutable_fan_profile() = profile;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateFanProfile(ctx, request);
  }
  absl::StatusOr<user::v1::FindFanProfileResponse> Find(const std::string& id,
                                                        const std::string& caller) {
    user::v1::FindFanProfileRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindFanProfile(ctx, request);
  }
  absl::StatusOr<user::v1::FindFanProfilesResponse> List(const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindFanProfiles(ctx, user::v1::FindFanProfilesRequest());
  }
  absl::StatusOr<user::v1::DeleteFanProfileResponse> Delete(const std::string& id,
                                                            const std::string& caller) {
    user::v1::DeleteFanProfileRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeleteFanProfile(ctx, request);
  }
  // A failed creation is recorded without stopping the test, and an empty message comes back, so
  // the caller never reads a failed result. Checks further on may then fail too, because the
  // identifier is empty.
  user::v1::FanProfile Created(const user::v1::FanProfile& profile, const std::string& caller) {
    absl::StatusOr<user::v1::CreateFanProfileResponse> created = Create(profile, caller);
    EXPECT_TRUE(created.ok()) << created.status();
    return created.ok() ? created->fan_profile() : user::v1::FanProfile();
  }
  // A device with an agent that names `profile`, written behind the service's back.
  model::Device DeviceUsing(const std::string& name, const std::string& owner,
                            const std::string& profile) {
    model::Device device = f_.NewDeviceWithAgent(name, owner);
    device.fan_profile_id = profile;
    EXPECT_TRUE(f_.stores().devices_dao->Update(device).ok());
    // This copy is a snapshot. Later changes to the stored device do not reach it, so tests look
    // the device up again by its id to see its configuration or fan profile.
    return device;
  }
  // The fan section of the device's stored configuration; none when it has no configuration.
  std::optional<model::ConfigFan> ConfiguredFan(const std::string& device_id) {
    const absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(device_id);
    EXPECT_TRUE(device.ok()) << device.status();
    // An empty config_id is the normal state of a device that was never configured, so it gives no
    // value without a test failure. A configuration lacking a fan section also gives no value; a
    // test that must tell the two apart looks at config_id itself.
    if (!device.ok() || device->config_id.empty()) return std::nullopt;
    const absl::StatusOr<model::Config> config =
        f_.stores().configs_dao->FindByID(device->config_id);
    EXPECT_TRUE(config.ok()) << config.status();
    return config.ok() ? config->fan : std::nullopt;
  }
  // Asks the store with a default filter instead of the service's list, which shows a caller only
  // their own profiles. A failing query returns 0 but also records a failure, so it cannot pass
  // for an empty store.
  size_t StoredProfiles() {
    absl::StatusOr<std::vector<model::FanProfile>> all =
        f_.stores().fan_profiles_dao->FindAllWhere(dao::FanProfileFilter());
    EXPECT_TRUE(all.ok()) << all.status();
    return all.ok() ? all->size() : 0;
  }

  // Must stay declared before alice_ and bob_: members are constructed in declaration order, and
  // both users are created by calling f_.NewUser.
  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
};

// Two levels of result are checked: the status says whether validation could run at all, and the
// list inside holds the findings. A valid record gives an ok status with an empty list.
TEST_F(FanProfilesTest, ValidationOfRecords) {
  struct Case {
    std::string name;
    model::FanProfile profile;
    std::vector<std::string> want;
  };
  // NaN compares false with every number, so a check written as a plain range comparison could let
  // it through. In the case using these values only {20, 30} is finite; the other three thresholds
  // each give their own finding, and equal findings are not merged.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Findings are compared in order, name before scheme. Scheme names match by exact case: "Off" is
  // refused although OFF is in the list. The last case is accepted with speeds 255, 0, 100 and
  // temperatures 90, -40, 1000, so neither sorting nor a temperature range is demanded.
  const Case cases[] = {
      {"REST-style lower-case scheme, no name",
       Record("", "threshold"),
       {"A name is required", kSchemeDetail}},
      {"scheme in the wrong case", Record("n", "Off"), {kSchemeDetail}},
      {"each scheme of the list", Record("n", "INTERPOLATE"), {}},
      {"temperatures NaN and +Inf",
       Record("n", "ON", {{10, nan}, {20, 30}, {30, inf}, {40, -inf}}),
       {kTemperatureDetail, kTemperatureDetail, kTemperatureDetail}},
      {"thresholds otherwise free", Record("n", "ON", {{255, 90}, {0, -40}, {100, 1000}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const usergrpcserver::ValidationResult result = f_.service().ValidateFanProfile(c.profile);
    // Stops the test here on an error status, since the loop below may read the list only when the
    // status is ok.
    ASSERT_TRUE(result.ok()) << result.status();
    std::vector<std::string> details;
    for (const jsonapi::ErrorObject& e : *result) {
      EXPECT_EQ(e.status, "400");
      EXPECT_EQ(e.title, "Validation Error");
      details.push_back(e.detail);
    }
    EXPECT_EQ(details, c.want);
  }
}

TEST_F(FanProfilesTest, BadRequestsStoreNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cast yields a number the enumeration has no name for, as a client could put on the wire.
  // It has no scheme to map to, so the expected answer is the scheme finding.
  user::v1::FanProfile type_two = ProfileMessage("two");
  type_two.set_type(static_cast<user::v1::FanProfileType>(2));
  struct Case {
    std::string name;
    user::v1::FanProfile profile;
    std::string want;
  };
  // All findings of a request come back as one kInvalidArgument status with their texts joined. In
  // the last case the name comes first, {256, NaN} adds speed then temperature, {10, 20} adds
  // nothing and {1000, 60} adds speed: four details in all.
  const Case cases[] = {
      {"type number without a member", type_two, kSchemeDetail},
      {"speed above 255", ProfileMessage("loud", {Threshold(300, 50)}), kSpeedDetail},
      {"details per threshold, in order, after the name",
       ProfileMessage("", {Threshold(256, nan), Threshold(10, 20), Threshold(1000, 60)}),
       absl::StrCat("A name is required; ", kSpeedDetail, "; ", kTemperatureDetail, "; ",
                    kSpeedDetail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<user::v1::CreateFanProfileResponse> created = Create(c.profile, alice_.id);
    EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(created.status().message(), c.want);
  }
  // A request whose profile is not set at all differs from one holding an empty profile: it gets
  // its own message instead of the finding about the name.
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  absl::StatusOr<user::v1::CreateFanProfileResponse> absent =
      f_.service().CreateFanProfile(ctx, user::v1::CreateFanProfileRequest());
  EXPECT_EQ(absent.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(absent.status().message(), "A fan profile is required");
  EXPECT_EQ(
      f_.service().UpdateFanProfile(ctx, user::v1::UpdateFanProfileRequest()).status().message(),
      "A fan profile is required");
  // Has to be checked before the next creation, as it covers all the refused calls above.
  EXPECT_EQ(StoredProfiles(), 0u);

  // The largest speed the record holds is kept as asked.
  const user::v1::FanProfile full =
      Created(ProfileMessage("full", {Threshold(255, 80)}), alice_.id);
  EXPECT_EQ(f_.stores().fan_profiles_dao->FindByID(full.id())->thresholds[0].speed_pct, 255);
  // A copy of the stored profile, so its id and other fields are valid and only the speed is at
  // fault. Cut down to 8 bits, 300 would become 44; the last check shows that the stored 255 was
  // not touched.
  user::v1::FanProfile louder = full;
  louder.mutable_thresholds(0)->set_speed_pct(300);
  EXPECT_EQ(Update(louder, alice_.id).status().message(), kSpeedDetail);
  EXPECT_EQ(f_.stores().fan_profiles_dao->FindByID(full.id())->thresholds[0].speed_pct, 255);
}

TEST_F(FanProfilesTest, OnlyTheCreatorSeesAndChangesAProfile) {
  // Bob's profiles are stored first and outnumber alice's, so a list that ignored the caller could
  // not match her two. His own count of 25 later shows that the list comes back whole.
  for (int i = 0; i < 25; ++i) Created(ProfileMessage(absl::StrCat("bob ", i)), bob_.id);
  const user::v1::FanProfile first = Created(ProfileMessage("first"), alice_.id);
  const user::v1::FanProfile second = Created(ProfileMessage("second"), alice_.id);
  // The message sent neither field, so both were filled in from the caller.
  EXPECT_EQ(first.created_by_user_id(), alice_.id);
  EXPECT_EQ(first.updated_by_user_id(), alice_.id);

  absl::StatusOr<user::v1::FindFanProfilesResponse> listed = List(alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  // ElementsAre also fixes the order: profiles are listed as they were created.
  EXPECT_THAT(IdsOf(listed->fan_profiles()), ElementsAre(first.id(), second.id()));
  EXPECT_EQ(List(bob_.id)->fan_profiles_size(), 25);

  // Capturing has to begin before the refused calls, because their log lines are looked up in it.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const std::string denied = "Unauthorized attempt to access a fanProfile";
  absl::StatusOr<user::v1::FindFanProfileResponse> found = Find(first.id(), bob_.id);
  EXPECT_EQ(found.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(found.status().message(), denied);
  // Only the name differs from the stored profile, so the request is valid and its refusal can
  // only come from the access rule.
  user::v1::FanProfile takeover = first;
  takeover.set_name("bob's now");
  absl::StatusOr<user::v1::UpdateFanProfileResponse> updated = Update(takeover, bob_.id);
  EXPECT_EQ(updated.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(updated.status().message(), denied);
  EXPECT_TRUE(log->Contains(absl::StrCat("msg=\"", denied, "\"")));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", bob_.id)));
  // Delete uses the same status codes as Find and Update but its own texts, both for a foreign
  // profile and, further down, for a missing one.
  absl::StatusOr<user::v1::DeleteFanProfileResponse> deleted = Delete(first.id(), bob_.id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(deleted.status().message(), "You are not authorized to delete this record");
  EXPECT_EQ(f_.stores().fan_profiles_dao->FindByID(first.id())->name, "first");

  // Findings come before the lookup: a missing or foreign profile still answers them.
  user::v1::FanProfile nameless = takeover;
  nameless.set_name("");
  EXPECT_EQ(Update(nameless, bob_.id).status().message(), "A name is required");
  nameless.set_id("nosuchprofile");
  EXPECT_EQ(Update(nameless, alice_.id).status().message(), "A name is required");

  EXPECT_EQ(Find("nosuchprofile", alice_.id).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Find("nosuchprofile", alice_.id).status().message(), "not found");
  // Unlike nameless, takeover has a name, so it passes validation and gets as far as the lookup.
  // That is why the answer changes from the finding to "not found".
  takeover.set_id("nosuchprofile");
  EXPECT_EQ(Update(takeover, alice_.id).status().message(), "not found");
  EXPECT_EQ(Delete("nosuchprofile", alice_.id).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Delete("nosuchprofile", alice_.id).status().message(), "No such fan profile");

  // Over grpc++ with an API key, as the interceptor gives the caller.
  user::v1::FindFanProfileRequest request;
  request.set_id(second.id());
  user::v1::FindFanProfileResponse response;
  // A ClientContext serves a single call, so each call gets its own. The temporary lives until the
  // end of the full expression, which is long enough for this blocking call.
  const ::grpc::Status status =
      f_.stub().FindFanProfile(f_.ClientContextFor(alice_.key).get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.fan_profile().name(), "second");
  EXPECT_EQ(f_.stub()
                .FindFanProfile(f_.ClientContextFor(bob_.key).get(), request, &response)
                .error_code(),
            ::grpc::StatusCode::PERMISSION_DENIED);
}

// The update is answered before its devices are reconfigured; that work runs as a separate job.
// Each look at a device's configuration therefore comes after WaitForReconfigurations, or it could
// see the state before the job.
TEST_F(FanProfilesTest, AnUpdateReconfiguresTheDevicesUsingTheProfile) {
  const user::v1::FanProfile unused = Created(ProfileMessage("unused"), alice_.id);
  const user::v1::FanProfile used = Created(ProfileMessage("used", {Threshold(30, 40)}), alice_.id);
  // These devices name the profile but have no configuration yet, so any configuration found on
  // them later was written by an update's job.
  const model::Device a = DeviceUsing("a", alice_.id, used.id());
  const model::Device b = DeviceUsing("b", alice_.id, used.id());
  const model::Device bystander = f_.NewDeviceWithAgent("bystander", alice_.id);

  // A profile no device names answers; its job finds nothing to reconfigure.
  user::v1::FanProfile renamed = unused;
  renamed.set_name("still unused");
  absl::StatusOr<user::v1::UpdateFanProfileResponse> updated = Update(renamed, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->fan_profile().name(), "still unused");
  f_.WaitForReconfigurations();
  // Devices a and b do name a profile, but not the one just updated, so they must be left alone
  // just like the bystander.
  for (const model::Device* device : {&a, &b, &bystander}) {
    EXPECT_TRUE(f_.stores().devices_dao->FindByID(device->id)->config_id.empty());
  }

  user::v1::FanProfile change = used;
  change.set_type(user::v1::FP_INTERPOLATE);
  change.clear_thresholds();
  *change.add_thresholds() = Threshold(20, 35.5);
  *change.add_thresholds() = Threshold(100, 70);
  // Claims bob as creator in the request itself. If the access rule trusted this field instead of
  // the stored record, bob's update would pass; the same request from alice succeeds and still
  // answers her as creator.
  change.set_created_by_user_id(bob_.id);
  updated = Update(change, bob_.id);
  EXPECT_EQ(updated.status().code(), absl::StatusCode::kPermissionDenied);
  updated = Update(change, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->fan_profile().created_by_user_id(), alice_.id);
  EXPECT_EQ(updated->fan_profile().thresholds_size(), 2);
  f_.WaitForReconfigurations();
  for (const model::Device* device : {&a, &b}) {
    SCOPED_TRACE(device->name);
    const std::optional<model::ConfigFan> fan = ConfiguredFan(device->id);
    ASSERT_TRUE(fan.has_value());
    EXPECT_EQ(fan->scheme, "INTERPOLATE");
    // The new thresholds replace the old one: the former {30, 40} is gone, or there would be
    // three. The size is asserted because the lines below index into the list.
    ASSERT_EQ(fan->thresholds.size(), 2u);
    EXPECT_EQ(fan->thresholds[0].speed_pct, 20);
    // Exact comparison is sound here, since 35.5 has an exact float representation.
    EXPECT_EQ(fan->thresholds[0].temp_c, 35.5f);
    EXPECT_EQ(fan->thresholds[1].speed_pct, 100);
  }
  EXPECT_TRUE(f_.stores().devices_dao->FindByID(bystander.id)->config_id.empty());

  // A failing device lookup ends the job with its line; the update itself was answered.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // Planted only after the earlier job was waited for, so that the failure meets the lookup
  // belonging to the update below.
  f_.counting().devices->FailCall("FindAllWhere", 1);
  change.set_name("lookup fails");
  ASSERT_TRUE(Update(change, alice_.id).ok());
  f_.WaitForReconfigurations();
  EXPECT_TRUE(
      log->Contains("level=error msg=\"Failed looking up devices referencing fan profile\""));
  // The text FailCall uses when it is given no status of its own.
  EXPECT_TRUE(log->Contains("injected store failure"));
  EXPECT_EQ(f_.stores().fan_profiles_dao->FindByID(used.id())->name, "lookup fails");
}

TEST_F(FanProfilesTest, ADeleteClearsTheProfileFromItsDevices) {
  const user::v1::FanProfile profile =
      Created(ProfileMessage("doomed", {Threshold(50, 60)}), alice_.id);
  const model::Device a = DeviceUsing("a", alice_.id, profile.id());
  const model::Device b = DeviceUsing("b", alice_.id, profile.id());
  // Uses alice's profile but is not hers to read: reconfigured, not answered.
  const model::Device carols = DeviceUsing("carol's", f_.NewUser("carol").id, profile.id());
  // An unchanged copy: an update that alters nothing still starts the job. It gives the three
  // devices a fan section, without which its absence after the deletion would prove nothing.
  user::v1::FanProfile touch = profile;
  ASSERT_TRUE(Update(touch, alice_.id).ok());
  f_.WaitForReconfigurations();
  ASSERT_TRUE(ConfiguredFan(a.id).has_value());
  ASSERT_TRUE(ConfiguredFan(carols.id).has_value());

  // A failing device query deletes nothing.
  f_.counting().devices->FailCall("FindAllWhere", 1);
  absl::StatusOr<user::v1::DeleteFanProfileResponse> deleted = Delete(profile.id(), alice_.id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kInternal);
  // Deletion is soft, so the record stays in the store and deleted_at is what tells a deleted
  // profile from a live one. The failed attempt must not have set it; the same call then succeeds,
  // as the planted failure was used up.
  EXPECT_FALSE(f_.stores().fan_profiles_dao->FindByID(profile.id())->deleted_at.has_value());

  deleted = Delete(profile.id(), alice_.id);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  // Carol's device is missing here because the answer holds only devices the caller may read.
  EXPECT_THAT(IdsOf(deleted->changed_devices()), ElementsAre(a.id, b.id));
  for (const user::v1::Device& device : deleted->changed_devices()) {
    EXPECT_EQ(device.fan_profile_id(), profile.id()) << "as read before the deletion";
  }
  f_.WaitForReconfigurations();
  // Here carol's device counts as well: the profile is cleared from each device that named it,
  // whoever owns the device. Both places are checked, the reference on the device and the fan
  // section of its configuration.
  for (const model::Device* device : {&a, &b, &carols}) {
    SCOPED_TRACE(device->name);
    EXPECT_TRUE(f_.stores().devices_dao->FindByID(device->id)->fan_profile_id.empty());
    EXPECT_FALSE(ConfiguredFan(device->id).has_value());
  }

  // Still found by identifier, marked deleted; left out of the list.
  absl::StatusOr<user::v1::FindFanProfileResponse> found = Find(profile.id(), alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(found->fan_profile().has_deleted_at());
  EXPECT_EQ(found->fan_profile().deleted_by_user_id(), alice_.id);
  EXPECT_THAT(List(alice_.id)->fan_profiles(), IsEmpty());
}

}  // namespace
}  // namespace vornal::usergrpcservertest
