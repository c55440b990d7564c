#include "cmd/api/storage/model/record_bson.h"

#include <cmath>

#include "pkg/json/reader.h"

namespace vornal::model::bson_internal {
namespace {

std::string Where(const FieldPath& path) {
  const std::string where = path.ToString();
  return where.empty() ? std::string() : " in field \"" + where + "\"";
}

const char* BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    default:
      return "other BSON type";
  }
}

}  // namespace

absl::Status TooLarge(const FieldPath& path) {
  return absl::InvalidArgumentError("bson: document too large" + Where(path));
}

absl::Status AppendUint64(bson_t* document, std::string_view key, uint64_t value,
                          const FieldPath& path) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return absl::InvalidArgumentError("bson: " + std::to_string(value) + " overflows int64" +
                                      Where(path));
  }
  if (!bson_append_int64(document, key.data(), static_cast<int>(key.size()),
                         static_cast<int64_t>(value))) {
    return TooLarge(path);
  }
  return absl::OkStatus();
}

absl::Status AppendFreeFormValue(bson_t* document, std::string_view key,
                                 const nlohmann::json& value, const FieldPath& path) {
  const char* k = key.data();
  const int n = static_cast<int>(key.size());
  bool ok = true;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      ok = bson_append_null(document, k, n);
      break;
    case nlohmann::json::value_t::boolean:
      ok = bson_append_bool(document, k, n, value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer: {
      const int64_t number = value.get<int64_t>();
      ok = number >= std::numeric_limits<int32_t>::min() &&
                   number <= std::numeric_limits<int32_t>::max()
               ? bson_append_int32(document, k, n, static_cast<int32_t>(number))
               : bson_append_int64(document, k, n, number);
      break;
    }
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t number = value.get<uint64_t>();
      if (number <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        ok = bson_append_int32(document, k, n, static_cast<int32_t>(number));
      } else {
        return AppendUint64(document, key, number, path);
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      ok = bson_append_double(document, k, n, value.get<double>());
      break;
    case nlohmann::json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      ok = bson_append_utf8(document, k, n, text.data(), static_cast<int>(text.size()));
      break;
    }
    case nlohmann::json::value_t::binary: {
      const auto& binary = value.get_binary();
      ok = bson_append_binary(document, k, n, BSON_SUBTYPE_BINARY, binary.data(),
                              static_cast<uint32_t>(binary.size()));
      break;
    }
    case nlohmann::json::value_t::array: {
      bson_t array;
      if (!bson_append_array_begin(document, k, n, &array)) return TooLarge(path);
      for (size_t i = 0; i < value.size(); ++i) {
        const IndexKey index(static_cast<uint32_t>(i));
        absl::Status status =
            AppendFreeFormValue(&array, index.view(), value[i], FieldPath{&path, {}, i, true});
        if (!status.ok()) {
          bson_append_array_end(document, &array);
          return status;
        }
      }
      ok = bson_append_array_end(document, &array);
      break;
    }
    case nlohmann::json::value_t::object: {
      bson_t child;
      if (!bson_append_document_begin(document, k, n, &child)) return TooLarge(path);
      for (const auto& [member_key, element] : value.items()) {
        absl::Status status =
            AppendFreeFormValue(&child, member_key, element, FieldPath{&path, member_key});
        if (!status.ok()) {
          bson_append_document_end(document, &child);
          return status;
        }
      }
      ok = bson_append_document_end(document, &child);
      break;
    }
  }
  return ok ? absl::OkStatus() : TooLarge(path);
}

bool IsNull(const bson_iter_t* iter) {
  const bson_type_t type = bson_iter_type(iter);
  return type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED;
}

absl::Status TypeError(const bson_iter_t* iter, const FieldPath& path, std::string_view type) {
  std::string message = "bson: cannot decode ";
  message += BsonTypeName(bson_iter_type(iter));
  message += " into field \"" + path.ToString() + "\" of type ";
  message.append(type);
  return absl::InvalidArgumentError(message);
}

absl::Status ReadString(const bson_iter_t* iter, std::string& out, const FieldPath& path) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(iter, &length);
      out.assign(text, length);
      return absl::OkStatus();
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t length = 0;
      const char* text = bson_iter_symbol(iter, &length);
      out.assign(text, length);
      return absl::OkStatus();
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out.clear();
      return absl::OkStatus();
    default:
      return TypeError(iter, path, "string");
  }
}

absl::Status ReadBool(const bson_iter_t* iter, bool& out, const FieldPath& path) {
  if (BSON_ITER_HOLDS_BOOL(iter)) {
    out = bson_iter_bool(iter);
  } else if (IsNull(iter)) {
    out = false;
  } else {
    return TypeError(iter, path, "bool");
  }
  return absl::OkStatus();
}

absl::Status ReadInteger(const bson_iter_t* iter, int64_t min, uint64_t max, uint64_t& bits,
                         const FieldPath& path, std::string_view type) {
  int64_t number = 0;
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_INT32:
      number = bson_iter_int32(iter);
      break;
    case BSON_TYPE_INT64:
      number = bson_iter_int64(iter);
      break;
    case BSON_TYPE_DOUBLE: {
      const double value = bson_iter_double(iter);
      // Only whole numbers in the 64-bit range convert without losing anything.
      if (std::floor(value) != value || value < -9.223372036854775808e18 ||
          value >= 9.223372036854775808e18) {
        return absl::InvalidArgumentError("bson: cannot decode double " + std::to_string(value) +
                                          " into field \"" + path.ToString() + "\" of type " +
                                          std::string(type) + " without truncating");
      }
      number = static_cast<int64_t>(value);
      break;
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      bits = 0;
      return absl::OkStatus();
    default:
      return TypeError(iter, path, type);
  }
  if (number < min || (number > 0 && static_cast<uint64_t>(number) > max)) {
    return absl::InvalidArgumentError("bson: " + std::to_string(number) + " overflows " +
                                      std::string(type) + Where(path));
  }
  bits = static_cast<uint64_t>(number);
  return absl::OkStatus();
}

absl::Status ReadDouble(const bson_iter_t* iter, bool float32, double& out, const FieldPath& path) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(iter);
      break;
    case BSON_TYPE_INT32:
      out = bson_iter_int32(iter);
      break;
    case BSON_TYPE_INT64:
      out = static_cast<double>(bson_iter_int64(iter));
      break;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = 0;
      return absl::OkStatus();
    default:
      return TypeError(iter, path, float32 ? "float32" : "float64");
  }
  if (float32 && std::isfinite(out) && static_cast<double>(static_cast<float>(out)) != out) {
    return absl::InvalidArgumentError("bson: cannot decode " + std::to_string(out) +
                                      " into field \"" + path.ToString() +
                                      "\" of type float32 without truncating");
  }
  return absl::OkStatus();
}

absl::Status ReadTime(const bson_iter_t* iter, Time& out, const FieldPath& path) {
  if (BSON_ITER_HOLDS_DATE_TIME(iter)) {
    out = Time::FromUnixMillis(bson_iter_date_time(iter));
  } else if (IsNull(iter)) {
    out = Time();
  } else {
    return TypeError(iter, path, "time");
  }
  return absl::OkStatus();
}

absl::Status ReadBytes(const bson_iter_t* iter, Bytes& out, const FieldPath& path) {
  if (IsNull(iter)) {
    out.SetAbsent();
    return absl::OkStatus();
  }
  if (!BSON_ITER_HOLDS_BINARY(iter)) return TypeError(iter, path, "bytes");
  bson_subtype_t subtype;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(iter, &subtype, &length, &data);
  out = Bytes(data, data + length);
  return absl::OkStatus();
}

namespace {

// `depth` counts the arrays and documents around the value inside the free-form data.
absl::Status ReadFreeFormValueNested(const bson_iter_t* iter, nlohmann::json& out,
                                     const FieldPath& path, int depth) {
  const bson_type_t type = bson_iter_type(iter);
  if ((type == BSON_TYPE_ARRAY || type == BSON_TYPE_DOCUMENT) && depth >= json::kMaxStoredDepth) {
    // No store keeps a deeper value (MongoDB refuses it), and reading one would take more stack
    // than a handler has: a value that is not ours.
    return absl::InvalidArgumentError("bson: value nested deeper than " +
                                      std::to_string(json::kMaxStoredDepth) + " levels" +
                                      Where(path));
  }
  switch (type) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = nullptr;
      return absl::OkStatus();
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(iter);
      return absl::OkStatus();
    case BSON_TYPE_INT32:
      out = static_cast<int64_t>(bson_iter_int32(iter));
      return absl::OkStatus();
    case BSON_TYPE_INT64:
      out = bson_iter_int64(iter);
      return absl::OkStatus();
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(iter);
      return absl::OkStatus();
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(iter, &length);
      out = std::string(text, length);
      return absl::OkStatus();
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t elements;
      if (!bson_iter_recurse(iter, &elements)) return TypeError(iter, path, "value");
      out = nlohmann::json::array();
      for (size_t i = 0; bson_iter_next(&elements); ++i) {
        nlohmann::json element;
        absl::Status status =
            ReadFreeFormValueNested(&elements, element, FieldPath{&path, {}, i, true}, depth + 1);
        if (!status.ok()) return status;
        out.push_back(std::move(element));
      }
      return absl::OkStatus();
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t members;
      if (!bson_iter_recurse(iter, &members)) return TypeError(iter, path, "value");
      out = nlohmann::json::object();
      while (bson_iter_next(&members)) {
        std::string key(bson_iter_key(&members), bson_iter_key_len(&members));
        absl::Status status =
            ReadFreeFormValueNested(&members, out[key], FieldPath{&path, key}, depth + 1);
        if (!status.ok()) return status;
      }
      return absl::OkStatus();
    }
    default:
      // Free-form data holds JSON values only; nothing writes other kinds into it.
      return TypeError(iter, path, "JSON value");
  }
}

}  // namespace

absl::Status ReadFreeFormValue(const bson_iter_t* iter, nlohmann::json& out,
                               const FieldPath& path) {
  return ReadFreeFormValueNested(iter, out, path, 0);
}

}  // namespace vornal::model::bson_internal
