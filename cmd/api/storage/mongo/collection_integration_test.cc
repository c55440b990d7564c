#include <prometheus/registry.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/record_bson.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/map_keys.h"
#include "cmd/api/storage/mongo/mongo_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::mongo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Ids(Cursor& cursor) {
  std::vector<std::string> ids;
  absl::StatusOr<std::vector<Document>> docs = cursor.ReadAll();
  EXPECT_TRUE(docs.ok()) << docs.status();
  if (!docs.ok()) return ids;
  for (const Document& doc : *docs) ids.emplace_back(*doc.Find("_id")->AsString());
  return ids;
}

class CollectionTest : public MongoTest {
 protected:
  void InsertDevices() {
    for (int i = 0; i < 3; ++i) {
      const std::string id = "d" + std::to_string(i);
      ASSERT_TRUE(coll_
                      .InsertOne(Document{{"_id", id},
                                          {"name", "n" + std::to_string(2 - i)},
                                          {"rank", i},
                                          {"plans", Array{"p1"}}})
                      .ok());
    }
  }

  Collection coll_ = db_->GetCollection("devices");
};

TEST_F(CollectionTest, FindsWithFilterProjectionSortAndLimit) {
  InsertDevices();
  FindOptions options;
  options.projection = Document{{"name", 1}};
  options.sort = Document{{"name", 1}};
  options.limit = 2;
  absl::StatusOr<Cursor> cursor = coll_.Find(Document{{"plans", "p1"}}, options);
  ASSERT_TRUE(cursor.ok()) << cursor.status();
  absl::StatusOr<std::optional<DocumentView>> first = cursor->Next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->ToJson(), R"({ "_id" : "d2", "name" : "n0" })");
  EXPECT_THAT(Ids(*cursor), ::testing::ElementsAre("d1"));

  absl::StatusOr<std::optional<Document>> none = coll_.FindOne(Document{{"_id", "nope"}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(*coll_.CountDocuments(Document{{"rank", Document{{"$gte", 1}}}}), 2);
}

TEST_F(CollectionTest, WritesAndReportsWhatMatched) {
  InsertDevices();
  absl::StatusOr<UpdateResult> replaced =
      coll_.ReplaceOne(Document{{"_id", "d0"}}, Document{{"_id", "d0"}, {"name", "new"}});
  ASSERT_TRUE(replaced.ok()) << replaced.status();
  EXPECT_EQ(replaced->matched, 1);
  EXPECT_EQ((*coll_.FindOne(Document{{"_id", "d0"}}))->ToJson(),
            R"({ "_id" : "d0", "name" : "new" })");

  absl::StatusOr<UpdateResult> missing =
      coll_.UpdateOne(Document{{"_id", "zz"}}, Document{{"$set", Document{{"name", "x"}}}});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->matched, 0);

  absl::StatusOr<UpdateResult> many = coll_.UpdateMany(
      Document{{"plans", "p1"}}, Document{{"$addToSet", Document{{"plans", "p2"}}}});
  ASSERT_TRUE(many.ok()) << many.status();
  EXPECT_EQ(many->matched, 2);
  EXPECT_EQ(many->modified, 2);

  absl::StatusOr<UpdateResult> upserted =
      coll_.UpdateOne(Document{{"_id", "d9"}}, Document{{"$set", Document{{"name", "u"}}}}, true);
  ASSERT_TRUE(upserted.ok());
  EXPECT_TRUE(upserted->upserted);

  EXPECT_EQ(*coll_.DeleteOne(Document{{"_id", "d9"}}), 1);
  EXPECT_EQ(*coll_.DeleteOne(Document{{"_id", "d9"}}), 0);
  EXPECT_EQ(*coll_.DeleteMany(Document{{"plans", "p2"}}), 2);
  EXPECT_EQ(*coll_.CountDocuments(Document()), 1);
}

TEST_F(CollectionTest, FindAndModifyClaimsOneDocumentAtomically) {
  InsertDevices();
  const absl::Time now = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now()));
  FindAndModifyOptions options;
  options.update = Document{{"$set", Document{{"reservedBy", "u1"}, {"reservedAt", now}}}};
  options.sort = Document{{"rank", -1}};
  options.return_new = true;
  const Document free{{"plans", "p1"}, {"reservedBy", kNull}};
  absl::StatusOr<std::optional<Document>> claimed = coll_.FindAndModify(free, options);
  ASSERT_TRUE(claimed.ok()) << claimed.status();
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->Find("_id")->AsString(), "d2");
  EXPECT_EQ((*claimed)->Find("reservedAt")->AsDateTime(), now);

  FindAndModifyOptions remove;
  remove.remove = true;
  absl::StatusOr<std::optional<Document>> removed =
      coll_.FindAndModify(Document{{"_id", "d0"}}, remove);
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_EQ((*removed)->Find("name")->AsString(), "n2");
  absl::StatusOr<std::optional<Document>> nothing =
      coll_.FindAndModify(Document{{"_id", "d0"}}, remove);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(CollectionTest, AggregatesAndAnswersDuplicateKeysAsAlreadyExists) {
  InsertDevices();
  const Array pipeline{Document{{"$match", Document{{"rank", Document{{"$lt", 2}}}}}},
                       Document{{"$sort", Document{{"rank", -1}}}}};
  absl::StatusOr<Cursor> cursor = coll_.Aggregate(pipeline);
  ASSERT_TRUE(cursor.ok()) << cursor.status();
  EXPECT_THAT(Ids(*cursor), ::testing::ElementsAre("d1", "d0"));

  const absl::Status duplicate = coll_.InsertOne(Document{{"_id", "d1"}});
  EXPECT_EQ(duplicate.code(), absl::StatusCode::kAlreadyExists) << duplicate;
  EXPECT_TRUE(IsDuplicateKeyError(duplicate));
  EXPECT_THAT(std::string(duplicate.message()), HasSubstr("duplicate key"));
}

TEST_F(CollectionTest, FreeFormKeysSurviveAWrite) {
  // The chassis store encodes its OEM keys; the device store writes them as they are.
  const nlohmann::json oem = nlohmann::json::parse(
      R"({"vendor.model": {"rev.2": "a"}, "plain": 1, "list": [{"x.y": true}]})");
  nlohmann::json encoded = oem;
  encodeMapKeysForStorage(encoded);
  absl::StatusOr<Document> encoded_doc = Document::FromJson(encoded.dump());
  absl::StatusOr<Document> raw_doc = Document::FromJson(oem.dump());
  ASSERT_TRUE(encoded_doc.ok() && raw_doc.ok());
  ASSERT_TRUE(coll_.InsertOne(Document{{"_id", "c1"}, {"oem", *encoded_doc}}).ok());
  const absl::Status raw = coll_.InsertOne(Document{{"_id", "d1"}, {"oem", *raw_doc}});
  ASSERT_TRUE(raw.ok()) << raw;
  ASSERT_TRUE(
      coll_.ReplaceOne(Document{{"_id", "d1"}}, Document{{"_id", "d1"}, {"oem", *raw_doc}}).ok());
  // Set by an update operator too, beside interface names that hold ".".
  const absl::StatusOr<UpdateResult> set = coll_.UpdateOne(
      Document{{"_id", "d1"}},
      Document{{"$set", Document{{"oem", *raw_doc},
                                 {"ipv4AddrByInterface", Document{{"eth0.100", "10.0.0.2"}}}}}});
  ASSERT_TRUE(set.ok()) << set.status();
  EXPECT_EQ(set->matched, 1);

  for (const char* id : {"c1", "d1"}) {
    SCOPED_TRACE(id);
    absl::StatusOr<std::optional<Document>> stored = coll_.FindOne(Document{{"_id", id}});
    ASSERT_TRUE(stored.ok() && stored->has_value());
    nlohmann::json read = nlohmann::json::parse((*stored)->Find("oem")->AsDocument()->ToJson());
    if (std::string(id) == "c1") {
      EXPECT_TRUE(read.contains("vendor\xEF\xBC\x8Emodel"));
      decodeMapKeysFromStorage(read);
    }
    EXPECT_EQ(read, oem);
  }
  const absl::StatusOr<std::optional<Document>> d1 = coll_.FindOne(Document{{"_id", "d1"}});
  ASSERT_TRUE(d1.ok() && d1->has_value());
  EXPECT_EQ((*d1)->Find("ipv4AddrByInterface")->AsDocument()->Find("eth0.100")->AsString(),
            "10.0.0.2");
  // A stored dotted OEM key is reached by its stored spelling.
  EXPECT_EQ(*coll_.CountDocuments(Document{{"oem.vendor\xEF\xBC\x8Emodel.rev\xEF\xBC\x8E"
                                            "2",
                                            "a"}}),
            1);
}

TEST_F(CollectionTest, ARecordsDottedOemKeysRoundTrip) {
  model::Chassis chassis;
  chassis.id = "c1";
  chassis.name = "rack";
  chassis.oem = {{"Vendor.Inc", nlohmann::json::object({{"fw.version", "1.2"}})},
                 {"slots", nlohmann::json::array({nlohmann::json::object({{"a.b", 1}})})}};
  const util::FreeFormMap original = chassis.oem;
  encodeMapKeysForStorage(chassis.oem);
  Document doc;
  ASSERT_TRUE(model::AppendBson(doc.mutable_get(), chassis).ok());
  decodeMapKeysFromStorage(chassis.oem);
  ASSERT_TRUE(coll_.InsertOne(doc).ok());

  absl::StatusOr<std::optional<Document>> stored = coll_.FindOne(Document{{"_id", "c1"}});
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->view().FindPath("oem.Vendor\xEF\xBC\x8EInc.fw\xEF\xBC\x8Eversion"));
  model::Chassis read;
  ASSERT_TRUE(model::ReadBson((*stored)->get(), read).ok());
  decodeMapKeysFromStorage(read.oem);
  EXPECT_EQ(read.oem, original);
  EXPECT_EQ(read.name, "rack");
}

TEST_F(CollectionTest, ManyTasksShareThePool) {
  ASSERT_TRUE(coll_.InsertOne(Document{{"_id", "counter"}, {"n", 0}}).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this]() {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(
            coll_.UpdateOne(Document{{"_id", "counter"}}, Document{{"$inc", Document{{"n", 1}}}})
                .ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  absl::StatusOr<std::optional<Document>> counter = coll_.FindOne(Document{{"_id", "counter"}});
  ASSERT_TRUE(counter.ok() && counter->has_value());
  EXPECT_EQ((*counter)->Find("n")->AsInt64(), 160);
}

TEST_F(CollectionTest, ACheckoutThatCannotBeServedAnswersAnErrorInBoundedTime) {
  prometheus::Registry registry;
  absl::StatusOr<std::unique_ptr<Database>> one = ConnectMongoDatabase(
      *ParseMongoUrl(url_ + "?maxPoolSize=1&waitQueueTimeoutMS=200"), registry);
  ASSERT_TRUE(one.ok()) << one.status();
  EXPECT_EQ((*one)->pool().checkout_wait_ms(), 200);
  // Without the option the wait is bounded all the same.
  EXPECT_EQ(db_->pool().checkout_wait_ms(), ClientPool::kDefaultCheckoutWaitMs);
  const Collection coll = (*one)->GetCollection("devices");
  ASSERT_TRUE(coll.InsertOne(Document{{"_id", "a"}}).ok());
  {
    // The open cursor holds the only client.
    absl::StatusOr<Cursor> cursor = coll.Find(Document());
    ASSERT_TRUE(cursor.ok()) << cursor.status();
    const absl::Time start = absl::Now();
    const absl::StatusOr<std::optional<Document>> blocked = coll.FindOne(Document{{"_id", "a"}});
    EXPECT_EQ(blocked.status().code(), absl::StatusCode::kUnavailable) << blocked.status();
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    EXPECT_EQ((*one)->GetBucket().Open().status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ((*one)->RunCommand(Document{{"ping", 1}}).status().code(),
              absl::StatusCode::kUnavailable);
  }
  const absl::StatusOr<std::optional<Document>> served = coll.FindOne(Document{{"_id", "a"}});
  ASSERT_TRUE(served.ok()) << served.status();
  EXPECT_TRUE(served->has_value());
}

TEST_F(CollectionTest, MonitorCountsCommandsUnderTheDatabaseName) {
  ASSERT_TRUE(coll_.InsertOne(Document{{"_id", "a"}}).ok());
  ASSERT_TRUE(coll_.FindOne(Document{{"_id", "a"}}).ok());
  FailNext(Document{{"command", "find"}, {"collection", "monitored"}, {"code", 2}});
  const absl::StatusOr<std::optional<Document>> failed =
      db_->GetCollection("monitored").FindOne(Document());
  EXPECT_FALSE(failed.ok());

  const std::string text = Metrics();
  const std::string instance = "instance=\"" + db_->name() + "\"";
  EXPECT_THAT(text, HasSubstr("mongo_commands_count{command=\"insert\"," + instance + "} 1"));
  EXPECT_THAT(text, HasSubstr("mongo_commands_count{command=\"find\"," + instance + "} 2"));
  EXPECT_THAT(text, HasSubstr("mongo_command_errors{command=\"find\"," + instance + "} 1"));
  EXPECT_THAT(text,
              HasSubstr("mongo_commands_bucket{command=\"find\"," + instance + ",le=\"0.005\"}"));
  EXPECT_THAT(text, Not(HasSubstr("mongo_command_errors{command=\"insert\"")));
}

TEST_F(CollectionTest, DriverErrorsCarryNoCredentials) {
  FailNext(Document{{"command", "find"},
                    {"collection", "scrubbed"},
                    {"errmsg", "cannot reach mongodb://admin:T0pSecret@db.internal:27017/fleet"}});
  const absl::Status injected = db_->GetCollection("scrubbed").FindOne(Document()).status();
  EXPECT_EQ(injected.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(injected.message(), "cannot reach mongodb://db.internal:27017/fleet");

  // A URL with credentials: the driver authenticates, which this server refuses.
  std::string base = vornal::testing::MongoUrl();
  const std::string with_password = "mongodb://alice:S3cr%40tPass@" +
                                    base.substr(base.find("://") + 3) + "/" + db_->name() +
                                    "?serverSelectionTimeoutMS=2000";
  prometheus::Registry registry;
  absl::StatusOr<std::unique_ptr<Database>> db =
      ConnectMongoDatabase(*ParseMongoUrl(with_password), registry);
  ASSERT_TRUE(db.ok()) << db.status();
  const absl::Status refused = (*db)->GetCollection("x").FindOne(Document()).status();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(std::string(refused.message()), Not(HasSubstr("S3cr")));
  EXPECT_THAT(std::string(refused.message()), Not(HasSubstr("alice:")));
}

}  // namespace
}  // namespace vornal::mongo
