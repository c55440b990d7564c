/*
 * Draws 10,000 identifiers in one process and checks the length and alphabet of each; the set's
 * refusal of a second insertion shows that none came twice.
 */
#include "internal/http/connection_id.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace vornal::http {
namespace {

TEST(NewConnectionIDTest, TwentyBase32HexCharactersNeverRepeatedInAProcess) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewConnectionID();
    ASSERT_EQ(id.size(), 20u) << id;
    for (const char c : id) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
    }
    ASSERT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
}

}  // namespace
}  // namespace vornal::http
