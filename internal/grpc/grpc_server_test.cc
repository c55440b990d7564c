/*
 * Drives GrpcServer in process, with no socket: the server runs over a hand-written service, a
 * scripted request body, a recording response writer and timers that fire on demand. Serve()
 * builds the request, runs ServeHttp on the test's thread and decodes what the writer collected
 * into an Answer, while an optional callback on a second thread fires timers or resets the stream.
 * Make() has to come first, since it creates the server and registers the service. The tests then
 * check statuses, messages, timer delays and how often the implementation or an interceptor ran.
 */
#include "internal/grpc/grpc_server.h"

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "internal/grpc/authorizing_interceptors.h"
#include "internal/grpc/binary_header.h"
#include "internal/grpc/frame_decoder.h"
#include "internal/grpc/frame_encoder.h"
#include "internal/grpc/gzip.h"
#include "internal/grpc/testing/nested_messages.h"
#include "internal/http/body_source.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/sched/timer_service.h"
#include "pkg/util/status_macros.h"

namespace vornal::grpc {
namespace {

using google::protobuf::Message;
using google::protobuf::StringValue;
using testing::ElementsAre;

// ---- A hand-written service in the shape the schema compiler generates. ----

struct TestImpl {
  // Echo: answers the request's text; "fail" answers an error with a payload, "wait" blocks
  // until the call is cancelled, "throw" throws, "md:<key>" answers that metadata value.
  UnaryResult Echo(CallContext& ctx, const StringValue& req) {
    // Counted before the branches, so a call that ends in an error or a throw counts too; tests
    // read it to tell whether a call got as far as the implementation.
    echo_calls++;
    if (req.value() == "fail") {
      // The percent sign has to come out as %25 in grpc-message, and the payload has to turn up in
      // grpc-status-details-bin.
      absl::Status s = absl::FailedPreconditionError("it failed: 100%");
      s.SetPayload("type.googleapis.com/test.Detail", absl::Cord("detail-bytes"));
      return s;
    }
    if (req.value() == "throw") throw std::runtime_error("handler failed");
    if (req.value() == "wait") {
      // A wait that runs out after 5 s starts again, so this branch ends only once the call's
      // context is cancelled.
      while (!ctx.WaitForCancel(std::chrono::seconds(5))) {
      }
      return ctx.CancellationStatus();
    }
    auto resp = std::make_unique<StringValue>();
    if (req.value().starts_with("md:")) {
      // Binary values come back in hex: a string field holds UTF-8 only.
      const std::string key = req.value().substr(3);
      const std::string_view value = ctx.metadata().GetFirst(key);
      resp->set_value(IsBinaryHeader(key)
                          ? absl::BytesToHexString(absl::string_view(value.data(), value.size()))
                          : std::string(value));
    } else if (req.value() == "big") {
      // 100 times the 1000-byte limit that Make() sets for requests; that limit does not apply to
      // responses.
      resp->set_value(std::string(100000, 'b'));
    } else {
      resp->set_value(req.value());
    }
    return MessagePtr(std::move(resp));
  }
  // Collect (client stream): answers every text received, joined.
  absl::Status Collect(ServerStream& stream) {
    std::string all;
    StringValue in;
    for (;;) {
      absl::Status s = stream.RecvMsg(&in);
      // The normal end of the stream also arrives as a non-OK status, so it is tested before
      // RETURN_IF_ERROR. The other way round, Collect would return the marker without answering,
      // and the server would end the call with Unknown "EOF".
      if (IsEndOfStream(s)) break;
      RETURN_IF_ERROR(s);
      all += in.value();
    }
    StringValue out;
    out.set_value(all);
    return stream.SendMsg(out);
  }
  int echo_calls = 0;
};

// Decodes first and calls the interceptor second, so a message that does not parse ends the call
// before the interceptor or the implementation sees it. The request object is owned here and
// outlives both.
UnaryResult EchoHandler(void* server, CallContext& ctx, Decoder decode,
                        const UnaryServerInterceptor* interceptor) {
  auto req = std::make_unique<StringValue>();
  RETURN_IF_ERROR(decode(req.get()));
  auto* impl = static_cast<TestImpl*>(server);
  // Uses the context it is handed, not the outer `ctx`, because an interceptor may pass on a
  // replaced one. The downcast holds because the message is the StringValue made above.
  UnaryHandler handler = [impl](CallContext& c, const Message& m) {
    return impl->Echo(c, static_cast<const StringValue&>(m));
  };
  if (interceptor == nullptr) return handler(ctx, *req);
  return (*interceptor)(ctx, *req, UnaryServerInfo{server, "/test.Svc/Echo"}, handler);
}

absl::Status CollectHandler(void* server, ServerStream& stream) {
  return static_cast<TestImpl*>(server)->Collect(stream);
}

constexpr MethodDesc kMethods[] = {{"Echo", &EchoHandler}};
// Watch (server stream): one request, its text answered once.
absl::Status WatchHandler(void*, ServerStream& stream) {
  StringValue in;
  RETURN_IF_ERROR(stream.RecvMsg(&in));
  return stream.SendMsg(in);
}

// The two flags are server-streams, then client-streams. Collect's false, true frees it from the
// first-message bound; Watch's true, false puts it under that bound and makes the server flush
// each message as it is sent.
constexpr StreamDesc kStreams[] = {{"Collect", &CollectHandler, false, true},
                                   {"Watch", &WatchHandler, true, false}};
// The server keeps pointers to this description and to its method and stream entries, so they need
// static lifetime. Together they give the paths /test.Svc/Echo, /test.Svc/Collect and
// /test.Svc/Watch.
constexpr ServiceDesc kServiceDesc = {"test.Svc", kMethods, kStreams, "test.proto"};

// ---- Fakes of the HTTP core's request body, response writer and timers. ----

// Hands out the body in the given pieces; then, when `hold` is set, blocks until the
// request is cancelled (as an open stream whose client sends nothing).
class FakeBody : public http::BodySource {
 public:
  FakeBody(std::vector<std::string> pieces, http::Request& request, bool hold)
      : pieces_(std::move(pieces)), request_(request), hold_(hold) {}
  // One read never spans two pieces, so the splits a test chooses reach the server's reader as
  // they are; a piece longer than `len` takes several reads. Pieces must not be empty, because a
  // read of 0 bytes also means the end of the body.
  absl::StatusOr<size_t> Read(char* buf, size_t len) override {
    if (next_ < pieces_.size()) {
      std::string& piece = pieces_[next_];
      const size_t n = std::min(len, piece.size() - offset_);
      std::copy_n(piece.data() + offset_, n, buf);
      offset_ += n;
      if (offset_ == piece.size()) {
        ++next_;
        offset_ = 0;
      }
      return n;
    }
    // Without `hold` the client has finished sending: 0 tells the reader that the body is
    // complete.
    if (!hold_) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    // The callback takes the mutex before it notifies, so its wake-up cannot fall between the
    // check of Cancelled() below and the start of the sleep.
    const sched::Cancellation::Id id = request_.cancellation().Register([this]() {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [this]() { return request_.Cancelled(); });
    // Released before Unregister, which waits for a callback that is running: that callback needs
    // this mutex, so keeping it here could deadlock.
    lock.unlock();
    request_.cancellation().Unregister(id);
    return absl::CancelledError("stream reset");
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  size_t offset_ = 0;
  http::Request& request_;
  bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Records what would go to the peer. The tests read the fields after Finish(), when the last send
// has brought the trailers.
class FakeWriter : public http::ResponseWriter {
 public:
  int sent_status = 0;
  http::HeaderList sent_head;
  std::string body;
  http::HeaderList sent_trailers;
  bool ended = false;
  int sends = 0;

 protected:
  absl::Status SendToPeer(std::string_view data, bool last) override {
    // The head is copied at the first send, the moment a peer would see it, so later header
    // changes do not show up. With an answer sent in one write, this same call also takes the
    // trailers below.
    if (sends++ == 0) {
      sent_status = status();
      sent_head = header();
    }
    body.append(data);
    if (last) {
      ended = true;
      sent_trailers = trailers();
    }
    return absl::OkStatus();
  }
};

// Keeps callbacks without ever running them by time; they run when a test calls FireAll(). The
// mutex is there because the call arms and cancels timers on one thread while the test's second
// thread polls and fires them.
class FakeTimers : public sched::TimerService {
 public:
  Id After(absl::Duration delay, Callback callback) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays recorded after the timer is cancelled or fired, so a test can check the delays once
    // the call is over and its timers are gone.
    delays_.push_back(delay);
    timers_.emplace(next_, std::move(callback));
    return next_++;
  }
  Id Every(absl::Duration, Callback) override { return 0; }
  bool Cancel(Id id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.erase(id) > 0;
  }
  // Fires every pending timer.
  void FireAll() {
    // The map is emptied under the lock and the callbacks run after it is released, so one that
    // comes back to After() or Cancel() does not deadlock. A timer taken here no longer counts as
    // pending, and cancelling it returns false. The map's order runs callbacks in the order they
    // were armed.
    std::map<Id, Callback> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due.swap(timers_);
    }
    for (auto& [id, cb] : due) cb();
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.size();
  }
  std::vector<absl::Duration> delays_;

 private:
  std::mutex mu_;
  // Starts at 1 because ServeHttp uses id 0 for "no timer armed" and would skip cancelling such a
  // timer.
  Id next_ = 1;
  std::map<Id, Callback> timers_;
};

// Builds one gRPC message as it looks on the wire: a flag byte, a 4-byte big-endian length, then
// the serialized StringValue. Frame("x") is 00 00000003 0a 01 78, 8 bytes in total. With `gzip`
// the payload is compressed and the flag set.
std::string Frame(std::string_view value, bool gzip = false) {
  StringValue msg;
  msg.set_value(std::string(value));
  std::string out;
  EXPECT_TRUE(AppendMessageFrame(msg, gzip, &out).ok());
  return out;
}

struct Answer {
  int http_status = 0;
  http::HeaderList head;
  http::HeaderList trailers;
  std::vector<std::string> messages;  // the response values
  // One entry per message, at the same index as in `messages`: whether its frame had the
  // compressed flag.
  std::vector<bool> compressed;
  int sends = 0;
  std::string raw_body;

  std::string_view Status() const { return Trailer("grpc-status"); }
  std::string_view Trailer(std::string_view name) const {
    // A trailers-only answer carries the trailers in the head.
    const std::string* v = trailers.Find(name);
    return v != nullptr ? std::string_view(*v) : head.Get(name);
  }
};

// The defaults make a valid unary call whose body ends at once without a message; each test
// changes just what it is about.
struct CallInput {
  std::string path = "/test.Svc/Echo";
  std::string method = "POST";
  std::string protocol = "HTTP/2.0";
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/grpc"}};
  std::vector<std::string> body;
  // Keeps the request stream open after the pieces are used up, so a read blocks until the request
  // is cancelled instead of reporting the end.
  bool hold = false;
  // How long before the call started its head had arrived.
  absl::Duration received_ago;
};

class GrpcServerTest : public testing::Test {
 protected:
  // Overrides the caller's receive limit with 1000 bytes, so that small bodies can exceed it; the
  // expected "1004 vs. 1000" text depends on it. The first-message time-out keeps its 10 s default
  // unless a test sets it, so unary calls arm a timer even without a grpc-timeout.
  void Make(GrpcServer::Options options = {}) {
    options.max_receive_message_size = 1000;
    server_ = std::make_unique<GrpcServer>(std::move(options), timers_);
    server_->RegisterService(kServiceDesc, &impl_);
  }

  // Serves the call on this thread; `during` runs on another thread while it is served.
  Answer Serve(const CallInput& input, std::function<void(http::Request&)> during = nullptr) {
    http::Request request;
    request.SetMethod(input.method);
    EXPECT_TRUE(request.SetTarget(input.path).ok());
    request.SetProtocol(input.protocol);
    request.SetRemoteAddress("127.0.0.1:5555");
    for (const auto& [k, v] : input.headers) request.MutableHeaders().Add(k, v);
    // Back-dates the arrival. With `received_ago` at 4 s, a 10 s first-message bound has about 6 s
    // left when ServeHttp starts.
    request.SetReceivedAt(std::chrono::steady_clock::now() -
                          absl::ToChronoNanoseconds(input.received_ago));
    FakeBody body(input.body, request, input.hold);
    request.SetBodySource(&body);
    FakeWriter writer;
    std::thread other;
    if (during) other = std::thread([&request, during]() { during(request); });
    server_->ServeHttp(request, writer);
    (void)writer.Finish();
    // `during` works on `request`, a local of this function, so its thread must be done before the
    // function returns; destroying a thread that is still joinable would also terminate the
    // process.
    if (other.joinable()) other.join();

    Answer a;
    a.http_status = writer.sent_status;
    a.head = writer.sent_head;
    a.trailers = writer.sent_trailers;
    a.sends = writer.sends;
    a.raw_body = writer.body;
    // An HTTP 400 answer has a plain-text body, which must not go through the frame decoder.
    if (a.head.Get("content-type") != "application/grpc") return a;
    // 16 MiB, far above what the test service answers, so the decoder's own limit does not get in
    // the way of a response.
    FrameDecoder decoder(1 << 24);
    std::string_view in = writer.body;
    for (;;) {
      auto f = decoder.Next(in);
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f->has_value()) break;
      std::string payload((*f)->payload);
      if ((*f)->compressed) {
        std::string plain;
        EXPECT_TRUE(GzipDecompress(payload, 1 << 24, &plain).ok());
        payload = plain;
      }
      StringValue v;
      EXPECT_TRUE(v.ParseFromString(payload));
      a.messages.push_back(v.value());
      a.compressed.push_back((*f)->compressed);
    }
    EXPECT_TRUE(in.empty());
    return a;
  }

  // Declared before `server_` and so destroyed after it: the server holds a reference to the
  // timers and a pointer to the implementation, and both must outlive it.
  FakeTimers timers_;
  TestImpl impl_;
  std::unique_ptr<GrpcServer> server_;
};

TEST_F(GrpcServerTest, RefusesWhatIsNoGrpcCall) {
  Make();
  struct Case {
    const char* name;
    CallInput input;
  };
  CallInput http1;
  http1.protocol = "HTTP/1.1";
  CallInput get;
  get.method = "GET";
  CallInput json;
  json.headers = {{"content-type", "application/json"}};
  CallInput none;
  none.headers = {};
  for (const Case& c : {Case{"HTTP/1.1", http1}, Case{"GET", get}, Case{"json", json},
                        Case{"no content type", none}}) {
    SCOPED_TRACE(c.name);
    Answer a = Serve(c.input);
    EXPECT_EQ(a.http_status, 400);
    // A refusal of this kind is plain HTTP and carries no gRPC status at all.
    EXPECT_FALSE(a.head.Has("grpc-status"));
  }
  EXPECT_EQ(impl_.echo_calls, 0);
}

TEST_F(GrpcServerTest, AnswersUnaryCallsInOneWrite) {
  Make();
  CallInput input;
  input.body = {Frame("hello")};
  Answer a = Serve(input);
  EXPECT_EQ(a.http_status, 200);
  EXPECT_EQ(a.head.Get("content-type"), "application/grpc");
  EXPECT_THAT(a.messages, ElementsAre("hello"));
  EXPECT_EQ(a.trailers.Get("grpc-status"), "0");
  // A unary call does not flush its message by itself, so head, message and trailers leave
  // together. A second send would mean that the message went out ahead of the status.
  EXPECT_EQ(a.sends, 1);
}

TEST_F(GrpcServerTest, EndsCallsWithTheProtocolsErrors) {
  Make();
  std::string bad_flag = Frame("x");
  // The first byte of a frame is its compressed flag, where 0 and 1 are the valid values; 7 has to
  // be reported back in the error text.
  bad_flag[0] = 7;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::vector<std::string> body;
    const char* status;
    const char* message;  // percent-encoded, as on the wire
  };
  // The expected sizes follow from the encoding. 1001 letters take 1 tag byte and 2 length bytes
  // more, hence 1004. The first 8 bytes of the "hello" frame hold its prefix and 3 of its 7
  // payload bytes. The bytes 0a 05 announce a 5-byte string that never follows, so the frame is
  // whole but its parse fails. In the nesting cases \x82 gives the length 130, twice the 65
  // levels.
  const Case cases[] = {
      {"unknown service", "/test.Other/Echo", {}, {Frame("x")}, "12", "unknown service test.Other"},
      {"unknown method",
       "/test.Svc/Nope",
       {},
       {Frame("x")},
       "12",
       "unknown method Nope for service test.Svc"},
      {"method case",
       "/test.Svc/ECHO",
       {},
       {Frame("x")},
       "12",
       "unknown method ECHO for service test.Svc"},
      {"malformed path", "/nothing", {}, {Frame("x")}, "12", "malformed method name: \"/nothing\""},
      {"unsupported encoding",
       "/test.Svc/Echo",
       {{"grpc-encoding", "snappy"}},
       {Frame("x")},
       "12",
       "grpc: Decompressor is not installed for grpc-encoding \"snappy\""},
      {"compressed flag without encoding",
       "/test.Svc/Echo",
       {},
       {Frame("x", true)},
       "13",
       "grpc: compressed flag set with identity or empty encoding"},
      {"truncated frame",
       "/test.Svc/Echo",
       {},
       {Frame("hello").substr(0, 8)},
       "13",
       "grpc: request body ended inside a message"},
      {"truncated header",
       "/test.Svc/Echo",
       {},
       {std::string("\0\0", 2)},
       "13",
       "grpc: request body ended inside a message"},
      {"no message", "/test.Svc/Echo", {}, {}, "13", "grpc: received no request message"},
      {"bad flag", "/test.Svc/Echo", {}, {bad_flag}, "13", "received unexpected payload format 7"},
      {"oversized",
       "/test.Svc/Echo",
       {},
       {Frame(std::string(1001, 'a'))},
       "8",
       "received message larger than max (1004 vs. 1000)"},
      {"oversized once inflated",
       "/test.Svc/Echo",
       {{"grpc-encoding", "gzip"}},
       {Frame(std::string(5000, 'a'), true)},
       "8",
       "received decompressed message larger than max (1000)"},
      {"not the message type",
       "/test.Svc/Echo",
       {},
       {std::string("\0\0\0\0\2\x0a\x05", 7)},
       "13",
       "grpc: error unmarshalling request"},
      {"malformed timeout",
       "/test.Svc/Echo",
       {{"grpc-timeout", "soon"}},
       {Frame("x")},
       "13",
       "grpc: malformed grpc-timeout: soon"},
      {"expired timeout",
       "/test.Svc/Echo",
       {{"grpc-timeout", "0n"}},
       {Frame("x")},
       "4",
       "context deadline exceeded"},
      {"malformed binary metadata",
       "/test.Svc/Echo",
       {{"x-bin", "!!"}},
       {Frame("x")},
       "13",
       "grpc: malformed binary metadata x-bin"},
      {"handler error", "/test.Svc/Echo", {}, {Frame("fail")}, "9", "it failed: 100%25"},
      // Unknown groups inside each other, one level past the bound: refused before the parser
      // or anything else walks them, on either kind of call.
      {"nested too deep",
       "/test.Svc/Echo",
       {},
       {std::string("\0\0\0\0\x82", 5) + nested::NestedGroups(65)},
       "3",
       "grpc: message nested deeper than 64 levels"},
      {"nested too deep in a stream",
       "/test.Svc/Collect",
       {},
       {std::string("\0\0\0\0\x82", 5) + nested::NestedGroups(65)},
       "3",
       "grpc: message nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallInput input;
    input.path = c.path;
    input.headers.insert(input.headers.end(), c.extra_headers.begin(), c.extra_headers.end());
    input.body = c.body;
    Answer a = Serve(input);
    EXPECT_EQ(a.http_status, 200);
    EXPECT_EQ(a.Status(), c.status);
    EXPECT_EQ(a.Trailer("grpc-message"), c.message);
    EXPECT_TRUE(a.messages.empty());
    // Early errors go out trailers-only: no body, the status in the one head.
    EXPECT_TRUE(a.raw_body.empty());
  }
  EXPECT_EQ(impl_.echo_calls, 1);  // only "handler error" reached the implementation
  // The "handler error" call did arm its 10 s first-message timer, so this also shows that a call
  // cancels its timers when it ends.
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(GrpcServerTest, CarriesStatusDetails) {
  Make();
  CallInput input;
  input.body = {Frame("fail")};
  Answer a = Serve(input);
  // The decoded value is a serialized message. Protobuf stores strings and bytes verbatim, so both
  // parts of the payload can be found in it as substrings.
  absl::StatusOr<std::string> details = DecodeBinaryHeader(a.Trailer("grpc-status-details-bin"));
  ASSERT_TRUE(details.ok());
  EXPECT_THAT(*details, testing::HasSubstr("type.googleapis.com/test.Detail"));
  EXPECT_THAT(*details, testing::HasSubstr("detail-bytes"));
}

TEST_F(GrpcServerTest, GzipBothWays) {
  Make();
  CallInput input;
  input.headers.emplace_back("grpc-encoding", "gzip");
  input.body = {Frame("squeeze me", true)};
  Answer a = Serve(input);
  // The request's grpc-encoding alone turns on compression in both directions; no
  // grpc-accept-encoding is sent here.
  EXPECT_EQ(a.head.Get("grpc-encoding"), "gzip");
  EXPECT_THAT(a.messages, ElementsAre("squeeze me"));
  EXPECT_THAT(a.compressed, ElementsAre(true));

  // Uncompressed messages stay allowed under a gzip encoding.
  input.body = {Frame("plain")};
  EXPECT_THAT(Serve(input).messages, ElementsAre("plain"));
}

TEST_F(GrpcServerTest, DecodesBinaryMetadata) {
  Make();
  CallInput input;
  // AP8Q is base64 for the bytes 00 ff 10, and YQ== below is the padded form of 61, so values with
  // and without padding both have to decode.
  input.headers.emplace_back("x-token-bin", "AP8Q");
  input.headers.emplace_back("x-padded-bin", "YQ==");
  input.headers.emplace_back("x-plain", "text value");
  input.body = {Frame("md:x-token-bin")};
  EXPECT_THAT(Serve(input).messages, ElementsAre("00ff10"));
  input.body = {Frame("md:x-padded-bin")};
  EXPECT_THAT(Serve(input).messages, ElementsAre("61"));
  input.body = {Frame("md:x-plain")};
  EXPECT_THAT(Serve(input).messages, ElementsAre("text value"));
}

TEST_F(GrpcServerTest, ClientStreamInPieces) {
  Make();
  CallInput input;
  input.path = "/test.Svc/Collect";
  // The frames take 9, 5, 908 and 8 bytes, 930 together. Cut every 7 bytes they give 133 pieces,
  // so prefixes and payloads are split at varying places and some pieces hold parts of two frames.
  // The empty text has a zero-length payload and must still count as a message, not as the end.
  const std::string body = Frame("ab") + Frame("") + Frame(std::string(900, 'c')) + Frame("d");
  for (size_t i = 0; i < body.size(); i += 7) input.body.push_back(body.substr(i, 7));
  Answer a = Serve(input);
  EXPECT_THAT(a.messages, ElementsAre("ab" + std::string(900, 'c') + "d"));
  EXPECT_EQ(a.trailers.Get("grpc-status"), "0");
}

TEST_F(GrpcServerTest, DeadlineCancelsTheCallAndAnswersDeadlineExceeded) {
  Make();
  CallInput input;
  input.headers.emplace_back("grpc-timeout", "250m");
  input.body = {Frame("wait")};
  // Waits until ServeHttp has armed the timer, since FireAll() on an empty set would do nothing
  // and leave the handler waiting.
  Answer a = Serve(input, [this](http::Request&) {
    while (timers_.Pending() == 0) std::this_thread::yield();
    timers_.FireAll();
  });
  EXPECT_EQ(a.Status(), "4");
  EXPECT_EQ(a.Trailer("grpc-message"), "context deadline exceeded");
  // There is one timer, not two: 250 ms is sooner than the 10 s first-message bound, so the server
  // arms the deadline alone.
  ASSERT_EQ(timers_.delays_.size(), 1u);
  EXPECT_EQ(timers_.delays_[0], absl::Milliseconds(250));
}

TEST_F(GrpcServerTest, CallsWithoutTheirRequestMessageEndAtTheFirstMessageDeadline) {
  struct Case {
    const char* name;
    std::string path;
    std::string grpc_timeout;  // empty: none
    std::vector<std::string> body;
    std::vector<absl::Duration> timers;
    std::string status;
    int interceptor_runs;
    // The server waited this long for the message before it started the call.
    absl::Duration received_ago = absl::ZeroDuration();
  };
  // `timers` lists delays in the order they are armed, deadline first: a 30 s timeout leaves room
  // for the 10 s bound as well, a 2 s one replaces it. An arrival 4 s ago leaves 10 - 4 = 6 s, and
  // one 11 s ago is clamped to zero. A unary call without a message shows no interceptor run
  // because its payload is received before the method's handler starts; a stream's interceptor
  // runs before the first receive.
  const Case cases[] = {
      {"body-less unary call", "/test.Svc/Echo", "", {}, {absl::Seconds(10)}, "4", 0},
      {"shorter grpc-timeout wins", "/test.Svc/Echo", "2S", {}, {absl::Seconds(2)}, "4", 0},
      {"longer grpc-timeout",
       "/test.Svc/Echo",
       "30S",
       {},
       {absl::Seconds(30), absl::Seconds(10)},
       "4",
       0},
      {"message in time", "/test.Svc/Echo", "", {Frame("x")}, {absl::Seconds(10)}, "0", 1},
      // Streams are authorized at their opening; the wait for the message is bounded too.
      {"body-less server stream", "/test.Svc/Watch", "", {}, {absl::Seconds(10)}, "4", 1},
      {"client stream: no first-message bound", "/test.Svc/Collect", "", {Frame("x")}, {}, "0", 1},
      // The first-message time runs from the request's arrival, not from the call's start.
      {"waited 4 s already",
       "/test.Svc/Echo",
       "",
       {},
       {absl::Seconds(6)},
       "4",
       0,
       absl::Seconds(4)},
      {"waited past the time",
       "/test.Svc/Echo",
       "",
       {},
       {absl::ZeroDuration()},
       "4",
       0,
       absl::Seconds(11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int interceptor_runs = 0;
    GrpcServer::Options options;
    options.unary_interceptor = [&](CallContext& ctx, const Message& req, const UnaryServerInfo&,
                                    const UnaryHandler& handler) {
      ++interceptor_runs;
      return handler(ctx, req);
    };
    options.stream_interceptor = [&](void* impl, ServerStream& stream, const StreamServerInfo&,
                                     const StreamHandler& handler) {
      ++interceptor_runs;
      return handler(impl, stream);
    };
    // The timers are shared by the cases, and their recorded delays would otherwise add up.
    timers_.delays_.clear();
    Make(std::move(options));
    CallInput input;
    input.path = c.path;
    if (!c.grpc_timeout.empty()) input.headers.emplace_back("grpc-timeout", c.grpc_timeout);
    input.body = c.body;
    // A body-less call has to stay open. If its body ended, the unary call would fail at once with
    // Internal for the missing message instead of waiting for the timer.
    input.hold = c.body.empty();
    input.received_ago = c.received_ago;
    Answer a = Serve(input, [this, &c](http::Request& request) {
      // A case that should succeed fires nothing, as a timer fired before the message was read
      // would end the call.
      if (c.status == "0") return;
      // Bounded, so that a missing timer fails the case instead of hanging it (the held
      // body then ends only by the cancellation below).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Waits for the full set, so that FireAll() does not run between the arming of the deadline
      // and of the first-message timer.
      while (timers_.Pending() < c.timers.size() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      timers_.FireAll();
      if (timers_.delays_.size() < c.timers.size()) request.cancellation().Cancel();
    });
    EXPECT_EQ(a.Status(), c.status);
    // The first-message timer is what is left of its time when the call starts: a hair
    // less than the whole.
    ASSERT_EQ(timers_.delays_.size(), c.timers.size());
    for (size_t i = 0; i < c.timers.size(); ++i) {
      EXPECT_LE(timers_.delays_[i], c.timers[i]);
      // Leaves 500 ms for the time between setting the arrival and arming the timer: the 6 s case
      // accepts delays above 5.5 s and up to 6 s.
      EXPECT_GT(timers_.delays_[i], c.timers[i] - absl::Milliseconds(500));
    }
    EXPECT_EQ(interceptor_runs, c.interceptor_runs);
  }
}

TEST_F(GrpcServerTest, StreamResetCancelsTheCall) {
  Make();
  CallInput input;
  input.path = "/test.Svc/Collect";
  input.body = {Frame("partial")};
  input.hold = true;
  // Collect takes a client stream and the request has no grpc-timeout, so no timer is armed: the
  // reset is what ends the blocked read. Status 1 is Cancelled, which the handler returns from
  // RecvMsg and the server passes on.
  Answer a = Serve(input, [](http::Request& request) { request.cancellation().Cancel(); });
  EXPECT_EQ(a.Status(), "1");
}

// A handler that throws leaves neither its deadline's timers nor its reset's callback behind:
// either would later run on the context of a call that is gone.
TEST_F(GrpcServerTest, AHandlerThatThrowsLeavesNoCallbackBehind) {
  Make();
  http::Request request;
  request.SetMethod("POST");
  ASSERT_TRUE(request.SetTarget("/test.Svc/Echo").ok());
  request.SetProtocol("HTTP/2.0");
  request.MutableHeaders().Add("content-type", "application/grpc");
  // Longer than the 10 s first-message bound, so that both timers are armed and both have to be
  // dropped.
  request.MutableHeaders().Add("grpc-timeout", "20S");
  request.SetReceivedAt(std::chrono::steady_clock::now());
  FakeBody body({Frame("throw")}, request, false);
  request.SetBodySource(&body);
  FakeWriter writer;
  // The exception skips the call's normal finish, so what removes the callbacks is the cleanup
  // object that runs while the stack unwinds.
  EXPECT_THROW(server_->ServeHttp(request, writer), std::runtime_error);
  // The deadline's and the first message's timers; the reset's callback is dropped with them.
  EXPECT_EQ(timers_.delays_.size(), 2u);
  EXPECT_EQ(timers_.Pending(), 0u);
}

TEST_F(GrpcServerTest, InterceptorsRefuseOrReplaceTheContext) {
  AuthorizeFunc authorize = [](const CallContext& ctx) -> absl::StatusOr<CallContext> {
    if (ctx.metadata().GetFirst("authorization") != "Bearer good") {
      return absl::UnauthenticatedError("Unauthorized");
    }
    return ctx.WithValue("currentUserID", std::string("u1"));
  };
  GrpcServer::Options options;
  options.unary_interceptor = AuthorizingUnaryInterceptor(authorize);
  options.stream_interceptor = AuthorizingStreamInterceptor(authorize);
  Make(std::move(options));
  // Echo goes through the unary interceptor and Collect through the stream one, so the same
  // authorize function is tried on both routes.
  for (const char* path : {"/test.Svc/Echo", "/test.Svc/Collect"}) {
    SCOPED_TRACE(path);
    CallInput input;
    input.path = path;
    input.body = {Frame("x")};
    Answer refused = Serve(input);
    EXPECT_EQ(refused.Status(), "16");
    EXPECT_EQ(refused.Trailer("grpc-message"), "Unauthorized");
    // The same input can be served again because the fake body works on its own copy of the
    // pieces.
    input.headers.emplace_back("authorization", "Bearer good");
    Answer served = Serve(input);
    EXPECT_EQ(served.Status(), "0");
    EXPECT_THAT(served.messages, ElementsAre("x"));
  }
  // Four calls were made, but the refused Echo never reached the implementation and Collect does
  // not touch this counter.
  EXPECT_EQ(impl_.echo_calls, 1);
}

}  // namespace
}  // namespace vornal::grpc
