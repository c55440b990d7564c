/*
 * Picks the handler for a request and runs it inside the middleware of the routers above it.
 * Routes are tried in registration order against the whole path, sub-routers by recursion, and the
 * first full match wins; failing that, the answer comes from a not-found handler, a 405 or the
 * built-in 404. Registration has to be finished before the first request, because the middleware
 * chains and the long-lived index are each built once, on first use, and then kept.
 */
#include "internal/http/router.h"

#include <algorithm>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/url.h"

namespace vornal::http {

// Result of one search, shared by the whole recursion into sub-routers. The pointers lead into the
// router's own routes, so the router must outlive it. A match found later leaves method_mismatch
// set, so the flag calls for a 405 only when MatchRequest returned false.
struct Router::Match {
  const Handler* handler = nullptr;
  const Route* route = nullptr;
  // True when `handler` is a not-found handler, which no middleware wraps.
  bool not_found = false;
  // Some route's path matched, but not its method.
  bool method_mismatch = false;
  std::vector<std::pair<std::string, std::string>> vars;
};

// Splits a template at each slash: "/v1/chasses/{id}" gives the literals "v1" and "chasses" and
// the variable "id". A trailing slash adds an empty last literal, so "/a/" and "/a" are different
// templates. The other kinds keep no segments and are compared as text.
Route::Route(Kind kind, std::string full_template)
    : kind_(kind), template_(std::move(full_template)) {
  if (kind_ != Kind::kTemplate) return;
  std::string_view rest = template_;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  } else {
    // A template that does not begin with "/" never matches a request path.
    segments_.push_back(Segment{std::string(1, '\0'), false});
  }
  while (true) {
    size_t slash = rest.find('/');
    std::string_view text = rest.substr(0, slash);
    // A variable needs a name: "{}" has size 2 and stays a literal.
    if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
      segments_.push_back(Segment{std::string(text.substr(1, text.size() - 2)), true});
    } else {
      segments_.push_back(Segment{std::string(text), false});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

Route::~Route() = default;

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

// Conditions add up: MatchRequest wants every one of them to equal the first value of its header.
Route& Route::Header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Router::Router() = default;
Router::~Router() = default;

Route& Router::Handle(std::string_view path, Handler handler) {
  auto route =
      std::unique_ptr<Route>(new Route(Route::Kind::kTemplate, prefix_ + std::string(path)));
  route->handler_ = std::move(handler);
  routes_.push_back(std::move(route));
  // The route sits behind a unique_ptr, so this reference stays valid while routes_ grows.
  return *routes_.back();
}

Route& Router::HandlePrefix(std::string_view prefix, Handler handler) {
  auto route =
      std::unique_ptr<Route>(new Route(Route::Kind::kPrefix, prefix_ + std::string(prefix)));
  route->handler_ = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router& Router::PathPrefix(std::string_view prefix) {
  auto route =
      std::unique_ptr<Route>(new Route(Route::Kind::kSubRouter, prefix_ + std::string(prefix)));
  route->sub_router_ = std::make_unique<Router>();
  // Routes of the sub-router thus store complete templates: "/chasses/{id}" added under "/v1"
  // becomes "/v1/chasses/{id}", and matching passes the path down uncut.
  route->sub_router_->prefix_ = route->template_;
  Router& sub = *route->sub_router_;
  routes_.push_back(std::move(route));
  return sub;
}

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::SetNotFoundHandler(Handler handler) { not_found_ = std::move(handler); }

bool Router::MatchRequest(const Request& request, std::string_view path, Match& match) const {
  for (const std::unique_ptr<Route>& owned : routes_) {
    const Route& route = *owned;
    std::vector<std::pair<std::string, std::string>> vars;
    if (route.kind_ == Route::Kind::kTemplate) {
      // Walk the template's segments over the path's.
      if (path.empty() || path.front() != '/') continue;
      std::string_view rest = path.substr(1);
      bool ok = true;
      for (size_t i = 0; i < route.segments_.size(); ++i) {
        size_t slash = rest.find('/');
        bool last_in_path = slash == std::string_view::npos;
        bool last_in_template = i + 1 == route.segments_.size();
        // Path and template must end at the same segment. "/a/{id}" rejects "/a" at i = 0, where
        // only the path is at its last segment, and "/a/7/x" at i = 1, where only the template is.
        if (last_in_path != last_in_template) {
          ok = false;
          break;
        }
        std::string_view segment = rest.substr(0, slash);
        const Route::Segment& want = route.segments_[i];
        if (want.is_var) {
          if (segment.empty()) {
            ok = false;
            break;
          }
          vars.emplace_back(want.text, std::string(segment));
        } else if (segment != want.text) {
          ok = false;
          break;
        }
        if (!last_in_path) rest.remove_prefix(slash + 1);
      }
      if (!ok) continue;
    } else if (path.substr(0, route.template_.size()) != route.template_) {
      continue;
    }

    if (route.kind_ == Route::Kind::kSubRouter) {
      // A sub-router without a match lets the search go on, though a method mismatch it met stays
      // noted. One with its own not-found handler can end the search here, before later routes are
      // tried.
      if (route.sub_router_->MatchRequest(request, path, match)) return true;
      continue;
    }
    // Checked before the method, so a route whose header conditions fail never leads to a 405.
    bool headers_ok = std::all_of(
        route.headers_.begin(), route.headers_.end(),
        [&request](const auto& want) { return request.Header(want.first) == want.second; });
    if (!headers_ok) continue;
    if (!route.methods_.empty() && std::find(route.methods_.begin(), route.methods_.end(),
                                             request.Method()) == route.methods_.end()) {
      // Only noted, since a later route may take the same path with this method.
      match.method_mismatch = true;
      continue;
    }
    // Taking the address works even before Build has filled chained_, which lets the two route
    // predicates match without it.
    match.handler = &route.chained_;
    match.route = &route;
    match.vars = std::move(vars);
    return true;
  }
  // After a method mismatch the not-found handler stays out, so that ServeHttp can answer 405.
  if (not_found_ && !match.method_mismatch) {
    match.handler = &not_found_;
    match.not_found = true;
    return true;
  }
  return false;
}

void Router::Build() const {
  // Each route's handler gets the middleware of every router from this one
  // down to the route's own, the first added outermost.
  struct Walker {
    static void Walk(const Router& router, std::vector<const Middleware*>& chain) {
      size_t mark = chain.size();
      for (const Middleware& m : router.middleware_) chain.push_back(&m);
      for (const std::unique_ptr<Route>& route : router.routes_) {
        if (route->kind_ == Route::Kind::kSubRouter) {
          Walk(*route->sub_router_, chain);
          continue;
        }
        Handler handler = route->handler_;
        // Wraps from the inside out: with A added before B, the result is A(B(handler)).
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
          handler = (**it)(std::move(handler));
        route->chained_ = std::move(handler);
      }
      // Drops this router's middleware again, so that sibling routers do not inherit it.
      chain.resize(mark);
    }
  };
  std::vector<const Middleware*> chain;
  Walker::Walk(*this, chain);
}

void Router::ServeHttp(Request& request, ResponseWriter& writer) const {
  std::call_once(built_, [this]() { Build(); });
  const std::string& path = request.Path();
  if (!path.empty() && path.front() == '/' && request.Method() != "CONNECT") {
    std::string cleaned = CleanPath(path);
    if (cleaned != path) {
      // Path() is decoded and has to be escaped again, while the query is appended as sent. The
      // redirect precedes matching, so no middleware sees it.
      std::string location = EscapePath(cleaned);
      if (!request.RawQuery().empty()) {
        location.push_back('?');
        location.append(request.RawQuery());
      }
      writer.Header().Set("Location", std::move(location));
      writer.WriteHeader(301);
      return;
    }
  }
  Match match;
  if (MatchRequest(request, path, match)) {
    if (!match.not_found) {
      // Must come before the handler runs, which reads both from the request.
      request.SetPathVars(std::move(match.vars));
      request.SetRouteTemplate(match.route->template_);
    }
    (*match.handler)(request, writer);
    return;
  }
  if (match.method_mismatch) {
    writer.WriteHeader(405);
    return;
  }
  NotFound(request, writer);
}

bool Router::RouteIsNonBlocking(const Request& request) const {
  Match match;
  return MatchRequest(request, request.Path(), match) && !match.not_found &&
         match.route->non_blocking_;
}

// The returned function holds a plain pointer to this router, which must outlive it;
// AsLongLivedRoute and AsHandler do the same.
NonBlockingRoute Router::AsNonBlockingRoute() const {
  return [this](const Request& request) { return RouteIsNonBlocking(request); };
}

// Collects the last segment of each long-lived route as a cheap filter. An empty entry, as for a
// prefix or a final variable, lets every path through to the full match.
void Router::IndexLongLived() const {
  struct Walker {
    static void Walk(const Router& router, std::vector<std::string>& tails) {
      for (const std::unique_ptr<Route>& route : router.routes_) {
        if (route->kind_ == Route::Kind::kSubRouter) {
          Walk(*route->sub_router_, tails);
          continue;
        }
        if (!route->long_lived_) continue;
        if (route->kind_ == Route::Kind::kTemplate && !route->segments_.empty() &&
            !route->segments_.back().is_var) {
          tails.push_back(route->segments_.back().text);
        } else {
          tails.emplace_back();
        }
      }
    }
  };
  Walker::Walk(*this, long_lived_tails_);
}

bool Router::RouteIsLongLived(const Request& request) const {
  std::call_once(long_lived_indexed_, [this]() { IndexLongLived(); });
  if (long_lived_tails_.empty()) return false;
  const std::string& path = request.Path();
  // "/v1/watch" gives "watch". Without a slash, npos + 1 wraps to 0 and the whole path is the
  // tail.
  const std::string_view tail = std::string_view(path).substr(path.rfind('/') + 1);
  bool may_match = false;
  for (const std::string& t : long_lived_tails_) {
    if (t.empty() || t == tail) {
      may_match = true;
      break;
    }
  }
  if (!may_match) return false;
  Match match;
  // The tail can only rule a path out; an equal tail may still belong to another route.
  return MatchRequest(request, path, match) && !match.not_found && match.route->long_lived_;
}

LongLivedRoute Router::AsLongLivedRoute() const {
  return [this](const Request& request) { return RouteIsLongLived(request); };
}

Handler Router::AsHandler() const {
  return [this](Request& request, ResponseWriter& writer) { ServeHttp(request, writer); };
}

void NotFound(Request& request, ResponseWriter& writer) {
  (void)request;
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  // Has to precede Write, which would otherwise settle the status at 200.
  writer.WriteHeader(404);
  (void)writer.Write("404 page not found\n");
}

}  // namespace vornal::http
