#include "pkg/email/mailbox.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace vornal::email {
namespace {

absl::Status Malformed(const std::string& why) {
  return absl::InvalidArgumentError(absl::StrCat("malformed e-mail address: ", why));
}

bool IsAtext(char c) {
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsUtf8Byte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Reads the characters of a mailbox in one pass; `pos_` never passes the end.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  absl::StatusOr<Mailbox> Parse() {
    SkipSpaces();
    if (AtEnd()) return Malformed("no address");
    Mailbox mailbox;
    // Without an angle bracket the text can only be a bare address.
    if (text_.find('<', pos_) == std::string_view::npos) {
      absl::StatusOr<std::string> bare = AddrSpec();
      if (!bare.ok()) return bare.status();
      mailbox.address = *std::move(bare);
    } else {
      absl::StatusOr<std::string> name = Phrase();
      if (!name.ok()) return name.status();
      mailbox.display_name = *std::move(name);
      ++pos_;  // the "<" that ended the phrase
      absl::StatusOr<std::string> address = AddrSpec();
      if (!address.ok()) return address.status();
      if (AtEnd() || Peek() != '>') return Malformed("unclosed angle bracket");
      ++pos_;
      mailbox.address = *std::move(address);
    }
    SkipSpaces();
    if (AtEnd()) return mailbox;
    if (Peek() == ',') return Malformed("expected a single address");
    if (Peek() == '(') return Malformed("comments are not supported");
    return Malformed("unexpected text after the address");
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void SkipSpaces() {
    while (!AtEnd() && Peek() == ' ') ++pos_;
  }

  // dot-atom-text in ASCII: atoms joined by single dots.
  absl::StatusOr<std::string> DotAtom(const std::string& part) {
    const size_t start = pos_;
    while (true) {
      const size_t atom = pos_;
      while (!AtEnd() && IsAtext(Peek())) ++pos_;
      if (pos_ == atom) {
        if (!AtEnd() && Peek() == '"') {
          return Malformed(absl::StrCat("a quoted ", part, " is not supported"));
        }
        if (!AtEnd() && Peek() == '[') {
          return Malformed(absl::StrCat("a literal ", part, " is not supported"));
        }
        if (!AtEnd() && Peek() == '(') return Malformed("comments are not supported");
        return Malformed(pos_ == start ? absl::StrCat("missing ", part)
                                       : absl::StrCat("empty label in the ", part));
      }
      if (AtEnd() || Peek() != '.') break;
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  absl::StatusOr<std::string> AddrSpec() {
    absl::StatusOr<std::string> local = DotAtom("local part");
    if (!local.ok()) return local.status();
    if (AtEnd() || Peek() != '@') return Malformed("missing @ in the address");
    ++pos_;
    absl::StatusOr<std::string> domain = DotAtom("domain");
    if (!domain.ok()) return domain.status();
    return absl::StrCat(*local, "@", *domain);
  }

  // The display name: words (atoms with dots, or quoted strings) separated by spaces, joined
  // by single spaces. Stops before "<".
  absl::StatusOr<std::string> Phrase() {
    std::string name;
    while (true) {
      SkipSpaces();
      if (AtEnd()) return Malformed("unclosed angle bracket");
      if (Peek() == '<') break;
      std::string word;
      if (Peek() == '"') {
        ++pos_;
        while (true) {
          if (AtEnd()) return Malformed("unclosed quoted string");
          const char c = Peek();
          ++pos_;
          if (c == '"') break;
          if (c == '\\') {
            if (AtEnd()) return Malformed("unclosed quoted string");
            word.push_back(Peek());
            ++pos_;
            continue;
          }
          word.push_back(c);
        }
      } else {
        while (!AtEnd() && (IsAtext(Peek()) || IsUtf8Byte(Peek()) || Peek() == '.')) {
          word.push_back(Peek());
          ++pos_;
        }
        if (word.empty()) {
          if (Peek() == '(') return Malformed("comments are not supported");
          if (Peek() == ',') return Malformed("expected a single address");
          return Malformed(absl::StrCat("unexpected character '", std::string(1, Peek()),
                                        "' in the display name"));
        }
      }
      if (!name.empty()) name.push_back(' ');
      name += word;
    }
    return name;
  }

  const std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

absl::StatusOr<Mailbox> ParseMailbox(std::string_view text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Malformed("it holds a control character");
  }
  return Parser(text).Parse();
}

}  // namespace vornal::email
