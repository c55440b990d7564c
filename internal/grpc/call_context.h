#ifndef VORNAL_INTERNAL_GRPC_CALL_CONTEXT_H_
#define VORNAL_INTERNAL_GRPC_CALL_CONTEXT_H_

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "internal/grpc/metadata.h"

namespace vornal::grpc {

// What a call's transport offers its handler besides the messages: response headers and
// trailers. Absent for calls made in process (REST, Redfish and the metrics read side call
// the user service directly).
class CallTransport {
 public:
  virtual ~CallTransport() = default;
  // Merges headers into those sent before the first response message.
  virtual absl::Status SetHeader(const Metadata& md) = 0;
  // Sends the headers now (merged with `md`); a second send fails.
  virtual absl::Status SendHeader(const Metadata& md) = 0;
  // Merges trailers into those sent with the status.
  virtual void SetTrailer(const Metadata& md) = 0;
  // The caller's credential was verified as `account_id`'s: what the call holds is counted
  // against that account from now on instead of against the remote address.
  virtual void SetCaller(std::string_view /*account_id*/) {}
  // The caller's `authorization` value was verified: the transport records it for the
  // admission of later calls, with what it learnt of the value when the call came. False when
  // it has nothing to record it with; the verifier then records the value itself.
  virtual bool NoteVerifiedCredential(std::string_view /*authorization*/,
                                      std::string_view /*account_id*/) {
    return false;
  }
  // Sends `frame`, one uncompressed length-prefixed message (as AppendMessageFrame lays it
  // out), as the answer of a unary call, in place of the message its handler then returns
  // (which is not sent): for answers that are made straight in their wire form, so that they
  // are not held twice. Unimplemented where the transport cannot; a second answer fails.
  virtual absl::Status SendFramedAnswer(std::string_view /*frame*/) {
    return absl::UnimplementedError("the transport sends no framed answer");
  }
  // Whether answers go out compressed: a framed answer is then compressed once more beside it.
  virtual bool CompressesAnswers() const { return false; }
};

// The context of one call, gRPC or in process: the method, the caller's metadata, the
// deadline, cancellation, and values that interceptors attach (the caller's identity).
//
// A CallContext is a small value. Copies share one cancellation state (cancelling one
// cancels all, as a call is cancelled once for everybody who holds it), while values are
// copy-on-write: WithValue() gives a new context and leaves this one unchanged, so an
// interceptor can hand its handler an enriched context without touching the caller's.
//
// Thread-safety: Cancel(), IsCancelled() and OnCancel() may be called from any thread;
// the rest is read-only after construction.
class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // A context with no deadline, no metadata and no transport.
  CallContext();

  // The full method path, e.g. "/vornal.user.v1.User/Noop"; empty in process.
  const std::string& method() const { return method_; }
  // The caller's request metadata ("-bin" values already decoded).
  const Metadata& metadata() const { return *metadata_; }
  // "ip:port" of the peer; empty in process.
  const std::string& peer() const { return peer_; }
  // Identifier of the connection that carries the call; empty in process.
  const std::string& connection_id() const { return connection_id_; }
  // When the call must have ended; nullopt for no deadline.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // The transport of the call, or null in process.
  CallTransport* transport() const { return transport_; }

  // True once the client cancelled, the connection went away or the deadline passed.
  bool IsCancelled() const;
  // Why the call ended early: Cancelled or DeadlineExceeded; OK while it runs.
  absl::Status CancellationStatus() const;
  // Cancels the call (idempotent); runs the registered callbacks once, on this thread.
  void Cancel(absl::Status why) const;
  // Runs `fn` when the call is cancelled (at once if it already is). Callbacks must be
  // quick and must not block: they run on the transport's thread.
  void OnCancel(std::function<void()> fn) const;
  // As OnCancel, for a callback that must not outlive what it points at: the returned id
  // drops it again (0 when it already ran).
  uint64_t AddCancelCallback(std::function<void()> fn) const;
  // Drops a callback of AddCancelCallback. Once this returns the callback is not running and
  // will not run, unless this is called from inside it. Unknown ids (and 0) are ignored.
  void RemoveCancelCallback(uint64_t id) const;
  // Blocks until cancelled or `timeout` passed; true when cancelled. For polling loops.
  bool WaitForCancel(Clock::duration timeout) const;

  // A value attached by an interceptor, or null.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  // A copy of this context with one more value (replacing one of the same key).
  CallContext WithValue(std::string key, std::any value) const;

  // Builders for transports and tests.
  CallContext& set_method(std::string method);
  CallContext& set_metadata(Metadata md);
  CallContext& set_peer(std::string peer);
  CallContext& set_connection_id(std::string id);
  CallContext& set_deadline(Clock::time_point deadline);
  CallContext& set_transport(CallTransport* transport);

 private:
  struct CancelState;

  std::string method_;
  std::shared_ptr<const Metadata> metadata_;
  std::string peer_;
  std::string connection_id_;
  std::optional<Clock::time_point> deadline_;
  CallTransport* transport_ = nullptr;
  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const std::map<std::string, std::any, std::less<>>> values_;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_CALL_CONTEXT_H_
