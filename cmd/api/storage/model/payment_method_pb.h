#ifndef VORNAL_CMD_API_STORAGE_MODEL_PAYMENT_METHOD_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PAYMENT_METHOD_PB_H_

#include <vector>

#include "cmd/api/storage/model/payment_method.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/payment_method.pb.h"

namespace vornal::model {

// Takes every field, the card number, security code and country included (absent ones as
// empty texts), so converting an answer clears any card data the record held.
void FromPB(const user::v1::PaymentMethod& message, PaymentMethod& payment_method);

// The message of a payment method as answers carry it: without the card number, the
// security code and the country.
user::v1::PaymentMethod ToPB(const PaymentMethod& payment_method);

// The message of a new payment method as a create request carries it: ToPB() plus the
// card number, security code and country. For building requests only, never answers.
user::v1::PaymentMethod ToRequestPB(const PaymentMethod& payment_method);

std::vector<PaymentMethod> PaymentMethodsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::PaymentMethod>& messages);
// Answer forms (ToPB()).
google::protobuf::RepeatedPtrField<user::v1::PaymentMethod> PaymentMethodsToPB(
    const std::vector<PaymentMethod>& payment_methods);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PAYMENT_METHOD_PB_H_
