/*
 * Runs an Http2Session over an asio socket or TLS stream. Received bytes go to Receive, and frames
 * collected in out_ are swapped into writing_buf_ and sent from there. At most one read and one
 * write are pending, guarded by reading_ and writing_, and each completion handler holds a
 * shared_ptr that keeps the connection and its buffers alive. After a protocol error ending_ stops
 * further reads while output drains; Close then ends everything.
 */
#include "internal/http/http2_connection.h"

#include "boost/asio/buffer.hpp"
#include "boost/asio/write.hpp"

namespace vornal::http {
namespace {

// TLS reads go into a buffer of the connection (at most one record is
// decrypted at a time); cleartext connections wait for readability and
// read into a buffer of the I/O thread, so an idle connection holds none.
constexpr size_t kTlsReadSize = 16 * 1024;
constexpr size_t kTcpReadSize = 64 * 1024;
// Reads per wake-up before other connections of the thread get a turn.
constexpr int kReadsPerTurn = 4;

// Allocated on a thread's first use and shared by its cleartext connections, so the bytes must be
// consumed before another of them reads.
char* ThreadReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kTcpReadSize]);
  return buffer.get();
}

}  // namespace

template <class Stream>
Http2Connection<Stream>::Http2Connection(ServerCore& core, boost::asio::io_context& io,
                                         std::unique_ptr<Stream> stream, std::string remote)
    : Http2Session(core, io, kIsTls<Stream>, std::move(remote)), stream_(std::move(stream)) {
  if constexpr (kIsTls<Stream>) {
    read_buf_.reset(new char[kTlsReadSize]);
  } else {
    // OnReadable reads until would_block; on a blocking socket that extra read would stall the
    // whole I/O thread.
    boost::system::error_code ignored;
    stream_->non_blocking(true, ignored);
  }
}

template <class Stream>
Http2Connection<Stream>::~Http2Connection() = default;

template <class Stream>
std::shared_ptr<Http2Connection<Stream>> Http2Connection<Stream>::Self() {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the connection, so
  // this cannot be used in the constructor.
  return std::static_pointer_cast<Http2Connection>(shared_from_this());
}

template <class Stream>
void Http2Connection<Stream>::Start(std::string initial, std::optional<UpgradeRequest> upgrade) {
  if (!InitSession(std::move(upgrade))) {
    Close();
    return;
  }
  StartTicks(TickInterval());
  if (core_.shutting_down()) BeginShutdown();
  if (!initial.empty() && !Receive(initial.data(), initial.size())) ending_ = true;
  // Receive flushes by itself, but without initial bytes the SETTINGS queued by InitSession would
  // still be waiting.
  Flush();
  if (!ending_) StartRead();
  CloseIfFinished();
}

template <class Stream>
void Http2Connection<Stream>::StartRead() {
  if (reading_ || closed_ || ending_ || !WantsRead()) return;
  reading_ = true;
  if constexpr (kIsTls<Stream>) {
    stream_->async_read_some(
        boost::asio::buffer(read_buf_.get(), kTlsReadSize),
        [self = Self()](const boost::system::error_code& ec, size_t n) { self->OnRead(ec, n); });
  } else {
    stream_->async_wait(
        boost::asio::socket_base::wait_read,
        [self = Self()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }
}

template <class Stream>
void Http2Connection<Stream>::OnReadable(const boost::system::error_code& ec) {
  // Both explicit instantiations compile this member, so the cleartext code has to be discarded
  // for TLS.
  if constexpr (!kIsTls<Stream>) {
    if (ec) {
      OnRead(ec, 0);
      return;
    }
    char* buffer = ThreadReadBuffer();
    // One wake-up takes in at most 4 * 64 KiB = 256 KiB; StartRead then waits again, and whatever
    // is left makes that wait complete soon.
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      boost::system::error_code read_ec;
      size_t n = stream_->read_some(boost::asio::buffer(buffer, kTcpReadSize), read_ec);
      if (read_ec == boost::asio::error::would_block) break;
      if (read_ec || !Receive(buffer, n)) {
        if (read_ec) {
          OnRead(read_ec, 0);
          return;
        }
        ending_ = true;
        break;
      }
      // A short read suggests the socket is drained, which saves a call that would likely give
      // would_block.
      if (n < kTcpReadSize || socket_closed_) break;
    }
    reading_ = false;
    if (socket_closed_) return;
    StartRead();
    CloseIfFinished();
  }
}

template <class Stream>
void Http2Connection<Stream>::OnRead(const boost::system::error_code& ec, size_t n) {
  // Cleartext connections come here only with an error, as read_buf_ is null for them.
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
  // Frames queued during the write go to out_; appending to the buffer being written could move
  // its memory under the pending operation.
  writing_buf_.swap(out_);
  out_.clear();
  writing_ = true;
  writing_offset_ = 0;
  write_progress_ = Clock::now();
  WriteSome();
}

template <class Stream>
void Http2Connection<Stream>::WriteSome() {
  // Partial writes are reported one by one, so each can renew write_progress_. If 40 of 100 bytes
  // leave, the next call starts at offset 40 with 60 to go.
  stream_->async_write_some(
      boost::asio::buffer(writing_buf_.data() + writing_offset_,
                          writing_buf_.size() - writing_offset_),
      [self = Self()](const boost::system::error_code& ec, size_t n) { self->OnWritten(ec, n); });
}

template <class Stream>
void Http2Connection<Stream>::OnWritten(const boost::system::error_code& ec, size_t n) {
  if (!ec && !socket_closed_) {
    writing_offset_ += n;
    if (writing_offset_ < writing_buf_.size()) {
      write_progress_ = Clock::now();
      WriteSome();
      return;
    }
  }
  writing_ = false;
  // clear() keeps the capacity for reuse, so a buffer grown past 4 MiB is swapped away to free its
  // memory.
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
  // Here only the output has to leave; a healthy session must also have nghttp2 wanting neither to
  // read nor to write.
  if (ending_ || closed_) {
    if (!writing_ && out_.empty()) Close();
  } else if (Finished()) {
    Close();
  }
}

template <class Stream>
bool Http2Connection<Stream>::OnTick(Clock::time_point now) {
  if (socket_closed_) return false;
  // Measured from the last bytes that left, not from the start of the write, so a slow but moving
  // write goes on.
  if (writing_ &&
      now - write_progress_ >= absl::ToChronoNanoseconds(core_.limits().write_timeout)) {
    LogConnectionProblem("HTTP/2 connection made no progress", remote_, "write time-out");
    Close();
    return false;
  }
  CheckTimeouts(now);
  CloseIfFinished();
  return !socket_closed_;
}

template <class Stream>
void Http2Connection<Stream>::Close() {
  if (socket_closed_) return;
  // Set before the teardown, so that a repeated Close returns at once and handlers of operations
  // still pending do nothing more with the stream.
  socket_closed_ = true;
  StopTicks();
  TearDown(absl::UnavailableError("client connection closed"));
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
}

// The member definitions live in this source file, so another stream type needs its own
// instantiation here to link.
template class Http2Connection<TcpStream>;
template class Http2Connection<TlsStream>;

}  // namespace vornal::http
