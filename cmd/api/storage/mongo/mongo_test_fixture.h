#ifndef VORNAL_CMD_API_STORAGE_MONGO_MONGO_TEST_FIXTURE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_MONGO_TEST_FIXTURE_H_

#include <prometheus/registry.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/database.h"
#include "gtest/gtest.h"

namespace vornal::mongo {

// A fresh database of its own on the MongoDB development server for each test, with the
// command monitor on a registry of the test's own; dropped afterwards.
class MongoTest : public ::testing::Test {
 protected:
  MongoTest();
  ~MongoTest() override;

  // The registry's text exposition.
  std::string Metrics() const;

  // Makes the development server fail the next matching commands ({command, code, times, skip,
  // collection, errmsg}); the rule is server-wide, so tests name their own collection.
  void FailNext(const Document& rule);

  std::string url_;
  prometheus::Registry registry_;
  std::unique_ptr<Database> db_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_MONGO_TEST_FIXTURE_H_
