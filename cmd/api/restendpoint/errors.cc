#include "cmd/api/restendpoint/errors.h"

#include <array>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "internal/http/response_writer.h"
#include "pkg/json/writer.h"

namespace vornal::restendpoint {
namespace {

constexpr std::array<std::string_view, 17> kGrpcCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

constexpr std::array<int, 17> kHttpStatusOfCode = {
    200, 500, 500, 400, 408, 404, 302, 403, 500, 412, 500, 500, 501, 500, 503, 500, 401,
};

void WritePlainText(http::ResponseWriter& writer, int status, std::string_view text) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(status);
  (void)writer.Write(text);
}

int StatusOfFirst(const std::vector<jsonapi::ErrorObject>& errors) {
  int status = 0;
  if (errors.empty() || !absl::SimpleAtoi(errors.front().status, &status) || status < 100 ||
      status > 999) {
    return 500;
  }
  return status;
}

jsonapi::ErrorObject FixedError(std::string title, std::string detail, std::string status) {
  jsonapi::ErrorObject error;
  error.title = std::move(title);
  error.detail = std::move(detail);
  error.status = std::move(status);
  return error;
}

}  // namespace

int HttpStatusForGrpcCode(int code) {
  if (code < 0 || code >= static_cast<int>(kHttpStatusOfCode.size())) return 500;
  return kHttpStatusOfCode[code];
}

std::string GrpcCodeName(int code) {
  if (code < 0 || code >= static_cast<int>(kGrpcCodeNames.size())) {
    return absl::StrCat("Code(", code, ")");
  }
  return std::string(kGrpcCodeNames[code]);
}

void RespondWithError(http::ResponseWriter& writer, const absl::Status& status) {
  const int code = status.raw_code();
  WritePlainText(
      writer, HttpStatusForGrpcCode(code),
      absl::StrCat("rpc error: code = ", GrpcCodeName(code), " desc = ", status.message()));
}

void RespondWithOwnError(http::ResponseWriter& writer, const absl::Status& status) {
  WritePlainText(writer, 500, std::string(status.message()));
}

void SendErrors(const log::Logger& logger, http::ResponseWriter& writer,
                const std::vector<jsonapi::ErrorObject>& errors) {
  json::Writer json;
  json.BeginObject();
  json.Key("errors");
  json.BeginArray();
  for (const jsonapi::ErrorObject& error : errors) jsonapi::WriteJson(json, error);
  json.EndArray();
  json.EndObject();
  if (!json.status().ok()) {
    logger.Error("Error encoding response", {{"error", json.status()}});
    return;
  }
  std::string body = std::move(json).Release();
  body.push_back('\n');
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(StatusOfFirst(errors));
  if (absl::Status written = writer.Write(body); !written.ok()) {
    logger.Error("Error encoding response", {{"error", written}});
  }
}

void SendBadRequestError(const log::Logger& logger, http::ResponseWriter& writer,
                         std::string_view detail) {
  SendErrors(logger, writer, {FixedError("Bad Request", std::string(detail), "400")});
}

void SendInternalServerError(const log::Logger& logger, http::ResponseWriter& writer) {
  SendErrors(logger, writer,
             {FixedError("Internal Error", "An internal error has occurred", "500")});
}

void SendNotFoundError(const log::Logger& logger, http::ResponseWriter& writer) {
  SendErrors(logger, writer, {FixedError("Not Found", "Record not found", "404")});
}

void SendServiceUnavailableError(const log::Logger& logger, http::ResponseWriter& writer,
                                 std::string_view detail) {
  SendErrors(logger, writer, {FixedError("Service Unavailable", std::string(detail), "503")});
}

void SendRequestTooLargeError(const log::Logger& logger, http::ResponseWriter& writer,
                              size_t limit) {
  SendErrors(logger, writer,
             {FixedError("Request Entity Too Large",
                         absl::StrCat("The request body exceeds ", limit, " bytes"), "413")});
}

void SendRequestTimeoutError(const log::Logger& logger, http::ResponseWriter& writer) {
  SendErrors(logger, writer,
             {FixedError("Request Timeout", "The request body stopped coming", "408")});
}

void SendTooManyRequestsError(const log::Logger& logger, http::ResponseWriter& writer,
                              std::string_view detail) {
  SendErrors(logger, writer, {FixedError("Too Many Requests", std::string(detail), "429")});
}

}  // namespace vornal::restendpoint
