#ifndef VORNAL_INTERNAL_HTTP_ROUTER_H_
#define VORNAL_INTERNAL_HTTP_ROUTER_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/handler.h"

namespace vornal::http {

class Request;
class ResponseWriter;
class Router;

// One route of a Router: a path condition (a template or a plain-text prefix)
// plus optional method and header conditions, served by a handler or by a
// sub-router. Returned by Router so that conditions can be chained:
//   router.Handle("/chasses/{id}", get_chassis).Methods({"GET"});
class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  // Restricts the route to these methods (exact, case-sensitive). A request
  // whose path matches but whose method does not gets 405 unless another
  // route matches.
  Route& Methods(std::vector<std::string> methods);
  // Requires the request header `name` to have exactly `value` (first value).
  Route& Header(std::string name, std::string value);
  // Declares that the handler never blocks nor waits, and neither does the
  // middleware of the routers above it once the request's prefetch came back
  // settled (see NonBlockingRoute): the request may be served on its
  // connection's I/O thread.
  Route& NonBlocking() {
    non_blocking_ = true;
    return *this;
  }

  // Declares that the route opens a long-lived stream (see LongLivedRoute): its handler runs
  // on a fiber.
  Route& LongLived() {
    long_lived_ = true;
    return *this;
  }

  // The path template, joined to the prefixes of the routers above it.
  const std::string& Template() const { return template_; }

 private:
  friend class Router;
  enum class Kind { kTemplate, kPrefix, kSubRouter };
  struct Segment {
    std::string text;  // literal text, or the variable's name
    bool is_var = false;
  };

  Route(Kind kind, std::string full_template);

  Kind kind_;
  std::string template_;
  std::vector<Segment> segments_;  // kTemplate only
  std::vector<std::string> methods_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Handler handler_;
  bool non_blocking_ = false;
  bool long_lived_ = false;
  std::unique_ptr<Router> sub_router_;
  // handler_ wrapped in the owning router's middleware; built on first use.
  Handler chained_;
};

// An HTTP router in the manner of Go's gorilla/mux: routes are tried in the
// order added; the first whose conditions all hold serves the request.
//
// - Handle(path): a template whose "{name}" segments each match one non-empty
//   path segment (the decoded text, read with Request::PathVar("name"));
//   other segments match literally. "/a/" and "/a" are different paths.
//   Matching runs on the decoded path, so "%2F" separates segments.
// - HandlePrefix(prefix) and PathPrefix(prefix): every path that begins with
//   the text `prefix` (not a segment boundary).
// - A sub-router (PathPrefix) has its own routes (their templates joined to
//   its prefix), its own middleware, applied only when one of its routes
//   matched, and optionally its own not-found handler.
// - When no route matches but some route's path matched with another method
//   (or failed a header condition beside such a route), the answer is 405
//   with no body; when nothing matched, the nearest not-found handler
//   answers, at the root 404 "404 page not found\n" in plain text.
// - At the root, a path that is not in clean form ("//", "." or ".."
//   segments) is answered with 301 to the cleaned path, query kept.
//
// Thread safety: a router is filled during start-up, before it serves its
// first request, and only read afterwards; serving is then safe from any
// number of threads. Adding routes or middleware while serving is not.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for the path template `path`, joined to this router's
  // prefix ("" under the prefix "/redfish" is "/redfish" itself).
  Route& Handle(std::string_view path, Handler handler);
  // Adds a route for every path that begins with `prefix` (joined to this
  // router's prefix).
  Route& HandlePrefix(std::string_view prefix, Handler handler);
  // Adds a sub-router for every path that begins with `prefix` (joined to
  // this router's prefix) and returns it; this router owns it.
  Router& PathPrefix(std::string_view prefix);

  // Adds a middleware; the one added first is the outermost. It wraps only
  // requests that matched one of this router's routes.
  void Use(Middleware middleware);
  // Answers requests under this router that match no route (instead of the
  // answer of the router above, or the root's 404).
  void SetNotFoundHandler(Handler handler);

  // Serves a request as the root router.
  void ServeHttp(Request& request, ResponseWriter& writer) const;
  // A Handler that serves through this router, which must outlive it.
  Handler AsHandler() const;
  // Whether the route that serves `request` was declared NonBlocking.
  bool RouteIsNonBlocking(const Request& request) const;
  // RouteIsNonBlocking for the server of AsHandler; the router must outlive it.
  NonBlockingRoute AsNonBlockingRoute() const;
  // Whether the route that serves `request` was declared LongLived. Cheap for every other
  // request: only a path whose last segment is that of a long-lived template is matched.
  bool RouteIsLongLived(const Request& request) const;
  // RouteIsLongLived for the server of AsHandler; the router must outlive it.
  LongLivedRoute AsLongLivedRoute() const;

 private:
  struct Match;

  // Tries this router's routes; fills `match` and returns true when a route
  // (or this router's not-found handler) takes the request.
  bool MatchRequest(const Request& request, std::string_view path, Match& match) const;
  // Wraps every route handler in the middleware chain, once.
  void Build() const;
  // Collects the last segments of the long-lived routes' templates, once.
  void IndexLongLived() const;

  std::string prefix_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
  mutable std::once_flag built_;
  mutable std::once_flag long_lived_indexed_;
  // The last segments of the long-lived templates; "" for one that ends in a variable (or a
  // prefix route), which every path may match.
  mutable std::vector<std::string> long_lived_tails_;
};

// The root router's answer for an unknown path: 404 "404 page not found\n",
// text/plain; charset=utf-8, X-Content-Type-Options: nosniff.
void NotFound(Request& request, ResponseWriter& writer);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_ROUTER_H_
