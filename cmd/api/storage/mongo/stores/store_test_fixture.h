#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_TEST_FIXTURE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_TEST_FIXTURE_H_

#include <prometheus/registry.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/database.h"
#include "gtest/gtest.h"

namespace vornal::mongo {

// Each test gets a database of its own on the MongoDB development server, dropped afterwards,
// and reads and writes documents directly to set up and check what the stores do.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  // Inserts {"_id": id} followed by the members of `fields`.
  void Put(std::string_view collection, std::string_view id, const Document& fields = Document());
  // The stored document, or nullopt.
  std::optional<Document> Get(std::string_view collection, std::string_view id) const;
  // A text member of a stored document ("" when absent or of another type).
  std::string Text(std::string_view collection, std::string_view id, std::string_view key) const;
  // The texts of an array member ({} when absent).
  std::vector<std::string> Texts(std::string_view collection, std::string_view id,
                                 std::string_view key) const;
  bool Has(std::string_view collection, std::string_view id, std::string_view key) const;
  // Every document of the collections, as one text, to tell whether anything was written.
  std::string Snapshot(std::initializer_list<std::string_view> collections) const;

  // Makes the development server fail the next matching commands ({command, code, times,
  // skip, collection}). The rule is server-wide: keep it narrow and take it back with
  // ClearFailures when the test may leave it unused.
  void FailNext(const Document& rule);
  void ClearFailures(std::string_view command);

  prometheus::Registry registry_;
  std::unique_ptr<Database> db_;
};

// The statuses that the storage contracts answer for a missing record, by identity.
bool IsContractNotFound(const absl::Status& status);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_TEST_FIXTURE_H_
