#ifndef VORNAL_TESTS_REST_STREAM_CLIENT_H_
#define VORNAL_TESTS_REST_STREAM_CLIENT_H_

// curl as a streaming client: "curl -sS -N -i" on one URL, each line of the answer kept with
// its arrival time, and the client ended at will (as a user closing the page).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"

namespace vornal::resttest {

struct StreamLine {
  std::string text;  // without its "\n"
  std::chrono::steady_clock::time_point arrived;
};

class StreamClient {
 public:
  // Starts curl on `url` with "Authorization: <authorization>" (none when empty), over
  // HTTP/1.1 or, with `http2`, cleartext HTTP/2 with prior knowledge.
  StreamClient(const std::string& url, const std::string& authorization, bool http2 = false);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Waits until `n` body lines arrived or the answer ended; true when there are `n`.
  bool WaitForLines(size_t n, absl::Duration timeout);
  // Waits until curl ended by itself (the server ended the answer); false on time-out.
  bool WaitForEnd(absl::Duration timeout);
  // Ends curl at once (the client goes away).
  void Close();

  int status();
  // Header values by lower-case name.
  std::string Header(const std::string& name);
  std::vector<StreamLine> Lines();
  // When the head arrived.
  std::chrono::steady_clock::time_point HeadArrived();

 private:
  void Read();

  pid_t pid_ = 0;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool in_head_ = true;
  bool ended_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::chrono::steady_clock::time_point head_arrived_;
  std::vector<StreamLine> lines_;
};

}  // namespace vornal::resttest

#endif  // VORNAL_TESTS_REST_STREAM_CLIENT_H_
