/*
 * Serves metrics queries over HTTP as single answers, as ranges and as a stream, with the caller's
 * identity passed to the store as the scope. The GET and POST handlers differ in where they read
 * parameters and in how strict they are, then meet in serveInstantQuery or serveRangeQuery, which
 * validate, find the caller, ask the store and answer through SendQueryAnswer. The stream handler
 * builds a load callback and leaves the loop, the timing and the check for a store to
 * RunMetricsStream.
 */
#include "cmd/api/restendpoint/metrics_query.h"

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/metrics_stream.h"
#include "cmd/api/restendpoint/query_answer.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kNoMetricsStore[] = "No metrics store is defined";

// The form of a POST; answers 500 and gives nullopt when it does not parse.
std::optional<QueryParameters> ReadQueryForm(const log::Logger& logger, http::Request& request,
                                             http::ResponseWriter& writer) {
  absl::StatusOr<QueryParameters> form = QueryParameters::FromForm(request);
  if (!form.ok()) {
    logger.Error("Failed parsing form", {{"error", form.status()}});
    SendInternalServerError(logger, writer);
    return std::nullopt;
  }
  return *std::move(form);
}

// Ends a request that reached the store: it writes either the value as JSON or the 500 answer, so
// callers must write nothing before or after it.
void SendQueryAnswer(const log::Logger& logger, http::ResponseWriter& writer,
                     const absl::StatusOr<dao::QueryValue>& value) {
  if (!value.ok()) {
    // Whatever the store or its bounds refused (too many points, an answer past its size), the
    // caller sees the store failure's answer: the store's text is logged, never sent.
    logger.Error("Failed retrieving metrics", {{"error", value.status()}});
    SendInternalServerError(logger, writer);
    return;
  }
  // The text is complete before the header goes out, so status 200 is set only once there is a
  // body to send.
  absl::StatusOr<std::string> text = QueryAnswerText(*value);
  // One status carries either an encoding or a write failure down to the single log line below.
  absl::Status sent = text.status();
  if (sent.ok()) {
    writer.Header().Set("Content-Type", "application/json");
    writer.WriteHeader(200);
    sent = writer.Write(*text);
  }
  if (!sent.ok()) logger.Error("Error encoding response", {{"error", sent}});
}

}  // namespace

const std::string* MetricsQueryCaller(const http::Request& request) {
  // The null test comes first so that empty() is not called through a null pointer. Both cases
  // come out as null, which leaves callers one test to make.
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  return caller == nullptr || caller->empty() ? nullptr : caller;
}

void RestEndpoint::registerMetricsQueryRoutes(http::Router& v1) {
  v1.Handle("/metricsQuery", bind(&RestEndpoint::getMetricsQuery)).Methods({"GET"});
  v1.Handle("/metricsQuery", bind(&RestEndpoint::postMetricsQuery)).Methods({"POST"});
  v1.Handle("/metricsQueryRange", bind(&RestEndpoint::getMetricsQueryRange)).Methods({"GET"});
  v1.Handle("/metricsQueryRange", bind(&RestEndpoint::postMetricsQueryRange)).Methods({"POST"});
  // This handler stays in its loop until the client leaves or a load or write fails, unlike the
  // routes above, which answer once.
  v1.Handle("/metricsQueryStream", bind(&RestEndpoint::streamMetricsQuery))
      .Methods({"GET"})
      .LongLived();
}

void RestEndpoint::getMetricsQuery(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getMetricsQuery()");
  // serveInstantQuery dereferences the store without a test of its own, so this check has to come
  // before the call.
  if (metrics_dao_ == nullptr) {
    return SendServiceUnavailableError(logger_, writer, kNoMetricsStore);
  }
  const QueryParameters params = QueryParameters::FromUrl(request);
  serveInstantQuery(request, writer, params, "A query param is required");
}

void RestEndpoint::postMetricsQuery(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postMetricsQuery()");
  if (metrics_dao_ == nullptr) {
    return SendServiceUnavailableError(logger_, writer, kNoMetricsStore);
  }
  std::optional<QueryParameters> params = ReadQueryForm(logger_, request, writer);
  // ReadQueryForm has already sent the 500, so a second answer must not be written here.
  if (!params.has_value()) return;
  serveInstantQuery(request, writer, *params, "A query is required");
}

void RestEndpoint::getMetricsQueryRange(http::Request& request,
                                        http::ResponseWriter& writer) const {
  logger_.Trace("getMetricsQueryRange()");
  if (metrics_dao_ == nullptr) {
    return SendServiceUnavailableError(logger_, writer, kNoMetricsStore);
  }
  const QueryParameters params = QueryParameters::FromUrl(request);
  // With require_all false, a missing end or step is passed on to the store as an empty string.
  serveRangeQuery(request, writer, params, "A query param is required", /*require_all=*/false);
}

void RestEndpoint::postMetricsQueryRange(http::Request& request,
                                         http::ResponseWriter& writer) const {
  logger_.Trace("postMetricsQueryRange()");
  if (metrics_dao_ == nullptr) {
    return SendServiceUnavailableError(logger_, writer, kNoMetricsStore);
  }
  std::optional<QueryParameters> params = ReadQueryForm(logger_, request, writer);
  if (!params.has_value()) return;
  serveRangeQuery(request, writer, *params, "A query is required", /*require_all=*/true);
}

// Shared by GET and POST; missing_query is the only wording that differs between them. The query
// is checked before the caller, so a request lacking both gets the 400, not the refusal.
void RestEndpoint::serveInstantQuery(http::Request& request, http::ResponseWriter& writer,
                                     const QueryParameters& params,
                                     std::string_view missing_query) const {
  const std::string query = params.Query();
  if (query.empty()) return SendBadRequestError(logger_, writer, missing_query);
  const std::string time = params.First("time");
  const std::string* caller = MetricsQueryCaller(request);
  if (caller == nullptr) return AuthorizationMiddleware::Forbid(writer);
  // Lives until the answer is sent, as the store call borrows its context.
  RequestCallContext ctx(request);
  SendQueryAnswer(logger_, writer,
                  metrics_dao_->Query(ctx.get(), query, time, kUserScopeLabel, *caller));
}

// Checks run in a fixed order and the first failure is the one answered: query, start, end, step,
// then caller. For example, with query "up" and start "1" alone, a GET reaches the store with end
// and step empty, while a POST gets 400 "An end param is required".
void RestEndpoint::serveRangeQuery(http::Request& request, http::ResponseWriter& writer,
                                   const QueryParameters& params, std::string_view missing_query,
                                   bool require_all) const {
  const std::string query = params.Query();
  if (query.empty()) return SendBadRequestError(logger_, writer, missing_query);
  const std::string start = params.First("start");
  if (start.empty()) return SendBadRequestError(logger_, writer, "A start param is required");
  const std::string end = params.First("end");
  if (require_all && end.empty()) {
    return SendBadRequestError(logger_, writer, "An end param is required");
  }
  const std::string step = params.First("step");
  if (require_all && step.empty()) {
    return SendBadRequestError(logger_, writer, "A step param is required");
  }
  const std::string* caller = MetricsQueryCaller(request);
  // Must precede the store call, which dereferences caller to fill in the scope value.
  if (caller == nullptr) return AuthorizationMiddleware::Forbid(writer);
  RequestCallContext ctx(request);
  SendQueryAnswer(
      logger_, writer,
      metrics_dao_->QueryRange(ctx.get(), query, start, end, step, kUserScopeLabel, *caller));
}

void RestEndpoint::streamMetricsQuery(http::Request& request, http::ResponseWriter& writer) const {
  const std::string query(request.QueryValue("query"));
  logger_.Trace("streamMetricsQuery()", {{"query", query}});
  // Unlike in the single-answer handlers, the caller is checked first here: a request without an
  // identity is refused before the store or the query is looked at.
  const std::string* found = MetricsQueryCaller(request);
  if (found == nullptr) return AuthorizationMiddleware::Forbid(writer);
  // A copy of the identifier, since the load reads it again for every line of the stream.
  const std::string caller = *found;
  RequestCallContext ctx(request);
  // Captures by reference, which holds because RunMetricsStream returns only when the stream is
  // over, while ctx, query and caller are still in scope. The load may run on a pool thread while
  // this fiber is parked. It can use metrics_dao_ untested because RunMetricsStream answers a null
  // store before any load.
  auto load = [&]() -> absl::StatusOr<nlohmann::json> {
    absl::StatusOr<dao::QueryValue> value =
        metrics_dao_->Query(ctx.get(), query, "", kUserScopeLabel, caller);
    if (!value.ok()) return value.status();
    absl::StatusOr<std::string> text = QueryAnswerText(*value);
    if (!text.ok()) return text.status();
    // The stream writes JSON values; the answer's text reads back as the same value.
    return nlohmann::json::parse(*text);
  };
  RunMetricsStream(
      {
          .metrics_store = metrics_dao_,
          .timers = timers_,
          .slots = metric_stream_slots_,
          .logger = logger_,
          .load_failure_message = "Failed retrieving metrics",
          .load = load,
          .before_period =
              [&] {
                // Runs after the store check and before the duration is parsed, so an empty query
                // with a bad duration gets this message. Returning false tells RunMetricsStream
                // that the answer is already sent.
                if (!query.empty()) return true;
                SendBadRequestError(logger_, writer, "A query param is required");
                return false;
              },
          .failure_document = true,
      },
      request, writer);
}

}  // namespace vornal::restendpoint
