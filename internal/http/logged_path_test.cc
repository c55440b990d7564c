// Request paths in log lines: the secret segments are masked, and the line of a handler that
// throws masks them as the gates' lines do.
#include "internal/http/logged_path.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/http/http_server.h"
#include "internal/http/limits_test_support.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "internal/sched/worker_pool.h"
#include "pkg/log/captured_log.h"

namespace vornal::http {
namespace {

TEST(LoggedPathTest, MasksTheSegmentAfterASecretPrefix) {
  struct Case {
    std::string path, shown;
  };
  // The prefixes end in a slash, so a bare "/v1/invites" stays as it is, while an empty segment
  // after the slash still becomes "***".
  const std::vector<Case> cases = {
      {"/v1/confirmEmails/tok", "/v1/confirmEmails/***"},
      {"/v1/acceptInvites/inv/more", "/v1/acceptInvites/***/more"},
      {"/v1/invites/inv", "/v1/invites/***"},
      {"/v1/invites", "/v1/invites"},
      {"/v1/confirmEmails/", "/v1/confirmEmails/***"},
      {"/v1/plans/p1", "/v1/plans/p1"},
      {"/redfish/v1/Systems", "/redfish/v1/Systems"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedPath(c.path), c.shown) << c.path;
}

// Sends real requests to a handler that throws, because the path is then logged by the server and
// not by a direct LoggedPath call.
TEST(LoggedPathTest, AThrowingHandlersLineMasksItsPath) {
  Router router;
  router.HandlePrefix(
      "/", [](Request&, ResponseWriter&) -> void { throw std::runtime_error("handler broke"); });
  // Declared before the server, so it is destroyed after it.
  sched::WorkerPool pool;
  HttpServer server(router.AsHandler(), pool);
  std::unique_ptr<Listener> listener = newListener(0).value();
  // Read now, since the listener is moved into the server below.
  const uint16_t port = listener->Port();
  ASSERT_TRUE(server.Serve(std::move(listener)).ok());

  for (const std::string secret : {"confirmEmails/thrown-secret-1", "invites/thrown-secret-2"}) {
    // A new capture for each secret, in place before the request is sent, so one round's line
    // cannot satisfy the next.
    log::CapturedLog captured;
    {
      testing::RawConnection raw(port);
      raw.Send("GET /v1/" + secret + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      (void)raw.ReadAll();  // the aborted answer ends the connection after the line is logged
    }
    bool logged = false;
    for (const std::string& line : captured.Lines()) {
      EXPECT_EQ(line.find("thrown-secret"), std::string::npos) << line;
      // Without this check the test would also pass if nothing were logged at all.
      logged |= line.find("Handler failed with an exception") != std::string::npos;
    }
    EXPECT_TRUE(logged) << secret;
  }
}

}  // namespace
}  // namespace vornal::http
