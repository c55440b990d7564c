#ifndef VORNAL_PKG_JSON_WRITER_H_
#define VORNAL_PKG_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "pkg/util/time.h"

namespace vornal::json {

// Compact JSON text in the form that clients, stored hashes and configuration hashes rely
// on, byte for byte:
// - texts escaped with "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028,
//   \u2029, control characters as \u00XX except \n, \r and \t, and every byte that is not
//   well-formed UTF-8 as \ufffd;
// - doubles and floats in their shortest round-trip digits, positional unless the magnitude
//   is below 1e-6 or at least 1e21 ("1e-7", "1.5e+21"); NaN and the infinities are encoder
//   errors;
// - times as RFC 3339 with the fraction digits they need;
// - objects built from nlohmann values have their members in ascending byte order of keys.
//
// The writer keeps the first encoder error and goes on writing; callers check status()
// once at the end. Members appear in the order the caller writes them.
//
// Thread-safety: not synchronised; one writer per encoding.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The member name of the next value. REQUIRES: inside an object.
  void Key(std::string_view key);

  void Null();
  void Bool(bool value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Float64(double value);
  void Float32(float value);
  void String(std::string_view value);
  // Standard base64 text with padding.
  void Bytes(std::string_view bytes);
  // Error for a year outside 0 to 9999, which RFC 3339 cannot write.
  void Time(const util::Time& value);
  // Any nlohmann value; numbers keep their kind (integers in decimal, floats as Float64).
  void Value(const nlohmann::json& value);

  // Records an encoder error; the first one is kept.
  void Fail(absl::Status status);
  const absl::Status& status() const { return status_; }

  const std::string& text() const { return out_; }
  std::string Release() && { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open object or array: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
  absl::Status status_;
};

// Appends `value` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view value);
// The JSON number text of a double or float, or an error for NaN and the infinities.
absl::StatusOr<std::string> FormatNumber(double value);
absl::StatusOr<std::string> FormatNumber(float value);

// Compact JSON text of a value, without a trailing newline.
absl::StatusOr<std::string> Marshal(const nlohmann::json& value);
// The form of an answer body: the compact text followed by one newline.
absl::StatusOr<std::string> EncodeBody(const nlohmann::json& value);

}  // namespace vornal::json

#endif  // VORNAL_PKG_JSON_WRITER_H_
