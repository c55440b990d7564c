#ifndef VORNAL_PKG_TRANSPORT_UNIQUE_FD_H_
#define VORNAL_PKG_TRANSPORT_UNIQUE_FD_H_

namespace vornal::transport {

// Owns a file descriptor and closes it on destruction. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held so far and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_UNIQUE_FD_H_
