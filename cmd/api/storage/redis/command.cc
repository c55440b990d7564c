/*
 * Encodes commands, scores and key lifetimes as the text Redis expects.
 */
#include "cmd/api/storage/redis/command.h"

#include <charconv>
#include <cmath>

#include "absl/strings/str_cat.h"

namespace vornal::redis {

void AppendCommand(std::span<const std::string_view> args, std::string& out) {
  absl::StrAppend(&out, "*", args.size(), "\r\n");
  for (std::string_view arg : args) {
    absl::StrAppend(&out, "$", arg.size(), "\r\n");
    out.append(arg);
    out.append("\r\n");
  }
}

std::string FormatScore(double score) {
  if (std::isinf(score)) return score > 0 ? "+inf" : "-inf";
  char buffer[32];
  // Writes the shortest text that reads back as the same double, at most 24 characters, so the
  // buffer suffices.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, score);
  return std::string(buffer, result.ptr);
}

std::vector<std::string> ExpiryArgs(absl::Duration ttl) {
  if (ttl % absl::Seconds(1) == absl::ZeroDuration()) {
    return {"EX", absl::StrCat(absl::ToInt64Seconds(ttl))};
  }
  const int64_t ms = absl::ToInt64Milliseconds(ttl);
  // The conversion truncates: 10 microseconds become 0, which Redis refuses as a lifetime, so 1 is
  // sent.
  return {"PX", absl::StrCat(ms < 1 ? 1 : ms)};
}

}  // namespace vornal::redis
