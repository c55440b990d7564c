// Conversions of API keys, linked accounts and SSH keys.
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/api_key_pb.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/model/linked_account_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/ssh_key.h"
#include "cmd/api/storage/model/ssh_key_pb.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// The encodings are checked first, while the identifier and the deletion are unset; both are then
// filled in for the conversion to a message and back.
TEST(ApiKeyTest, EncodingsAndConversions) {
  ApiKey k;
  k.key = "0123456789abcdefghij";
  k.description = "ci";
  k.created_by_user_id = "u1";
  // The identifier is written even when empty; the deletion time is always stored.
  EXPECT_EQ(JsonOf(k), R"({"id":"","key":"0123456789abcdefghij","description":"ci",)"
                       R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"u1",)"
                       R"("updatedAt":"0001-01-01T00:00:00Z"})");
  // The unset deletion time is stored as an explicit null, while the empty updating and deleting
  // users are left out. The number -62135596800000 is the zero time, the start of year 1, in
  // milliseconds from the Unix epoch.
  EXPECT_EQ(BsonOf(k), R"({ "_id" : "", "key" : "0123456789abcdefghij", "description" : "ci", )"
                       R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
                       R"("createdBy" : "u1", "deletedAt" : null, )"
                       R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } } })");

  k.id = "k1";
  k.deleted_at = Time::FromUnix(1683000100);
  k.deleted_by_user_id = "u2";
  const user::v1::ApiKey message = ToPB(k);
  // The record's key travels in the message field private_key.
  EXPECT_EQ(message.private_key(), "0123456789abcdefghij");
  EXPECT_EQ(message.deleted_by_user_id(), "u2");
  ExpectSameRecord(k, MessageRoundTrip(k));
  // A record without a key or description converts without error. Its description stays unset in
  // the message instead of being set to an empty string.
  ApiKey no_key;
  no_key.id = "k2";
  EXPECT_TRUE(ToPB(no_key).private_key().empty());
  EXPECT_FALSE(ToPB(no_key).has_description());
  user::v1::FindApiKeysResponse response;
  *response.add_api_keys() = message;
  const auto list = ApiKeysFromPB(response.api_keys());
  // Asserted so that the element access below cannot run past the end of an empty list.
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(k, list[0]);
}

// A linked account with each identity member set, so that a member lost or replaced by a
// conversion shows. The two times lie 50 seconds apart, which keeps creation and update
// distinguishable: 04:00:00 and 04:00:50 in the JSON text.
LinkedAccount FullLinkedAccount() {
  LinkedAccount a;
  a.id = "la1";
  a.identity.email = "ada@github.example";
  a.identity.email_verified = true;
  a.identity.preferred_username = "ada";
  a.identity.user_id = "42";
  a.identity.user_name = "Ada L";
  a.identity_provider = "github";
  a.user_id = "u1";
  a.created_at = Time::FromUnix(1683000000);
  a.created_by_user_id = "u1";
  a.updated_at = Time::FromUnix(1683000050);
  a.updated_by_user_id = "u1";
  return a;
}

// Some JSON names differ from the members: user_name is written as username, identity_provider as
// idp and user_id of the account as user.
TEST(LinkedAccountTest, Encodings) {
  EXPECT_EQ(JsonOf(FullLinkedAccount()),
            R"({"id":"la1","identity":{"email":"ada@github.example","emailVerified":true,)"
            R"("preferredUsername":"ada","userId":"42","username":"Ada L"},"idp":"github",)"
            R"("user":"u1","createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u1"})");
  // An empty identifier is left out here, unlike that of an API key. The identity object and its
  // verified flag remain, as do the empty provider and users.
  EXPECT_EQ(JsonOf(LinkedAccount{}), R"({"identity":{"emailVerified":false},"idp":"","user":"",)"
                                     R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
                                     R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
}

TEST(LinkedAccountTest, Identity) {
  // An empty identity still goes out: present, with the verified flag false and nothing else.
  ASSERT_TRUE(ToPB(LinkedAccount{}).has_identity());
  // A missing identity would give the same empty text, because the getter then returns the default
  // message. The presence check above is what tells the two apart.
  EXPECT_EQ(TextOf(ToPB(LinkedAccount{}).identity()), "");

  // A message with an identity replaces all of it; one without keeps the record's.
  LinkedAccount a = FullLinkedAccount();
  // The message names a user only, so the email address and the verified flag of the record must
  // not survive next to user 7; they belonged to user 42.
  FromPB(ParsePB<user::v1::LinkedAccount>(R"(identity { user_id: "7" })"), a);
  EXPECT_EQ(a.identity.user_id, "7");
  EXPECT_EQ(a.identity.email, "");
  EXPECT_FALSE(a.identity.email_verified);
  // Starts from a full record again, since the conversion above has replaced the identity.
  a = FullLinkedAccount();
  FromPB(ParsePB<user::v1::LinkedAccount>(R"(identity_provider: "gitlab")"), a);
  EXPECT_EQ(a.identity.user_id, "42");
  EXPECT_EQ(a.identity_provider, "gitlab");

  ExpectSameRecord(FullLinkedAccount(), MessageRoundTrip(FullLinkedAccount()));
  // Two elements are enough to show that the list keeps its length and order.
  const auto messages = ParsePB<user::v1::FindLinkedAccountsResponse>(
      R"(linked_accounts { id: "a" } linked_accounts { id: "b" })");
  const auto list = LinkedAccountsFromPB(messages.linked_accounts());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "b");
}

// The request differs from the stored account in identifier and creator as well, to show that
// Assign leaves these two alone: la1 and u1 stay.
TEST(LinkedAccountTest, AssignCopiesIdentityProviderAndUser) {
  LinkedAccount stored = FullLinkedAccount();
  LinkedAccount request;
  request.id = "x";
  request.identity.user_id = "8";
  request.identity_provider = "gitlab";
  request.user_id = "u2";
  request.created_by_user_id = "u9";
  stored.Assign(request);
  EXPECT_EQ(stored.id, "la1");
  EXPECT_EQ(stored.identity.user_id, "8");
  // The identity is replaced as a whole. The request has no email address, so the stored one is
  // gone.
  EXPECT_EQ(stored.identity.email, "");
  EXPECT_EQ(stored.identity_provider, "gitlab");
  EXPECT_EQ(stored.user_id, "u2");
  EXPECT_EQ(stored.created_by_user_id, "u1");
}

// A deleting user is set without a deletion time, which shows how each encoding treats the two.
TEST(SshKeyTest, EncodingsAndConversions) {
  SshKey k;
  k.fingerprint = "aa:bb";
  k.name = "laptop";
  k.public_key = "ssh-ed25519 AAAA ada@laptop";
  k.created_by_user_id = "u1";
  k.deleted_by_user_id = "u2";
  EXPECT_EQ(JsonOf(k),
            R"({"id":"","fingerprint":"aa:bb","name":"laptop",)"
            R"("publicKey":"ssh-ed25519 AAAA ada@laptop","createdAt":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"u1","updatedAt":"0001-01-01T00:00:00Z"})");
  // The deleting user is stored but does not appear in the JSON text above. The unset deletion
  // time is left out, where an API key stores null.
  EXPECT_EQ(BsonOf(k), R"({ "_id" : "", "fingerprint" : "aa:bb", "name" : "laptop", )"
                       R"("publicKey" : "ssh-ed25519 AAAA ada@laptop", )"
                       R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
                       R"("createdBy" : "u1", "deletedBy" : "u2", )"
                       R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } } })");
  k.id = "k1";
  ExpectSameRecord(k, MessageRoundTrip(k));
  SshKey plain;
  const user::v1::SshKey message = ToPB(plain);
  EXPECT_FALSE(message.has_fingerprint());
  // Of an empty record only the two times are set in the message. The zero time is sent as a real
  // timestamp, -62135596800 seconds, and not as an absent field.
  EXPECT_EQ(TextOf(message),
            "created_at {\n  seconds: -62135596800\n}\nupdated_at {\n  seconds: -62135596800\n}\n");
  const auto messages =
      ParsePB<user::v1::FindSshKeysResponse>(R"(ssh_keys { name: "a" } ssh_keys { name: "b" })");
  const auto list = SshKeysFromPB(messages.ssh_keys());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "b");
}

}  // namespace
}  // namespace vornal::model
