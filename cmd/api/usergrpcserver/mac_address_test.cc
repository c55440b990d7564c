/*
 * Runs IsMacAddress over one table of accepted and rejected texts and compares each result with
 * the expected one.
 */
#include "cmd/api/usergrpcserver/mac_address.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::usergrpcserver {
namespace {

TEST(MacAddressTest, TheThreeFormsOfSixEightAndTwentyOctets) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::string twenty_colon =
      "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01";
  // Several rejected texts reach different checks. Five octets make 14 characters, which passes
  // the length test, and then (14 + 1) / 3 gives five groups, not an allowed octet count. Twelve
  // digits without separators are already too short. A trailing separator gives 18 characters, and
  // 19 is not a multiple of 3.
  const Case cases[] = {
      {"colon, upper case", "AA:BB:CC:DD:EE:FF", true},
      {"hyphen", "00-00-5e-00-53-01", true},
      {"dot, six octets (the shortest text)", "0000.5e00.5301", true},
      {"dot, eight octets", "0200.5e10.0000.0001", true},
      {"colon, eight octets", "02:00:5e:10:00:00:00:01", true},
      {"colon, twenty octets", twenty_colon, true},
      {"hyphen, twenty octets", "00-00-00-00-fe-80-00-00-00-00-00-00-02-00-5e-10-00-00-00-01",
       true},
      {"dot, twenty octets", "0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001", true},
      {"five octets", "aa:bb:cc:dd:ee", false},
      {"seven octets", "aa:bb:cc:dd:ee:ff:00", false},
      {"mixed separators", "aa:bb-cc:dd:ee:ff", false},
      {"no separators", "aabbccddeeff", false},
      {"leading blank", " aa:bb:cc:dd:ee:ff", false},
      {"trailing blank", "aa:bb:cc:dd:ee:ff ", false},
      {"non-hex digit", "aa:bb:cc:dd:ee:fg", false},
      {"dot form with colons", "0000:5e00:5301", false},
      {"dot form of two-digit groups", "00.00.5e.00.53.01", false},
      {"dot, four groups (eight octets are four groups)", "0000.5e00.5301.0000.0001", false},
      {"colon, three-digit group", "aaa:bb:cc:dd:ee:f", false},
      {"empty", "", false},
      {"trailing separator", "aa:bb:cc:dd:ee:ff:", false},
  };
  // EXPECT_EQ does not stop the test, so one run reports every failing row, and the trace adds the
  // name of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMacAddress(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace vornal::usergrpcserver
