// ValidateHat, the HAT access rule and the five HAT operations, against the real (cached)
// stores and the real reconfigurer.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/hat_type.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/redis/client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the service in process through thin wrappers that build a request, attach a call context
// for the given user and hand back the status or response, so a test reads as a sequence of calls
// by alice or bob. The answers are then compared with the stores, because the HAT's device_id, the
// device's hat_id and the device's stored configuration are separate records that one operation
// has to keep in step. Configurations are rewritten apart from the call, so
// WaitForReconfigurations belongs between an operation and a look at ConfiguredHat. FindHat is
// also tried through the gRPC stub with API keys.
user::v1::Hat HatMessage(const std::string& device, const std::string& type,
                         const std::string& description = "") {
  user::v1::Hat hat;
  hat.set_device_id(device);
  // An empty type or description is left out of the message instead of being assigned as an empty
  // string; the device id is assigned either way.
  if (!type.empty()) hat.set_hat_type_id(type);
  if (!description.empty()) hat.set_description(description);
  return hat;
}

// ValidateHat takes the stored form of a HAT rather than the message, and there an empty string
// stands for a missing reference.
model::Hat HatRecord(const std::string& device, const std::string& type) {
  model::Hat hat;
  hat.device_id = device;
  hat.hat_type_id = type;
  return hat;
}

class HatsTest : public ::testing::Test {
 protected:
  HatsTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {
    model::HatType type;
    type.manufacturer = "Pimoroni";
    type.model = "Fan SHIM";
    // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(f_.stores().hat_types_dao->Create(type).ok());
    // Nothing here sets the id, so it is taken from the record after Create has run.
    type_ = type.id;
  }

  // Returns the status untouched instead of asserting on it, so the same wrapper serves calls that
  // should pass and calls that should be refused. The caller is a user id, not a name or an API
  // key.
  absl::StatusOr<user::v1::CreateHatResponse> Create(const user::v1::Hat& hat,
                                                     const std::string& caller) {
    user::v1::CreateHatRequest request;
    *request.mutable_hat() = hat;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateHat(ctx, request);
  }
  absl::StatusOr<user::v1::UpdateHatResponse> Update(const user::v1::Hat& hat,
                                                     const std::string& caller) {
    user::v1::UpdateHatRequest request;
    *request.mutable_hat() = hat;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateHat(ctx, request);
  }
  absl::StatusOr<user::v1::FindHatResponse> Find(const std::string& id, const std::string& caller) {
    user::v1::FindHatRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindHat(ctx, request);
  }
  absl::StatusOr<user::v1::FindHatsResponse> List(const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindHats(ctx, user::v1::FindHatsRequest());
  }
  absl::StatusOr<user::v1::DeleteHatResponse> Delete(const std::string& id,
                                                     const std::string& caller) {
    user::v1::DeleteHatRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeleteHat(ctx, request);
  }
  // For HATs that are only a precondition of a test. A refusal is recorded as a failure and yields
  // an empty message, so the test goes on with an empty id rather than dereferencing an error.
  user::v1::Hat Created(const user::v1::Hat& hat, const std::string& caller) {
    absl::StatusOr<user::v1::CreateHatResponse> created = Create(hat, caller);
    EXPECT_TRUE(created.ok()) << created.status();
    return created.ok() ? created->hat() : user::v1::Hat();
  }
  // Reads the device through the DAO, so no access rule applies and a test can look at any
  // tenant's device. An empty result means no HAT; a failed read also gives an empty string but
  // fails the test as well.
  std::string HatOfDevice(const std::string& device_id) {
    const absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(device_id);
    EXPECT_TRUE(device.ok()) << device.status();
    return device.ok() ? device->hat_id : "";
  }
  // The HAT and HAT type of the device's stored configuration, "/" when it has none.
  std::string ConfiguredHat(const std::string& device_id) {
    const absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(device_id);
    EXPECT_TRUE(device.ok()) << device.status();
    // A device without a configuration gets its own text, so that "/" proves a configuration
    // exists and names no HAT. With HAT "h1" of type "t1" the result is "h1/t1".
    if (!device.ok() || device->config_id.empty()) return "no configuration";
    const absl::StatusOr<model::Config> config =
        f_.stores().configs_dao->FindByID(device->config_id);
    EXPECT_TRUE(config.ok()) << config.status();
    return config.ok() ? absl::StrCat(config->hat_id, "/", config->hat_type_id) : "";
  }
  // A validation has two outcomes to tell apart: an error status means it could not be carried
  // out, a list holds the findings, and an empty list means a valid HAT. The status is checked
  // first because returning an empty list for an error would otherwise look like a valid HAT.
  std::vector<std::string> Details(const usergrpcserver::ValidationResult& result) {
    std::vector<std::string> details;
    EXPECT_TRUE(result.ok()) << result.status();
    if (!result.ok()) return details;
    for (const jsonapi::ErrorObject& e : *result) {
      EXPECT_EQ(e.status, "400");
      EXPECT_EQ(e.title, "Validation Error");
      details.push_back(e.detail);
    }
    return details;
  }

  // Must stay ahead of alice_ and bob_: members are initialized in declaration order, and both are
  // created through f_.
  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
  std::string type_;
};

// Checks the findings on ValidateHat itself, then how CreateHat turns them into a status, and
// finally that none of the refused calls left anything in the stores.
TEST_F(HatsTest, ValidationAndBadRequests) {
  const model::Device device = f_.NewDeviceWithAgent("d", alice_.id);
  struct Case {
    std::string name;
    model::Hat hat;
    // Compared as a whole vector, so the order of the findings counts too: type before device.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"neither type nor device",
       HatRecord("", ""),
       {"A hat must reference a valid hat type", "A hat must reference a device"}},
      {"device naming nothing",
       HatRecord("nosuchdevice", type_),
       {"An device, when referenced, must be valid"}},
      {"type not looked up", HatRecord(device.id, "nosuchtype"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Details(f_.service().ValidateHat(c.hat)), c.want);
  }

  // The wrapper fills mutable_hat, so the HAT is present though it names nothing. This gets the
  // two findings joined with "; ", unlike the request further down that carries no HAT and is
  // answered "A HAT is required".
  absl::StatusOr<user::v1::CreateHatResponse> created = Create(HatMessage("", ""), alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(created.status().message(),
            "A hat must reference a valid hat type; A hat must reference a device");
  created = Create(HatMessage("nosuchdevice", type_), alice_.id);
  EXPECT_EQ(created.status().message(), "An device, when referenced, must be valid");
  // The store's reference check refuses a HAT type that names nothing.
  created = Create(HatMessage(device.id, "nosuchtype"), alice_.id);
  // Validation lets an unknown type pass, as the last table case shows, so the refusal comes from
  // the store and surfaces as an internal error instead of an invalid argument.
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(created.status().message(), "not found");
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  created = f_.service().CreateHat(ctx, user::v1::CreateHatRequest());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(created.status().message(), "A HAT is required");
  EXPECT_EQ(f_.service().UpdateHat(ctx, user::v1::UpdateHatRequest()).status().message(),
            "A HAT is required");

  // A failed device read is no finding.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // Set after the log capture starts and before the call, so both log lines are caught. The caller
  // must see the store's own error as kInternal, not the "must be valid" text that a missing
  // device gets.
  f_.counting().devices->FailCall("FindByID", 1);
  created = Create(HatMessage(device.id, type_), alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(created.status().message(), "injected store failure");
  EXPECT_TRUE(log->Contains("msg=\"Failed validating device\""));
  EXPECT_TRUE(log->Contains("msg=\"Failure validating HAT\""));

  EXPECT_THAT(*f_.stores().hats_dao->FindAllWhere(dao::HatFilter(), dao::Projection()), IsEmpty());
  EXPECT_EQ(HatOfDevice(device.id), "");
}

// Alice has two devices and bob one, each with a HAT. Bob's is created first, so alice's listing
// has to leave out an older record and still give her own two in the order they were created.
TEST_F(HatsTest, OnlyTheCreatorSeesAndChangesAHatAndFitsItOnlyToItsOwnDevices) {
  const model::Device alices = f_.NewDeviceWithAgent("alice's", alice_.id);
  const model::Device alices_second = f_.NewDeviceWithAgent("alice's second", alice_.id);
  const model::Device bobs = f_.NewDeviceWithAgent("bob's", bob_.id);
  const user::v1::Hat bobs_hat = Created(HatMessage(bobs.id, type_), bob_.id);
  const user::v1::Hat hat = Created(HatMessage(alices.id, type_), alice_.id);
  const user::v1::Hat second = Created(HatMessage(alices_second.id, type_), alice_.id);
  EXPECT_THAT(IdsOf(List(alice_.id)->hats()), ElementsAre(hat.id(), second.id()));
  EXPECT_THAT(IdsOf(List(bob_.id)->hats()), ElementsAre(bobs_hat.id()));

  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const std::string denied = "Unauthorized attempt to access a HAT";
  // Someone else's HAT is answered as denied, not as missing; kNotFound is kept for ids that name
  // nothing, as the end of the test checks.
  EXPECT_EQ(Find(hat.id(), bob_.id).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(Find(hat.id(), bob_.id).status().message(), denied);
  // Copied from alice's own answer with just the description changed, so the caller is the only
  // reason for a refusal.
  user::v1::Hat takeover = hat;
  takeover.set_description("bob's now");
  EXPECT_EQ(Update(takeover, bob_.id).status().message(), denied);
  EXPECT_TRUE(log->Contains(absl::StrCat("msg=\"", denied, "\"")));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", bob_.id)));
  // Delete words its refusal differently from Find and Update, so its text is compared separately.
  EXPECT_EQ(Delete(hat.id(), bob_.id).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(Delete(hat.id(), bob_.id).status().message(),
            "You are not authorized to delete this record");

  // Fitting a HAT to another tenant's device, new or moved, changes nothing there.
  const std::string device_denied = "Unauthorized attempt to access a device";
  absl::StatusOr<user::v1::CreateHatResponse> created =
      Create(HatMessage(bobs.id, type_), alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(created.status().message(), device_denied);
  user::v1::Hat move = hat;
  // Alice may change this HAT, so the move gets past the HAT rule and is stopped by the one for
  // the target device.
  move.set_device_id(bobs.id);
  absl::StatusOr<user::v1::UpdateHatResponse> moved = Update(move, alice_.id);
  EXPECT_EQ(moved.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(moved.status().message(), device_denied);
  EXPECT_TRUE(log->Contains(absl::StrCat("msg=\"", device_denied, "\"")));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", alice_.id)));
  // Both directions of the link are read back: bob's device keeps his HAT, and alice's HAT and
  // device still point at each other.
  EXPECT_EQ(HatOfDevice(bobs.id), bobs_hat.id());
  EXPECT_EQ(f_.stores().hats_dao->FindByID(hat.id())->device_id, alices.id);
  EXPECT_EQ(HatOfDevice(alices.id), hat.id());

  // Over grpc++ with API keys.
  user::v1::FindHatRequest request;
  request.set_id(hat.id());
  user::v1::FindHatResponse response;
  ::grpc::Status status =
      f_.stub().FindHat(f_.ClientContextFor(alice_.key).get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.hat().device_id(), alices.id);
  // A ClientContext serves a single RPC, so each call takes a new one. The temporary lives to the
  // end of the full expression, which covers the blocking call.
  status = f_.stub().FindHat(f_.ClientContextFor(bob_.key).get(), request, &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);

  EXPECT_EQ(Find("nosuchhat", alice_.id).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Find("nosuchhat", alice_.id).status().message(), "not found");
  move.set_id("nosuchhat");
  // Back to a device alice owns, so that the unknown HAT id is the only thing wrong and the device
  // rule cannot answer first.
  move.set_device_id(alices.id);
  EXPECT_EQ(Update(move, alice_.id).status().message(), "not found");
  EXPECT_EQ(Delete("nosuchhat", alice_.id).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Delete("nosuchhat", alice_.id).status().message(), "No such HAT");
}

// Follows one HAT through its life: fitted to a, moved to b, then deleted. After each step the
// answered device and the stored configurations are checked.
TEST_F(HatsTest, CreateMoveAndDeleteReconfigureTheDevices) {
  const model::Device a = f_.NewDeviceWithAgent("a", alice_.id);
  const model::Device b = f_.NewDeviceWithAgent("b", alice_.id);

  absl::StatusOr<user::v1::CreateHatResponse> created =
      Create(HatMessage(a.id, type_, "fan shim"), alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->hat().id();
  EXPECT_EQ(created->hat().created_by_user_id(), alice_.id);
  EXPECT_FALSE(created->hat().has_updated_by_user_id());
  ASSERT_TRUE(created->has_changed_device());
  EXPECT_EQ(created->changed_device().id(), a.id);
  EXPECT_EQ(created->changed_device().hat_id(), id);
  EXPECT_TRUE(f_.stores().hats_dao->FindByID(id)->updated_by_user_id.empty());
  f_.WaitForReconfigurations();
  EXPECT_EQ(ConfiguredHat(a.id), absl::StrCat(id, "/", type_));

  // Moved from a to b: b answered and configured with it, a configured without it.
  user::v1::Hat move = created->hat();
  move.set_device_id(b.id);
  // A value sent by the client must not count. The store is expected to name alice, the caller, as
  // the one who updated the HAT, and the answer leaves the field out.
  move.set_updated_by_user_id(bob_.id);
  absl::StatusOr<user::v1::UpdateHatResponse> moved = Update(move, alice_.id);
  ASSERT_TRUE(moved.ok()) << moved.status();
  EXPECT_EQ(moved->hat().device_id(), b.id);
  EXPECT_EQ(moved->hat().description(), "fan shim");
  EXPECT_FALSE(moved->hat().has_updated_by_user_id());
  EXPECT_EQ(f_.stores().hats_dao->FindByID(id)->updated_by_user_id, alice_.id);
  ASSERT_TRUE(moved->has_changed_device());
  EXPECT_EQ(moved->changed_device().id(), b.id);
  EXPECT_EQ(moved->changed_device().hat_id(), id);
  // The move touches two devices, and both configurations have to be settled before they are
  // compared.
  f_.WaitForReconfigurations();
  EXPECT_EQ(HatOfDevice(a.id), "");
  EXPECT_EQ(ConfiguredHat(b.id), absl::StrCat(id, "/", type_));
  // "/" and not "no configuration": a keeps a configuration, which no longer names the HAT or its
  // type.
  EXPECT_EQ(ConfiguredHat(a.id), "/");

  absl::StatusOr<user::v1::DeleteHatResponse> deleted = Delete(id, alice_.id);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  ASSERT_TRUE(deleted->has_changed_device());
  EXPECT_EQ(deleted->changed_device().id(), b.id);
  EXPECT_FALSE(deleted->changed_device().has_hat_id());
  f_.WaitForReconfigurations();
  EXPECT_EQ(ConfiguredHat(b.id), "/");

  // Deletion only marks the record: the HAT can still be found by id, with deleted_at set, while
  // the listing leaves it out.
  absl::StatusOr<user::v1::FindHatResponse> found = Find(id, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(found->hat().has_deleted_at());
  EXPECT_THAT(List(alice_.id)->hats(), IsEmpty());
}

TEST_F(HatsTest, DevicesTheCallerCannotReadOrThatAreGone) {
  const model::Device a = f_.NewDeviceWithAgent("a", alice_.id);
  const user::v1::Hat hat = Created(HatMessage(a.id, type_), alice_.id);
  // Lets the reconfiguration started by the creation finish before the device's owner is changed
  // underneath it.
  f_.WaitForReconfigurations();

  // The device changed hands: the HAT's creator may still edit the HAT, the device is
  // reconfigured but not answered.
  const std::string carol = f_.NewUser("carol").id;
  // Written through the DAO, so only the device's owner changes; the HAT still has alice as its
  // creator, which is what the update below relies on.
  model::Device given_away = *f_.stores().devices_dao->FindByID(a.id);
  given_away.owner_user_id = carol;
  ASSERT_TRUE(f_.stores().devices_dao->Update(given_away).ok());
  const model::HatType second_type = [&] {
    model::HatType type;
    type.model = "Sense HAT";
    EXPECT_TRUE(f_.stores().hat_types_dao->Create(type).ok());
    return type;
  }();
  user::v1::Hat retyped = hat;
  // The type has to change for the check to mean something: with the old type, the configuration
  // from the creation would already match and a skipped reconfiguration would go unnoticed.
  retyped.set_hat_type_id(second_type.id);
  absl::StatusOr<user::v1::UpdateHatResponse> updated = Update(retyped, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  // Alice can no longer read the device, so the answer omits it, yet the configuration below must
  // still carry the new type.
  EXPECT_FALSE(updated->has_changed_device());
  f_.WaitForReconfigurations();
  EXPECT_EQ(ConfiguredHat(a.id), absl::StrCat(hat.id(), "/", second_type.id));

  // A device the store can no longer find: the HAT is marked deleted, the call fails.
  const model::Device gone = f_.NewDeviceWithAgent("gone", alice_.id);
  const user::v1::Hat orphan = Created(HatMessage(gone.id, type_), alice_.id);
  // The record is removed from the collection itself, and then its cached copy, for id "abc" the
  // key "m:device:abc", from Redis. With the copy left in place, the cached store could still find
  // the device.
  ASSERT_TRUE(f_.db().GetCollection("devices").DeleteOne(mongo::Document{{"_id", gone.id}}).ok());
  const std::string key = absl::StrCat("m:device:", gone.id);
  const std::vector<std::string_view> keys = {key};
  ASSERT_TRUE(f_.redis().Del(keys).ok());
  absl::StatusOr<user::v1::DeleteHatResponse> deleted = Delete(orphan.id(), alice_.id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(deleted.status().message(), "Failed locating referenced device");
  // The HAT is marked before the device is looked up, so the failed call is not rolled back and
  // the mark stays.
  EXPECT_TRUE(f_.stores().hats_dao->FindByID(orphan.id())->deleted_at.has_value());
}

}  // namespace
}  // namespace vornal::usergrpcservertest
