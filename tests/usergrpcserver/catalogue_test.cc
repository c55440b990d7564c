// The sixteen catalogue reads: answered with or without identity, their filters, deleted
// records, and plan metadata with its private part for the administrator alone.

#include <functional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/device_type.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/role.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using usergrpcserver::UserGrpcServer;

// Seeds catalogue records straight into the stores and reads them back through the service's Find
// methods. Most reads run in process: Read builds a call context, with or without an identity, and
// passes the chosen service method its request. The Put helpers insert one record and return its
// identifier, and the list tests compare identifiers rather than whole messages. GoogleTest builds
// a new fixture for each test, so records from one test do not show up in another. The last test
// makes the same kind of read through the gRPC stub, to check that status codes and texts survive
// the wire.
class CatalogueTest : public ::testing::Test {
 protected:
  // Response and Request are both deduced from the member pointer, so one helper serves the single
  // reads and the lists alike. The status comes back untouched, which lets tests check refusals as
  // well as answers.
  template <typename Response, typename Request>
  absl::StatusOr<Response> Read(
      absl::StatusOr<Response> (UserGrpcServer::*method)(grpc::CallContext&, const Request&),
      const Request& request, const std::string& caller = "") {
    // An empty caller stands for a call without identity. Loops over callers can therefore cover
    // the anonymous case with an ordinary list entry instead of a second code path.
    grpc::CallContext ctx = caller.empty() ? f_.NoIdentity() : f_.CallAs(caller);
    return (f_.service().*method)(ctx, request);
  }

  // Request appears only in the return type and cannot be deduced, so callers must name it. It
  // fits request messages that have a set_id.
  template <typename Request>
  static Request WithId(const std::string& id) {
    Request request;
    request.set_id(id);
    return request;
  }

  // The identifier is not set here. It is read from the record after Create, so the insert has to
  // come before the return. EXPECT is used because the ASSERT macros return void and do not
  // compile in a function that returns a string.
  std::string PutChassisType(const std::string& model, const std::string& type) {
    model::ChassisType record;
    record.manufacturer = "Acme";
    record.model = model;
    record.type = type;
    EXPECT_TRUE(f_.stores().chassis_types_dao->Create(record).ok());
    return record.id;
  }

  // A service with visible set to false is left out of a list unless the request asks for
  // non-visible ones. The tags are what the tag filter matches against.
  std::string PutService(const std::string& name, bool visible,
                         std::vector<std::string> tags = {}) {
    model::Service record;
    record.name = name;
    record.visible = visible;
    record.tags = model::List<std::string>(std::move(tags));
    EXPECT_TRUE(f_.stores().services_dao->Create(record).ok());
    return record.id;
  }

  // The plans made here share one name, so tests can tell them apart only by service, cost,
  // visibility and identifier.
  std::string PutPlan(const std::string& service, double usd, bool visible) {
    model::Plan record;
    record.name = "plan";
    record.service_id = service;
    record.visible = visible;
    // The outer json::array keeps costs a list even with one entry. A call with usd 20 stores
    // costs as a list holding one object, whose amount is an object with usd 20 and whose unit is
    // monthly. The list order test depends on this shape.
    record.metadata = model::FreeFormMap(
        {{"costs", nlohmann::json::array({{{"amount", {{"usd", usd}}}, {"unit", "monthly"}}})}});
    // The same private entry goes into each plan made here. The administrator test compares its
    // serialised text, so a change to the key or value must be made there too.
    record.private_metadata = model::FreeFormMap({{"stripePrice", "price_123"}});
    EXPECT_TRUE(f_.stores().plans_dao->Create(record).ok());
    return record.id;
  }

  testing::UserServiceFixture f_;
};

// The eight reads have different request and response types, so each is wrapped in a lambda that
// keeps only the status. One loop can then run them all: 8 reads, 4 identifiers and 2 callers give
// 64 checks.
TEST_F(CatalogueTest, SingleReadsOfUnknownOrEmptyIdentifiersAnswerNotFound) {
  using Find = std::function<absl::Status(const std::string& id, const std::string& caller)>;
  const struct {
    const char* name;
    Find find;
  } kReads[] = {
      {"chassis type",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindChassisType, WithId<user::v1::FindChassisTypeRequest>(id),
                     caller)
             .status();
       }},
      {"device type",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindDeviceType, WithId<user::v1::FindDeviceTypeRequest>(id),
                     caller)
             .status();
       }},
      {"HAT type",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindHatType, WithId<user::v1::FindHatTypeRequest>(id), caller)
             .status();
       }},
      {"lambda trigger type",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindLambdaTriggerType,
                     WithId<user::v1::FindLambdaTriggerTypeRequest>(id), caller)
             .status();
       }},
      {"plan",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindPlan, WithId<user::v1::FindPlanRequest>(id), caller)
             .status();
       }},
      {"role",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindRole, WithId<user::v1::FindRoleRequest>(id), caller)
             .status();
       }},
      {"service",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindService, WithId<user::v1::FindServiceRequest>(id), caller)
             .status();
       }},
      {"tag",
       [this](const std::string& id, const std::string& caller) {
         return Read(&UserGrpcServer::FindTag, WithId<user::v1::FindTagRequest>(id), caller)
             .status();
       }},
  };
  for (const auto& read : kReads) {
    // The last two identifiers look like MongoDB operators. They have to be treated as plain text
    // and match nothing, giving the same answer as an unknown identifier and not a query error.
    for (const char* id : {"no-such-id", "", "{\"$ne\": null}", "$where"}) {
      for (const char* caller : {"", "some-user"}) {
        SCOPED_TRACE(::testing::Message() << read.name << " id=" << id << " caller=" << caller);
        // Comparing whole statuses checks code and message together, so a read that words its
        // refusal differently fails here.
        EXPECT_EQ(read.find(id, caller), absl::NotFoundError("not found"));
      }
    }
  }
}

// The arrow on a StatusOr that holds an error throws or aborts, so these lines also require the
// call to succeed. An error cannot pass for an empty list.
TEST_F(CatalogueTest, ListsAnswerWithoutIdentityAndEmptyListsAreOk) {
  EXPECT_THAT(Read(&UserGrpcServer::FindRoles, user::v1::FindRolesRequest())->roles(), IsEmpty());
  EXPECT_THAT(Read(&UserGrpcServer::FindTags, user::v1::FindTagsRequest())->tags(), IsEmpty());
  EXPECT_THAT(
      Read(&UserGrpcServer::FindDeviceTypes, user::v1::FindDeviceTypesRequest())->device_types(),
      IsEmpty());
  EXPECT_THAT(Read(&UserGrpcServer::FindHatTypes, user::v1::FindHatTypesRequest())->hat_types(),
              IsEmpty());
  EXPECT_THAT(
      Read(&UserGrpcServer::FindLambdaTriggerTypes, user::v1::FindLambdaTriggerTypesRequest())
          ->lambda_trigger_types(),
      IsEmpty());

  model::Role role;
  role.name = "operator";
  ASSERT_TRUE(f_.stores().roles_dao->Create(role).ok());
  model::Role gone;
  gone.name = "retired";
  // Setting the deletion time before Create stores a record that is already deleted, so the test
  // needs no delete operation.
  gone.deleted_at = util::Time::Now();
  ASSERT_TRUE(f_.stores().roles_dao->Create(gone).ok());
  for (const char* caller : {"", "some-user"}) {
    SCOPED_TRACE(caller);
    // Both roles are stored, but the list must hold just the live one, and the same one for an
    // anonymous and a named caller.
    EXPECT_THAT(
        IdsOf(Read(&UserGrpcServer::FindRoles, user::v1::FindRolesRequest(), caller)->roles()),
        ElementsAre(role.id));
    // A deleted record is found by its identifier, with its deletion time.
    const absl::StatusOr<user::v1::FindRoleResponse> found =
        Read(&UserGrpcServer::FindRole, WithId<user::v1::FindRoleRequest>(gone.id), caller);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_TRUE(found->role().has_deleted_at());
  }
}

// Every catalogue list leaves deleted records out, the types' lists too; the single reads
// still find them.
TEST_F(CatalogueTest, TypeListsLeaveDeletedTypesOut) {
  model::ChassisType chassis_type;
  chassis_type.type = "Rack";
  ASSERT_TRUE(f_.stores().chassis_types_dao->Create(chassis_type).ok());
  model::ChassisType gone_chassis_type;
  gone_chassis_type.type = "Rack";
  gone_chassis_type.deleted_at = util::Time::Now();
  ASSERT_TRUE(f_.stores().chassis_types_dao->Create(gone_chassis_type).ok());
  model::DeviceType device_type;
  device_type.model = "Pi 4";
  ASSERT_TRUE(f_.stores().device_types_dao->Create(device_type).ok());
  model::DeviceType gone_device_type;
  gone_device_type.model = "Pi 3";
  gone_device_type.deleted_at = util::Time::Now();
  ASSERT_TRUE(f_.stores().device_types_dao->Create(gone_device_type).ok());

  // The filter names the live and the deleted type together. Asking for a deleted type by
  // identifier in a list must not bring it back, unlike the single read further down.
  user::v1::FindChassisTypesRequest by_ids;
  by_ids.mutable_filter()->add_ids(chassis_type.id);
  by_ids.mutable_filter()->add_ids(gone_chassis_type.id);
  for (const user::v1::FindChassisTypesRequest& request :
       {user::v1::FindChassisTypesRequest(), by_ids}) {
    EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindChassisTypes, request)->chassis_types()),
                ElementsAre(chassis_type.id));
  }
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindDeviceTypes, user::v1::FindDeviceTypesRequest())
                        ->device_types()),
              ElementsAre(device_type.id));
  EXPECT_TRUE(Read(&UserGrpcServer::FindChassisType,
                   WithId<user::v1::FindChassisTypeRequest>(gone_chassis_type.id))
                  .ok());
  EXPECT_TRUE(Read(&UserGrpcServer::FindDeviceType,
                   WithId<user::v1::FindDeviceTypeRequest>(gone_device_type.id))
                  .ok());
}

TEST_F(CatalogueTest, ChassisTypesByIdsAndType) {
  const std::string rack1 = PutChassisType("R1", "Rack");
  const std::string rack2 = PutChassisType("R2", "Rack");
  const std::string blade = PutChassisType("B1", "Blade");
  user::v1::FindChassisTypesRequest request;
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindChassisTypes, request)->chassis_types()),
              UnorderedElementsAre(rack1, rack2, blade));
  // Identifiers in the filter are alternatives: a type matches when it is any one of them, so two
  // identifiers give two records.
  request.mutable_filter()->add_ids(rack1);
  request.mutable_filter()->add_ids(blade);
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindChassisTypes, request)->chassis_types()),
              UnorderedElementsAre(rack1, blade));
  // The identifiers set above stay in the request, and the conditions must hold together. The
  // identifiers allow rack1 and blade, the type allows rack1 and rack2, and only rack1 meets both.
  request.mutable_filter()->set_type("Rack");
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindChassisTypes, request)->chassis_types()),
              ElementsAre(rack1));
  const absl::StatusOr<user::v1::FindChassisTypeResponse> one =
      Read(&UserGrpcServer::FindChassisType, WithId<user::v1::FindChassisTypeRequest>(blade));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->chassis_type().model(), "B1");
}

TEST_F(CatalogueTest, ServicesVisibleByDefaultAndByTag) {
  const std::string shown = PutService("shown", true, {"device"});
  const std::string hidden = PutService("hidden", false, {"device"});
  const std::string other = PutService("other", true, {"cloud"});
  // One request is changed step by step through this test, so each expectation depends on the
  // filter fields set before it and the steps cannot be reordered freely.
  user::v1::FindServicesRequest request;
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindServices, request)->services()),
              UnorderedElementsAre(shown, other));
  request.mutable_filter()->set_include_non_visible(true);
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindServices, request)->services()),
              UnorderedElementsAre(shown, hidden, other));
  // Non-visible services are still included here, so both services tagged device match and the one
  // tagged cloud drops out.
  request.mutable_filter()->set_tag("device");
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindServices, request)->services()),
              UnorderedElementsAre(shown, hidden));
  // An explicit false acts like the unset field in the first list. The tag still applies, which
  // leaves the one service that is both visible and tagged device.
  request.mutable_filter()->set_include_non_visible(false);
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindServices, request)->services()), ElementsAre(shown));
}

TEST_F(CatalogueTest, PlansByCostVisibilityAndService) {
  const std::string service = PutService("s", true);
  const std::string other = PutService("t", true);
  // The costs are stored in the order 20, 5, 10, so a list in insertion order would fail the
  // ordered comparison below. The expected order is by rising cost: 5, 10, 20.
  const std::string dear = PutPlan(service, 20, true);
  const std::string cheap = PutPlan(service, 5, false);
  const std::string middle = PutPlan(other, 10, true);
  user::v1::FindPlansRequest request;
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindPlans, request)->plans()),
              ElementsAre(cheap, middle, dear));
  // For plans an unset visible means no condition, which is why the first list held the
  // non-visible plan too. Setting it to false selects the non-visible plans alone, so it has to be
  // cleared, not set to true, to lift the condition.
  request.mutable_filter()->set_visible(false);
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindPlans, request)->plans()), ElementsAre(cheap));
  request.mutable_filter()->clear_visible();
  // The other service's plan at 10 drops out, and the remaining two keep their order by cost, 5
  // before 20.
  request.mutable_filter()->set_service_id(service);
  EXPECT_THAT(IdsOf(Read(&UserGrpcServer::FindPlans, request)->plans()), ElementsAre(cheap, dear));
}

TEST_F(CatalogueTest, PrivateMetadataGoesToTheAdministratorOnly) {
  const std::string plan = PutPlan(PutService("s", true), 5, true);
  // A plan with neither kind of metadata, to check that the administrator gets no private field
  // where nothing is stored.
  model::Plan bare;
  bare.name = "bare";
  ASSERT_TRUE(f_.stores().plans_dao->Create(bare).ok());
  for (const std::string& caller :
       {std::string(), std::string("some-user"), std::string(model::kAdminUserID)}) {
    SCOPED_TRACE(caller);
    const bool admin = caller == model::kAdminUserID;
    const absl::StatusOr<user::v1::FindPlanResponse> one =
        Read(&UserGrpcServer::FindPlan, WithId<user::v1::FindPlanRequest>(plan), caller);
    ASSERT_TRUE(one.ok()) << one.status();
    EXPECT_TRUE(one->plan().has_metadata_json());
    // The field must be absent for other callers, not merely blank, so the test checks presence
    // and not content.
    EXPECT_EQ(one->plan().has_private_metadata_json(), admin);
    if (admin) {
      EXPECT_EQ(one->plan().private_metadata_json(), "{\"stripePrice\":\"price_123\"}");
    }
    const absl::StatusOr<user::v1::FindPlansResponse> all =
        Read(&UserGrpcServer::FindPlans, user::v1::FindPlansRequest(), caller);
    ASSERT_TRUE(all.ok()) << all.status();
    ASSERT_EQ(all->plans_size(), 2);
    for (const user::v1::Plan& each : all->plans()) {
      // Private metadata needs both the administrator and the plan that has some. Of the six pairs
      // of caller and plan, just one has the field.
      EXPECT_EQ(each.has_private_metadata_json(), admin && each.id() == plan);
      // A plan without metadata has no JSON fields.
      if (each.id() == bare.id) {
        EXPECT_FALSE(each.has_metadata_json());
      }
    }
  }
}

TEST_F(CatalogueTest, OverGrpc) {
  const testing::UserServiceFixture::NewUserResult user = f_.NewUser("reader");
  const std::string service = PutService("s", true);
  user::v1::FindServiceResponse found;
  // The temporary that owns the client context lives until the end of the full expression, so it
  // outlasts this blocking call. Each call gets its own context because gRPC does not allow one to
  // be reused.
  const ::grpc::Status status = f_.stub().FindService(
      f_.ClientContextFor(user.key).get(), WithId<user::v1::FindServiceRequest>(service), &found);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(found.service().name(), "s");
  // The code and the text must match what the in-process reads return, which shows that the
  // transport layer passes the status on unchanged.
  const ::grpc::Status missing = f_.stub().FindService(
      f_.ClientContextFor(user.key).get(), WithId<user::v1::FindServiceRequest>("nope"), &found);
  EXPECT_EQ(missing.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "not found");
}

}  // namespace
}  // namespace vornal::usergrpcservertest
