#include "cmd/api/storage/model/token.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/util/time.h"

namespace vornal::model {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url, as tokens write their segments.
std::string EncodeSegment(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url with or without its padding; nothing else is accepted.
std::optional<std::string> DecodeSegment(std::string_view text) {
  if (text.size() % 4 == 0 && !text.empty()) {
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    text.remove_suffix(padding);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int sextet = SextetOf(c);
    if (sextet < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // The unused low bits of the last character must be zero, so that one token has one
  // spelling.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

absl::Status Refused(std::string text) { return absl::UnauthenticatedError(std::move(text)); }

// The digest of an HMAC token method, by OpenSSL's name for it, or null for any other method.
const char* HmacDigest(const nlohmann::json& alg) {
  if (!alg.is_string()) return nullptr;
  const std::string& name = alg.get_ref<const std::string&>();
  if (name == "HS256") return "SHA256";
  if (name == "HS384") return "SHA384";
  if (name == "HS512") return "SHA512";
  return nullptr;
}

// Every authorised request checks a token, so each thread keeps an HMAC context keyed with the
// last key and digest it used: the one-shot HMAC looks the algorithms up again behind
// OpenSSL's global locks and schedules the key anew on each call, several times the cost of
// the MAC itself.
class KeyedHmac {
 public:
  ~KeyedHmac() { EVP_MAC_CTX_free(context_); }

  std::optional<std::string> Mac(const char* digest, std::string_view key, std::string_view input) {
    if (!Ready(digest, key)) return std::nullopt;
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1 ||
        EVP_MAC_final(context_, mac, &length, sizeof(mac)) != 1) {
      Forget();
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(mac), length);
  }

 private:
  // Leaves the context keyed with `key` under `digest` and ready for input.
  bool Ready(const char* digest, std::string_view key) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (hmac == nullptr) return false;
    if (context_ == nullptr && (context_ = EVP_MAC_CTX_new(hmac)) == nullptr) return false;
    if (digest_ != nullptr && std::string_view(digest_) == digest && key_ == key) {
      // The same key again: only the state is reset, the key schedule is kept.
      if (EVP_MAC_init(context_, nullptr, 0, nullptr) == 1) return true;
      Forget();
      return false;
    }
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(context_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
      Forget();
      return false;
    }
    digest_ = digest;
    key_.assign(key);
    return true;
  }

  // After a failure nothing about the context is trusted: the next call keys it again.
  void Forget() {
    digest_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  EVP_MAC_CTX* context_ = nullptr;
  const char* digest_ = nullptr;
  std::string key_;
};

std::optional<std::string> Hmac(const char* digest, std::string_view key, std::string_view input) {
  thread_local KeyedHmac keyed;
  return keyed.Mac(digest, key, input);
}

// A present numeric date claim, or nullopt; `valid` is cleared for one that is not a number.
std::optional<double> NumericDate(const nlohmann::json& claims, const char* name, bool& valid) {
  const auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number()) {
    valid = false;
    return std::nullopt;
  }
  return it->get<double>();
}

}  // namespace

absl::StatusOr<std::string> SignToken(const Token& claims, std::string_view key) {
  if (key.empty()) return absl::FailedPreconditionError("the token-signing key is empty");
  json::Writer writer;
  writer.BeginObject();
  writer.Key("user");
  writer.String(claims.user_id);
  auto text = [&writer](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    writer.Key(name);
    writer.String(value);
  };
  auto date = [&writer](std::string_view name, int64_t value) {
    if (value == 0) return;
    writer.Key(name);
    writer.Int(value);
  };
  text("aud", claims.audience);
  date("exp", claims.expires_at);
  text("jti", claims.id);
  date("iat", claims.issued_at);
  text("iss", claims.issuer);
  date("nbf", claims.not_before);
  text("sub", claims.subject);
  writer.EndObject();
  if (!writer.status().ok()) return writer.status();
  std::string signing_input = EncodeSegment(R"({"alg":"HS256","typ":"JWT"})");
  signing_input += '.';
  signing_input += EncodeSegment(std::move(writer).Release());
  const std::optional<std::string> mac = Hmac("SHA256", key, signing_input);
  if (!mac.has_value()) return absl::InternalError("signing the token failed");
  signing_input += '.';
  signing_input += EncodeSegment(*mac);
  return signing_input;
}

absl::StatusOr<Token> ParseTokenString(std::string_view token, std::string_view key) {
  return ParseTokenString(token, key, util::Time::Now().Unix());
}

absl::StatusOr<Token> ParseTokenString(std::string_view token, std::string_view key,
                                       std::int64_t now_unix) {
  const size_t first_dot = token.find('.');
  const size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return Refused("token contains an invalid number of segments");
  }
  const std::string_view header_text = token.substr(0, first_dot);
  const std::string_view claims_text = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_text = token.substr(second_dot + 1);

  const std::optional<std::string> header_json = DecodeSegment(header_text);
  if (!header_json.has_value()) return Refused("token is malformed: header is not base64url");
  absl::StatusOr<nlohmann::json> header = json::Parse(*header_json);
  if (!header.ok() || !header->is_object()) {
    return Refused("token is malformed: header is not a JSON object");
  }
  // The key is an HMAC secret: offered under any other method (RS256 with the secret as
  // its "public key", or "none") it would let anybody sign.
  const auto alg = header->find("alg");
  const nlohmann::json no_alg;
  const char* digest = HmacDigest(alg == header->end() ? no_alg : *alg);
  if (digest == nullptr) {
    if (alg == header->end() || alg->is_null()) return Refused("Unexpected signing method: <nil>");
    // Anything but a text is refused unrendered: the header is not verified yet, and an
    // arbitrary value (nested as deep as the reader allows, or simply huge) has no business in
    // an answer or a log line.
    if (!alg->is_string()) return Refused("Unexpected signing method: alg is not a string");
    return Refused("Unexpected signing method: " + alg->get<std::string>());
  }
  if (key.empty()) return Refused("signature is invalid");

  const std::optional<std::string> signature = DecodeSegment(signature_text);
  if (!signature.has_value()) return Refused("token is malformed: signature is not base64url");
  const std::optional<std::string> expected = Hmac(digest, key, token.substr(0, second_dot));
  if (!expected.has_value()) return absl::InternalError("verifying the token failed");
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Refused("signature is invalid");
  }

  const std::optional<std::string> claims_json = DecodeSegment(claims_text);
  if (!claims_json.has_value()) return Refused("token is malformed: claims are not base64url");
  absl::StatusOr<nlohmann::json> claims = json::Parse(*claims_json);
  if (!claims.ok()) return Refused("token is malformed: claims are not JSON");
  if (!claims->is_object()) return Refused("Invalid token claims");

  bool dates_valid = true;
  const std::optional<double> exp = NumericDate(*claims, "exp", dates_valid);
  const std::optional<double> iat = NumericDate(*claims, "iat", dates_valid);
  const std::optional<double> nbf = NumericDate(*claims, "nbf", dates_valid);
  if (!dates_valid) return Refused("Invalid token claims");
  const double now = static_cast<double>(now_unix);
  if (exp.has_value() && now > *exp) return Refused("token is expired");
  if (iat.has_value() && now < *iat) return Refused("token used before issued");
  if (nbf.has_value() && now < *nbf) return Refused("token is not valid yet");

  const auto user = claims->find("user");
  if (user == claims->end() || !user->is_string()) return Refused("Invalid token claims");
  Token out;
  out.user_id = user->get<std::string>();
  return out;
}

}  // namespace vornal::model
