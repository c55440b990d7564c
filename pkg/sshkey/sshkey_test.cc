// Authorized-keys parsing against keys that ssh-keygen makes, with ssh-keygen's own MD5
// fingerprint as the oracle.

#include "pkg/sshkey/sshkey.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"

namespace vornal::sshkey {
namespace {

// Runs a command and returns its standard output. The exit status is not looked at, so callers
// notice a failure by missing output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A key made for a test, together with the fingerprint the parser has to reproduce.
struct GeneratedKey {
  std::string line;         // "<type> <base64> <comment>"
  std::string fingerprint;  // ssh-keygen's, without the "MD5:" prefix
};

// Holds one scratch directory for the whole suite, created before the first test and removed with
// its keys after the last. The process id in its name keeps test processes running at the same
// time apart.
class SshKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     absl::StrCat("sshkey_test_", getpid()));
    std::filesystem::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Makes a key pair and reads back its public line and MD5 fingerprint. The file name joins type,
  // bits and comment length, so "rsa", "2048" and "me@host" give "rsa20487". A second call with
  // the same three values replaces the earlier files, but the returned strings stay valid.
  static GeneratedKey Generate(const std::string& type, const std::string& bits,
                               const std::string& comment) {
    const std::string file = (*dir_ / absl::StrCat(type, bits, comment.size())).string();
    // ssh-keygen asks before it overwrites a file, and with its input from /dev/null it would get
    // no answer.
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".pub");
    Shell(absl::StrCat("ssh-keygen -q -N '' -t ", type, bits.empty() ? "" : " -b " + bits, " -C '",
                       comment, "' -f ", file, " </dev/null"));
    std::ifstream in(file + ".pub");
    std::stringstream text;
    text << in.rdbuf();
    GeneratedKey key;
    key.line = std::string(absl::StripTrailingAsciiWhitespace(text.str()));
    // "<bits> MD5:<fingerprint> <comment> (<TYPE>)"
    const std::vector<std::string> words =
        absl::StrSplit(Shell("ssh-keygen -E md5 -lf " + file + ".pub"), ' ');
    // Drops the 4 characters of "MD5:". With unexpected output the fingerprint stays empty.
    if (words.size() > 1 && words[1].rfind("MD5:", 0) == 0) key.fingerprint = words[1].substr(4);
    return key;
  }

  // A pointer, since the path is built in SetUpTestSuite and deleted in TearDownTestSuite.
  static std::filesystem::path* dir_;
};

std::filesystem::path* SshKeyTest::dir_ = nullptr;

TEST_F(SshKeyTest, FingerprintMatchesSshKeygen) {
  const struct {
    std::string type, bits;
  } kinds[] = {{"rsa", "2048"}, {"ed25519", ""}, {"ecdsa", "256"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.type);
    const GeneratedKey key = Generate(kind.type, kind.bits, "me@host");
    // 16 two-digit numbers and 15 colons make 47 characters. This stops the test here when
    // ssh-keygen gave no usable output.
    ASSERT_EQ(key.fingerprint.size(), 47u) << key.line;
    const std::optional<PublicKey> parsed = FirstAuthorizedKey(key.line);
    ASSERT_TRUE(parsed.has_value()) << key.line;
    EXPECT_EQ(parsed->md5_fingerprint, key.fingerprint);
    EXPECT_EQ(parsed->comment, "me@host");
  }
}

TEST_F(SshKeyTest, LinesAndOptions) {
  const GeneratedKey first = Generate("ed25519", "", "first key");
  const GeneratedKey second = Generate("ecdsa", "256", "second");
  const std::vector<std::string> first_words = absl::StrSplit(first.line, ' ');
  const std::vector<std::string> second_words = absl::StrSplit(second.line, ' ');
  // Type and base64 only. The comment "first key" is itself split at its blank, so the later words
  // are not used.
  const std::string bare = absl::StrCat(first_words[0], " ", first_words[1]);
  // A nullopt fingerprint means that no key may be found. In the row with skipped lines the first
  // key stands behind "#", so the second key must win although the first follows again later. The
  // CR LF row expects an empty comment, which shows that the carriage return is removed before the
  // line is split.
  const struct {
    std::string name, text;
    std::optional<std::string> fingerprint, comment;
  } cases[] = {
      {"comment with blanks kept, edges trimmed", bare + "   first key  \t", first.fingerprint,
       "first key"},
      {"no comment", bare, first.fingerprint, ""},
      {"options with a quoted blank", "command=\"echo a b\",no-pty,from=\"10.0.0.1\" " + first.line,
       first.fingerprint, "first key"},
      {"escaped quote inside options", "command=\"say \\\"hi there\\\"\" " + first.line,
       first.fingerprint, "first key"},
      {"skipped lines, then two keys",
       "\n   \n# " + first.line + "\nssh-ed25519 AAAAnotakey x\n" + second.line + "\n" + first.line,
       second.fingerprint, "second"},
      {"CR LF line ends", "# note\r\n" + bare + "\r\n" + second.line + "\r\n", first.fingerprint,
       ""},
      {"unterminated quoted option", "command=\"echo " + first.line, std::nullopt, std::nullopt},
      {"embedded type differs from the type word", "ssh-rsa " + first_words[1] + " x", std::nullopt,
       std::nullopt},
      {"embedded curve differs from the type word", "ecdsa-sha2-nistp384 " + second_words[1] + " x",
       std::nullopt, std::nullopt},
      {"NUL inside the base64",
       first_words[0] + " " + first_words[1].substr(0, 10) + std::string(1, '\0') +
           first_words[1].substr(10),
       std::nullopt, std::nullopt},
      {"truncated base64", first_words[0] + " " + first_words[1].substr(0, 40), std::nullopt,
       std::nullopt},
      {"garbage", "not a key at all", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PublicKey> parsed = FirstAuthorizedKey(c.text);
    // Fatal on a mismatch, so the expected values dereferenced below are present whenever a key
    // was parsed.
    ASSERT_EQ(parsed.has_value(), c.fingerprint.has_value());
    if (!parsed.has_value()) continue;
    EXPECT_EQ(parsed->md5_fingerprint, *c.fingerprint);
    EXPECT_EQ(parsed->comment, *c.comment);
  }
}

// Guards the linear running time with three shapes of input: one line of 8 MiB, 200000 lines of 14
// bytes each, and 4 MiB of quotes that keep toggling the options scan.
TEST_F(SshKeyTest, MegabytesOfGarbageInLinearTime) {
  const GeneratedKey key = Generate("ed25519", "", "tail");
  std::string one_line(8 << 20, 'A');
  std::string many_lines;
  for (int i = 0; i < 200000; ++i) many_lines += "ssh-rsa AAAA\"\n";
  std::string quotes(4 << 20, '"');
  for (const std::string* text : {&one_line, &many_lines, &quotes}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FirstAuthorizedKey(*text).has_value());
    // The real key on the last line proves that the garbage was scanned to its end and not given
    // up on. The time limit covers both searches.
    const std::optional<PublicKey> tail = FirstAuthorizedKey(*text + "\n" + key.line);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->md5_fingerprint, key.fingerprint);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace vornal::sshkey
