/*
 * Decodes the scalar kinds that need more than a type check (times, base64 bytes, integers and
 * floating-point numbers) and builds the error text for values of the wrong type. ReadJsonValue in
 * the header picks a reader by field type. A failure goes into the shared DecodeState and leaves
 * the output untouched, so decoding can carry on with the next member. Null is no error: it leaves
 * the output alone, except for bytes, which become absent.
 */
#include "cmd/api/storage/model/record_json.h"

#include "absl/strings/escaping.h"

namespace vornal::model::json_internal {
absl::Status TypeError(const nlohmann::json& value, const FieldPath& path, std::string_view type) {
  // The kind only, never the value: a card number or CVC sent as a number would otherwise be
  // logged and answered back.
  std::string message = std::string("json: cannot unmarshal ") + json::KindName(value);
  const std::string where = path.ToString();
  // An empty path leaves the field part out of the message.
  if (!where.empty()) message += " into field \"" + where + "\"";
  message += " of type ";
  message.append(type);
  return absl::InvalidArgumentError(message);
}

void ReadTime(const nlohmann::json& value, Time& out, const FieldPath& path, DecodeState& state) {
  if (value.is_null()) return;
  if (!value.is_string()) {
    state.Fail(TypeError(value, path, "time"));
    return;
  }
  absl::StatusOr<Time> time = Time::ParseRFC3339(value.get_ref<const std::string&>());
  if (!time.ok()) {
    state.Fail(absl::InvalidArgumentError("json: field \"" + path.ToString() +
                                          "\": " + std::string(time.status().message())));
    return;
  }
  out = *time;
}

void ReadBytes(const nlohmann::json& value, Bytes& out, const FieldPath& path, DecodeState& state) {
  if (value.is_null()) {
    out.SetAbsent();
    return;
  }
  if (!value.is_string()) {
    state.Fail(TypeError(value, path, "bytes"));
    return;
  }
  std::string decoded;
  const std::string& text = value.get_ref<const std::string&>();
  if (!absl::Base64Unescape(absl::string_view(text.data(), text.size()), &decoded)) {
    state.Fail(
        absl::InvalidArgumentError("json: field \"" + path.ToString() + "\": illegal base64 data"));
    return;
  }
  out = Bytes(decoded.begin(), decoded.end());
}

bool ReadInteger(const nlohmann::json& value, int64_t min, uint64_t max, uint64_t& bits,
                 const FieldPath& path, std::string_view type, DecodeState& state) {
  if (value.is_null()) return false;
  // nlohmann::json counts unsigned numbers as integers too, so this test comes first; values above
  // the int64_t range can be read only here.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number <= max) {
      bits = number;
      return true;
    }
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number >= min && (number < 0 || static_cast<uint64_t>(number) <= max)) {
      // A negative number is kept as its two's complement bits: -5 becomes 2^64 - 5, which the
      // caller's cast to a signed type turns back into -5.
      bits = static_cast<uint64_t>(number);
      return true;
    }
  }
  // Fractions, exponents and numbers out of range do not read as integers.
  state.Fail(TypeError(value, path, type));
  return false;
}

bool ReadDouble(const nlohmann::json& value, double& out, const FieldPath& path,
                std::string_view type, DecodeState& state) {
  if (value.is_null()) return false;
  if (!value.is_number()) {
    state.Fail(TypeError(value, path, type));
    return false;
  }
  const double number = value.get<double>();
  // A finite double can still be too large for a float: 1e39 is accepted as a double but turns
  // infinite as a float32, so it is rejected here.
  if (type == "float32" && std::isinf(static_cast<float>(number))) {
    state.Fail(TypeError(value, path, type));
    return false;
  }
  out = number;
  return true;
}

}  // namespace vornal::model::json_internal
