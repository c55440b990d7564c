#include "internal/net/http2_connection.h"

#include "boost/asio/buffer.hpp"
#include "boost/asio/write.hpp"

namespace vornal::net {
namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

template <class Stream>
Http2Connection<Stream>::Http2Connection(ServerCore& core, boost::asio::io_context& io,
                                         std::unique_ptr<Stream> stream, std::string remote)
    : Http2Session(core, io, kIsTls<Stream>, std::move(remote)),
      stream_(std::move(stream)),
      read_buf_(new char[kReadSize]) {}

template <class Stream>
Http2Connection<Stream>::~Http2Connection() = default;

template <class Stream>
std::shared_ptr<Http2Connection<Stream>> Http2Connection<Stream>::Self() {
  return std::static_pointer_cast<Http2Connection>(shared_from_this());
}

template <class Stream>
void Http2Connection<Stream>::Start(std::string initial, std::optional<UpgradeRequest> upgrade) {
  if (!InitSession(std::move(upgrade))) {
    Close();
    return;
  }
  if (core_.shutting_down()) BeginShutdown();
  if (!initial.empty() && !Receive(initial.data(), initial.size())) ending_ = true;
  Flush();
  if (!ending_) StartRead();
  CloseIfFinished();
}

template <class Stream>
void Http2Connection<Stream>::StartRead() {
  if (reading_ || closed_ || ending_ || !WantsRead()) return;
  reading_ = true;
  stream_->async_read_some(
      boost::asio::buffer(read_buf_.get(), kReadSize),
      [self = Self()](const boost::system::error_code& ec, size_t n) { self->OnRead(ec, n); });
}

template <class Stream>
void Http2Connection<Stream>::OnRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (socket_closed_) return;
  if (ec) {
    if (ec != boost::asio::error::eof && ec != boost::asio::error::operation_aborted) {
      LogConnectionProblem("HTTP/2 connection read failed", remote_, ec.message());
    }
    Close();
    return;
  }
  if (!Receive(read_buf_.get(), n)) ending_ = true;
  StartRead();
  CloseIfFinished();
}

template <class Stream>
void Http2Connection<Stream>::StartWrite() {
  if (writing_ || socket_closed_ || out_.empty()) return;
  writing_buf_.swap(out_);
  out_.clear();
  writing_ = true;
  boost::asio::async_write(
      *stream_, boost::asio::buffer(writing_buf_),
      [self = Self()](const boost::system::error_code& ec, size_t) { self->OnWritten(ec); });
}

template <class Stream>
void Http2Connection<Stream>::OnWritten(const boost::system::error_code& ec) {
  writing_ = false;
  if (writing_buf_.capacity() > 4 * 1024 * 1024) {
    std::string().swap(writing_buf_);
  } else {
    writing_buf_.clear();
  }
  if (socket_closed_) return;
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) {
      LogConnectionProblem("HTTP/2 connection write failed", remote_, ec.message());
    }
    Close();
    return;
  }
  // nghttp2 may have held frames back while the output was full.
  Flush();
  StartWrite();
  StartRead();
  CloseIfFinished();
}

template <class Stream>
void Http2Connection<Stream>::CloseIfFinished() {
  if (socket_closed_) return;
  if (ending_ || closed_) {
    if (!writing_ && out_.empty()) Close();
  } else if (Finished()) {
    Close();
  }
}

template <class Stream>
void Http2Connection<Stream>::Close() {
  if (socket_closed_) return;
  socket_closed_ = true;
  TearDown(absl::UnavailableError("client connection closed"));
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

template class Http2Connection<TcpStream>;
template class Http2Connection<TlsStream>;

}  // namespace vornal::net
