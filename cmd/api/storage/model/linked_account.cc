/*
 * Overwrites the identity, provider and user, leaving `sign_in` and the audit fields untouched.
 */
#include "cmd/api/storage/model/linked_account.h"

namespace vornal::model {

void LinkedAccount::Assign(const LinkedAccount& other) {
  identity = other.identity;
  identity_provider = other.identity_provider;
  user_id = other.user_id;
}

}  // namespace vornal::model
