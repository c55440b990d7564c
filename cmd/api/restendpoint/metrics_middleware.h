#ifndef VORNAL_CMD_API_RESTENDPOINT_METRICS_MIDDLEWARE_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRICS_MIDDLEWARE_H_

#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "internal/http/handler.h"

namespace vornal::restendpoint {

// The histogram "http_request_duration_secs" of every request served by a REST route,
// labelled "path" with the route's template as mounted ("/v1/chasses/{id}"). The time runs
// from before the credential gate until the handler returns, so refused requests count under
// their route. It never fails a request.
class RequestDurationMetrics {
 public:
  // Registers the family in `registry` (the existing one when it is there already).
  explicit RequestDurationMetrics(prometheus::Registry& registry);

  http::Handler Middleware(http::Handler next) const;

 private:
  prometheus::Family<prometheus::Histogram>* family_;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRICS_MIDDLEWARE_H_
