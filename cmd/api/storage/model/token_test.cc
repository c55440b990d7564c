/*
 * Checks the signing and the verification of tokens against a second implementation and against
 * tokens put together by hand. The tests pass a fixed time to ParseTokenString, so the outcome of
 * its date checks does not depend on the clock. Tokens from cpp-jwt must be accepted here and
 * tokens from SignToken must be readable there, while the handmade ones carry headers and claims
 * that a regular issuer would not write. The order of the checks matters in the first test,
 * because the HMAC context is kept per thread from one call to the next.
 */
#include "cmd/api/storage/model/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "jwt/jwt.hpp"

namespace vornal::model {
namespace {

constexpr char kKey[] = "token-signing-key";
constexpr int64_t kNow = 1700000000;

// Tokens from an independent implementation (cpp-jwt), so that both sides of the format
// are checked against somebody else's reading of it.
std::string IssueWithCppJwt(const char* alg, const nlohmann::json& claims,
                            const std::string& key = kKey) {
  // The key used here can differ from kKey, which is how a well-formed token with a signature that
  // does not match is made.
  jwt::jwt_object token{jwt::params::algorithm(alg), jwt::params::secret(key)};
  for (const auto& [name, value] : claims.items()) token.add_claim(name, value);
  std::error_code error;
  std::string text = token.signature(error);
  EXPECT_FALSE(error) << error.message();
  return text;
}

std::string Base64Url(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, hence
  // the extra byte. One input byte needs 4 + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves the NUL out, so this cuts it off. The padding goes next: the byte
  // "A" is encoded as "QQ==" and ends as "QQ".
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The standard and the URL alphabets differ in these two characters only.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A token with any header, signed with HMAC-SHA256 under kKey whatever the header says:
// the forgeries that an algorithm-confusion attack would send.
std::string HandMade(const std::string& header, const std::string& claims) {
  // The MAC covers both encoded segments and the dot between them, the same bytes that
  // ParseTokenString takes up to the second dot.
  const std::string input = Base64Url(header) + "." + Base64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // sizeof counts the terminating NUL of kKey, which is not part of the key: 18 - 1 gives its 17
  // characters.
  HMAC(EVP_sha256(), kKey, sizeof(kKey) - 1, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// One thread checks tokens under one key after another: each check is made with the key it was
// given, never with the one before it, whichever digest each token names.
TEST(ParseTokenStringTest, EachCheckUsesItsOwnKey) {
  const nlohmann::json claims = {{"user", "u1"}};
  const std::string first = IssueWithCppJwt("HS256", claims, "first-key");
  const std::string second = IssueWithCppJwt("HS512", claims, "second-key");
  const std::string prefix_key = IssueWithCppJwt("HS256", claims, "first-key-longer");
  struct Check {
    const std::string* token;
    const char* key;
    bool accepted;
  };
  // Each row meets the context that the row before it left. The second row repeats key and digest
  // and takes the path that only resets the state; the third keeps the key but changes the digest
  // from SHA256 to SHA512. "first-key" is the beginning of "first-key-longer", so comparing only
  // the shorter length of the two keys would wrongly reuse the context.
  const Check checks[] = {
      {&first, "first-key", true},         {&first, "first-key", true},
      {&second, "first-key", false},       {&second, "second-key", true},
      {&first, "second-key", false},       {&first, "first-key", true},
      {&prefix_key, "first-key", false},   {&prefix_key, "first-key-longer", true},
      {&first, "first-key-longer", false}, {&first, "first-key", true},
  };
  int index = 0;
  for (const Check& check : checks) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(ParseTokenString(*check.token, check.key, kNow).ok(), check.accepted);
  }
  // What this server signs, others read, and the other way round, with the cached key too.
  for (int round = 0; round < 2; ++round) {
    Token claims_u2;
    claims_u2.user_id = "u2";
    // The last check left the context keyed with "first-key" under SHA256, so signing reuses it in
    // both rounds.
    absl::StatusOr<std::string> signed_token = SignToken(claims_u2, "first-key");
    ASSERT_TRUE(signed_token.ok()) << signed_token.status();
    std::error_code error;
    jwt::decode(*signed_token, jwt::params::algorithms({"HS256"}), error,
                jwt::params::secret("first-key"), jwt::params::verify(true));
    EXPECT_FALSE(error) << error.message();
  }
}

TEST(ParseTokenStringTest, Matrix) {
  const nlohmann::json user_claims = {{"user", "u1"}, {"exp", kNow + 60}};
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted as user "u1"
  };
  // The limits themselves are accepted: a token whose exp or nbf equals kNow passes, and one
  // second beyond is refused. Handmade tokens have a matching HMAC-SHA256 signature, so the cases
  // with a bad alg fail because of the header and those with bad claims get past the signature
  // check.
  const Case cases[] = {
      {"HS256", IssueWithCppJwt("HS256", user_claims), ""},
      {"HS384", IssueWithCppJwt("HS384", user_claims), ""},
      {"HS512", IssueWithCppJwt("HS512", user_claims), ""},
      {"no exp", IssueWithCppJwt("HS256", {{"user", "u1"}}), ""},
      {"exp now", IssueWithCppJwt("HS256", {{"user", "u1"}, {"exp", kNow}}), ""},
      {"iat and nbf passed",
       IssueWithCppJwt("HS256", {{"user", "u1"}, {"iat", kNow - 5}, {"nbf", kNow}}), ""},
      {"other key", IssueWithCppJwt("HS256", user_claims, "another-key"), "signature is invalid"},
      {"RS256 header over an HMAC signature",
       HandMade(R"({"alg":"RS256","typ":"JWT"})", R"({"user":"u1"})"),
       "Unexpected signing method: RS256"},
      {"none", HandMade(R"({"alg":"none","typ":"JWT"})", R"({"user":"u1"})"),
       "Unexpected signing method: none"},
      {"none without signature",
       Base64Url(R"({"alg":"none"})") + "." + Base64Url(R"({"user":"u1"})") + ".",
       "Unexpected signing method: none"},
      {"no alg", HandMade(R"({"typ":"JWT"})", R"({"user":"u1"})"),
       "Unexpected signing method: <nil>"},
      {"null alg", HandMade(R"({"alg":null})", R"({"user":"u1"})"),
       "Unexpected signing method: <nil>"},
      {"alg not a text", HandMade(R"({"alg":["HS256",{"x":1}]})", R"({"user":"u1"})"),
       "Unexpected signing method: alg is not a string"},
      {"alg a number", HandMade(R"({"alg":256})", R"({"user":"u1"})"),
       "Unexpected signing method: alg is not a string"},
      {"expired one second ago", IssueWithCppJwt("HS256", {{"user", "u1"}, {"exp", kNow - 1}}),
       "token is expired"},
      {"not valid yet", IssueWithCppJwt("HS256", {{"user", "u1"}, {"nbf", kNow + 1}}),
       "token is not valid yet"},
      {"issued in the future", IssueWithCppJwt("HS256", {{"user", "u1"}, {"iat", kNow + 1}}),
       "token used before issued"},
      {"missing user", IssueWithCppJwt("HS256", {{"exp", kNow + 60}}), "Invalid token claims"},
      {"numeric user", IssueWithCppJwt("HS256", {{"user", 7}}), "Invalid token claims"},
      {"claims not an object", HandMade(R"({"alg":"HS256"})", R"(["u1"])"), "Invalid token claims"},
      {"exp not a number", HandMade(R"({"alg":"HS256"})", R"({"user":"u1","exp":"soon"})"),
       "Invalid token claims"},
      {"two segments", "abc.def", "token contains an invalid number of segments"},
      {"four segments", "a.b.c.d", "token contains an invalid number of segments"},
      {"header not base64url", "a+b." + Base64Url("{}") + ".x",
       "token is malformed: header is not base64url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Token> token = ParseTokenString(c.token, kKey, kNow);
    if (c.error.empty()) {
      // The assertion guards the reads below, since a failed result holds no token. It also ends
      // the whole test, so later cases do not run after such a failure.
      ASSERT_TRUE(token.ok()) << token.status();
      EXPECT_EQ(token->user_id, "u1");
      EXPECT_EQ(token->expires_at, 0) << "registered claims are not copied";
    } else {
      ASSERT_FALSE(token.ok());
      // All refusals share one code, so only the message tells which check stopped the token.
      EXPECT_EQ(token.status().code(), absl::StatusCode::kUnauthenticated);
      EXPECT_EQ(token.status().message(), c.error);
    }
  }
}

TEST(ParseTokenStringTest, TamperedClaimsBreakTheSignature) {
  const std::string token = IssueWithCppJwt("HS256", {{"user", "u1"}});
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  // The header and the signature stay as issued and only the claims change. The last part starts
  // at the second dot and so brings the dot with it.
  const std::string forged =
      token.substr(0, first + 1) + Base64Url(R"({"user":"admin"})") + token.substr(second);
  EXPECT_EQ(ParseTokenString(forged, kKey, kNow).status().message(), "signature is invalid");
  // An empty key is refused before any MAC is computed, with the same message as a signature that
  // does not match.
  EXPECT_EQ(ParseTokenString(token, "", kNow).status().message(), "signature is invalid");
}

TEST(SignTokenTest, ClaimsInOrderAndReadableElsewhere) {
  Token claims;
  claims.user_id = "c9t2r0q4s6p8n1h3k5f7";
  claims.expires_at = kNow + 900;
  absl::StatusOr<std::string> token = SignToken(claims, kKey);
  ASSERT_TRUE(token.ok()) << token.status();
  const size_t first = token->find('.');
  const size_t second = token->find('.', first + 1);
  // The segments are compared as exact text, which fixes the order of the claims, user before exp,
  // and shows that the unset ones are left out.
  EXPECT_EQ(token->substr(0, first), Base64Url(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(token->substr(first + 1, second - first - 1),
            Base64Url(R"({"user":"c9t2r0q4s6p8n1h3k5f7","exp":1700000900})"));

  std::error_code error;
  // With verification on, the library would judge exp, 1700000900, by the real clock and not by
  // kNow. This step only reads the claims back.
  jwt::jwt_object decoded = jwt::decode(*token, jwt::params::algorithms({"HS256"}), error,
                                        jwt::params::secret(kKey), jwt::params::verify(false));
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(decoded.payload().get_claim_value<std::string>("user"), claims.user_id);

  absl::StatusOr<Token> parsed = ParseTokenString(*token, kKey, kNow);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->user_id, claims.user_id);
  // The token expires at kNow + 900 and is still accepted in that second, so 901 is the first
  // offset that is refused.
  EXPECT_FALSE(ParseTokenString(*token, kKey, kNow + 901).ok());

  // On the signing side an empty key is a failed precondition and not an authentication error,
  // since no caller's token is being judged.
  EXPECT_EQ(SignToken(claims, "").status().code(), absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace vornal::model
