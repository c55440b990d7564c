#ifndef VORNAL_CMD_API_USERGRPCSERVER_BATCHED_LISTING_H_
#define VORNAL_CMD_API_USERGRPCSERVER_BATCHED_LISTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/page_read.h"

namespace vornal::usergrpcserver {

// What a listing reads from its store at once: up to 1,000 records, and no more than about
// 256 KiB of them (a thousand device records weigh about that). Each batch is checked, and only what the caller may see kept, before the next
// is read, so that a listing holds its own answer and one batch, whatever the collection holds,
// and costs about one query a batch.
inline constexpr std::int64_t kListingBatch = 1000;
inline constexpr std::int64_t kListingBatchBytes = 256 << 10;

// Reads every record that `filter` selects in batches of kListingBatch records or
// kListingBatchBytes, handing each to `keep` (which answers a failure to stop). `Filter` has
// `after_id`, `limit`, `limit_bytes`, `record_bytes` and `page_read`, which the store applies
// in identifier order (each page told what the records before weighed); a store that ignores
// them answers everything at once, and its records are handed over once all the same. The
// first failure of `fetch` or `keep` is answered.
//
//   fetch: absl::StatusOr<std::vector<Record>>(const Filter&)
//   keep:  absl::Status(Record&)
template <typename Filter, typename Fetch, typename Keep>
absl::Status ReadInBatches(Filter filter, Fetch&& fetch, Keep&& keep) {
  filter.limit = kListingBatch;
  filter.limit_bytes = kListingBatchBytes;
  dao::PageRead read;
  filter.page_read = &read;
  std::optional<std::string> after;
  while (true) {
    filter.after_id = after;
    auto batch = fetch(static_cast<const Filter&>(filter));
    if (!batch.ok()) return batch.status();
    std::optional<std::string> last = after;
    for (const auto& record : *batch) {
      if (!last.has_value() || record.id > *last) last = record.id;
    }
    const auto count = static_cast<std::int64_t>(batch->size());
    const bool full = count >= kListingBatch || read.ended_by_bytes;
    if (count > 0 && read.bytes > 0) filter.record_bytes = read.bytes / count;
    for (auto& record : *batch) {
      if (after.has_value() && record.id <= *after) continue;
      if (absl::Status kept = keep(record); !kept.ok()) return kept;
    }
    if (!full || last == after) return absl::OkStatus();
    after = last;
  }
}

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_BATCHED_LISTING_H_
