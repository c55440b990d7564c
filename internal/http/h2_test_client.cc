/*
 * Drives a real nghttp2 client session over a blocking loopback socket, all on the caller's
 * thread. Requests and control frames are submitted to the session and pushed out by Flush, which
 * calls back into ReadBody or ReadQueued for body bytes and into Send for the socket. Nothing is
 * received except inside RunUntil, which feeds the socket's bytes to the session; the callbacks
 * then record headers, data and closes in streams_, where a caller's condition can see them. A
 * test must therefore keep running the client for answers and window updates to take effect.
 */
#include "internal/http/h2_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vornal::http {

H2TestClient::H2TestClient(uint16_t port, const Options& options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!options.source_address.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.source_address.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, &Send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnClose);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  // Header lists past what a server accepts are what some tests send.
  nghttp2_option_set_max_send_header_block_length(option, 64 << 20);
  // Without automatic updates, received data uses up the window until OpenWindow gives it back, so
  // a test can hold the server's answer.
  if (options.manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  // The session keeps its own copy of the callbacks and options, so both can be freed here.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                static_cast<uint32_t>(std::max(options.initial_window, 0))};
  // A negative initial_window submits an empty SETTINGS frame, which leaves the protocol's default
  // window of 65535 in force; 0 is a real value that keeps the server from sending any body.
  // SETTINGS has to be the first frame a client sends, so it is submitted before any request.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window,
                          options.initial_window >= 0 ? 1 : 0);
  Flush();
}

H2TestClient::~H2TestClient() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

int32_t H2TestClient::Request(const std::string& method, const std::string& path,
                              size_t body_size) {
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  std::string scheme = "http";
  std::string authority = "127.0.0.1";
  nghttp2_nv headers[] = {nv(":method", method), nv(":path", path), nv(":scheme", scheme),
                          nv(":authority", authority)};
  nghttp2_data_provider provider;
  provider.source.ptr = nullptr;
  provider.read_callback = &ReadBody;
  // Without a provider the HEADERS frame itself ends the stream. nghttp2 copies the names and
  // values, so the local strings need to last only for this call.
  int32_t id = nghttp2_submit_request(session_, nullptr, headers, 4,
                                      body_size > 0 ? &provider : nullptr, nullptr);
  if (id > 0) {
    streams_[id];
    // Must be set before Flush: ReadBody runs inside it and would take a missing entry for 0 bytes
    // left, ending the body at once.
    if (body_size > 0) body_left_[id] = body_size;
  }
  Flush();
  return id;
}

namespace {

// The header list of a request: the pseudo-header fields, then `fields`. It points into its
// arguments, which must outlive its submission.
std::vector<nghttp2_nv> RequestHeaders(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  // Static because the returned entries point at these strings after this function has returned.
  static const std::string kMethod = ":method", kPath = ":path", kScheme = ":scheme",
                           kAuthority = ":authority", kHttp = "http", kLoopback = "127.0.0.1";
  auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> headers = {nv(kMethod, method), nv(kPath, path), nv(kScheme, kHttp),
                                     nv(kAuthority, kLoopback)};
  // Regular fields must follow the pseudo-header fields, so they are appended last, in the
  // caller's order.
  for (const auto& [name, value] : fields) headers.push_back(nv(name, value));
  return headers;
}

}  // namespace

int32_t H2TestClient::RequestWithFields(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields, bool end_stream) {
  const std::vector<nghttp2_nv> headers = RequestHeaders(method, path, fields);
  int32_t id;
  if (end_stream) {
    id =
        nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, nullptr);
  } else {
    // Stream id -1 asks nghttp2 to open a new stream and return its id. Without END_STREAM the
    // request stays open for SendData to bring the body.
    id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, headers.data(),
                                headers.size(), nullptr);
  }
  if (id > 0) streams_[id];
  Flush();
  return id;
}

int32_t H2TestClient::RequestWithBody(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields, std::string head, size_t filler,
    char filler_byte) {
  const std::vector<nghttp2_nv> headers = RequestHeaders(method, path, fields);
  nghttp2_data_provider provider;
  provider.source.ptr = nullptr;
  provider.read_callback = &ReadBody;
  const size_t size = head.size() + filler;
  const int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                            size > 0 ? &provider : nullptr, nullptr);
  if (id > 0) {
    streams_[id];
    if (size > 0) {
      // As in Request, the body's state is stored before Flush lets ReadBody use it. The size was
      // taken before head is moved away here.
      body_left_[id] = size;
      body_head_[id] = std::move(head);
      body_filler_[id] = filler_byte;
    }
  }
  Flush();
  return id;
}

// Time already past (ms of 0 or less) returns without reading. Otherwise the condition is looked
// at only between polls, so an idle connection can overrun by up to about 50 ms: RunFor(5) may
// take 50. RunUntil's 10 s limit holds here too.
void H2TestClient::RunFor(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  RunUntil([until]() { return std::chrono::steady_clock::now() >= until; });
}

void H2TestClient::Reset(int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  Flush();
}

// A stream takes one DATA submission at a time, so the first call submits a provider and later
// calls only append to its queue and wake it if ReadQueued deferred it. END_STREAM on the
// submission does not end the body by itself; it takes effect once ReadQueued reports the end of
// the data. `end` is sticky: a later call cannot reopen the body.
void H2TestClient::SendData(int32_t stream_id, const std::string& bytes, bool end_stream) {
  Queued& queued = queued_[stream_id];
  queued.bytes.append(bytes);
  queued.end = queued.end || end_stream;
  if (!queued.submitted) {
    queued.submitted = true;
    nghttp2_data_provider provider;
    provider.source.ptr = nullptr;
    provider.read_callback = &ReadQueued;
    nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, stream_id, &provider);
  } else {
    nghttp2_session_resume_data(session_, stream_id);
  }
  Flush();
}

// Stream id 0 means the connection's window, as in the protocol.
void H2TestClient::OpenWindow(int32_t stream_id, int32_t delta) {
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_id, delta);
  Flush();
}

// How much the stream's own window still lets this client send; the connection's window may allow
// less. It changes only as RunUntil reads the server's updates.
int32_t H2TestClient::StreamSendWindow(int32_t stream_id) {
  return nghttp2_session_get_stream_remote_window_size(session_, stream_id);
}

// Returns true once `done` holds, false after 10 s or when the connection ended without it
// holding.
bool H2TestClient::RunUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[16384];
  while (!done()) {
    // After the end of the connection nothing more can arrive, so the condition gets one last look
    // instead of waiting out the deadline.
    if (fd_ < 0 || eof_) return done();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // Waits at most 50 ms at a time, so that conditions depending on the clock or on another
    // thread are looked at again even when nothing arrives.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (rc > 0) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        // An error counts as the end too. The session is not told, so streams still open keep
        // `closed` false.
        eof_ = true;
        continue;
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n);
    }
    // Sends what the received frames called for, such as SETTINGS acknowledgements and window
    // updates, and body data that a window update has just allowed.
    Flush();
  }
  return true;
}

void H2TestClient::Flush() {
  if (session_ != nullptr && fd_ >= 0) nghttp2_session_send(session_);
}

ssize_t H2TestClient::Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. Partial writes are continued, so nghttp2 sees all or failure.
    ssize_t n = ::send(self->fd_, data + sent, length - sent, MSG_NOSIGNAL);
    if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    sent += n;
  }
  return static_cast<ssize_t>(length);
}

int H2TestClient::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream& stream = self->streams_[frame->hd.stream_id];
  auto field = std::make_pair(std::string(reinterpret_cast<const char*>(name), namelen),
                              std::string(reinterpret_cast<const char*>(value), valuelen));
  // Only the first header block of the answer has this category; fields of later blocks are kept
  // as trailers.
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    stream.headers.push_back(std::move(field));
  } else {
    stream.trailers.push_back(std::move(field));
  }
  return 0;
}

int H2TestClient::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  // GOAWAY travels on stream 0, so it has to be noted before the return for connection-level
  // frames below.
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_received_ = true;
  if (frame->hd.stream_id == 0) return 0;
  Stream& stream = self->streams_[frame->hd.stream_id];
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (++stream.header_frames == 1) {
      // Tells an answer that consists of headers alone from one that ends with a DATA frame or
      // trailers.
      stream.first_headers_end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    }
  } else if (frame->hd.type == NGHTTP2_DATA) {
    ++stream.data_frames;
  }
  return 0;
}

int H2TestClient::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  self->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// The error code is 0 for a stream that ended normally, otherwise that of the reset, such as
// NGHTTP2_REFUSED_STREAM.
int H2TestClient::OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  Stream& stream = self->streams_[id];
  stream.closed = true;
  stream.close_error = error_code;
  return 0;
}

ssize_t H2TestClient::ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                               uint32_t* flags, nghttp2_data_source*, void* user) {
  (void)session;
  auto* self = static_cast<H2TestClient*>(user);
  size_t& left = self->body_left_[id];
  size_t n = std::min(length, left);
  const auto filler = self->body_filler_.find(id);
  // The whole piece is filled first, then the part that still belongs to the head is written over
  // it.
  memset(buf, filler != self->body_filler_.end() ? filler->second : 'x', n);
  if (auto head = self->body_head_.find(id); head != self->body_head_.end()) {
    // body_sent is the position in the body, so it may only move after this copy. With a head of
    // 20000 bytes, 1000 of filler and pieces of 16384, the second call has n = 4616 and taken =
    // 16384: it copies the head's last 3616 bytes and leaves 1000 of filler.
    const size_t taken = self->streams_[id].body_sent;
    if (taken < head->second.size()) {
      memcpy(buf, head->second.data() + taken, std::min(n, head->second.size() - taken));
    }
  }
  left -= n;
  self->streams_[id].body_sent += n;
  if (left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t H2TestClient::ReadQueued(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2TestClient*>(user);
  Queued& queued = self->queued_[id];
  const size_t n = std::min(length, queued.bytes.size() - queued.offset);
  // An empty queue with more to come parks the stream until SendData resumes it. With `end` set it
  // goes on instead, so SendData(id, "", true) sends an empty DATA frame that ends the stream.
  if (n == 0 && !queued.end) return NGHTTP2_ERR_DEFERRED;
  memcpy(buf, queued.bytes.data() + queued.offset, n);
  queued.offset += n;
  self->streams_[id].body_sent += n;
  // The end is reported only once the queue is drained: of 2048 queued bytes with room for 1500,
  // the first call leaves offset at 1500, and the second sends 548, resets the queue and may end
  // the stream.
  if (queued.offset == queued.bytes.size()) {
    queued.bytes.clear();
    queued.offset = 0;
    if (queued.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace vornal::http
