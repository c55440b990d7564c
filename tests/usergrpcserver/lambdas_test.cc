// ValidateLambda with its script check, the lambda access rules, the five lambda operations
// with their background reconfigurations, and lambda runs in the server and towards devices,
// against the real stores, the real reconfigurer and the agent service's tunnel requests.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/lambda_pb.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The finding expected when a script runs without an error but its last result is no table that
// itself holds a `handler` function. It stands alone, without the "valid Lua" wrapper that load
// and run errors get in ScriptCheck.
constexpr char kModuleTable[] =
    "A script must export a module table with a handler(event, context) function";
// Passes the script check, so a test that changes another field of Message() sees only the
// findings of that field.
constexpr char kValidScript[] = "return { handler = function(event, context) return 1 end }";

// Reduces a validation result to its detail texts, in the order reported. A result that is itself
// an error means that the check could not be carried out; it fails the test here, because the
// empty list returned would otherwise look like a valid lambda.
std::vector<std::string> LambdaDetails(const usergrpcserver::ValidationResult& result) {
  std::vector<std::string> details;
  EXPECT_TRUE(result.ok()) << result.status();
  if (result.ok()) {
    // Status and title are the same for each finding, so they are checked here and callers compare
    // only the details.
    for (const jsonapi::ErrorObject& e : *result) {
      EXPECT_EQ(e.status, "400");
      EXPECT_EQ(e.title, "Validation Error");
      details.push_back(e.detail);
    }
  }
  return details;
}

// GoogleTest builds a new fixture object for each test, so the users and the trigger type are
// created anew and no test may count on records of another one. The helpers either go through the
// service as a given caller, with its checks, or reach into the stores directly to set up and
// inspect state.
class LambdasTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so f_ is ready when the users are
  // created with it.
  LambdasTest()
      : alice_(f_.NewUser("alice")),
        bob_(f_.NewUser("bob")),
        carol_(f_.NewUser("carol")),
        dave_(f_.NewUser("dave")) {
    // Validation looks the trigger type up in the store, so Message() needs the identifier of a
    // stored one.
    model::LambdaTriggerType trigger;
    trigger.name = "on create";
    EXPECT_TRUE(f_.stores().lambda_trigger_types_dao->Create(trigger).ok());
    trigger_id_ = trigger.id;
  }

  // A valid control-plane lambda.
  user::v1::Lambda Message(const std::string& name) const {
    // Sets what validation asks for and nothing more: no owner and no description. Setting a
    // run-at device on the result later replaces the control plane as its place.
    user::v1::Lambda lambda;
    lambda.set_name(name);
    lambda.set_run_at_control_plane(true);
    lambda.set_script(kValidScript);
    lambda.set_script_content_type("text/x-lua");
    lambda.set_trigger_type_id(trigger_id_);
    return lambda;
  }
  // Converts without storing. Being a function with a result it can only use EXPECT, so a failed
  // conversion marks the test as failed and still returns what was filled in.
  model::Lambda Record(const user::v1::Lambda& message) const {
    model::Lambda lambda;
    EXPECT_TRUE(model::FromPB(message, lambda).ok());
    return lambda;
  }
  // A lambda stored behind the service's back.
  model::Lambda Put(const user::v1::Lambda& message, const std::string& creator) {
    // Skips validation, the access rules and the reconfiguration of devices. Tests use it for
    // states that the service would refuse to create, and where a background reconfiguration would
    // only disturb.
    model::Lambda lambda = Record(message);
    // No caller is involved here to take the creator from, and access to a lambda without an
    // owning user or team depends on this field.
    lambda.created_by_user_id = creator;
    lambda.updated_by_user_id = creator;
    const absl::Status status = f_.stores().lambdas_dao->Create(lambda);
    EXPECT_TRUE(status.ok()) << status;
    return lambda;
  }

  // Takes the whole path of the service method within the process: identity, validation, link
  // checks, storing. Device configurations follow in the background, so a test that looks at them
  // must first call WaitForReconfigurations().
  absl::StatusOr<user::v1::CreateLambdaResponse> Create(const user::v1::Lambda& lambda,
                                                        const std::string& caller) {
    user::v1::CreateLambdaRequest request;
    *request.mutable_lambda() = lambda;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateLambda(ctx, request);
  }
  absl::StatusOr<user::v1::FindLambdaResponse> Find(const std::string& id,
                                                    const std::string& caller) {
    user::v1::FindLambdaRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindLambda(ctx, request);
  }
  // An empty request sets neither filter nor projection and so lists all that the caller may see.
  absl::StatusOr<user::v1::FindLambdasResponse> List(const user::v1::FindLambdasRequest& request,
                                                     const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindLambdas(ctx, request);
  }
  // A failed listing fails the test before the empty vector is returned, so an IsEmpty() check
  // cannot pass by way of an error.
  std::vector<std::string> ListedIds(const std::string& caller) {
    absl::StatusOr<user::v1::FindLambdasResponse> listed = List({}, caller);
    EXPECT_TRUE(listed.ok()) << listed.status();
    return listed.ok() ? IdsOf(listed->lambdas()) : std::vector<std::string>{};
  }
  // The record is found by the id inside the message and the other fields are its wanted state.
  // Tests therefore start from a lambda that the service returned, or from ToPB(), and change
  // single fields.
  absl::StatusOr<user::v1::UpdateLambdaResponse> Update(const user::v1::Lambda& lambda,
                                                        const std::string& caller) {
    user::v1::UpdateLambdaRequest request;
    *request.mutable_lambda() = lambda;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateLambda(ctx, request);
  }
  absl::StatusOr<user::v1::DeleteLambdaResponse> Delete(const std::string& id,
                                                        const std::string& caller) {
    user::v1::DeleteLambdaRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeleteLambda(ctx, request);
  }
  // Counts in the store and not through FindLambdas, so that a record hidden from the caller by
  // the access rules would be noticed too.
  size_t StoredLambdas() {
    absl::StatusOr<std::vector<model::Lambda>> all = f_.stores().lambdas_dao->FindAllWhere({}, {});
    EXPECT_TRUE(all.ok()) << all.status();
    return all.ok() ? all->size() : 0;
  }
  // Hands the record itself to runLambda, not an identifier, so a lambda can be run that was never
  // stored or that differs from its stored state. The caller is Alice in each run.
  absl::StatusOr<std::string> Run(const model::Lambda& lambda) {
    grpc::CallContext ctx = f_.CallAs(alice_.id);
    return f_.service().runLambda(ctx, alice_.id, lambda);
  }
  // The stored configuration of a device; none when it has not been configured.
  std::optional<model::Config> ConfigOf(const std::string& device_id) {
    // Both lookups are dereferenced without a check: the device must be stored, and a config_id
    // that is set must name a stored configuration.
    const model::Device device = *f_.stores().devices_dao->FindByID(device_id);
    if (device.config_id.empty()) return std::nullopt;
    return *f_.stores().configs_dao->FindByID(device.config_id);
  }
  // The identifiers and scripts of the lambdas that a device's configuration lists.
  std::vector<std::string> ConfiguredLambdas(const std::string& device_id) {
    // Empty both for a device without a configuration and for a configuration without lambdas. A
    // test that needs to tell them apart asks ConfigOf() as well.
    std::vector<std::string> listed;
    std::optional<model::Config> config = ConfigOf(device_id);
    if (!config.has_value()) return listed;
    for (const model::ConfigLambda& lambda : config->lambdas) {
      // The configuration holds only the identifier of a file, so the script is read back from the
      // file store. If that fails, "?" takes its place and the comparison with the expected script
      // fails visibly.
      const absl::StatusOr<std::string> script =
          f_.stores().files_dao->FindContentsByID(lambda.script_file_id);
      listed.push_back(absl::StrCat(lambda.id, " ", script.value_or("?")));
    }
    return listed;
  }

  // Must stay the first member: the users below are created through it, and it is destroyed after
  // them.
  testing::UserServiceFixture f_;
  // Each user has an id, which stands for the caller in direct calls, and a key, which identifies
  // the user over gRPC and for an agent.
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
  const testing::UserServiceFixture::NewUserResult carol_;
  // Belongs to no team or group in these tests and stands for the outsider.
  const testing::UserServiceFixture::NewUserResult dave_;
  // Refers to the trigger type stored by the constructor; Message() puts it into each lambda.
  std::string trigger_id_;
};

// One lambda with several mistakes must yield all findings at once, in the order name, place,
// content type, trigger type. The script is empty too, but that is allowed and adds no finding.
TEST_F(LambdasTest, ValidationReportsEveryFindingInOrder) {
  user::v1::Lambda empty;
  empty.set_script_content_type("text/plain");
  EXPECT_THAT(LambdaDetails(f_.service().ValidateLambda(Record(empty))),
              ElementsAre("A name is required", "A run-at location is required",
                          "A script's content type must be text/x-lua",
                          "A reference to a trigger type is required"));
  // The same findings make the service method refuse the request before anything is stored.
  const absl::Status refused = Create(empty, alice_.id).status();
  EXPECT_EQ(refused.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(StoredLambdas(), 0u);
}

// Each case changes a single field of a valid lambda, so whatever is reported comes from that
// field. References must name stored records, and the content type must match exactly: neither
// parameters nor other letter case are accepted.
TEST_F(LambdasTest, ValidationOfReferencesAndContentTypes) {
  const model::Device device = f_.NewDeviceWithAgent("dev", alice_.id);
  struct Case {
    std::string name;
    std::function<void(user::v1::Lambda&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"valid at the control plane", [](user::v1::Lambda&) {}, {}},
      {"valid at a stored device",
       [&device](user::v1::Lambda& l) { l.set_run_at_device_id(device.id); },
       {}},
      {"unknown run-at device",
       [](user::v1::Lambda& l) { l.set_run_at_device_id("nosuchdevice"); },
       {"A run-at device id, when referenced, must be valid"}},
      {"unknown trigger type",
       [](user::v1::Lambda& l) { l.set_trigger_type_id("nosuchtype"); },
       {"A trigger type, when referenced, must be valid"}},
      {"content type with parameters",
       [](user::v1::Lambda& l) { l.set_script_content_type("text/x-lua; charset=utf-8"); },
       {"A script's content type must be text/x-lua"}},
      {"content type in other letter case",
       [](user::v1::Lambda& l) { l.set_script_content_type("Text/X-Lua"); },
       {"A script's content type must be text/x-lua"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Lambda lambda = Message("checked");
    c.change(lambda);
    // Compares the whole list, so a second, unexpected finding fails the case as well.
    EXPECT_EQ(LambdaDetails(f_.service().ValidateLambda(Record(lambda))), c.want);
  }
}

// The check runs the chunk and does not merely compile it: error('boom') is found although its
// syntax is valid. After that it looks at the last value returned, which must be a table with its
// own `handler` function.
TEST_F(LambdasTest, ScriptCheck) {
  struct Case {
    std::string name;
    std::string script;
    // Empty: the script passes.
    std::string want;
    // The finding starts with `want` and ends with ")".
    bool prefix = false;
  };
  // The Lua message follows in parentheses, with "lambda" as the chunk's name. For "return {" the
  // whole finding reads "A script must contain valid Lua (lambda:1: unexpected symbol near
  // '<eof>')".
  const std::string invalid = "A script must contain valid Lua (";
  // Some cases lie close together. A built-in such as print counts as a function. In "return 1,
  // {handler = print}" the table is the last result and passes; with the order reversed the last
  // result is 1 and fails. A handler that is reachable only through __index does not count. The
  // memory bomb doubles a string of 1 MiB on each round and must end in a finding, not in
  // exhausting the server's memory.
  const std::vector<Case> cases = {
      {"empty script", "", ""},
      {"module table with a handler function", kValidScript, ""},
      {"last of several results", "return 1, {handler = print}", ""},
      {"nothing returned", "local x = 1", kModuleTable},
      {"a table without handler", "return {}", kModuleTable},
      {"handler that is no function", "return {handler = 1}", kModuleTable},
      {"a module table that is not the last result", "return {handler = print}, 1", kModuleTable},
      {"handler only through a metatable",
       "return setmetatable({}, {__index = {handler = function() end}})", kModuleTable},
      {"syntax error", "return {", invalid + "lambda:1: unexpected symbol near '<eof>')"},
      {"error while the chunk runs", "error('boom')", invalid + "lambda:1: boom)"},
      {"socket is not available", "local socket = require('socket') return {handler = print}",
       invalid + "lambda:1: module 'socket' not found:", true},
      {"binary chunk", std::string("\x1bLua\x51", 5) + "rest",
       invalid + "binary chunks are not allowed)"},
      {"memory bomb", "local s = string.rep('x', 1024 * 1024) while true do s = s .. s end",
       invalid + "not enough memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Lambda lambda = Message("script");
    lambda.set_script(c.script);
    const std::vector<std::string> details =
        LambdaDetails(f_.service().ValidateLambda(Record(lambda)));
    // An empty `want` cannot mean an empty finding, so it is free to stand for "no finding at
    // all".
    if (c.want.empty()) {
      EXPECT_THAT(details, IsEmpty());
    } else if (c.prefix) {
      // Lua goes on to list the places it searched for the module, which depend on the
      // installation, so only the beginning and the closing parenthesis are compared.
      EXPECT_THAT(details, ElementsAre(AllOf(StartsWith(c.want), EndsWith(")"))));
    } else {
      EXPECT_THAT(details, ElementsAre(c.want));
    }
  }

  // An endless loop ends at the check's deadline (5 s, shortened here).
  f_.service().SetLambdaTimeLimitsForTest(absl::Milliseconds(300), absl::Seconds(30));
  // The shortened limit is set only now, after the table of cases, so that those still run under
  // the normal one.
  user::v1::Lambda endless = Message("endless");
  endless.set_script("while true do end");
  const auto started = std::chrono::steady_clock::now();
  // The text names the limit in force, here 300ms, which also shows that the override reached the
  // check.
  EXPECT_THAT(LambdaDetails(f_.service().ValidateLambda(Record(endless))),
              ElementsAre(invalid + "script exceeded its time limit of 300ms)"));
  // 2 s leaves a slow machine ample room above 300 ms and is still below the normal limit of 5 s,
  // so a check that ignored the override would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A call without an identity is refused before its content matters: the find and delete requests
// below carry no identifier at all and still yield the authentication error. With an identity,
// unknown identifiers lead to kNotFound.
TEST_F(LambdasTest, NoIdentityAndUnknownIdentifiers) {
  grpc::CallContext none = f_.NoIdentity();
  user::v1::CreateLambdaRequest create;
  *create.mutable_lambda() = Message("x");
  user::v1::UpdateLambdaRequest update;
  *update.mutable_lambda() = Message("x");
  const std::vector<absl::Status> unauthenticated = {
      f_.service().CreateLambda(none, create).status(),
      f_.service().FindLambda(none, user::v1::FindLambdaRequest()).status(),
      f_.service().FindLambdas(none, user::v1::FindLambdasRequest()).status(),
      f_.service().UpdateLambda(none, update).status(),
      f_.service().DeleteLambda(none, user::v1::DeleteLambdaRequest()).status(),
  };
  for (const absl::Status& status : unauthenticated) {
    EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
    EXPECT_EQ(status.message(), "Authentication required");
  }

  grpc::CallContext as_alice = f_.CallAs(alice_.id);
  // A request without any lambda in it is an invalid argument, not an empty lambda to be stored.
  const absl::Status missing =
      f_.service().CreateLambda(as_alice, user::v1::CreateLambdaRequest()).status();
  EXPECT_EQ(missing.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(StoredLambdas(), 0u);

  // All three operations answer kNotFound, but the texts differ: delete says "No such lambda"
  // while find and update say "not found". Clients can see these texts, so they are compared
  // exactly.
  const absl::Status found = Find("nosuchlambda", alice_.id).status();
  EXPECT_EQ(found.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(found.message(), "not found");
  const absl::Status deleted = Delete("nosuchlambda", alice_.id).status();
  EXPECT_EQ(deleted.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(deleted.message(), "No such lambda");
  // Valid apart from its identifier, so that only the missing record can be the reason for the
  // refusal.
  user::v1::Lambda unknown = Message("x");
  unknown.set_id("nosuchlambda");
  const absl::Status updated = Update(unknown, alice_.id).status();
  EXPECT_EQ(updated.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(updated.message(), "not found");
}

// The other tests call the service object directly. This one goes through a gRPC client, so it
// also covers the identity taken from the user's key, the transport of the messages and the
// mapping of errors to gRPC status codes.
TEST_F(LambdasTest, OverGrpc) {
  user::v1::CreateLambdaRequest create;
  *create.mutable_lambda() = Message("remote");
  user::v1::CreateLambdaResponse created;
  // A ClientContext serves one call only, so each call gets its own. The temporary lives until the
  // end of the full expression and thus outlasts the blocking call.
  ASSERT_TRUE(f_.stub().CreateLambda(f_.ClientContextFor(alice_.key).get(), create, &created).ok());
  user::v1::FindLambdaRequest find;
  find.set_id(created.lambda().id());
  user::v1::FindLambdaResponse found;
  ASSERT_TRUE(f_.stub().FindLambda(f_.ClientContextFor(alice_.key).get(), find, &found).ok());
  EXPECT_EQ(found.lambda().name(), "remote");
  EXPECT_EQ(found.lambda().script(), kValidScript);
  EXPECT_TRUE(found.lambda().run_at_control_plane());
  // Same request, other key: only the identity decides between the success above and this refusal.
  const ::grpc::Status refused =
      f_.stub().FindLambda(f_.ClientContextFor(bob_.key).get(), find, &found);
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "Unauthorized attempt to access a lambda");
  // Place and trigger type are both missing, so the error text holds more than one finding and the
  // test looks for one of them within it.
  user::v1::CreateLambdaRequest invalid;
  invalid.mutable_lambda()->set_name("no place");
  const ::grpc::Status listed =
      f_.stub().CreateLambda(f_.ClientContextFor(alice_.key).get(), invalid, &created);
  EXPECT_EQ(listed.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(listed.error_message(), HasSubstr("A run-at location is required"));
}

// An owning group gives nobody access, neither the group's owner Carol nor its member Bob. With no
// owning user or team, the lambda stays with the user who created it.
TEST_F(LambdasTest, GroupOnlyLambdaBelongsToItsCreator) {
  const std::string group = f_.NewGroup(carol_.id, {bob_.id});
  user::v1::Lambda message = Message("grouped");
  message.set_owner_group_id(group);
  // Stored directly because Alice may not write Carol's group, so the service would refuse to let
  // her link it.
  const model::Lambda lambda = Put(message, alice_.id);

  EXPECT_TRUE(Find(lambda.id, alice_.id).ok());
  for (const std::string& refused : {carol_.id, bob_.id}) {
    SCOPED_TRACE(refused);
    const absl::Status found = Find(lambda.id, refused).status();
    EXPECT_EQ(found.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(found.message(), "Unauthorized attempt to access a lambda");
    // Only the description differs from the stored record. The update brings no new link that
    // could be refused, so the refusal must come from the access rule of the lambda itself.
    user::v1::Lambda change = model::ToPB(lambda);
    change.set_description("changed");
    EXPECT_EQ(Update(change, refused).status().code(), absl::StatusCode::kPermissionDenied);
    const absl::Status deleted = Delete(lambda.id, refused).status();
    EXPECT_EQ(deleted.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(deleted.message(), "You are not authorized to delete this record");
    // A listing leaves out what the caller may not read and does not fail because of it.
    EXPECT_THAT(ListedIds(refused), IsEmpty());
  }
  // The creator keeps the group (already named: no new link) and stays in charge.
  user::v1::Lambda change = model::ToPB(lambda);
  // Alice still may not write the group, yet the update passes: the link check applies to a group
  // that changes, and this one stays as it is.
  change.set_description("by the creator");
  const absl::StatusOr<user::v1::UpdateLambdaResponse> updated = Update(change, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->lambda().owner_group_id(), group);
  EXPECT_EQ(updated->lambda().created_by_user_id(), alice_.id);
  EXPECT_TRUE(Delete(lambda.id, alice_.id).ok());
}

// Team ownership separates reading from writing: the member Bob finds and lists the lambda, only
// the team's owner Carol changes and deletes it, and the outsider Dave gets nothing.
TEST_F(LambdasTest, TeamOwnedLambda) {
  const std::string team = f_.NewTeam(carol_.id, {bob_.id});
  user::v1::Lambda message = Message("teamed");
  message.set_owner_team_id(team);
  // Can go through the service, unlike the group case above, because Carol owns the team and may
  // link it.
  const absl::StatusOr<user::v1::CreateLambdaResponse> created = Create(message, carol_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->lambda().id();

  EXPECT_TRUE(Find(id, carol_.id).ok());
  EXPECT_TRUE(Find(id, bob_.id).ok());
  EXPECT_THAT(ListedIds(bob_.id), ElementsAre(id));
  EXPECT_THAT(ListedIds(dave_.id), IsEmpty());
  EXPECT_EQ(Find(id, dave_.id).status().code(), absl::StatusCode::kPermissionDenied);

  // The message returned by the create is reused for both updates, so Bob's refused one and
  // Carol's accepted one differ only in caller and description.
  user::v1::Lambda change = created->lambda();
  change.set_description("by a member");
  // Bob could read the lambda a moment ago, so this refusal comes from the write rule, although
  // its text speaks of access in general. Delete has a text of its own.
  const absl::Status by_member = Update(change, bob_.id).status();
  EXPECT_EQ(by_member.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(by_member.message(), "Unauthorized attempt to access a lambda");
  const absl::Status deleted = Delete(id, bob_.id).status();
  EXPECT_EQ(deleted.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(deleted.message(), "You are not authorized to delete this record");

  change.set_description("by the owner");
  const absl::StatusOr<user::v1::UpdateLambdaResponse> updated = Update(change, carol_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->lambda().owner_team_id(), team);
  EXPECT_TRUE(Delete(id, carol_.id).ok());
  // Once deleted, the lambda disappears from the listing even for the team's owner.
  EXPECT_THAT(ListedIds(carol_.id), IsEmpty());
}

// An access check that cannot be completed must be told apart from one that says no: it gives
// kInternal and a log entry, not kPermissionDenied.
TEST_F(LambdasTest, AFailedAccessCheckIsNoRefusal) {
  // A caller without a user record: the team rule's lookup of it fails the check.
  const std::string team = f_.NewTeam(carol_.id);
  user::v1::Lambda message = Message("teamed");
  message.set_owner_team_id(team);
  // The owning team matters here: it makes the read check look up the caller's user record, and
  // that lookup is what fails.
  const model::Lambda lambda = Put(message, carol_.id);
  // The call carries this identity as if it were authenticated, but no user with this id is
  // stored.
  const std::string ghost = "nosuchuser";
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const absl::Status found = Find(lambda.id, ghost).status();
  EXPECT_EQ(found.code(), absl::StatusCode::kInternal);
  // This is the text of the failed user lookup, not of the lambda, which does exist.
  EXPECT_EQ(found.message(), "not found");
  EXPECT_TRUE(log->Contains("msg=\"Failed checking access\""));
  // The listing fails as a whole. Returning an empty list would hide from the caller that the
  // check did not work.
  const absl::Status listed = List({}, ghost).status();
  EXPECT_EQ(listed.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(listed.message(), "not found");
  // The write rule alone decides a delete: a plain refusal.
  EXPECT_EQ(Delete(lambda.id, ghost).status().code(), absl::StatusCode::kPermissionDenied);
  // A delete marks the record with deleted_at and keeps it, so the mark must be missing after the
  // refusal.
  EXPECT_FALSE(f_.stores().lambdas_dao->FindByID(lambda.id)->deleted_at.has_value());
}

// A create without an owner leaves the owner empty and the lambda rests on its creator alone. The
// first update that names no owner then writes the caller in as owning user.
TEST_F(LambdasTest, UpdateWithoutOwnerMakesTheCallerItsOwner) {
  const absl::StatusOr<user::v1::CreateLambdaResponse> created = Create(Message("mine"), alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_FALSE(created->lambda().has_owner_user_id());
  EXPECT_EQ(created->lambda().created_by_user_id(), alice_.id);
  EXPECT_TRUE(Find(created->lambda().id(), alice_.id).ok());
  EXPECT_EQ(Find(created->lambda().id(), bob_.id).status().code(),
            absl::StatusCode::kPermissionDenied);

  // Sends back exactly what the create returned, so the owner that appears in the answer was added
  // by the service.
  const absl::StatusOr<user::v1::UpdateLambdaResponse> updated =
      Update(created->lambda(), alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->lambda().owner_user_id(), alice_.id);
  // The answer alone could show a value that was never saved, so the stored record is checked too.
  EXPECT_EQ(f_.stores().lambdas_dao->FindByID(created->lambda().id())->owner_user_id, alice_.id);
}

// Linking a lambda to a user, team, group or device requires that the caller may write the target.
// The table is used twice, for creates and for updates, since both must apply the same rule.
TEST_F(LambdasTest, WritesMayNotLinkWhatTheCallerMayNotWrite) {
  // Alice is a member of Bob's team and of his group, which shows that membership is not enough
  // for a link.
  const std::string bobs_team = f_.NewTeam(bob_.id, {alice_.id});
  const std::string bobs_group = f_.NewGroup(bob_.id, {alice_.id});
  // A link that Alice may make; it gives the stored lambda an owner that the refused updates must
  // leave alone.
  const std::string alices_group = f_.NewGroup(alice_.id);
  const model::Device bobs_device = f_.NewDeviceWithAgent("bobs", bob_.id);
  struct Case {
    std::string name;
    std::function<void(user::v1::Lambda&)> change;
    std::string refusal;
  };
  // The text tells which check refused: a foreign user or team counts as access to the lambda, a
  // group or a device is named itself. The place is valid as such, so validation does not step in
  // first.
  const std::vector<Case> cases = {
      {"another user as owner", [this](user::v1::Lambda& l) { l.set_owner_user_id(bob_.id); },
       "Unauthorized attempt to access a lambda"},
      {"another user's team, of which the caller is a member",
       [&bobs_team](user::v1::Lambda& l) { l.set_owner_team_id(bobs_team); },
       "Unauthorized attempt to access a lambda"},
      {"another user's group",
       [&bobs_group](user::v1::Lambda& l) { l.set_owner_group_id(bobs_group); },
       "Unauthorized attempt to access a group"},
      {"a run-at device the caller may not write",
       [&bobs_device](user::v1::Lambda& l) { l.set_run_at_device_id(bobs_device.id); },
       "Unauthorized attempt to access a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Lambda lambda = Message(c.name);
    c.change(lambda);
    const absl::Status refused = Create(lambda, alice_.id).status();
    EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(refused.message(), c.refusal);
    // Checked inside the loop, so a case that did store its lambda is reported under its own name.
    EXPECT_EQ(StoredLambdas(), 0u);
  }

  // Updates: the same links, and handing the lambda to another user.
  user::v1::Lambda own = Message("own");
  own.set_owner_group_id(alices_group);
  const absl::StatusOr<user::v1::CreateLambdaResponse> created = Create(own, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("update: ", c.name));
    // Each case starts again from the created lambda; otherwise the change of one case would carry
    // over into the next and blur which link was refused.
    user::v1::Lambda change = created->lambda();
    c.change(change);
    const absl::Status refused = Update(change, alice_.id).status();
    EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(refused.message(), c.refusal);
    // Read from the store after each refusal: the group is still Alice's, no owning user has
    // appeared, and the lambda still runs at the control plane. A partly applied update would show
    // here.
    const model::Lambda stored = *f_.stores().lambdas_dao->FindByID(created->lambda().id());
    EXPECT_EQ(stored.owner_group_id, alices_group);
    EXPECT_TRUE(stored.owner_user_id.empty());
    EXPECT_TRUE(stored.run_at_control_plane);
  }
}

// The write check on the run-at device applies when the device changes. Without this exception the
// owner of a lambda could no longer edit even its description once the device had passed to
// someone else.
TEST_F(LambdasTest, AnUnchangedRunAtDeviceIsNotCheckedAgain) {
  model::Device device = f_.NewDeviceWithAgent("shared", alice_.id);
  user::v1::Lambda message = Message("at device");
  message.set_run_at_device_id(device.id);
  const absl::StatusOr<user::v1::CreateLambdaResponse> created = Create(message, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  // The create reconfigures the device in the background, which sets its config_id. The device is
  // read again only after that; writing back the older copy would undo or race with the change.
  f_.WaitForReconfigurations();
  // The device changes hands; the lambda may keep running there.
  device = *f_.stores().devices_dao->FindByID(device.id);
  // From here on the device belongs to Bob, like the one that Alice was refused in
  // WritesMayNotLinkWhatTheCallerMayNotWrite.
  device.owner_user_id = bob_.id;
  ASSERT_TRUE(f_.stores().devices_dao->Update(device).ok());
  user::v1::Lambda change = created->lambda();
  change.set_description("kept");
  const absl::StatusOr<user::v1::UpdateLambdaResponse> updated = Update(change, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->lambda().run_at_device_id(), device.id);
}

// Bob sees one lambda through its team and the other as its creator, so the access rules need
// exactly the fields that a projection may leave out. Whatever the projection, the listing must
// hold the same lambdas and keep those fields.
TEST_F(LambdasTest, ListProjectionsKeepTheOwnerAndCreatorFields) {
  const std::string team = f_.NewTeam(carol_.id, {bob_.id});
  user::v1::Lambda teamed = Message("teamed");
  teamed.set_owner_team_id(team);
  const model::Lambda team_lambda = Put(teamed, carol_.id);
  // Has no owner at all, so only the creator field makes it visible to Bob.
  const model::Lambda own = Put(Message("own"), bob_.id);
  // The listing without a projection is the yardstick for the cases below, in content and in
  // order.
  const std::vector<std::string> all = ListedIds(bob_.id);
  ASSERT_EQ(all.size(), 2u);

  struct Case {
    std::string name;
    std::map<std::string, std::uint32_t> projection;
    bool script_kept;
  };
  // 1 keeps only the named fields, 0 drops the named ones. Thus {"name", 1} loses the script
  // without naming it, while leaving out the owner fields keeps it.
  const std::vector<Case> cases = {
      {"only the name", {{"name", 1}}, false},
      {"leaving the script out", {{"script", 0}}, false},
      {"leaving the owners and the creator out",
       {{"ownerTeam", 0}, {"ownerUser", 0}, {"createdBy", 0}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::FindLambdasRequest request;
    for (const auto& [key, value] : c.projection) (*request.mutable_projection())[key] = value;
    const absl::StatusOr<user::v1::FindLambdasResponse> listed = List(request, bob_.id);
    ASSERT_TRUE(listed.ok()) << listed.status();
    EXPECT_EQ(IdsOf(listed->lambdas()), all);
    for (const user::v1::Lambda& lambda : listed->lambdas()) {
      EXPECT_EQ(lambda.name().empty(), false);
      EXPECT_EQ(lambda.script().empty(), !c.script_kept);
      // The team lambda depends on its owning team, the other on its creator, so each is checked
      // for the field that makes it visible.
      if (lambda.id() == team_lambda.id) {
        EXPECT_EQ(lambda.owner_team_id(), team);
        EXPECT_EQ(lambda.created_by_user_id(), carol_.id);
      } else {
        EXPECT_EQ(lambda.id(), own.id);
        EXPECT_EQ(lambda.created_by_user_id(), bob_.id);
      }
    }
  }
  // Projection keys come from the client, so an empty name and one with the "$" of a query
  // operator are refused. The text repeats the key; for the empty one it ends after the colon and
  // the space.
  for (const std::string bad : {"", "$where"}) {
    SCOPED_TRACE(bad);
    user::v1::FindLambdasRequest request;
    (*request.mutable_projection())[bad] = 1;
    const absl::Status refused = List(request, bob_.id).status();
    EXPECT_EQ(refused.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(refused.message(), absl::StrCat("Invalid projection field: ", bad));
  }
  // The trigger type filter.
  user::v1::Lambda other_trigger = Message("other");
  // The other lambdas all share the fixture's trigger type, so a filter needs a second one to tell
  // them apart.
  model::LambdaTriggerType trigger;
  trigger.name = "on delete";
  ASSERT_TRUE(f_.stores().lambda_trigger_types_dao->Create(trigger).ok());
  other_trigger.set_trigger_type_id(trigger.id);
  const model::Lambda other = Put(other_trigger, bob_.id);
  user::v1::FindLambdasRequest by_trigger;
  by_trigger.mutable_filter()->set_trigger_type_id(trigger.id);
  // Bob can see three lambdas by now, and only the one with the new trigger type may remain.
  EXPECT_THAT(IdsOf(List(by_trigger, bob_.id)->lambdas()), ElementsAre(other.id));
}

// Filters narrow what the caller may see. The two lambdas differ in each filtered field that is
// set: one has a team and no owning user, the other an owning user and no team.
TEST_F(LambdasTest, ListFiltersByNameAndOwners) {
  const std::string team = f_.NewTeam(carol_.id, {bob_.id});
  user::v1::Lambda teamed = Message("teamed");
  teamed.set_owner_team_id(team);
  const std::string team_lambda = Put(teamed, carol_.id).id;
  user::v1::Lambda owned = Message("owned");
  owned.set_owner_user_id(bob_.id);
  const std::string own = Put(owned, bob_.id).id;
  ASSERT_THAT(ListedIds(bob_.id), UnorderedElementsAre(team_lambda, own));

  struct Case {
    std::string name;
    std::function<void(user::v1::LambdaFilter&)> set;
    std::vector<std::string> listed;
  };
  // "{{nil}}" asks for records in which the field is not set, so it finds the lambda without a
  // team. In the last case the name matches only the team lambda and the owner only the other one;
  // since both conditions must hold, nothing is left.
  const std::vector<Case> cases = {
      {"name", [](user::v1::LambdaFilter& f) { f.set_name("owned"); }, {own}},
      {"unknown name", [](user::v1::LambdaFilter& f) { f.set_name("nothing"); }, {}},
      {"owning team", [&](user::v1::LambdaFilter& f) { f.set_owner_team_id(team); }, {team_lambda}},
      {"no owning team", [](user::v1::LambdaFilter& f) { f.set_owner_team_id("{{nil}}"); }, {own}},
      {"owning user", [&](user::v1::LambdaFilter& f) { f.set_owner_user_id(bob_.id); }, {own}},
      {"owning group", [](user::v1::LambdaFilter& f) { f.set_owner_group_id("g"); }, {}},
      {"all conditions hold together",
       [&](user::v1::LambdaFilter& f) {
         f.set_name("teamed");
         f.set_owner_user_id(bob_.id);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::FindLambdasRequest request;
    c.set(*request.mutable_filter());
    absl::StatusOr<user::v1::FindLambdasResponse> listed = List(request, bob_.id);
    ASSERT_TRUE(listed.ok()) << listed.status();
    // Order is not part of this test, so the identifiers are compared as a set.
    EXPECT_THAT(IdsOf(listed->lambdas()), UnorderedElementsAreArray(c.listed));
  }
}

// Follows one lambda through create, edit, moves and delete. After each step the old and the new
// place must be up to date and devices that are not involved must stay untouched. The steps build
// on each other and cannot be reordered.
TEST_F(LambdasTest, WritesReconfigureTheRunAtDevices) {
  const model::Device d1 = f_.NewDeviceWithAgent("d1", alice_.id);
  const model::Device d2 = f_.NewDeviceWithAgent("d2", alice_.id);
  const model::Device d3 = f_.NewDeviceWithAgent("d3", alice_.id);

  // A control-plane lambda's create and delete reconfigure nothing.
  const absl::StatusOr<user::v1::CreateLambdaResponse> plane = Create(Message("plane"), alice_.id);
  ASSERT_TRUE(plane.ok()) << plane.status();
  ASSERT_TRUE(Delete(plane->lambda().id(), alice_.id).ok());
  // Needed before checking that nothing happened: a reconfiguration still under way would
  // otherwise go unnoticed.
  f_.WaitForReconfigurations();
  for (const model::Device& d : {d1, d2, d3}) EXPECT_FALSE(ConfigOf(d.id).has_value());

  // Created at D1: D1 lists it with its script in "lambda.lua".
  user::v1::Lambda message = Message("moving");
  message.set_run_at_device_id(d1.id);
  // Each version of the script returns another word, so comparing the configured text shows which
  // version reached the device.
  message.set_script("return {handler = function() return 'one' end}");
  const absl::StatusOr<user::v1::CreateLambdaResponse> created = Create(message, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->lambda().id();
  f_.WaitForReconfigurations();
  EXPECT_THAT(ConfiguredLambdas(d1.id), ElementsAre(absl::StrCat(id, " ", message.script())));
  // Looks at the configuration itself for what ConfiguredLambdas() leaves out: the content type
  // and the name of the script file.
  const std::optional<model::Config> first = ConfigOf(d1.id);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->lambdas.size(), 1u);
  EXPECT_EQ(first->lambdas[0].script_content_type, "text/x-lua");
  EXPECT_EQ(f_.stores().files_dao->FindFileInfoByID(first->lambdas[0].script_file_id)->filename,
            "lambda.lua");

  // Kept at D1 with a new script: D1 only.
  user::v1::Lambda change = created->lambda();
  change.set_script("return {handler = function() return 'two' end}");
  ASSERT_TRUE(Update(change, alice_.id).ok());
  f_.WaitForReconfigurations();
  // Still one entry: the new script takes the place of the old one and is not added beside it.
  EXPECT_THAT(ConfiguredLambdas(d1.id), ElementsAre(absl::StrCat(id, " ", change.script())));
  EXPECT_FALSE(ConfigOf(d2.id).has_value());

  // D1 to D2: both.
  change.set_run_at_device_id(d2.id);
  ASSERT_TRUE(Update(change, alice_.id).ok());
  f_.WaitForReconfigurations();
  // D1 must be reconfigured as well as D2; otherwise it would go on listing a lambda that has
  // moved away.
  EXPECT_THAT(ConfiguredLambdas(d1.id), IsEmpty());
  // Shows that the empty list above comes from a configuration without lambdas and not from a
  // missing one.
  EXPECT_TRUE(ConfigOf(d1.id).has_value());
  EXPECT_THAT(ConfiguredLambdas(d2.id), ElementsAre(absl::StrCat(id, " ", change.script())));

  // D2 to the control plane, then to D3: D2 loses it, D3 alone gains it.
  change.set_run_at_control_plane(true);
  ASSERT_TRUE(Update(change, alice_.id).ok());
  f_.WaitForReconfigurations();
  // Although the new place is no device, the old one still has to be brought up to date.
  EXPECT_THAT(ConfiguredLambdas(d2.id), IsEmpty());
  // D1 was the first place but is neither the old nor the new one in the next move. The comparison
  // after the move takes an unchanged config_id as the sign that D1 was left alone.
  const std::string d1_config = f_.stores().devices_dao->FindByID(d1.id)->config_id;
  change.set_run_at_device_id(d3.id);
  ASSERT_TRUE(Update(change, alice_.id).ok());
  f_.WaitForReconfigurations();
  EXPECT_THAT(ConfiguredLambdas(d3.id), ElementsAre(absl::StrCat(id, " ", change.script())));
  EXPECT_EQ(f_.stores().devices_dao->FindByID(d1.id)->config_id, d1_config);

  // Deleted at D3: D3 no longer lists it.
  ASSERT_TRUE(Delete(id, alice_.id).ok());
  f_.WaitForReconfigurations();
  EXPECT_THAT(ConfiguredLambdas(d3.id), IsEmpty());
}

// A run in the server executes the chunk but does not call the handler: the module whose handler
// would raise succeeds. Success gives an empty output; a failure gives the Lua message and a log
// entry.
TEST_F(LambdasTest, RunsInTheServer) {
  // The first limit is for the script check, the second for runs. Only the second matters here,
  // and the endless loop must report it as 500ms.
  f_.service().SetLambdaTimeLimitsForTest(absl::Seconds(5), absl::Milliseconds(500));
  struct Case {
    std::string name;
    std::string script;
    // Empty: the run succeeds. Otherwise the failure's text starts with it.
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"empty script", "", ""},
      {"module whose handler would raise", "return {handler = function() error('no') end}", ""},
      {"the brimwire modules load",
       "local socket = require('socket') local http = require('socket.http') "
       "assert(type(http.request) == 'function') assert(socket._VERSION == '0.0.0') "
       "assert(require('socket.url') == luasocketUrl) return {handler = print}",
       ""},
      {"an error while the chunk runs", "\nerror('vetoed')", "lambda:2: vetoed"},
      {"a chunk that does not compile", "return {", "lambda:1: unexpected symbol near '<eof>'"},
      {"endless loop", "while true do end", "script exceeded its time limit of 500ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured afresh for each case, so an entry from an earlier failure cannot satisfy or spoil
    // the checks below.
    std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    model::Lambda lambda = Record(Message("run"));
    // Set on a record that is neither validated nor stored, since validation would already refuse
    // some of these scripts.
    lambda.script = c.script;
    const auto started = std::chrono::steady_clock::now();
    const absl::StatusOr<std::string> output = Run(lambda);
    // Lies between the run limit of 500 ms and the check limit of 5 s, so using the wrong one of
    // the two would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    if (c.failure.empty()) {
      ASSERT_TRUE(output.ok()) << output.status();
      EXPECT_EQ(*output, "");
      EXPECT_FALSE(log->Contains("msg=\"Failed running lambda\""));
    } else {
      ASSERT_FALSE(output.ok());
      EXPECT_THAT(std::string(output.status().message()), StartsWith(c.failure));
      EXPECT_TRUE(log->Contains("msg=\"Failed running lambda\""));
    }
  }
}

// Three ways to have nobody who answers: a device without an agent fails at once, an agent without
// a tunnel only after the wait, and an unknown device already when it is loaded.
TEST_F(LambdasTest, RunsAtDevicesWithoutATunnel) {
  user::v1::Lambda message = Message("at device");
  // No agent: refused at once.
  model::Device agentless;
  // Built by hand because the fixture's helper would give the device an agent.
  agentless.name = "agentless";
  agentless.owner_user_id = alice_.id;
  ASSERT_TRUE(f_.stores().devices_dao->Create(agentless).ok());
  model::Lambda lambda = Record(message);
  lambda.id = "lambda-1";
  // The record still has run_at_control_plane set from Message(). The run must go to the device
  // nevertheless, so a device id takes precedence.
  lambda.run_at_device_id = agentless.id;
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  auto started = std::chrono::steady_clock::now();
  absl::StatusOr<std::string> output = Run(lambda);
  // Well under the heartbeat period (2 s) that a silent agent is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  ASSERT_FALSE(output.ok());
  // The same kind of error as for an agent that stays silent, so callers need not tell the two
  // situations apart.
  EXPECT_TRUE(agentgrpcserver::IsNoAgentResponse(output.status()));
  EXPECT_EQ(output.status().message(), "Failed to receive a response from agent");
  EXPECT_TRUE(log->Contains("msg=\"Failed running lambda\""));
  EXPECT_TRUE(log->Contains(absl::StrCat("device=", agentless.id)));

  // An agent that holds no tunnel: silence until the heartbeat period (2 s) has passed.
  const model::Device offline = f_.NewDeviceWithAgent("offline", alice_.id);
  lambda.run_at_device_id = offline.id;
  started = std::chrono::steady_clock::now();
  output = Run(lambda);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The wait should last the 2 s of the heartbeat period. The lower bound allows 100 ms of timing
  // error, and the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4));
  ASSERT_FALSE(output.ok());
  EXPECT_TRUE(agentgrpcserver::IsNoAgentResponse(output.status())) << output.status();

  // A device that is not stored.
  lambda.run_at_device_id = "nosuchdevice";
  output = Run(lambda);
  ASSERT_FALSE(output.ok());
  // This is the error of the device lookup, passed on as it is; no agent was involved yet.
  EXPECT_EQ(output.status().message(), "not found");
  EXPECT_TRUE(log->Contains("msg=\"Failed loading device\""));
}

// Runs a lambda over a real tunnel with a simulated agent and checks both directions: how each
// kind of answer becomes an output or an error, and what the request to the agent contains.
TEST_F(LambdasTest, RunsAtADeviceThroughItsAgentsTunnel) {
  using testing::agentsim::Answer;
  using Kind = agent::v1::TunnelServerToAgent::MessageTypeCase;
  const model::Device device = f_.NewDeviceWithAgent("simulated", alice_.id);
  testing::agentsim::SimulatedAgent agent(absl::StrCat("127.0.0.1:", f_.port()), alice_.key);
  std::unique_ptr<testing::agentsim::SimulatedTunnel> tunnel = agent.OpenTunnel();
  // Tells the server which agent is at the other end, so that requests for the device can find
  // this tunnel.
  tunnel->Announce(device.agent_id);
  // Both waits are needed before the first run. The request received shows that the server has
  // taken up the announced agent; the subscription shows that requests sent to this agent will be
  // picked up. A run started earlier could go unheard and look like silence.
  ASSERT_TRUE(
      tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, absl::Seconds(10)));
  ASSERT_TRUE(agentgrpcserver::testing::WaitForOutboxSubscribers(f_.redis(), device.agent_id));

  // The stored record stays at the control plane and only the local copy is moved to the device.
  // No reconfiguration starts that could send other requests through the tunnel, and the run
  // follows the record it is given.
  model::Lambda lambda = Put(Message("at the device"), alice_.id);
  lambda.run_at_control_plane = false;
  lambda.run_at_device_id = device.id;

  auto reply_with = [](const std::string& json) {
    agent::v1::TunnelAgentToServer reply;
    reply.mutable_run_lambda_response()->set_json(json);
    return Answer::Reply(reply);
  };
  // A well-formed reply of the wrong kind: it answers the request but carries no result of a run.
  agent::v1::TunnelAgentToServer other_payload;
  other_payload.mutable_noop_response();
  struct Case {
    std::string name;
    Answer answer;
    absl::StatusCode code;
    std::string text;  // the output, or the failure's text
  };
  // The agent's error arrives with its own code and text: 9 is FAILED_PRECONDITION among the gRPC
  // codes. A wrong payload and silence both give kUnknown, and only the text and the
  // IsNoAgentResponse() check below separate them.
  const std::vector<Case> cases = {
      {"an empty answer", reply_with(""), absl::StatusCode::kOk, ""},
      {"an answer with bytes", reply_with("{\"veto\":false}"), absl::StatusCode::kOk,
       "{\"veto\":false}"},
      {"the agent's error", Answer::Error(9, "x"), absl::StatusCode::kFailedPrecondition, "x"},
      {"another payload", Answer::Reply(other_payload), absl::StatusCode::kUnknown,
       "Unexpected reply from agent to run lambda request"},
      {"silence", Answer::Silence(), absl::StatusCode::kUnknown,
       "Failed to receive a response from agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel->SetAnswer(Kind::kRunLambdaRequest, c.answer);
    // The tunnel keeps what it has received, so the search for this run's request must start
    // behind the earlier ones; otherwise the first case's request would satisfy every later case.
    const size_t before = tunnel->Received().size();
    std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    const auto started = std::chrono::steady_clock::now();
    const absl::StatusOr<std::string> output = Run(lambda);
    const auto waited = std::chrono::steady_clock::now() - started;
    if (c.code == absl::StatusCode::kOk) {
      ASSERT_TRUE(output.ok()) << output.status();
      EXPECT_EQ(*output, c.text);
    } else {
      ASSERT_FALSE(output.ok());
      EXPECT_EQ(output.status().code(), c.code);
      EXPECT_EQ(output.status().message(), c.text);
      EXPECT_TRUE(log->Contains("msg=\"Failed running lambda\""));
      EXPECT_TRUE(log->Contains(absl::StrCat("device=", device.id)));
    }
    // Both properties are checked in each case, successes included: only an error sent by the
    // agent counts as an agent status, and only silence as a missing response.
    EXPECT_EQ(agentgrpcserver::IsAgentStatus(output.status()), c.name == "the agent's error");
    EXPECT_EQ(agentgrpcserver::IsNoAgentResponse(output.status()), c.name == "silence");
    if (c.name == "silence") {
      EXPECT_GE(waited, std::chrono::milliseconds(1900));
      EXPECT_LT(waited, std::chrono::seconds(4));
    } else {
      // Any answer must end the wait at once, well before the 2 s that a silent agent is given.
      EXPECT_LT(waited, std::chrono::milliseconds(1500));
    }
    // Done for failed runs too: the request must have gone out even when the agent reports an
    // error or does not answer.
    const std::optional<testing::agentsim::ReceivedEnvelope> request =
        tunnel->WaitForReceived(Kind::kRunLambdaRequest, absl::Seconds(5), before);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->message.run_lambda_request().lambda_id(), lambda.id);
    // The agent gets the lambda's identifier and an empty JSON object as the event, not the
    // script.
    EXPECT_EQ(request->message.run_lambda_request().event_json(), "{}");
    // The envelope starts an exchange and does not answer one, so it refers to no earlier message.
    // Its own id must not be 0, because a reply names the request it belongs to by that id.
    EXPECT_FALSE(request->message.has_response_to_id());
    EXPECT_NE(request->message.id(), 0u);
  }
}

}  // namespace
}  // namespace vornal::usergrpcservertest
