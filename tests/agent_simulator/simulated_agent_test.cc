#include "tests/agent_simulator/simulated_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace vornal::testing::agentsim {
namespace {

// A loopback port that refuses connections: bound, never listened on, so nothing else takes it
// while the test runs.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The process's callback threads belong to grpc++ while any channel lives, and the last channel
// to go takes them down with it. A call's completion must therefore never hold the last
// reference to its channel: the agent that made it may be gone by the time grpc++ drops the
// completion, and the channel would then end on one of the very threads it stops.
TEST(SimulatedAgentTest, AnAgentMayGoRightAfterItsCallEndedWhenItIsTheLastOne) {
  const RefusingPort port;
  ASSERT_NE(port.port(), 0);
  for (int i = 0; i < 300; ++i) {
    auto agent = std::make_unique<SimulatedAgent>(port.Address(), "key");
    const auto result = agent->Noop(absl::Seconds(5));
    ASSERT_EQ(result.status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << "call " << i;
    agent.reset();
  }
}

// The same from several threads at once, each with agents of its own, so that the last channel
// of the process is sometimes one thread's and sometimes another's.
TEST(SimulatedAgentTest, AgentsOfSeveralThreadsComeAndGoWithTheirCalls) {
  const RefusingPort port;
  ASSERT_NE(port.port(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&port] {
      for (int i = 0; i < 100; ++i) {
        SimulatedAgent agent(port.Address(), "key");
        EXPECT_EQ(agent.Noop(absl::Seconds(5)).status.error_code(),
                  ::grpc::StatusCode::UNAVAILABLE);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// An agent given a source address makes its one connection from it, and its calls end
// Unavailable once that connection is gone or could not be made, as on a lost connection, so
// that the fleet knows to connect it anew.
TEST(SimulatedAgentTest, AnAgentWithASourceAddressConnectsFromIt) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  {
    SimulatedAgent agent("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "key",
                         "127.0.0.5");
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    sockaddr_in peer{};
    socklen_t peer_size = sizeof(peer);
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    ASSERT_GE(accepted, 0);
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)), "127.0.0.5");
    close(accepted);
    EXPECT_EQ(agent.Noop(absl::Seconds(5)).status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  }
  close(listener);
  const RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  SimulatedAgent agent(refusing.Address(), "key", "127.0.0.5");
  EXPECT_EQ(agent.Noop(absl::Seconds(5)).status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace vornal::testing::agentsim
