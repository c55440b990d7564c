#include "pkg/email/testing/fake_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace vornal::email::testing {
namespace {

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Line I/O over the socket, or TLS once switched.
class Io {
 public:
  explicit Io(int fd) : fd_(fd) {}
  ~Io() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    buffer_.clear();
    return SSL_accept(ssl_) == 1;
  }
  bool tls() const { return ssl_ != nullptr; }

  void Write(const std::string& text) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    } else {
      send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
  }

  // A line without its CRLF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    while (true) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                    : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  {
    std::ofstream ext(dir + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.2\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string quiet = " >/dev/null 2>&1";
  if (!Run("openssl req -x509" + ec + "-keyout " + dir + "/ca.key -out " + dir +
           "/ca.crt -days 2 -subj /CN=vornal-test-ca" + quiet) ||
      !Run("openssl req" + ec + "-keyout " + dir + "/server.key -out " + dir +
           "/server.csr -subj /CN=localhost" + quiet) ||
      !Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.crt -CAkey " + dir +
           "/ca.key -CAcreateserial -out " + dir + "/server.crt -days 2 -extfile " + dir +
           "/ext.cnf" + quiet)) {
    return {};
  }
  return {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
}

std::string PlainAuthCommand(const std::string& user, const std::string& password) {
  return "AUTH PLAIN " + absl::Base64Escape(std::string("\0", 1) + user + '\0' + password);
}

FakeSmtpServer::FakeSmtpServer(Config config) : config_(std::move(config)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the fake SMTP server cannot listen on " << config_.address;
    return;
  }
  port_ = ntohs(addr.sin_port);
  if (!config_.cert_file.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, config_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, config_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "the fake SMTP server cannot load its certificate";
    }
  }
  thread_ = std::thread(&FakeSmtpServer::Serve, this);
}

FakeSmtpServer::~FakeSmtpServer() {
  shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void FakeSmtpServer::Serve() {
  while (true) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      absl::MutexLock lock(&mu_);
      in_session_ = true;
      connected_ = true;
      ++sessions_;
    }
    Session(fd);
    close(fd);
    absl::MutexLock lock(&mu_);
    in_session_ = false;
  }
}

void FakeSmtpServer::Session(int fd) {
  timeval five{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  Io io(fd);
  io.Write(config_.greeting);
  bool refuse_data = false;
  {
    absl::MutexLock lock(&mu_);
    for (int refused : refused_sessions_) refuse_data = refuse_data || refused == sessions_;
  }
  Message message;
  std::string line;
  while (io.ReadLine(line)) {
    {
      absl::MutexLock lock(&mu_);
      lines_.push_back({io.tls(), line});
    }
    const std::string verb = line.substr(0, line.find_first_of(" :"));
    if (absl::EqualsIgnoreCase(verb, "EHLO")) {
      if (!config_.ehlo) {
        io.Write("502 5.5.2 Error: command not recognized\r\n");
        continue;
      }
      std::vector<std::string> ext = {"fake.test", "PIPELINING", "8BITMIME"};
      if (tls_ != nullptr && !io.tls()) ext.push_back("STARTTLS");
      if (config_.offer_auth) ext.push_back("AUTH PLAIN LOGIN");
      std::string reply;
      for (size_t i = 0; i < ext.size(); ++i) {
        reply += (i + 1 < ext.size() ? "250-" : "250 ") + ext[i] + "\r\n";
      }
      io.Write(reply);
    } else if (absl::EqualsIgnoreCase(verb, "HELO")) {
      io.Write("250 fake.test\r\n");
    } else if (absl::EqualsIgnoreCase(verb, "STARTTLS") && tls_ != nullptr && !io.tls()) {
      io.Write("220 2.0.0 Ready to start TLS\r\n");
      if (!io.StartTls(tls_)) return;
    } else if (absl::EqualsIgnoreCase(verb, "AUTH") && config_.offer_auth) {
      io.Write(config_.auth_reply + "\r\n");
    } else if (absl::EqualsIgnoreCase(verb, "MAIL") || absl::EqualsIgnoreCase(verb, "RCPT")) {
      const size_t open = line.find('<');
      const size_t close = line.find('>', open == std::string::npos ? 0 : open);
      const std::string address = open == std::string::npos || close == std::string::npos
                                      ? std::string()
                                      : line.substr(open + 1, close - open - 1);
      if (absl::EqualsIgnoreCase(verb, "MAIL")) {
        message = Message{.sender = address, .recipients = {}, .data = {}};
      } else {
        message.recipients.push_back(address);
      }
      io.Write("250 2.1.0 Ok\r\n");
    } else if (absl::EqualsIgnoreCase(verb, "DATA") && refuse_data) {
      io.Write("554 5.7.1 Message refused\r\n");
    } else if (absl::EqualsIgnoreCase(verb, "DATA")) {
      io.Write("354 End data with <CR><LF>.<CR><LF>\r\n");
      std::string data;
      std::string data_line;
      while (io.ReadLine(data_line)) {
        data += data_line + "\r\n";
        if (data_line == ".") break;
      }
      {
        absl::MutexLock lock(&mu_);
        data_ = data;
        message.data = data;
        messages_.push_back(message);
      }
      io.Write("250 2.0.0 Ok: queued\r\n");
    } else if (absl::EqualsIgnoreCase(verb, "QUIT")) {
      io.Write("221 2.0.0 Bye\r\n");
      return;
    } else {
      io.Write("500 5.5.2 Error: bad syntax\r\n");
    }
  }
}

std::vector<FakeSmtpServer::Line> FakeSmtpServer::Lines() {
  absl::MutexLock lock(&mu_);
  auto ended = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !in_session_; };
  mu_.AwaitWithTimeout(absl::Condition(&ended), absl::Seconds(5));
  return lines_;
}

std::vector<std::string> FakeSmtpServer::Commands() {
  std::vector<std::string> commands;
  for (const Line& line : Lines()) commands.push_back(line.text);
  return commands;
}

std::string FakeSmtpServer::Data() {
  Lines();
  absl::MutexLock lock(&mu_);
  return data_;
}

bool FakeSmtpServer::Connected() {
  Lines();
  absl::MutexLock lock(&mu_);
  return connected_;
}

std::vector<FakeSmtpServer::Message> FakeSmtpServer::Messages() {
  Lines();
  absl::MutexLock lock(&mu_);
  return messages_;
}

int FakeSmtpServer::Sessions() {
  absl::MutexLock lock(&mu_);
  return sessions_;
}

void FakeSmtpServer::RefuseDataOfSession(int session) {
  absl::MutexLock lock(&mu_);
  refused_sessions_.push_back(session);
}

}  // namespace vornal::email::testing
