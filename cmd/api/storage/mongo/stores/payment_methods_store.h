#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_PAYMENT_METHODS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_PAYMENT_METHODS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Payment methods, the cards users registered with the payment provider, in "paymentMethods".
// The card number, CVC and country never reach the database (the record's stored form leaves
// them out), so a method read back has them empty. Creation sets the creation time only and
// adds the method to its user's "paymentMethods" set, which only grows here. Nothing keeps
// "default" unique among a user's methods.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoPaymentMethodsDAO : public dao::PaymentMethodsDAO {
 public:
  // Takes the collection handles only; NewPaymentMethodsDAO also ensures the indexes.
  explicit MongoPaymentMethodsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::PaymentMethod& payment_method) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::PaymentMethod>> FindAllByUserID(
      const std::string& user_id) override;
  absl::StatusOr<model::PaymentMethod> FindByID(const std::string& id) override;
  // The first live method of the user marked default, in the database's order.
  absl::StatusOr<model::PaymentMethod> FindDefaultByUserID(const std::string& user_id) override;
  absl::Status Update(model::PaymentMethod& payment_method) override;

 private:
  const RecordStore<model::PaymentMethod> store_;
  const Collection users_coll_;
};

// Ends the process ("Failed ensuring payment method indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoPaymentMethodsDAO> NewPaymentMethodsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_PAYMENT_METHODS_STORE_H_
