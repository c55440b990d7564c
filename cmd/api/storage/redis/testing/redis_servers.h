#ifndef VORNAL_CMD_API_STORAGE_REDIS_TESTING_REDIS_SERVERS_H_
#define VORNAL_CMD_API_STORAGE_REDIS_TESTING_REDIS_SERVERS_H_

// Redis servers of a test's own, for set-ups the shared fixture server cannot give: TLS, a
// unix socket, a password, a Sentinel. Each runs on free loopback ports with its files in a
// temporary folder, is ready (answers PING) when Start returns, and stops when destroyed.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::redis::testing {

// A client of the server at `url` that gives up dialling after a second (test failures added
// when the URL or the client is refused).
std::unique_ptr<Client> MakeClient(const std::string& url);

// Certificates made with the openssl command: a CA and a server certificate for the DNS name
// "localhost" only (no IP address), so that a client reaching 127.0.0.1 must refuse it.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
// Empty paths when openssl failed.
TestCertificates MakeTestCertificates(const std::string& dir);

class TestRedisServer {
 public:
  struct Config {
    // Also listen with TLS (certificates made here) on tls_port().
    bool tls = false;
    // Also listen on a unix socket at unix_path().
    bool unix_socket = false;
    // The default user's password, when not empty.
    std::string password;
    // A replica of the server at 127.0.0.1 and this port, when not 0.
    int replica_of = 0;
  };

  // Null (with a test failure added) when the server does not start.
  static std::unique_ptr<TestRedisServer> Start(const Config& config);
  // A redis-sentinel monitoring the primary at 127.0.0.1:`primary_port` under `name`.
  static std::unique_ptr<TestRedisServer> StartSentinel(int primary_port, const std::string& name);
  ~TestRedisServer();

  // The plain TCP port on 127.0.0.1 (for a Sentinel: its port).
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  const std::string& unix_path() const { return unix_path_; }
  const TestCertificates& certificates() const { return certificates_; }
  // The server's process, for a test that stops and continues it (an outage).
  pid_t pid() const { return pid_; }

 private:
  TestRedisServer() = default;
  bool Launch(const std::vector<std::string>& argv, const std::string& password);

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
  std::string unix_path_;
  TestCertificates certificates_;
};

// One request on a fresh plain connection to 127.0.0.1:`port` (or the unix socket `path`),
// the first reply bytes; empty when nothing came.
std::string RawExchange(int port, const std::string& request);
std::string RawExchangeUnix(const std::string& path, const std::string& request);

// Points this test program's fixtures at a Redis server of its own for the whole run (started
// here, stopped at exit), instead of the server that other test programs share. For tests
// that read the server's own counters (its keys, the bytes it sent), which the programs
// running beside them would change. Call before any fixture reads the Redis address (from a
// global test environment or the first set-up); a second call keeps the first server.
void UseOwnRedisServer();

}  // namespace vornal::redis::testing

#endif  // VORNAL_CMD_API_STORAGE_REDIS_TESTING_REDIS_SERVERS_H_
