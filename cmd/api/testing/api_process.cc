#include "cmd/api/testing/api_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "tests/fixtures/servers.h"

namespace vornal::app {

std::map<std::string, std::string> BaseEnv() {
  // No driver counters in /dev/shm: a killed process leaves its file behind, and a later one
  // given the same pid warns in the driver's own format before the process's log exists.
  return {{"PATH", "/usr/bin:/bin"},
          {"MONGOC_DISABLE_SHM", "1"},
          {"TOKEN_SIGNING_KEY", "test-signing-key-of-at-least-32-bytes"},
          {"ADMIN_PASSWORD", "test-admin-password"},
          {"MONGO_URL", vornal::testing::MongoUrlForTest()},
          {"REDIS_URL", vornal::testing::RedisUrl()}};
}

ApiProcess::ApiProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                       std::function<void()> in_child) {
  // ctest names the build tree; run by hand, the binary sits beside the test.
  const char* dir = std::getenv("VORNAL_BINARY_DIR");
  const std::string binary =
      dir != nullptr
          ? std::string(dir) + "/cmd/api/vornal-api"
          : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vornal-api").string();
  bool has_port = false;
  bool has_prometheus_port = false;
  bool has_prometheus_tls_port = false;
  for (const std::string& arg : args) {
    has_port |= absl::StartsWith(arg, "--port");
    has_prometheus_port |= absl::StartsWith(arg, "--prometheus-port");
    has_prometheus_tls_port |= absl::StartsWith(arg, "--prometheus-tls-port");
  }
  if (!has_port) args.push_back("--port=0");
  if (!has_prometheus_port && !env.contains("PROMETHEUS_PORT")) {
    args.push_back("--prometheus-port=0");
  }
  if (!has_prometheus_tls_port && !env.contains("PROMETHEUS_TLS_PORT")) {
    args.push_back("--prometheus-tls-port=0");
  }
  std::map<std::string, std::string> full_env = BaseEnv();
  for (const auto& [name, value] : env) full_env[name] = value;

  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : full_env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  for (std::string& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (in_child) in_child();
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ApiProcess::~ApiProcess() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::optional<std::string> ApiProcess::WaitForLine(const std::string& text) {
  const absl::Time deadline = absl::Now() + kApiProcessTimeout;
  for (size_t i = 0;; ++i) {
    while (i >= lines_.size()) {
      if (!ReadMore(deadline)) return std::nullopt;
    }
    if (lines_[i].find(text) != std::string::npos) return lines_[i];
  }
}

bool ApiProcess::WaitUntilStarted() {
  return WaitForLine("msg=\"Vornal API service started\"").has_value();
}

int ApiProcess::ListeningPort() {
  const std::optional<std::string> line = WaitForLine("via http2 on port ");
  if (!line.has_value()) return 0;
  return std::atoi(line->substr(line->find("on port ") + 8).c_str());
}

void ApiProcess::Signal(int signal) { kill(pid_, signal); }

int ApiProcess::WaitForExit() {
  const absl::Time deadline = absl::Now() + kApiProcessTimeout;
  while (ReadMore(deadline)) {
  }
  if (err_fd_ >= 0 || out_fd_ >= 0) return -1;  // still open: time is up
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  return status;
}

std::string ApiProcess::Stderr() const {
  std::string all;
  for (const std::string& line : lines_) all.append(line).push_back('\n');
  return all + partial_;
}

bool ApiProcess::ReadFor(absl::Duration wait) { return ReadMore(absl::Now() + wait); }

bool ApiProcess::ReadMore(absl::Time deadline) {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int64_t ms = absl::ToInt64Milliseconds(deadline - absl::Now());
  if (ms <= 0) return false;
  if (poll(fds, 2, static_cast<int>(ms)) <= 0) return false;
  char buf[4096];
  for (pollfd& p : fds) {
    if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read(p.fd, buf, sizeof(buf));
    if (n <= 0) {
      close(p.fd);
      (p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      continue;
    }
    if (p.fd == out_fd_) {
      stdout_.append(buf, static_cast<size_t>(n));
      continue;
    }
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  return true;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace vornal::app
