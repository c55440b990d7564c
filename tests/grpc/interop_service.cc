/*
 * Carries out what each request asks for and lets tests follow calls that are waiting to be
 * cancelled. The four handlers pass requests through Apply, which waits, echoes, fails or answers
 * according to the request's fields; the streaming handlers add their own counting and ordering
 * around it. A waiting call leaves two records under mu_: a count when it starts and its cause
 * when it ends. Tests take these from their own threads, and each take removes one record. A test
 * that leaves one behind hands it to the next user of the same instance.
 */
#include "tests/grpc/interop_service.h"

#include <string>

#include "absl/strings/cord.h"
#include "pkg/util/status_macros.h"

namespace vornal::grpctest {

absl::Status InteropService::WaitForCancel(grpc::CallContext& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the wait begins and before a cause is recorded, so a test that has a cause in
    // hand finds the count without waiting.
    ++waiting_started_;
  }
  cv_.notify_all();
  // Each round lasts up to ten seconds and then starts again; the handler leaves only when its
  // context is cancelled.
  while (!ctx.WaitForCancel(std::chrono::seconds(10))) {
  }
  absl::Status cause = ctx.CancellationStatus();
  {
    std::lock_guard<std::mutex> lock(mu_);
    causes_.push_back(cause);
  }
  cv_.notify_all();
  return cause;
}

bool InteropService::WaitForWaitingCall(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool started = cv_.wait_for(lock, absl::ToChronoMilliseconds(timeout),
                                    [this]() { return waiting_started_ > 0; });
  // Uses up one start, so two waiting calls satisfy two waits. With a zero timeout the condition
  // is checked without blocking.
  if (started) --waiting_started_;
  return started;
}

absl::Status InteropService::TakeCancelCause(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, absl::ToChronoMilliseconds(timeout),
                    [this]() { return !causes_.empty(); })) {
    // Differs from the codes a cancelled call ends with, so a test that waits in vain fails on its
    // comparison.
    return absl::UnknownError("no waiting call ended");
  }
  // Oldest first, in the order in which the calls ended.
  absl::Status cause = causes_.front();
  causes_.erase(causes_.begin());
  return cause;
}

absl::Status InteropService::Apply(grpc::CallContext& ctx, const v1::InteropRequest& request,
                                   v1::InteropResponse* response) {
  // Comes before everything else, so a waiting call sends no echo and ignores the other fields.
  if (request.wait_for_cancel()) return WaitForCancel(ctx);
  // Set before the failure check, so a failing call still has its header and trailer echoed.
  if (!request.echo_header().empty() && ctx.transport() != nullptr) {
    RETURN_IF_ERROR(ctx.transport()->SetHeader({{"x-echo-header-bin", request.echo_header()}}));
    ctx.transport()->SetTrailer({{"x-echo-trailer-bin", request.echo_header()}});
  }
  if (request.fail_code() != 0) {
    // absl and gRPC number their status codes alike, so 9 becomes FailedPrecondition.
    absl::Status status(static_cast<absl::StatusCode>(request.fail_code()), request.fail_message());
    if (request.with_details()) {
      v1::InteropResponse detail;
      detail.set_payload("detail");
      status.SetPayload(kDetailTypeUrl, absl::Cord(detail.SerializeAsString()));
    }
    return status;
  }
  // A positive size replaces the echo: 10 gives ten times 'r'.
  if (request.response_size() > 0) {
    response->set_payload(std::string(request.response_size(), 'r'));
  } else {
    response->set_payload(request.payload());
  }
  if (!request.echo_metadata().empty()) {
    response->set_metadata_value(std::string(ctx.metadata().GetFirst(request.echo_metadata())));
  }
  return absl::OkStatus();
}

absl::StatusOr<v1::InteropResponse> InteropService::Unary(grpc::CallContext& ctx,
                                                          const v1::InteropRequest& request) {
  v1::InteropResponse response;
  RETURN_IF_ERROR(Apply(ctx, request, &response));
  return response;
}

absl::Status InteropService::ClientStream(v1::Interop_ClientStreamServer& stream) {
  v1::InteropResponse response;
  v1::InteropRequest last;
  for (;;) {
    absl::StatusOr<v1::InteropRequest> request = stream.Recv();
    // The end of the stream is the client's normal finish; any other error ends the call with that
    // status.
    if (!request.ok() && grpc::IsEndOfStream(request.status())) break;
    RETURN_IF_ERROR(request.status());
    response.set_received_count(response.received_count() + 1);
    response.set_received_bytes(response.received_bytes() + request->payload().size());
    // Moves the message out, so its payload size has to be added first.
    last = *std::move(request);
    if (last.wait_for_cancel() || last.fail_code() != 0) break;
  }
  v1::InteropResponse applied;
  // Only the last request is applied; if none came, it is a default one and the answer has zero
  // counts.
  RETURN_IF_ERROR(Apply(stream.Context(), last, &applied));
  response.set_metadata_value(applied.metadata_value());
  return stream.SendAndClose(response);
}

absl::Status InteropService::ServerStream(const v1::InteropRequest& request,
                                          v1::Interop_ServerStreamServer& stream) {
  v1::InteropRequest plain = request;
  // Cleared in the copy so that Apply does not fail before the messages are sent; the code in
  // `request` is used after the loop.
  plain.set_fail_code(0);
  v1::InteropResponse response;
  RETURN_IF_ERROR(Apply(stream.Context(), plain, &response));
  for (int i = 0; i < request.response_count(); ++i) {
    response.set_received_count(i);
    RETURN_IF_ERROR(stream.Send(response));
  }
  // A failure comes after the messages, in the trailers.
  if (request.fail_code() != 0) {
    return absl::Status(static_cast<absl::StatusCode>(request.fail_code()), request.fail_message());
  }
  return absl::OkStatus();
}

absl::Status InteropService::Bidi(v1::Interop_BidiServer& stream) {
  int received = 0;
  for (;;) {
    absl::StatusOr<v1::InteropRequest> request = stream.Recv();
    if (!request.ok() && grpc::IsEndOfStream(request.status())) return absl::OkStatus();
    RETURN_IF_ERROR(request.status());
    v1::InteropResponse response;
    RETURN_IF_ERROR(Apply(stream.Context(), *request, &response));
    // Counted after Apply succeeds, so the first answer carries 1.
    response.set_received_count(++received);
    RETURN_IF_ERROR(stream.Send(response));
  }
}

}  // namespace vornal::grpctest
