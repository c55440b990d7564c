#ifndef VORNAL_CMD_API_RESTENDPOINT_MULTIPART_H_
#define VORNAL_CMD_API_RESTENDPOINT_MULTIPART_H_

// A streaming reader of "multipart/form-data" bodies (RFC 7578 over RFC 2046): parts are
// handed out piece by piece as the body arrives, so a form of any size is read with a buffer
// of a fixed size.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::restendpoint {

// The boundary of a "multipart/form-data" Content-Type. InvalidArgument for another media
// type, an unparsable one, or a boundary that is missing, empty or longer than the 70
// characters RFC 2046 allows.
absl::StatusOr<std::string> MultipartFormBoundary(std::string_view content_type);

// What a part's header says of it: the form field's name and, for a file, the file name as
// sent (both from Content-Disposition).
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
};

// Reads the parts of one multipart body in order. Between calls it holds its buffer (64 KiB)
// and nothing else of the body: part data is handed out as views into that buffer.
//
// Errors: InvalidArgument for a malformed body (a delimiter line that is not one, a part
// header over kMaxPartHeaderBytes or without its end, a body that ends before the closing
// delimiter); an error of the source is answered as the source gave it.
//
// Thread-safety: none; one task reads a body.
class MultipartReader {
 public:
  // Fills up to `len` bytes of the body into `buf`; 0 at its end.
  using Source = std::function<absl::StatusOr<size_t>(char* buf, size_t len)>;

  static constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

  MultipartReader(Source source, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part's header, after reading and dropping what is left of the current part (and,
  // before the first part, the preamble); nullopt after the closing delimiter, once the rest of
  // the body (the epilogue) has been read.
  absl::StatusOr<std::optional<MultipartPart>> NextPart();

  // The next bytes of the current part; empty at its end. The view lives until the next call.
  absl::StatusOr<std::string_view> ReadPart();

 private:
  // Reads more of the body behind what is buffered. False at the end of the body.
  absl::StatusOr<bool> Fill();
  // Buffers at least `n` bytes from begin_; false when the body ends first.
  absl::StatusOr<bool> Want(size_t n);
  absl::StatusOr<MultipartPart> ReadHeader();

  enum class State { kPreamble, kInPart, kAtDelimiter, kDone };

  Source source_;
  // "\r\n--" + boundary. The body is read as if it began with "\r\n", so the first delimiter
  // needs no case of its own.
  const std::string delimiter_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  State state_ = State::kPreamble;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_MULTIPART_H_
