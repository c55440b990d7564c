#ifndef VORNAL_CMD_API_RESTENDPOINT_METRICS_QUERY_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRICS_QUERY_H_

// PromQL queries on behalf of a caller: every series a query reads is confined to the
// caller's own, those carrying this label with the caller's identifier.

namespace vornal::restendpoint {

// The label of every stored series that names the user it belongs to.
inline constexpr char kUserScopeLabel[] = "vornal_userId";

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRICS_QUERY_H_
