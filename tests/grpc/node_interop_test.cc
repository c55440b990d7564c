// Our gRPC server driven by @grpc/grpc-js (tests/node/grpc_interop.js) over cleartext HTTP/2
// and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/fixtures/servers.h"
#include "tests/grpc/test_server.h"

namespace vornal::grpctest {
namespace {

// The names must match what the script prints, since each is looked up in its output; a case
// missing there fails the test even if the script exits with 0.
constexpr const char* kCases[] = {
    "unaryWithBinaryMetadata",
    "clientStream",
    "serverStream",
    "bidiPingPong",
    "deadline",
    "cancellation",
    "gzipBothWays",
    "oversizedRequestRefused",
    "threeMiBAnswer",
    "statusDetails",
    "userNoop",
};

struct NodeRun {
  // Stays -1 when the client could not be started or did not exit by itself, so it is never
  // mistaken for success.
  int exit_code = -1;
  std::string output;
};

// Runs the script through the shell and waits for it to end, collecting everything it prints.
NodeRun RunNodeClient(bool tls) {
  TestServer& server = TestServer::Get();
  const std::string& source = testing::SourceDir();
  std::string cmd = "node " + source + "/tests/node/grpc_interop.js --target 127.0.0.1:" +
                    std::to_string(tls ? server.tls_port() : server.plain_port()) + " --key " +
                    TestServer::kApiKey + " --source " + source;
  if (tls) cmd += " --ca " + server.cert_file();
  // Joins stderr to the captured output, so a failing test shows the script's error messages too.
  cmd += " 2>&1";
  NodeRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) run.output.append(buf, n);
  const int status = pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class NodeInterop : public ::testing::TestWithParam<bool> {};

TEST_P(NodeInterop, EveryCasePasses) {
  NodeRun run = RunNodeClient(GetParam());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const char* name : kCases) {
    // The newline ends the name, so a longer name that begins the same way does not count.
    EXPECT_THAT(run.output, ::testing::HasSubstr(std::string("ok ") + name + "\n")) << run.output;
  }
  // The deadline and cancellation cases ended their server calls.
  InteropService& service = TestServer::Get().interop();
  // Takes both causes and both counts, in whichever order the calls ended, so the run over the
  // other transport starts with empty records.
  for (int i = 0; i < 2; ++i) {
    absl::Status cause = service.TakeCancelCause(absl::Seconds(10));
    EXPECT_TRUE(cause.code() == absl::StatusCode::kDeadlineExceeded ||
                cause.code() == absl::StatusCode::kCancelled)
        << cause;
    EXPECT_TRUE(service.WaitForWaitingCall(absl::ZeroDuration()));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeInterop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "tls" : "h2c";
                         });

}  // namespace
}  // namespace vornal::grpctest
