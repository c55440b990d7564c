#ifndef VORNAL_INTERNAL_NET_HANDLER_H_
#define VORNAL_INTERNAL_NET_HANDLER_H_

#include <functional>

namespace vornal::net {

class Request;
class ResponseWriter;

// Serves one request. It runs on a worker task of its own and may block (on
// stores, on reading the body, on writing the answer). The response ends when
// it returns; the request and the writer must not be used afterwards.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Wraps a handler into another one (logging, metrics, credential gates).
using Middleware = std::function<Handler(Handler)>;

}  // namespace vornal::net

#endif  // VORNAL_INTERNAL_NET_HANDLER_H_
