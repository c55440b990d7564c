/*
 * Turns single Redis hash values to and from typed values for the templates in the header, which
 * pick a function by the declared type of each field. The format functions produce the text that
 * EncodeValue stores; the parse functions take the field name along with the text, so that an
 * error tells which cached field was bad. Each parser assigns its output only after the whole text
 * has been accepted, so a failed read leaves the caller's value as it was. Failures come back as
 * internal errors, and marshal() stops at the first one it gets.
 */
#include "cmd/api/storage/redis/stores/record_hash.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "pkg/json/reader.h"
#include "pkg/log/log.h"
#include "pkg/util/format_float.h"

namespace vornal::redis::hash_internal {
namespace {

absl::Status Invalid(std::string_view field, std::string_view what, std::string_view text) {
  return absl::InternalError(absl::StrCat("cached field \"", std::string(field), "\": invalid ",
                                          std::string(what), " \"", std::string(text), "\""));
}

}  // namespace

void LogNestedFailure(Nested nested, const absl::Status& error) {
  switch (nested) {
    case Nested::kMap:
      log::Error("Failed marshalling nested map to JSON", {{"error", error}});
      return;
    case Nested::kStruct:
      log::Error("Failed marshalling nested struct to JSON", {{"error", error}});
      return;
    case Nested::kSlice:
      log::Error("Failed marshalling nested slice to JSON", {{"error", error}});
      return;
  }
}

std::string FormatTime(const model::Time& time) { return time.FormatRFC3339Nano(); }

std::string FormatFloat32(float value) { return util::FormatFloat(value, 'g'); }

// EncodeValue writes only "1" and leaves false out of the hash; the other spellings matter only
// for entries written in another form. Matching is exact, so "tRUE" or an empty text is an error.
absl::Status ParseBool(std::string_view field, std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    out = true;
    return absl::OkStatus();
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    out = false;
    return absl::OkStatus();
  }
  return Invalid(field, "boolean", text);
}

absl::Status ParseUnsigned(std::string_view field, std::string_view text, uint64_t max,
                           uint64_t& out) {
  uint64_t number = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number, 10);
  // from_chars stops at the first non-digit, so "12x" parses as 12 and is caught by ptr != end.
  // With a max of 255, "256" fits uint64_t but is refused here, which keeps DecodeValue's
  // narrowing cast lossless. DecodeValue passes an empty text for a missing field, so that ends
  // here too.
  if (text.empty() || ec != std::errc() || ptr != end || number > max) {
    return Invalid(field, "unsigned number", text);
  }
  out = number;
  return absl::OkStatus();
}

absl::Status ParseTime(std::string_view field, std::string_view text, model::Time& out) {
  absl::StatusOr<model::Time> time = model::Time::ParseRFC3339(text);
  if (!time.ok()) return Invalid(field, "time", text);
  out = *time;
  return absl::OkStatus();
}

absl::Status ParseFloat32(std::string_view field, std::string_view text, float& out) {
  // The encoder writes the infinities as "+Inf" and "-Inf"; from_chars takes no "+".
  std::string_view digits = text;
  // "+Inf" becomes "Inf", while "+-1" keeps its plus and is refused by from_chars; stripping it
  // would let the text through as -1.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  float number = 0;
  const char* const end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, number, std::chars_format::general);
  if (digits.empty() || ec != std::errc() || ptr != end) {
    return Invalid(field, "32-bit number", text);
  }
  out = number;
  return absl::OkStatus();
}

absl::Status ParseJson(std::string_view field, std::string_view text, nlohmann::json& out) {
  absl::StatusOr<nlohmann::json> value = json::ParseStored(text);
  // For a list field, DecodeValue drops this error and retries the text as a single element.
  if (!value.ok()) return FieldError(field, value.status());
  out = *std::move(value);
  return absl::OkStatus();
}

// Keeps only the message of the original error; its status code is replaced by internal.
absl::Status FieldError(std::string_view field, const absl::Status& error) {
  return absl::InternalError(
      absl::StrCat("cached field \"", std::string(field), "\": ", std::string(error.message())));
}

absl::Status UnsupportedKind(std::string_view kind) {
  return absl::InternalError(absl::StrCat("Unsupported kind: ", std::string(kind)));
}

}  // namespace vornal::redis::hash_internal
