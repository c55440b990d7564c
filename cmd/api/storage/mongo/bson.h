#ifndef VORNAL_CMD_API_STORAGE_MONGO_BSON_H_
#define VORNAL_CMD_API_STORAGE_MONGO_BSON_H_

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/mongo/bson_view.h"

namespace vornal::mongo {

class Array;
class Document;

// The BSON null value, as an argument: Document{{"deletedAt", kNull}}.
struct NullValue {};
inline constexpr NullValue kNull{};

// Bytes stored as a BSON binary value (generic subtype).
struct Binary {
  std::string_view bytes;
};

// One value to append, made implicitly from the C++ value at the call site. Texts become
// UTF-8 strings, absl::Time a date-time (millisecond precision, as BSON stores it), Document
// and Array embedded documents and arrays, a ValueView a copy of that stored value.
//
// A Value borrows what it is made from: it is meant to live only for the call it is passed to.
// Unsigned integers are deliberately not accepted: say which BSON integer is meant.
class Value {
 public:
  Value(std::string_view text) : v_(text) {}                      // NOLINT(runtime/explicit)
  Value(const char* text) : v_(std::string_view(text)) {}         // NOLINT(runtime/explicit)
  Value(const std::string& text) : v_(std::string_view(text)) {}  // NOLINT(runtime/explicit)
  Value(bool b) : v_(b) {}                                        // NOLINT(runtime/explicit)
  Value(std::int32_t i) : v_(i) {}                                // NOLINT(runtime/explicit)
  Value(std::int64_t i) : v_(i) {}                                // NOLINT(runtime/explicit)
  Value(double d) : v_(d) {}                                      // NOLINT(runtime/explicit)
  Value(NullValue) : v_(NullValue{}) {}                           // NOLINT(runtime/explicit)
  Value(absl::Time t) : v_(t) {}                                  // NOLINT(runtime/explicit)
  Value(Binary b) : v_(b) {}                                      // NOLINT(runtime/explicit)
  Value(const Document& doc) : v_(&doc) {}                        // NOLINT(runtime/explicit)
  Value(const Array& array) : v_(&array) {}                       // NOLINT(runtime/explicit)
  Value(DocumentView doc) : v_(doc) {}                            // NOLINT(runtime/explicit)
  Value(ValueView value) : v_(value) {}                           // NOLINT(runtime/explicit)
  // A pointer would otherwise silently become a boolean.
  template <typename T>
  Value(T*) = delete;

  // Appends this value under `key` to `doc`; false when libbson refuses it (a key with NUL,
  // a document past the size limit).
  bool AppendTo(bson_t* doc, std::string_view key) const;

 private:
  std::variant<std::string_view, bool, std::int32_t, std::int64_t, double, NullValue, absl::Time,
               Binary, const Document*, const Array*, DocumentView, ValueView>
      v_;
};

// An owned, growable BSON document (the libbson bson_t). Move-only; Clone() copies.
// Keys keep the order in which they are appended, so a Document is always an ordered document.
//
//   Document filter{{"_id", id}, {"deletedAt", kNull}};
//   Document update = Document().Append("$set", Document{{"updatedAt", now}});
//
// Thread-safety: none of its own; a const Document may be read from several threads.
class Document {
 public:
  Document();
  Document(std::initializer_list<std::pair<std::string_view, Value>> elements);
  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Takes ownership of `doc` (from bson_new() or the like).
  static Document Adopt(bson_t* doc);
  static Document CopyOf(const bson_t* doc);
  static Document CopyOf(DocumentView view);
  // Canonical or relaxed extended JSON; InvalidArgument with libbson's text when it does not
  // parse.
  static absl::StatusOr<Document> FromJson(std::string_view json);

  Document Clone() const { return CopyOf(get()); }

  // Appends `value` under `key`; an existing element of that key is not replaced. A value that
  // libbson refuses leaves the document as it was and marks it (see valid()).
  Document& Append(std::string_view key, const Value& value) &;
  Document&& Append(std::string_view key, const Value& value) && {
    return std::move(Append(key, value));
  }

  // False once an Append was refused; the stores treat such a document as a bug.
  bool valid() const { return valid_; }

  const bson_t* get() const { return doc_; }
  // For libbson calls that append to the document. Not for driver out-parameters, which
  // initialise the document themselves (use Reply, reply.h).
  bson_t* mutable_get() { return doc_; }
  // Gives up ownership; the document is empty afterwards.
  bson_t* release();

  DocumentView view() const { return DocumentView(doc_); }
  std::optional<ValueView> Find(std::string_view key) const { return view().Find(key); }
  bool empty() const { return bson_count_keys(doc_) == 0; }
  std::string ToJson() const { return view().ToJson(); }
  std::string ToCanonicalJson() const { return view().ToCanonicalJson(); }

 private:
  explicit Document(bson_t* doc) : doc_(doc) {}

  bson_t* doc_;  // never null
  bool valid_ = true;
};

// A BSON array under construction: elements get the keys "0", "1", ... in order.
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> values);
  static Array OfStrings(const std::vector<std::string>& texts);

  Array& Add(const Value& value) &;
  Array&& Add(const Value& value) && { return std::move(Add(value)); }

  std::uint32_t size() const { return size_; }
  bool valid() const { return doc_.valid(); }
  const bson_t* get() const { return doc_.get(); }
  DocumentView view() const { return doc_.view(); }

 private:
  Document doc_;
  std::uint32_t size_ = 0;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_BSON_H_
