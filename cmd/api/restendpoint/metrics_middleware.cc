/*
 * Times a request around the wrapped handler and records the seconds in a histogram labelled with
 * the route. The handler that Middleware returns keeps its own copy of the family pointer, so it
 * depends on the registry staying alive, not on the RequestDurationMetrics object.
 */
#include "cmd/api/restendpoint/metrics_middleware.h"

#include <chrono>
#include <utility>

#include "cmd/api/restendpoint/credential_checks.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  // Upper bounds in seconds; a request of 0.03 s is first counted under 0.05. Never deleted, so
  // requests still running at process exit can read it.
  static const auto* buckets = new prometheus::Histogram::BucketBoundaries{
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return *buckets;
}

}  // namespace

RequestDurationMetrics::RequestDurationMetrics(prometheus::Registry& registry)
    : family_(&prometheus::BuildHistogram()
                   .Name("http_request_duration_secs")
                   .Help("HTTP request duration (secs)")
                   .Register(registry)) {}

http::Handler RequestDurationMetrics::Middleware(http::Handler next) const {
  return [family = family_, next = std::move(next)](http::Request& request,
                                                    http::ResponseWriter& writer) {
    // The gate's look-up may have begun on the I/O thread before this task.
    const auto start =
        CredentialChecks::PrefetchStart(request).value_or(std::chrono::steady_clock::now());
    next(request, writer);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Add returns the existing histogram when the label was seen before. Using the template rather
    // than the actual path keeps one series per route, not one per id.
    family->Add({{"path", request.RouteTemplate()}}, DurationBuckets()).Observe(elapsed.count());
  };
}

}  // namespace vornal::restendpoint
