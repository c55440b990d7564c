// libFuzzer target for the HTTP/1.1 request path: the parser as the
// connection drives it (bytes arriving in pieces, pipelined messages), then
// the request's target, query and the router on what was parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/http1_parser.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"

namespace vornal::http {
namespace {

// Accepts whatever a handler sends and reports success, so routing runs without a connection
// behind it.
class DiscardingWriter : public ResponseWriter {
 protected:
  absl::Status SendToPeer(std::string_view, bool) override { return absl::OkStatus(); }
};

// Built on the first call and shared by later inputs, so no input pays for route setup; the
// pointer is never deleted.
const Router& FuzzRouter() {
  static const Router* router = []() {
    auto* r = new Router;
    auto ok = [](Request&, ResponseWriter& w) { (void)w.Write("ok"); };
    r->HandlePrefix("/vornal.user.v1.User", ok);
    Router& v1 = r->PathPrefix("/v1");
    v1.Handle("/chasses/{id}", ok).Methods({"GET", "PUT"});
    v1.Handle("/devices/{id}", ok).Methods({"PATCH"}).Header("Content-Type", "application/json");
    v1.Handle("/a/{x}/b/{y}", ok);
    v1.SetNotFoundHandler([](Request&, ResponseWriter& w) { w.WriteHeader(404); });
    return r;
  }();
  return *router;
}

// The results are dropped: the calls matter only for the code they run on a parsed target.
void RouteParsed(Request& request) {
  (void)request.Query();
  (void)request.QueryValue("a");
  DiscardingWriter writer;
  FuzzRouter().ServeHttp(request, writer);
  (void)writer.Finish();
}

}  // namespace
}  // namespace vornal::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vornal::http::Http1RequestParser;
  using vornal::http::Request;
  // Without a first byte there is no piece size, and `size - 1` below would wrap.
  if (size == 0) return 0;
  // The first byte sets the size of each "read" from the socket.
  const size_t piece = 1 + data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string buffered;
  bool failed = false;
  while (!failed) {
    // Each message gets its own request and parser, while `buffered` outlives them and carries
    // pipelined bytes over.
    Request request;
    size_t body_bytes = 0;
    auto sink = [&body_bytes](std::string_view body) { body_bytes += body.size(); };
    Http1RequestParser parser(request, sink);
    bool routed = false;
    while (true) {
      if (buffered.empty() || (!parser.is_done() && input.size() > 0)) {
        // `piece` is 1 to 256, so a pass with input left always takes some: a first byte of 4 and
        // 12 bytes after it give reads of 5, 5 and 2.
        size_t n = std::min(piece, input.size());
        buffered.append(input.substr(0, n));
        input.remove_prefix(n);
      }
      boost::system::error_code ec;
      size_t used = parser.Put(buffered, ec);
      // What the parser did not consume stays in front and is offered again with the next piece.
      buffered.erase(0, used);
      // Routes once per message, as soon as the head is parsed and possibly before its body
      // arrived.
      if (parser.is_header_done() && !routed) {
        routed = true;
        vornal::http::RouteParsed(request);
      }
      if (parser.is_done()) break;
      // An incomplete element is no failure while input remains.
      if (ec == boost::beast::http::error::need_more && !input.empty()) continue;
      if (ec || input.empty()) {
        failed = true;
        break;
      }
    }
    // Bytes left after a complete message start the next one.
    if (buffered.empty() && input.empty()) break;
  }
  return 0;
}
