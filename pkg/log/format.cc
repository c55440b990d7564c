#include "pkg/log/format.h"

#include <algorithm>

#include "absl/strings/str_format.h"

namespace vornal::log {
namespace {

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the well-formed UTF-8 sequence starting at s[i] (2 to 4), or 0 when there is none.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned char min2 = 0x80, max2 = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) min2 = 0xA0;  // overlong
    if (c == 0xED) max2 = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) min2 = 0x90;  // overlong
    if (c == 0xF4) max2 = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < min2 || byte(i + 1) > max2) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(value, i);
      if (len == 0) {
        absl::StrAppendFormat(&out, "\\x%02x", c);
        ++i;
      } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
        // U+0080..U+009F are control characters too.
        absl::StrAppendFormat(&out, "\\u%04x", static_cast<unsigned char>(value[i + 1]));
        i += 2;
      } else {
        out.append(value.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          absl::StrAppendFormat(&out, "\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

bool NeedsQuoting(std::string_view value) {
  return !std::all_of(value.begin(), value.end(),
                      [](char c) { return IsBareChar(static_cast<unsigned char>(c)); });
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::string FormatTimestamp(absl::Time time, absl::TimeZone zone) {
  const absl::TimeZone::CivilInfo info = zone.At(time);
  std::string out = absl::FormatTime("%Y-%m-%dT%H:%M:%S", time, zone);
  if (info.offset == 0) {
    out.push_back('Z');
  } else {
    const int minutes = (info.offset < 0 ? -info.offset : info.offset) / 60;
    absl::StrAppendFormat(&out, "%c%02d:%02d", info.offset < 0 ? '-' : '+', minutes / 60,
                          minutes % 60);
  }
  return out;
}

std::string FormatLine(std::optional<std::string_view> timestamp, Level level, std::string_view msg,
                       std::vector<FieldText> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const FieldText& a, const FieldText& b) { return a.first < b.first; });
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  if (timestamp.has_value()) {
    out.append("time=");
    AppendValue(out, *timestamp);
    out.push_back(' ');
  }
  out.append("level=").append(LevelName(level)).append(" msg=");
  AppendValue(out, msg);
  for (size_t i = 0; i < fields.size(); ++i) {
    // A later value of the same key replaces the earlier one.
    if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
    out.append(" ").append(fields[i].first).append("=");
    AppendValue(out, fields[i].second);
  }
  out.push_back('\n');
  return out;
}

}  // namespace vornal::log
