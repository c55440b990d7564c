#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_TEST_FIXTURE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_TEST_FIXTURE_H_

// What the tests of the MongoDB stores share: a database of their own per test, readers and
// writers of raw documents for arranging and checking what a store did, and a recording
// cache evictor.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/mongo_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {

// Keeps every eviction as (kind, identifier), in order.
class RecordingEvictor : public dao::CachedRecordEvictor {
 public:
  void Evict(std::string_view kind, const std::vector<std::string>& ids) override;
  std::vector<std::pair<std::string, std::string>> Take();

 private:
  absl::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> evicted_ ABSL_GUARDED_BY(mu_);
};

// Each test gets a database of its own on the MongoDB development server, dropped afterwards.
class StoreTest : public MongoTest {
 protected:
  // Inserts {"_id": id} followed by the members of `fields`.
  void Put(std::string_view collection, std::string_view id, const Document& fields = Document());
  void Insert(std::string_view collection, const Document& document);
  // The stored document, or nullopt.
  std::optional<Document> Get(std::string_view collection, std::string_view id) const;
  // The stored document with that "_id" (an empty document when there is none).
  Document Stored(std::string_view collection, std::string_view id) const;
  // A text member of a stored document ("" when absent or of another type).
  std::string Text(std::string_view collection, std::string_view id, std::string_view key) const;
  // The texts of an array member ({} when absent).
  std::vector<std::string> Texts(std::string_view collection, std::string_view id,
                                 std::string_view key) const;
  // A date-time member of a stored document, or nullopt.
  std::optional<absl::Time> StoredTime(std::string_view collection, std::string_view id,
                                       std::string_view key) const;
  bool Has(std::string_view collection, std::string_view id, std::string_view key) const;
  std::int64_t Count(std::string_view collection, const Document& filter = Document()) const;
  // Names of the collection's indexes, with " unique" after those that are unique.
  std::set<std::string> IndexNames(std::string_view collection) const;
  // Every document of the collections, as one text, to tell whether anything was written.
  std::string Snapshot(std::initializer_list<std::string_view> collections) const;

  // Takes back a failure rule of FailNext (the rule is server-wide: keep it narrow and clear it
  // when the test may leave it unused).
  void ClearFailures(std::string_view command);

  RecordingEvictor evictor_;
};

// The statuses that the storage contracts answer for a missing record, by identity.
bool IsContractNotFound(const absl::Status& status);

// The very store error, not a look-alike.
MATCHER(IsNotFound, "is the store's ErrNotFound") { return dao::IsErrNotFound(arg); }

// The identifiers of `records`, in order.
template <typename R>
std::vector<std::string> IdsOf(const std::vector<R>& records) {
  std::vector<std::string> ids;
  for (const R& record : records) ids.push_back(record.id);
  return ids;
}

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_TEST_FIXTURE_H_
