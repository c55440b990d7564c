#include "pkg/email/mailbox.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::email {
namespace {

using ::testing::HasSubstr;

TEST(ParseMailboxTest, AcceptsOneMailbox) {
  struct Case {
    const char* name;
    const char* text;
    const char* display_name;
    const char* address;
  };
  const Case kCases[] = {
      {"bare", "alice@example.com", "", "alice@example.com"},
      {"spaces around", "  alice@example.com ", "", "alice@example.com"},
      {"atoms", "Alice Liddell <alice@example.com>", "Alice Liddell", "alice@example.com"},
      {"dotted name", "John Q. Public <jqp@example.org>", "John Q. Public", "jqp@example.org"},
      {"quoted name", "\"Liddell, Alice\" <alice@example.com>", "Liddell, Alice",
       "alice@example.com"},
      {"escaped quote", "\"Al \\\"The\\\" Ice\" <a@b.c>", "Al \"The\" Ice", "a@b.c"},
      {"utf-8 name", "J\xc3\xb6rg <joerg@example.de>", "J\xc3\xb6rg", "joerg@example.de"},
      {"angle only", "<bob@example.org>", "", "bob@example.org"},
      {"no space before angle", "Bob<bob@example.org>", "Bob", "bob@example.org"},
      {"atext specials", "a.b+tag!#$%&'*/=?^_`{|}~-@sub.example.com", "",
       "a.b+tag!#$%&'*/=?^_`{|}~-@sub.example.com"},
      {"case kept", "Alice@Example.COM", "", "Alice@Example.COM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<Mailbox> mailbox = ParseMailbox(c.text);
    ASSERT_TRUE(mailbox.ok()) << mailbox.status();
    EXPECT_EQ(mailbox->display_name, c.display_name);
    EXPECT_EQ(mailbox->address, c.address);
  }
}

TEST(ParseMailboxTest, RefusesAnythingElseSayingWhy) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {"empty", "", "no address"},
      {"spaces only", "   ", "no address"},
      {"line feed", "alice@example.com\nBcc: eve@evil.test", "control character"},
      {"carriage return", "alice@example.com\r", "control character"},
      {"folded", "Alice\r\n <alice@example.com>", "control character"},
      {"tab", "Alice\t<alice@example.com>", "control character"},
      {"nul", std::string("alice@example.com\0x", 19), "control character"},
      {"delete", "alice@example.com\x7f", "control character"},
      {"two bare", "alice@example.com, bob@example.com", "single address"},
      {"two named", "A <a@example.com>, B <b@example.com>", "single address"},
      {"two by space", "a@example.com b@example.com", "unexpected text"},
      {"no at", "alice.example.com", "missing @"},
      {"no local part", "@example.com", "missing local part"},
      {"no domain", "alice@", "missing domain"},
      {"double dot", "al..ice@example.com", "empty label"},
      {"trailing dot in domain", "alice@example.com.", "empty label"},
      {"space inside", "al ice@example.com", "missing @"},
      {"unclosed", "Alice <alice@example.com", "unclosed angle bracket"},
      {"bracket after", "alice@example.com>", "unexpected"},
      {"text after brackets", "<a@example.com> x", "unexpected text"},
      {"name without address", "Alice Liddell", "missing @"},
      {"quoted local part", "\"al ice\"@example.com", "quoted local part"},
      {"domain literal", "alice@[127.0.0.1]", "literal domain"},
      {"comment", "alice@example.com (Alice)", "comments"},
      {"utf-8 address", "j\xc3\xb6rg@example.de", "missing @"},
      {"unclosed quote", "\"Alice <alice@example.com>", "unclosed quoted string"},
      {"at in name", "John Doe@example.com", "missing @"},
      {"at in named", "John Doe@x <jd@example.com>", "unexpected character '@'"},
      {"bracket in name", "A>B <ab@example.com>", "unexpected character '>'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<Mailbox> mailbox = ParseMailbox(c.text);
    ASSERT_FALSE(mailbox.ok()) << mailbox->address;
    EXPECT_EQ(mailbox.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(mailbox.status().message()), HasSubstr(c.why));
  }
}

}  // namespace
}  // namespace vornal::email
