#ifndef VORNAL_CMD_API_STORAGE_MONGO_REPLY_H_
#define VORNAL_CMD_API_STORAGE_MONGO_REPLY_H_

#include <bson/bson.h>

#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/bson_view.h"

namespace vornal::mongo {

// A driver out-parameter ("bson_t *reply"). libmongoc initialises such a document itself, which
// would leak the storage of a heap document (a Document), so replies land on the stack here and
// are read or copied from there. Initialised up front, so destroying it is safe on every path.
class Reply {
 public:
  Reply() { bson_init(&doc_); }
  ~Reply() { bson_destroy(&doc_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  bson_t* get() { return &doc_; }
  DocumentView view() const { return DocumentView(&doc_); }
  Document Copy() const { return Document::CopyOf(&doc_); }

 private:
  bson_t doc_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_REPLY_H_
