// A bare grpc++ server answering vornal.user.v1.User/Noop (every other method is grpc++'s
// default Unimplemented): the yardstick of bench/grpc_noop.sh.
//
//   bare_grpc_noop --port N [--callback]
//
// Prints "listening on N" once serving; runs until killed.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vornal/user/v1/user_service.grpc.pb.h"

namespace {

using vornal::user::v1::NoopRequest;
using vornal::user::v1::NoopResponse;
using vornal::user::v1::User;

// Returning the status is what completes the call here, so the handler holds its server thread
// until then. The response is left untouched and goes out as an empty message.
class SyncNoop final : public User::Service {
  ::grpc::Status Noop(::grpc::ServerContext*, const NoopRequest*, NoopResponse*) override {
    return ::grpc::Status::OK;
  }
};

// Moves Noop alone to the callback API; the other methods still come from User::Service.
class CallbackNoop final : public User::WithCallbackMethod_Noop<User::Service> {
  ::grpc::ServerUnaryReactor* Noop(::grpc::CallbackServerContext* ctx, const NoopRequest*,
                                   NoopResponse*) override {
    ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    // The call is finished before the handler returns. The default reactor belongs to the context,
    // so nothing here deletes it.
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool callback = false;
  for (int i = 1; i < argc; ++i) {
    // A trailing --port without a value fails this test and ends in the usage message.
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--callback") == 0) {
      callback = true;
    } else {
      std::fprintf(stderr, "usage: %s --port N [--callback]\n", argv[0]);
      return 2;
    }
  }
  SyncNoop sync_service;
  CallbackNoop callback_service;
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system choose, and BuildAndStart stores the real port here. It stays 0 if
  // binding fails.
  int bound = 0;
  builder.AddListeningPort("0.0.0.0:" + std::to_string(port), ::grpc::InsecureServerCredentials(),
                           &bound);
  if (callback) {
    builder.RegisterService(&callback_service);
  } else {
    builder.RegisterService(&sync_service);
  }
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    std::fprintf(stderr, "bare_grpc_noop: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("listening on %d\n", bound);
  // Wait blocks until the process is killed, so without the flush a piped stdout could hold the
  // line back.
  std::fflush(stdout);
  server->Wait();
  return 0;
}
