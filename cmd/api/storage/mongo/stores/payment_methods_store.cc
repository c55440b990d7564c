/*
 * Stores payment methods and enters each new one in its user's document. Creation works in two
 * steps, the method's own document first and the user's "paymentMethods" set second, while
 * deletion and update go to the method's document alone. Listings and the default lookup query the
 * "user" field of the methods and do not read that set.
 */
#include "cmd/api/storage/mongo/stores/payment_methods_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

using support::RefChange;
using support::RefLog;

constexpr char kPaymentMethodsCollection[] = "paymentMethods";

constexpr RefLog kPaymentMethodsAddToUser{"Updated user to set fk", "user",
                                          "Failed locating referenced user"};

}  // namespace

MongoPaymentMethodsDAO::MongoPaymentMethodsDAO(const Database& db)
    : store_(db, kPaymentMethodsCollection, {"payment method", "paymentMethod"}),
      users_coll_(db.GetCollection("users")) {}

std::vector<IndexModel> MongoPaymentMethodsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // The index on "user" is not unique, so one user can hold several methods.
  for (const char* field : {"createdBy", "deletedAt", "user"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoPaymentMethodsDAO> NewPaymentMethodsDAO(const Database& db) {
  auto store = std::make_unique<MongoPaymentMethodsDAO>(db);
  EnsureIndexesOrDie(db, kPaymentMethodsCollection, MongoPaymentMethodsDAO::Indexes(),
                     "Failed ensuring payment method indexes exist");
  return store;
}

absl::Status MongoPaymentMethodsDAO::Create(model::PaymentMethod& payment_method) {
  // The returned creation time is passed on with the reference below. A failed creation returns
  // here, before the user is touched.
  ASSIGN_OR_RETURN(const model::Time now,
                   store_.Create(payment_method, {.stamp_updated_at = false}));
  // A method without a user is accepted and simply has no set to join.
  if (payment_method.user_id.empty()) return absl::OkStatus();
  // Has to follow the creation, since payment_method.id may be filled in only there.
  return support::KeepReference(users_coll_, payment_method.user_id, RefChange::kAddToSet,
                                "paymentMethods", payment_method.id,
                                {now, payment_method.created_by_user_id}, kPaymentMethodsAddToUser);
}

absl::Status MongoPaymentMethodsDAO::DeleteSoftlyByID(const std::string& id,
                                                      const std::string& deleted_by_user_id) {
  return store_.DeleteSoftly(id, deleted_by_user_id, {.log_no_rows = true}).status();
}

absl::StatusOr<std::vector<model::PaymentMethod>> MongoPaymentMethodsDAO::FindAllByUserID(
    const std::string& user_id) {
  return store_.List(Query().LiveOnly().Equal("user", user_id).Build());
}

absl::StatusOr<model::PaymentMethod> MongoPaymentMethodsDAO::FindByID(const std::string& id) {
  // A soft-deleted method is still returned here, with its deletion time set, unlike in the
  // listing.
  return store_.FindByID(id);
}

absl::StatusOr<model::PaymentMethod> MongoPaymentMethodsDAO::FindDefaultByUserID(
    const std::string& user_id) {
  // All three conditions must hold, so once the default method is deleted the answer is not found,
  // even when the user has other live methods.
  return store_.FindOne(Query().LiveOnly().Equal("user", user_id).Equal("default", true).Build());
}

absl::Status MongoPaymentMethodsDAO::Update(model::PaymentMethod& payment_method) {
  return store_.Update(payment_method);
}

}  // namespace vornal::mongo
