#ifndef VORNAL_CMD_API_STORAGE_MODEL_BSON_DOCUMENT_H_
#define VORNAL_CMD_API_STORAGE_MODEL_BSON_DOCUMENT_H_

#include <bson/bson.h>

#include <string>
#include <string_view>

namespace vornal::model {

// Owns one libbson document.
//
// Thread-safety: a plain value; not synchronised.
class BsonDocument {
 public:
  // An empty document.
  BsonDocument();
  // Takes over `document`, which must come from bson_new() or a libbson function that
  // returns a new document. REQUIRES: document != nullptr.
  explicit BsonDocument(bson_t* document);
  // A copy of the document held by `data`. Answers an empty document when `data` is no
  // valid BSON; `valid()` tells.
  static BsonDocument FromBytes(std::string_view data);
  ~BsonDocument();

  BsonDocument(BsonDocument&& other) noexcept;
  BsonDocument& operator=(BsonDocument&& other) noexcept;
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;

  bson_t* get() { return document_; }
  const bson_t* get() const { return document_; }
  bool valid() const { return valid_; }

  // The encoded bytes; borrowed from this document.
  std::string_view bytes() const;
  // Canonical extended JSON (types kept: {"$numberInt":"5"}), for logs and tests.
  std::string ToCanonicalJson() const;

 private:
  bson_t* document_;
  bool valid_ = true;
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_BSON_DOCUMENT_H_
