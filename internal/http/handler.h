#ifndef VORNAL_INTERNAL_HTTP_HANDLER_H_
#define VORNAL_INTERNAL_HTTP_HANDLER_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vornal::http {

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

// For a request whose DispatchWait ran out before it ended: the header fields (":status"
// first) of the whole answer its handler would give it, given what came of its body (a call
// whose one message did not come answers a status and nothing else). The server sends it from
// the I/O thread and starts no handler, so that time-outs firing together take no thread.
// Empty: the handler starts as usual. Called on the I/O thread; must not block.
using ExpiredWaitAnswer = std::function<std::vector<std::pair<std::string, std::string>>(
    const Request& request, std::string_view body)>;

// Work that a request may start on its connection's I/O thread before its
// handler task, which the task would otherwise wait for (a credential
// look-up: one round trip per request, and so one more sleep and wake-up of
// the task). Returns false when it starts nothing for `request`. Otherwise it
// calls `ready` exactly once, on the thread running `io`, after it left its
// result among the request's values (or none, when the work failed: the
// handler then does it itself). `settled` says that the result leaves the
// middleware that uses it nothing more to look up or wait for. The request
// stays valid until `ready` has run or been destroyed. It must not block.
using RequestPrefetch = std::function<bool(Request& request, boost::asio::io_context& io,
                                           absl::AnyInvocable<void(bool settled) &&> ready)>;

// Whether the route that serves `request` never blocks nor waits, nor does the
// middleware on its way once the request's prefetch came back settled (see
// RequestPrefetch): no store call, no lock held for long, no body still to
// come. Such a request is then served on its connection's I/O thread, which
// saves the hand-over to a worker task and back (the larger part of a short
// request's cost). Called on the I/O thread; must not block.
using NonBlockingRoute = std::function<bool(const Request& request)>;

// Whether `request` opens a long-lived stream (a tunnel, a stream of periodic answers) that
// waits far more than it works. Its handler then runs on a Fiber, which parks between the
// stream's events instead of holding a thread. Called on the I/O thread; must not block.
using LongLivedRoute = std::function<bool(const Request& request)>;

// Wraps a handler into another one (logging, metrics, credential gates).
using Middleware = std::function<Handler(Handler)>;

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HANDLER_H_
