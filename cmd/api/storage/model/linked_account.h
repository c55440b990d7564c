#ifndef VORNAL_CMD_API_STORAGE_MODEL_LINKED_ACCOUNT_H_
#define VORNAL_CMD_API_STORAGE_MODEL_LINKED_ACCOUNT_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A sign-in identity as the identity provider reported it; held inside its linked account.
struct LinkedAccountIdentity {
  std::string email;
  bool email_verified = false;
  std::string preferred_username;
  std::string user_id;    // the user's identifier at the provider
  std::string user_name;  // the user's name at the provider

  static constexpr auto Fields() {
    return FieldList{
        Field(&LinkedAccountIdentity::email, "email,omitempty", "email,omitempty"),
        Field(&LinkedAccountIdentity::email_verified, "emailVerified", "emailVerified"),
        Field(&LinkedAccountIdentity::preferred_username, "preferredUsername,omitempty",
              "preferredUsername,omitempty"),
        Field(&LinkedAccountIdentity::user_id, "userId,omitempty", "userId,omitempty"),
        Field(&LinkedAccountIdentity::user_name, "username,omitempty", "username,omitempty"),
    };
  }
};

// A sign-in identity at an outside provider (GitHub, GitLab) linked to a local user.
struct LinkedAccount {
  std::string id;
  LinkedAccountIdentity identity;
  std::string identity_provider;  // the provider's name as the sign-in flow gives it
  std::string user_id;            // the local user the identity signs in as
  // "<identity provider>:<provider user id>" as a completed sign-in verified them; empty for a
  // link no sign-in made. Only the sign-in flow writes it (MarkSignIn), and it is never
  // answered: an identity a caller merely asserts must not sign anybody in.
  std::string sign_in;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the identity (all of it), the provider and the user.
  void Assign(const LinkedAccount& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&LinkedAccount::id, "id,omitempty", "_id,omitempty"),
        Field(&LinkedAccount::identity, "identity", "identity"),
        Field(&LinkedAccount::identity_provider, "idp", "idp"),
        Field(&LinkedAccount::user_id, "user", "user", "belongsTo=user"),
        Field(&LinkedAccount::sign_in, "-", "signIn,omitempty"),
        Field(&LinkedAccount::created_at, "createdAt", "createdAt"),
        Field(&LinkedAccount::created_by_user_id, "createdBy", "createdBy"),
        Field(&LinkedAccount::deleted_at, "-", "deletedAt,omitempty"),
        Field(&LinkedAccount::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&LinkedAccount::updated_at, "updatedAt", "updatedAt"),
        Field(&LinkedAccount::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_LINKED_ACCOUNT_H_
