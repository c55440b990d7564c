#ifndef VORNAL_CMD_API_RESTENDPOINT_REQUEST_SUPPORT_H_
#define VORNAL_CMD_API_RESTENDPOINT_REQUEST_SUPPORT_H_

// The steps that every REST resource handler shares, so that a handler reads as its list of
// steps:
//
//   logger.Trace("getChassis()", {{"id", id}});
//   CallContext ctx(request);
//   absl::StatusOr<FindChassisResponse> found = users.FindChassis(ctx.get(), ...);
//   if (!found.ok()) return RespondWithError(writer, found.status());
//   Envelope answer;
//   answer.Record("chassis", chassis);
//   SendEnvelope(logger, writer, 200, answer);

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/record_json.h"
#include "internal/grpc/call_context.h"
#include "internal/http/request.h"
#include "internal/sched/cancellation.h"
#include "nlohmann/json.hpp"
#include "pkg/json/writer.h"
#include "pkg/log/logger.h"

namespace vornal::http {
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::restendpoint {

// The largest JSON request body read, the gRPC receive limit.
inline constexpr size_t kMaxJsonBodyBytes = 4 * 1024 * 1024;

// The in-process call context of one request: the caller recorded by the gate under
// "currentUserID" (nothing when there is none), cancelled when the request is (client gone,
// stream reset) for as long as this object lives.
class RequestCallContext {
 public:
  explicit RequestCallContext(http::Request& request);
  ~RequestCallContext();
  RequestCallContext(const RequestCallContext&) = delete;
  RequestCallContext& operator=(const RequestCallContext&) = delete;

  grpc::CallContext& get() { return ctx_; }

 private:
  http::Request& request_;
  grpc::CallContext ctx_;
  sched::Cancellation::Id registration_ = 0;
};

// Reads one JSON value from the start of the body (what follows is not read). A body over
// kMaxJsonBodyBytes is answered 413 here and gives nullopt; so does a body that cannot be
// read (the client is gone; nothing is answered). A parse error is returned for the caller's
// own decoding text.
std::optional<absl::StatusOr<nlohmann::json>> ReadJsonBody(const log::Logger& logger,
                                                           http::Request& request,
                                                           http::ResponseWriter& writer);

// The member `name` of an envelope object: an exact match first, else the first member whose
// name equals it ignoring letter case; null when absent. An envelope that is not an object is
// an error naming `envelope_type`.
absl::StatusOr<const nlohmann::json*> EnvelopeMember(const nlohmann::json& envelope,
                                                     std::string_view name,
                                                     std::string_view envelope_type);

// Decodes the record under `member` of the JSON body into `record` (left empty when the
// member is absent or null). On failure logs "Failed decoding <resource>" and answers the
// bad-request document with the decoder's text (or 413 for a large body) and returns false.
template <model::Record R>
bool DecodeBodyRecord(const log::Logger& logger, http::Request& request,
                      http::ResponseWriter& writer, std::string_view member,
                      std::string_view envelope_type, std::string_view resource, R& record);

// The value of the query parameter "filter[<field>]" when it occurs exactly once; an empty
// value becomes "{{nil}}" unless `keep_empty`.
std::optional<std::string> FilterValue(const http::QueryValues& query, std::string_view field,
                                       bool keep_empty = false);

// Every query parameter as one text for the entry line of a list.
std::string QueryText(const http::Request& request);

// An answer object whose members are written in ascending byte order of their names, each a
// record or a list of records in the records' field order.
class Envelope {
 public:
  template <model::Record R>
  void Record(const std::string& name, const R& record) {
    json::Writer writer;
    model::WriteJson(writer, record);
    Add(name, writer);
  }
  template <model::Record R>
  void List(const std::string& name, const std::vector<R>& records) {
    json::Writer writer;
    writer.BeginArray();
    for (const R& record : records) model::WriteJson(writer, record);
    writer.EndArray();
    Add(name, writer);
  }
  // The list only when it has records.
  template <model::Record R>
  void ListIfAny(const std::string& name, const std::vector<R>& records) {
    if (!records.empty()) List(name, records);
  }

  // The JSON text plus "\n", or the first encoder error.
  absl::StatusOr<std::string> Text() const;

 private:
  void Add(const std::string& name, const json::Writer& writer);

  std::map<std::string, std::string> members_;
  absl::Status status_;
};

// Answers `envelope` as application/json with `status` (0: none chosen, so 200). A failed
// encode or write is logged as "Error encoding response".
void SendEnvelope(const log::Logger& logger, http::ResponseWriter& writer, int status,
                  const Envelope& envelope);

// Answers 200 application/json {"<name>": {"id": id}} plus "\n"; a failed write is logged as
// "Error encoding response".
void SendIdAnswer(const log::Logger& logger, http::ResponseWriter& writer, std::string_view name,
                  const std::string& id);

// --- Implementation details below. ---

void LogDecodeFailure(const log::Logger& logger, std::string_view resource,
                      const absl::Status& error);
void SendDecodeFailure(const log::Logger& logger, http::ResponseWriter& writer,
                       std::string_view resource, const absl::Status& error);

template <model::Record R>
bool DecodeBodyRecord(const log::Logger& logger, http::Request& request,
                      http::ResponseWriter& writer, std::string_view member,
                      std::string_view envelope_type, std::string_view resource, R& record) {
  std::optional<absl::StatusOr<nlohmann::json>> body = ReadJsonBody(logger, request, writer);
  if (!body.has_value()) return false;
  if (!body->ok()) {
    SendDecodeFailure(logger, writer, resource, body->status());
    return false;
  }
  absl::StatusOr<const nlohmann::json*> value = EnvelopeMember(**body, member, envelope_type);
  if (!value.ok()) {
    SendDecodeFailure(logger, writer, resource, value.status());
    return false;
  }
  if (*value == nullptr || (*value)->is_null()) return true;
  const model::FieldPath path{.name = member};
  model::json_internal::DecodeState state;
  model::ReadJsonRecord(**value, record, path, state);
  if (!state.status.ok()) {
    SendDecodeFailure(logger, writer, resource, state.status);
    return false;
  }
  return true;
}

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_REQUEST_SUPPORT_H_
