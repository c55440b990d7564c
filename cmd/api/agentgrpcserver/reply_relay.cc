#include "cmd/api/agentgrpcserver/reply_relay.h"

#include <algorithm>
#include <span>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/connector.h"
#include "cmd/api/storage/redis/pipeline.h"

namespace vornal::agentgrpcserver {
namespace {

// What one write may take beyond the client's read time-out (its round trip): time for its
// bytes at a rate that any link to a Redis in service keeps.
constexpr absl::Duration kWritePerMiB = absl::Seconds(1);
// The dropped replies are told in one line a period at most: a flood of them costs no log.
constexpr absl::Duration kUnawaitedLogPeriod = absl::Seconds(1);

}  // namespace

ReplyRelay::ReplyRelay(redis::Client& redis, sched::WorkerPool& pool, log::Logger logger)
    : redis_(redis), logger_(std::move(logger)), pool_(pool) {}

ReplyRelay::~ReplyRelay() { WaitIdleForTest(); }

void ReplyRelay::WaitIdleForTest() {
  const absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](bool* writing) { return !*writing; }, &writing_));
}

void ReplyRelay::Store(std::string lane, std::string key, std::string value, absl::Duration ttl,
                       Done done) {
  const absl::MutexLock lock(&mu_);
  const auto at = lanes_.try_emplace(std::move(lane)).first;
  if (at->second.entries.empty()) turns_.push_back(at);
  at->second.entries.push_back(Entry{std::move(key), std::move(value), ttl, std::move(done)});
  if (writing_) return;
  writing_ = true;
  pool_.Submit([this] { Run(); });
}

void ReplyRelay::Run() {
  std::vector<Entry> batch;
  for (;;) {
    {
      const absl::MutexLock lock(&mu_);
      if (turns_.empty()) {
        writing_ = false;
        return;
      }
      TakeBatch(batch);
    }
    Write(batch);
    batch.clear();
  }
}

void ReplyRelay::TakeBatch(std::vector<Entry>& batch) {
  size_t bytes = 0;
  while (!turns_.empty() && batch.size() < kMaxBatch && bytes < kMaxBatchBytes) {
    const auto lane = turns_.front();
    turns_.pop_front();
    Entry& next = lane->second.entries.front();
    bytes += next.key.size() + next.value.size();
    batch.push_back(std::move(next));
    lane->second.entries.pop_front();
    if (lane->second.entries.empty()) {
      lanes_.erase(lane);
    } else {
      turns_.push_back(lane);
    }
  }
}

void ReplyRelay::Unawaited() {
  const std::int64_t total = unawaited_.fetch_add(1) + 1;
  const absl::Time now = absl::Now();
  if (now - unawaited_logged_at_ < kUnawaitedLogPeriod) return;
  logger_.Debug("Dropped agent replies that no caller waits for",
                {{"dropped", total - unawaited_logged_}});
  unawaited_logged_ = total;
  unawaited_logged_at_ = now;
}

void ReplyRelay::Write(std::vector<Entry>& batch) {
  // Cut by bytes: an entry past the bound goes alone.
  std::vector<Entry*> part;
  size_t bytes = 0;
  for (Entry& entry : batch) {
    const size_t size = entry.key.size() + entry.value.size();
    if (!part.empty() && bytes + size > kMaxBatchBytes) {
      WritePart(part);
      part.clear();
      bytes = 0;
    }
    part.push_back(&entry);
    bytes += size;
  }
  if (!part.empty()) WritePart(part);
}

void ReplyRelay::WritePart(std::span<Entry* const> part) {
  redis::Pipeline pipeline = redis_.NewPipeline();
  size_t bytes = 0;
  for (const Entry* entry : part) {
    // Only over a waiter's mark: a reply that nobody waits for is not stored.
    const std::string ms =
        absl::StrCat(std::max<std::int64_t>(1, absl::ToInt64Milliseconds(entry->ttl)));
    pipeline.Command({"SET", entry->key, entry->value, "XX", "PX", ms});
    bytes += entry->key.size() + entry->value.size();
  }
  const absl::Duration limit = redis_.connector()->options().read_timeout +
                               kWritePerMiB * (static_cast<double>(bytes) / (1 << 20));
  bool connected = false;
  std::vector<absl::StatusOr<redis::Reply>> outcomes =
      pipeline.ExecEach(absl::Now() + limit, &connected);
  batches_written_.fetch_add(1);
  std::vector<Entry*> unanswered;
  absl::Status failure;
  for (size_t i = 0; i < part.size(); ++i) {
    if (outcomes[i].ok()) {
      if (outcomes[i]->is_nil()) Unawaited();
      std::move(part[i]->done)(outcomes[i]->ToStatus());
    } else {
      unanswered.push_back(part[i]);
      failure = outcomes[i].status();
    }
  }
  if (unanswered.empty()) return;
  // The connection broke under the pipeline: Redis ends a connection when it refuses a
  // command's framing (a value past its proto-max-bulk-len), so one entry's refusal must not
  // fail the others. The unanswered entries are written again, halved when none was
  // answered, until the refused one stands alone. Not when no connection was had (Redis is
  // unreachable for every entry alike) nor past the deadline (Redis is slow for all).
  const bool again =
      connected && part.size() > 1 && failure.code() != absl::StatusCode::kDeadlineExceeded;
  if (!again) {
    for (Entry* entry : unanswered) std::move(entry->done)(failure);
    return;
  }
  const std::span<Entry* const> rest(unanswered);
  if (unanswered.size() < part.size()) {
    WritePart(rest);
  } else {
    WritePart(rest.first(rest.size() / 2));
    WritePart(rest.subspan(rest.size() / 2));
  }
}

}  // namespace vornal::agentgrpcserver
