// A plain-port server on our HTTP core with one small GET route, for bench/http_get.sh.
// Prints "listening on PORT" once it accepts connections.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/http/http_server.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "internal/sched/worker_pool.h"

namespace http = vornal::http;
namespace sched = vornal::sched;

int main(int argc, char** argv) {
  int port = 0;
  // Stopping at i + 1 < argc keeps argv[i + 1] a real argument; a trailing "--port" without a
  // value is ignored and port stays 0.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  http::Router router;
  router.Handle("/hello", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("Hello, world!\n");
  });
  sched::WorkerPool pool;
  http::HttpServer server(router.AsHandler(), pool);
  auto listener = http::newListener(static_cast<uint16_t>(port));
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", std::string(listener.status().message()).c_str());
    return 1;
  }
  // Taken before Serve, because the move empties the unique_ptr and Port() could no longer be
  // called through it.
  const int real_port = (*listener)->Port();
  if (auto st = server.Serve(std::move(*listener)); !st.ok()) {
    std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::printf("listening on %d\n", real_port);
  // Piped stdout is fully buffered, so without the flush a waiting script would not see the line
  // while pause() blocks.
  std::fflush(stdout);
  // Router, pool and server live on this stack, so main has to stay here while they serve.
  pause();
  return 0;
}
