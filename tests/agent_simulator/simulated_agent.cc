/*
 * Drives a server as on-site agents do, with one channel per SimulatedAgent and both service stubs
 * on it. Unary operations go through CallUnary, which starts an asynchronous call and blocks its
 * caller until the completion ran. ConfigStream, Exchange and HandshakeCall start their call in
 * their constructor; the library's threads then run the reactor callbacks, which store results
 * under the object's mutex and signal the condition variable that the test's thread waits on.
 * OnDone is the last callback of a call, so an object may be freed only after it.
 */
#include "tests/agent_simulator/simulated_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "internal/bitscope/bitscope.h"

namespace vornal::testing::agentsim {
namespace flight = arrow::flight::protocol;
namespace {

// Turns a relative timeout into the absolute system-clock time that a ClientContext takes. The
// cast is needed because the system clock's tick may be coarser than a nanosecond. The timeout
// must be finite, since the sum has to fit the clock's range.
std::chrono::system_clock::time_point DeadlineIn(absl::Duration timeout) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             absl::ToChronoNanoseconds(timeout));
}

// One unary call on the callback API, waited for. `start` begins the call with the context,
// the request, the answer and the completion callback.
//
// The call's state lives on the caller's stack, and the completion holds only its address:
// grpc++ drops the completion on one of its own callback threads after it ran, and were that
// the last owner of the context, the context would release its channel there. When that channel
// is the process's last, it stops grpc++'s callback threads, the running one among them, and the
// thread then polls a freed queue (a double free in grpc_cq_internal_unref, or the ref count
// assertion "prior > 0"). The caller returns only once the completion ran, so the context ends
// on the caller's thread, and its channel with it when the agent has gone.
template <typename Request, typename Response, typename Start>
CallResult<Response> CallUnary(const std::string& authorization, absl::Duration deadline,
                               const Request& request, Start start) {
  // Members are destroyed in reverse order, so the context, declared first, outlives the messages
  // and the mutex of its call.
  struct Call {
    ::grpc::ClientContext ctx;
    Request request;
    Response response;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<::grpc::Status> status;
  };
  Call call;
  call.ctx.AddMetadata("authorization", authorization);
  call.ctx.set_deadline(DeadlineIn(deadline));
  call.request = request;
  Call* const pending = &call;
  // The notification is made with the mutex still held. The waiter needs that mutex to see the
  // status, so it cannot return and destroy this Call while notify_all is still using the
  // condition variable.
  start(&call.ctx, &call.request, &call.response, [pending](::grpc::Status status) {
    const std::lock_guard<std::mutex> lock(pending->mutex);
    pending->status = std::move(status);
    pending->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(call.mutex);
  // This wait has no timeout of its own: the deadline set on the context ends the call at the
  // latest, and the completion then runs with DEADLINE_EXCEEDED. The predicate also covers a
  // completion that ran before the wait began.
  call.done.wait(lock, [&call] { return call.status.has_value(); });
  return CallResult<Response>{*call.status, std::move(call.response)};
}

// Answers the predicate's value when the wait ends, so a condition that became true right at the
// timeout still counts. With a zero timeout it is a plain check of the present state.
template <typename Lock, typename Predicate>
bool WaitUntil(std::condition_variable& cv, Lock& lock, absl::Duration timeout,
               Predicate predicate) {
  return cv.wait_for(lock, absl::ToChronoNanoseconds(timeout), predicate);
}

}  // namespace

// --- ConfigStream ---

ConfigStream::ConfigStream(agent::v1::Agent::Stub& stub, const std::string& authorization,
                           const std::string& agent_id) {
  // No deadline is set, so the stream stays open until the server ends it, the connection is lost
  // or the agent cancels.
  ctx_.AddMetadata("authorization", authorization);
  request_.set_agent_id(agent_id);
  stub.async()->GetConfigStream(&ctx_, &request_, this);
  // The first read is queued before StartCall, which sets the call going; from then on callbacks
  // may run on other threads, so it has to be the last step of the constructor.
  StartRead(&incoming_);
  StartCall();
}

// Cancelling a call that already ended does nothing. The wait is what makes destruction possible:
// until OnDone ran, the library may still write into incoming_ or call this reactor. No other
// thread may be waiting on the object at this point.
ConfigStream::~ConfigStream() {
  ctx_.TryCancel();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_.has_value(); });
}

// Keeps exactly one read in flight, each one started by the end of the one before. A failed read
// starts no other, which lets the call finish.
void ConfigStream::OnReadDone(bool ok) {
  if (!ok) return;  // OnDone follows
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The message is copied out before the next read starts, because that read reuses the same
    // buffer. The arrival time is taken here, so it does not depend on when a test gets round to
    // taking the configuration.
    received_.push_back(ReceivedConfig{incoming_, std::chrono::steady_clock::now()});
    changed_.notify_all();
  }
  StartRead(&incoming_);
}

void ConfigStream::OnDone(const ::grpc::Status& status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ = status;
  changed_.notify_all();
}

// Moves a cursor over the list instead of removing entries, so Received still shows everything.
// With three received and taken_ at 1, it returns the entry at index 1 and leaves taken_ at 2.
// Configurations that came before the stream ended can still be taken; when none is left, the full
// timeout passes, since the predicate looks only at received_.
std::optional<ReceivedConfig> ConfigStream::WaitForNext(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(changed_, lock, timeout, [this] { return received_.size() > taken_; })) {
    return std::nullopt;
  }
  return received_[taken_++];
}

std::vector<ReceivedConfig> ConfigStream::Received() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Only asks for the end and returns at once; WaitForDone tells when the call is really over.
void ConfigStream::Cancel() { ctx_.TryCancel(); }

// The status stays stored, so asking again after the end answers the same at once. New
// configurations wake this wait too, and the predicate sends it back to sleep.
std::optional<::grpc::Status> ConfigStream::WaitForDone(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(changed_, lock, timeout, [this] { return done_.has_value(); })) {
    return std::nullopt;
  }
  return done_;
}

// --- Exchange ---

Exchange::Exchange(flight::FlightService::Stub& stub, const std::string& authorization) {
  ctx_.AddMetadata("authorization", authorization);
  stub.async()->DoExchange(&ctx_, this);
  StartRead(&incoming_);
  StartCall();
}

Exchange::~Exchange() {
  ctx_.TryCancel();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_.has_value(); });
}

// Starts the next step of the sending side, queued messages first and the half-close last. The
// message stays at the front of the queue during its write, because the library needs it until
// OnWriteDone; a deque keeps it in place while Send appends behind it. closed_ makes sure that the
// writes are ended only once.
void Exchange::WriteNextLocked() {
  if (!outgoing_.empty()) {
    writing_ = true;
    StartWrite(&outgoing_.front());
  } else if (half_close_ && !closed_) {
    closed_ = true;
    StartWritesDone();
  }
}

// Takes a copy, so the caller may reuse its message. For example, Send a, Send b, HalfClose: a
// starts at once, its OnWriteDone starts b, and b's OnWriteDone finds the queue empty and ends the
// writes. The last Send must come before HalfClose, as nothing may be written once the writes are
// ended.
void Exchange::Send(const flight::FlightData& data) {
  const std::lock_guard<std::mutex> lock(mutex_);
  outgoing_.push_back(data);
  if (!writing_) WriteNextLocked();
}

void Exchange::HalfClose() {
  const std::lock_guard<std::mutex> lock(mutex_);
  half_close_ = true;
  // With a write in flight the flag alone is enough: OnWriteDone comes back to WriteNextLocked,
  // which ends the writes when the queue is empty.
  if (!writing_) WriteNextLocked();
}

void Exchange::Cancel() { ctx_.TryCancel(); }

int Exchange::Written() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

// The one place where messages leave the queue. A failed write keeps its message queued and
// uncounted and starts nothing more, so Written counts only writes that the library reported as
// done, which does not mean that the server has read them.
void Exchange::OnWriteDone(bool ok) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
  if (!ok) return;  // the call broke; OnDone follows
  outgoing_.pop_front();
  ++written_;
  changed_.notify_all();
  WriteNextLocked();
}

void Exchange::OnReadDone(bool ok) {
  // Whatever arrives is dropped: the buffer is reused without being looked at, and reading goes on
  // until the stream has no more.
  if (ok) StartRead(&incoming_);
}

void Exchange::OnDone(const ::grpc::Status& status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ = status;
  changed_.notify_all();
}

std::optional<::grpc::Status> Exchange::WaitForDone(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(changed_, lock, timeout, [this] { return done_.has_value(); })) {
    return std::nullopt;
  }
  return done_;
}

namespace {

// A socket connected from `source` to `address` ("a.b.c.d:port"), non-blocking; -1 when that
// failed. The grpc++ client cannot choose a channel's source address, but it takes a connection
// made by its user.
int ConnectFrom(const std::string& source, const std::string& address) {
  const size_t colon = address.rfind(':');
  int port = 0;
  sockaddr_in to{}, from{};
  to.sin_family = from.sin_family = AF_INET;
  if (colon == std::string::npos || !absl::SimpleAtoi(address.substr(colon + 1), &port) ||
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
    return -1;
  }
  to.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // The port is chosen at connect, by the whole address pair: thousands of connections from
  // many source addresses do not each take a port of the host's range.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The order matters: the source must be bound before connecting, and the socket turns
  // non-blocking only afterwards, so that connect waits for its result here instead of returning
  // EINPROGRESS. The library needs a non-blocking descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller now owns the descriptor; every failure after its creation has closed it.
  return fd;
}

}  // namespace

// --- SimulatedAgent ---

SimulatedAgent::SimulatedAgent(const std::string& address, const std::string& api_key,
                               const std::string& source_address)
    : authorization_("Bearer " + api_key) {
  ::grpc::ChannelArguments args;
  if (source_address.empty()) {
    // A connection of this agent's own: channels to one address otherwise share subchannels.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args);
  } else {
    int fd = ConnectFrom(source_address, address);
    if (fd < 0) {
      // A connection that is already over: every call ends Unavailable, as on a lost one.
      int pair[2];
      // Closing one end of the pair makes the other read end-of-file, which the channel takes for
      // a lost connection. This way the constructor need not report a failure: it shows up in the
      // status of the first call.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
        ::close(pair[1]);
        fd = pair[0];
      }
    }
    // The address only names the target here, as the bytes travel over fd. The channel takes the
    // descriptor over, so nothing in this class closes it.
    channel_ = ::grpc::CreateCustomInsecureChannelFromFd(address, fd, args);
  }
  agent_ = agent::v1::Agent::NewStub(channel_);
  flight_ = flight::FlightService::NewStub(channel_);
}

SimulatedAgent::~SimulatedAgent() = default;

// Expands to a CallUnary on the agent's stub; Name has to be a bare token because it selects the
// stub's method. The enclosing method must have a variable called deadline. The completion can
// become a std::function, which needs a copyable callable, because it captures just a pointer.
#define VORNAL_SIMULATED_UNARY(Name, Request, Response, request_expr)                              \
  CallUnary<agent::v1::Request, agent::v1::Response>(                                              \
      authorization_, deadline, request_expr,                                                      \
      [this](::grpc::ClientContext* ctx, const agent::v1::Request* req, agent::v1::Response* resp, \
             std::function<void(::grpc::Status)> done) {                                           \
        agent_->async()->Name(ctx, req, resp, std::move(done));                                    \
      })

// As in the other unary wrappers, a failed call is reported only through the status, with no
// exception and no retry, so the response means something only when the status is OK.
CallResult<agent::v1::AckResponse> SimulatedAgent::Noop(absl::Duration deadline) {
  return VORNAL_SIMULATED_UNARY(Noop, NoopRequest, AckResponse, agent::v1::NoopRequest());
}

CallResult<agent::v1::StartupResponse> SimulatedAgent::Startup(
    const agent::v1::StartupRequest& request, absl::Duration deadline) {
  return VORNAL_SIMULATED_UNARY(Startup, StartupRequest, StartupResponse, request);
}

// The text is pasted in without being parsed or escaped, so it must be one complete JSON value.
// With K as the vendor key, the input {"stations": [3]} gives {"K": {"blade": {"stations": [3]}}};
// the closing braces end the vendor's object and the outer one.
redfish::v1::ComputerSystem BladeNodeReport(const std::string& blade_json) {
  redfish::v1::ComputerSystem system;
  system.set_manufacturer("BitScope");
  system.set_oem_json(
      absl::StrCat(R"({")", bitscope::kBladeVendorOemKey, R"(": {"blade": )", blade_json, "}}"));
  return system;
}

CallResult<agent::v1::CheckResponse> SimulatedAgent::Check(const std::string& agent_id,
                                                           absl::Duration deadline) {
  agent::v1::CheckRequest request;
  request.set_agent_id(agent_id);
  return VORNAL_SIMULATED_UNARY(Check, CheckRequest, CheckResponse, request);
}

CallResult<agent::v1::Config> SimulatedAgent::GetConfig(const std::string& id,
                                                        absl::Duration deadline) {
  agent::v1::GetConfigRequest request;
  request.set_id(id);
  return VORNAL_SIMULATED_UNARY(GetConfig, GetConfigRequest, Config, request);
}

CallResult<agent::v1::GetFileInfoResponse> SimulatedAgent::GetFileInfo(const std::string& id,
                                                                       absl::Duration deadline) {
  agent::v1::GetFileInfoRequest request;
  request.set_id(id);
  return VORNAL_SIMULATED_UNARY(GetFileInfo, GetFileInfoRequest, GetFileInfoResponse, request);
}

CallResult<agent::v1::GetFileContentsResponse> SimulatedAgent::GetFileContents(
    const std::string& id, absl::Duration deadline) {
  agent::v1::GetFileContentsRequest request;
  request.set_id(id);
  return VORNAL_SIMULATED_UNARY(GetFileContents, GetFileContentsRequest, GetFileContentsResponse,
                                request);
}

CallResult<agent::v1::AckResponse> SimulatedAgent::UpdateAgentAction(
    const agent::v1::UpdateAgentActionRequest& request, absl::Duration deadline) {
  return VORNAL_SIMULATED_UNARY(UpdateAgentAction, UpdateAgentActionRequest, AckResponse, request);
}

CallResult<agent::v1::AckResponse> SimulatedAgent::StoreMetrics(
    const agent::v1::StoreMetricsRequest& request, absl::Duration deadline) {
  return VORNAL_SIMULATED_UNARY(StoreMetrics, StoreMetricsRequest, AckResponse, request);
}

CallResult<agent::v1::StoreRedfishComputerSystemResponse>
SimulatedAgent::StoreRedfishComputerSystem(
    const agent::v1::StoreRedfishComputerSystemRequest& request, absl::Duration deadline) {
  return VORNAL_SIMULATED_UNARY(StoreRedfishComputerSystem, StoreRedfishComputerSystemRequest,
                                StoreRedfishComputerSystemResponse, request);
}

#undef VORNAL_SIMULATED_UNARY

// The constructor is private and open to this class as a friend, so std::make_unique could not
// reach it. The call is already started when the pointer is returned.
std::unique_ptr<ConfigStream> SimulatedAgent::OpenConfigStream(const std::string& agent_id) {
  return std::unique_ptr<ConfigStream>(new ConfigStream(*agent_, authorization_, agent_id));
}

std::unique_ptr<SimulatedTunnel> SimulatedAgent::OpenTunnel(TunnelScript script) {
  return std::unique_ptr<SimulatedTunnel>(
      new SimulatedTunnel(*agent_, authorization_, std::move(script)));
}

namespace {

// One handshake: one request written and the writes closed, one answer read, the status.
class HandshakeCall
    : public ::grpc::ClientBidiReactor<flight::HandshakeRequest, flight::HandshakeResponse> {
 public:
  // The write and the read are both queued before the call starts, so the answer has a buffer
  // waiting whenever it comes. The request and the response are members because they must outlive
  // the operations that use them.
  HandshakeCall(flight::FlightService::Stub& stub, const std::string& authorization,
                const std::string& payload, absl::Duration deadline) {
    ctx_.AddMetadata("authorization", authorization);
    ctx_.set_deadline(DeadlineIn(deadline));
    request_.set_payload(payload);
    stub.async()->Handshake(&ctx_, this);
    StartWrite(&request_);
    StartRead(&response_);
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    // Ends the agent's side after its single request. After a failed write the call is already
    // broken and OnDone follows by itself.
    if (ok) StartWritesDone();
  }
  // Nothing to do here: the library has filled response_ by now, or left it empty when no answer
  // came, and it is read only after OnDone.
  void OnReadDone(bool) override {}
  void OnDone(const ::grpc::Status& status) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    done_.notify_all();
  }

  // Must return before the object is destroyed, since the destructor does not wait for the call.
  // The deadline on the context bounds the wait.
  CallResult<flight::HandshakeResponse> Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return status_.has_value(); });
    return CallResult<flight::HandshakeResponse>{*status_, response_};
  }

 private:
  ::grpc::ClientContext ctx_;
  flight::HandshakeRequest request_;
  flight::HandshakeResponse response_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<::grpc::Status> status_;
};

}  // namespace

CallResult<flight::HandshakeResponse> SimulatedAgent::Handshake(const std::string& payload,
                                                                absl::Duration deadline) {
  HandshakeCall call(*flight_, authorization_, payload, deadline);
  return call.Wait();
}

// Another key changes only the header of this one call, which still travels on the agent's own
// connection: "k2" is sent as "Bearer k2", and an empty key keeps the agent's header.
std::unique_ptr<Exchange> SimulatedAgent::OpenExchange(const std::string& api_key) {
  return std::unique_ptr<Exchange>(
      new Exchange(*flight_, api_key.empty() ? authorization_ : "Bearer " + api_key));
}

::grpc::Status SimulatedAgent::CallOtherFlightOperation(const std::string& name) {
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", authorization_);
  // Bounds every branch below, since the blocking reads would otherwise last as long as the server
  // keeps its stream open.
  ctx.set_deadline(DeadlineIn(absl::Seconds(10)));
  if (name == "GetFlightInfo") {
    flight::FlightInfo info;
    return flight_->GetFlightInfo(&ctx, flight::FlightDescriptor(), &info);
  }
  if (name == "GetSchema") {
    flight::SchemaResult schema;
    return flight_->GetSchema(&ctx, flight::FlightDescriptor(), &schema);
  }
  if (name == "DoGet") {
    auto reader = flight_->DoGet(&ctx, flight::Ticket());
    flight::FlightData data;
    // Messages are read and thrown away until the stream ends, because Finish expects that none is
    // left to read. The same holds for the other streaming operations below.
    while (reader->Read(&data)) {
    }
    return reader->Finish();
  }
  if (name == "DoAction") {
    auto reader = flight_->DoAction(&ctx, flight::Action());
    flight::Result result;
    while (reader->Read(&result)) {
    }
    return reader->Finish();
  }
  if (name == "ListActions") {
    auto reader = flight_->ListActions(&ctx, flight::Empty());
    flight::ActionType type;
    while (reader->Read(&type)) {
    }
    return reader->Finish();
  }
  if (name == "ListFlights") {
    auto reader = flight_->ListFlights(&ctx, flight::Criteria());
    flight::FlightInfo info;
    while (reader->Read(&info)) {
    }
    return reader->Finish();
  }
  if (name == "DoPut") {
    auto call = flight_->DoPut(&ctx);
    // The result of the write is not checked: if the server has already refused the call, the
    // reason comes from Finish. WritesDone tells the server that no more data follows, so that it
    // can end its side.
    call->Write(flight::FlightData());
    call->WritesDone();
    flight::PutResult result;
    while (call->Read(&result)) {
    }
    return call->Finish();
  }
  // Made up locally without any call, so a misspelt name can look like a refusal by the server;
  // the message tells them apart.
  return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "no Flight operation " + name);
}

}  // namespace vornal::testing::agentsim
