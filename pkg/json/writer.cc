/*
 * Builds compact JSON in a single string. Marshal hands a value to Writer::Value, which walks it
 * recursively and calls the same public methods that direct callers use. BeforeValue places the
 * commas, using a stack of open containers and a flag for a pending member name. An encoder error
 * is kept in the status while writing continues, so the text is usable only once status() has been
 * found OK.
 */
#include "pkg/json/writer.h"

#include <cmath>

#include "absl/strings/escaping.h"
#include "pkg/json/utf8.h"
#include "pkg/util/format_float.h"

namespace vornal::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename T>
absl::StatusOr<std::string> FormatJsonNumber(T value) {
  // JSON has no notation for NaN or the infinities, so they are refused before any formatting.
  if (std::isnan(value) || std::isinf(value)) {
    return absl::InvalidArgumentError("json: unsupported value: " + util::FormatFloat(value, 'g'));
  }
  // The magnitude test runs in the value's own precision so that floats switch notation at
  // their own nearest values of the bounds.
  const T magnitude = std::fabs(value);
  // Zero is tested apart because it is below 1e-6 and would otherwise be written with an exponent.
  const bool exponent =
      magnitude != 0 && (magnitude < static_cast<T>(1e-6) || magnitude >= static_cast<T>(1e21));
  std::string text = util::FormatFloat(value, exponent ? 'e' : 'f');
  if (exponent) {
    // "1e-07" becomes "1e-7"; positive exponents here always have two digits or more.
    const size_t n = text.size();
    // In "1e-07" the length is 5, so indexes 1 to 3 hold "e-0" and the zero at index 3 is erased.
    // "1e-10" has a 1 in that place and stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

}  // namespace

// Copies unescaped stretches in one piece: `start` marks where the pending stretch begins, and it
// is flushed only when an escape interrupts it or the input ends.
void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  const auto flush = [&out, value, &start](size_t end) {
    out.append(value.substr(start, end - start));
  };
  for (size_t pos = 0; pos < value.size();) {
    const auto c = static_cast<uint8_t>(value[pos]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++pos;
        continue;
      }
      flush(pos);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++pos;
      continue;
    }
    uint32_t rune = 0;
    const size_t width = DecodeRune(value, pos, rune);
    if (width == 0) {
      flush(pos);
      out += "\\ufffd";
      start = ++pos;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush(pos);
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = pos += width;
      continue;
    }
    pos += width;
  }
  // Copies the tail after the last escape, or the whole value when nothing was escaped.
  flush(value.size());
  out.push_back('"');
}

absl::StatusOr<std::string> FormatNumber(double value) { return FormatJsonNumber(value); }
absl::StatusOr<std::string> FormatNumber(float value) { return FormatJsonNumber(value); }

// Writes the comma due before an element. For {"a":1,"b":2}, Key("a") finds first_ true and writes
// none, Int(1) only clears after_key_, and Key("b") writes the comma. At the top level first_ is
// empty and nothing is added.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

// REQUIRES: a matching BeginObject, since pop_back on an empty stack is undefined. The parent's
// entry is on top again afterwards.
void Writer::EndObject() {
  first_.pop_back();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  first_.pop_back();
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  // The comma belongs before the name, so it is settled here; after_key_ then keeps the value from
  // adding another.
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Float64(double value) {
  BeforeValue();
  absl::StatusOr<std::string> text = FormatNumber(value);
  if (!text.ok()) {
    Fail(text.status());
    // A placeholder keeps the text well formed after the error, so whatever the caller writes next
    // still lands in a valid position.
    out_.push_back('0');
    return;
  }
  out_ += *text;
}

void Writer::Float32(float value) {
  BeforeValue();
  absl::StatusOr<std::string> text = FormatNumber(value);
  if (!text.ok()) {
    Fail(text.status());
    out_.push_back('0');
    return;
  }
  out_ += *text;
}

void Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
}

void Writer::Bytes(std::string_view bytes) {
  BeforeValue();
  out_.push_back('"');
  out_ += absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()));
  out_.push_back('"');
}

void Writer::Time(const util::Time& value) {
  const int64_t year = value.Year();
  if (year < 0 || year > 9999)
    Fail(absl::InvalidArgumentError("json: time year outside of range [0,9999]"));
  BeforeValue();
  out_.push_back('"');
  out_ += value.FormatRFC3339Nano();
  out_.push_back('"');
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void Writer::Value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no JSON form of its own and is written as null.
    case nlohmann::json::value_t::discarded:
      Null();
      break;
    case nlohmann::json::value_t::boolean:
      Bool(value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      Int(value.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      Uint(value.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      Float64(value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      String(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& binary = value.get_binary();
      Bytes(std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
      break;
    }
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& element : value) Value(element);
      EndArray();
      break;
    case nlohmann::json::value_t::object:
      BeginObject();
      // The default nlohmann object is an ordered map, which gives the ascending key order without
      // sorting here.
      for (const auto& [key, element] : value.items()) {
        Key(key);
        Value(element);
      }
      EndObject();
      break;
  }
}

// Later errors are dropped, so status() reports the first failure in writing order.
void Writer::Fail(absl::Status status) {
  if (status_.ok()) status_ = std::move(status);
}

absl::StatusOr<std::string> Marshal(const nlohmann::json& value) {
  Writer writer;
  writer.Value(value);
  // Must come before Release: after an error the text holds placeholders and must not be handed
  // out.
  if (!writer.status().ok()) return writer.status();
  return std::move(writer).Release();
}

absl::StatusOr<std::string> EncodeBody(const nlohmann::json& value) {
  absl::StatusOr<std::string> text = Marshal(value);
  if (text.ok()) text->push_back('\n');
  return text;
}

}  // namespace vornal::json
