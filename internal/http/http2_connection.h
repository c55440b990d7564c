#ifndef VORNAL_INTERNAL_HTTP_HTTP2_CONNECTION_H_
#define VORNAL_INTERNAL_HTTP_HTTP2_CONNECTION_H_

#include <memory>
#include <optional>
#include <string>

#include "internal/http/http2_session.h"
#include "internal/http/stream_types.h"

namespace vornal::http {

// An HTTP/2 connection: an Http2Session over a socket (cleartext or TLS).
// Reads whenever nghttp2 wants input (flow control bounds what a client may
// send ahead) and writes everything nghttp2 queued, in batches.
//
// Thread safety: runs on its I/O thread (see Http2Session).
template <class Stream>
class Http2Connection final : public Http2Session {
 public:
  Http2Connection(ServerCore& core, boost::asio::io_context& io, std::unique_ptr<Stream> stream,
                  std::string remote);
  ~Http2Connection() override;

  // Begins serving with bytes already read from the socket (the preface, or
  // what followed an upgrade request). REQUIRES: registered and owned by a
  // shared_ptr.
  void Start(std::string initial, std::optional<UpgradeRequest> upgrade);

 protected:
  void Close() override;
  void StartWrite() override;
  bool OnTick(Clock::time_point now) override;

 private:
  std::shared_ptr<Http2Connection> Self();
  void StartRead();
  void OnRead(const boost::system::error_code& ec, size_t n);
  // Cleartext: the socket is readable.
  void OnReadable(const boost::system::error_code& ec);
  void WriteSome();
  void OnWritten(const boost::system::error_code& ec, size_t n);
  // Closes once nothing is left to do.
  void CloseIfFinished();

  std::unique_ptr<Stream> stream_;
  // TLS only (cleartext reads use a buffer of the I/O thread).
  std::unique_ptr<char[]> read_buf_;
  std::string writing_buf_;
  size_t writing_offset_ = 0;
  // The last time bytes of the pending write left.
  Clock::time_point write_progress_;
  bool reading_ = false;
  bool socket_closed_ = false;
  // A protocol error ended the session: close once the output left.
  bool ending_ = false;
};

extern template class Http2Connection<TcpStream>;
extern template class Http2Connection<TlsStream>;

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP2_CONNECTION_H_
