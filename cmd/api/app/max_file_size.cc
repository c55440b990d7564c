#include "cmd/api/app/max_file_size.h"

#include <algorithm>

#include "cmd/api/settings/settings.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace {

constexpr std::uint16_t kMaxFileSizeMib = 4096;
constexpr std::uint64_t kBytesPerMib = 1024 * 1024;
constexpr std::uint64_t kMaxDescribableBytes = 0xFFFFFFFFu;

}  // namespace

std::uint64_t MaxFileBytes() {
  const std::uint16_t mib = settings::GetUint16("max-file-size-mib");
  if (mib < 1 || mib > kMaxFileSizeMib) {
    log::Fatal("The largest file size must be 1 to 4096 MiB", {{"max-file-size-mib", mib}});
  }
  return std::min(mib * kBytesPerMib, kMaxDescribableBytes);
}

}  // namespace vornal::app
