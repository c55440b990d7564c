/*
 * Converts payment methods between records and protobuf messages, with two ways out. FromPB()
 * reads all card data a message holds, including the number, security code and country. ToPB()
 * leaves those three out, and ToRequestPB() builds on it and adds them back for messages that must
 * carry them. A record that goes through ToPB() and back therefore loses the three values.
 */
#include "cmd/api/storage/model/payment_method_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/pb_lists.h"

namespace vornal::model {

// Every field of the record is overwritten. An absent text becomes empty, so converting a message
// into a record that already held a card number clears it.
void FromPB(const user::v1::PaymentMethod& message, PaymentMethod& payment_method) {
  payment_method.id = message.id();
  payment_method.card_brand = message.card_brand();
  payment_method.card_country = message.card_country();
  payment_method.card_cvc = message.card_cvc();
  payment_method.card_exp_month = message.card_exp_month();
  payment_method.card_exp_year = message.card_exp_year();
  payment_method.card_last_4 = message.card_last_4();
  payment_method.card_number = message.card_number();
  // The trailing underscore is added by the protobuf generator, because `default` is a C++
  // keyword.
  payment_method.is_default = message.default_();
  payment_method.stripe_id = message.stripe_id();
  payment_method.user_id = message.user_id();
  payment_method.private_metadata = MapFromPB(message.private_metadata());
  payment_method.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  payment_method.created_by_user_id = message.created_by_user_id();
  payment_method.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  payment_method.deleted_by_user_id = message.deleted_by_user_id();
  payment_method.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  payment_method.updated_by_user_id = message.updated_by_user_id();
}

// A new card field that is in transit only belongs in ToRequestPB(), not here, since this result
// is what answers are made of.
user::v1::PaymentMethod ToPB(const PaymentMethod& payment_method) {
  user::v1::PaymentMethod message;
  if (!payment_method.id.empty()) message.set_id(payment_method.id);
  if (!payment_method.card_brand.empty()) message.set_card_brand(payment_method.card_brand);
  if (!payment_method.card_exp_month.empty()) {
    message.set_card_exp_month(payment_method.card_exp_month);
  }
  if (!payment_method.card_exp_year.empty()) {
    message.set_card_exp_year(payment_method.card_exp_year);
  }
  if (!payment_method.card_last_4.empty()) message.set_card_last_4(payment_method.card_last_4);
  // Set without a condition, so false is written as well as true.
  message.set_default_(payment_method.is_default);
  if (!payment_method.stripe_id.empty()) message.set_stripe_id(payment_method.stripe_id);
  if (!payment_method.user_id.empty()) message.set_user_id(payment_method.user_id);
  // The private metadata and the provider identifier above do go into the message, although
  // Fields() keeps both out of JSON.
  MapToPB(payment_method.private_metadata, *message.mutable_private_metadata());
  *message.mutable_created_at() = TimestampPB(payment_method.created_at);
  if (!payment_method.created_by_user_id.empty()) {
    message.set_created_by_user_id(payment_method.created_by_user_id);
  }
  // Only a deleted payment method gets the field; has_deleted_at() on the result tells whether the
  // record had a deletion time.
  if (payment_method.deleted_at) {
    *message.mutable_deleted_at() = TimestampPB(*payment_method.deleted_at);
  }
  if (!payment_method.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(payment_method.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(payment_method.updated_at);
  if (!payment_method.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(payment_method.updated_by_user_id);
  }
  return message;
}

// Starts from ToPB() so that the other fields follow the same rules in both, then adds what ToPB()
// withholds. The result holds the full card number and security code when the record does, so it
// must not be used as an answer. For a record with number "1" and no country, the number is set
// and the country stays unset.
user::v1::PaymentMethod ToRequestPB(const PaymentMethod& payment_method) {
  user::v1::PaymentMethod message = ToPB(payment_method);
  if (!payment_method.card_country.empty()) {
    message.set_card_country(payment_method.card_country);
  }
  if (!payment_method.card_cvc.empty()) message.set_card_cvc(payment_method.card_cvc);
  if (!payment_method.card_number.empty()) message.set_card_number(payment_method.card_number);
  return message;
}

std::vector<PaymentMethod> PaymentMethodsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::PaymentMethod>& messages) {
  return RecordsFromPB<PaymentMethod>(messages);
}

google::protobuf::RepeatedPtrField<user::v1::PaymentMethod> PaymentMethodsToPB(
    const std::vector<PaymentMethod>& payment_methods) {
  return RecordsToPB<user::v1::PaymentMethod>(payment_methods);
}

}  // namespace vornal::model
