#include "pkg/email/address.h"

#include "gtest/gtest.h"

namespace vornal::email {
namespace {

TEST(ParseAddressTest, TakesTheEnvelopeAddress) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // null: refused
  };
  const Case kCases[] = {
      {"bare", "alice@example.com", "alice@example.com"},
      {"trimmed", "  alice@example.com  ", "alice@example.com"},
      {"tab", "alice@example.com\t", nullptr},
      {"two addresses", "alice@example.com, bob@example.com", nullptr},
      {"with display name", "Alice Liddell <alice@example.com>", "alice@example.com"},
      {"angle only", "<bob@example.org>", "bob@example.org"},
      {"plus and dots", "a.b+tag@sub.example.com", "a.b+tag@sub.example.com"},
      {"line feed", "alice@example.com\nRCPT TO:<eve@evil.test>", nullptr},
      {"carriage return", "alice@example.com\r", nullptr},
      {"command in brackets", "<alice@example.com>\r\nDATA>", nullptr},
      {"space inside", "al ice@example.com", nullptr},
      {"bracket inside", "alice@example.com>x", nullptr},
      {"no at", "alice.example.com", nullptr},
      {"no local part", "@example.com", nullptr},
      {"no domain", "alice@", nullptr},
      {"empty", "", nullptr},
      {"unbalanced", "alice@example.com>", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::string> address = ParseAddress(c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(address.status().code(), absl::StatusCode::kInvalidArgument);
    } else {
      ASSERT_TRUE(address.ok()) << address.status();
      EXPECT_EQ(*address, c.want);
    }
  }
}

}  // namespace
}  // namespace vornal::email
