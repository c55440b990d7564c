// The five lambda operations. A lambda's run-at device lists it in its configuration, so a
// write reconfigures the devices it leaves and names, in the background.

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/lambda_filter.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/model/lambda_pb.h"
#include "cmd/api/usergrpcserver/batched_listing.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Serves creating, finding, listing, updating and deleting lambdas over gRPC. Each operation logs
// its request, resolves the caller and returns at the first step that fails. Create and update
// validate the message before they write, and update and delete judge write access on the stored
// record, which they load first. Once a store write has succeeded, the ids of the affected run-at
// devices go to the shared queue_. Listing decides access record by record, so its projection has
// to keep the fields that the access check reads.
constexpr char kLambdaKind[] = "a lambda";
// The stored name of the creator, which the read check uses beside the owners.
constexpr char kLambdaCreatorField[] = "createdBy";

// The presence flag comes in separately because reading an unset message field yields a default
// message, which looks like an empty lambda. A conversion failure is answered as InvalidArgument
// whatever its own code was, with its text kept, since the input came from the client.
absl::StatusOr<model::Lambda> LambdaOfRequest(bool has_lambda, const user::v1::Lambda& message) {
  if (!has_lambda) return absl::InvalidArgumentError("A lambda is required");
  model::Lambda lambda;
  if (absl::Status status = model::FromPB(message, lambda); !status.ok()) {
    return absl::InvalidArgumentError(status.message());
  }
  return lambda;
}

// The projection of a lambda listing widened as the owners are (dao::ProjectionWithOwners),
// with the creator as a fourth owner field.
dao::Projection LambdaProjection(const dao::Projection& requested) {
  // An empty projection is returned as it is: adding the creator to it would turn it into one that
  // names a single field.
  dao::Projection projection = dao::ProjectionWithOwners(requested);
  if (projection.empty()) return projection;
  // One non-zero entry makes this a projection that lists what to keep; otherwise it lists what to
  // leave out.
  const bool keeps = std::any_of(
      projection.begin(), projection.end(),
      [](const std::pair<const std::string, std::int32_t>& entry) { return entry.second != 0; });
  if (keeps) {
    // Assignment also overrides a creator entry of 0 in the request: {name: 1, createdBy: 0}
    // leaves here with createdBy at 1.
    projection[kLambdaCreatorField] = 1;
  } else {
    // In a leave-out projection the creator is kept by not being named: {script: 0, createdBy: 0}
    // loses its createdBy entry, so the creator is still loaded.
    projection.erase(kLambdaCreatorField);
  }
  return projection;
}

// Whether the request's REST route checked `lambda`'s script already: running a user's script
// twice for one request would take two sandboxes' turns and repeat what the script does.
bool ScriptCheckedFor(const grpc::CallContext& ctx, const model::Lambda& lambda) {
  // The context holds the text of the checked script, not just a flag. A message whose script
  // differs from that text, or a call with no such value, therefore gets the script check.
  const std::string* checked = ctx.ValueAs<std::string>(kCheckedLambdaScriptKey);
  return checked != nullptr && *checked == lambda.script;
}

}  // namespace

absl::StatusOr<user::v1::CreateLambdaResponse> UserGrpcServer::CreateLambda(
    grpc::CallContext& ctx, const user::v1::CreateLambdaRequest& request) {
  LogEntry(logger_, "CreateLambda", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Lambda lambda, LambdaOfRequest(request.has_lambda(), request.lambda()));
  // Create has no stored record to compare with, so the text caps are applied together with the
  // validation. UpdateLambda applies its caps in a separate step, after the lookup.
  RETURN_IF_ERROR(ValidationAnswer(
      logger_, "lambda",
      WithTextCaps(lambda, ValidateLambda(lambda, caller, !ScriptCheckedFor(ctx, lambda)))));
  // The order matters: the audit fields of the request are dropped first and the caller is written
  // afterwards, so the creator and updater come from the call and not from the message.
  DropAuditFields(lambda);
  lambda.created_by_user_id = caller;
  lambda.updated_by_user_id = caller;
  // The null pointer says that there is no earlier record; UpdateLambda passes a copy of the old
  // one here.
  RETURN_IF_ERROR(CheckLambdaWrite(ctx, caller, lambda, nullptr));
  if (absl::Status status = c_.lambdas_dao.Create(lambda); !status.ok()) {
    return InternalAnswer(logger_, "Failed creating new lambda", status);
  }
  // Submitted only after the store took the record, so no device is reconfigured for a lambda that
  // was not created. A lambda without a run-at device affects none.
  if (!lambda.run_at_device_id.empty()) queue_.Submit(caller, {lambda.run_at_device_id});
  user::v1::CreateLambdaResponse response;
  *response.mutable_lambda() = model::ToPB(lambda);
  return response;
}

absl::StatusOr<user::v1::FindLambdaResponse> UserGrpcServer::FindLambda(
    grpc::CallContext& ctx, const user::v1::FindLambdaRequest& request) {
  LogEntry(logger_, "FindLambda", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Lambda> stored = c_.lambdas_dao.FindByID(request.id());
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding lambda");
  // Access is decided from the stored record, so the lookup has to come first and nothing of the
  // record is put in a response before this line.
  RETURN_IF_ERROR(AccessAnswer(logger_, canReadLambda(ctx, caller, *stored), caller,
                               Refusal::kAccess, kLambdaKind));
  user::v1::FindLambdaResponse response;
  *response.mutable_lambda() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::FindLambdasResponse> UserGrpcServer::FindLambdas(
    grpc::CallContext& ctx, const user::v1::FindLambdasRequest& request) {
  LogEntry(logger_, "FindLambdas", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const dao::Projection requested, dao::ProjectionFromPB(request.projection()));
  const dao::Projection projection = LambdaProjection(requested);
  dao::LambdaFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  // Only the server itself lists by run-at device.
  filter.run_at_device_id.reset();
  user::v1::FindLambdasResponse response;
  // Tells the two sources of a ReadInBatches error apart: a failed fetch still needs its internal
  // answer, while keep_readable has already made one.
  bool store_failed = false;
  auto fetch = [&](const dao::LambdaFilter& page) {
    absl::StatusOr<std::vector<model::Lambda>> lambdas =
        c_.lambdas_dao.FindAllWhere(page, projection);
    // Set anew for each page, so after a good fetch it is false and a later access-check error is
    // not taken for a store error.
    store_failed = !lambdas.ok();
    return lambdas;
  };
  // An unreadable lambda is skipped without a word and the listing goes on; only a check that
  // could not be carried out ends it.
  auto keep_readable = [&](model::Lambda& lambda) -> absl::Status {
    absl::StatusOr<bool> readable = canReadLambda(ctx, caller, lambda);
    if (!readable.ok()) return InternalAnswer(logger_, "Failed checking access", readable.status());
    if (*readable) *response.add_lambdas() = model::ToPB(lambda);
    return absl::OkStatus();
  };
  // On an error the lambdas gathered so far are dropped with the response: the caller gets a full
  // listing or a failure.
  if (absl::Status read = ReadInBatches(filter, fetch, keep_readable); !read.ok()) {
    if (store_failed) return InternalAnswer(logger_, "Failed finding lambdas", read);
    return read;
  }
  return response;
}

absl::StatusOr<user::v1::UpdateLambdaResponse> UserGrpcServer::UpdateLambda(
    grpc::CallContext& ctx, const user::v1::UpdateLambdaRequest& request) {
  LogEntry(logger_, "UpdateLambda", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(model::Lambda update, LambdaOfRequest(request.has_lambda(), request.lambda()));
  RETURN_IF_ERROR(ValidationAnswer(logger_, "lambda",
                                   ValidateLambda(update, caller, !ScriptCheckedFor(ctx, update))));
  absl::StatusOr<model::Lambda> stored = c_.lambdas_dao.FindByID(update.id);
  if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding lambda");
  // These caps compare the update with the stored text, so they can't be joined to the validation
  // above, which runs before the lookup.
  RETURN_IF_ERROR(ValidationAnswer(logger_, "lambda", ChangedTextCaps(update, *stored)));
  // This check is on the record as stored, before the update is applied: an update can't gain
  // access by naming the caller as owner.
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteLambda(ctx, caller, *stored), caller,
                               Refusal::kAccess, kLambdaKind));
  // An update that names no owner of any kind makes the caller the owning user. One that names
  // just a team, say, is left alone. This must come before Assign, which carries the owners over.
  if (update.owner_group_id.empty() && update.owner_team_id.empty() &&
      update.owner_user_id.empty()) {
    update.owner_user_id = caller;
  }
  // The devices whose configuration lists or listed the lambda, the one it leaves first.
  std::vector<std::string> changed_devices;
  // Collected before Assign, while the stored record still names the old device. A move from d1 to
  // d2 gives {d1, d2}, an unchanged d1 gives {d1} once, and clearing d1 gives {d1}.
  if (!stored->run_at_device_id.empty()) changed_devices.push_back(stored->run_at_device_id);
  if (!update.run_at_device_id.empty() && update.run_at_device_id != stored->run_at_device_id) {
    changed_devices.push_back(update.run_at_device_id);
  }
  // Assign changes the stored record in place, so the old state is copied for CheckLambdaWrite to
  // compare with.
  const model::Lambda before = *stored;
  stored->Assign(update);
  stored->updated_by_user_id = caller;
  // The second check looks at the merged record beside the old one; the first looked only at the
  // old one.
  RETURN_IF_ERROR(CheckLambdaWrite(ctx, caller, *stored, &before));
  if (absl::Status status = c_.lambdas_dao.Update(*stored); !status.ok()) {
    return InternalAnswer(logger_, "Failed updating lambda", status);
  }
  // The list is empty when neither the old nor the new record names a device; it is submitted
  // without a test for that.
  queue_.Submit(caller, std::move(changed_devices));
  user::v1::UpdateLambdaResponse response;
  *response.mutable_lambda() = model::ToPB(*stored);
  return response;
}

absl::StatusOr<user::v1::DeleteLambdaResponse> UserGrpcServer::DeleteLambda(
    grpc::CallContext& ctx, const user::v1::DeleteLambdaRequest& request) {
  LogEntry(logger_, "DeleteLambda", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  absl::StatusOr<model::Lambda> stored = c_.lambdas_dao.FindByID(request.id());
  if (!stored.ok()) {
    return LookupFailure(logger_, stored.status(), "Failed finding lambda", "No such lambda");
  }
  RETURN_IF_ERROR(AccessAnswer(logger_, canWriteLambda(ctx, caller, *stored), caller,
                               Refusal::kDelete, kLambdaKind));
  if (absl::Status status = c_.lambdas_dao.DeleteSoftlyByID(request.id(), caller); !status.ok()) {
    return InternalAnswer(logger_, "Failed deleting lambda", status);
  }
  // The device id comes from the copy loaded before the deletion, so no second lookup is needed.
  if (!stored->run_at_device_id.empty()) queue_.Submit(caller, {stored->run_at_device_id});
  return user::v1::DeleteLambdaResponse();
}

void UserGrpcServer::SetLambdaTimeLimitsForTest(absl::Duration check, absl::Duration run) {
  // Both limits are replaced together; to change one, pass the current value of the other.
  lambda_check_time_limit_ = check;
  lambda_run_time_limit_ = run;
}

}  // namespace vornal::usergrpcserver
