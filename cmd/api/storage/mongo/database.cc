#include "cmd/api/storage/mongo/database.h"

#include <mongoc/mongoc.h>

#include <utility>

#include "cmd/api/storage/mongo/reply.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {

Database::Database(std::unique_ptr<CommandMonitor> monitor, std::unique_ptr<ClientPool> pool,
                   std::string name)
    : monitor_(std::move(monitor)), pool_(std::move(pool)), name_(std::move(name)) {}

Database::~Database() = default;

absl::StatusOr<Document> Database::RunCommand(const Document& command) const {
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Reply reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client.get(), name_.c_str(), command.get(), nullptr,
                                    reply.get(), &error)) {
    return pool_->ToStatus(error);
  }
  return reply.Copy();
}

absl::Status Database::DropForTest() const {
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  mongoc_database_t* database = mongoc_client_get_database(client.get(), name_.c_str());
  bson_error_t error;
  const bool ok = mongoc_database_drop_with_opts(database, nullptr, &error);
  mongoc_database_destroy(database);
  if (!ok) return pool_->ToStatus(error);
  return absl::OkStatus();
}

}  // namespace vornal::mongo
