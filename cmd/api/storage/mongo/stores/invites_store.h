#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_INVITES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_INVITES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Invitations in "invites". An invite is created, read, listed and marked deleted, never
// changed; it has a creation time only. The team it names must exist when it is created.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoInvitesDAO : public dao::InvitesDAO {
 public:
  // Takes the collection only; NewInvitesDAO also ensures the indexes.
  explicit MongoInvitesDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Invite& invite) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Invite>> FindAllWhere(const dao::InviteFilter& filter) override;
  absl::StatusOr<model::Invite> FindByID(const std::string& id) override;

 private:
  const RecordStore<model::Invite> store_;
};

// Ends the process ("Failed ensuring invite indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoInvitesDAO> NewInvitesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_INVITES_STORE_H_
