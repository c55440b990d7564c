// Our gRPC server driven by the grpc++ client (C core) over cleartext HTTP/2 and TLS, and
// by curl for what no gRPC client sends.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "google/rpc/status.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "internal/grpc/authorizing_interceptors.h"
#include "internal/grpc/gzip.h"
#include "internal/grpc/new_grpc_server.h"
#include "internal/http/router.h"
#include "internal/sched/timer_thread.h"
#include "tests/grpc/fake_services.h"
#include "tests/grpc/test_server.h"
#include "vornal/grpctest/v1/interop.grpc.pb.h"
#include "vornal/user/v1/user_service.grpc.pb.h"

namespace vornal::grpctest {
namespace {

using testing::ElementsAre;
using v1::InteropRequest;
using v1::InteropResponse;
namespace refl = ::grpc::reflection::v1alpha;

enum class Transport { kPlain, kTls };

// Every channel leads to the one server behind TestServer::Get(), so tests share its services and
// whatever state they keep; only the port and the credentials differ between the two transports.
std::shared_ptr<::grpc::Channel> MakeChannel(Transport transport) {
  TestServer& server = TestServer::Get();
  ::grpc::ChannelArguments args;
  if (transport == Transport::kPlain) {
    return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.plain_port()),
                                       ::grpc::InsecureChannelCredentials(), args);
  }
  ::grpc::SslCredentialsOptions ssl;
  // The server's own certificate serves as the trust root, so the handshake does not depend on the
  // roots installed on the machine.
  ssl.pem_root_certs = server.cert_pem();
  // The channel dials a loopback address, while the certificate is checked against the name
  // "localhost"; without the override the name check would use the numeric address.
  args.SetSslTargetNameOverride("localhost");
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.tls_port()),
                                     ::grpc::SslCredentials(ssl), args);
}

// Must run before the call starts, because the metadata leaves with the request headers. A
// ClientContext serves one call only, so each call needs its own context and its own Authorize.
void Authorize(::grpc::ClientContext& ctx) {
  ctx.AddMetadata("authorization", std::string("Bearer ") + TestServer::kApiKey);
}

std::string Meta(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md,
                 const std::string& key) {
  auto it = md.find(key);
  // A string_ref is not NUL-terminated and may hold zero bytes, as the "-bin" values do, so the
  // copy goes by length.
  return it == md.end() ? "<none>" : std::string(it->second.data(), it->second.size());
}

// Runs each test once per Transport. The channel and the Interop stub are made anew for every
// test, while the server behind them is shared.
class GrpcppInterop : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    channel_ = MakeChannel(GetParam());
    stub_ = v1::Interop::NewStub(channel_);
  }
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<v1::Interop::Stub> stub_;
};

TEST_P(GrpcppInterop, UnaryWithMetadataBothWays) {
  // The explicit length 7 keeps the leading NUL: \0, \xff, \x01, a space and "bin". Built from the
  // literal alone, the string would end at once and be empty.
  const std::string bytes("\0\xff\x01 bin", 7);
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  // Only keys ending in "-bin" may carry arbitrary bytes; gRPC encodes them as base64 on the wire,
  // and both ends see the raw value.
  ctx.AddMetadata("x-data-bin", bytes);
  InteropRequest req;
  req.set_payload("hello");
  // Names the request metadata key whose value the service copies into metadata_value. The same
  // bytes in echo_header come back twice, as a header and as a trailer, so one call covers both
  // directions.
  req.set_echo_metadata("x-data-bin");
  req.set_echo_header(bytes);
  InteropResponse resp;
  ::grpc::Status status = stub_->Unary(&ctx, req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(resp.payload(), "hello");
  EXPECT_EQ(resp.metadata_value(), bytes);
  EXPECT_EQ(Meta(ctx.GetServerInitialMetadata(), "x-echo-header-bin"), bytes);
  EXPECT_EQ(Meta(ctx.GetServerTrailingMetadata(), "x-echo-trailer-bin"), bytes);
}

TEST_P(GrpcppInterop, ClientStream) {
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  InteropResponse resp;
  auto writer = stub_->ClientStream(&ctx, &resp);
  InteropRequest req;
  req.set_payload(std::string(1000, 'p'));
  // Twenty payloads of 1000 bytes give the 20 messages and 20 * 1000 = 20000 bytes expected below.
  // The service sums payload sizes, not serialized message sizes.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer->Write(req));
  ASSERT_TRUE(writer->WritesDone());
  ::grpc::Status status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.received_count(), 20);
  EXPECT_EQ(resp.received_bytes(), 20000);
}

TEST_P(GrpcppInterop, ServerStreamThenStatus) {
  // Code 0 ends the stream normally and 10 is ABORTED. In both cases the service sends all five
  // messages first, so the failure must not cost the client any of them.
  for (int fail_code : {0, 10}) {
    SCOPED_TRACE(fail_code);
    ::grpc::ClientContext ctx;
    Authorize(ctx);
    InteropRequest req;
    req.set_response_count(5);
    req.set_response_size(10);
    req.set_fail_code(fail_code);
    req.set_fail_message("aborted after the messages");
    auto reader = stub_->ServerStream(&ctx, req);
    InteropResponse resp;
    std::vector<int> seen;
    // Read returns false once no message is left, whether the call succeeded or failed; only
    // Finish tells the two apart.
    while (reader->Read(&resp)) {
      EXPECT_EQ(resp.payload(), std::string(10, 'r'));
      // For this method received_count holds the index of the message, starting at 0, so the list
      // proves order as well as completeness.
      seen.push_back(resp.received_count());
    }
    ::grpc::Status status = reader->Finish();
    EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(status.error_code(), fail_code);
    if (fail_code != 0) {
      EXPECT_EQ(status.error_message(), "aborted after the messages");
    }
  }
}

TEST_P(GrpcppInterop, BidiPingPong) {
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  auto stream = stub_->Bidi(&ctx);
  // Each write waits for its answer before the next one. A server that held back answers until the
  // client finished writing would block here on the first Read.
  for (int i = 1; i <= 5; ++i) {
    InteropRequest req;
    req.set_payload("ping " + std::to_string(i));
    ASSERT_TRUE(stream->Write(req));
    InteropResponse resp;
    ASSERT_TRUE(stream->Read(&resp));
    EXPECT_EQ(resp.payload(), "ping " + std::to_string(i));
    EXPECT_EQ(resp.received_count(), i);
  }
  ASSERT_TRUE(stream->WritesDone());
  InteropResponse extra;
  // After WritesDone the service sees the end of the stream and returns OK without another
  // message, so this Read must fail before Finish reports the status.
  EXPECT_FALSE(stream->Read(&extra));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_P(GrpcppInterop, DeadlineEndsTheCallOnBothSides) {
  InteropService& service = TestServer::Get().interop();
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  // The handler waits until its context is cancelled and has no time limit of its own, so this
  // deadline is what ends the call.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  InteropRequest req;
  req.set_wait_for_cancel(true);
  InteropResponse resp;
  ::grpc::Status status = stub_->Unary(&ctx, req, &resp);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The server's context ended by its own deadline or by the client's reset, whichever came
  // first; either way the handler was released.
  absl::Status cause = service.TakeCancelCause(absl::Seconds(10));
  EXPECT_TRUE(cause.code() == absl::StatusCode::kDeadlineExceeded ||
              cause.code() == absl::StatusCode::kCancelled)
      << cause;
  // Takes this call off the shared count of waiting calls, which would otherwise satisfy a later
  // test's wait too early. No timeout is needed: the service raises the count before it records a
  // cause, and the cause has already been taken.
  ASSERT_TRUE(service.WaitForWaitingCall(absl::ZeroDuration()));
}

TEST_P(GrpcppInterop, ClientCancellationCancelsTheServerContext) {
  InteropService& service = TestServer::Get().interop();
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  auto stream = stub_->Bidi(&ctx);
  InteropRequest req;
  req.set_wait_for_cancel(true);
  ASSERT_TRUE(stream->Write(req));
  // Makes sure the handler is already waiting before the cancel is sent. Otherwise the call could
  // be cancelled before the service ever saw the request, and no cause would be recorded.
  ASSERT_TRUE(service.WaitForWaitingCall(absl::Seconds(10)));
  ctx.TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
  // No deadline was set, so unlike in the deadline test Cancelled is the only acceptable cause.
  // Taking it also leaves the shared list empty for the next test.
  EXPECT_EQ(service.TakeCancelCause(absl::Seconds(10)).code(), absl::StatusCode::kCancelled);
}

TEST_P(GrpcppInterop, GzipBothWays) {
  // The algorithm applies to what the client sends. The check below compares payloads only; the
  // compressed flag of an answer is checked in the curl tests.
  for (auto algorithm : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    SCOPED_TRACE(algorithm);
    ::grpc::ClientContext ctx;
    Authorize(ctx);
    ctx.set_compression_algorithm(algorithm);
    InteropRequest req;
    req.set_payload(std::string(200000, 'z'));
    InteropResponse resp;
    ::grpc::Status status = stub_->Unary(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.payload(), req.payload());
  }
}

TEST_P(GrpcppInterop, MessageLimits) {
  struct Case {
    const char* name;
    // 0 stands for a request without payload, which then holds nothing but response_size.
    size_t request_bytes;  // serialized request size
    int response_size;
    ::grpc::StatusCode code;
  };
  // A payload of n bytes (n >= 2^21) serializes to n + 5 bytes.
  const Case cases[] = {
      {"4 MiB + 1 refused", 4194305, 0, ::grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"exactly 4 MiB", 4194304, 0, ::grpc::StatusCode::OK},
      {"3 MiB answer", 0, 3 << 20, ::grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::ClientContext ctx;
    Authorize(ctx);
    InteropRequest req;
    // The 5 bytes are a one-byte tag and a four-byte length. For 4194305 the payload is 4194300
    // bytes, which brings the message one byte over 4 MiB.
    if (c.request_bytes > 0) req.set_payload(std::string(c.request_bytes - 5, 'x'));
    req.set_response_size(c.response_size);
    // Guards the arithmetic, since a request one byte off would test the wrong side of the limit.
    // Without payload the 5 bytes are the tag and the four-byte varint of response_size, 3 << 20 =
    // 3145728; a response_size of 0 is not serialized at all.
    ASSERT_EQ(req.ByteSizeLong(), c.request_bytes == 0 ? 5u : c.request_bytes);
    InteropResponse resp;
    ::grpc::Status status = stub_->Unary(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // With response_size 0 the service echoes the payload, so the accepted 4 MiB request also
    // brings back an answer of about that size; only the generated answer has its length checked.
    if (c.response_size > 0) {
      EXPECT_EQ(resp.payload().size(), size_t(c.response_size));
    }
  }
  // The server carries on after a refusal.
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  InteropResponse resp;
  EXPECT_TRUE(stub_->Unary(&ctx, InteropRequest(), &resp).ok());
}

TEST_P(GrpcppInterop, StatusDetails) {
  // Holds a three-byte UTF-8 character and a bare percent sign. The status message travels
  // percent-encoded, so both must be escaped by the server and restored by the client.
  const std::string message = "precondition \xe2\x9c\x93 failed: 100%";
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  InteropRequest req;
  req.set_fail_code(9);
  req.set_fail_message(message);
  req.set_with_details(true);
  InteropResponse resp;
  ::grpc::Status status = stub_->Unary(&ctx, req, &resp);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), message);
  google::rpc::Status details;
  // error_details holds the raw bytes of the grpc-status-details-bin trailer, which must be a
  // google.rpc.Status repeating the code and message of the call itself.
  ASSERT_TRUE(details.ParseFromString(status.error_details()));
  EXPECT_EQ(details.code(), 9);
  EXPECT_EQ(details.message(), message);
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), InteropService::kDetailTypeUrl);
  InteropResponse detail;
  // The value inside the Any is a serialized InteropResponse, matching the type URL checked above.
  ASSERT_TRUE(detail.ParseFromString(details.details(0).value()));
  EXPECT_EQ(detail.payload(), "detail");
}

TEST_P(GrpcppInterop, UserNoopPassesTheInterceptor) {
  auto user = user::v1::User::NewStub(channel_);
  // The fake lives as long as the shared server and its counter keeps growing, so the test below
  // compares the counter before and after each call instead of expecting a fixed value.
  FakeUserServer& fake = TestServer::Get().user();
  struct Case {
    const char* authorization;  // null: none
    ::grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"Bearer interop-test-key", ::grpc::StatusCode::OK, ""},
      {nullptr, ::grpc::StatusCode::UNAUTHENTICATED, "Unauthorized"},
      {"Bearer wrong", ::grpc::StatusCode::UNAUTHENTICATED, "Invalid bearer token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization == nullptr ? "none" : c.authorization);
    const int before = fake.noop_calls.load();
    ::grpc::ClientContext ctx;
    if (c.authorization != nullptr) ctx.AddMetadata("authorization", c.authorization);
    user::v1::NoopResponse resp;
    ::grpc::Status status = user->Noop(&ctx, user::v1::NoopRequest(), &resp);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // Shows that the handler itself did not run for a refused call, which the status alone could
    // not prove.
    EXPECT_EQ(fake.noop_calls.load() - before, c.code == ::grpc::StatusCode::OK ? 1 : 0);
  }
}

// Calls `method` with one empty message through the generic stub and returns the status.
::grpc::Status GenericCall(const std::shared_ptr<::grpc::Channel>& channel,
                           const std::string& method, bool authorize) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  if (authorize) Authorize(ctx);
  // Bounds every step below: if the server never answers, the pending operation still completes
  // when the deadline passes, so Next cannot block for good.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::grpc::CompletionQueue cq;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call =
      stub.PrepareCall(&ctx, method, &cq);
  void* tag;
  bool ok;
  // Waits for the one operation in flight. Since a new one starts only after the previous one
  // completed, the tag need not be compared; false means that the operation failed or the queue is
  // shut down.
  auto step = [&cq, &tag, &ok]() { return cq.Next(&tag, &ok) && ok; };
  call->StartCall(reinterpret_cast<void*>(1));
  // The server may end the call before it has read anything, for instance when credentials are
  // missing. A failed start or write then skips the remaining sends and goes straight to Finish,
  // which still delivers the real status.
  if (step()) {
    ::grpc::Slice empty("");
    ::grpc::ByteBuffer message(&empty, 1);
    call->Write(message, reinterpret_cast<void*>(2));
    if (step()) {
      call->WritesDone(reinterpret_cast<void*>(3));
      step();
    }
  }
  ::grpc::Status status;
  // Runs on every path, since the status is available only through Finish.
  call->Finish(&status, reinterpret_cast<void*>(4));
  step();
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Walks the descriptors instead of a handwritten list of methods, so a method added to one of
// these services is tested without any change except to the count. One empty message suits
// streaming and unary methods alike, because the call is to be refused before its handler matters.
TEST_P(GrpcppInterop, EveryMethodNeedsCredentials) {
  // The generated pool knows only the proto files linked into this binary, hence the null check on
  // each service below.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  const std::pair<const char*, int> services[] = {
      {"vornal.agent.v1.Agent", 11},
      {"vornal.user.v1.User", 116},
      {"arrow.flight.protocol.FlightService", 9},
      {"grpc.reflection.v1alpha.ServerReflection", 1},
  };
  for (const auto& [name, count] : services) {
    const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    // A fixed count makes an added or lost method visible; with the loop alone, a service without
    // methods would pass unnoticed.
    EXPECT_EQ(service->method_count(), count) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      // Gives paths such as "/vornal.user.v1.User/Noop", the form a gRPC request carries on the
      // wire.
      const std::string path = "/" + service->full_name() + "/" + service->method(i)->name();
      SCOPED_TRACE(path);
      ::grpc::Status status = GenericCall(channel_, path, /*authorize=*/false);
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(status.error_message(), "Unauthorized");
    }
  }
}

TEST_P(GrpcppInterop, MethodPathsAreCaseSensitive) {
  // The fake answers Unimplemented "fake: ..." once the call reaches it; an unknown method
  // is Unimplemented from the server before any interceptor.
  ::grpc::Status served = GenericCall(channel_, "/vornal.user.v1.User/I2cFindBusses", true);
  EXPECT_EQ(served.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(served.error_message(), "fake: I2cFindBusses");
  ::grpc::Status unknown = GenericCall(channel_, "/vornal.user.v1.User/I2CFindBusses", true);
  EXPECT_EQ(unknown.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.error_message(),
            "unknown method I2CFindBusses for service vornal.user.v1.User");
}

// Every file `name` depends on, directly or not, and itself.
std::set<std::string> Closure(const std::string& name) {
  std::set<std::string> out;
  // `name` must be a file linked into the binary, since the lookup result is used as it is.
  std::vector<const google::protobuf::FileDescriptor*> todo{
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name)};
  while (!todo.empty()) {
    const google::protobuf::FileDescriptor* f = todo.back();
    todo.pop_back();
    // A file reached by several import paths is expanded only the first time; the failed insert
    // marks it as done.
    if (!out.insert(f->name()).second) continue;
    for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
  }
  return out;
}

TEST_P(GrpcppInterop, Reflection) {
  auto stub = refl::ServerReflection::NewStub(channel_);
  ::grpc::ClientContext ctx;
  Authorize(ctx);
  auto stream = stub->ServerReflectionInfo(&ctx);
  // Every question goes over the same stream and waits for its answer, so answers need no matching
  // to requests.
  auto ask = [&stream](const refl::ServerReflectionRequest& req) {
    refl::ServerReflectionResponse resp;
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&resp));
    return resp;
  };

  refl::ServerReflectionRequest list;
  list.set_list_services("*");
  std::set<std::string> names;
  const refl::ServerReflectionResponse listed = ask(list);
  for (const auto& s : listed.list_services_response().service()) names.insert(s.name());
  // A superset is enough, because the server may list further services, such as the Interop test
  // service.
  EXPECT_THAT(names, testing::IsSupersetOf({"vornal.agent.v1.Agent", "vornal.user.v1.User",
                                            "arrow.flight.protocol.FlightService",
                                            "grpc.reflection.v1alpha.ServerReflection"}));

  refl::ServerReflectionRequest by_symbol;
  by_symbol.set_file_containing_symbol("vornal.user.v1.User");
  refl::ServerReflectionResponse resp = ask(by_symbol);
  ASSERT_TRUE(resp.has_file_descriptor_response());
  std::set<std::string> files;
  google::protobuf::FileDescriptorProto first;
  for (int i = 0; i < resp.file_descriptor_response().file_descriptor_proto_size(); ++i) {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(i)));
    // The file that declares the symbol must come first; its dependencies may follow in any order,
    // which is why the names are collected in a set.
    if (i == 0) first = file;
    files.insert(file.name());
  }
  EXPECT_EQ(first.name(), "vornal/user/v1/user_service.proto");
  EXPECT_EQ(first.dependency_size(), 31);
  // Equality fails both for a missing dependency and for an unrelated extra file. Repeated files
  // would vanish in the set, but the lookup by file name below compares the raw count with the
  // size of the set.
  EXPECT_EQ(files, Closure("vornal/user/v1/user_service.proto"));
  ASSERT_EQ(first.service_size(), 1);
  const google::protobuf::ServiceDescriptorProto& user = first.service(0);
  ASSERT_EQ(user.method_size(), 116);
  EXPECT_EQ(user.method(0).name(), "CreateAccount");
  EXPECT_EQ(user.method(115).name(), "UpdateTeam");
  // Fixes the streaming kind of all 116 methods: CreateFile alone streams from the client and
  // FindFile alone from the server.
  for (const auto& m : user.method()) {
    EXPECT_EQ(m.client_streaming(), m.name() == "CreateFile") << m.name();
    EXPECT_EQ(m.server_streaming(), m.name() == "FindFile") << m.name();
  }

  refl::ServerReflectionRequest by_name;
  by_name.set_file_by_filename("vornal/user/v1/user_service.proto");
  EXPECT_EQ(ask(by_name).file_descriptor_response().file_descriptor_proto_size(),
            static_cast<int>(files.size()));

  refl::ServerReflectionRequest unknown;
  unknown.set_file_containing_symbol("vornal.user.v1.Nothing");
  refl::ServerReflectionResponse error = ask(unknown);
  // 5 is NOT_FOUND. The error is an ordinary answer inside the stream, not the status of the call,
  // so the stream goes on and can still finish with OK below.
  EXPECT_EQ(error.error_response().error_code(), 5);
  EXPECT_EQ(error.original_request().file_containing_symbol(), "vornal.user.v1.Nothing");

  EXPECT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
}

INSTANTIATE_TEST_SUITE_P(Transports, GrpcppInterop,
                         testing::Values(Transport::kPlain, Transport::kTls),
                         [](const testing::TestParamInfo<Transport>& info) {
                           // Becomes the suffix of the test name, as in
                           // Transports/GrpcppInterop.Reflection/h2c, and may hold only letters,
                           // digits and underscores.
                           return info.param == Transport::kPlain ? "h2c" : "tls";
                         });

// ---- What no gRPC client sends: curl with hand-made bodies. ----

struct CurlResult {
  std::string http_code;
  std::string headers;  // response headers and trailers as curl dumps them
  std::string body;
};

// Runs curl through the shell and gathers status code, headers and body by way of files in a fresh
// directory. `args` is pasted into the command unescaped, so callers quote their own header
// values. The exit status of curl is not looked at: a failed transfer shows in the result.
CurlResult Curl(const std::string& args, const std::string& body = "") {
  // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/vornal-curl-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string body_file = std::string(dir) + "/body";
  const std::string head_file = std::string(dir) + "/head";
  const std::string out_file = std::string(dir) + "/out";
  // The temporary stream is closed at the end of this statement, so the whole body is on disk
  // before curl starts.
  std::ofstream(body_file, std::ios::binary) << body;
  // --data-binary sends the file byte for byte, which frames holding zeros and newlines need, and
  // makes the request a POST unless `args` says otherwise.
  const std::string cmd = "curl -s -o " + out_file + " -w '%{http_code}' --data-binary @" +
                          body_file + " -D " + head_file + " " + args;
  CurlResult result;
  // If the command cannot be started, http_code stays empty and the caller's comparison fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) result.http_code.append(buf, n);
    // Waits for curl to exit, so the header and body files are complete when they are read below.
    pclose(p);
  }
  std::ifstream head(head_file);
  result.headers.assign(std::istreambuf_iterator<char>(head), std::istreambuf_iterator<char>());
  std::ifstream out(out_file, std::ios::binary);
  result.body.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  std::remove(out_file.c_str());
  std::remove(body_file.c_str());
  std::remove(head_file.c_str());
  // rmdir removes only an empty directory, so the three files have to go first.
  rmdir(dir);
  return result;
}

// Puts the gRPC message prefix before `payload`: one flag byte, 1 for compressed, then the length
// as four bytes, highest first. A payload of 1000 bytes gets 00 00 00 03 e8. The flag is only
// written; compressing is up to the caller.
std::string Framed(const std::string& payload, char flag = 0) {
  std::string out(1, flag);
  const uint32_t n = payload.size();
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + payload;
}

TEST(CurlInterop, NonGrpcRequestsUnderGrpcPrefixes) {
  const std::string base = "http://127.0.0.1:" + std::to_string(TestServer::Get().plain_port());
  struct Case {
    const char* name;
    std::string args;
    const char* code;
  };
  // Paths of a gRPC service answer 400 to anything that is not a gRPC request, while a path
  // outside them gets the ordinary 404. curl speaks HTTP/1.1 to a plain http URL unless told to
  // use HTTP/2 directly, and -G turns the body into a query string and the method into GET.
  const Case cases[] = {
      {"HTTP/1.1 POST", "-H 'content-type: application/grpc' " + base + "/vornal.user.v1.User/Noop",
       "400"},
      {"h2 wrong content type",
       "--http2-prior-knowledge -H 'content-type: application/json' " + base +
           "/vornal.user.v1.User/Noop",
       "400"},
      {"h2 GET", "--http2-prior-knowledge -G " + base + "/vornal.agent.v1.Agent/Noop", "400"},
      {"reflection over HTTP/1.1",
       base + "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "400"},
      {"unknown path", "--http2-prior-knowledge " + base + "/nothing/here", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(c.args, "x").http_code, c.code);
  }
}

TEST(CurlInterop, BadFramesEndTheStreamWithTheProtocolsError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(TestServer::Get().plain_port()) +
                          "/vornal.grpctest.v1.Interop/Unary";
  const std::string grpc =
      "--http2-prior-knowledge -H 'content-type: application/grpc' "
      "-H 'te: trailers' -H 'authorization: Bearer " +
      std::string(TestServer::kApiKey) + "' ";
  InteropRequest wait;
  wait.set_wait_for_cancel(true);
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    const char* status;
  };
  // The truncated frame keeps 7 of 11 bytes: the prefix declares 6 bytes of payload and only "ab"
  // follows. The oversized one declares 0x7fffffff = 2147483647 bytes and sends none, so it must
  // be refused by its prefix alone. A grpc-timeout of 200m is 200 milliseconds. The codes are 13
  // INTERNAL, 8 RESOURCE_EXHAUSTED, 4 DEADLINE_EXCEEDED and 0 OK.
  const Case cases[] = {
      {"truncated frame", "", Framed("abcdef").substr(0, 7), "grpc-status: 13"},
      {"compressed flag without grpc-encoding", "", Framed("abc", 1), "grpc-status: 13"},
      {"declared length over the limit", "", Framed("").replace(1, 4, "\x7f\xff\xff\xff"),
       "grpc-status: 8"},
      {"server-side deadline", "-H 'grpc-timeout: 200m' ", Framed(wait.SerializeAsString()),
       "grpc-status: 4"},
      {"a good call afterwards", "", Framed(""), "grpc-status: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult r = Curl(grpc + c.headers + url, c.body);
    // Even a failed gRPC call is HTTP 200; its outcome is in grpc-status, which r.headers holds
    // whether it came as a header or as a trailer.
    EXPECT_EQ(r.http_code, "200");
    EXPECT_THAT(r.headers, testing::HasSubstr(c.status)) << r.headers;
  }
  // A gzip-compressed request is answered gzip-compressed.
  InteropRequest zip;
  zip.set_payload(std::string(1000, 'z'));
  std::string packed;
  ASSERT_TRUE(vornal::grpc::GzipCompress(zip.SerializeAsString(), &packed).ok());
  CurlResult r = Curl(grpc + "-H 'grpc-encoding: gzip' " + url, Framed(packed, 1));
  EXPECT_THAT(r.headers, testing::HasSubstr("grpc-encoding: gzip"));
  EXPECT_THAT(r.headers, testing::HasSubstr("grpc-status: 0"));
  // Ensures a full 5-byte prefix and some data before the flag is read and the prefix is cut off.
  ASSERT_GT(r.body.size(), 5u);
  EXPECT_EQ(r.body[0], 1);  // the compressed flag
  std::string plain;
  ASSERT_TRUE(
      vornal::grpc::GzipDecompress(std::string_view(r.body).substr(5), 1 << 20, &plain).ok());
  InteropResponse answer;
  ASSERT_TRUE(answer.ParseFromString(plain));
  EXPECT_EQ(answer.payload(), zip.payload());

  // The deadline was the server's own: nothing else cancelled that call.
  InteropService& service = TestServer::Get().interop();
  // Takes the count left by the "server-side deadline" case, and the next line takes its cause, so
  // neither reaches a later test.
  EXPECT_TRUE(service.WaitForWaitingCall(absl::ZeroDuration()));
  EXPECT_EQ(service.TakeCancelCause(absl::Seconds(5)).code(), absl::StatusCode::kDeadlineExceeded);
}

// Without its interceptors the server would run every method unchecked: start-up ends.
TEST(NewGrpcServerDeathTest, EmptyInterceptorsEndTheStartUp) {
  // The child process starts the test binary again instead of only forking, since a fork of a
  // process with running threads could inherit locks that nobody releases.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool unary;
    bool stream;
  };
  for (const Case& c : {Case{"no unary", false, true}, Case{"no stream", true, false},
                        Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    // Accepts every call, so a missing interceptor is the only thing that can make start-up fail.
    auto authorize =
        [](const vornal::grpc::CallContext& ctx) -> absl::StatusOr<vornal::grpc::CallContext> {
      return ctx.WithValue("currentUserID", std::string("u"));
    };
    // The block runs in a child process, which must exit with code 1 and print the given text to
    // stderr; the test process itself carries on to the next case.
    EXPECT_EXIT(
        {
          FakeUserServer user;
          FakeAgentServer agent;
          FakeFlightServer flight;
          http::Router router;
          sched::TimerThread timers;
          (void)vornal::grpc::newGrpcServer(
              c.unary ? vornal::grpc::AuthorizingUnaryInterceptor(authorize) : nullptr,
              c.stream ? vornal::grpc::AuthorizingStreamInterceptor(authorize) : nullptr, agent,
              user, flight, router, timers);
        },
        ::testing::ExitedWithCode(1), "needs both authorization interceptors");
  }
}

}  // namespace
}  // namespace vornal::grpctest
