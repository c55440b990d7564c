/*
 * Stores invites by passing each call to store_ and keeping just the status of its writes, since
 * no other collection has to be updated. Only FindAllWhere adds logic of its own, turning the
 * filter into a query.
 */
#include "cmd/api/storage/mongo/stores/invites_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

constexpr char kInvitesCollection[] = "invites";

}  // namespace

MongoInvitesDAO::MongoInvitesDAO(const Database& db)
    : store_(db, kInvitesCollection, {"invite", "invite"}) {}

std::vector<IndexModel> MongoInvitesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // Covers the creator and type filters and the deletion mark that live-only queries test; the
  // filters on recipient and team have no index here.
  for (const char* field : {"createdBy", "deletedAt", "type"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoInvitesDAO> NewInvitesDAO(const Database& db) {
  auto store = std::make_unique<MongoInvitesDAO>(db);
  EnsureIndexesOrDie(db, kInvitesCollection, MongoInvitesDAO::Indexes(),
                     "Failed ensuring invite indexes exist");
  return store;
}

absl::Status MongoInvitesDAO::Create(model::Invite& invite) {
  return store_.Create(invite, {}).status();
}

absl::Status MongoInvitesDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  return store_.DeleteSoftly(id, deleted_by_user_id).status();
}

absl::StatusOr<std::vector<model::Invite>> MongoInvitesDAO::FindAllWhere(
    const dao::InviteFilter& filter) {
  Query query;
  // Deleted invites are left out whatever the filter says. Each field that is set narrows the
  // result further, so a filter with a team and a type selects invites that match both, and an
  // empty filter selects every live invite.
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  if (filter.recipient_email) query.Equal("recipientEmail", *filter.recipient_email);
  if (filter.team_id) query.Equal("team", *filter.team_id);
  if (filter.type) query.Equal("type", *filter.type);
  return store_.List(query.Build());
}

absl::StatusOr<model::Invite> MongoInvitesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

}  // namespace vornal::mongo
