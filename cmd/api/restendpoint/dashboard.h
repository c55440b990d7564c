#ifndef VORNAL_CMD_API_RESTENDPOINT_DASHBOARD_H_
#define VORNAL_CMD_API_RESTENDPOINT_DASHBOARD_H_

#include "cmd/api/storage/model/dashboard.h"

namespace vornal::restendpoint {

// A new record of the built-in dashboard "1": the rows "Status", "Performance" and "Capacity"
// with their panels. Each query is a placeholder ("{{$name}}") that the client gives its
// meaning; the server evaluates none of them.
model::Dashboard getDashboard1();

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_DASHBOARD_H_
