/*
 * Serves the pipeline routes by turning each HTTP request into a call on user_grpc_server_ and
 * turning the result back into an HTTP answer. A request that carries a pipeline is decoded into a
 * model record, validated, converted to protobuf and only then sent; the pipeline that comes back
 * goes through the model type again before it is put in an Envelope. Each step can end the
 * handler, so a later step may rely on the earlier ones having succeeded. The handlers are const
 * and keep no state between requests.
 */
#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/pipeline.h"
#include "cmd/api/storage/model/pipeline_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreatePipelineEnvelope[] = "createPipelineRequestType";
constexpr char kPutPipelineEnvelope[] = "putPipelineRequestType";

// Converts the server's message back to the type that request bodies are decoded into, so the
// create, get and update answers share one representation of a pipeline.
model::Pipeline AnsweredPipeline(const user::v1::Pipeline& message) {
  model::Pipeline record;
  model::FromPB(message, record);
  return record;
}

}  // namespace

void RestEndpoint::registerPipelineRoutes(http::Router& v1) {
  // A path is registered once per HTTP method, and Methods() is what tells the registrations
  // apart. A new verb on an existing path needs its own line here.
  v1.Handle("/pipelines", bind(&RestEndpoint::getPipelines)).Methods({"GET"});
  v1.Handle("/pipelines", bind(&RestEndpoint::postPipeline)).Methods({"POST"});
  v1.Handle("/pipelines/{id}", bind(&RestEndpoint::deletePipeline)).Methods({"DELETE"});
  v1.Handle("/pipelines/{id}", bind(&RestEndpoint::getPipeline)).Methods({"GET"});
  v1.Handle("/pipelines/{id}", bind(&RestEndpoint::putPipeline)).Methods({"PUT"});
}

// Reads no parameter: every pipeline the caller may read.
void RestEndpoint::getPipelines(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getPipelines()", {{"query", QueryText(request)}});
  user::v1::FindPipelinesRequest find;
  // Called for its side effect: asking protobuf for the mutable submessage marks it as present.
  // The request therefore carries a filter with no criteria rather than no filter.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindPipelinesResponse> found =
      user_grpc_server_.FindPipelines(ctx.get(), find);
  // The status has to be tested before found is dereferenced below, since a StatusOr that holds an
  // error has no value to read.
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("pipelines", model::PipelinesFromPB(found->pipelines()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postPipeline(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postPipeline()");
  model::Pipeline record;
  if (!DecodeBodyRecord(logger_, request, writer, "pipeline", kCreatePipelineEnvelope, "pipeline",
                        record)) {
    return;
  }
  // Validation runs on the model record before any create request is built, so a rejected pipeline
  // never reaches CreatePipeline.
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidatePipeline(record),
                        "Failure validating pipeline", "Pipeline validation failed")) {
    return;
  }
  user::v1::CreatePipelineRequest create;
  *create.mutable_pipeline() = model::ToPB(record);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreatePipelineResponse> created =
      user_grpc_server_.CreatePipeline(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("pipeline", AnsweredPipeline(created->pipeline()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deletePipeline(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deletePipeline()", {{"id", id}});
  user::v1::DeletePipelineRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeletePipelineResponse> deleted =
      user_grpc_server_.DeletePipeline(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // 204 means success without content, so this handler builds no Envelope.
  writer.WriteHeader(204);
}

void RestEndpoint::getPipeline(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getPipeline()", {{"id", id}});
  user::v1::FindPipelineRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindPipelineResponse> found =
      user_grpc_server_.FindPipeline(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("pipeline", AnsweredPipeline(found->pipeline()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Answered 201, as clients of this route expect.
void RestEndpoint::putPipeline(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putPipeline()", {{"id", id}});
  model::Pipeline record;
  if (!DecodeBodyRecord(logger_, request, writer, "pipeline", kPutPipelineEnvelope, "pipeline",
                        record)) {
    return;
  }
  // The path decides which pipeline is updated: a PUT to /pipelines/a whose body has the id b
  // updates a. The assignment must follow decoding, which could otherwise overwrite it, and
  // precede validation, so that the record checked is the one sent.
  record.id = id;
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidatePipeline(record),
                        "Failure validating pipeline", "")) {
    return;
  }
  user::v1::UpdatePipelineRequest update;
  *update.mutable_pipeline() = model::ToPB(record);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdatePipelineResponse> updated =
      user_grpc_server_.UpdatePipeline(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("pipeline", AnsweredPipeline(updated->pipeline()));
  SendEnvelope(logger_, writer, 201, answer);
}

}  // namespace vornal::restendpoint
