#include "pkg/json/reader.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "pkg/json/utf8.h"

namespace vornal::json {
namespace {

// Builds the value tree from parser events without exceptions and with a depth limit.
class TreeBuilder {
 public:
  TreeBuilder(nlohmann::json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(nlohmann::json::number_integer_t value) { return Put(value); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) { return Put(value); }
  bool number_float(nlohmann::json::number_float_t value, const std::string& /*text*/) {
    return Put(value);
  }
  bool string(std::string& value) { return Put(std::move(value)); }
  bool binary(nlohmann::json::binary_t& /*value*/) {
    error_ = "json: unexpected binary value";
    return false;
  }
  bool start_object(std::size_t /*size*/) { return Open(nlohmann::json::object()); }
  bool key(std::string& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*size*/) { return Open(nlohmann::json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& last_token,
                   const nlohmann::json::exception& ex) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ...",
    // with "; last read: '<token so far>'" when a token was under way. That token may be the
    // start of a password: the text keeps the position and drops the token.
    std::string what = ex.what();
    if (const size_t bracket = what.find("] "); bracket != std::string::npos) {
      what.erase(0, bracket + 2);
    }
    const std::string read = "; last read: '" + last_token + "'";
    if (const size_t at = what.find(read); at != std::string::npos) {
      what.erase(at, read.size());
    } else if (const size_t rest = what.find("; last read: "); rest != std::string::npos) {
      what.erase(rest);
    }
    error_ = "json: " + what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::json* Place(nlohmann::json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    nlohmann::json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool Put(nlohmann::json value) {
    Place(std::move(value));
    return true;
  }
  bool Open(nlohmann::json container) {
    if (stack_.size() >= static_cast<size_t>(max_depth_)) {
      error_ = "json: exceeded max depth";
      return false;
    }
    // A container's address is stable while it is open: its parent gets no new element
    // until it is closed.
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  const int max_depth_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
  std::string error_;
};

absl::StatusOr<nlohmann::json> ParseText(std::string_view text, bool whole,
                                         int max_depth = kMaxDepth) {
  std::string sanitized;
  if (!IsValidUtf8(text)) {
    sanitized = ReplaceInvalidUtf8(text);
    text = sanitized;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return absl::InvalidArgumentError("json: unexpected end of input");
  }
  nlohmann::json root;
  TreeBuilder builder(root, max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, whole);
  if (!ok) {
    return absl::InvalidArgumentError(builder.error().empty() ? "json: invalid input"
                                                              : builder.error());
  }
  return root;
}

// Folds one rune of a member name; U+017F and U+212A fold onto ASCII letters.
uint32_t FoldRune(std::string_view s, size_t& pos) {
  uint32_t rune = 0;
  size_t width = DecodeRune(s, pos, rune);
  if (width == 0) {
    rune = 0xFFFD;
    width = 1;
  }
  pos += width;
  if (rune >= 'A' && rune <= 'Z') return rune + ('a' - 'A');
  if (rune == 0x017F) return 's';
  if (rune == 0x212A) return 'k';
  return rune;
}

}  // namespace

absl::StatusOr<nlohmann::json> Parse(std::string_view text) { return ParseText(text, true); }

absl::StatusOr<nlohmann::json> ParseStored(std::string_view text) {
  return ParseText(text, true, kMaxStoredDepth);
}

absl::StatusOr<nlohmann::json> ParseFirst(std::string_view text) { return ParseText(text, false); }

void ConvertNumbersToDoubles(nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      value = static_cast<double>(value.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      value = static_cast<double>(value.get<uint64_t>());
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (auto& element : value) ConvertNumbersToDoubles(element);
      break;
    default:
      break;
  }
}

bool EqualFoldName(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldRune(a, i) != FoldRune(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

const char* KindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace vornal::json
