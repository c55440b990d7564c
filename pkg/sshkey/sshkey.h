#ifndef VORNAL_PKG_SSHKEY_SSHKEY_H_
#define VORNAL_PKG_SSHKEY_SSHKEY_H_

// Reading public keys out of authorized-keys text ("[options] <type> <base64> [comment]" per
// line), as users paste it.

#include <optional>
#include <string>
#include <string_view>

namespace vornal::sshkey {

struct PublicKey {
  std::string type;     // the key type word, e.g. "ssh-ed25519"
  std::string blob;     // the key's wire encoding (the decoded base64)
  std::string comment;  // the rest of the line after the key, surrounding blanks removed
  // MD5 of `blob` as 16 lower-case two-digit hex numbers joined by ":".
  std::string md5_fingerprint;
};

// The first line of `text` that holds a valid key; blank lines, "#" lines and lines without a
// valid key are skipped. A key is valid when libssh accepts its blob and the type inside the
// blob is the type word. Linear in the length of `text`.
std::optional<PublicKey> FirstAuthorizedKey(std::string_view text);

}  // namespace vornal::sshkey

#endif  // VORNAL_PKG_SSHKEY_SSHKEY_H_
