/*
 * Builds and runs the HTTP front of the Prometheus query API and holds the answer helpers that its
 * handlers share. New registers the routes first and then opens the plain listener and, if
 * configured, the TLS one; both servers use the same router. A request passes the gate, then a
 * handler that checks for a metrics store, gathers parameters and calls the store, and it leaves
 * through sendData or sendError. The handlers and the router's callbacks hold a bare pointer to
 * the endpoint, so the servers must be stopped before it is destroyed.
 */
#include "cmd/api/prometheusendpoint/prometheus_endpoint.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "internal/http/listener.h"
#include "internal/http/logged_path.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/url.h"
#include "internal/sched/worker_pool.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace vornal::prometheusendpoint {
namespace {

// The error when `path` does not exist; OK otherwise (a file that exists but cannot be read
// fails when TLS starts serving).
absl::Status MissingFileError(const std::string& path) {
  struct stat info;
  // Only ENOENT counts as missing. Any other stat failure, such as a directory that may not be
  // searched (EACCES), is reported as OK here and left for the TLS server to run into.
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) return absl::OkStatus();
  return absl::NotFoundError(absl::StrCat("stat ", path, ": no such file or directory"));
}

// Logs how a serve loop ended, unless it ended by the server's shutdown.
http::HttpServer::DoneCallback LogServeEnd(const log::Logger& logger, const char* message) {
  // The callback may run long after this function has returned, so it holds its own copy of the
  // logger. The message is kept as a bare pointer and must therefore be a string literal or live
  // as long.
  return [logger, message](absl::Status status) {
    if (!http::HttpServer::IsServerClosed(status)) logger.Error(message, {{"error", status}});
  };
}

// The label name of a raw path "/api/v1/label/<name>/values" whose one segment holds an
// encoded "/" ("a%2Fb"), decoded; nullopt for any other path.
std::optional<std::string> EncodedLabelName(std::string_view raw_path) {
  constexpr std::string_view kPrefix = "/api/v1/label/";
  constexpr std::string_view kSuffix = "/values";
  // The size test comes first because prefix and suffix can overlap. "/api/v1/label/values" has 20
  // characters and passes both comparisons, yet prefix and suffix need 14 + 7 = 21, so the length
  // computed below would wrap around. Using <= also turns away the empty name in
  // "/api/v1/label//values".
  if (raw_path.size() <= kPrefix.size() + kSuffix.size() ||
      raw_path.substr(0, kPrefix.size()) != kPrefix ||
      raw_path.substr(raw_path.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  // For "/api/v1/label/a%2Fb/values", 26 characters long, this takes 26 - 14 - 7 = 5 characters
  // from offset 14: "a%2Fb".
  const std::string_view segment =
      raw_path.substr(kPrefix.size(), raw_path.size() - kPrefix.size() - kSuffix.size());
  // A literal slash means more than one segment, which is a different path and not a label name.
  // The test must precede decoding, since afterwards an encoded slash looks the same.
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  // In a path "+" is an ordinary character; it stands for a space only in form and query encoding.
  return http::PercentDecode(segment, /*plus_is_space=*/false);
}

}  // namespace

PrometheusEndpoint::PrometheusEndpoint(const restendpoint::AuthorizationMiddleware& gate,
                                       dao::MetricsDAO* metrics_dao)
    : gate_(gate),
      metrics_dao_(metrics_dao),
      logger_(log::WithField("component", "PrometheusEndpoint")) {}

PrometheusEndpoint::~PrometheusEndpoint() {
  // The servers' handlers borrow this endpoint: end them before it goes.
  const absl::Time now = absl::Now();
  // Either pointer may be null: the TLS server exists only when both files are set. The deadline
  // is the present moment, so requests still running get no grace period. This is also where the
  // TLS server ends, since Shutdown leaves it alone.
  if (tls_server_ != nullptr) (void)tls_server_->Shutdown(now);
  if (server_ != nullptr) (void)server_->Shutdown(now);
}

std::unique_ptr<PrometheusEndpoint> PrometheusEndpoint::New(
    const restendpoint::AuthorizationMiddleware& gate, dao::MetricsDAO* metrics_dao,
    sched::WorkerPool& pool, http::HttpServer::Options options) {
  // The endpoint lives on the heap from the start because registerRoutes stores its address in the
  // handlers; moving the object afterwards would leave them pointing at the old place.
  std::unique_ptr<PrometheusEndpoint> endpoint(new PrometheusEndpoint(gate, metrics_dao));
  // Routes and the not-found handler must be in place before listen, which starts serving and
  // after which the router is only read.
  endpoint->registerRoutes();
  endpoint->listen(pool, options);
  return endpoint;
}

http::Handler PrometheusEndpoint::bind(void (PrometheusEndpoint::*method)(http::Request&,
                                                                          http::ResponseWriter&)
                                           const) {
  // Captures the bare pointer, not a share of ownership, so a handler must not be called once the
  // endpoint is gone.
  return [this, method](http::Request& request, http::ResponseWriter& writer) {
    (this->*method)(request, writer);
  };
}

void PrometheusEndpoint::registerRoutes() {
  router_.Use([this](http::Handler next) { return gate_.Middleware(std::move(next)); });
  router_.Handle("/api/v1/label/{label}/values", bind(&PrometheusEndpoint::getLabelValues))
      .Methods({"GET"});
  router_.Handle("/api/v1/label/{label}/values", bind(&PrometheusEndpoint::postLabelValues))
      .Methods({"POST"});
  router_.Handle("/api/v1/labels", bind(&PrometheusEndpoint::getLabelNames)).Methods({"GET"});
  router_.Handle("/api/v1/labels", bind(&PrometheusEndpoint::postLabelNames)).Methods({"POST"});
  router_.Handle("/api/v1/query", bind(&PrometheusEndpoint::getQuery)).Methods({"GET"});
  router_.Handle("/api/v1/query", bind(&PrometheusEndpoint::postQuery)).Methods({"POST"});
  router_.Handle("/api/v1/query_range", bind(&PrometheusEndpoint::getQueryRange)).Methods({"GET"});
  router_.Handle("/api/v1/query_range", bind(&PrometheusEndpoint::postQueryRange))
      .Methods({"POST"});
  router_.Handle("/api/v1/series", bind(&PrometheusEndpoint::getSeries)).Methods({"GET"});
  router_.Handle("/api/v1/series", bind(&PrometheusEndpoint::postSeries)).Methods({"POST"});
  // The not-found handler calls these directly and not as routes, so each is wrapped in the gate
  // by hand. Pointing it at the bare methods would skip the credential check for names with an
  // encoded slash.
  gated_get_label_values_ = gate_.Middleware(bind(&PrometheusEndpoint::getLabelValues));
  gated_post_label_values_ = gate_.Middleware(bind(&PrometheusEndpoint::postLabelValues));
  router_.SetNotFoundHandler([this](http::Request& request, http::ResponseWriter& writer) {
    // The router matches decoded paths, so a label name holding an encoded "/" matches no
    // route, though it is one segment of the path as sent.
    if (std::optional<std::string> label = EncodedLabelName(request.RawPath())) {
      // Stands in for the router's own matching: the label handlers read the name from the path
      // variable "label" and need it set before they run.
      request.SetPathVars({{"label", *std::move(label)}});
      if (request.Method() == "GET") return gated_get_label_values_(request, writer);
      if (request.Method() == "POST") return gated_post_label_values_(request, writer);
      // The path names a known resource, so another method gets 405 and not the 404 of an unknown
      // path.
      writer.WriteHeader(405);
      return;
    }
    logger_.Warn("Request for unsupported route", {{"path", http::LoggedPath(request.Path())}});
    writer.WriteHeader(404);
  });
}

void PrometheusEndpoint::listen(sched::WorkerPool& pool, const http::HttpServer::Options& options) {
  // The plain listener speaks HTTP/1.1 only, as Prometheus clients do.
  http::HttpServer::Options plain_options = options;
  // Changed on a copy, so the TLS server below still receives the options as the caller gave them.
  plain_options.cleartext_http2 = false;
  server_ = std::make_unique<http::HttpServer>(router_.AsHandler(), pool, plain_options);
  absl::StatusOr<std::unique_ptr<http::Listener>> listener =
      http::newListener(settings::GetUint16("prometheus-port"));
  if (!listener.ok()) logger_.Fatal("Failed listening", {{"error", listener.status()}});
  // The port is read back from the listener, not from the settings, and before the listener is
  // moved into the server.
  port_ = (*listener)->Port();
  logger_.Infof("Listening for Prometheus via http on port %d", port_);
  // Two ways to fail: a server that can't start reports it in the returned status, one that stops
  // later reports through the callback. Both are only logged and the process goes on, unlike a
  // failure to listen.
  if (absl::Status status = server_->Serve(*std::move(listener),
                                           LogServeEnd(logger_, "Failed serving http connections"));
      !status.ok()) {
    logger_.Error("Failed serving http connections", {{"error", status}});
  }

  const std::string cert_file = settings::GetString("tls-crt");
  const std::string key_file = settings::GetString("tls-key");
  // Each file is checked on its own, before the test that both are set, so a wrong path ends the
  // process even when the other setting is empty. By this time the plain server has already been
  // started.
  if (!cert_file.empty()) {
    if (absl::Status missing = MissingFileError(cert_file); !missing.ok()) {
      logger_.Fatal(absl::StrFormat("Non-existent TLS cert file: %s", cert_file),
                    {{"error", missing}});
    }
  }
  if (!key_file.empty()) {
    if (absl::Status missing = MissingFileError(key_file); !missing.ok()) {
      logger_.Fatal(absl::StrFormat("Non-existent TLS key file: %s", key_file),
                    {{"error", missing}});
    }
  }
  // TLS needs both files. With one or none, the endpoint stays with plain HTTP, and tls_port_
  // stays 0.
  if (cert_file.empty() || key_file.empty()) return;

  absl::StatusOr<std::unique_ptr<http::Listener>> tls_listener =
      http::newListener(settings::GetUint16("prometheus-tls-port"));
  if (!tls_listener.ok()) logger_.Fatal("Failed listening", {{"error", tls_listener.status()}});
  tls_port_ = (*tls_listener)->Port();
  logger_.Infof("Listening for Prometheus via http+tls on port %d", tls_port_);
  tls_server_ = std::make_unique<http::HttpServer>(router_.AsHandler(), pool, options);
  if (absl::Status status = tls_server_->ServeTls(
          *std::move(tls_listener), http::TlsFiles{.cert_file = cert_file, .key_file = key_file},
          LogServeEnd(logger_, "Failed serving http+tls connections"));
      !status.ok()) {
    logger_.Error("Failed serving http+tls connections", {{"error", status}});
  }
}

// Relies on server_ having been set by listen, which New runs before it hands out the endpoint.
void PrometheusEndpoint::Shutdown(absl::Time deadline) {
  // The server closes its listener as it stops accepting.
  (void)server_->Shutdown(deadline);
  logger_.Info("Prometheus endpoint shutdown");
}

// The handlers call this before anything else, which is what lets the serve methods use
// metrics_dao_ without a null check. A new handler has to do the same.
bool PrometheusEndpoint::haveStore(http::ResponseWriter& writer) const {
  if (metrics_dao_ != nullptr) return true;
  sendError(writer, 503, "Service Unavailable", "No metrics store is defined");
  return false;
}

bool PrometheusEndpoint::readForm(http::Request& request, http::ResponseWriter& writer,
                                  restendpoint::QueryParameters& params) const {
  // The output is assigned only after a successful parse. The parser's own message goes to the
  // log, while the client gets a fixed text.
  absl::StatusOr<restendpoint::QueryParameters> form =
      restendpoint::QueryParameters::FromForm(request);
  if (!form.ok()) {
    logger_.Error("Failed parsing form", {{"error", form.status()}});
    sendError(writer, 500, "Internal Error", "An internal error has occurred");
    return false;
  }
  params = *std::move(form);
  return true;
}

// Expects finished JSON, since the text is placed into the success document as it is. Headers must
// be set before WriteHeader, and once the status is out a failed write can only be logged.
void PrometheusEndpoint::sendData(http::ResponseWriter& writer, std::string_view data_json) const {
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(200);
  if (absl::Status sent = writer.Write(restendpoint::SuccessDocument(data_json)); !sent.ok()) {
    logger_.Error("Error encoding response", {{"error", sent}});
  }
}

void PrometheusEndpoint::sendError(http::ResponseWriter& writer, int status,
                                   std::string_view error_type, std::string_view error) const {
  // Without a store, for example, the body is {"error":"No metrics store is
  // defined","errorType":"Service Unavailable","status":"error"} and a newline. The "status"
  // member is that fixed word; the numeric code appears only in the HTTP status.
  json::Writer body;
  body.BeginObject();
  body.Key("error");
  body.String(error);
  body.Key("errorType");
  body.String(error_type);
  body.Key("status");
  body.String("error");
  body.EndObject();
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(status);
  if (absl::Status sent = writer.Write(body.text() + "\n"); !sent.ok()) {
    logger_.Error("Error encoding response", {{"error", sent}});
  }
}

// The message and the cause are for the log alone. The client sees the same text for every
// internal failure, so store details don't reach it.
void PrometheusEndpoint::sendInternalError(http::ResponseWriter& writer, std::string_view message,
                                           const absl::Status& error) const {
  logger_.Error(message, {{"error", error}});
  sendError(writer, 500, "Internal Error", "An internal error has occurred");
}

}  // namespace vornal::prometheusendpoint
