#ifndef VORNAL_INTERNAL_HTTP_HEADER_LIST_H_
#define VORNAL_INTERNAL_HTTP_HEADER_LIST_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornal::http {

// An ordered list of HTTP header (or trailer) fields. Names compare
// case-insensitively and keep the spelling they were added with; a name may
// occur more than once, and the fields stay in the order they were added
// (for a request: the order of arrival).
//
// Thread safety: none; a list belongs to one request or response.
class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  // Appends a field; earlier fields of the same name stay.
  void Add(std::string name, std::string value);
  // Replaces every field named `name` by one field (placed where the first was).
  void Set(std::string name, std::string value);
  // Removes every field named `name`.
  void Remove(std::string_view name);
  void Clear() { fields_.clear(); }

  // The first value of `name`, or "" when absent. The view borrows from the list.
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or null when absent.
  const std::string* Find(std::string_view name) const;
  // Every value of `name` in order; the views borrow from the list.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  const std::vector<Field>& fields() const { return fields_; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void Reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison of header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HEADER_LIST_H_
