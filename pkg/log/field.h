#ifndef VORNAL_PKG_LOG_FIELD_H_
#define VORNAL_PKG_LOG_FIELD_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "absl/status/status.h"

namespace vornal::log {

// One key=value pair of an entry, as written at the call site:
//
//   log::Error("Failed serving http2 connections", {{"error", status}});
//   log::Debug("Created chassis", {{"chassis", id}});
//
// A Field borrows its key and any text value: it is meant to live only for the logging call
// (a temporary in the argument list). Nothing is formatted until the entry is known to be
// written, so a field of a disabled level costs a few words on the stack.
class Field {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Field(std::string_view key, const char* value)
      : key_(key), value_(std::string_view(value == nullptr ? "" : value)) {}
  Field(std::string_view key, const std::string& value)
      : key_(key), value_(std::string_view(value)) {}
  Field(std::string_view key, bool value) : key_(key), value_(value) {}
  Field(std::string_view key, double value) : key_(key), value_(value) {}
  template <std::signed_integral T>
  Field(std::string_view key, T value) : key_(key), value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view key, T value)
      : key_(key), value_(static_cast<std::uint64_t>(value)) {}
  // An error: its message (or "OK"). REQUIRES: `status` outlives the logging call.
  Field(std::string_view key, const absl::Status& status)
      : key_(key),
        value_(status.ok() ? std::string_view("OK")
                           : std::string_view(status.message().data(), status.message().size())) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

  // The value as written before quoting: text as is, numbers in decimal (doubles in their
  // shortest round-trip form), booleans as "true"/"false".
  std::string ValueText() const;

 private:
  std::string_view key_;
  Value value_;
};

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_FIELD_H_
