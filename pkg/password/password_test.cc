/*
 * Checks hashing and matching against each other and against hashes that libxcrypt makes directly.
 * The first two tests hash a password and feed the result back into the matcher. The third skips
 * the hashing function and takes its stored values from a fixed text or from CryptWith, which
 * covers prefixes and costs that HashPassword does not produce. The tests share no state.
 */
#include "pkg/password/password.h"

#include <crypt.h>

#include <memory>
#include <string>
#include <string_view>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::password {
namespace {

using ::testing::MatchesRegex;

// A hash made by libxcrypt directly, for schemes and costs HashPassword does not make.
std::string CryptWith(const char* prefix, unsigned long cost, const std::string& password) {
  // The null random bytes with count 0 make libxcrypt draw the salt from the system, so each call
  // gives a different hash.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof(salt)) == nullptr) return "";
  // Value-initialised, because crypt_r needs a zeroed crypt_data before first use, and on the heap
  // because the struct is tens of kilobytes.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), salt, data.get());
  return out == nullptr ? "" : out;
}

TEST(HashPasswordTest, MakesSaltedBcryptCost10Hashes) {
  const absl::StatusOr<std::string> first = HashPassword("correct horse");
  const absl::StatusOr<std::string> second = HashPassword("correct horse");
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_TRUE(second.ok()) << second.status();
  // The regex must match the whole text: 7 characters of prefix and cost, then 53 of salt and
  // digest, 60 in all.
  EXPECT_THAT(*first, MatchesRegex("\\$2b\\$10\\$[./A-Za-z0-9]{53}"));
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(PasswordMatchesHash(*first, "correct horse"));
  EXPECT_TRUE(PasswordMatchesHash(*second, "correct horse"));
  EXPECT_FALSE(PasswordMatchesHash(*first, "correct horsE"));
  EXPECT_FALSE(PasswordMatchesHash(*first, ""));
}

TEST(HashPasswordTest, RefusesWhatBcryptWouldShorten) {
  struct Case {
    const char* name;
    std::string password;
    bool want_ok;
  };
  // The NUL case passes its length, 4 + 1 + 4 = 9, since a plain literal would end at "pass".
  const Case kCases[] = {
      {"empty", "", true},
      {"72 bytes", std::string(72, 'p'), true},
      {"73 bytes", std::string(73, 'p'), false},
      {"NUL inside", std::string("pass\0word", 9), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::string> hash = HashPassword(c.password);
    EXPECT_EQ(hash.ok(), c.want_ok) << hash.status();
    if (hash.ok()) {
      EXPECT_TRUE(PasswordMatchesHash(*hash, c.password));
    } else {
      EXPECT_EQ(hash.status().code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

TEST(PasswordMatchesHashTest, AcceptsOnlyBcryptHashesOfThePassword) {
  const std::string password = "U*U";
  // 76 bytes whose first 72 equal the hashed text below, so plain bcrypt would accept it; the
  // matcher has to refuse by length.
  const std::string long_password = std::string(72, 'x') + "tail";
  struct Case {
    const char* name;
    std::string hash;
    std::string password;
    bool want;
  };
  // Cost 4 is the lowest bcrypt allows and keeps the cases quick.
  const Case kCases[] = {
      {"published $2a$ vector", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       password, true},
      {"$2a$ of another password", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       "U*V", false},
      {"$2y$", CryptWith("$2y$", 4, password), password, true},
      {"$2b$ at another cost", CryptWith("$2b$", 4, password), password, true},
      {"md5-crypt of the same password", CryptWith("$1$", 0, password), password, false},
      {"sha512-crypt of the same password", CryptWith("$6$", 0, password), password, false},
      {"empty stored value", "", password, false},
      {"clear text stored", password, password, false},
      {"truncated hash", CryptWith("$2b$", 4, password).substr(0, 40), password, false},
      {"longer password than the hash's 72 bytes",
       CryptWith("$2b$", 4, long_password.substr(0, 72)), long_password, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every made hash must exist, or the case proves nothing.
    ASSERT_TRUE(!c.hash.empty() || std::string_view(c.name) == "empty stored value");
    EXPECT_EQ(PasswordMatchesHash(c.hash, c.password), c.want);
  }
}

}  // namespace
}  // namespace vornal::password
