// The catalogue import: creation, comparison and update per kind, dry runs, failures that end
// it, the administrator rule and its log lines.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/role.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/tag.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A request with one record of each kind, all with identifiers (the plan names the service).
user::v1::ImportRequest FullCatalogue() {
  user::v1::ImportRequest request;
  user::v1::Role* role = request.add_roles();
  role->set_id("role-1");
  role->set_name("operator");
  role->set_display_name("Operator");
  user::v1::ChassisType* chassis_type = request.add_chassis_types();
  chassis_type->set_id("ct-1");
  chassis_type->set_manufacturer("Acme");
  chassis_type->set_model("R1");
  chassis_type->set_type("Rack");
  user::v1::DeviceType* device_type = request.add_device_types();
  device_type->set_id("dt-1");
  device_type->set_manufacturer("Raspberry");
  device_type->set_model("Pi 4");
  user::v1::HatType* hat_type = request.add_hat_types();
  hat_type->set_id("ht-1");
  hat_type->set_manufacturer("Pimoroni");
  hat_type->set_model("Fan SHIM");
  user::v1::LambdaTriggerType* trigger = request.add_lambda_trigger_types();
  trigger->set_id(model::kServiceInstanceCreateTriggerTypeID);
  trigger->set_name("create");
  trigger->set_description("service instance creation");
  user::v1::Service* service = request.add_services();
  // The plan below refers to this id. Services are imported before plans, so the plan finds its
  // service within the same request.
  service->set_id(model::kSystemsManagementServiceID);
  service->set_name("Systems Management");
  service->set_description("manages");
  service->set_visible(true);
  // A creator different from the importing caller, so a test can tell which of the two ends up on
  // the stored record.
  service->set_created_by_user_id("catalogue-author");
  user::v1::Plan* plan = request.add_plans();
  plan->set_id(model::kSystemsManagementPlanID);
  plan->set_service_id(model::kSystemsManagementServiceID);
  plan->set_name("free");
  plan->set_description("the free plan");
  // Both metadata fields carry JSON text whose top level must be an object; a list or a bare
  // string ends the import.
  plan->set_metadata_json(R"({"costs":[{"amount":{"usd":0},"unit":"monthly"}]})");
  plan->set_private_metadata_json(R"({"stripePrice":"price_1"})");
  user::v1::Tag* tag = request.add_tags();
  tag->set_id("tag-1");
  tag->set_name("device");
  tag->set_html_color("#ff0000");
  return request;
}

// Joins the eight per-kind lists into one, in a fixed order, so a test can check the size or
// emptiness of a whole result at once. Duplicates and empty ids are kept. A new kind has to be
// added to this list, or its ids escape those checks.
std::vector<std::string> AllIds(const user::v1::ImportResponse::Adds& lists) {
  std::vector<std::string> ids;
  for (const auto* list : {&lists.role_ids(), &lists.chassis_type_ids(), &lists.device_type_ids(),
                           &lists.hat_type_ids(), &lists.lambda_trigger_type_ids(),
                           &lists.service_ids(), &lists.plan_ids(), &lists.tag_ids()}) {
    ids.insert(ids.end(), list->begin(), list->end());
  }
  return ids;
}
// Reuses the overload above by passing the bytes of one message type to the other. This holds only
// while Adds and Updates give each kind the same field number and type; with a differing number,
// ids would land in another list or among the unknown fields.
std::vector<std::string> AllIds(const user::v1::ImportResponse::Updates& lists) {
  user::v1::ImportResponse::Adds as_adds;
  as_adds.ParseFromString(lists.SerializeAsString());
  return AllIds(as_adds);
}

// GoogleTest builds a new object for each test, so each starts with its own fixture and none sees
// records imported by another.
class CatalogueImportTest : public ::testing::Test {
 protected:
  // Calls the service method directly, without a gRPC channel or an API key; the identity comes
  // from the call context, which is made anew for each call. The default caller is the
  // administrator, the one the import accepts.
  absl::StatusOr<user::v1::ImportResponse> Import(const user::v1::ImportRequest& request,
                                                  const std::string& caller = model::kAdminUserID) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().Import(ctx, request);
  }

  testing::UserServiceFixture f_;
};

// Records are matched by identifier. One without an identifier cannot be matched, so each real
// import creates it again under a new id.
TEST_F(CatalogueImportTest, ASecondImportChangesNothingButRecordsWithoutIdentifier) {
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  user::v1::ImportRequest request = FullCatalogue();
  request.add_roles()->set_name("anonymous");  // no identifier
  const absl::StatusOr<user::v1::ImportResponse> first = Import(request);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_FALSE(first->dry_run());
  // Eight records from the full catalogue plus the anonymous role make nine.
  EXPECT_THAT(AllIds(first->adds()), SizeIs(9));
  EXPECT_THAT(AllIds(first->updates()), IsEmpty());
  ASSERT_THAT(first->adds().role_ids(), SizeIs(2));
  // Ids are reported in request order, so index 1 is the anonymous role and holds the id generated
  // for it.
  const std::string made = first->adds().role_ids(1);
  EXPECT_FALSE(made.empty());

  // Stamps: creator and editor are the caller, except for plans that have none.
  const model::Service service =
      *f_.stores().services_dao->FindByID(model::kSystemsManagementServiceID);
  // The message named "catalogue-author" as creator, but creation stamps the caller instead.
  EXPECT_EQ(service.created_by_user_id, model::kAdminUserID);
  EXPECT_EQ(service.updated_by_user_id, model::kAdminUserID);
  const model::Plan plan = *f_.stores().plans_dao->FindByID(model::kSystemsManagementPlanID);
  EXPECT_EQ(plan.private_metadata.at("stripePrice"), "price_1");

  // Log lines through the process-wide logger: no component.
  EXPECT_TRUE(log->Contains("level=info msg=\"Created role role-1 operator\"\n"));
  EXPECT_TRUE(log->Contains("level=info msg=\"Created chassis type ct-1 Acme R1\"\n"));
  EXPECT_TRUE(log->Contains("level=info msg=\"Created hat type ht-1 Pimoroni Fan SHIM\"\n"));
  EXPECT_TRUE(
      log->Contains(absl::StrCat("level=info msg=\"Created lambda trigger type ",
                                 model::kServiceInstanceCreateTriggerTypeID, " create\"\n")));
  EXPECT_TRUE(
      log->Contains(absl::StrCat("level=info msg=\"Created plan ", model::kSystemsManagementPlanID,
                                 " free the free plan\"\n")));
  EXPECT_TRUE(log->Contains("level=info msg=\"Created tag tag-1 device\"\n"));
  EXPECT_TRUE(log->Contains("msg=\"Import()\" component=UserGrpcServer"));

  // The same request again: the eight records with identifiers equal what is stored and appear in
  // neither list, which leaves the anonymous role as the single addition.
  const absl::StatusOr<user::v1::ImportResponse> second = Import(request);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_THAT(AllIds(second->updates()), IsEmpty());
  ASSERT_THAT(AllIds(second->adds()), SizeIs(1));
  EXPECT_NE(second->adds().role_ids(0), made);
  EXPECT_THAT(second->deletes().role_ids(), IsEmpty());
}

TEST_F(CatalogueImportTest, ADryRunLooksUpAndWritesNothing) {
  user::v1::ImportRequest request = FullCatalogue();
  request.add_tags()->set_name("anonymous");
  *request.add_roles() = request.roles(0);  // the same identifier twice
  request.set_dry_run(true);
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // Clears the counts just before the import, so the numbers below belong to the dry run alone.
  f_.counting().ResetCounts();
  const absl::StatusOr<user::v1::ImportResponse> dry = Import(request);
  ASSERT_TRUE(dry.ok()) << dry.status();
  EXPECT_TRUE(dry->dry_run());
  // A dry run stores nothing, so the second lookup of "role-1" misses just like the first and both
  // are reported as additions. The anonymous tag is reported with an empty id because none is
  // generated.
  EXPECT_THAT(dry->adds().role_ids(), ElementsAre("role-1", "role-1"));
  EXPECT_THAT(dry->adds().tag_ids(), ElementsAre("tag-1", ""));
  // One lookup and no creation for the single chassis type: a dry run still consults the store to
  // decide between adding and updating.
  EXPECT_EQ(f_.counting().chassis_types->Count("FindByID"), 1);
  EXPECT_EQ(f_.counting().chassis_types->Count("Create"), 0);
  EXPECT_FALSE(log->Contains("msg=\"Created"));
  EXPECT_TRUE(dao::IsErrNotFound(f_.stores().roles_dao->FindByID("role-1").status()));
  EXPECT_TRUE(dao::IsErrNotFound(
      f_.stores().plans_dao->FindByID(model::kSystemsManagementPlanID).status()));

  // The same identifier twice in a real run: created, then compared.
  request.set_dry_run(false);
  // Makes the second record differ from the first. In the real run the first is stored as
  // "Operator", then the second is compared with it and becomes an update, so the same id appears
  // in both lists.
  request.mutable_roles(1)->set_display_name("Operator, renamed");
  const absl::StatusOr<user::v1::ImportResponse> real = Import(request);
  ASSERT_TRUE(real.ok()) << real.status();
  EXPECT_THAT(real->adds().role_ids(), ElementsAre("role-1"));
  EXPECT_THAT(real->updates().role_ids(), ElementsAre("role-1"));
  EXPECT_EQ(f_.stores().roles_dao->FindByID("role-1")->display_name, "Operator, renamed");

  // A dry run of a change reports the update and writes nothing.
  user::v1::ImportRequest change;
  // The change carries the display name "Operator" while the store holds "Operator, renamed". The
  // difference is reported as an update, and the stored name must still be the renamed one
  // afterwards.
  change.set_dry_run(true);
  *change.add_roles() = request.roles(0);
  const absl::StatusOr<user::v1::ImportResponse> dry_update = Import(change);
  ASSERT_TRUE(dry_update.ok());
  EXPECT_THAT(dry_update->updates().role_ids(), ElementsAre("role-1"));
  EXPECT_EQ(f_.stores().roles_dao->FindByID("role-1")->display_name, "Operator, renamed");
}

TEST_F(CatalogueImportTest, UpdatesCopyTheComparedFieldsAndKeepTheRest) {
  ASSERT_TRUE(Import(FullCatalogue()).ok());
  // A stored record that carries a deletion time is updated and stays deleted.
  model::Tag tag = *f_.stores().tags_dao->FindByID("tag-1");
  // The deletion fields are set through the store because the catalogue request used here does not
  // carry them.
  tag.deleted_at = util::Time::Now();
  tag.deleted_by_user_id = "remover";
  ASSERT_TRUE(f_.stores().tags_dao->Update(tag).ok());

  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  user::v1::ImportRequest request = FullCatalogue();
  request.mutable_tags(0)->set_html_color("#00ff00");
  // The trigger keeps its identifier and changes its name, so it counts as an update and not as a
  // new record.
  request.mutable_lambda_trigger_types(0)->set_name("created");
  // Only times or creator differ: unchanged.
  request.mutable_roles(0)->set_created_by_user_id("someone-else");
  *request.mutable_roles(0)->mutable_created_at() = google::protobuf::Timestamp();
  // With the creator above, this makes the role message differ from the stored role solely in
  // fields the comparison skips, so the role must be missing from the updates.
  request.mutable_roles(0)->mutable_created_at()->set_seconds(12345);
  // A service update takes the message's creator, here none.
  request.mutable_services(0)->set_long_description("longer");
  // Clearing the creator shows that a service update overwrites the stored one, even with an empty
  // value. The long description is changed as well, so that there is an update to carry it.
  request.mutable_services(0)->clear_created_by_user_id();
  const absl::StatusOr<user::v1::ImportResponse> updated = Import(request, model::kAdminUserID);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_THAT(updated->updates().tag_ids(), ElementsAre("tag-1"));
  EXPECT_THAT(updated->updates().service_ids(), ElementsAre(model::kSystemsManagementServiceID));
  EXPECT_THAT(updated->updates().lambda_trigger_type_ids(),
              ElementsAre(model::kServiceInstanceCreateTriggerTypeID));
  // Had creator or creation time been compared, "role-1" would be listed here.
  EXPECT_THAT(updated->updates().role_ids(), IsEmpty());
  EXPECT_THAT(AllIds(updated->adds()), IsEmpty());

  const model::Tag stored_tag = *f_.stores().tags_dao->FindByID("tag-1");
  EXPECT_EQ(stored_tag.html_color, "#00ff00");
  // The update changed the colour but left both deletion fields alone, so importing a deleted
  // record does not bring it back.
  EXPECT_TRUE(stored_tag.deleted_at.has_value());
  EXPECT_EQ(stored_tag.deleted_by_user_id, "remover");
  // The tag message has no creator either, yet the stored one survives. Services behave
  // differently, as the empty creator below shows.
  EXPECT_EQ(stored_tag.created_by_user_id, model::kAdminUserID);
  const model::Service service =
      *f_.stores().services_dao->FindByID(model::kSystemsManagementServiceID);
  EXPECT_EQ(service.long_description, "longer");
  EXPECT_EQ(service.created_by_user_id, "");
  EXPECT_EQ(service.updated_by_user_id, model::kAdminUserID);
  EXPECT_EQ(f_.stores().roles_dao->FindByID("role-1")->created_by_user_id, model::kAdminUserID);
  // The update line writes the kind as "lambdaTrigger type", while the creation line has "lambda
  // trigger type". The name logged is the new one, "created".
  EXPECT_TRUE(
      log->Contains(absl::StrCat("level=info msg=\"Updated lambdaTrigger type ",
                                 model::kServiceInstanceCreateTriggerTypeID, " created\"\n")));
  EXPECT_TRUE(log->Contains("level=info msg=\"Updated tag tag-1 device\"\n"));
}

TEST_F(CatalogueImportTest, FailuresEndTheImportKeepingWhatWasWritten) {
  // One way to break the plan of an otherwise complete catalogue. A null `text` means the error
  // message is not compared, as it comes from parsing and is not fixed here.
  struct Case {
    const char* name;
    std::function<void(user::v1::ImportRequest&)> change;
    const char* text;
    const char* logged;  // null: nothing logged
  };
  // The first case has well-formed data that names an absent service. The other two hold valid
  // JSON that is not an object, so they fail on the shape of the metadata.
  const Case kCases[] = {
      {"missing service",
       [](user::v1::ImportRequest& r) { r.mutable_plans(0)->set_service_id("no-such-service"); },
       "not found", "level=error msg=\"Failed creating plan\""},
      {"metadata a list",
       [](user::v1::ImportRequest& r) { r.mutable_plans(0)->set_metadata_json("[1]"); }, nullptr,
       nullptr},
      {"private metadata a text",
       [](user::v1::ImportRequest& r) { r.mutable_plans(0)->set_private_metadata_json("\"x\""); },
       nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own stores. The import keeps what it wrote before failing, so with
    // shared stores the role and service checks below could pass on leftovers from an earlier
    // case.
    testing::UserServiceFixture f;
    std::unique_ptr<log::CapturedLog> log = f.CaptureLog();
    user::v1::ImportRequest request = FullCatalogue();
    c.change(request);
    grpc::CallContext ctx = f.CallAs(model::kAdminUserID);
    const absl::StatusOr<user::v1::ImportResponse> failed = f.service().Import(ctx, request);
    EXPECT_EQ(failed.status().code(), absl::StatusCode::kUnknown);
    if (c.text != nullptr) {
      EXPECT_EQ(failed.status().message(), c.text);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(log->Contains(c.logged));
    }
    // Not finding the plan's id is the normal path to creating it and must not be logged as a
    // failed lookup.
    EXPECT_FALSE(log->Contains("msg=\"Failed looking up"));
    // The kinds before plans are written, the plan and the tags after it are not.
    EXPECT_TRUE(f.stores().roles_dao->FindByID("role-1").ok());
    // Nothing is rolled back: roles and services come before plans and stay, while tags come after
    // and are never reached. Changing the order of kinds changes what a failed import leaves
    // behind.
    EXPECT_TRUE(f.stores().services_dao->FindByID(model::kSystemsManagementServiceID).ok());
    EXPECT_TRUE(dao::IsErrNotFound(
        f.stores().plans_dao->FindByID(model::kSystemsManagementPlanID).status()));
    EXPECT_TRUE(dao::IsErrNotFound(f.stores().tags_dao->FindByID("tag-1").status()));
  }
}

TEST_F(CatalogueImportTest, OnlyTheAdministratorImportsAndOnlyDryRunAnswersEmptySets) {
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const testing::UserServiceFixture::NewUserResult user = f_.NewUser("importer");
  // Creating the user goes through the stores too, so the counts are reset after it. The zero
  // total below then shows that the refusal comes before any counted store call.
  f_.counting().ResetCounts();
  EXPECT_EQ(Import(FullCatalogue(), user.id).status(),
            absl::PermissionDeniedError("Unauthorized attempt to import the catalogue"));
  EXPECT_TRUE(log->Contains("level=error msg=\"Unauthorized attempt to import the catalogue\""));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", user.id)));
  EXPECT_EQ(f_.counting().Total(), 0);
  // Must run before the gRPC import further down, which fails at the plan but leaves "role-1"
  // stored.
  EXPECT_TRUE(dao::IsErrNotFound(f_.stores().roles_dao->FindByID("role-1").status()));
  // A call without an identity is answered as unauthenticated, a different code from the one for a
  // known user who lacks the right.
  grpc::CallContext none = f_.NoIdentity();
  EXPECT_EQ(f_.service().Import(none, FullCatalogue()).status().code(),
            absl::StatusCode::kUnauthenticated);

  // Over gRPC, with the administrator's own key.
  model::User admin;
  // The direct calls above get their identity from the call context. A call through the stub
  // presents a key instead, so the administrator needs a stored user record and a stored key.
  admin.id = model::kAdminUserID;
  admin.username = "admin";
  ASSERT_TRUE(f_.stores().users_dao->Create(admin).ok());
  model::ApiKey key;
  key.created_by_user_id = model::kAdminUserID;
  // `key.key` is not set here and is read after Create, so the key must be stored before a client
  // context is made from it.
  ASSERT_TRUE(f_.stores().api_keys_dao->Create(key).ok());
  user::v1::ImportRequest only_dry_run;
  only_dry_run.set_dry_run(true);
  user::v1::ImportResponse response;
  ::grpc::Status status =
      f_.stub().Import(f_.ClientContextFor(key.key).get(), only_dry_run, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.dry_run());
  // Presence is checked apart from content: a message field can be set and still empty, and a dry
  // run with no records answers with all three sets present.
  EXPECT_TRUE(response.has_adds());
  EXPECT_TRUE(response.has_updates());
  EXPECT_TRUE(response.has_deletes());
  EXPECT_THAT(AllIds(response.adds()), IsEmpty());

  user::v1::ImportRequest missing = FullCatalogue();
  missing.mutable_plans(0)->set_service_id("no-such-service");
  status = f_.stub().Import(f_.ClientContextFor(key.key).get(), missing, &response);
  // The status code and text of the direct call must reach the client unchanged through gRPC.
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "not found");
  // Asking for a dry run with no records does not get around the administrator rule.
  status = f_.stub().Import(f_.ClientContextFor(user.key).get(), only_dry_run, &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
