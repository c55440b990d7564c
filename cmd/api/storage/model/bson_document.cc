/*
 * Ties the lifetime of one libbson document to a C++ object. Exactly one object holds the pointer:
 * a move hands it over and leaves null behind, which the destructor and the move assignment skip.
 */
#include "cmd/api/storage/model/bson_document.h"

#include <utility>

namespace vornal::model {

BsonDocument::BsonDocument() : document_(bson_new()) {}

BsonDocument::BsonDocument(bson_t* document) : document_(document) {}

BsonDocument BsonDocument::FromBytes(std::string_view data) {
  // libbson copies the bytes, so `data` may go away after the call.
  bson_t* document = bson_new_from_data(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (document == nullptr) {
    BsonDocument empty;
    empty.valid_ = false;
    return empty;
  }
  return BsonDocument(document);
}

BsonDocument::~BsonDocument() {
  if (document_ != nullptr) bson_destroy(document_);
}

BsonDocument::BsonDocument(BsonDocument&& other) noexcept
    : document_(std::exchange(other.document_, nullptr)), valid_(other.valid_) {}

BsonDocument& BsonDocument::operator=(BsonDocument&& other) noexcept {
  if (this != &other) {
    if (document_ != nullptr) bson_destroy(document_);
    document_ = std::exchange(other.document_, nullptr);
    valid_ = other.valid_;
  }
  return *this;
}

// REQUIRES: not moved from, as the null pointer would be dereferenced.
std::string_view BsonDocument::bytes() const {
  return std::string_view(reinterpret_cast<const char*>(bson_get_data(document_)), document_->len);
}

std::string BsonDocument::ToCanonicalJson() const {
  size_t length = 0;
  char* text = bson_as_canonical_extended_json(document_, &length);
  if (text == nullptr) return std::string();
  // Copied first, because libbson allocated the text and bson_free() releases it.
  std::string out(text, length);
  bson_free(text);
  return out;
}

}  // namespace vornal::model
