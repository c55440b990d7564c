/*
 * Runs the architecture mapping over a table of translated, unchanged, empty and differently cased
 * names.
 */
#include "pkg/util/arch.h"

#include "gtest/gtest.h"

namespace vornal::util {
namespace {

TEST(RustArchToDebHostArch, NamesDebianArchitectures) {
  struct Case {
    const char* name;
    const char* rust_arch;
    const char* want;
  };
  const Case cases[] = {
      {"32-bit ARM", "arm", "armhf"},
      {"64-bit x86", "x86_64", "amd64"},
      {"64-bit ARM keeps its name", "aarch64", "aarch64"},
      {"empty stays empty", "", ""},
      {"unknown passes through", "riscv64", "riscv64"},
      {"case matters", "ARM", "ARM"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since every row fails at the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RustArchToDebHostArch(c.rust_arch), c.want);
  }
}

}  // namespace
}  // namespace vornal::util
