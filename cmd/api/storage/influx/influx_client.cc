/*
 * Turns health checks and line-protocol writes into HTTP requests to one InfluxDB server and their
 * answers into statuses. A point is encoded first and then takes the same path as raw lines. Every
 * request is built by MakeRequest from the stored server address and token, sent with a blocking
 * call, and judged by its status code alone; the body is read only to explain a failure.
 */
#include "cmd/api/storage/influx/influx_client.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/form_values.h"
#include "pkg/util/status_macros.h"

namespace vornal::influx {
namespace {

// MakeRequest replaces the path and query for each call, but nothing later clears the user
// information, so it has to go here.
httpclient::Url ServerAddress(const httpclient::Url& url) {
  httpclient::Url server = url;
  server.ClearUser();
  server.set_path("/");
  server.set_raw_query("");
  return server;
}

// An answer outside 2xx: its status line and the "message" of InfluxDB's error body.
absl::Status AnswerError(std::string_view what, const httpclient::Response& response) {
  std::string text = absl::StrCat(std::string(what), " answered ", response.status);
  // With exceptions off, a body that is not JSON parses to a discarded value, for which
  // is_object() is false. The error then ends after the status line, as in "InfluxDB write
  // answered 401 Unauthorized".
  const nlohmann::json body =
      nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    const auto message = body.find("message");
    if (message != body.end() && message->is_string()) {
      absl::StrAppend(&text, ": ", message->get<std::string>());
    }
  }
  return absl::UnknownError(text);
}

}  // namespace

InfluxClient::InfluxClient(const httpclient::Url& server, std::string token)
    : InfluxClient(server, std::move(token),
                   httpclient::ClientOptions{.connect_timeout = kConnectTimeout,
                                             .timeout = kRequestTimeout}) {}

InfluxClient::InfluxClient(const httpclient::Url& server, std::string token,
                           httpclient::ClientOptions options)
    : server_(ServerAddress(server)), token_(std::move(token)), client_(options) {}

absl::Status InfluxClient::Health() const {
  ASSIGN_OR_RETURN(const httpclient::Response response,
                   client_.Do(MakeRequest("GET", "/health", "")));
  if (response.status_code < 200 || response.status_code > 299) {
    return AnswerError("InfluxDB health check", response);
  }
  return absl::OkStatus();
}

absl::Status InfluxClient::WriteLines(std::string_view org, std::string_view bucket,
                                      std::string lines) const {
  httpclient::FormValues params;
  // The precision has to match the unit of the times in the lines. InfluxDB assumes nanoseconds
  // without it, so 1500 would mean 1.5 microseconds instead of 1.5 seconds.
  params.Add("org", org).Add("bucket", bucket).Add("precision", "ms");
  httpclient::Request request = MakeRequest("POST", "/api/v2/write", params.Encode());
  request.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  request.body = std::move(lines);
  ASSIGN_OR_RETURN(const httpclient::Response response, client_.Do(request));
  if (response.status_code < 200 || response.status_code > 299) {
    return AnswerError("InfluxDB write", response);
  }
  return absl::OkStatus();
}

absl::Status InfluxClient::WritePoint(std::string_view org, std::string_view bucket,
                                      const Point& point) const {
  // An encoding error returns here, before any request is made.
  ASSIGN_OR_RETURN(std::string line, point.LineProtocol());
  return WriteLines(org, bucket, std::move(line));
}

httpclient::Request InfluxClient::MakeRequest(std::string method, std::string path,
                                              std::string raw_query) const {
  httpclient::Request request;
  request.method = std::move(method);
  // Works on a copy of the address, which keeps server_ unchanged for calls running at the same
  // time.
  request.url = server_;
  request.url.set_path(std::move(path));
  request.url.set_raw_query(std::move(raw_query));
  request.headers.push_back({"Accept", "application/json"});
  if (!token_.empty()) request.headers.push_back({"Authorization", "Token " + token_});
  return request;
}

}  // namespace vornal::influx
