#ifndef VORNAL_CMD_API_RESTENDPOINT_METRICS_QUERY_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRICS_QUERY_H_

// PromQL queries on behalf of a caller: every series a query reads is confined to the
// caller's own, those carrying this label with the caller's identifier.

#include <string>

namespace vornal::http {
class Request;
}  // namespace vornal::http

namespace vornal::restendpoint {

// The label of every stored series that names the user it belongs to.
inline constexpr char kUserScopeLabel[] = "vornal_userId";

// The caller whose series a query of `request` reads; null when the request carries no
// identity, none or an empty one. An empty caller is refused as the gate refuses a request
// without credentials: as a scope value it would match every series without the label (those
// of every tenant's group- and team-owned devices).
const std::string* MetricsQueryCaller(const http::Request& request);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRICS_QUERY_H_
