#ifndef VORNAL_PKG_UTIL_ARCH_H_
#define VORNAL_PKG_UTIL_ARCH_H_

#include <string>
#include <string_view>

namespace vornal::util {

// The Debian host architecture of an agent built for the Rust target architecture `rust_arch`:
// "arm" is "armhf", "x86_64" is "amd64", any other name is the same in both worlds and comes
// back unchanged.
std::string RustArchToDebHostArch(std::string_view rust_arch);

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_ARCH_H_
