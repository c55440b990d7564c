/*
 * Translates architecture names by exact, case-sensitive match, with unknown names passed through.
 */
#include "pkg/util/arch.h"

namespace vornal::util {

std::string RustArchToDebHostArch(std::string_view rust_arch) {
  if (rust_arch == "arm") return "armhf";
  if (rust_arch == "x86_64") return "amd64";
  return std::string(rust_arch);
}

}  // namespace vornal::util
