#include "cmd/api/storage/model/payment_method.h"

#include "cmd/api/storage/model/payment_method_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/record_json.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

using PaymentMethodPB = user::v1::PaymentMethod;

// As a create request brings it in.
PaymentMethod FromRequest() {
  PaymentMethod p;
  p.card_brand = "visa";
  p.card_country = "DE";
  p.card_cvc = "123";
  p.card_exp_month = "12";
  p.card_exp_year = "2030";
  p.card_last_4 = "4242";
  p.card_number = "4242424242424242";
  p.user_id = "u1";
  return p;
}

PaymentMethod Stored() {
  PaymentMethod p = FromRequest();
  p.card_country.clear();
  p.card_cvc.clear();
  p.card_number.clear();
  p.id = "pm1";
  p.is_default = true;
  p.private_metadata = {{"stripeID", "pm_1"}};
  p.stripe_id = "pm_legacy";
  p.created_at = Time::FromUnix(1683000000);
  p.created_by_user_id = "u1";
  p.deleted_at = Time::FromUnix(1683000100);
  p.deleted_by_user_id = "u2";
  p.updated_at = Time::FromUnix(1683000050);
  p.updated_by_user_id = "u3";
  return p;
}

TEST(PaymentMethodTest, CardDataIsNeverStored) {
  EXPECT_EQ(BsonOf(FromRequest()),
            R"({ "cardBrand" : "visa", "cardExpMonth" : "12", "cardExpYear" : "2030", )"
            R"("cardLast4" : "4242", "default" : false, "user" : "u1", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("createdBy" : "", "deletedBy" : "", )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("updatedBy" : "" })");
  const PaymentMethod read_back = BsonRoundTrip(FromRequest());
  EXPECT_EQ(read_back.card_number, "");
  EXPECT_EQ(read_back.card_cvc, "");
  EXPECT_EQ(read_back.card_country, "");
}

TEST(PaymentMethodTest, Json) {
  // Read back from storage, the card data is empty text; private data never appears.
  EXPECT_EQ(JsonOf(Stored()),
            R"({"id":"pm1","cardBrand":"visa","cardCountry":"","cardCVC":"","cardExpMonth":"12",)"
            R"("cardExpYear":"2030","cardLast4":"4242","cardNumber":"","default":true,)"
            R"("user":"u1","createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  // A request body brings the card data in.
  PaymentMethod request;
  ASSERT_TRUE(
      FromJson(R"({"cardNumber":"4242424242424242","cardCVC":"123","cardCountry":"DE"})", request)
          .ok());
  EXPECT_EQ(request.card_number, "4242424242424242");
  EXPECT_EQ(request.card_cvc, "123");
  EXPECT_EQ(request.card_country, "DE");
}

TEST(PaymentMethodTest, AnswersNeverCarryCardData) {
  const PaymentMethodPB answer = ToPB(FromRequest());
  EXPECT_FALSE(answer.has_card_number());
  EXPECT_FALSE(answer.has_card_cvc());
  EXPECT_FALSE(answer.has_card_country());
  EXPECT_EQ(answer.card_last_4(), "4242");
  EXPECT_FALSE(PaymentMethodsToPB({FromRequest()})[0].has_card_number());

  // The request that the REST endpoint builds carries them.
  const PaymentMethodPB request = ToRequestPB(FromRequest());
  EXPECT_EQ(request.card_number(), "4242424242424242");
  EXPECT_EQ(request.card_cvc(), "123");
  EXPECT_EQ(request.card_country(), "DE");
  PaymentMethod converted;
  FromPB(request, converted);
  ExpectSameRecord(FromRequest(), converted);
  EXPECT_EQ(converted.card_number, "4242424242424242");

  // Converting an answer into a record that held card data clears it.
  FromPB(answer, converted);
  EXPECT_EQ(converted.card_number, "");
  EXPECT_EQ(converted.card_cvc, "");
}

TEST(PaymentMethodTest, Conversions) {
  const PaymentMethodPB message = ToPB(Stored());
  EXPECT_TRUE(message.default_());
  EXPECT_EQ(message.stripe_id(), "pm_legacy");
  EXPECT_EQ(message.private_metadata().at("stripeID"), "pm_1");
  EXPECT_EQ(message.deleted_by_user_id(), "u2");
  EXPECT_EQ(message.updated_by_user_id(), "u3");
  ExpectSameRecord(Stored(), MessageRoundTrip(Stored()));
  PaymentMethod not_default = Stored();
  not_default.is_default = false;
  EXPECT_TRUE(ToPB(not_default).has_created_at());
  EXPECT_FALSE(ToPB(not_default).default_());
  const auto list = PaymentMethodsFromPB(PaymentMethodsToPB({Stored()}));
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(Stored(), list[0]);
}

}  // namespace
}  // namespace vornal::model
