// The plugin's output for every service, compiled: method tables that match the schemas,
// and handlers that dispatch in the fixed order (decode, then interceptor, then the
// implementation; one request before a server stream; nothing before client and bidi
// streams).
#include <deque>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "arrow/flight/Flight.vornal.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "grpc/reflection/v1alpha/reflection.vornal.h"
#include "gtest/gtest.h"
#include "internal/grpc/service_desc.h"
#include "vornal/agent/v1/agent_service.vornal.h"
#include "vornal/user/v1/user_service.vornal.h"

namespace vornal {
namespace {

namespace pb = ::google::protobuf;
namespace agent = ::vornal::agent::v1;
namespace user = ::vornal::user::v1;
using ::testing::ElementsAreArray;
using vornal::grpc::CallContext;
using vornal::grpc::UnaryResult;

// The User service's RPCs in declaration order: U unary, C client stream, S server stream.
#define VORNAL_USER_RPCS(U, C, S)                                                                      \
  U(CreateAccount)                                                                                     \
  U(CreateApiKey) U(CreateChassis) U(CreateDevice) U(CreateFacility) U(CreateFanProfile) C(            \
      CreateFile) U(CreateFileGroup) U(CreateGroup) U(CreateHat) U(CreateImage) U(CreateInvite)        \
      U(CreateLambda) U(CreateLinkedAccount) U(CreateNetbootProfile) U(CreatePaymentMethod) U(         \
          CreatePipeline) U(CreateServiceInstance) U(CreateSshKey) U(CreateTeam) U(DeleteApiKey)       \
          U(DeleteChassis) U(DeleteDevice) U(DeleteFacility) U(DeleteFanProfile) U(                    \
              DeleteFileGroup) U(DeleteGroup) U(DeleteHat) U(DeleteImage) U(DeleteInvite)              \
              U(DeleteLambda) U(DeleteLinkedAccount) U(DeleteNetbootProfile) U(                        \
                  DeletePaymentMethod) U(DeletePipeline) U(DeleteServiceInstance) U(DeleteSshKey)      \
                  U(DeleteTeam) U(FindAccount) U(FindApiKey) U(FindChassis) U(FindChassisType) U(      \
                      FindDevice) U(FindDeviceType) U(FindFacility) U(FindFanProfile) S(FindFile)      \
                      U(FindFileGroup) U(FindFileInfo) U(FindGroup) U(FindHat) U(FindHatType) U(       \
                          FindImage) U(FindLambda) U(FindLambdaTriggerType) U(FindLinkedAccount)       \
                          U(FindNetbootProfile) U(FindPaymentMethod) U(FindPipeline) U(                \
                              FindPlan) U(FindRole) U(FindService) U(FindServiceInstance)              \
                              U(FindSshKey) U(FindTag) U(FindTeam) U(FindApiKeys) U(                   \
                                  FindChasses) U(FindChassisTypes) U(FindDevices)                      \
                                  U(FindDeviceTypes) U(FindFacilities) U(FindFanProfiles) U(           \
                                      FindFileGroups) U(FindGroups) U(FindHats) U(FindHatTypes)        \
                                      U(FindImages) U(FindLambdas) U(FindLambdaTriggerTypes) U(        \
                                          FindLinkedAccounts) U(FindNetbootProfiles)                   \
                                          U(FindPaymentMethods) U(FindPipelines) U(FindPlans) U(       \
                                              FindRoles) U(FindServiceInstances) U(FindServices)       \
                                              U(FindSshKeys) U(FindTags) U(FindTeams) U(               \
                                                  I2cFindBusses) U(I2cFindComponents) U(Import)        \
                                                  U(Noop) U(RedfishFindChasses) U(                     \
                                                      RedfishFindSystems) U(RedfishResetSystem)        \
                                                      U(RedfishSetChassisAssetTag) U(                  \
                                                          RedfishSetSystemAssetTag)                    \
                                                          U(RedfishSetSystemIndicatorLED) U(           \
                                                              UpdateChassis) U(UpdateDevice)           \
                                                              U(UpdateFacility) U(                     \
                                                                  UpdateFanProfile) U(UpdateFileGroup) \
                                                                  U(UpdateGroup) U(UpdateHat) U(       \
                                                                      UpdateImage) U(UpdateLambda)     \
                                                                      U(UpdateLinkedAccount) U(        \
                                                                          UpdateNetbootProfile)        \
                                                                          U(UpdatePaymentMethod) U(    \
                                                                              UpdatePipeline)          \
                                                                              U(UpdateServiceInstance) \
                                                                                  U(UpdateTeam)

// A call's server stream in memory: receives from a queue of encoded messages, records
// what is sent.
class FakeStream : public vornal::grpc::ServerStream {
 public:
  // Each queue entry is the wire form of one message, handed out front to back by RecvMsg. An
  // empty queue stands for a client that closed without sending anything.
  explicit FakeStream(std::deque<std::string> incoming) : incoming_(std::move(incoming)) {}

  CallContext& Context() override { return ctx_; }
  // Header and trailer calls are accepted and dropped, so a test cannot observe metadata through
  // this stream.
  absl::Status SetHeader(const vornal::grpc::Metadata&) override { return absl::OkStatus(); }
  absl::Status SendHeader(const vornal::grpc::Metadata&) override { return absl::OkStatus(); }
  void SetTrailer(const vornal::grpc::Metadata&) override {}
  // Records a message as its full type name, a space and its one-line debug text, so a single
  // string comparison checks both the type and the contents of what was sent.
  absl::Status SendMsg(const pb::Message& msg) override {
    sent_.push_back(msg.GetTypeName() + " " + msg.ShortDebugString());
    return absl::OkStatus();
  }
  absl::Status RecvMsg(pb::Message* msg) override {
    // Counted before the queue is looked at, so a receive that meets the end of the stream or
    // undecodable bytes counts as well.
    ++receives_;
    msg->Clear();
    // An exhausted queue keeps answering end of stream on further calls. The message was cleared
    // above, so the caller does not see fields left from an earlier receive.
    if (incoming_.empty()) return vornal::grpc::EndOfStream();
    // The bytes are moved out before pop_front destroys the entry. The entry is consumed even if
    // parsing then fails.
    std::string wire = std::move(incoming_.front());
    incoming_.pop_front();
    if (!msg->ParseFromString(wire)) return absl::InternalError("undecodable");
    return absl::OkStatus();
  }

  // Number of RecvMsg calls, not of messages: two queued messages read until the end give 3.
  int receives() const { return receives_; }
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  CallContext ctx_;
  std::deque<std::string> incoming_;
  std::vector<std::string> sent_;
  int receives_ = 0;
};

// Implementation behind the dispatch tests. Check, GetConfigStream and Tunnel record what reached
// them, Noop answers with an empty message, and the remaining operations return Unimplemented.
// They still have to be present, since a class that leaves a pure-virtual operation open cannot be
// instantiated; `override` also makes the compiler compare each signature with the generated
// interface.
class FakeAgent : public agent::AgentServer {
 public:
  absl::StatusOr<agent::CheckResponse> Check(CallContext& ctx,
                                             const agent::CheckRequest& request) override {
    // Counted before check_status is consulted, so a call that ends in an error still shows that
    // the implementation was reached.
    ++checks;
    seen_agent_id = request.agent_id();
    // A null result means the context yielded no such value and is recorded as an empty string.
    // The interceptor test supplies the value through WithValue under the same key.
    const std::string* caller = ctx.ValueAs<std::string>("caller");
    seen_caller = caller == nullptr ? "" : *caller;
    // Only a non-OK status may be turned into a StatusOr, hence the test first. A
    // default-constructed check_status is OK and falls through to the response.
    if (!check_status.ok()) return check_status;
    agent::CheckResponse response;
    response.set_config_id("config-of-" + request.agent_id());
    return response;
  }
  absl::StatusOr<agent::Config> GetConfig(CallContext&, const agent::GetConfigRequest&) override {
    return absl::UnimplementedError("GetConfig");
  }
  absl::Status GetConfigStream(const agent::CheckRequest& request,
                               agent::Agent_GetConfigStreamServer& stream) override {
    // Read before anything else, so it tells how many receives the generated handler made before
    // calling in. The count comes from the FakeStream itself, so stream_under_test must point to
    // the stream that was given to the handler.
    receives_at_start = stream_under_test->receives();
    seen_agent_id = request.agent_id();
    agent::Config config;
    config.set_agent_id(request.agent_id());
    return stream.Send(config);
  }
  absl::StatusOr<agent::GetFileContentsResponse> GetFileContents(
      CallContext&, const agent::GetFileContentsRequest&) override {
    return absl::UnimplementedError("GetFileContents");
  }
  absl::StatusOr<agent::GetFileInfoResponse> GetFileInfo(
      CallContext&, const agent::GetFileInfoRequest&) override {
    return absl::UnimplementedError("GetFileInfo");
  }
  absl::StatusOr<agent::AckResponse> Noop(CallContext&, const agent::NoopRequest&) override {
    return agent::AckResponse();
  }
  absl::StatusOr<agent::StartupResponse> Startup(CallContext&,
                                                 const agent::StartupRequest&) override {
    return absl::UnimplementedError("Startup");
  }
  absl::StatusOr<agent::AckResponse> StoreMetrics(CallContext&,
                                                  const agent::StoreMetricsRequest&) override {
    return absl::UnimplementedError("StoreMetrics");
  }
  absl::StatusOr<agent::StoreRedfishComputerSystemResponse> StoreRedfishComputerSystem(
      CallContext&, const agent::StoreRedfishComputerSystemRequest&) override {
    return absl::UnimplementedError("StoreRedfishComputerSystem");
  }
  // Answers each incoming message with one response until the client's side ends. The end of the
  // stream is the normal way out and becomes OK; another receive error, or a failed send, is
  // returned unchanged.
  absl::Status Tunnel(agent::Agent_TunnelServer& stream) override {
    receives_at_start = stream_under_test->receives();
    for (;;) {
      absl::StatusOr<agent::TunnelAgentToServer> in = stream.Recv();
      if (!in.ok())
        return vornal::grpc::IsEndOfStream(in.status()) ? absl::OkStatus() : in.status();
      agent::TunnelServerToAgent out;
      // Echoes the request's id so that the test can pair the answer with its request: id 17 comes
      // back as response_to_id 17.
      out.set_response_to_id(in->id());
      // Calling the mutable accessor marks the empty submessage as present, which is why it
      // appears as "noop_response { }" in the recorded text.
      out.mutable_noop_response();
      if (absl::Status sent = stream.Send(out); !sent.ok()) return sent;
    }
  }
  absl::StatusOr<agent::AckResponse> UpdateAgentAction(
      CallContext&, const agent::UpdateAgentActionRequest&) override {
    return absl::UnimplementedError("UpdateAgentAction");
  }

  // Not owned. Set it before dispatching GetConfigStream or Tunnel, which dereference it, and set
  // it again for each new stream.
  FakeStream* stream_under_test = nullptr;
  absl::Status check_status;
  int checks = 0;
  // Starts at -1 so that "implementation not reached" differs from 0, "reached before any
  // receive".
  int receives_at_start = -1;
  std::string seen_agent_id;
  std::string seen_caller;
};

// Defines one unary operation that fails with its own name as the message. The request and
// response types are formed by pasting, so an RPC fits the list only if its messages are called
// <name>Request and <name>Response.
#define VORNAL_FAKE_UNARY(name)                                                                  \
  absl::StatusOr<user::name##Response> name(CallContext&, const user::name##Request&) override { \
    return absl::UnimplementedError(#name);                                                      \
  }
// Expands to nothing; passed for the kinds of RPC that an expansion of the list should skip.
#define VORNAL_NONE(name)

// Unary operations come from the RPC list, while the two streaming ones are written out below
// because their signatures differ and the tests look at their behaviour.
class FakeUser : public user::UserServer {
 public:
  // Ties the list to the schema at compile time: a unary RPC missing from the list leaves the
  // class abstract, and a listed name that the interface lacks has nothing to override.
  VORNAL_USER_RPCS(VORNAL_FAKE_UNARY, VORNAL_NONE, VORNAL_NONE)

  absl::Status CreateFile(user::User_CreateFileServer& stream) override {
    receives_at_start = stream_under_test->receives();
    for (;;) {
      absl::StatusOr<user::CreateFileRequest> chunk = stream.Recv();
      // End of stream means the upload is complete and leads to the single response below. Other
      // errors are returned without sending one. Only received messages reach the counter, so two
      // queued requests give chunks == 2 although Recv runs three times.
      if (!chunk.ok()) {
        if (!vornal::grpc::IsEndOfStream(chunk.status())) return chunk.status();
        break;
      }
      ++chunks;
    }
    return stream.SendAndClose(user::CreateFileResponse());
  }
  absl::Status FindFile(const user::FindFileRequest&, user::User_FindFileServer& stream) override {
    // Taken before the send, as in the agent's server stream; the test expects 1, the request that
    // the handler has already received.
    receives_at_start = stream_under_test->receives();
    return stream.Send(user::FindFileResponse());
  }

  FakeStream* stream_under_test = nullptr;
  int receives_at_start = -1;
  int chunks = 0;
};

// Flattens a description into "<name> <kind>" rows, the unary methods first and then the streams,
// each group in its stored order. Expected lists have to follow that grouping rather than the
// plain declaration order of the schema.
std::vector<std::string> Table(const vornal::grpc::ServiceDesc& desc) {
  std::vector<std::string> rows;
  for (const vornal::grpc::MethodDesc& m : desc.methods) {
    rows.push_back(std::string(m.method_name) + " unary");
  }
  for (const vornal::grpc::StreamDesc& s : desc.streams) {
    // Both flags must be tested before client_streams alone, or a bidi stream would be reported as
    // a client stream. Whatever has no client side is labelled a server stream.
    rows.push_back(std::string(s.stream_name) + (s.client_streams && s.server_streams ? " bidi"
                                                 : s.client_streams ? " client stream"
                                                                    : " server stream"));
  }
  return rows;
}

TEST(ServiceTablesTest, UserAndAgentListEveryMethodWithItsKind) {
// Each row macro ends in a comma, so an expansion of the RPC list forms the elements of a braced
// initializer.
#define VORNAL_ROW_U(name) #name " unary",
#define VORNAL_ROW_NONE(name)
#define VORNAL_ROW_C(name) #name " client stream",
#define VORNAL_ROW_S(name) #name " server stream",
  // The list is expanded twice because Table puts streams last: the first pass yields the unary
  // rows, the second the two streams. A single pass would leave CreateFile between
  // CreateFanProfile and CreateFileGroup, and the ordered comparison would fail.
  std::vector<std::string> user_rows = {
      VORNAL_USER_RPCS(VORNAL_ROW_U, VORNAL_ROW_NONE, VORNAL_ROW_NONE)
          VORNAL_USER_RPCS(VORNAL_ROW_NONE, VORNAL_ROW_C, VORNAL_ROW_S)};
  // Guards the list itself: 114 unary rows plus CreateFile and FindFile. After adding or removing
  // an RPC, change this number and, for a unary one, the method count below.
  ASSERT_EQ(user_rows.size(), 116u);
  EXPECT_EQ(user::User_ServiceDesc.service_name, "vornal.user.v1.User");
  EXPECT_EQ(user::User_ServiceDesc.metadata, "vornal/user/v1/user_service.proto");
  EXPECT_EQ(user::User_ServiceDesc.methods.size(), 114u);
  EXPECT_THAT(Table(user::User_ServiceDesc), ElementsAreArray(user_rows));

  EXPECT_EQ(agent::Agent_ServiceDesc.service_name, "vornal.agent.v1.Agent");
  EXPECT_EQ(agent::Agent_ServiceDesc.metadata, "vornal/agent/v1/agent_service.proto");
  // The order matters here: nine unary rows, then the two streams, although GetConfigStream and
  // Tunnel would sort among the unary names.
  EXPECT_THAT(
      Table(agent::Agent_ServiceDesc),
      ElementsAreArray({"Check unary", "GetConfig unary", "GetFileContents unary",
                        "GetFileInfo unary", "Noop unary", "Startup unary", "StoreMetrics unary",
                        "StoreRedfishComputerSystem unary", "UpdateAgentAction unary",
                        "GetConfigStream server stream", "Tunnel bidi"}));
}

// Derives the expected rows from the descriptors compiled into the binary instead of from a
// handwritten list, so the services checked here follow schema changes without edits to this test.
TEST(ServiceTablesTest, EveryTableMatchesItsSchema) {
  for (const vornal::grpc::ServiceDesc* desc :
       {&user::User_ServiceDesc, &agent::Agent_ServiceDesc,
        &arrow::flight::protocol::FlightService_ServiceDesc,
        &::grpc::reflection::v1alpha::ServerReflection_ServiceDesc}) {
    // Names the service in each failure reported from this iteration, since the assertions are
    // shared by all of them.
    SCOPED_TRACE(std::string(desc->service_name));
    const pb::ServiceDescriptor* service =
        pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(desc->service_name));
    // A fatal assertion returns from the test body, which prevents the null dereference below but
    // also skips the services that come later in the loop.
    ASSERT_NE(service, nullptr);
    // The description's metadata is the path of the schema file as the descriptor knows it, for
    // example "vornal/user/v1/user_service.proto".
    EXPECT_EQ(desc->metadata, service->file()->name());
    std::vector<std::string> unary;
    std::vector<std::string> streams;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor& m = *service->method(i);
      // Methods are split into two groups in one walk, which keeps declaration order inside each
      // group. In the else branch at least one side streams, so the final label can only mean a
      // server stream.
      if (!m.client_streaming() && !m.server_streaming()) {
        unary.push_back(m.name() + " unary");
      } else {
        streams.push_back(m.name() + (m.client_streaming() && m.server_streaming() ? " bidi"
                                      : m.client_streaming() ? " client stream"
                                                             : " server stream"));
      }
      EXPECT_NE(m.name(), "");
    }
    std::vector<std::string> expected = unary;
    expected.insert(expected.end(), streams.begin(), streams.end());
    EXPECT_THAT(Table(*desc), ElementsAreArray(expected));
    // The row comparison covers names and kinds only, so the handlers are checked separately for
    // being set.
    for (const vornal::grpc::MethodDesc& m : desc->methods) EXPECT_NE(m.handler, nullptr);
    for (const vornal::grpc::StreamDesc& s : desc->streams) EXPECT_NE(s.handler, nullptr);
  }
}

// Keeps the address of each description instead of a copy, which lets the test check identity with
// the generated object. The description must therefore outlive the registrar.
class RecordingRegistrar : public vornal::grpc::ServiceRegistrar {
 public:
  void RegisterService(const vornal::grpc::ServiceDesc& desc, void* impl) override {
    registered.push_back({&desc, impl});
  }
  std::vector<std::pair<const vornal::grpc::ServiceDesc*, void*>> registered;
};

TEST(ServiceTablesTest, RegisterHandsTheDescriptionAndTheInterface) {
  RecordingRegistrar registrar;
  FakeAgent agent_impl;
  FakeUser user_impl;
  agent::RegisterAgentServer(registrar, &agent_impl);
  user::RegisterUserServer(registrar, &user_impl);
  ASSERT_EQ(registrar.registered.size(), 2u);
  EXPECT_EQ(registrar.registered[0].first, &agent::Agent_ServiceDesc);
  // The registrar receives a void*, which carries no type, so the address has to be that of the
  // interface. The cast to AgentServer* before comparing states this explicitly, since a base
  // subobject may in general lie at another address than the whole object.
  EXPECT_EQ(registrar.registered[0].second, static_cast<agent::AgentServer*>(&agent_impl));
  EXPECT_EQ(registrar.registered[1].first, &user::User_ServiceDesc);
  EXPECT_EQ(registrar.registered[1].second, static_cast<user::UserServer*>(&user_impl));
}

// Linear search by name that returns a reference into the description. On a miss it records a
// non-fatal failure, as gtest's fatal assertions cannot be used in a function that returns a
// value, and hands back the first entry so that the caller still has a valid reference. The table
// must not be empty in that case.
const vornal::grpc::MethodDesc& Method(const vornal::grpc::ServiceDesc& desc,
                                       std::string_view name) {
  for (const vornal::grpc::MethodDesc& m : desc.methods) {
    if (m.method_name == name) return m;
  }
  ADD_FAILURE() << "no method " << name;
  return desc.methods.front();
}

// Counterpart of Method for the stream table, with the same fallback to the first entry after a
// recorded failure.
const vornal::grpc::StreamDesc& Stream(const vornal::grpc::ServiceDesc& desc,
                                       std::string_view name) {
  for (const vornal::grpc::StreamDesc& s : desc.streams) {
    if (s.stream_name == name) return s;
  }
  ADD_FAILURE() << "no stream " << name;
  return desc.streams.front();
}

std::string CheckRequestWire(const std::string& agent_id) {
  agent::CheckRequest request;
  request.set_agent_id(agent_id);
  return request.SerializeAsString();
}

// Runs the generated Check handler without a transport. gtest builds a new fixture for every test,
// so the counters start at zero each time.
class UnaryDispatchTest : public ::testing::Test {
 protected:
  // Plays the transport's part: it supplies the bytes through a decode callback and leaves it to
  // the handler when to call it. A null interceptor means there is none.
  UnaryResult Call(const std::string& wire,
                   const vornal::grpc::UnaryServerInterceptor* interceptor) {
    auto decode = [this, &wire](pb::Message* request) -> absl::Status {
      // Counted before parsing, so a failed decode is visible too.
      ++decodes_;
      if (!request->ParseFromString(wire)) return absl::InternalError("grpc: failed to unmarshal");
      return absl::OkStatus();
    };
    return Method(agent::Agent_ServiceDesc, "Check")
        .handler(&impl_as_interface_, ctx_, decode, interceptor);
  }

  FakeAgent impl_;
  // Handlers are given the address of the interface, as RegisterAgentServer passes it on, not that
  // of the concrete fake. Declared after impl_ because members are initialised in declaration
  // order.
  agent::AgentServer& impl_as_interface_ = impl_;
  CallContext ctx_;
  int decodes_ = 0;
};

TEST_F(UnaryDispatchTest, WithoutInterceptorCallsTheImplementation) {
  // "No interceptor" has two forms, a null pointer and a pointer to an empty function object, and
  // the handler must call the implementation directly for both. The cast below gives the two list
  // elements one type, without which the braced list could not be deduced.
  const vornal::grpc::UnaryServerInterceptor empty;
  for (const vornal::grpc::UnaryServerInterceptor* interceptor :
       {static_cast<const vornal::grpc::UnaryServerInterceptor*>(nullptr), &empty}) {
    UnaryResult result = Call(CheckRequestWire("a1"), interceptor);
    ASSERT_TRUE(result.ok()) << result.status();
    // The result is held as a generic message, so its type is checked by name before the cast down
    // to CheckResponse.
    EXPECT_EQ((*result)->GetTypeName(), "vornal.agent.v1.CheckResponse");
    EXPECT_EQ(static_cast<const agent::CheckResponse&>(**result).config_id(), "config-of-a1");
  }
  // One call for each of the two forms above.
  EXPECT_EQ(impl_.checks, 2);

  impl_.check_status = absl::NotFoundError("no device");
  // An error from the implementation has to come back with its code and message unchanged.
  EXPECT_EQ(Call(CheckRequestWire("a1"), nullptr).status(), absl::NotFoundError("no device"));
}

TEST_F(UnaryDispatchTest, DecodingComesBeforeTheInterceptor) {
  int intercepted = 0;
  // Would answer Unauthenticated if it ran, so the status alone already shows whether decoding or
  // interception came first.
  const vornal::grpc::UnaryServerInterceptor interceptor =
      [&intercepted](CallContext&, const pb::Message&, const vornal::grpc::UnaryServerInfo&,
                     const vornal::grpc::UnaryHandler&) -> UnaryResult {
    ++intercepted;
    return absl::UnauthenticatedError("no credentials");
  };
  // The literal is split because "a" and "b" are hex digits and would otherwise be read as part of
  // the \x05 escape. The explicit length covers all four bytes: the second announces five bytes of
  // content, but only two follow, so parsing fails.
  UnaryResult result = Call(std::string("\x0a\x05"
                                        "ab",
                                        4),
                            &interceptor);  // truncated
  // Same text as in the fixture's decode callback, so the handler must pass the decoder's error
  // through untouched.
  EXPECT_EQ(result.status(), absl::InternalError("grpc: failed to unmarshal"));
  EXPECT_EQ(decodes_, 1);
  EXPECT_EQ(intercepted, 0);
  EXPECT_EQ(impl_.checks, 0);
}

TEST_F(UnaryDispatchTest, InterceptorSeesTheDecodedRequestAndMayRefuse) {
  std::string seen_method;
  std::string seen_agent_id;
  void* seen_server = nullptr;
  // Returns without calling its handler argument, which is how an interceptor stops a call; the
  // implementation must then not run, hence checks == 0 below.
  const vornal::grpc::UnaryServerInterceptor refuse =
      [&](CallContext&, const pb::Message& request, const vornal::grpc::UnaryServerInfo& info,
          const vornal::grpc::UnaryHandler&) -> UnaryResult {
    seen_method = std::string(info.full_method);
    seen_server = info.server;
    seen_agent_id = static_cast<const agent::CheckRequest&>(request).agent_id();
    return absl::PermissionDeniedError("refused");
  };
  EXPECT_EQ(Call(CheckRequestWire("a7"), &refuse).status(), absl::PermissionDeniedError("refused"));
  // The full method name is a slash, the qualified service name, another slash and the method
  // name.
  EXPECT_EQ(seen_method, "/vornal.agent.v1.Agent/Check");
  EXPECT_EQ(seen_server, static_cast<void*>(&impl_as_interface_));
  EXPECT_EQ(seen_agent_id, "a7");
  EXPECT_EQ(impl_.checks, 0);
}

TEST_F(UnaryDispatchTest, InterceptorChoosesTheContextAndTheHandlerChecksTheType) {
  const vornal::grpc::UnaryServerInterceptor enrich =
      [](CallContext& ctx, const pb::Message& request, const vornal::grpc::UnaryServerInfo&,
         const vornal::grpc::UnaryHandler& handler) -> UnaryResult {
    // Derives a new context and passes that one on, so the implementation must see what the
    // interceptor chose and not the context the call began with. The value is an explicit
    // std::string because Check asks for it with ValueAs<std::string>; a bare literal would be a
    // char pointer.
    CallContext with_caller = ctx.WithValue("caller", std::string("user-1"));
    return handler(with_caller, request);
  };
  UnaryResult result = Call(CheckRequestWire("a2"), &enrich);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(impl_.seen_caller, "user-1");
  EXPECT_EQ(impl_.seen_agent_id, "a2");

  // An interceptor can pass on any message, as the handler takes the generic base type. A
  // NoopRequest given to Check must be refused with Internal before it is treated as a
  // CheckRequest.
  const vornal::grpc::UnaryServerInterceptor wrong_type =
      [](CallContext& ctx, const pb::Message&, const vornal::grpc::UnaryServerInfo&,
         const vornal::grpc::UnaryHandler& handler) -> UnaryResult {
    return handler(ctx, agent::NoopRequest());
  };
  EXPECT_EQ(Call(CheckRequestWire("a3"), &wrong_type).status().code(), absl::StatusCode::kInternal);
  // Still 1 from the enriched call: the mistyped request did not reach the implementation.
  EXPECT_EQ(impl_.checks, 1);
}

TEST(StreamDispatchTest, ServerStreamReceivesExactlyOneRequestFirst) {
  FakeAgent impl;
  agent::AgentServer& iface = impl;
  {
    // The second message is there to be left alone. Had the handler read ahead, receives() would
    // be 2.
    FakeStream stream({CheckRequestWire("a9"), CheckRequestWire("ignored")});
    impl.stream_under_test = &stream;
    ASSERT_TRUE(Stream(agent::Agent_ServiceDesc, "GetConfigStream").handler(&iface, stream).ok());
    // 1 at entry shows that the request was received before the call; the same count afterwards
    // shows that nothing more was read.
    EXPECT_EQ(impl.receives_at_start, 1);
    EXPECT_EQ(stream.receives(), 1);
    EXPECT_EQ(impl.seen_agent_id, "a9");
    EXPECT_THAT(stream.sent(), ElementsAreArray({"vornal.agent.v1.Config agent_id: \"a9\""}));
  }
  {
    // The client closes without a request: the implementation is never reached.
    FakeStream stream({});
    // The earlier stream ended with its block, so the pointer must be renewed; the marker is reset
    // because the previous call left it at 1.
    impl.stream_under_test = &stream;
    impl.receives_at_start = -1;
    // The end of stream met while fetching the request is returned as the handler's own status,
    // not turned into OK.
    EXPECT_TRUE(vornal::grpc::IsEndOfStream(
        Stream(agent::Agent_ServiceDesc, "GetConfigStream").handler(&iface, stream)));
    EXPECT_EQ(impl.receives_at_start, -1);
  }
  {
    FakeUser user_impl;
    user::UserServer& user_iface = user_impl;
    // A request with no fields set is still one queue entry, so it is received as a message and
    // not mistaken for the end of the stream.
    FakeStream stream({user::FindFileRequest().SerializeAsString()});
    user_impl.stream_under_test = &stream;
    ASSERT_TRUE(Stream(user::User_ServiceDesc, "FindFile").handler(&user_iface, stream).ok());
    EXPECT_EQ(user_impl.receives_at_start, 1);
  }
}

TEST(StreamDispatchTest, ClientAndBidiStreamsReceiveNothingFirst) {
  FakeUser user_impl;
  user::UserServer& user_iface = user_impl;
  FakeStream upload({user::CreateFileRequest().SerializeAsString(),
                     user::CreateFileRequest().SerializeAsString()});
  user_impl.stream_under_test = &upload;
  ASSERT_TRUE(Stream(user::User_ServiceDesc, "CreateFile").handler(&user_iface, upload).ok());
  // 0 at entry: reading is left entirely to the implementation, which then takes both uploads
  // itself.
  EXPECT_EQ(user_impl.receives_at_start, 0);
  EXPECT_EQ(user_impl.chunks, 2);
  // However many chunks arrive, a client stream is answered with one message, sent by
  // SendAndClose.
  EXPECT_EQ(upload.sent().size(), 1u);

  FakeAgent impl;
  agent::AgentServer& iface = impl;
  agent::TunnelAgentToServer heartbeat;
  heartbeat.set_id(17);
  heartbeat.mutable_noop_request();
  // One message, then the end: Tunnel answers it, meets the end of stream on its second receive
  // and returns OK.
  FakeStream tunnel({heartbeat.SerializeAsString()});
  impl.stream_under_test = &tunnel;
  ASSERT_TRUE(Stream(agent::Agent_ServiceDesc, "Tunnel").handler(&iface, tunnel).ok());
  EXPECT_EQ(impl.receives_at_start, 0);
  // The type name in front comes from FakeStream::SendMsg, the rest is the message's debug text,
  // with 17 carried over from the heartbeat's id.
  EXPECT_THAT(tunnel.sent(),
              ElementsAreArray(
                  {"vornal.agent.v1.TunnelServerToAgent response_to_id: 17 noop_response { }"}));
}

}  // namespace
}  // namespace vornal
