// Feeds arbitrary bytes as an agent's tunnel message through what the server does with one
// before any store sees it: the nesting check and the parse of the receive path, the JSON form
// that the relay writes to Redis, the read-back of a waiting caller, and the status it makes of
// an error reply. It runs on a thread whose stack is the size of a stream fiber's, so a walk
// that recursed with the input overflows here as it would in the server.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/grpc/message_nesting.h"

namespace {

namespace agent_v1 = ::vornal::agent::v1;

constexpr size_t kFiberStack = 256 * 1024;

void Handle(std::string_view bytes) {
  const absl::Status nesting =
      vornal::grpc::CheckMessageNesting(*agent_v1::TunnelAgentToServer::descriptor(), bytes);
  if (!nesting.ok()) {
    if (!vornal::grpc::IsTooDeeplyNested(nesting)) std::abort();
    return;
  }
  agent_v1::TunnelAgentToServer message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  // Every message is relayed as a reply here, whatever it carries, so that every payload
  // reaches the JSON printer. Garbage (a type URL naming no type) may print as JSON that does
  // not read back; the caller's read then fails as any bad reply does.
  const absl::StatusOr<std::string> json = agent_v1::TunnelEnvelopeToJson(message);
  if (!json.ok()) return;
  const absl::StatusOr<agent_v1::TunnelAgentToServer> back =
      agent_v1::TunnelAgentToServerFromJson(*json);
  if (back.ok() && back->has_error()) (void)vornal::agentgrpcserver::AgentStatus(back->error());
}

// One thread with a fiber's stack serves every input: starting one per input would cost more
// than the work.
class SmallStackThread {
 public:
  SmallStackThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kFiberStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attr, &SmallStackThread::Main, this) != 0) std::abort();
    pthread_attr_destroy(&attr);
  }

  void Run(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    input_ = bytes;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  static void* Main(void* arg) {
    auto* self = static_cast<SmallStackThread*>(arg);
    std::unique_lock lock(self->mutex_);
    for (;;) {
      self->changed_.wait(lock, [self] { return self->pending_; });
      Handle(self->input_);
      self->pending_ = false;
      self->changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view input_;
  bool pending_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SmallStackThread* const thread = new SmallStackThread;
  thread->Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
