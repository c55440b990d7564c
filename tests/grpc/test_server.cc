/*
 * Builds one in-process gRPC and HTTP server for tests, on first use, and keeps it for the life of
 * the process. Construction writes a fresh self-signed certificate to a temporary directory, puts
 * the gRPC server behind a bearer-key check, routes the interop service to it, then serves one
 * HTTP server on a cleartext and a TLS listener. Any set-up step found to fail aborts the process,
 * so callers of Get() never see a half-started server.
 */
#include "tests/grpc/test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/grpc/authorizing_interceptors.h"
#include "internal/grpc/new_grpc_server.h"
#include "internal/http/http_server.h"
#include "internal/http/listener.h"
#include "internal/http/router.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"

namespace vornal::grpctest {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test server: %s\n", what.c_str());
  std::abort();
}

// Yields an empty string when the file cannot be opened; no error is reported.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a self-signed P-256 certificate for "localhost" and 127.0.0.1 and its key into
// `dir`; returns the certificate and key paths.
std::pair<std::string, std::string> MakeCertificate(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("EC key generation failed");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until 24 hours from now, so a slightly late clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate, so the entry added next changes the subject in place and `name`
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Extensions must be in place before X509_sign, whose signature covers them.
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
        std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) Die("certificate extension failed");
    // Adds a copy, which is why `ext` is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) Die("certificate signing failed");
  const std::string cert_path = dir + "/server.crt";
  const std::string key_path = dir + "/server.key";
  FILE* f = std::fopen(cert_path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) Die("writing the certificate failed");
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  // With no cipher and no passphrase the key is written unencrypted, so it loads without a prompt.
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("writing the key failed");
  }
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_path, key_path};
}

// Only the first authorization value counts, and it must equal "Bearer interop-test-key" exactly,
// case and spacing included. Success returns a context that carries the user ID "interop-tester".
absl::StatusOr<grpc::CallContext> Authorize(const grpc::CallContext& ctx) {
  std::vector<std::string_view> values = ctx.metadata().Get("authorization");
  if (values.empty()) return absl::UnauthenticatedError("Unauthorized");
  if (values.front() != std::string("Bearer ") + TestServer::kApiKey) {
    return absl::UnauthenticatedError("Invalid bearer token");
  }
  return ctx.WithValue("currentUserID", std::string("interop-tester"));
}

}  // namespace

// Members are destroyed in reverse order, so `http` would go before the router and pool it is
// built on.
struct TestServer::Parts {
  sched::WorkerPool pool;
  sched::TimerThread timers;
  http::Router router;
  std::unique_ptr<grpc::GrpcServer> grpc;
  std::unique_ptr<http::HttpServer> http;
};

// Concurrent first callers wait for the one construction, so both ports are set once this returns.
TestServer& TestServer::Get() {
  // Never destroyed: handlers may still run while the process exits.
  static TestServer* server = new TestServer();
  return *server;
}

TestServer::TestServer() : parts_(std::make_unique<Parts>()) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/vornal-grpc-test-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  const auto [cert, key] = MakeCertificate(dir_template);
  cert_file_ = cert;
  cert_pem_ = ReadFile(cert);

  parts_->grpc = grpc::newGrpcServer(grpc::AuthorizingUnaryInterceptor(Authorize),
                                     grpc::AuthorizingStreamInterceptor(Authorize), agent_, user_,
                                     flight_, parts_->router, parts_->timers);
  v1::RegisterInteropServer(*parts_->grpc, &interop_);
  parts_->router.HandlePrefix("/vornal.grpctest.v1.Interop", parts_->grpc->AsHandler());

  parts_->http = std::make_unique<http::HttpServer>(parts_->router.AsHandler(), parts_->pool);
  // Port 0 lets the system pick a free port, which is read back before the listener is moved into
  // Serve.
  absl::StatusOr<std::unique_ptr<http::Listener>> plain = http::newListener(0);
  if (!plain.ok()) Die(std::string(plain.status().message()));
  plain_port_ = (*plain)->Port();
  if (absl::Status s = parts_->http->Serve(*std::move(plain)); !s.ok()) {
    Die(std::string(s.message()));
  }
  absl::StatusOr<std::unique_ptr<http::Listener>> tls = http::newListener(0);
  if (!tls.ok()) Die(std::string(tls.status().message()));
  tls_port_ = (*tls)->Port();
  if (absl::Status s = parts_->http->ServeTls(*std::move(tls), http::TlsFiles{cert, key});
      !s.ok()) {
    Die(std::string(s.message()));
  }
}

}  // namespace vornal::grpctest
