#ifndef VORNAL_TESTS_GRPC_FAKE_SERVICES_H_
#define VORNAL_TESTS_GRPC_FAKE_SERVICES_H_

// Implementations of the three API services for the gRPC layer's tests: every operation
// answers Unimplemented except Noop, which answers as the real services do.

#include <atomic>

#include "arrow/flight/Flight.vornal.h"
#include "vornal/agent/v1/agent_service.vornal.h"
#include "vornal/user/v1/user_service.vornal.h"

namespace vornal::grpctest {

// Declares one unary User operation that answers Unimplemented.
#define VORNAL_FAKE_USER_UNARY(Name)                                                       \
  absl::StatusOr<user::v1::Name##Response> Name(grpc::CallContext&,                        \
                                                const user::v1::Name##Request&) override { \
    return absl::UnimplementedError("fake: " #Name);                                       \
  }

// The methods written out by hand are Noop, which has to succeed and count, and the two streaming
// operations, whose signatures do not fit the macro. A new unary operation needs only one more
// macro line, provided its messages follow the NameRequest and NameResponse pattern.
class FakeUserServer : public user::v1::UserServer {
 public:
  // Calls that reached Noop (so passed the interceptor).
  std::atomic<int> noop_calls{0};

  // Takes no notice of the context or the request, so a failed call points to something in front
  // of this method. A test can compare noop_calls before and after a call: if it stays the same,
  // the call was turned away earlier.
  absl::StatusOr<user::v1::NoopResponse> Noop(grpc::CallContext&,
                                              const user::v1::NoopRequest&) override {
    // Calls may run on several threads at once, and the atomic add loses none of them. Relaxed
    // order is enough for a plain count, but it does not make other data visible to the thread
    // that reads it. The count goes up before the response is returned.
    noop_calls.fetch_add(1, std::memory_order_relaxed);
    return user::v1::NoopResponse();
  }
  // Has only the stream as its parameter, since the request messages would be read from it. It
  // returns before reading any of them.
  absl::Status CreateFile(user::v1::User_CreateFileServer&) override {
    return absl::UnimplementedError("fake: CreateFile");
  }
  // Receives the single request directly and would write its responses to the stream. The client
  // sees the error without a first message.
  absl::Status FindFile(const user::v1::FindFileRequest&, user::v1::User_FindFileServer&) override {
    return absl::UnimplementedError("fake: FindFile");
  }
  // Each line expands to a full method, so no semicolon follows. For example, FindTag takes a
  // FindTagRequest, returns a StatusOr of FindTagResponse and fails with "fake: FindTag". Because
  // of the override in the macro, a misspelled name, or one whose signature differs in the base
  // class, does not compile.
  VORNAL_FAKE_USER_UNARY(CreateAccount)
  VORNAL_FAKE_USER_UNARY(CreateApiKey)
  VORNAL_FAKE_USER_UNARY(CreateChassis)
  VORNAL_FAKE_USER_UNARY(CreateDevice)
  VORNAL_FAKE_USER_UNARY(CreateFacility)
  VORNAL_FAKE_USER_UNARY(CreateFanProfile)
  VORNAL_FAKE_USER_UNARY(CreateFileGroup)
  VORNAL_FAKE_USER_UNARY(CreateGroup)
  VORNAL_FAKE_USER_UNARY(CreateHat)
  VORNAL_FAKE_USER_UNARY(CreateImage)
  VORNAL_FAKE_USER_UNARY(CreateInvite)
  VORNAL_FAKE_USER_UNARY(CreateLambda)
  VORNAL_FAKE_USER_UNARY(CreateLinkedAccount)
  VORNAL_FAKE_USER_UNARY(CreateNetbootProfile)
  VORNAL_FAKE_USER_UNARY(CreatePaymentMethod)
  VORNAL_FAKE_USER_UNARY(CreatePipeline)
  VORNAL_FAKE_USER_UNARY(CreateServiceInstance)
  VORNAL_FAKE_USER_UNARY(CreateSshKey)
  VORNAL_FAKE_USER_UNARY(CreateTeam)
  VORNAL_FAKE_USER_UNARY(DeleteApiKey)
  VORNAL_FAKE_USER_UNARY(DeleteChassis)
  VORNAL_FAKE_USER_UNARY(DeleteDevice)
  VORNAL_FAKE_USER_UNARY(DeleteFacility)
  VORNAL_FAKE_USER_UNARY(DeleteFanProfile)
  VORNAL_FAKE_USER_UNARY(DeleteFileGroup)
  VORNAL_FAKE_USER_UNARY(DeleteGroup)
  VORNAL_FAKE_USER_UNARY(DeleteHat)
  VORNAL_FAKE_USER_UNARY(DeleteImage)
  VORNAL_FAKE_USER_UNARY(DeleteInvite)
  VORNAL_FAKE_USER_UNARY(DeleteLambda)
  VORNAL_FAKE_USER_UNARY(DeleteLinkedAccount)
  VORNAL_FAKE_USER_UNARY(DeleteNetbootProfile)
  VORNAL_FAKE_USER_UNARY(DeletePaymentMethod)
  VORNAL_FAKE_USER_UNARY(DeletePipeline)
  VORNAL_FAKE_USER_UNARY(DeleteServiceInstance)
  VORNAL_FAKE_USER_UNARY(DeleteSshKey)
  VORNAL_FAKE_USER_UNARY(DeleteTeam)
  VORNAL_FAKE_USER_UNARY(FindAccount)
  VORNAL_FAKE_USER_UNARY(FindApiKey)
  VORNAL_FAKE_USER_UNARY(FindChassis)
  VORNAL_FAKE_USER_UNARY(FindChassisType)
  VORNAL_FAKE_USER_UNARY(FindDevice)
  VORNAL_FAKE_USER_UNARY(FindDeviceType)
  VORNAL_FAKE_USER_UNARY(FindFacility)
  VORNAL_FAKE_USER_UNARY(FindFanProfile)
  VORNAL_FAKE_USER_UNARY(FindFileGroup)
  VORNAL_FAKE_USER_UNARY(FindFileInfo)
  VORNAL_FAKE_USER_UNARY(FindGroup)
  VORNAL_FAKE_USER_UNARY(FindHat)
  VORNAL_FAKE_USER_UNARY(FindHatType)
  VORNAL_FAKE_USER_UNARY(FindImage)
  VORNAL_FAKE_USER_UNARY(FindLambda)
  VORNAL_FAKE_USER_UNARY(FindLambdaTriggerType)
  VORNAL_FAKE_USER_UNARY(FindLinkedAccount)
  VORNAL_FAKE_USER_UNARY(FindNetbootProfile)
  VORNAL_FAKE_USER_UNARY(FindPaymentMethod)
  VORNAL_FAKE_USER_UNARY(FindPipeline)
  VORNAL_FAKE_USER_UNARY(FindPlan)
  VORNAL_FAKE_USER_UNARY(FindRole)
  VORNAL_FAKE_USER_UNARY(FindService)
  VORNAL_FAKE_USER_UNARY(FindServiceInstance)
  VORNAL_FAKE_USER_UNARY(FindSshKey)
  VORNAL_FAKE_USER_UNARY(FindTag)
  VORNAL_FAKE_USER_UNARY(FindTeam)
  VORNAL_FAKE_USER_UNARY(FindApiKeys)
  VORNAL_FAKE_USER_UNARY(FindChasses)
  VORNAL_FAKE_USER_UNARY(FindChassisTypes)
  VORNAL_FAKE_USER_UNARY(FindDevices)
  VORNAL_FAKE_USER_UNARY(FindDeviceTypes)
  VORNAL_FAKE_USER_UNARY(FindFacilities)
  VORNAL_FAKE_USER_UNARY(FindFanProfiles)
  VORNAL_FAKE_USER_UNARY(FindFileGroups)
  VORNAL_FAKE_USER_UNARY(FindGroups)
  VORNAL_FAKE_USER_UNARY(FindHats)
  VORNAL_FAKE_USER_UNARY(FindHatTypes)
  VORNAL_FAKE_USER_UNARY(FindImages)
  VORNAL_FAKE_USER_UNARY(FindLambdas)
  VORNAL_FAKE_USER_UNARY(FindLambdaTriggerTypes)
  VORNAL_FAKE_USER_UNARY(FindLinkedAccounts)
  VORNAL_FAKE_USER_UNARY(FindNetbootProfiles)
  VORNAL_FAKE_USER_UNARY(FindPaymentMethods)
  VORNAL_FAKE_USER_UNARY(FindPipelines)
  VORNAL_FAKE_USER_UNARY(FindPlans)
  VORNAL_FAKE_USER_UNARY(FindRoles)
  VORNAL_FAKE_USER_UNARY(FindServiceInstances)
  VORNAL_FAKE_USER_UNARY(FindServices)
  VORNAL_FAKE_USER_UNARY(FindSshKeys)
  VORNAL_FAKE_USER_UNARY(FindTags)
  VORNAL_FAKE_USER_UNARY(FindTeams)
  VORNAL_FAKE_USER_UNARY(I2cFindBusses)
  VORNAL_FAKE_USER_UNARY(I2cFindComponents)
  VORNAL_FAKE_USER_UNARY(Import)
  VORNAL_FAKE_USER_UNARY(RedfishFindChasses)
  VORNAL_FAKE_USER_UNARY(RedfishFindSystems)
  VORNAL_FAKE_USER_UNARY(RedfishResetSystem)
  VORNAL_FAKE_USER_UNARY(RedfishSetChassisAssetTag)
  VORNAL_FAKE_USER_UNARY(RedfishSetSystemAssetTag)
  VORNAL_FAKE_USER_UNARY(RedfishSetSystemIndicatorLED)
  VORNAL_FAKE_USER_UNARY(UpdateChassis)
  VORNAL_FAKE_USER_UNARY(UpdateDevice)
  VORNAL_FAKE_USER_UNARY(UpdateFacility)
  VORNAL_FAKE_USER_UNARY(UpdateFanProfile)
  VORNAL_FAKE_USER_UNARY(UpdateFileGroup)
  VORNAL_FAKE_USER_UNARY(UpdateGroup)
  VORNAL_FAKE_USER_UNARY(UpdateHat)
  VORNAL_FAKE_USER_UNARY(UpdateImage)
  VORNAL_FAKE_USER_UNARY(UpdateLambda)
  VORNAL_FAKE_USER_UNARY(UpdateLinkedAccount)
  VORNAL_FAKE_USER_UNARY(UpdateNetbootProfile)
  VORNAL_FAKE_USER_UNARY(UpdatePaymentMethod)
  VORNAL_FAKE_USER_UNARY(UpdatePipeline)
  VORNAL_FAKE_USER_UNARY(UpdateServiceInstance)
  VORNAL_FAKE_USER_UNARY(UpdateTeam)
};

#undef VORNAL_FAKE_USER_UNARY

// Holds no data, so one instance can serve many calls at the same time. Unary operations take a
// call context and return a StatusOr, while the streaming ones take a stream object and return
// only a status.
class FakeAgentServer : public agent::v1::AgentServer {
 public:
  // Reports its error through the StatusOr, which then holds no response; callers must check it
  // before reading a value.
  absl::StatusOr<agent::v1::CheckResponse> Check(grpc::CallContext&,
                                                 const agent::v1::CheckRequest&) override;
  absl::StatusOr<agent::v1::Config> GetConfig(grpc::CallContext&,
                                              const agent::v1::GetConfigRequest&) override;
  // Takes the same request type as Check, but as a streaming operation it gets a stream instead of
  // a call context.
  absl::Status GetConfigStream(const agent::v1::CheckRequest&,
                               agent::v1::Agent_GetConfigStreamServer&) override;
  absl::StatusOr<agent::v1::GetFileContentsResponse> GetFileContents(
      grpc::CallContext&, const agent::v1::GetFileContentsRequest&) override;
  absl::StatusOr<agent::v1::GetFileInfoResponse> GetFileInfo(
      grpc::CallContext&, const agent::v1::GetFileInfoRequest&) override;
  // The one operation of this class that succeeds, which makes it the one to use when a test needs
  // an agent call to get through.
  absl::StatusOr<agent::v1::AckResponse> Noop(grpc::CallContext&,
                                              const agent::v1::NoopRequest&) override;
  absl::StatusOr<agent::v1::StartupResponse> Startup(grpc::CallContext&,
                                                     const agent::v1::StartupRequest&) override;
  // Shares its response type with Noop and UpdateAgentAction, but returns an error, so the type
  // alone does not tell which calls succeed.
  absl::StatusOr<agent::v1::AckResponse> StoreMetrics(
      grpc::CallContext&, const agent::v1::StoreMetricsRequest&) override;
  absl::StatusOr<agent::v1::StoreRedfishComputerSystemResponse> StoreRedfishComputerSystem(
      grpc::CallContext&, const agent::v1::StoreRedfishComputerSystemRequest&) override;
  // Gets no separate request, because both directions run over the stream. The call ends as soon
  // as the method returns, so this fake cannot keep a tunnel open.
  absl::Status Tunnel(agent::v1::Agent_TunnelServer&) override;
  absl::StatusOr<agent::v1::AckResponse> UpdateAgentAction(
      grpc::CallContext&, const agent::v1::UpdateAgentActionRequest&) override;
};

// Has no operation that succeeds, so a test that needs a successful call has to use one of the
// other two fakes. The two aliases shorten the signatures here and in the method definitions.
class FakeFlightServer : public arrow::flight::protocol::FlightServiceServer {
 public:
  using Criteria = arrow::flight::protocol::Criteria;
  using FlightDescriptor = arrow::flight::protocol::FlightDescriptor;

  // Like DoPut and DoExchange, it takes only a stream, through which the client's messages would
  // arrive.
  absl::Status Handshake(arrow::flight::protocol::FlightService_HandshakeServer&) override;
  absl::Status ListFlights(const Criteria&,
                           arrow::flight::protocol::FlightService_ListFlightsServer&) override;
  // Unary like GetSchema, and both take a descriptor. The other operations of this class stream in
  // at least one direction.
  absl::StatusOr<arrow::flight::protocol::FlightInfo> GetFlightInfo(
      grpc::CallContext&, const FlightDescriptor&) override;
  absl::StatusOr<arrow::flight::protocol::SchemaResult> GetSchema(grpc::CallContext&,
                                                                  const FlightDescriptor&) override;
  // Streams towards the client only: the ticket comes in as an ordinary argument, and the stream
  // would carry the data.
  absl::Status DoGet(const arrow::flight::protocol::Ticket&,
                     arrow::flight::protocol::FlightService_DoGetServer&) override;
  absl::Status DoPut(arrow::flight::protocol::FlightService_DoPutServer&) override;
  absl::Status DoExchange(arrow::flight::protocol::FlightService_DoExchangeServer&) override;
  absl::Status DoAction(const arrow::flight::protocol::Action&,
                        arrow::flight::protocol::FlightService_DoActionServer&) override;
  // Takes a message without content, because the generated signature still needs a request
  // argument.
  absl::Status ListActions(const arrow::flight::protocol::Empty&,
                           arrow::flight::protocol::FlightService_ListActionsServer&) override;
};

}  // namespace vornal::grpctest

#endif  // VORNAL_TESTS_GRPC_FAKE_SERVICES_H_
