#ifndef VORNAL_CMD_API_STORAGE_MODEL_PAYMENT_METHOD_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PAYMENT_METHOD_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A user's payment card as the system keeps it: brand, expiry, last four digits, the
// default flag and the payment provider's identifiers.
//
// The full card number, the security code and the country are in transit only: a record
// holds them only when it was converted from a request (JSON request body or request
// message), they are never stored, and ToPB() never puts them into a message, so that no
// answer carries them (payment_method_pb.h).
struct PaymentMethod {
  std::string id;
  std::string card_brand;    // as the payment provider reports it
  std::string card_country;  // in transit only
  std::string card_cvc;      // in transit only
  std::string card_exp_month;
  std::string card_exp_year;
  std::string card_last_4;
  std::string card_number;  // in transit only
  bool is_default = false;  // the user's default payment method
  // The system's data: "stripeID", the payment provider's identifier of the card. Never in
  // JSON.
  TextMap private_metadata;
  // A payment-provider identifier carried to and from messages; the system's own
  // operations use the private metadata instead. Never in JSON.
  std::string stripe_id;
  std::string user_id;  // the owner of the card
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  static constexpr auto Fields() {
    return FieldList{
        Field(&PaymentMethod::id, "id,omitempty", "_id,omitempty"),
        Field(&PaymentMethod::card_brand, "cardBrand", "cardBrand"),
        Field(&PaymentMethod::card_country, "cardCountry", "-"),
        Field(&PaymentMethod::card_cvc, "cardCVC", "-"),
        Field(&PaymentMethod::card_exp_month, "cardExpMonth", "cardExpMonth"),
        Field(&PaymentMethod::card_exp_year, "cardExpYear", "cardExpYear"),
        Field(&PaymentMethod::card_last_4, "cardLast4", "cardLast4"),
        Field(&PaymentMethod::card_number, "cardNumber", "-"),
        Field(&PaymentMethod::is_default, "default", "default"),
        Field(&PaymentMethod::private_metadata, "-", "privateMetadata,omitempty"),
        Field(&PaymentMethod::stripe_id, "-", "stripePaymentMethod,omitempty"),
        Field(&PaymentMethod::user_id, "user,omitempty", "user,omitempty", "belongsTo=user"),
        Field(&PaymentMethod::created_at, "createdAt", "createdAt"),
        Field(&PaymentMethod::created_by_user_id, "createdBy", "createdBy"),
        Field(&PaymentMethod::deleted_at, "-", "deletedAt,omitempty"),
        Field(&PaymentMethod::deleted_by_user_id, "-", "deletedBy"),
        Field(&PaymentMethod::updated_at, "updatedAt", "updatedAt"),
        Field(&PaymentMethod::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PAYMENT_METHOD_H_
