#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/net/request.h"
#include "internal/net/response_writer.h"

namespace vornal::restendpoint {
namespace {

void HealthFailure(const log::Logger& logger, net::ResponseWriter& writer, std::string_view text) {
  logger.Error(text);
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(500);
  (void)writer.Write(text);
}

}  // namespace

void RestEndpoint::getHealth(net::Request&, net::ResponseWriter& writer) const {
  logger_.Trace("getHealth()");
  // The error statistics section is the smallest INFO answer that still proves the server
  // serves commands.
  if (!redis_client_.Info("errorstats").ok()) {
    HealthFailure(logger_, writer, "Health check failed; Redis is unresponsive");
    return;
  }
  if (!mongo_database_.RunCommand(mongo::Document{{"ping", 1}}).ok()) {
    HealthFailure(logger_, writer, "Health check failed; Mongo is unresponsive");
    return;
  }
  writer.WriteHeader(200);
}

}  // namespace vornal::restendpoint
