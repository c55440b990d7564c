/*
 * Gathers body bytes and hands them in order to the protocol through SendToPeer. The first send
 * error stays in error_, and from then on Write, Flush and Finish return it without sending.
 * Finish and Abort both set finished_, so whichever comes first decides how the response ends.
 */
#include "internal/http/response_writer.h"

namespace vornal::http {
namespace {

// Body bytes collected before they go to the connection: small answers leave
// in one piece with a Content-Length, and many small writes in one frame.
constexpr size_t kBufferSize = 16 * 1024;

}  // namespace

ResponseWriter::ResponseWriter() = default;
ResponseWriter::~ResponseWriter() = default;

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0 || finished_) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

absl::Status ResponseWriter::Write(std::string_view data) {
  if (!error_.ok()) return error_;
  if (finished_) return absl::FailedPreconditionError("response already finished");
  if (status_ == 0) status_ = 200;
  bytes_written_ += data.size();
  // Totals below 16384 stay buffered. With 10000 bytes waiting, 7000 more make 17000, which is
  // within 32768 and leaves as one piece; 30000 more exceed that, so the waiting bytes go first to
  // keep the order.
  if (buffer_.size() + data.size() < kBufferSize) {
    buffer_.append(data);
    return absl::OkStatus();
  }
  if (!buffer_.empty()) {
    if (buffer_.size() + data.size() <= 2 * kBufferSize) {
      buffer_.append(data);
      return SendBuffered(false);
    }
    absl::Status status = SendBuffered(false);
    if (!status.ok()) return status;
  }
  // A large write goes on without another copy.
  absl::Status status = SendToPeer(data, false);
  head_sent_ = true;
  if (!status.ok()) error_ = status;
  return status;
}

absl::Status ResponseWriter::Flush() {
  if (!error_.ok()) return error_;
  if (finished_) return absl::OkStatus();
  if (status_ == 0) status_ = 200;
  // An empty buffer still needs a send while the head is due.
  if (head_sent_ && buffer_.empty()) return absl::OkStatus();
  return SendBuffered(false);
}

void ResponseWriter::AddTrailer(std::string name, std::string value) {
  if (finished_) return;
  trailers_.Add(std::move(name), std::move(value));
}

absl::Status ResponseWriter::Finish() {
  if (finished_) return error_;
  if (status_ == 0) status_ = 200;
  absl::Status status = error_.ok() ? SendBuffered(true) : error_;
  finished_ = true;
  return status;
}

void ResponseWriter::Abort() {
  if (finished_) return;
  finished_ = true;
  aborted_ = true;
  buffer_.clear();
  if (error_.ok()) error_ = absl::CancelledError("response aborted");
  AbortToPeer();
}

absl::Status ResponseWriter::SendBuffered(bool last) {
  absl::Status status = SendToPeer(buffer_, last);
  head_sent_ = true;
  // Cleared only after SendToPeer returns, since it reads a view of this buffer.
  buffer_.clear();
  if (!status.ok()) error_ = status;
  return status;
}

}  // namespace vornal::http
