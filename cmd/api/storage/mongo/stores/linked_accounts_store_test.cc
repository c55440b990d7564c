/*
 * Drives the linked account store through its DAO methods and checks the outcome both through the
 * store and in the raw documents. The fixture puts two users in place first, because creating an
 * account also adds its identifier to the user's "linkedAccounts" set. The tests follow that set,
 * the rule of one account per user and provider, and the sign-in mark through creation, update and
 * soft deletion.
 */
#include "cmd/api/storage/mongo/stores/linked_accounts_store.h"

#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/record_json.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LinkedAccountsStoreTest : public StoreTest {
 protected:
  LinkedAccountsStoreTest() {
    for (const char* user : {"u1", "u2"}) Put("users", user);
  }

  // Leaves the identifier and the sign-in mark unset. Create takes the record by reference, and
  // the tests read the identifier from it afterwards.
  static model::LinkedAccount NewAccount(const std::string& user, const std::string& idp) {
    model::LinkedAccount account;
    account.user_id = user;
    account.identity_provider = idp;
    account.identity.email = user + "@idp";
    account.created_by_user_id = user;
    account.updated_by_user_id = user;
    return account;
  }

  // This initializer runs before the constructor body above, so the indexes are ensured before the
  // users are put. It also means the base class must have db_ ready once it is constructed.
  std::unique_ptr<MongoLinkedAccountsDAO> store_ = NewLinkedAccountsDAO(*db_);
};

TEST_F(LinkedAccountsStoreTest, OneAccountPerUserAndProviderForGood) {
  model::LinkedAccount github = NewAccount("u1", "github");
  ASSERT_TRUE(store_->Create(github).ok());
  EXPECT_THAT(Texts("users", "u1", "linkedAccounts"), ElementsAre(github.id));

  struct Case {
    const char* name;
    std::string user;
    std::string idp;
    // Deletes the account created before the table, whatever user and provider the row itself
    // names.
    bool delete_first;
    bool duplicate;
  };
  const Case cases[] = {
      {"same user and provider", "u1", "github", false, true},
      {"same user, other provider", "u1", "gitlab", false, false},
      {"other user, same provider", "u2", "github", false, false},
      {"same pair after the first is deleted", "u1", "github", true, true},
  };
  // The rows share one database and the accepted accounts stay in it. With the deletion in the
  // last row, the first row meets a live "github" account and the last a deleted one, and both
  // must be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delete_first) {
      ASSERT_TRUE(store_->DeleteSoftlyByID(github.id, "u1").ok());
    }
    // Read after the deletion above, which itself changes the set. The comparison below then shows
    // only what the refused Create did.
    const std::vector<std::string> before = Texts("users", c.user, "linkedAccounts");
    model::LinkedAccount account = NewAccount(c.user, c.idp);
    const absl::Status status = store_->Create(account);
    EXPECT_EQ(IsDuplicateKeyError(status), c.duplicate) << status;
    if (c.duplicate) {
      EXPECT_EQ(Texts("users", c.user, "linkedAccounts"), before);
    } else {
      EXPECT_TRUE(status.ok()) << status;
    }
  }
  EXPECT_THAT(Texts("users", "u1", "linkedAccounts"),
              ::testing::Not(::testing::Contains(github.id)));
}

TEST_F(LinkedAccountsStoreTest, UpdatesKeepTheUserAndDeletionLeavesTheUsersSet) {
  model::LinkedAccount github = NewAccount("u1", "github");
  model::LinkedAccount gitlab = NewAccount("u1", "gitlab");
  ASSERT_TRUE(store_->Create(github).ok());
  ASSERT_TRUE(store_->Create(gitlab).ok());

  // A changed copy, so that github still names "u1" for the valid update further down.
  model::LinkedAccount moved = github;
  moved.user_id = "u2";
  const absl::Status refused = store_->Update(moved);
  EXPECT_EQ(refused.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.message(), "Changing the user of a linked account is not supported");
  EXPECT_EQ(Text("linkedAccounts", github.id, "user"), "u1");

  github.identity.user_name = "octo";
  // The caller's time of 1 must not be stored: the update sets its own.
  github.updated_at = model::Time::FromUnix(1);
  ASSERT_TRUE(store_->Update(github).ok());
  EXPECT_NE(StoredTime("linkedAccounts", github.id, "updatedAt"), absl::FromUnixSeconds(1));
  EXPECT_EQ(store_->FindByID(github.id)->identity.user_name, "octo");

  // The pair would become "u1" and "github", which is taken, so an update can hit the unique index
  // just as a creation can. The stored document keeps "gitlab".
  gitlab.identity_provider = "github";
  EXPECT_TRUE(IsDuplicateKeyError(store_->Update(gitlab)));

  ASSERT_TRUE(store_->DeleteSoftlyByID(github.id, "u1").ok());
  EXPECT_THAT(Texts("users", "u1", "linkedAccounts"), ElementsAre(gitlab.id));
  dao::LinkedAccountFilter mine;
  mine.user_id = "u1";
  EXPECT_THAT(IdsOf(*store_->FindAllWhere(mine, {})), ElementsAre(gitlab.id));
  // The only "github" account is deleted by now and the refused update left the other on "gitlab",
  // so nothing matches.
  mine.identity_provider = "github";
  EXPECT_THAT(*store_->FindAllWhere(mine, {}), IsEmpty());

  // With the user's document gone, the deletion has no set to take the identifier from and reports
  // that.
  ASSERT_TRUE(db_->GetCollection("users").DeleteOne(Document{{"_id", "u1"}}).ok());
  EXPECT_EQ(store_->DeleteSoftlyByID(gitlab.id, "u1").message(),
            "Failed locating referencing user");
}

TEST_F(LinkedAccountsStoreTest, SignInMatchesOnlyTheMarkThatASignInWrote) {
  // An asserted identity without a mark matches nothing.
  model::LinkedAccount asserted = NewAccount("u1", "GitHub");
  asserted.identity.user_id = "583231";
  ASSERT_TRUE(store_->Create(asserted).ok());
  EXPECT_EQ(store_->FindByIdentity("GitHub", "583231").status(), dao::ErrNotFound());

  // This account has no identity.user_id, while the one of "u1" carries "583231". Finding this one
  // below shows that the mark decides and not the identity.
  model::LinkedAccount signed_in = NewAccount("u2", "GitHub");
  ASSERT_TRUE(store_->Create(signed_in).ok());
  ASSERT_TRUE(store_->MarkSignIn(signed_in.id, "GitHub:583231").ok());
  EXPECT_EQ(store_->FindByIdentity("GitHub", "583231")->id, signed_in.id);
  EXPECT_EQ(store_->FindByIdentity("GitLab", "583231").status(), dao::ErrNotFound());
  // The mark is stored, survives a later edit of the identity and never reaches JSON.
  model::LinkedAccount stored = store_->FindByID(signed_in.id).value();
  EXPECT_EQ(stored.sign_in, "GitHub:583231");
  EXPECT_EQ(model::ToJson(stored).value().find("signIn"), std::string::npos);
  stored.identity.user_id = "999";
  ASSERT_TRUE(store_->Update(stored).ok());
  EXPECT_EQ(store_->FindByIdentity("GitHub", "583231")->id, signed_in.id);
  EXPECT_EQ(store_->FindByIdentity("GitHub", "999").status(), dao::ErrNotFound());

  // A deleted link is neither found nor marked.
  ASSERT_TRUE(store_->DeleteSoftlyByID(signed_in.id, "u2").ok());
  EXPECT_EQ(store_->FindByIdentity("GitHub", "583231").status(), dao::ErrNotFound());
  EXPECT_EQ(store_->MarkSignIn(signed_in.id, "GitHub:1"), dao::ErrNotFound());
  EXPECT_EQ(store_->MarkSignIn("c0000000000000000000", "GitHub:1"), dao::ErrNotFound());
}

}  // namespace
}  // namespace vornal::mongo
