#include "cmd/api/storage/redis/loop_commands.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "boost/asio/io_context.hpp"
#include "boost/asio/posix/stream_descriptor.hpp"
#include "boost/asio/post.hpp"
#include "boost/asio/steady_timer.hpp"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/command.h"
#include "cmd/api/storage/redis/connection.h"
#include "cmd/api/storage/redis/connector.h"

namespace vornal::redis {
namespace {

// Past this many commands without a reply, the loop's callers wait their own way: a server
// that falls this far behind gains nothing from more, and what is written stays well within a
// socket's send buffer, so that the loop's write never waits for the server to read.
constexpr size_t kMaxOutstanding = 1024;
// After a failed connection, the loop's callers go their own way this long before the next
// attempt, so that a server that is down costs one attempt a second, not one per command.
constexpr absl::Duration kRetryAfter = absl::Seconds(1);
// How often outstanding commands are looked at for the read time-out.
constexpr auto kCheckEvery = std::chrono::milliseconds(250);

// Whether the loop still takes work from other threads: a connection made on a thread of its
// own is posted to the loop only while its service has not shut down.
struct LoopGate {
  std::mutex mutex;
  bool open = true;
};

// The loop's connection to one server. Runs on the loop's thread only.
class LoopConnection : public std::enable_shared_from_this<LoopConnection> {
 public:
  LoopConnection(boost::asio::io_context& io, std::shared_ptr<const Connector> connector,
                 std::shared_ptr<LoopGate> gate)
      : io_(io), connector_(std::move(connector)), gate_(std::move(gate)), timer_(io) {}

  bool Send(std::span<const std::string_view> args, LoopCommands::Done done) {
    if (connection_ == nullptr) {
      if (!connecting_ && absl::Now() >= retry_after_) Connect();
      return false;
    }
    if (outstanding_.size() >= kMaxOutstanding) return false;
    AppendCommand(args, out_);
    outstanding_.push_back({std::move(done), absl::Now()});
    if (!flush_posted_) {
      flush_posted_ = true;
      // The loop's other commands of this turn join the same write.
      boost::asio::post(io_, [self = shared_from_this()]() { self->Flush(); });
    }
    return true;
  }

  // The loop ends: everything goes without a callback (they hold work of the ending loop).
  void Shutdown() {
    ++generation_;
    timer_.cancel();
    watch_.reset();
    connection_.reset();
    outstanding_.clear();
    out_.clear();
  }

 private:
  struct Outstanding {
    LoopCommands::Done done;
    absl::Time sent;
  };

  void Connect() {
    connecting_ = true;
    try {
      std::thread([connector = connector_, gate = gate_, weak = weak_from_this(), io = &io_]() {
        absl::StatusOr<std::unique_ptr<Connection>> made = connector->Connect();
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!gate->open) return;
        boost::asio::post(*io, [weak, made = std::move(made)]() mutable {
          if (auto self = weak.lock()) self->OnConnected(std::move(made));
        });
      }).detach();
    } catch (const std::system_error&) {
      connecting_ = false;
      retry_after_ = absl::Now() + kRetryAfter;
    }
  }

  void OnConnected(absl::StatusOr<std::unique_ptr<Connection>> made) {
    connecting_ = false;
    if (!made.ok()) {
      retry_after_ = absl::Now() + kRetryAfter;
      return;
    }
    const int fd = ::dup((*made)->fd());
    if (fd < 0) {
      retry_after_ = absl::Now() + kRetryAfter;
      return;
    }
    connection_ = *std::move(made);
    watch_.emplace(io_, fd);
    Watch();
    Tick();
  }

  void Flush() {
    flush_posted_ = false;
    if (connection_ == nullptr || out_.empty()) return;
    const absl::Status sent =
        connection_->Send(out_, absl::Now() + connector_->options().write_timeout);
    out_.clear();
    if (!sent.ok()) Fail(sent);
  }

  // Always armed while connected, so that a server that closes an idle connection is noticed
  // when it does, not by the next command's time-out.
  void Watch() {
    if (watching_ || !watch_.has_value()) return;
    watching_ = true;
    watch_->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), generation = generation_](const boost::system::error_code& ec) {
          self->OnReadable(generation, ec);
        });
  }

  void OnReadable(uint64_t generation, const boost::system::error_code& ec) {
    if (generation != generation_) return;
    watching_ = false;
    if (ec) {
      Fail(absl::UnavailableError(absl::StrCat("waiting for Redis replies: ", ec.message())));
      return;
    }
    // A full read may leave more behind, which no new readiness would announce.
    while (true) {
      const absl::StatusOr<size_t> read = connection_->ReceiveReady();
      if (!read.ok()) {
        Fail(read.status());
        return;
      }
      if (*read < Connection::kReadChunk) break;
    }
    while (true) {
      absl::StatusOr<std::optional<Reply>> reply = connection_->TakeReply();
      if (!reply.ok()) {
        Fail(reply.status());
        return;
      }
      if (!reply->has_value()) break;
      if (outstanding_.empty()) {
        Fail(absl::InternalError("a Redis reply came that no command asked for"));
        return;
      }
      LoopCommands::Done done = std::move(outstanding_.front().done);
      outstanding_.pop_front();
      std::move(done)(**std::move(reply));
      if (connection_ == nullptr) return;
    }
    Watch();
  }

  void Tick() {
    timer_.expires_after(kCheckEvery);
    timer_.async_wait(
        [self = shared_from_this(), generation = generation_](const boost::system::error_code& ec) {
          if (ec || generation != self->generation_) return;
          if (!self->outstanding_.empty() && absl::Now() - self->outstanding_.front().sent >
                                                 self->connector_->options().read_timeout) {
            self->Fail(absl::DeadlineExceededError("Redis did not reply in time"));
            return;
          }
          self->Tick();
        });
  }

  void Fail(const absl::Status& status) {
    ++generation_;
    watching_ = false;
    timer_.cancel();
    watch_.reset();
    connection_.reset();
    out_.clear();
    retry_after_ = absl::Now() + kRetryAfter;
    std::deque<Outstanding> failed;
    failed.swap(outstanding_);
    for (Outstanding& command : failed) std::move(command.done)(status);
  }

  boost::asio::io_context& io_;
  const std::shared_ptr<const Connector> connector_;
  const std::shared_ptr<LoopGate> gate_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<Connection> connection_;
  // A descriptor of its own on the connection's socket, for the loop's readiness wait.
  std::optional<boost::asio::posix::stream_descriptor> watch_;
  // Each connection's waits and ticks carry its generation; those of a failed one are ignored.
  uint64_t generation_ = 0;
  std::string out_;
  std::deque<Outstanding> outstanding_;
  bool connecting_ = false;
  bool flush_posted_ = false;
  bool watching_ = false;
  absl::Time retry_after_ = absl::InfinitePast();
};

// The loop connections of one io_context, one per server (connector), ended with it.
class LoopConnections final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LoopConnections(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  LoopConnection& For(boost::asio::io_context& io,
                      const std::shared_ptr<const Connector>& connector) {
    for (const auto& [key, connection] : connections_) {
      if (key == connector) return *connection;
    }
    connections_.emplace_back(connector, std::make_shared<LoopConnection>(io, connector, gate_));
    return *connections_.back().second;
  }

 private:
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->open = false;
    }
    for (auto& [key, connection] : connections_) connection->Shutdown();
    connections_.clear();
  }

  const std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
  std::vector<std::pair<std::shared_ptr<const Connector>, std::shared_ptr<LoopConnection>>>
      connections_;
};

}  // namespace

LoopCommands::LoopCommands(const Client& client)
    : connector_(client.connector()), usable_(!connector_->options().tls) {}

LoopCommands::~LoopCommands() = default;

bool LoopCommands::Send(boost::asio::io_context& io, std::span<const std::string_view> args,
                        Done done) const {
  // TLS may hold decoded bytes that no readiness of the socket announces.
  if (!usable_) return false;
  auto& connections =
      boost::asio::use_service<LoopConnections>(static_cast<boost::asio::execution_context&>(io));
  return connections.For(io, connector_).Send(args, std::move(done));
}

}  // namespace vornal::redis
