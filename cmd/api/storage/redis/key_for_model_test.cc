#include "cmd/api/storage/redis/key_for_model.h"

#include "gtest/gtest.h"

namespace vornal::redis {
namespace {

TEST(KeyForModelTest, JoinsLowerCaseSingularKindAndIdentifier) {
  struct Case {
    const char* kind;
    const char* id;
    const char* want;
  };
  const Case kCases[] = {
      {"chassis", "c0abc", "m:chassis:c0abc"},
      {"Chassis", "c0abc", "m:chassis:c0abc"},
      {"chasses", "c0abc", "m:chassis:c0abc"},
      {"config", "X1", "m:config:X1"},
      {"devices", "d1", "m:device:d1"},
      {"chassisType", "t1", "m:chassistype:t1"},
      {"fanProfile", "f1", "m:fanprofile:f1"},
      {"facility", "f2", "m:facility:f2"},
      {"refreshtoken", "ab12", "m:refreshtoken:ab12"},
      {"token", "MixedCase", "m:token:MixedCase"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(KeyForModel(c.kind, c.id), c.want);
  }
}

}  // namespace
}  // namespace vornal::redis
