#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_STREAM_DOUBLES_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_STREAM_DOUBLES_H_

// Small doubles of the generated stream interfaces, for calling the stream handlers in
// process: what the handler sends is kept, what it receives comes from a queue the test fills.
//
// Thread-safety: the handler runs on one thread and the test on another; every member that
// both use is guarded.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "arrow/flight/Flight.vornal.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/server_stream.h"
#include "vornal/agent/v1/agent_service.vornal.h"

namespace vornal::agentgrpcserver::testing {

// What every double answers besides its messages.
template <typename Base>
class StreamDouble : public Base {
 public:
  explicit StreamDouble(grpc::CallContext ctx) : ctx_(std::move(ctx)) {}
  grpc::CallContext& Context() override { return ctx_; }
  absl::Status SetHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  absl::Status SendHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  void SetTrailer(const grpc::Metadata&) override {}
  absl::Status SendMsg(const google::protobuf::Message&) override {
    return absl::UnimplementedError("not used");
  }
  absl::Status RecvMsg(google::protobuf::Message*) override {
    return absl::UnimplementedError("not used");
  }

 private:
  grpc::CallContext ctx_;
};

// Messages sent by a handler, and a way to wait for them.
template <typename M>
class Outbox {
 public:
  absl::Status Put(const M& message) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!fail_.ok()) return fail_;
    sent_.push_back(message);
    changed_.notify_all();
    return absl::OkStatus();
  }
  // Waits until at least `n` were sent; false on time-out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this, n] { return sent_.size() >= n; });
  }
  std::vector<M> Sent() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void FailWith(absl::Status status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    fail_ = std::move(status);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<M> sent_;
  absl::Status fail_;
};

// Messages for a handler to receive, ending with a status (EndOfStream for a half-close).
template <typename M>
class Inbox {
 public:
  void Push(M message) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
    changed_.notify_all();
  }
  void Close(absl::Status end = grpc::EndOfStream()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    end_ = std::move(end);
    changed_.notify_all();
  }
  absl::StatusOr<M> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || end_.has_value(); });
    if (!queue_.empty()) {
      M message = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      return message;
    }
    return *end_;
  }
  int taken() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<M> queue_;
  std::optional<absl::Status> end_;
  int taken_ = 0;
};

class ConfigStreamDouble : public StreamDouble<agent::v1::Agent_GetConfigStreamServer> {
 public:
  using StreamDouble::StreamDouble;
  absl::Status Send(const agent::v1::Config& response) override { return out.Put(response); }
  Outbox<agent::v1::Config> out;
};

class HandshakeStreamDouble
    : public StreamDouble<arrow::flight::protocol::FlightService_HandshakeServer> {
 public:
  using StreamDouble::StreamDouble;
  absl::StatusOr<arrow::flight::protocol::HandshakeRequest> Recv() override { return in.Take(); }
  absl::Status Send(const arrow::flight::protocol::HandshakeResponse& response) override {
    return out.Put(response);
  }
  Inbox<arrow::flight::protocol::HandshakeRequest> in;
  Outbox<arrow::flight::protocol::HandshakeResponse> out;
};

class ExchangeStreamDouble
    : public StreamDouble<arrow::flight::protocol::FlightService_DoExchangeServer> {
 public:
  using StreamDouble::StreamDouble;
  absl::StatusOr<arrow::flight::protocol::FlightData> Recv() override { return in.Take(); }
  absl::Status Send(const arrow::flight::protocol::FlightData& response) override {
    return out.Put(response);
  }
  Inbox<arrow::flight::protocol::FlightData> in;
  Outbox<arrow::flight::protocol::FlightData> out;
};

}  // namespace vornal::agentgrpcserver::testing

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_STREAM_DOUBLES_H_
