#ifndef VORNAL_CMD_API_STORAGE_MONGO_DATABASE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_DATABASE_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/command_monitor.h"
#include "cmd/api/storage/mongo/gridfs.h"

namespace vornal::mongo {

// The database handle of the process: the client pool of one connection URL, the command
// monitor attached to it, and the database name. Every store is built on it and keeps
// Collection and GridFSBucket values that borrow it, so it lives as long as the process (it is
// never closed).
//
// Thread-safety: every method may be called from any thread at once.
class Database {
 public:
  // `monitor` (may be null) is the one attached to `pool`; it is destroyed after the pool.
  Database(std::unique_ptr<CommandMonitor> monitor, std::unique_ptr<ClientPool> pool,
           std::string name);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }

  Collection GetCollection(std::string_view name) const {
    return Collection(*pool_, name_, std::string(name));
  }
  GridFSBucket GetBucket(std::string_view name = "fs") const {
    return GridFSBucket(*pool_, name_, std::string(name));
  }

  // Runs one database command ({"ping": 1}) and answers the server's reply.
  absl::StatusOr<Document> RunCommand(const Document& command) const;

  // Removes the whole database (tests only).
  absl::Status DropForTest() const;

  const ClientPool& pool() const { return *pool_; }

 private:
  // Declared first so that it is destroyed last: the pool calls into it.
  std::unique_ptr<CommandMonitor> monitor_;
  std::unique_ptr<ClientPool> pool_;
  const std::string name_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_DATABASE_H_
