#ifndef VORNAL_INTERNAL_HTTP_H2_TEST_CLIENT_H_
#define VORNAL_INTERNAL_HTTP_H2_TEST_CLIENT_H_

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vornal::http {

// A small blocking HTTP/2 client over cleartext (prior knowledge) for tests
// that need to see or steer single frames: trailers-only answers, stream
// resets, flow-control windows, GOAWAY. Not thread-safe.
class H2TestClient {
 public:
  struct Stream {
    std::vector<std::pair<std::string, std::string>> headers;   // first HEADERS frame
    std::vector<std::pair<std::string, std::string>> trailers;  // a later HEADERS frame
    int header_frames = 0;
    bool first_headers_end_stream = false;
    int data_frames = 0;
    std::string body;
    bool closed = false;
    uint32_t close_error = 0;
    // Bytes of the request body handed to nghttp2 so far.
    size_t body_sent = 0;
  };

  struct Options {
    // The window the client announces for each stream's answer; negative: the default.
    int32_t initial_window = -1;
    // The client opens windows only through OpenWindow (a peer that does not read).
    bool manual_window = false;
    // The loopback address the connection comes from (any of 127.0.0.0/8); empty: the
    // system's choice.
    std::string source_address = "";
  };

  // Connects to 127.0.0.1:port and sends the preface and SETTINGS.
  explicit H2TestClient(uint16_t port) : H2TestClient(port, Options()) {}
  H2TestClient(uint16_t port, const Options& options);
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Starts a request; with `body_size` > 0 sends that many bytes of body
  // (as fast as flow control allows). Returns the stream id.
  int32_t Request(const std::string& method, const std::string& path, size_t body_size = 0);
  // Starts a request with further header fields (sent as nghttp2 indexes
  // them: a repeated field costs one byte). Without `end_stream` the request
  // body stays open and no DATA is sent.
  int32_t RequestWithFields(const std::string& method, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool end_stream);
  // Starts a request with further header fields whose body is `head` followed by `filler`
  // bytes of `filler_byte`, sent as fast as flow control allows (the filler is made as it leaves,
  // so a large body costs the client nothing). Returns the stream id.
  int32_t RequestWithBody(const std::string& method, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          std::string head, size_t filler, char filler_byte = 'x');
  // Runs I/O for `ms` milliseconds (reading everything that comes).
  void RunFor(int ms);
  // Resets a stream with CANCEL.
  void Reset(int32_t stream_id);
  // Queues `bytes` of request body on a stream opened without end_stream, and ends the body
  // after them with `end_stream`; they leave as flow control allows.
  void SendData(int32_t stream_id, const std::string& bytes, bool end_stream);
  // Grants the peer `delta` more bytes of the stream's answer (a WINDOW_UPDATE).
  void OpenWindow(int32_t stream_id, int32_t delta);
  // Runs I/O until `done` holds, the connection ends, or 10 s passed;
  // returns whether `done` held.
  bool RunUntil(const std::function<bool()>& done);
  // The peer's window for the stream's request body.
  int32_t StreamSendWindow(int32_t stream_id);

  Stream& stream(int32_t id) { return streams_[id]; }
  bool goaway_received() const { return goaway_received_; }
  // The connection was closed by the server.
  bool eof() const { return eof_; }

 private:
  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);
  static ssize_t ReadQueued(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void* user);
  void Flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  // Request body bytes still to send, per stream, and the part of them that is not filler.
  std::map<int32_t, size_t> body_left_;
  std::map<int32_t, std::string> body_head_;
  std::map<int32_t, char> body_filler_;
  // Request body queued by SendData, per stream.
  struct Queued {
    std::string bytes;
    size_t offset = 0;
    bool end = false;
    bool submitted = false;
  };
  std::map<int32_t, Queued> queued_;
  bool goaway_received_ = false;
  bool eof_ = false;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_H2_TEST_CLIENT_H_
