/*
 * Checks how a user record looks in JSON, in BSON and as an account message, and how its display
 * name is built. The first three tests share one fully filled record and compare it with expected
 * text or with its round trip, so a renamed or reordered key in the JSON or BSON form fails here.
 * A default User covers the other end and shows which keys disappear when empty.
 */
#include "cmd/api/storage/model/user.h"

#include <string>

#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/record_json.h"
#include "cmd/api/storage/model/user_pb.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// Only copies the characters into Bytes; nothing is hashed here.
Bytes HashOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every field gets a value, so omitempty drops none of them, and the three times differ so that a
// mix-up between them shows.
User FullUser() {
  User u;
  u.id = "c9t2r0q4s6p8n1h3k5f7";
  u.email = "ada@example.com";
  u.email_confirmed = true;
  u.first = "Ada";
  u.group_ids = {"g1"};
  u.last = "Lovelace";
  u.linked_account_ids = {"la1"};
  u.password = HashOf("$2b$10$abcdefghijklmnopqrstuv");
  u.payment_method_ids = {"pm1"};
  u.role_ids = {"r1"};
  u.service_instance_ids = {"si1"};
  u.team_ids = {"t1"};
  u.username = "ada";
  u.created_at = Time::FromUnix(1683000000);
  u.deleted_at = Time::FromUnix(1683000100);
  u.updated_at = Time::FromUnix(1683000050);
  return u;
}

// The deletion time is set in the record yet missing from the expected text, because its JSON name
// is "-" like that of the password.
TEST(UserTest, JsonNeverCarriesThePassword) {
  EXPECT_EQ(JsonOf(FullUser()),
            R"({"id":"c9t2r0q4s6p8n1h3k5f7","email":"ada@example.com","emailConfirmed":true,)"
            R"("first":"Ada","groups":["g1"],"last":"Lovelace","linkedAccounts":["la1"],)"
            R"("paymentMethods":["pm1"],"roles":["r1"],"serviceInstances":["si1"],"teams":["t1"],)"
            R"("username":"ada","createdAt":"2023-05-02T04:00:00Z",)"
            R"("updatedAt":"2023-05-02T04:00:50Z"})");
  // Without omitempty an absent list is written as null, here roles and serviceInstances; the
  // other lists and the false emailConfirmed disappear. An unset time comes out as year 1.
  EXPECT_EQ(JsonOf(User{}),
            R"({"id":"","email":"","first":"","last":"","roles":null,"serviceInstances":null,)"
            R"("username":"","createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z"})");
  // Nor does reading JSON set it.
  User u;
  // The password key is ignored rather than rejected, so the call still succeeds.
  ASSERT_TRUE(FromJson(R"({"username":"x","password":"JDJiJA=="})", u).ok());
  EXPECT_TRUE(u.password.empty());
}

TEST(UserTest, BsonKeepsThePassword) {
  EXPECT_EQ(
      BsonOf(FullUser()),
      R"({ "_id" : "c9t2r0q4s6p8n1h3k5f7", "email" : "ada@example.com", )"
      R"("emailConfirmed" : true, "first" : "Ada", "groups" : [ "g1" ], )"
      R"("last" : "Lovelace", "linkedAccounts" : [ "la1" ], )"
      R"("password" : { "$binary" : { "base64" : "JDJiJDEwJGFiY2RlZmdoaWprbG1ub3BxcnN0dXY=", )"
      R"("subType" : "00" } }, "paymentMethods" : [ "pm1" ], "roles" : [ "r1" ], )"
      R"("serviceInstances" : [ "si1" ], "teams" : [ "t1" ], "username" : "ada", )"
      R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
      R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
      R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050000" } } })");
  EXPECT_EQ(BsonRoundTrip(FullUser()).password, FullUser().password);
  // The BSON names of roles and serviceInstances do have omitempty, so both disappear here, while
  // the password has none and is stored as null. The negative dates are year 1, counted in
  // milliseconds from 1970.
  EXPECT_EQ(BsonOf(User{}),
            R"({ "_id" : "", "email" : "", "first" : "", "last" : "", "password" : null, )"
            R"("username" : "", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } } })");
}

TEST(UserTest, AccountConversions) {
  const user::v1::Account message = ToPB(FullUser());
  EXPECT_EQ(message.group_ids_size(), 0);
  EXPECT_EQ(message.username(), "ada");
  EXPECT_TRUE(message.email_confirmed());
  EXPECT_EQ(message.deleted_at().seconds(), 1683000100);

  // Into a stored user, the password hash and the groups stay.
  User stored = FullUser();
  user::v1::Account changed = message;
  // One change that must arrive and one that must not: the new first name replaces "Ada", while
  // the added group id leaves the stored "g1" alone.
  changed.set_first("Augusta");
  changed.add_group_ids("g-from-request");
  FromPB(changed, stored);
  EXPECT_EQ(stored.first, "Augusta");
  EXPECT_EQ(stored.password, FullUser().password);
  EXPECT_EQ(stored.group_ids, List<std::string>({"g1"}));

  // A round trip starts from an empty record, so the two fields that messages do not carry come
  // back absent, not merely empty.
  User expected = FullUser();
  expected.group_ids.SetAbsent();
  expected.password.SetAbsent();
  ExpectSameRecord(expected, MessageRoundTrip(FullUser()));

  const user::v1::Account empty = ToPB(User{});
  EXPECT_FALSE(empty.has_email());
  EXPECT_FALSE(empty.has_first());
  EXPECT_FALSE(empty.email_confirmed());
}

TEST(UserTest, DisplayName) {
  struct Case {
    const char* name;
    std::string first, last, email, username;
    std::string display;
  };
  // The spaces around the last name do not depend on the names: with both empty, two spaces
  // precede "admin".
  const Case cases[] = {
      {"with an address", "Ada", "Lovelace", "ada@example.com", "ada",
       "Ada Lovelace <ada@example.com>"},
      {"without an address", "Ada", "Lovelace", "", "ada", "Ada Lovelace ada"},
      {"without names", "", "", "", "admin", "  admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    u.first = c.first;
    u.last = c.last;
    u.email = c.email;
    u.username = c.username;
    EXPECT_EQ(u.DisplayName(), c.display);
  }
}

}  // namespace
}  // namespace vornal::model
