// The pipeline validation and its five operations: a named record with a description and a
// paused flag that only its creator reads and changes. Names are unique over every stored
// pipeline, deleted ones included; the store's unique index refuses a taken one.

#include "cmd/api/storage/dao/pipelines_dao.h"
#include "cmd/api/storage/model/pipeline_pb.h"
#include "cmd/api/usergrpcserver/creator_owned.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

// Handed to CreatorOwned by all five operations below. The designated initializers must stay in
// the order in which CreatorOwnedTexts declares its fields.
constexpr CreatorOwnedTexts kPipelineTexts{
    .validation_error = "Failure validating pipeline",
    .validation_failed_create = "Pipeline validation failed",
    .validation_failed_update = "Pipeline validation failed",
    .create_failed = "Failed creating new pipeline",
    .find_failed = "Failed finding pipeline",
    .list_failed = "Failed finding pipelines",
    .update_failed = "Failed updating pipeline",
    .delete_failed = "Failed deleting pipeline",
    .no_such = "No such pipeline",
    .read_kind = "a pipeline",
    .update_kind = "a pipeline",
};

using PipelineSteps = CreatorOwned<model::Pipeline, dao::PipelinesDAO>;

}  // namespace

// Returns the problems as a list, so an empty one means the pipeline passed. Only an empty name is
// caught: a name of one space passes, and a taken name is not looked for here.
std::vector<jsonapi::ErrorObject> UserGrpcServer::ValidatePipeline(
    const model::Pipeline& pipeline) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (pipeline.name.empty()) errors.push_back(ValidationError("A name is required"));
  return errors;
}

absl::StatusOr<user::v1::CreatePipelineResponse> UserGrpcServer::CreatePipeline(
    grpc::CallContext& ctx, const user::v1::CreatePipelineRequest& request) {
  LogEntry(logger_, "CreatePipeline", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Pipeline pipeline;
  model::FromPB(request.pipeline(), pipeline);
  // Must run before the pipeline is moved into Create below. Errors do not end the call here: they
  // go along as an argument, for Create to deal with.
  const ValidationResult validation = ValidatePipeline(pipeline);
  ASSIGN_OR_RETURN(const model::Pipeline stored,
                   PipelineSteps(logger_, kPipelineTexts, c_.pipelines_dao)
                       .Create(caller, std::move(pipeline), validation));
  user::v1::CreatePipelineResponse response;
  *response.mutable_pipeline() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::FindPipelineResponse> UserGrpcServer::FindPipeline(
    grpc::CallContext& ctx, const user::v1::FindPipelineRequest& request) {
  LogEntry(logger_, "FindPipeline", request);
  // Resolved before the id is used, so a call whose caller cannot be determined ends here without
  // a lookup.
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(
      const model::Pipeline stored,
      PipelineSteps(logger_, kPipelineTexts, c_.pipelines_dao).Find(caller, request.id()));
  user::v1::FindPipelineResponse response;
  *response.mutable_pipeline() = model::ToPB(stored);
  return response;
}

// The request's filter plays no part: the caller gets all of its live pipelines.
absl::StatusOr<user::v1::FindPipelinesResponse> UserGrpcServer::FindPipelines(
    grpc::CallContext& ctx, const user::v1::FindPipelinesRequest& request) {
  LogEntry(logger_, "FindPipelines", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // Only the caller is passed on, with no limit or page; a successful but empty list still yields
  // a normal response.
  ASSIGN_OR_RETURN(const std::vector<model::Pipeline> own,
                   PipelineSteps(logger_, kPipelineTexts, c_.pipelines_dao).List(caller));
  user::v1::FindPipelinesResponse response;
  *response.mutable_pipelines() = model::PipelinesToPB(own);
  return response;
}

absl::StatusOr<user::v1::UpdatePipelineResponse> UserGrpcServer::UpdatePipeline(
    grpc::CallContext& ctx, const user::v1::UpdatePipelineRequest& request) {
  LogEntry(logger_, "UpdatePipeline", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Pipeline update;
  model::FromPB(request.pipeline(), update);
  // The same rule as for a creation: an update sent without a name collects an error rather than
  // counting as one that leaves the name unchanged.
  const ValidationResult validation = ValidatePipeline(update);
  // No separate id is passed, so the record to change can only be named by the converted update
  // itself.
  ASSIGN_OR_RETURN(
      const model::Pipeline stored,
      PipelineSteps(logger_, kPipelineTexts, c_.pipelines_dao).Update(caller, update, validation));
  user::v1::UpdatePipelineResponse response;
  *response.mutable_pipeline() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::DeletePipelineResponse> UserGrpcServer::DeletePipeline(
    grpc::CallContext& ctx, const user::v1::DeletePipelineRequest& request) {
  LogEntry(logger_, "DeletePipeline", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The caller goes along with the id because the id alone does not say who is asking. A failure
  // returns at once, so the empty response below stands for success.
  RETURN_IF_ERROR(
      PipelineSteps(logger_, kPipelineTexts, c_.pipelines_dao).Delete(caller, request.id()));
  return user::v1::DeletePipelineResponse();
}

}  // namespace vornal::usergrpcserver
