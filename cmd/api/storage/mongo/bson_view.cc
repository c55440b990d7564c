/*
 * Reads BSON bytes in place through libbson iterators, without copying the values. A DocumentView
 * walks its bytes from begin(), and the iterator pairs each key with a ValueView, which checks the
 * stored type before it decodes. Embedded documents and arrays come back as new DocumentViews over
 * the same bytes, so reading nests. Bytes that libbson refuses at the start read as an empty
 * document, not as an error.
 */
#include "cmd/api/storage/mongo/bson_view.h"

#include <string>

namespace vornal::mongo {

// The smallest BSON document: a little-endian int32 length of 5, which counts itself, and the
// closing zero byte.
const std::uint8_t DocumentView::kEmpty[5] = {5, 0, 0, 0, 0};

std::optional<std::string_view> ValueView::AsString() const {
  if (type() != BSON_TYPE_UTF8) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter_, &length);
  return std::string_view(text, length);
}

std::optional<bool> ValueView::AsBool() const {
  if (type() != BSON_TYPE_BOOL) return std::nullopt;
  return bson_iter_bool(&iter_);
}

std::optional<std::int32_t> ValueView::AsInt32() const {
  if (type() != BSON_TYPE_INT32) return std::nullopt;
  return bson_iter_int32(&iter_);
}

std::optional<std::int64_t> ValueView::AsInt64() const {
  if (type() == BSON_TYPE_INT32) return bson_iter_int32(&iter_);
  if (type() != BSON_TYPE_INT64) return std::nullopt;
  return bson_iter_int64(&iter_);
}

std::optional<double> ValueView::AsDouble() const {
  if (type() != BSON_TYPE_DOUBLE) return std::nullopt;
  return bson_iter_double(&iter_);
}

std::optional<absl::Time> ValueView::AsDateTime() const {
  if (type() != BSON_TYPE_DATE_TIME) return std::nullopt;
  return absl::FromUnixMillis(bson_iter_date_time(&iter_));
}

std::optional<std::string_view> ValueView::AsBinary() const {
  if (type() != BSON_TYPE_BINARY) return std::nullopt;
  bson_subtype_t subtype;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&iter_, &subtype, &length, &data);
  return std::string_view(reinterpret_cast<const char*>(data), length);
}

// BSON stores an array as a document keyed "0", "1" and so on, so both kinds come back as the same
// view; IsArray() tells them apart.
std::optional<DocumentView> ValueView::AsDocument() const {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (type() == BSON_TYPE_DOCUMENT) {
    bson_iter_document(&iter_, &length, &data);
  } else if (type() == BSON_TYPE_ARRAY) {
    bson_iter_array(&iter_, &length, &data);
  } else {
    return std::nullopt;
  }
  return DocumentView(data, length);
}

// A new libbson iterator stands before the first element, so the constructor advances once. On an
// empty document that step sets at_end_, which makes begin() equal end().
DocumentView::Iterator::Iterator(const bson_iter_t& iter) : iter_(iter), at_end_(false) { ++*this; }

DocumentView::Iterator& DocumentView::Iterator::operator++() {
  if (at_end_) return *this;
  if (!bson_iter_next(&iter_)) {
    at_end_ = true;
    element_.reset();
    return *this;
  }
  // The ValueView gets its own copy of the iterator, so a value kept from an earlier step still
  // points at its element after the loop moves on.
  element_.emplace(Element{std::string_view(bson_iter_key(&iter_), bson_iter_key_len(&iter_)),
                           ValueView(iter_)});
  return *this;
}

DocumentView::DocumentView(const bson_t* doc) : data_(bson_get_data(doc)), length_(doc->len) {}

DocumentView::Iterator DocumentView::begin() const {
  bson_iter_t iter;
  if (!bson_iter_init_from_data(&iter, data_, length_)) return Iterator();
  return Iterator(iter);
}

std::optional<ValueView> DocumentView::Find(std::string_view key) const {
  for (const Element& element : *this) {
    if (element.key == key) return element.value;
  }
  return std::nullopt;
}

std::optional<ValueView> DocumentView::FindPath(std::string_view path) const {
  bson_iter_t iter;
  bson_iter_t found;
  // libbson needs a NUL-terminated path, which a string_view does not promise. Each dot steps one
  // level down, so a key that itself holds a dot is reached through Find instead.
  const std::string dotted(path);
  if (!bson_iter_init_from_data(&iter, data_, length_) ||
      !bson_iter_find_descendant(&iter, dotted.c_str(), &found)) {
    return std::nullopt;
  }
  return ValueView(found);
}

namespace {

std::string ExtendedJson(const std::uint8_t* data, std::size_t size,
                         char* (*render)(const bson_t*, std::size_t*)) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return "{}";
  std::size_t length = 0;
  char* json = render(&doc, &length);
  if (json == nullptr) return "{}";
  // libbson allocated the text, so it is copied out before bson_free releases it.
  std::string out(json, length);
  bson_free(json);
  return out;
}

}  // namespace

std::string DocumentView::ToJson() const {
  return ExtendedJson(data_, length_, bson_as_relaxed_extended_json);
}

std::string DocumentView::ToCanonicalJson() const {
  return ExtendedJson(data_, length_, bson_as_canonical_extended_json);
}

}  // namespace vornal::mongo
