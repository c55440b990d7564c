#ifndef VORNAL_CMD_API_STORAGE_REDIS_COMMAND_H_
#define VORNAL_CMD_API_STORAGE_REDIS_COMMAND_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace vornal::redis {

// Appends one command to `out` in the request form of the protocol: an array of bulk strings,
// so that any bytes (spaces, CR, LF) travel as data and never split or end a command.
void AppendCommand(std::span<const std::string_view> args, std::string& out);

// The decimal text of an integer or a score ("12", "-3", "1.5", "+inf").
std::string FormatScore(double score);

// The arguments that give a key the lifetime `ttl`: whole seconds as {"EX", seconds}, any
// other duration as {"PX", milliseconds} (at least 1). REQUIRES: ttl > 0.
std::vector<std::string> ExpiryArgs(absl::Duration ttl);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_COMMAND_H_
