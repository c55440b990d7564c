/*
 * Carries a REST handler through its request and its answer: ties an in-process call to the
 * request's caller and cancellation, reads the JSON body, picks out filters and writes the JSON
 * reply. On the way in, ReadJsonBody feeds EnvelopeMember, and SendDecodeFailure answers parse and
 * envelope errors. On the way out, an Envelope collects members that are already encoded, and
 * SendEnvelope joins and sends them. An encoder error waits inside the Envelope until then.
 */
#include "cmd/api/restendpoint/request_support.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "internal/http/response_writer.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "pkg/json/reader.h"

namespace vornal::restendpoint {

// Caller and connection are set before the callback copies ctx_, so the copy carries both. Without
// a recorded user the caller value stays unset.
RequestCallContext::RequestCallContext(http::Request& request) : request_(request) {
  if (const std::string* user = AuthorizationMiddleware::CurrentUserID(request)) {
    ctx_ = ctx_.WithValue(middleware::kCurrentUserIDKey, *user);
  }
  // What the call holds for its caller is counted for the request's connection too.
  ctx_.set_connection_id(request.ConnectionID());
  // Copies of a context share its cancellation, so the callback may hold one.
  registration_ = request_.cancellation().Register(
      [ctx = ctx_] { ctx.Cancel(absl::CancelledError("The request was cancelled")); });
}

RequestCallContext::~RequestCallContext() { request_.cancellation().Unregister(registration_); }

// The result tells the caller who answers: nullopt means stop and send nothing more, an error
// status means the body was read but did not parse and is still unanswered.
std::optional<absl::StatusOr<nlohmann::json>> ReadJsonBody(const log::Logger& logger,
                                                           http::Request& request,
                                                           http::ResponseWriter& writer) {
  absl::StatusOr<std::string> body = request.ReadAllBody(kMaxJsonBodyBytes);
  if (!body.ok()) {
    if (absl::IsResourceExhausted(body.status())) {
      SendRequestTooLargeError(logger, writer, kMaxJsonBodyBytes);
    } else if (absl::IsDeadlineExceeded(body.status())) {
      // A timeout is answered here too, so nullopt covers three cases: too large, too slow, and
      // other read failures, which get no answer.
      SendRequestTimeoutError(logger, writer);
    }
    return std::nullopt;
  }
  return json::ParseFirst(*body);
}

// The returned pointer leads into `envelope`, so it is valid only while the envelope lives
// unchanged.
absl::StatusOr<const nlohmann::json*> EnvelopeMember(const nlohmann::json& envelope,
                                                     std::string_view name,
                                                     std::string_view envelope_type) {
  if (envelope.is_null()) return nullptr;
  if (!envelope.is_object()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") +
                                      json::KindName(envelope) + " into value of type " +
                                      std::string(envelope_type));
  }
  const auto& members = envelope.get_ref<const nlohmann::json::object_t&>();
  if (auto it = members.find(std::string(name)); it != members.end()) return &it->second;
  // Object keys are sorted by byte, so the lowest match wins: asked for "chassis", an object with
  // "Chassis" and "CHASSIS" gives the value of "CHASSIS", since 'H' sorts before 'h'.
  for (const auto& [key, value] : members) {
    if (json::EqualFoldName(key, name)) return &value;
  }
  return nullptr;
}

void LogDecodeFailure(const log::Logger& logger, std::string_view resource,
                      const absl::Status& error) {
  logger.Error("Failed decoding " + std::string(resource), {{"error", error}});
}

void SendDecodeFailure(const log::Logger& logger, http::ResponseWriter& writer,
                       std::string_view resource, const absl::Status& error) {
  LogDecodeFailure(logger, resource, error);
  SendBadRequestError(logger, writer, std::string(error.message()));
}

std::optional<std::string> FilterValue(const http::QueryValues& query, std::string_view field,
                                       bool keep_empty) {
  const auto it = query.find("filter[" + std::string(field) + "]");
  // A repeated parameter counts as absent: filter[name]=a&filter[name]=b gives nullopt, just as no
  // filter does.
  if (it == query.end() || it->second.size() != 1) return std::nullopt;
  const std::string& value = it->second.front();
  if (value.empty() && !keep_empty) return std::string("{{nil}}");
  return value;
}

// Repeated names give one pair per value, as in a=1&a=2. Nothing is escaped, so the result is for
// reading, not for parsing back.
std::string QueryText(const http::Request& request) {
  std::string out;
  for (const auto& [name, values] : request.Query()) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      absl::StrAppend(&out, name, "=", value);
    }
  }
  return out;
}

// Keeps the first encoder error, which Text returns in place of any members. Adding a name twice
// replaces the earlier text.
void Envelope::Add(const std::string& name, const json::Writer& writer) {
  if (!writer.status().ok() && status_.ok()) status_ = writer.status();
  members_[name] = writer.text();
}

absl::StatusOr<std::string> Envelope::Text() const {
  if (!status_.ok()) return status_;
  std::string out = "{";
  bool first = true;
  for (const auto& [name, text] : members_) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, name);
    out.push_back(':');
    out.append(text);
  }
  out.append("}\n");
  return out;
}

void SendEnvelope(const log::Logger& logger, http::ResponseWriter& writer, int status,
                  const Envelope& envelope) {
  writer.Header().Set("Content-Type", "application/json");
  if (status != 0) writer.WriteHeader(status);
  absl::StatusOr<std::string> text = envelope.Text();
  if (!text.ok()) {
    logger.Error("Error encoding response", {{"error", text.status()}});
    return;
  }
  if (absl::Status written = writer.Write(*text); !written.ok()) {
    logger.Error("Error encoding response", {{"error", written}});
  }
}

// Builds its text with a json::Writer directly, because Envelope takes only model records.
void SendIdAnswer(const log::Logger& logger, http::ResponseWriter& writer, std::string_view name,
                  const std::string& id) {
  json::Writer body;
  body.BeginObject();
  body.Key(name);
  body.BeginObject();
  body.Key("id");
  body.String(id);
  body.EndObject();
  body.EndObject();
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(200);
  if (absl::Status written = writer.Write(body.text() + "\n"); !written.ok()) {
    logger.Error("Error encoding response", {{"error", written}});
  }
}

}  // namespace vornal::restendpoint
