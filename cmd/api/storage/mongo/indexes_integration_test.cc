/*
 * Tests EnsureIndexes() and its helpers on the "users" collection of the fixture's database.
 * Listed() renders the server's indexes as text lines, so a test compares the resulting state,
 * while CapturedLog shows which path led there: silence, the drop of a single index, or the drop
 * of them all. FailNext() makes chosen server commands fail to reach the error returns.
 * UserIndexes() is the usual wanted list, built anew for each call because models can only be
 * moved.
 */
#include <string>
#include <vector>

#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/mongo_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The order matters to the last test, which takes deletedAt as element 0 and email as element 1.
std::vector<IndexModel> UserIndexes() {
  std::vector<IndexModel> wanted;
  wanted.push_back(IndexModel::Ascending("deletedAt"));
  // The filter limits the index to documents whose email is a string, so uniqueness is not
  // enforced on the others.
  wanted.push_back(IndexModel::Ascending("email").Unique().Partial(
      Document{{"email", Document{{"$type", "string"}}}}));
  wanted.push_back(IndexModel::Ascending("username").Unique());
  return wanted;
}

class IndexesTest : public MongoTest {
 protected:
  // "name key-json unique partial-json" of every index of the collection.
  std::vector<std::string> Listed() const {
    std::vector<std::string> out;
    absl::StatusOr<std::vector<Document>> entries = coll_.ListIndexes(absl::Seconds(2));
    EXPECT_TRUE(entries.ok()) << entries.status();
    // EXPECT_TRUE does not leave the function, so this return keeps the loop from reading the
    // value of a failed listing.
    if (!entries.ok()) return out;
    for (const Document& entry : *entries) {
      std::string line(*entry.Find("name")->AsString());
      line += " " + entry.Find("key")->AsDocument()->ToJson();
      // An explicit false prints nothing, just like a missing entry, so these lines cannot tell
      // the two apart.
      if (auto unique = entry.Find("unique"); unique && unique->AsBool().value_or(false)) {
        line += " unique";
      }
      if (auto partial = entry.Find("partialFilterExpression"); partial) {
        line += " " + partial->AsDocument()->ToJson();
      }
      out.push_back(line);
    }
    return out;
  }

  Collection coll_ = db_->GetCollection("users");
};

// The line Listed() gives for the email index; the spaces inside the braces are those of ToJson()
// and must match exactly.
constexpr char kEmail[] = R"(email_1 { "email" : 1 } unique { "email" : { "$type" : "string" } })";

TEST_F(IndexesTest, CreatesIndexesOnAFreshCollectionAndLeavesThemWhenUnchanged) {
  log::CapturedLog captured;
  EXPECT_THAT(Listed(), ElementsAre());  // a collection that does not exist lists nothing
  ASSERT_TRUE(EnsureIndexes(coll_, UserIndexes()).ok());
  const std::vector<std::string> want = {R"(_id_ { "_id" : 1 })",
                                         R"(deletedAt_1 { "deletedAt" : 1 })", kEmail,
                                         R"(username_1 { "username" : 1 } unique)"};
  // The server makes the _id_ index itself along with the collection, which is why it is listed
  // though nobody asked for it.
  EXPECT_THAT(Listed(), UnorderedElementsAre(want[0], want[1], want[2], want[3]));

  const absl::Status again = EnsureIndexes(coll_, UserIndexes());
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_THAT(Listed(), UnorderedElementsAre(want[0], want[1], want[2], want[3]));
  // The streamed Lines()[0] is evaluated only when the expectation fails, that is, when there is a
  // line to show.
  EXPECT_TRUE(captured.Lines().empty()) << captured.Lines()[0];

  // The indexes work: user names are unique, e-mail addresses only when they are texts.
  ASSERT_TRUE(coll_.InsertOne(Document{{"_id", "u1"}, {"username", "a"}, {"email", 1}}).ok());
  // The same email value 1 is accepted twice because a number falls outside the partial index;
  // only the user names have to differ.
  ASSERT_TRUE(coll_.InsertOne(Document{{"_id", "u2"}, {"username", "b"}, {"email", 1}}).ok());
  // Without an email, this document can only collide on the user name "a" of u1.
  EXPECT_TRUE(IsDuplicateKeyError(coll_.InsertOne(Document{{"_id", "u3"}, {"username", "a"}})));
}

TEST_F(IndexesTest, DropsAndRecreatesAnIndexWhoseDefinitionChanged) {
  struct Case {
    const char* name;
    IndexModel existing;
  };
  // Each case departs from the wanted email index in one respect. The first is caught by the
  // comparison of the unique flags, the two with another filter by BsonMapEquals(), and the last
  // by the check that both sides have a filter.
  Case cases[] = {
      {"not unique",
       IndexModel::Ascending("email").Partial(Document{{"email", Document{{"$type", "string"}}}})},
      {"other filter value", IndexModel::Ascending("email").Unique().Partial(
                                 Document{{"email", Document{{"$type", "int"}}}})},
      {"filter key more", IndexModel::Ascending("email").Unique().Partial(
                              Document{{"email", Document{{"$type", "string"}}}, {"x", 1}})},
      {"no filter", IndexModel::Ascending("email").Unique()},
  };
  // The loop variable is a non-const reference because the model is moved out of its case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh collection; the result is ignored, as there may be nothing to drop
    // yet.
    coll_.Drop().IgnoreError();
    std::vector<IndexModel> existing;
    existing.push_back(std::move(c.existing));
    existing.push_back(IndexModel::Ascending("extra"));
    ASSERT_TRUE(EnsureIndexes(coll_, existing).ok());

    log::CapturedLog captured;
    std::vector<IndexModel> wanted;
    wanted.push_back(IndexModel::Ascending("email").Unique().Partial(
        Document{{"email", Document{{"$type", "string"}}}}));
    const absl::Status ensured = EnsureIndexes(coll_, wanted);
    ASSERT_TRUE(ensured.ok()) << ensured;
    EXPECT_TRUE(captured.Contains(
        "level=warning msg=\"Dropping index email_1 whose definition has changed\""));
    // Shows that dropping the one index was enough for the creation to succeed, without the
    // fallback.
    EXPECT_FALSE(captured.Contains("drop+recreate"));
    // Indexes that are not wanted stay.
    EXPECT_THAT(Listed(), UnorderedElementsAre(R"(_id_ { "_id" : 1 })", kEmail,
                                               R"(extra_1 { "extra" : 1 })"));
  }
}

TEST_F(IndexesTest, AConflictThatOnlyTheServerSeesDropsEveryIndexAndStartsAfresh) {
  // Same name and options, other keys: not dropped first, so the creation fails.
  std::vector<IndexModel> existing;
  // Bears the name username_1 and is unique like the wanted index, but its key is "other".
  // IndexModelEquals() leaves keys out, so it reports no difference and the clash comes up only in
  // the creation request.
  existing.push_back(IndexModel::Compound({"other"}, "username_1").Unique());
  existing.push_back(IndexModel::Ascending("extra"));
  ASSERT_TRUE(EnsureIndexes(coll_, existing).ok());

  log::CapturedLog captured;
  const absl::Status ensured = EnsureIndexes(coll_, UserIndexes());
  ASSERT_TRUE(ensured.ok()) << ensured;
  EXPECT_TRUE(captured.Contains(
      "level=error msg=\"Failed creating indexes; will try drop+recreate\" error="));
  EXPECT_FALSE(captured.Contains("Dropping index"));
  // Here extra_1 is gone as well, unlike after the drop of a single index, because the fallback
  // removes it and only the wanted list is created again.
  EXPECT_THAT(Listed(),
              UnorderedElementsAre(R"(_id_ { "_id" : 1 })", R"(deletedAt_1 { "deletedAt" : 1 })",
                                   kEmail, R"(username_1 { "username" : 1 } unique)"));
}

TEST_F(IndexesTest, ReturnsFailuresOfTheFallback) {
  ASSERT_TRUE(EnsureIndexes(coll_, UserIndexes()).ok());
  {
    // Both creations fail.
    FailNext(Document{{"command", "createIndexes"}, {"collection", "users"}, {"times", 2}});
    log::CapturedLog captured;
    const absl::Status status = EnsureIndexes(coll_, UserIndexes());
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(std::string(status.message()), HasSubstr("devFailNext"));
    EXPECT_TRUE(captured.Contains("drop+recreate"));
  }
  {
    FailNext(Document{{"command", "createIndexes"}, {"collection", "users"}});
    // No index is dropped by name on this run, since the block before left none of the wanted
    // ones, so this failure meets the fallback's drop of all indexes.
    FailNext(Document{{"command", "dropIndexes"}, {"collection", "users"}});
    log::CapturedLog captured;
    EXPECT_FALSE(EnsureIndexes(coll_, UserIndexes()).ok());
    EXPECT_TRUE(captured.Contains("level=error msg=\"Failed dropping indexes\" error="));
  }
  {
    // Fails the listing for the first wanted index, so EnsureIndexes() returns before it has
    // logged or changed anything.
    FailNext(Document{{"command", "listIndexes"}, {"collection", "users"}});
    log::CapturedLog captured;
    EXPECT_FALSE(EnsureIndexes(coll_, UserIndexes()).ok());
    EXPECT_THAT(captured.Lines(), ElementsAre());
  }
}

TEST_F(IndexesTest, FindIndexModelReadsTheServersEntry) {
  ASSERT_TRUE(EnsureIndexes(coll_, UserIndexes()).ok());
  absl::StatusOr<std::optional<IndexModel>> email = FindIndexModel(coll_, "email_1");
  ASSERT_TRUE(email.ok() && email->has_value());
  EXPECT_EQ((*email)->options.unique, true);
  EXPECT_EQ((*email)->keys.ToJson(), R"({ "email" : 1 })");
  EXPECT_TRUE(IndexModelEquals(UserIndexes()[1], **email));
  // The deletedAt model differs by having neither the unique flag nor a filter; the differing
  // names and keys play no part.
  EXPECT_FALSE(IndexModelEquals(UserIndexes()[0], **email));
  absl::StatusOr<std::optional<IndexModel>> none = FindIndexModel(coll_, "nope_1");
  // An unknown name is a successful answer without a value, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vornal::mongo
