/*
 * Gives each test a connected `Database` and removes its data afterwards. The constructor connects
 * with `registry_`, from which `Metrics` later reads, and `FailNext` borrows a client from the
 * same database's pool.
 */
#include "cmd/api/storage/mongo/mongo_test_fixture.h"

#include <mongoc/mongoc.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>

#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/reply.h"
#include "pkg/log/log.h"
#include "tests/fixtures/servers.h"

namespace vornal::mongo {

MongoTest::MongoTest() : url_(vornal::testing::MongoUrlForTest()) {
  if (getenv("STORE_TEST_DEBUG") != nullptr) log::SetLevel(log::Level::kDebug);
  // A failed connection is only recorded, since ASSERT macros cannot be used in a constructor;
  // `db_` then stays null, which the destructor checks for.
  absl::StatusOr<std::unique_ptr<Database>> db =
      ConnectMongoDatabase(*ParseMongoUrl(url_), registry_);
  EXPECT_TRUE(db.ok()) << db.status();
  if (db.ok()) db_ = *std::move(db);
}

MongoTest::~MongoTest() {
  if (db_ != nullptr) db_->DropForTest().IgnoreError();
}

std::string MongoTest::Metrics() const {
  return prometheus::TextSerializer().Serialize(registry_.Collect());
}

void MongoTest::FailNext(const Document& rule) {
  absl::StatusOr<ScopedClient> client = db_->pool().Acquire();
  ASSERT_TRUE(client.ok()) << client.status();
  const Document command{{"devFailNext", rule}};
  Reply reply;
  bson_error_t error;
  // A failed ASSERT returns from this helper only, so the calling test runs on.
  ASSERT_TRUE(mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr,
                                           reply.get(), &error))
      << error.message;
}

}  // namespace vornal::mongo
