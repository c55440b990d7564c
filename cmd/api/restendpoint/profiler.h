#ifndef VORNAL_CMD_API_RESTENDPOINT_PROFILER_H_
#define VORNAL_CMD_API_RESTENDPOINT_PROFILER_H_

#include <string>
#include <vector>

#include "internal/http/handler.h"

namespace vornal::http {
class Router;
}  // namespace vornal::http

namespace vornal::restendpoint {

class AuthorizationMiddleware;

// The process's command line as "/debug/pprof/cmdline" shows it: every value of a secret
// option replaced by "***" and credentials of URL options removed, as the settings dump shows
// them.
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args);

// Mounts the profiler pages on `router` for every method, behind `gate` and then only for the
// administrator (others get the gate's 403): "/debug/pprof/" (an index), "cmdline",
// "profile?seconds=N" (a CPU profile in pprof format, default 30 s, at most 300, one at a
// time), "symbol" (the pprof symbol protocol), "trace" (501: there are no execution traces)
// and "/debug/pprof/{cmd}" ("heap": a heap sample).
void MountProfiler(http::Router& router, const AuthorizationMiddleware& gate);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_PROFILER_H_
