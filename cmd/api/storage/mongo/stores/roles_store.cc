/*
 * Passes role operations to the shared record store, which does the encoding, stamping and error
 * handling. Both listings build the same query for live roles, so the filter has no effect on the
 * result.
 */
#include "cmd/api/storage/mongo/stores/roles_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {

MongoRolesDAO::MongoRolesDAO(const Database& db) : store_(db, "roles", {"role", "role"}) {}

std::unique_ptr<MongoRolesDAO> NewRolesDAO(const Database& db) {
  return std::make_unique<MongoRolesDAO>(db);
}

// The creation time in the answer is dropped, since no related document has to be stamped with it.
absl::Status MongoRolesDAO::Create(model::Role& role) { return store_.Create(role, {}).status(); }

absl::StatusOr<std::vector<model::Role>> MongoRolesDAO::FindAll() {
  return store_.List(Query().LiveOnly().Build());
}

absl::StatusOr<std::vector<model::Role>> MongoRolesDAO::FindAllWhere(
    const dao::RoleFilter& /*filter*/) {
  return store_.List(Query().LiveOnly().Build());
}

absl::StatusOr<model::Role> MongoRolesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoRolesDAO::Update(model::Role& role) { return store_.Update(role); }

}  // namespace vornal::mongo
