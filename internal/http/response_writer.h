#ifndef VORNAL_INTERNAL_HTTP_RESPONSE_WRITER_H_
#define VORNAL_INTERNAL_HTTP_RESPONSE_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "internal/http/header_list.h"

namespace vornal::http {

// The answer to one request, the same for HTTP/1.1 and HTTP/2.
//
// A handler sets Header() fields, optionally calls WriteHeader(status), writes
// the body with Write() (the head goes out first, with status 200 unless
// WriteHeader chose another), may Flush() to push what it wrote so far to the
// client, and may add trailers. The response ends when the handler returns
// (the server calls Finish()).
//
// Small answers are sent in one piece with a Content-Length; a body that
// outgrows the writer's buffer or is flushed is streamed (HTTP/1.1 chunked,
// HTTP/2 DATA frames). Trailers travel in an HTTP/2 trailing HEADERS frame or
// after the last HTTP/1.1 chunk. An HTTP/2 answer that ends without any body
// but with trailers is sent "trailers-only": one HEADERS frame with the
// status, the headers and the trailers, ending the stream.
//
// Thread safety: none; a writer belongs to the handler's thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The response header fields; changes after the head was sent are ignored.
  HeaderList& Header() { return header_; }
  // Chooses the status (100..999 are kept; anything else becomes 500). Only the
  // first call counts, and none after the first Write.
  void WriteHeader(int status);
  // Appends body bytes, sending the head with status 200 first when no status
  // was chosen. Blocks while the connection's send buffer is full
  // (backpressure). Unavailable or Cancelled once the client is gone; then
  // every later call fails the same way.
  absl::Status Write(std::string_view data);
  // Sends the head (if not yet sent) and everything written so far.
  absl::Status Flush();
  // Adds a trailer field, sent when the response ends. Dropped on an HTTP/1.1
  // answer that is not chunked and on a HEAD request.
  void AddTrailer(std::string name, std::string value);

  // True once the head left (after a Flush, or once the body outgrew the
  // buffer); from then on the status and headers are fixed.
  bool HeadSent() const { return head_sent_; }
  // The chosen status, or 0 when none yet (200 once body was written).
  int StatusCode() const { return status_; }
  // Body bytes accepted by Write so far.
  uint64_t BytesWritten() const { return bytes_written_; }

  // Ends the response: sends the head if needed, the buffered body, the
  // trailers and the end of the body. Later Writes fail. Idempotent.
  // Handlers need not call it; the server does after the handler returns.
  absl::Status Finish();
  bool Finished() const { return finished_; }

  // Ends the response as failed, for a handler that cannot complete a body whose status may
  // already have gone out: the client can never take what it got for the whole answer. An
  // HTTP/1.1 connection is closed without the body's end (no last chunk), an HTTP/2 stream is
  // reset. Nothing still buffered is sent; later Writes fail and Finish does nothing.
  // Idempotent; does nothing once the response was finished.
  void Abort();
  bool Aborted() const { return aborted_; }

 protected:
  ResponseWriter();

  // The protocol's part of Abort(), called at most once on the handler's thread. Writers
  // without a connection (test recorders) keep the default, which does nothing.
  virtual void AbortToPeer() {}

  // The protocol's part, called on the handler's thread in order: sends `body`
  // (possibly empty) as the next part of the body; the first call sends the
  // head (status() and header()) before it, and a call with `last` ends the
  // response, with trailers(). May block while the connection's send buffer is
  // full. An error means the client is gone.
  virtual absl::Status SendToPeer(std::string_view body, bool last) = 0;

  int status() const { return status_; }
  const HeaderList& header() const { return header_; }
  const HeaderList& trailers() const { return trailers_; }

 private:
  // Sends buffer_ (and the head when due).
  absl::Status SendBuffered(bool last);

  HeaderList header_;
  HeaderList trailers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  uint64_t bytes_written_ = 0;
  absl::Status error_;
  // Body bytes written but not yet handed to the protocol.
  std::string buffer_;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_RESPONSE_WRITER_H_
