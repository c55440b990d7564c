#ifndef VORNAL_CMD_API_TESTING_API_PROCESS_H_
#define VORNAL_CMD_API_TESTING_API_PROCESS_H_

// For tests: the vornal-api binary run as a child process, the way a deployment runs it.
//
//   ApiProcess api({"--debug"}, {{"ADMIN_PASSWORD", "other"}});
//   ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
//   api.Signal(SIGINT);
//   EXPECT_TRUE(ExitedWith(api.WaitForExit(), 0));
//
// Thread-safety: one test thread uses a process object.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace vornal::app {

// How long a wait for a line or for the end of the process lasts.
inline constexpr absl::Duration kApiProcessTimeout = absl::Seconds(20);

// The environment every start gets unless a test replaces a value: what the service needs to
// start (a database of its own on the test MongoDB server, the test Redis), and nothing of the
// environment of the test run.
std::map<std::string, std::string> BaseEnv();

// vornal-api as a child process with its output on pipes; killed when still running at the end.
class ApiProcess {
 public:
  // Starts the binary with `args` and BaseEnv() updated by `env`. Adds "--port=0",
  // "--prometheus-port=0" and "--prometheus-tls-port=0" unless `args` (or `env`, for the two
  // Prometheus ports) name that port, so that tests never clash over one.
  // `in_child`, when given, runs in the child between fork and exec (limits, credentials); it
  // may only make async-signal-safe calls.
  explicit ApiProcess(std::vector<std::string> args,
                      const std::map<std::string, std::string>& env = {},
                      std::function<void()> in_child = nullptr);
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // The first standard-error line (without "\n") containing `text`, reading until it comes,
  // the output ends or the time is up.
  std::optional<std::string> WaitForLine(const std::string& text);
  // Waits until "Vornal API service started"; false when it never came.
  bool WaitUntilStarted();
  // The port of the "Listening for gRPC and REST" line, or 0.
  int ListeningPort();

  void Signal(int signal);
  // The child's process id, for reading its /proc entries.
  pid_t pid() const { return pid_; }

  // Reads the output to its end and waits for the process; the raw wait status, or -1 when the
  // process did not end in time (it is killed then).
  int WaitForExit();

  // Every standard-error line so far, each without its "\n".
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Stderr() const;
  const std::string& Stdout() const { return stdout_; }

  // Keeps what the process wrote within `wait` (see Stderr()); false once both pipes ended or
  // nothing came. A caller that waits for no more lines while the process runs long and logs
  // much must call it now and then: the process blocks once a pipe is full.
  bool ReadFor(absl::Duration wait);

 private:
  // Reads what either pipe has; false once both ended or the deadline passed.
  bool ReadMore(absl::Time deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stdout_;
};

// True when the wait status `status` is an exit with `code`.
bool ExitedWith(int status, int code);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_TESTING_API_PROCESS_H_
