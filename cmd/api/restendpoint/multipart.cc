/*
 * Splits a "multipart/form-data" body into parts while it arrives, through one buffer of fixed
 * size. A caller takes the boundary from MultipartFormBoundary, builds a MultipartReader with it,
 * then alternates NextPart (a part's header) with ReadPart (its data, until an empty view). The
 * unread bytes are those of buffer_ between begin_ and end_; Fill alone reads from the source, and
 * it may shift them, which ends the life of a view handed out earlier. state_ tells whether the
 * reader stands before the first delimiter, inside a part, at a delimiter or past the closing one.
 */
#include "cmd/api/restendpoint/multipart.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace vornal::restendpoint {
namespace {

// Must stay larger than MultipartReader::kMaxPartHeaderBytes (16 KiB). ReadHeader gives up past
// that size, so Fill still has room whenever it is asked for more; in a full buffer Fill answers
// true without reading, and the scan would never end.
constexpr size_t kMultipartBufferBytes = 64 * 1024;
// With a boundary of 70 characters the delimiter has 74 bytes, and NextPart asks Want for 76, far
// below the buffer's size.
constexpr size_t kMaxMultipartBoundaryBytes = 70;

std::string MimeLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  return out;
}

std::string_view TrimMimeSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string_view();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7f). The lower
// bound also keeps NUL away from strchr, which would find it as the string's terminator.
bool IsMimeTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A media type or disposition and its parameters (names in lower case, the first of a
// repeated name kept): `type; name=value; name="quoted \" value"`.
struct MimeParams {
  std::string type;
  std::map<std::string, std::string> params;
};

// Walks the text once with the index i. `Form-Data; Name="a\"B"` gives the type "form-data" and
// the parameter "name" with the value `a"B`: the type and the names are lowered, values keep their
// case, which matters for a boundary.
absl::StatusOr<MimeParams> ParseMimeParams(std::string_view text) {
  MimeParams out;
  size_t i = 0;
  auto skip_space = [&]() {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skip_space();
  const size_t type_start = i;
  while (i < text.size() && text[i] != ';' && text[i] != ' ' && text[i] != '\t') ++i;
  out.type = MimeLower(text.substr(type_start, i - type_start));
  if (out.type.empty()) return absl::InvalidArgumentError("no media type");
  while (true) {
    skip_space();
    if (i == text.size()) break;
    if (text[i] != ';') return absl::InvalidArgumentError("expected ';' between parameters");
    ++i;
    skip_space();
    if (i == text.size()) break;  // a trailing ";"
    const size_t name_start = i;
    while (i < text.size() && IsMimeTokenChar(text[i])) ++i;
    std::string name = MimeLower(text.substr(name_start, i - name_start));
    if (name.empty() || i == text.size() || text[i] != '=') {
      return absl::InvalidArgumentError("malformed parameter");
    }
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte as it stands, so an escaped quote does not close the
        // value.
        if (c == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return absl::InvalidArgumentError("unterminated quoted parameter value");
    } else {
      const size_t value_start = i;
      while (i < text.size() && IsMimeTokenChar(text[i])) ++i;
      value = std::string(text.substr(value_start, i - value_start));
      // Only an unquoted value must have text: `name=` is an error, `name=""` is an empty value.
      if (value.empty()) return absl::InvalidArgumentError("empty parameter value");
    }
    out.params.emplace(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> MultipartFormBoundary(std::string_view content_type) {
  if (content_type.empty()) return absl::InvalidArgumentError("request Content-Type isn't set");
  absl::StatusOr<MimeParams> parsed = ParseMimeParams(content_type);
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("malformed Content-Type: ", parsed.status().message()));
  }
  if (parsed->type != "multipart/form-data") {
    return absl::InvalidArgumentError(
        absl::StrCat("request Content-Type isn't multipart/form-data: ", parsed->type));
  }
  auto boundary = parsed->params.find("boundary");
  // A quoted empty boundary parses, so it has to be refused here; the delimiter would otherwise be
  // a bare "\r\n--".
  if (boundary == parsed->params.end() || boundary->second.empty()) {
    return absl::InvalidArgumentError("no multipart boundary param in Content-Type");
  }
  if (boundary->second.size() > kMaxMultipartBoundaryBytes) {
    return absl::InvalidArgumentError("multipart boundary longer than 70 characters");
  }
  return boundary->second;
}

// The two bytes put in here never came from the source, which is first called when a part is asked
// for. A body starting with "--abc" is thus seen as "\r\n--abc"; when a preamble comes first, they
// are dropped with it.
MultipartReader::MultipartReader(Source source, std::string_view boundary)
    : source_(std::move(source)), delimiter_(absl::StrCat("\r\n--", std::string(boundary))) {
  buffer_.resize(kMultipartBufferBytes);
  std::memcpy(buffer_.data(), "\r\n", 2);
  end_ = 2;
}

// Moves the unread bytes to the front, then makes one call to the source, which may give less than
// the room offered. True does not promise new bytes, as a full buffer also answers true, so a
// caller that loops must consume something or stop at a bound below the buffer's size.
absl::StatusOr<bool> MultipartReader::Fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return true;  // full: the caller has what fits
  absl::StatusOr<size_t> n = source_(buffer_.data() + end_, buffer_.size() - end_);
  if (!n.ok()) return n.status();
  // eof_ stays set, so the source is not called again after it reported its end.
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// `n` must not exceed the buffer's size, or the loop would spin on a full buffer.
absl::StatusOr<bool> MultipartReader::Want(size_t n) {
  while (end_ - begin_ < n) {
    absl::StatusOr<bool> more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return false;
  }
  return true;
}

// Hands out what is surely data and keeps back what may belong to a delimiter. begin_ moves past
// the returned bytes at once, but they stay in place until the next Fill. At a delimiter, or after
// the closing one, it goes on answering an empty view.
absl::StatusOr<std::string_view> MultipartReader::ReadPart() {
  if (state_ != State::kInPart && state_ != State::kPreamble) return std::string_view();
  while (true) {
    const std::string_view buffered(buffer_.data() + begin_, end_ - begin_);
    // The boundary's text counts as a delimiter only when "--" or white space follows it;
    // elsewhere it is data.
    size_t from = 0;
    size_t undecided = std::string_view::npos;
    while (true) {
      const size_t at = buffered.find(delimiter_, from);
      if (at == std::string_view::npos) break;
      const size_t after = at + delimiter_.size();
      // The two bytes after the text decide whether it is a delimiter. With a 7-byte delimiter
      // found at 20 in 28 buffered bytes, after is 27 and 29 bytes are needed: the 20 bytes before
      // it go out now, and the rest waits for more input.
      if (after + 2 > buffered.size() && !eof_) {
        undecided = at;
        break;
      }
      const char c = after < buffered.size() ? buffered[after] : '\n';
      // One dash is not enough: for the boundary "abc", "--abc--" closes the body while "--abc-x"
      // is data.
      const bool closing = c == '-' && after + 1 < buffered.size() && buffered[after + 1] == '-';
      if (closing || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        // Data before the delimiter goes out first, and the next call finds the delimiter at 0.
        // Only then does the state change, so an empty view means the end of the part and nothing
        // else.
        if (at > 0) {
          begin_ += at;
          return buffered.substr(0, at);
        }
        state_ = State::kAtDelimiter;
        return std::string_view();
      }
      from = at + 1;
    }
    // For a 7-byte delimiter and 100 buffered bytes without a match, 94 go out and 6 stay; with 6
    // or fewer nothing goes out and more is read.
    size_t out = 0;
    if (undecided != std::string_view::npos) {
      out = undecided;
    } else if (const size_t keep = delimiter_.size() - 1; buffered.size() > keep) {
      // What could be the start of a delimiter stays until more arrives.
      out = buffered.size() - keep;
    }
    if (out > 0) {
      begin_ += out;
      return buffered.substr(0, out);
    }
    absl::StatusOr<bool> more = Fill();
    if (!more.ok()) return more.status();
    // A body may not end inside the preamble or a part: the closing delimiter has to come first.
    if (!*more) return absl::InvalidArgumentError("multipart: NextPart: EOF");
  }
}

absl::StatusOr<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (state_ == State::kDone) return std::nullopt;
  // The state ends this loop, not an empty view. It does not run at all when the caller has
  // already read the part to its end.
  while (state_ != State::kAtDelimiter) {
    absl::StatusOr<std::string_view> dropped = ReadPart();
    if (!dropped.ok()) return dropped.status();
  }
  // The delimiter, then "--" (the closing one) or padding and CRLF.
  absl::StatusOr<bool> have = Want(delimiter_.size() + 2);
  if (!have.ok()) return have.status();
  if (!*have) return absl::InvalidArgumentError("multipart: NextPart: EOF");
  begin_ += delimiter_.size();
  if (buffer_.compare(begin_, 2, "--") == 0) {
    state_ = State::kDone;
    // The epilogue is read and dropped, so that the whole body was taken.
    begin_ = end_;
    while (true) {
      absl::StatusOr<bool> more = Fill();
      if (!more.ok()) return more.status();
      if (!*more) break;
      // Dropping each piece gives the next Fill the whole buffer; left in place, the epilogue
      // would fill it and the loop would never see the end of the body.
      begin_ = end_;
    }
    return std::nullopt;
  }
  absl::StatusOr<MultipartPart> part = ReadHeader();
  if (!part.ok()) return part.status();
  // Set only once the header is parsed and begin_ stands on the first byte of the part's data.
  state_ = State::kInPart;
  return *std::move(part);
}

absl::StatusOr<MultipartPart> MultipartReader::ReadHeader() {
  // Linear white space may follow a delimiter before its line ends; it counts against the
  // header's size.
  size_t scanned = 0;
  size_t header_start = 0;
  while (true) {
    const std::string_view buffered(buffer_.data() + begin_, end_ - begin_);
    const size_t line_end = buffered.find("\r\n");
    if (line_end != std::string_view::npos) {
      // Only padding may stand before the CRLF, so a line such as "--abc x" is accepted as a
      // delimiter by ReadPart but refused here.
      if (buffered.substr(0, line_end).find_first_not_of(" \t") != std::string_view::npos) {
        return absl::InvalidArgumentError("multipart: expecting a new Part");
      }
      header_start = line_end + 2;
      break;
    }
    scanned = buffered.size();
    if (scanned > kMaxPartHeaderBytes) {
      return absl::InvalidArgumentError("multipart: delimiter line too long");
    }
    absl::StatusOr<bool> more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return absl::InvalidArgumentError("multipart: NextPart: EOF");
  }
  begin_ += header_start;
  // The header block ends with an empty line; one without fields is the empty line alone.
  size_t block = 0;
  while (true) {
    const std::string_view buffered(buffer_.data() + begin_, end_ - begin_);
    if (buffered.substr(0, 2) == "\r\n") {
      block = 0;
      break;
    }
    const size_t at = buffered.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      // Keeps the CRLF of the last field and leaves out the empty line.
      block = at + 2;
      break;
    }
    if (buffered.size() > kMaxPartHeaderBytes) {
      return absl::InvalidArgumentError(
          absl::StrCat("multipart: part header exceeds ", kMaxPartHeaderBytes, " bytes"));
    }
    absl::StatusOr<bool> more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return absl::InvalidArgumentError("multipart: unexpected EOF in part header");
  }
  // A single read can bring in a whole oversized block, which the check inside the loop does not
  // see because the end was found first.
  if (block > kMaxPartHeaderBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("multipart: part header exceeds ", kMaxPartHeaderBytes, " bytes"));
  }
  const std::string_view fields(buffer_.data() + begin_, block);
  // Folded lines (obsolete, but allowed) continue the field before them.
  std::vector<std::pair<std::string, std::string>> parsed;
  for (size_t at = 0; at < fields.size();) {
    size_t line_end = fields.find("\r\n", at);
    if (line_end == std::string_view::npos) line_end = fields.size();
    const std::string_view line = fields.substr(at, line_end - at);
    at = line_end + 2;
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !parsed.empty()) {
      // `form-data;` followed by a line holding a tab and `name="a"` becomes `form-data;
      // name="a"`.
      parsed.back().second.append(" ").append(TrimMimeSpace(line));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return absl::InvalidArgumentError("multipart: malformed MIME header line");
    }
    parsed.emplace_back(std::string(TrimMimeSpace(line.substr(0, colon))),
                        std::string(TrimMimeSpace(line.substr(colon + 1))));
  }
  // Skips the fields and the empty line: for "A: b\r\n\r\n" the block is 6 and begin_ moves by 8;
  // without fields it moves by 2. The bytes do not move, and the parsed fields are copies anyway.
  begin_ += block + 2;

  MultipartPart part;
  // The first Content-Disposition decides, even when it does not parse; later ones are ignored.
  for (const auto& [name, value] : parsed) {
    if (MimeLower(name) != "content-disposition") continue;
    // A disposition that does not parse leaves the part nameless, so it is no form field
    // anyone asks for.
    absl::StatusOr<MimeParams> disposition = ParseMimeParams(value);
    if (disposition.ok() && disposition->type == "form-data") {
      if (auto it = disposition->params.find("name"); it != disposition->params.end()) {
        part.name = it->second;
      }
      // An empty file name still sets the optional, which keeps `filename=""` apart from a part
      // without a file name.
      if (auto it = disposition->params.find("filename"); it != disposition->params.end()) {
        part.filename = it->second;
      }
    }
    break;
  }
  return part;
}

}  // namespace vornal::restendpoint
