#ifndef VORNAL_PKG_EMAIL_TESTING_FAKE_SMTP_SERVER_H_
#define VORNAL_PKG_EMAIL_TESTING_FAKE_SMTP_SERVER_H_

// An SMTP server for tests, on a loopback address: it speaks enough real SMTP (EHLO or HELO
// only, STARTTLS, AUTH, MAIL, RCPT, DATA, QUIT) to take one message per session, and records
// every line the client sent and whether it came over TLS, and every message it took.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vornal::email::testing {

// A CA and a server certificate for DNS:localhost and IP:127.0.0.2, made with the openssl
// command in `dir`. Empty paths when openssl failed.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TestCertificates MakeTestCertificates(const std::string& dir);

// The AUTH PLAIN command line a client sends for `user` and `password` (no identity).
std::string PlainAuthCommand(const std::string& user, const std::string& password);

class FakeSmtpServer {
 public:
  struct Config {
    // 127.0.0.1 is a local host for the mailer; 127.0.0.2 (also loopback) is not.
    std::string address = "127.0.0.1";
    // False: EHLO is refused, as by a server that knows HELO alone.
    bool ehlo = true;
    bool offer_auth = true;
    // Offered when certificates are given.
    std::string cert_file;
    std::string key_file;
    // The reply to AUTH.
    std::string auth_reply = "235 2.7.0 Authentication successful";
    // What the server sends first, as it is.
    std::string greeting = "220 fake.test ESMTP ready\r\n";
  };

  // One line the client sent.
  struct Line {
    bool tls;
    std::string text;
  };

  explicit FakeSmtpServer(Config config);
  ~FakeSmtpServer();

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  // The lines of the sessions so far, waiting (a few seconds at most) until the current session
  // has ended. The DATA payload is not among them (see Data()).
  std::vector<Line> Lines();
  // The command lines alone, in order.
  std::vector<std::string> Commands();
  // The DATA payload of the last message as received: dot-stuffed, up to the closing ".".
  std::string Data();
  // Whether any session connected at all.
  bool Connected();

  // One message as the server took it: the envelope and the DATA payload as received
  // (dot-stuffed, up to the closing ".").
  struct Message {
    std::string sender;                   // the MAIL FROM address, without angle brackets
    std::vector<std::string> recipients;  // the RCPT TO addresses, in order
    std::string data;
  };
  // Every message accepted so far, in order, waiting as Lines() does.
  std::vector<Message> Messages();
  // The number of sessions that have connected so far.
  int Sessions();
  // The session numbered `session` (1 for the first of the server's life) answers DATA with
  // "554 5.7.1 Message refused", so that its message is not delivered.
  void RefuseDataOfSession(int session);

 private:
  void Serve();
  void Session(int fd);

  const Config config_;
  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;

  absl::Mutex mu_;
  bool in_session_ ABSL_GUARDED_BY(mu_) = false;
  bool connected_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Line> lines_ ABSL_GUARDED_BY(mu_);
  std::string data_ ABSL_GUARDED_BY(mu_);
  std::vector<Message> messages_ ABSL_GUARDED_BY(mu_);
  int sessions_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<int> refused_sessions_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::email::testing

#endif  // VORNAL_PKG_EMAIL_TESTING_FAKE_SMTP_SERVER_H_
