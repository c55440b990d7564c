#ifndef VORNAL_CMD_API_STORAGE_MODEL_USER_H_
#define VORNAL_CMD_API_STORAGE_MODEL_USER_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A user account. Users have no creator, editor or deleter and are removed for good.
struct User {
  std::string id;
  std::string email;  // unique among users
  bool email_confirmed = false;
  std::string first;
  List<std::string> group_ids;  // not carried by the message conversions
  std::string last;
  List<std::string> linked_account_ids;
  // The bcrypt hash (cost 10) of the password as text bytes; empty for an account without
  // a password. Stored, but never in JSON and never in a message, so no answer carries it.
  Bytes password;
  List<std::string> payment_method_ids;
  List<std::string> role_ids;
  List<std::string> service_instance_ids;
  List<std::string> team_ids;
  std::string username;  // unique among users
  Time created_at;
  std::optional<Time> deleted_at;
  Time updated_at;

  // "<first> <last> <e-mail in angle brackets>", or the user name in place of the address
  // when there is none: how the mailers, the payment provider and the logs name a user.
  std::string DisplayName() const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&User::id, "id", "_id"),
        Field(&User::email, "email", "email"),
        Field(&User::email_confirmed, "emailConfirmed,omitempty", "emailConfirmed,omitempty"),
        Field(&User::first, "first", "first"),
        Field(&User::group_ids, "groups,omitempty", "groups,omitempty", "hasMany=group"),
        Field(&User::last, "last", "last"),
        Field(&User::linked_account_ids, "linkedAccounts,omitempty", "linkedAccounts,omitempty",
              "hasMany=linkedAccount"),
        Field(&User::password, "-", "password"),
        Field(&User::payment_method_ids, "paymentMethods,omitempty", "paymentMethods,omitempty",
              "hasMany=paymentMethod"),
        Field(&User::role_ids, "roles", "roles,omitempty", "hasMany=role"),
        Field(&User::service_instance_ids, "serviceInstances", "serviceInstances,omitempty",
              "hasMany=serviceInstance"),
        Field(&User::team_ids, "teams,omitempty", "teams,omitempty", "hasMany=team"),
        Field(&User::username, "username", "username"),
        Field(&User::created_at, "createdAt", "createdAt"),
        Field(&User::deleted_at, "-", "deletedAt,omitempty"),
        Field(&User::updated_at, "updatedAt", "updatedAt"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_USER_H_
