/*
 * Checks that card secrets stay out of the stored documents, and how the listings, the default
 * lookup and the user's set react to deletion and update. Raw documents are examined along with
 * the records read back, since a value dropped only on reading would still be in the database.
 */
#include "cmd/api/storage/mongo/stores/payment_methods_store.h"

#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class PaymentMethodsStoreTest : public StoreTest {
 protected:
  PaymentMethodsStoreTest() { Put("users", "u1"); }

  // Fills the secret card fields as well as the last four digits, so a test can tell which of them
  // survive storage.
  static model::PaymentMethod NewCard(bool is_default) {
    model::PaymentMethod card;
    card.user_id = "u1";
    card.card_number = "4242424242424242";
    card.card_cvc = "123";
    card.card_country = "NL";
    card.card_last_4 = "4242";
    card.is_default = is_default;
    card.created_by_user_id = "u1";
    return card;
  }

  std::unique_ptr<MongoPaymentMethodsDAO> store_ = NewPaymentMethodsDAO(*db_);
};

TEST_F(PaymentMethodsStoreTest, CardSecretsNeverReachTheDatabase) {
  model::PaymentMethod card = NewCard(true);
  ASSERT_TRUE(store_->Create(card).ok());
  const std::string stored = Snapshot({"paymentMethods"});
  // The search puts quotes around each text to match a whole string, as "123" or "NL" could also
  // occur inside a generated identifier. The two field names are there to catch a key stored with
  // some other value.
  for (const char* secret : {"4242424242424242", "123", "NL", "cardNumber", "cardCVC"}) {
    EXPECT_THAT(stored, Not(HasSubstr(std::string("\"") + secret + "\""))) << secret;
  }
  absl::StatusOr<model::PaymentMethod> found = store_->FindByID(card.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->card_number, "");
  EXPECT_EQ(found->card_cvc, "");
  EXPECT_EQ(found->card_country, "");
  EXPECT_EQ(found->card_last_4, "4242");
  EXPECT_TRUE(found->updated_at.IsZero());
  EXPECT_THAT(Texts("users", "u1", "paymentMethods"), ElementsAre(card.id));
}

TEST_F(PaymentMethodsStoreTest, DeletedMethodsLeaveTheListingsButNotTheUsersSet) {
  model::PaymentMethod first = NewCard(true);
  model::PaymentMethod second = NewCard(false);
  ASSERT_TRUE(store_->Create(first).ok());
  ASSERT_TRUE(store_->Create(second).ok());
  EXPECT_EQ(store_->FindDefaultByUserID("u1")->id, first.id);

  ASSERT_TRUE(store_->DeleteSoftlyByID(first.id, "u1").ok());
  EXPECT_THAT(IdsOf(*store_->FindAllByUserID("u1")), ElementsAre(second.id));
  // The remaining method is not marked default, and the lookup does not fall back to it.
  EXPECT_EQ(store_->FindDefaultByUserID("u1").status(), dao::ErrNotFound());
  EXPECT_TRUE(store_->FindByID(first.id)->deleted_at.has_value());
  EXPECT_THAT(Texts("users", "u1", "paymentMethods"), ElementsAre(first.id, second.id));
  // "u2" has no document at all; its listing is empty and not an error.
  EXPECT_THAT(*store_->FindAllByUserID("u2"), IsEmpty());
  EXPECT_EQ(store_->DeleteSoftlyByID("nosuchmethod", "u1"), dao::ErrNotFound());

  // The first method is still stored as default but is deleted, so the second becomes the only
  // live default.
  second.is_default = true;
  ASSERT_TRUE(store_->Update(second).ok());
  // Update writes its time into the caller's record; creation had left it zero.
  EXPECT_FALSE(second.updated_at.IsZero());
  EXPECT_EQ(store_->FindDefaultByUserID("u1")->id, second.id);
}

}  // namespace
}  // namespace vornal::mongo
