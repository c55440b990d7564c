/*
 * Checks that UUIDv5URL turns fixed names into known lower-case UUID text, and gives the same text
 * again when the name comes as a std::string.
 */
#include "pkg/util/uuid.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::util {
namespace {

// Expected values computed independently with Python's uuid.uuid5(uuid.NAMESPACE_URL, name).
TEST(UUIDv5URLTest, MatchesIndependentValues) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // Order counts: a:b:c and c:b:a give different UUIDs, so a joined list keeps its identity only
  // in one order.
  const Case cases[] = {
      {"serial", "SN123", "130725ac-0d20-5f7e-91bc-b054bbb57411"},
      {"hex serial", "10000000c0ffee01", "af0760f3-9fdc-5d8f-98fa-7615700a645f"},
      {"node list", "a:b:c", "1f838c96-68d1-513f-8599-c38e4cd3de6a"},
      {"node list reversed", "c:b:a", "65f7ab6b-62bb-550c-828d-fcc426274a43"},
      {"empty", "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UUIDv5URL(c.input), c.want);
    EXPECT_EQ(UUIDv5URL(c.input), UUIDv5URL(std::string(c.input)));
  }
}

}  // namespace
}  // namespace vornal::util
