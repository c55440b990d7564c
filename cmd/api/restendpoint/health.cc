#include "absl/time/time.h"
#include "cmd/api/restendpoint/health_probe.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// How long each store check of the health route may take.
constexpr absl::Duration kHealthCheckDeadline = absl::Seconds(2);

void HealthFailure(const log::Logger& logger, http::ResponseWriter& writer, std::string_view text) {
  logger.Error(text);
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(500);
  (void)writer.Write(text);
}

}  // namespace

void RestEndpoint::getHealth(http::Request&, http::ResponseWriter& writer) const {
  logger_.Trace("getHealth()");
  // A store that hangs is as unresponsive as one that fails; the route answers in time either
  // way.
  if (!redis_health_->Check(kHealthCheckDeadline).ok()) {
    HealthFailure(logger_, writer, "Health check failed; Redis is unresponsive");
    return;
  }
  if (!mongo_health_->Check(kHealthCheckDeadline).ok()) {
    HealthFailure(logger_, writer, "Health check failed; Mongo is unresponsive");
    return;
  }
  writer.WriteHeader(200);
}

}  // namespace vornal::restendpoint
