#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES3_STORES3_TEST_SUPPORT_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES3_STORES3_TEST_SUPPORT_H_

// What the tests of these stores share beyond the database fixture.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

namespace vornal::mongo {

// Keeps every eviction as (kind, identifier), in order.
class RecordingEvictor : public dao::CachedRecordEvictor {
 public:
  void Evict(std::string_view kind, const std::vector<std::string>& ids) override {
    absl::MutexLock lock(&mu_);
    for (const std::string& id : ids) evicted_.emplace_back(std::string(kind), id);
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(evicted_, {});
  }

 private:
  absl::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> evicted_ ABSL_GUARDED_BY(mu_);
};

// The database fixture with the readers these tests add.
class Stores3Test : public StoreTest {
 protected:
  // A date-time member of a stored document, or nullopt.
  std::optional<absl::Time> StoredTime(std::string_view collection, std::string_view id,
                                       std::string_view key) const {
    const std::optional<Document> document = Get(collection, id);
    if (!document.has_value()) return std::nullopt;
    const std::optional<ValueView> value = document->Find(key);
    if (!value.has_value()) return std::nullopt;
    return value->AsDateTime();
  }

  // The texts of an array member ({} when absent). Hides the base fixture's reader, whose loop
  // ranges over a view inside a temporary optional.
  std::vector<std::string> Texts(std::string_view collection, std::string_view id,
                                 std::string_view key) const {
    std::vector<std::string> texts;
    const std::optional<Document> document = Get(collection, id);
    if (!document.has_value()) return texts;
    const std::optional<ValueView> value = document->Find(key);
    if (!value.has_value() || !value->IsArray()) return texts;
    const DocumentView elements = *value->AsDocument();
    for (const auto& [index, element] : elements) {
      texts.emplace_back(element.AsString().value_or("?"));
    }
    return texts;
  }

  RecordingEvictor evictor_;
};

// The identifiers of `records`, in order.
template <typename R>
std::vector<std::string> IdsOf(const std::vector<R>& records) {
  std::vector<std::string> ids;
  for (const R& record : records) ids.push_back(record.id);
  return ids;
}

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES3_STORES3_TEST_SUPPORT_H_
