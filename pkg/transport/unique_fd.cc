/*
 * Closes and hands over descriptors so that each has one owner: a move leaves -1 behind, which
 * Reset does not close.
 */
#include "pkg/transport/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace vornal::transport {

UniqueFd::~UniqueFd() { Reset(); }

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the check, a self-move would lose track of the open descriptor.
  if (this != &other) Reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

}  // namespace vornal::transport
