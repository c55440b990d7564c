#ifndef VORNAL_CMD_API_STORAGE_MONGO_BSON_VIEW_H_
#define VORNAL_CMD_API_STORAGE_MONGO_BSON_VIEW_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace vornal::mongo {

class DocumentView;

// A borrowed view of one BSON value inside a document. It points into the document's bytes:
// REQUIRES the document (a Document, a cursor's current document, ...) outlives the view.
// Copyable; the accessors answer nullopt when the value has another type.
class ValueView {
 public:
  explicit ValueView(const bson_iter_t& iter) : iter_(iter) {}

  bson_type_t type() const { return bson_iter_type(&iter_); }
  bool IsNull() const { return type() == BSON_TYPE_NULL; }
  bool IsDocument() const { return type() == BSON_TYPE_DOCUMENT; }
  bool IsArray() const { return type() == BSON_TYPE_ARRAY; }

  // A UTF-8 text (it may hold NUL bytes).
  std::optional<std::string_view> AsString() const;
  std::optional<bool> AsBool() const;
  std::optional<std::int32_t> AsInt32() const;
  // A 32- or 64-bit integer.
  std::optional<std::int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;
  // A date-time (milliseconds since the Unix epoch).
  std::optional<absl::Time> AsDateTime() const;
  // The bytes of a binary value (any subtype).
  std::optional<std::string_view> AsBinary() const;
  // An embedded document or array.
  std::optional<DocumentView> AsDocument() const;

  // The libbson iterator positioned on this value (for bson_append_iter and friends).
  const bson_iter_t& iter() const { return iter_; }

 private:
  bson_iter_t iter_;
};

// A borrowed, read-only view of a BSON document (or array) held elsewhere. REQUIRES the bytes
// outlive the view. Iterating yields the elements in stored order:
//
//   for (const auto& [key, value] : doc.view()) { ... }
class DocumentView {
 public:
  struct Element {
    std::string_view key;
    ValueView value;
  };

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    Iterator() = default;
    const Element& operator*() const { return *element_; }
    const Element* operator->() const { return &*element_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_end_ == other.at_end_; }

   private:
    friend class DocumentView;
    explicit Iterator(const bson_iter_t& iter);

    bson_iter_t iter_{};
    std::optional<Element> element_;
    bool at_end_ = true;
  };

  DocumentView() = default;
  DocumentView(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  // REQUIRES: `doc` outlives the view and is not changed while it is used.
  explicit DocumentView(const bson_t* doc);

  // The first element named `key` (top level only).
  std::optional<ValueView> Find(std::string_view key) const;
  // The element at the dotted path ("metadata.md5").
  std::optional<ValueView> FindPath(std::string_view path) const;
  bool Has(std::string_view key) const { return Find(key).has_value(); }

  bool empty() const { return begin() == end(); }
  Iterator begin() const;
  Iterator end() const { return Iterator(); }

  const std::uint8_t* data() const { return data_; }
  std::size_t length() const { return length_; }

  // Relaxed extended JSON, for logs and tests.
  std::string ToJson() const;
  // Canonical extended JSON (types kept: {"$numberInt":"5"}), for golden tests.
  std::string ToCanonicalJson() const;

 private:
  // An empty document when default-made.
  static const std::uint8_t kEmpty[5];

  const std::uint8_t* data_ = kEmpty;
  std::size_t length_ = 5;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_BSON_VIEW_H_
