#ifndef VORNAL_CMD_API_STORAGE_MODEL_LINKED_ACCOUNT_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_LINKED_ACCOUNT_PB_H_

#include <vector>

#include "cmd/api/storage/model/linked_account.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/user/v1/linked_account.pb.h"

namespace vornal::model {

void FromPB(const user::v1::LinkedAccount::Identity& message, LinkedAccountIdentity& identity);
// Texts are absent when empty; the verified flag is always sent.
user::v1::LinkedAccount::Identity ToPB(const LinkedAccountIdentity& identity);

// A message with an identity replaces the whole identity; one without keeps the record's.
void FromPB(const user::v1::LinkedAccount& message, LinkedAccount& linked_account);
// The identity is always sent.
user::v1::LinkedAccount ToPB(const LinkedAccount& linked_account);

std::vector<LinkedAccount> LinkedAccountsFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::LinkedAccount>& messages);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_LINKED_ACCOUNT_PB_H_
