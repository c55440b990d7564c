#ifndef VORNAL_TESTS_HOSTILE_HOLDING_RELAY_H_
#define VORNAL_TESTS_HOSTILE_HOLDING_RELAY_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornal::hostiletest {

// A TCP relay between the binary and the MongoDB server that can hold or slow the commands
// naming one collection: while it holds, a connection whose next message names the collection
// forwards nothing more until the hold ends; with a delay, each such message waits that long
// before it goes on, as on a store slow for that collection alone. The binary's pool has one
// connection a client, so each held or delayed connection is one store call holding one client
// (and whatever thread waits for the call).
class HoldingRelay {
 public:
  HoldingRelay(int target_port, std::string collection);
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  // 0 when the relay could not listen.
  int port() const { return port_; }
  void Hold();
  void Release();
  // From now on each message naming the collection waits `delay` before it is forwarded.
  void Delay(std::chrono::milliseconds delay);
  // Connections holding (or delaying) a message now.
  int Held();

 private:
  void Accept();
  // Server to client: every byte as it comes.
  void Pump(int from, int to);
  // Client to server, a whole message at a time, holding those that name the collection.
  void Forward(int from, int to);

  const int target_port_;
  const std::string collection_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  std::chrono::milliseconds delay_{0};
  bool stopping_ = false;
  int held_ = 0;
  std::vector<int> fds_;
  std::thread accepting_;
  std::vector<std::thread> threads_;
};

}  // namespace vornal::hostiletest

#endif  // VORNAL_TESTS_HOSTILE_HOLDING_RELAY_H_
