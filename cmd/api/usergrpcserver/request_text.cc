/*
 * Renders a request as one line of text with its secret fields masked. MaskedRequestText first
 * asks MayHoldSecret whether the message type can hold a secret at all; if not, the message is
 * printed directly, otherwise a copy is masked and printed. Both walks rely on IsSecretField, so a
 * name added to SecretFieldNames takes effect in each.
 */
#include "cmd/api/usergrpcserver/request_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <vector>

namespace vornal::usergrpcserver {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kMask[] = "***";

// True when `descriptor` or a message below it holds a secret field; cycles end the walk.
bool MayHoldSecret(const google::protobuf::Descriptor& descriptor,
                   absl::flat_hash_set<const google::protobuf::Descriptor*>& seen) {
  // A type already seen is either still being walked or was found without a secret, since a hit
  // returns true all the way up; false is right for both.
  if (!seen.insert(&descriptor).second) return false;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    if (IsSecretField(field)) return true;
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
        MayHoldSecret(*field.message_type(), seen)) {
      return true;
    }
  }
  return false;
}

void Mask(Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so an unset secret does not show up as a masked one.
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (IsSecretField(*field)) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
      if (field->is_repeated()) {
        // Each element is masked on its own, which leaves their number visible.
        for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
          reflection.SetRepeatedString(&message, field, i, kMask);
        }
      } else {
        reflection.SetString(&message, field, kMask);
      }
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
        Mask(*reflection.MutableRepeatedMessage(&message, field, i));
      }
    } else {
      Mask(*reflection.MutableMessage(&message, field));
    }
  }
}

}  // namespace

// Full names, package and message included, so a field called "id" elsewhere is not masked. The
// set is built once and never destroyed, which keeps it usable during program exit.
const absl::flat_hash_set<std::string>& SecretFieldNames() {
  static const auto* const names = new absl::flat_hash_set<std::string>{
      "vornal.user.v1.CreateAccountRequest.password",
      "vornal.user.v1.ApiKey.private_key",
      "vornal.user.v1.PaymentMethod.card_number",
      "vornal.user.v1.PaymentMethod.card_cvc",
      // An invite's identifier is what its acceptance link carries.
      "vornal.user.v1.FindInviteRequest.id",
      "vornal.user.v1.DeleteInviteRequest.id",
  };
  return *names;
}

bool IsSecretField(const FieldDescriptor& field) {
  return SecretFieldNames().contains(field.full_name());
}

std::string MaskedRequestText(const Message& message) {
  absl::flat_hash_set<const google::protobuf::Descriptor*> seen;
  if (!MayHoldSecret(*message.GetDescriptor(), seen)) return message.ShortDebugString();
  // Masking writes into the message, so it works on a copy and leaves the caller's request intact.
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  Mask(*copy);
  return copy->ShortDebugString();
}

}  // namespace vornal::usergrpcserver
