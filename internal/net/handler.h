#ifndef VORNAL_INTERNAL_NET_HANDLER_H_
#define VORNAL_INTERNAL_NET_HANDLER_H_

#include <functional>

#include "absl/time/time.h"

namespace vornal::net {

class Request;
class ResponseWriter;

// Serves one request. It runs on a worker task of its own and may block (on
// stores, on reading the body, on writing the answer). The response ends when
// it returns; the request and the writer must not be used afterwards.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// For an HTTP/2 request whose head has arrived: how long its handler may wait
// to start until the request has ended (or brought a good part of its body).
// Zero starts it at once. A handler that can do nothing before its one request
// message arrived (a unary gRPC call) then holds no task while a client keeps
// the message back; past the wait it starts anyway and sees the lateness in
// Request::ReceivedAt().
using DispatchWait = std::function<absl::Duration(const Request&)>;

// Wraps a handler into another one (logging, metrics, credential gates).
using Middleware = std::function<Handler(Handler)>;

}  // namespace vornal::net

#endif  // VORNAL_INTERNAL_NET_HANDLER_H_
