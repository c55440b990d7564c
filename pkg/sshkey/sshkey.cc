/*
 * Finds the first usable public key in authorized-keys text. FirstAuthorizedKey cuts the text into
 * lines and hands each to KeyOfLine, which splits off options, type, base64 and comment as views
 * into the line. The base64 is then decoded, the type inside the blob compared with the type word,
 * and libssh asked to import the key and hash it. A failure at any step yields nullopt for that
 * line, and the search goes on with the next.
 */
#include "pkg/sshkey/sshkey.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"

namespace vornal::sshkey {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// The leading run of non-blank characters.
std::string_view Word(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return s.substr(0, i);
}

// The options field ends at the first blank outside double quotes (a backslash escapes a quote
// inside them). nullopt for an unterminated quote.
std::optional<size_t> OptionsLength(std::string_view s) {
  // For `command="a b" ssh-rsa ...` the blank at index 10 is inside quotes and skipped, so the
  // result is 13, the blank after the closing quote.
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted && c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      return i;
    }
  }
  if (quoted) return std::nullopt;
  return s.size();
}

// The copy supplies the terminating NUL that a string_view does not promise.
bool KnownType(std::string_view word) {
  return ssh_key_type_from_name(std::string(word).c_str()) != SSH_KEYTYPE_UNKNOWN;
}

// The type name that the wire encoding starts with (a length-prefixed string).
std::optional<std::string_view> BlobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  const uint32_t length = (uint32_t{static_cast<uint8_t>(blob[0])} << 24) |
                          (uint32_t{static_cast<uint8_t>(blob[1])} << 16) |
                          (uint32_t{static_cast<uint8_t>(blob[2])} << 8) |
                          uint32_t{static_cast<uint8_t>(blob[3])};
  // Subtracting from the size cannot wrap after the check above, whereas adding 4 to a huge length
  // could. For "ssh-ed25519" the four bytes are 0, 0, 0, 11.
  if (length > blob.size() - 4) return std::nullopt;
  return blob.substr(4, length);
}

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
// The MD5 fingerprint when libssh accepts the key; `type` has been checked against the type
// inside the blob, which libssh's import does not do itself.
std::optional<std::string> Md5Fingerprint(std::string_view type, std::string_view encoded) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(encoded).c_str(),
                                   ssh_key_type_from_name(std::string(type).c_str()),
                                   &raw) != SSH_OK) {
    return std::nullopt;
  }
  // Owns the imported key from here on, so both returns below free it.
  std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
  unsigned char* hash = nullptr;
  size_t hash_length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_MD5, &hash, &hash_length) != 0) {
    return std::nullopt;
  }
  // 16 hash bytes give 32 digits and 15 colons, 47 characters.
  std::string text;
  for (size_t i = 0; i < hash_length; ++i) {
    if (i > 0) text.push_back(':');
    absl::StrAppendFormat(&text, "%02x", hash[i]);
  }
  ssh_clean_pubkey_hash(&hash);
  return text;
}

std::optional<PublicKey> KeyOfLine(std::string_view line) {
  line = SkipBlanks(line);
  if (line.empty() || line[0] == '#') return std::nullopt;
  // A line whose first word is a key type has no options. Otherwise the options are skipped and
  // the next word must be a type.
  if (!KnownType(Word(line))) {
    const std::optional<size_t> options = OptionsLength(line);
    if (!options.has_value()) return std::nullopt;
    line = SkipBlanks(line.substr(*options));
  }
  const std::string_view type = Word(line);
  if (type.empty() || !KnownType(type)) return std::nullopt;
  line = SkipBlanks(line.substr(type.size()));
  const std::string_view encoded = Word(line);
  PublicKey key;
  if (encoded.empty() ||
      !absl::Base64Unescape(absl::string_view(encoded.data(), encoded.size()), &key.blob))
    return std::nullopt;
  const std::optional<std::string_view> embedded = BlobType(key.blob);
  if (!embedded.has_value() || *embedded != type) return std::nullopt;
  std::optional<std::string> fingerprint = Md5Fingerprint(type, encoded);
  if (!fingerprint.has_value()) return std::nullopt;
  key.type = std::string(type);
  key.md5_fingerprint = *std::move(fingerprint);
  // `encoded` is the start of `line`, so its length marks where the comment begins. Blanks inside
  // the comment stay.
  std::string_view comment = SkipBlanks(line.substr(encoded.size()));
  while (!comment.empty() && IsBlank(comment.back())) comment.remove_suffix(1);
  key.comment = std::string(comment);
  return key;
}

}  // namespace

std::optional<PublicKey> FirstAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Each pass consumes a line with its line feed; without a line feed the rest is the last line
    // and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::optional<PublicKey> key = KeyOfLine(line)) return key;
  }
  return std::nullopt;
}

}  // namespace vornal::sshkey
