#include "tests/rest/stream_client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

extern char** environ;

namespace vornal::resttest {

StreamClient::StreamClient(const std::string& url, const std::string& authorization, bool http2) {
  std::vector<std::string> args = {"curl", "-sS", "-N", "-i", "--max-time", "120"};
  if (http2) args.push_back("--http2-prior-knowledge");
  if (!authorization.empty()) {
    args.push_back("-H");
    args.push_back("Authorization: " + authorization);
  }
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const int spawned = posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) throw std::runtime_error("cannot run curl");
  fd_ = fds[0];
  reader_ = std::thread([this] { Read(); });
}

StreamClient::~StreamClient() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

void StreamClient::Read() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof(buf));
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    pending_.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (in_head_) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
          // Interim answers have heads of their own; the last one is the answer's.
          if (status_ != 100) {
            in_head_ = false;
            head_arrived_ = now;
          }
          continue;
        }
        if (absl::StartsWith(line, "HTTP/")) {
          std::vector<std::string> words = absl::StrSplit(line, ' ');
          if (words.size() >= 2) (void)absl::SimpleAtoi(words[1], &status_);
          continue;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          headers_[absl::AsciiStrToLower(line.substr(0, colon))] =
              std::string(absl::StripAsciiWhitespace(line.substr(colon + 1)));
        }
        continue;
      }
      lines_.push_back({std::move(line), now});
    }
    changed_.notify_all();
  }
}

bool StreamClient::WaitForLines(size_t n, absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                    [&] { return lines_.size() >= n || ended_; });
  return lines_.size() >= n;
}

bool StreamClient::WaitForEnd(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, absl::ToChronoNanoseconds(timeout), [&] { return ended_; });
}

void StreamClient::Close() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

int StreamClient::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::string StreamClient::Header(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = headers_.find(name);
  return it == headers_.end() ? "" : it->second;
}

std::vector<StreamLine> StreamClient::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::chrono::steady_clock::time_point StreamClient::HeadArrived() {
  std::lock_guard<std::mutex> lock(mutex_);
  return head_arrived_;
}

}  // namespace vornal::resttest
