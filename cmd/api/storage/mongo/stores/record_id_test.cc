/*
 * Checks the encoder against fixed byte and text pairs, then checks generated identifiers for
 * length, alphabet and repeats.
 */
#include "cmd/api/storage/mongo/stores/record_id.h"

#include <set>

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

TEST(RecordID, EncodesTwelveBytesAsTwentyBase32HexCharacters) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 12> bytes;
    const char* want;
  };
  // The all-ones row pins the padding of the last character: its single remaining 1 bit is
  // followed by four zeros, giving "g" and not "v".
  const Case cases[] = {
      {"zero", {}, "00000000000000000000"},
      {"all ones",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "vvvvvvvvvvvvvvvvvvvg"},
      {"seeded subscription",
       {0x60, 0x6a, 0x3e, 0x21, 0xd7, 0x47, 0x07, 0x94, 0xf7, 0x54, 0x96, 0x3b},
       "c1l3s8en8s3p9tqkiotg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRecordID(c.bytes), c.want);
  }
}

TEST(RecordID, NewIdentifiersDifferAndUseTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRecordID();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count proves that no identifier came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vornal::mongo
