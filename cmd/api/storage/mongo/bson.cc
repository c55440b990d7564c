/*
 * Builds BSON documents through libbson: Document owns a bson_t, and Array wraps a Document whose
 * keys are running numbers. Append and Add both go through Value::AppendTo, which picks the
 * libbson call for the type the Value holds and copies the borrowed data into the target. A
 * refused append is not reported at the call but clears a flag, so valid() has to be checked once
 * the document is built. Creating, moving from or releasing a Document leaves a live bson_t in it,
 * which the other methods rely on.
 */
#include "cmd/api/storage/mongo/bson.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace vornal::mongo {
namespace {

// libbson takes keys with their length, so keys need no NUL terminator; a key that holds a NUL
// byte cannot be written.
bool ValidKey(std::string_view key) { return key.find('\0') == std::string_view::npos; }

// Merges several lambdas into one callable, so std::visit selects by the type held; an alternative
// that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

bool Value::AppendTo(bson_t* doc, std::string_view key) const {
  if (!ValidKey(key)) return false;
  const char* k = key.data();
  const int len = static_cast<int>(key.size());
  return std::visit(
      Overloaded{
          [doc, k, len](std::string_view text) {
            return bson_append_utf8(doc, k, len, text.data(), static_cast<int>(text.size()));
          },
          [doc, k, len](bool b) { return bson_append_bool(doc, k, len, b); },
          [doc, k, len](std::int32_t i) { return bson_append_int32(doc, k, len, i); },
          [doc, k, len](std::int64_t i) { return bson_append_int64(doc, k, len, i); },
          [doc, k, len](double d) { return bson_append_double(doc, k, len, d); },
          [doc, k, len](NullValue) { return bson_append_null(doc, k, len); },
          [doc, k, len](absl::Time t) {
            return bson_append_date_time(doc, k, len, absl::ToUnixMillis(t));
          },
          [doc, k, len](Binary b) {
            return bson_append_binary(doc, k, len, BSON_SUBTYPE_BINARY,
                                      reinterpret_cast<const std::uint8_t*>(b.bytes.data()),
                                      static_cast<std::uint32_t>(b.bytes.size()));
          },
          [doc, k, len](const Document* sub) {
            return bson_append_document(doc, k, len, sub->get());
          },
          [doc, k, len](const Array* array) {
            return bson_append_array(doc, k, len, array->get());
          },
          [doc, k, len](DocumentView view) {
            // Wraps the view's bytes in a stack bson_t without copying them; the append then makes
            // the copy. Bytes that libbson cannot wrap count as a refused value.
            bson_t sub;
            return bson_init_static(&sub, view.data(), view.length()) &&
                   bson_append_document(doc, k, len, &sub);
          },
          [doc, k, len](ValueView value) { return bson_append_iter(doc, k, len, &value.iter()); },
      },
      v_);
}

Document::Document() : doc_(bson_new()) {}

// Delegating to the default constructor first gives Append a live bson_t to write to.
Document::Document(std::initializer_list<std::pair<std::string_view, Value>> elements)
    : Document() {
  for (const auto& [key, value] : elements) Append(key, value);
}

Document::~Document() {
  if (doc_ != nullptr) bson_destroy(doc_);
}

// The source gets a fresh empty document instead of null, so it can still be used and destroyed
// normally.
Document::Document(Document&& other) noexcept : doc_(other.doc_), valid_(other.valid_) {
  other.doc_ = bson_new();
  other.valid_ = true;
}

// Swapping means nothing is freed here: the old content moves to the source, together with its
// valid flag, and goes when the source does.
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    std::swap(doc_, other.doc_);
    std::swap(valid_, other.valid_);
  }
  return *this;
}

Document Document::Adopt(bson_t* doc) { return doc == nullptr ? Document() : Document(doc); }

Document Document::CopyOf(const bson_t* doc) {
  return doc == nullptr ? Document() : Document(bson_copy(doc));
}

Document Document::CopyOf(DocumentView view) {
  bson_t* doc = bson_new_from_data(view.data(), view.length());
  return doc == nullptr ? Document() : Document(doc);
}

absl::StatusOr<Document> Document::FromJson(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("Malformed extended JSON: ", error.message));
  }
  return Document(doc);
}

// The flag is only ever cleared here, so a later successful append does not hide an earlier
// refusal.
Document& Document::Append(std::string_view key, const Value& value) & {
  if (!value.AppendTo(doc_, key)) valid_ = false;
  return *this;
}

// The flag describes the content given away, so it is reset with the fresh document.
bson_t* Document::release() {
  bson_t* doc = doc_;
  doc_ = bson_new();
  valid_ = true;
  return doc;
}

Array::Array(std::initializer_list<Value> values) {
  for (const Value& value : values) Add(value);
}

Array Array::OfStrings(const std::vector<std::string>& texts) {
  Array array;
  for (const std::string& text : texts) array.Add(text);
  return array;
}

Array& Array::Add(const Value& value) & {
  // The key is the count so far, making the third value "2"; a refusal is remembered by the inner
  // document.
  doc_.Append(std::to_string(size_), value);
  ++size_;
  return *this;
}

}  // namespace vornal::mongo
