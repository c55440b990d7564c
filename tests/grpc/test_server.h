#ifndef VORNAL_TESTS_GRPC_TEST_SERVER_H_
#define VORNAL_TESTS_GRPC_TEST_SERVER_H_

#include <memory>
#include <string>

#include "tests/grpc/fake_services.h"
#include "tests/grpc/interop_service.h"

namespace vornal::grpctest {

// The process's gRPC server as the tests see it, started once per test process on two
// loopback ports: cleartext (HTTP/1.1 and h2c) and TLS (ALPN h2 and http/1.1) with a
// self-signed certificate for "localhost" and 127.0.0.1. It serves the agent, user and
// Flight fakes, reflection and the interop service, every call behind an interceptor that
// accepts only the bearer key kApiKey.
//
// Thread-safety: Get() may be called from any thread; the server lives until the process ends.
class TestServer {
 public:
  static constexpr char kApiKey[] = "interop-test-key";

  static TestServer& Get();

  int plain_port() const { return plain_port_; }
  int tls_port() const { return tls_port_; }
  // The certificate (PEM) clients trust, and its file.
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& cert_file() const { return cert_file_; }

  FakeUserServer& user() { return user_; }
  InteropService& interop() { return interop_; }

 private:
  struct Parts;

  TestServer();

  FakeUserServer user_;
  FakeAgentServer agent_;
  FakeFlightServer flight_;
  InteropService interop_;
  std::unique_ptr<Parts> parts_;
  int plain_port_ = 0;
  int tls_port_ = 0;
  std::string cert_pem_;
  std::string cert_file_;
};

}  // namespace vornal::grpctest

#endif  // VORNAL_TESTS_GRPC_TEST_SERVER_H_
