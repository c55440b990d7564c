// A plain-port server on our HTTP core with one small GET route, for bench/http_get.sh.
// Prints "listening on PORT" once it accepts connections.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/net/http_server.h"
#include "internal/net/listener.h"
#include "internal/net/request.h"
#include "internal/net/response_writer.h"
#include "internal/net/router.h"
#include "internal/net/worker_pool.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  vornal::net::Router router;
  router.Handle("/hello", [](vornal::net::Request&, vornal::net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("Hello, world!\n");
  });
  vornal::net::WorkerPool pool;
  vornal::net::HttpServer server(router.AsHandler(), pool);
  auto listener = vornal::net::newListener(static_cast<uint16_t>(port));
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", std::string(listener.status().message()).c_str());
    return 1;
  }
  const int real_port = (*listener)->Port();
  if (auto st = server.Serve(std::move(*listener)); !st.ok()) {
    std::fprintf(stderr, "%s\n", std::string(st.message()).c_str());
    return 1;
  }
  std::printf("listening on %d\n", real_port);
  std::fflush(stdout);
  pause();
  return 0;
}
