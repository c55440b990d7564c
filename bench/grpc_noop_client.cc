// A grpc++ load client for bench/grpc_noop.sh: keeps a fixed number of unary
// vornal.user.v1.User/Noop calls in flight over a number of connections and prints the calls
// completed per second.
//
//   grpc_noop_client --target HOST:PORT [--connections 1] [--concurrency 64]
//                    [--seconds 5] [--warmup 1] [--threads 4]
//
// Output: one line "calls_per_second=X errors=N".
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vornal/user/v1/user_service.grpc.pb.h"

namespace {

using vornal::user::v1::NoopRequest;
using vornal::user::v1::NoopResponse;
using vornal::user::v1::User;

constexpr char kBearer[] = "Bearer bench-key";

struct Options {
  std::string target;
  int connections = 1;
  int concurrency = 64;
  double seconds = 5;
  double warmup = 1;
  int threads = 4;
};

// One slot of the load, reused for call after call. Its address is the completion tag, and grpc
// writes into response and status while a call is in flight, so a slot must not move or be
// destroyed until its completion has been taken from the queue.
struct Call {
  std::unique_ptr<::grpc::ClientContext> ctx;
  NoopResponse response;
  ::grpc::Status status;
  std::unique_ptr<::grpc::ClientAsyncResponseReader<NoopResponse>> rpc;
  User::Stub* stub = nullptr;
};

// Shared by main and all the workers: main sets stopping and reads the counts, the workers add to
// them.
std::atomic<bool> stopping{false};
std::atomic<long> completed{0};
std::atomic<long> errors{0};

void Start(Call* call, ::grpc::CompletionQueue* cq) {
  static const NoopRequest request;
  // A ClientContext serves a single call, so each restart of the slot needs a new one.
  call->ctx = std::make_unique<::grpc::ClientContext>();
  call->ctx->AddMetadata("authorization", kBearer);
  call->rpc = call->stub->AsyncNoop(call->ctx.get(), request, cq);
  // Asks for the slot itself as the tag once both the response and the status are in.
  call->rpc->Finish(&call->response, &call->status, call);
}

// Drives `calls` on its own completion queue until stopping, then drains them.
void Drive(std::vector<Call>* calls) {
  ::grpc::CompletionQueue cq;
  for (Call& call : *calls) Start(&call, &cq);
  // Stays constant while the load runs, because each completion starts the next call in the same
  // slot. Once stopping is set, it counts down to 0 and ends the loop.
  size_t in_flight = calls->size();
  void* tag;
  bool ok;
  while (in_flight > 0 && cq.Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    if (ok && call->status.ok()) {
      completed.fetch_add(1, std::memory_order_relaxed);
    } else {
      errors.fetch_add(1, std::memory_order_relaxed);
      if (errors.load() == 1) {
        std::fprintf(stderr, "first error: %d %s\n", call->status.error_code(),
                     call->status.error_message().c_str());
      }
    }
    if (stopping.load(std::memory_order_relaxed)) {
      --in_flight;
    } else {
      Start(call, &cq);
    }
  }
  // A completion queue has to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

bool Parse(int argc, char** argv, Options* o) {
  // Flags are read in pairs. With a lone last flag argc is even, so the check at the end rejects
  // it: "--target h:1 --seconds" makes argc 4.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--target") {
      o->target = value;
    } else if (flag == "--connections") {
      o->connections = std::atoi(value);
    } else if (flag == "--concurrency") {
      o->concurrency = std::atoi(value);
    } else if (flag == "--seconds") {
      o->seconds = std::atof(value);
    } else if (flag == "--warmup") {
      o->warmup = std::atof(value);
    } else if (flag == "--threads") {
      o->threads = std::atoi(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o->target.empty() && o->connections > 0 && o->concurrency > 0 &&
         o->threads > 0 && o->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --target HOST:PORT [--connections N] [--concurrency N] "
                 "[--seconds S] [--warmup S] [--threads N]\n",
                 argv[0]);
    return 2;
  }
  // One channel per connection: distinct arguments and a local subchannel pool keep grpc
  // from sharing one TCP connection between them.
  std::vector<std::unique_ptr<User::Stub>> stubs;
  for (int i = 0; i < o.connections; ++i) {
    ::grpc::ChannelArguments args;
    args.SetInt("vornal.bench.connection", i);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel =
        ::grpc::CreateCustomChannel(o.target, ::grpc::InsecureChannelCredentials(), args);
    // Channels connect lazily; waiting here keeps connection setup out of the measurement.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", o.target.c_str());
      return 1;
    }
    stubs.push_back(User::NewStub(channel));
  }
  // No more threads than calls, so each has at least one slot: 4 threads with concurrency 2 become
  // 2.
  const int threads = std::min(o.threads, o.concurrency);
  std::vector<std::vector<Call>> calls(threads);
  for (int i = 0; i < o.concurrency; ++i) {
    // Round robin over threads and connections: with 4 threads and 3 connections, call 5 goes to
    // thread 1 and connection 2.
    calls[i % threads].emplace_back();
    calls[i % threads].back().stub = stubs[i % o.connections].get();
  }
  std::vector<std::thread> workers;
  // Workers keep pointers into these vectors, so none may grow from here until the joins.
  for (auto& group : calls) workers.emplace_back(Drive, &group);

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  // The count keeps running through warmup; only the difference is reported. From 50,000 to
  // 300,000 in 5 s gives 50,000 calls per second.
  const long start_count = completed.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const long end_count = completed.load();
  // Divides by the measured time, since a sleep can last longer than asked.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stopping.store(true);
  for (std::thread& t : workers) t.join();

  std::printf("calls_per_second=%.0f errors=%ld\n", (end_count - start_count) / elapsed,
              errors.load());
  // Unlike the rate, errors also cover warmup and the final drain, so one failure at any point
  // makes the exit code 1.
  return errors.load() == 0 ? 0 : 1;
}
