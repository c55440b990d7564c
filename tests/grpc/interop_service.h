#ifndef VORNAL_TESTS_GRPC_INTEROP_SERVICE_H_
#define VORNAL_TESTS_GRPC_INTEROP_SERVICE_H_

#include <condition_variable>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "vornal/grpctest/v1/interop.vornal.h"

namespace vornal::grpctest {

// The test service: does what each request asks (echo, sizes, failures with details,
// metadata echo, waiting for cancellation) so that one implementation serves every
// interoperability case.
//
// Thread-safety: calls arrive concurrently; the record of cancelled calls is locked.
class InteropService : public v1::InteropServer {
 public:
  // The type URL of the detail attached to failures that ask for one; its value is an
  // InteropResponse whose payload is "detail".
  static constexpr char kDetailTypeUrl[] = "type.googleapis.com/vornal.grpctest.v1.InteropResponse";

  absl::StatusOr<v1::InteropResponse> Unary(grpc::CallContext& ctx,
                                            const v1::InteropRequest& request) override;
  absl::Status ClientStream(v1::Interop_ClientStreamServer& stream) override;
  absl::Status ServerStream(const v1::InteropRequest& request,
                            v1::Interop_ServerStreamServer& stream) override;
  absl::Status Bidi(v1::Interop_BidiServer& stream) override;

  // Blocks until a call that waits for cancellation has started (counting from the
  // previous Take), up to `timeout`; true when one did.
  bool WaitForWaitingCall(absl::Duration timeout);
  // Blocks until a waiting call ended and returns why (Cancelled, DeadlineExceeded), or
  // an Unknown status after `timeout`.
  absl::Status TakeCancelCause(absl::Duration timeout);

 private:
  // The shared behaviour of every method for one request: fills `response` or fails.
  absl::Status Apply(grpc::CallContext& ctx, const v1::InteropRequest& request,
                     v1::InteropResponse* response);
  absl::Status WaitForCancel(grpc::CallContext& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_started_ = 0;           // guarded by mu_
  std::vector<absl::Status> causes_;  // guarded by mu_
};

}  // namespace vornal::grpctest

#endif  // VORNAL_TESTS_GRPC_INTEROP_SERVICE_H_
