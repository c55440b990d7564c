/*
 * Drives a Router with requests built in memory, without a socket, and checks what it answers.
 * Serve passes one request through ServeHttp into a RecordingWriter and copies the outcome into an
 * Answer. Named handlers and Mark middleware write their own names into the body, so a single
 * string shows which route ran, with which variables and inside which middleware. The TEST_F cases
 * share one tree of routes; the others build small routers of their own.
 */
#include "internal/http/router.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::http {
namespace {

// Keeps what a handler answered.
class RecordingWriter : public ResponseWriter {
 public:
  std::string body;
  int sent_status = 0;

 protected:
  absl::Status SendToPeer(std::string_view data, bool last) override {
    (void)last;
    // A response may arrive in several sends; the status is kept from the first, and 0 afterwards
    // means that nothing was sent.
    if (sent_status == 0) sent_status = status();
    body.append(data);
    return absl::OkStatus();
  }
};

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string content_type;
  std::string nosniff;
  std::string route_template;
};

Answer Serve(const Router& router, std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.SetMethod(std::move(method));
  EXPECT_TRUE(request.SetTarget(std::move(target)).ok());
  for (auto& [name, value] : headers) request.MutableHeaders().Add(name, value);
  RecordingWriter writer;
  router.ServeHttp(request, writer);
  // ServeHttp is followed by Finish just as in ServerCore::Serve. Status and body are read only
  // after it, so that they include what the end of the response sends.
  EXPECT_TRUE(writer.Finish().ok());
  // Values go to Answer's fields by position. Five of the six are strings, so a swapped pair would
  // compile and show only as odd test failures.
  return Answer{writer.sent_status,
                writer.body,
                std::string(writer.Header().Get("Location")),
                std::string(writer.Header().Get("Content-Type")),
                std::string(writer.Header().Get("X-Content-Type-Options")),
                request.RouteTemplate()};
}

// A handler that answers with its name and the path variables.
Handler Named(std::string name) {
  return [name](Request& request, ResponseWriter& writer) {
    std::string body = name;
    // Variables are appended in the order PathVars gives them: /v1/a/1/b/2 yields "two x=1 y=2",
    // which pins that order as well as the values.
    for (const auto& [var, value] : request.PathVars()) body += " " + var + "=" + value;
    (void)writer.Write(body);
  };
}

// Middleware that appends a mark to the body, before the inner handler's.
Middleware Mark(std::string mark) {
  // The outer function runs when a chain is built and the inner one for each request; the inner
  // copies `mark` and `next`, as it outlives the call that made it.
  return [mark](Handler next) -> Handler {
    return [mark, next](Request& request, ResponseWriter& writer) {
      (void)writer.Write(mark + ">");
      next(request, writer);
    };
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.HandlePrefix("/vornal.user.v1.User", Named("grpc"));
    Router& v1 = router_.PathPrefix("/v1");
    v1.Use(Mark("metrics"));
    v1.Use(Mark("gate"));
    // Two routes share this path and differ in method. A POST fails the first one's condition and
    // goes on to the second; a HEAD fails both and gets 405, because the path itself was known.
    v1.Handle("/chasses", Named("getChasses")).Methods({"GET"});
    v1.Handle("/chasses", Named("postChassis")).Methods({"POST"});
    v1.Handle("/chasses/{id}", Named("getChassis")).Methods({"GET"});
    v1.Handle("/chasses/{id}/metricsStream", Named("stream")).Methods({"GET"});
    v1.Handle("/devices/{id}", Named("getDevice")).Methods({"GET"});
    v1.Handle("/devices/{id}", Named("patchDevice"))
        .Methods({"PATCH"})
        .Header("Content-Type", "application/merge-patch+json");
    v1.Handle("/a/{x}/b/{y}", Named("two")).Methods({"GET"});
    // Writes no body, unlike the root's answer, so an empty 404 in the tests shows that this
    // handler took the request.
    v1.SetNotFoundHandler([](Request&, ResponseWriter& writer) { writer.WriteHeader(404); });

    // Neither this router nor the nested one sets a not-found handler, so GET /redfish/v1, which
    // lacks the slash of the mounted "/", ends in the root's text.
    Router& redfish = router_.PathPrefix("/redfish");
    redfish.Use(Mark("redfish-gate"));
    redfish.Handle("", Named("getRoot")).Methods({"GET"});
    Router& redfish_v1 = redfish.PathPrefix("/v1");
    redfish_v1.Handle("/", Named("getV1Root")).Methods({"GET"});
    redfish_v1.Handle("/Systems/{id}", Named("getV1System")).Methods({"GET"});

    router_.Handle("/debug/pprof/{cmd}", Named("pprof"));
  }

  Router router_;
};

TEST_F(RouterTest, AnswersEachRequestAsMounted) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string route_template;
  };
  // Some results follow from the decoded path: /v1/chasses/a%2Fb becomes /v1/chasses/a/b, one
  // segment too many for {id}. GET /v1x begins with the text "/v1", so the sub-router's empty 404
  // answers it and not the root's. /v1/a//b/2 is redirected although /v1 has a not-found handler
  // that could answer it.
  const Case cases[] = {
      {"prefix route takes every path beginning with its text",
       "POST",
       "/vornal.user.v1.User/Noop",
       {},
       200,
       "grpc",
       "/vornal.user.v1.User"},
      {"prefix is plain text, not a segment",
       "POST",
       "/vornal.user.v1.UserX",
       {},
       200,
       "grpc",
       "/vornal.user.v1.User"},
      {"sub-router route runs its middleware, first added outermost",
       "GET",
       "/v1/chasses",
       {},
       200,
       "metrics>gate>getChasses",
       "/v1/chasses"},
      {"method picks among routes of one path",
       "POST",
       "/v1/chasses",
       {},
       200,
       "metrics>gate>postChassis",
       "/v1/chasses"},
      {"variable takes one segment",
       "GET",
       "/v1/chasses/abc",
       {},
       200,
       "metrics>gate>getChassis id=abc",
       "/v1/chasses/{id}"},
      {"variable is decoded",
       "GET",
       "/v1/chasses/a%20b%21",
       {},
       200,
       "metrics>gate>getChassis id=a b!",
       ""},
      {"an encoded slash separates segments", "GET", "/v1/chasses/a%2Fb", {}, 404, "", ""},
      {"two variables",
       "GET",
       "/v1/a/1/b/2",
       {},
       200,
       "metrics>gate>two x=1 y=2",
       "/v1/a/{x}/b/{y}"},
      {"longer template",
       "GET",
       "/v1/chasses/abc/metricsStream",
       {},
       200,
       "metrics>gate>stream id=abc",
       "/v1/chasses/{id}/metricsStream"},
      {"wrong method on a known path is 405 without middleware",
       "DELETE",
       "/v1/chasses/abc",
       {},
       405,
       "",
       ""},
      {"HEAD is not GET", "HEAD", "/v1/chasses", {}, 405, "", ""},
      {"header condition holds",
       "PATCH",
       "/v1/devices/d1",
       {{"content-type", "application/merge-patch+json"}},
       200,
       "metrics>gate>patchDevice id=d1",
       "/v1/devices/{id}"},
      {"header condition with parameters fails into 405",
       "PATCH",
       "/v1/devices/d1",
       {{"Content-Type", "application/merge-patch+json; charset=utf-8"}},
       405,
       "",
       ""},
      {"unknown path under the sub-router: its not-found, no middleware",
       "GET",
       "/v1/nothing",
       {},
       404,
       "",
       ""},
      {"sub-router prefix alone", "GET", "/v1", {}, 404, "", ""},
      {"trailing slash is another path", "GET", "/v1/chasses/", {}, 404, "", ""},
      {"empty segment is no variable value", "GET", "/v1/a//b/2", {}, 301, "", ""},
      {"sub-router prefix is plain text too", "GET", "/v1x", {}, 404, "", ""},
      {"empty template under a prefix is the prefix itself",
       "GET",
       "/redfish",
       {},
       200,
       "redfish-gate>getRoot",
       "/redfish"},
      {"nested sub-router gets both middleware chains",
       "GET",
       "/redfish/v1/",
       {},
       200,
       "redfish-gate>getV1Root",
       "/redfish/v1/"},
      {"nested template",
       "GET",
       "/redfish/v1/Systems/s1",
       {},
       200,
       "redfish-gate>getV1System id=s1",
       "/redfish/v1/Systems/{id}"},
      {"without its own not-found a sub-router falls back to the root's",
       "GET",
       "/redfish/v1",
       {},
       404,
       "404 page not found\n",
       ""},
      {"405 from a nested sub-router", "POST", "/redfish/v1/Systems/s1", {}, 405, "", ""},
      {"route without methods takes every method",
       "DELETE",
       "/debug/pprof/heap",
       {},
       200,
       "pprof cmd=heap",
       "/debug/pprof/{cmd}"},
      {"unknown path at the root", "GET", "/nothing", {}, 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Serve(router_, c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // An empty expectation leaves the template unchecked; it does not demand an empty one. The
    // 301, 404 and 405 cases use this, and so does the decoded variable.
    if (!c.route_template.empty()) {
      EXPECT_EQ(answer.route_template, c.route_template);
    }
  }
}

TEST_F(RouterTest, RootNotFoundIsPlainText) {
  Answer answer = Serve(router_, "GET", "/missing");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(answer.nosniff, "nosniff");
}

TEST_F(RouterTest, RedirectsToTheCleanPathKeepingTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  };
  // ".." removes the segment before it and stops at the root, so "/.." gives "/". Cleaning works
  // on decoded text, which turns %2e%2e into "..", while Location is encoded again: the space in
  // /a%20b//c comes back as %20. A trailing slash is kept, but a trailing "/." goes entirely.
  const Case cases[] = {
      {"//v1/chasses", "/v1/chasses"},
      {"/v1/./chasses", "/v1/chasses"},
      {"/v1/x/../chasses?a=1&b=2", "/v1/chasses?a=1&b=2"},
      {"/v1/chasses/.", "/v1/chasses"},
      {"/v1//chasses/", "/v1/chasses/"},
      {"/..", "/"},
      {"/a%20b//c", "/a%20b/c"},
      {"/v1/%2e%2e/x", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = Serve(router_, "GET", c.target);
    EXPECT_EQ(answer.status, 301);
    EXPECT_EQ(answer.location, c.location);
    EXPECT_EQ(answer.body, "");
  }
}

// /items/special fits all three routes and /items/other the last two, while /items/a/b fits just
// the prefix, because {id} takes one segment. Adding the prefix route first would make it win all
// three.
TEST(RouterOrderTest, FirstMatchingRouteWins) {
  Router router;
  router.Handle("/items/special", Named("special"));
  router.Handle("/items/{id}", Named("item"));
  router.HandlePrefix("/items", Named("prefix"));
  EXPECT_EQ(Serve(router, "GET", "/items/special").body, "special");
  EXPECT_EQ(Serve(router, "GET", "/items/other").body, "item id=other");
  EXPECT_EQ(Serve(router, "GET", "/items/a/b").body, "prefix");
}

// Works because handlers are wrapped on first use, not when a route is added; both Use calls must
// still come before the first Serve.
TEST(RouterOrderTest, MiddlewareAddedAfterRoutesStillApplies) {
  Router router;
  Router& sub = router.PathPrefix("/s");
  sub.Handle("/x", Named("x"));
  sub.Use(Mark("late"));
  router.Use(Mark("root"));
  EXPECT_EQ(Serve(router, "GET", "/s/x").body, "root>late>x");
}

// Only the route that takes the request counts: an earlier match, a method or an unknown path
// answered otherwise is not the non-blocking route's.
TEST(RouterOrderTest, NonBlockingIsTheServingRoutesOwn) {
  Router router;
  Router& sub = router.PathPrefix("/v1");
  // Gives /v1/unknown something that does answer it, so the case shows that a not-found handler
  // does not count as a non-blocking route.
  sub.SetNotFoundHandler(Named("missing"));
  sub.Handle("/quick/slow", Named("slow"));
  sub.Handle("/quick/{id}", Named("quick")).Methods({"GET"}).NonBlocking();
  router.Handle("/other", Named("other"));
  const struct {
    std::string method, target;
    bool non_blocking;
  } cases[] = {
      {"GET", "/v1/quick/1", true},   {"GET", "/v1/quick/1?a=b", true},
      {"POST", "/v1/quick/1", false}, {"GET", "/v1/quick/slow", false},
      {"GET", "/v1/unknown", false},  {"GET", "/other", false},
      {"GET", "/nowhere", false},
  };
  for (const auto& c : cases) {
    Request request;
    request.SetMethod(c.method);
    ASSERT_TRUE(request.SetTarget(c.target).ok());
    EXPECT_EQ(router.AsNonBlockingRoute()(request), c.non_blocking) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace vornal::http
