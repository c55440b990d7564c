#include "cmd/api/agentgrpcserver/reply_relay.h"

#include <utility>

#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/pipeline.h"

namespace vornal::agentgrpcserver {

ReplyRelay::ReplyRelay(redis::Client& redis, net::WorkerPool& pool)
    : redis_(redis),
      batches_(pool, kMaxBatch, [this](std::vector<Entry>& batch) { Write(batch); }) {}

ReplyRelay::~ReplyRelay() = default;

void ReplyRelay::Store(std::string key, std::string value, absl::Duration ttl, Done done) {
  batches_.Add(Entry{std::move(key), std::move(value), ttl, std::move(done)});
}

void ReplyRelay::Write(std::vector<Entry>& batch) {
  redis::Pipeline pipeline = redis_.NewPipeline();
  for (const Entry& entry : batch) pipeline.Set(entry.key, entry.value, entry.ttl);
  const absl::Status written = pipeline.Exec().status();
  batches_written_.fetch_add(1);
  for (Entry& entry : batch) std::move(entry.done)(written);
}

}  // namespace vornal::agentgrpcserver
