#ifndef VORNAL_CMD_API_USERGRPCSERVER_USER_GRPC_SERVER_H_
#define VORNAL_CMD_API_USERGRPCSERVER_USER_GRPC_SERVER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/model/ssh_key.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/usergrpcserver/handler_support.h"
#include "cmd/api/usergrpcserver/unbuilt_operations.h"
#include "pkg/log/logger.h"
#include "vornal/user/v1/user_service.vornal.h"

namespace vornal::agentgrpcserver {
class AgentGrpcServer;
}  // namespace vornal::agentgrpcserver
namespace vornal::agentreconfig {
class AgentReconfigurer;
}  // namespace vornal::agentreconfig
namespace vornal::chassislocator {
class ChassisLocator;
class LookupMemo;
}  // namespace vornal::chassislocator
namespace vornal::devicelocator {
class DeviceLocator;
}  // namespace vornal::devicelocator
namespace vornal::email {
class Mailer;
}  // namespace vornal::email
namespace vornal::redis {
class Client;
}  // namespace vornal::redis
namespace vornal::stripeutil {
class StripeService;
}  // namespace vornal::stripeutil
namespace vornal::dao {
class ApiKeysDAO;
class ChassesDAO;
class ChassisTypesDAO;
class DevicesDAO;
class DeviceTypesDAO;
class FacilitiesDAO;
class FanProfilesDAO;
class FileGroupsDAO;
class FilesDAO;
class GroupsDAO;
class HatsDAO;
class HatTypesDAO;
class ImagesDAO;
class InvitesDAO;
class LambdasDAO;
class LambdaTriggerTypesDAO;
class LinkedAccountsDAO;
class NetbootProfilesDAO;
class PaymentMethodsDAO;
class PipelinesDAO;
class PlansDAO;
class RedfishComputerSystemsDAO;
class RolesDAO;
class ServiceInstancesDAO;
class ServicesDAO;
class SshKeysDAO;
class StateDAO;
class TagsDAO;
class TeamsDAO;
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::usergrpcserver {

class ReconfigurationQueue;

// The 37 components of the user service, in the order of their documented names
// (case-insensitive alphabetical). All are process-wide singletons that the service only
// borrows; `mailer` and `stripe_service` are null when mail or billing is not configured,
// `redis_client` is held for no operation.
struct Components {
  // Its TunnelSendRecv reaches agents from this process.
  agentgrpcserver::AgentGrpcServer& agent_grpc_server;
  const agentreconfig::AgentReconfigurer& agent_reconfigurer;
  dao::ApiKeysDAO& api_keys_dao;
  dao::ChassesDAO& chasses_dao;
  const chassislocator::ChassisLocator& chassis_locator;
  dao::ChassisTypesDAO& chassis_types_dao;
  const devicelocator::DeviceLocator& device_locator;
  dao::DevicesDAO& devices_dao;
  dao::DeviceTypesDAO& device_types_dao;
  dao::FacilitiesDAO& facilities_dao;
  dao::FanProfilesDAO& fan_profiles_dao;
  dao::FileGroupsDAO& file_groups_dao;
  dao::FilesDAO& files_dao;
  dao::GroupsDAO& groups_dao;
  dao::HatsDAO& hats_dao;
  dao::HatTypesDAO& hat_types_dao;
  dao::ImagesDAO& images_dao;
  dao::InvitesDAO& invites_dao;
  dao::LambdasDAO& lambdas_dao;
  dao::LambdaTriggerTypesDAO& lambda_trigger_types_dao;
  dao::LinkedAccountsDAO& linked_accounts_dao;
  email::Mailer* mailer;
  dao::NetbootProfilesDAO& netboot_profiles_dao;
  dao::PaymentMethodsDAO& payment_methods_dao;
  dao::PipelinesDAO& pipelines_dao;
  dao::PlansDAO& plans_dao;
  dao::RedfishComputerSystemsDAO& redfish_computer_systems_dao;
  redis::Client& redis_client;
  dao::RolesDAO& roles_dao;
  dao::ServiceInstancesDAO& service_instances_dao;
  dao::ServicesDAO& services_dao;
  dao::SshKeysDAO& ssh_keys_dao;
  dao::StateDAO& state_dao;
  stripeutil::StripeService* stripe_service;
  dao::TagsDAO& tags_dao;
  dao::TeamsDAO& teams_dao;
  dao::UsersDAO& users_dao;
};

// The texts of the validation tables, in order.
const std::vector<std::string>& ChassisTypes();
const std::vector<std::string>& EnvironmentalClasses();
const std::vector<std::string>& ThermalDirections();
const std::vector<std::string>& FanProfileSchemes();

// The one implementation of vornal.user.v1.User, also called in process by the REST endpoint,
// the Redfish facade and the metrics read side with the caller under "currentUserID" of the
// call context. Every operation follows one handler pattern (handler_support.h); device
// reconfigurations after its writes go through `queue`, never a task of their own.
//
// Thread-safety: read-only after construction, no lock; any number of calls run at once.
class UserGrpcServer : public user::v1::UserServer {
 public:
  UserGrpcServer(const Components& components, ReconfigurationQueue& queue);

  absl::StatusOr<user::v1::NoopResponse> Noop(grpc::CallContext& ctx,
                                              const user::v1::NoopRequest& request) override;
  // Logs its entry line and nothing else; the stop sequence does not call it.
  void Shutdown();

  // The findings on a chassis before it is created or updated (empty when valid); an error
  // only when a store lookup failed. A thermal direction "TopExhaust" is rewritten in place to
  // the stored "TopExhausted".
  ValidationResult ValidateChassis(model::Chassis& chassis) const;
  ValidationResult ValidateFacility(const model::Facility& facility) const;

  absl::StatusOr<user::v1::CreateChassisResponse> CreateChassis(
      grpc::CallContext& ctx, const user::v1::CreateChassisRequest& request) override;
  absl::StatusOr<user::v1::FindChassisResponse> FindChassis(
      grpc::CallContext& ctx, const user::v1::FindChassisRequest& request) override;
  absl::StatusOr<user::v1::FindChassesResponse> FindChasses(
      grpc::CallContext& ctx, const user::v1::FindChassesRequest& request) override;
  absl::StatusOr<user::v1::UpdateChassisResponse> UpdateChassis(
      grpc::CallContext& ctx, const user::v1::UpdateChassisRequest& request) override;
  absl::StatusOr<user::v1::DeleteChassisResponse> DeleteChassis(
      grpc::CallContext& ctx, const user::v1::DeleteChassisRequest& request) override;

  // The findings on a device before it is created (`post_new`) or updated, empty when valid;
  // an error only when a store lookup failed. A valid device has its MAC addresses lower-cased
  // in place. The REST endpoint calls it before it converts and creates or updates.
  ValidationResult ValidateDevice(model::Device& device, bool post_new) const;

  absl::StatusOr<user::v1::CreateDeviceResponse> CreateDevice(
      grpc::CallContext& ctx, const user::v1::CreateDeviceRequest& request) override;
  absl::StatusOr<user::v1::FindDeviceResponse> FindDevice(
      grpc::CallContext& ctx, const user::v1::FindDeviceRequest& request) override;
  absl::StatusOr<user::v1::FindDevicesResponse> FindDevices(
      grpc::CallContext& ctx, const user::v1::FindDevicesRequest& request) override;
  absl::StatusOr<user::v1::UpdateDeviceResponse> UpdateDevice(
      grpc::CallContext& ctx, const user::v1::UpdateDeviceRequest& request) override;
  absl::StatusOr<user::v1::DeleteDeviceResponse> DeleteDevice(
      grpc::CallContext& ctx, const user::v1::DeleteDeviceRequest& request) override;

  absl::StatusOr<user::v1::CreateFacilityResponse> CreateFacility(
      grpc::CallContext& ctx, const user::v1::CreateFacilityRequest& request) override;
  absl::StatusOr<user::v1::FindFacilityResponse> FindFacility(
      grpc::CallContext& ctx, const user::v1::FindFacilityRequest& request) override;
  absl::StatusOr<user::v1::FindFacilitiesResponse> FindFacilities(
      grpc::CallContext& ctx, const user::v1::FindFacilitiesRequest& request) override;
  absl::StatusOr<user::v1::UpdateFacilityResponse> UpdateFacility(
      grpc::CallContext& ctx, const user::v1::UpdateFacilityRequest& request) override;
  absl::StatusOr<user::v1::DeleteFacilityResponse> DeleteFacility(
      grpc::CallContext& ctx, const user::v1::DeleteFacilityRequest& request) override;

  // The findings on an identity record before it is created or updated (empty when valid);
  // an error only when a store lookup failed. ValidateSshKey completes the key: the
  // fingerprint of the first valid key of the authorized-keys text, and the name from its
  // comment when none is given. API keys and invites have no rules.
  ValidationResult ValidateApiKey(const model::ApiKey& api_key) const;
  ValidationResult ValidateSshKey(model::SshKey& ssh_key) const;
  ValidationResult ValidateTeam(const model::Team& team) const;
  ValidationResult ValidateGroup(const model::Group& group) const;
  ValidationResult ValidateInvite(const model::Invite& invite) const;

  absl::StatusOr<user::v1::CreateApiKeyResponse> CreateApiKey(
      grpc::CallContext& ctx, const user::v1::CreateApiKeyRequest& request) override;
  absl::StatusOr<user::v1::FindApiKeyResponse> FindApiKey(
      grpc::CallContext& ctx, const user::v1::FindApiKeyRequest& request) override;
  absl::StatusOr<user::v1::FindApiKeysResponse> FindApiKeys(
      grpc::CallContext& ctx, const user::v1::FindApiKeysRequest& request) override;
  absl::StatusOr<user::v1::DeleteApiKeyResponse> DeleteApiKey(
      grpc::CallContext& ctx, const user::v1::DeleteApiKeyRequest& request) override;

  absl::StatusOr<user::v1::CreateSshKeyResponse> CreateSshKey(
      grpc::CallContext& ctx, const user::v1::CreateSshKeyRequest& request) override;
  absl::StatusOr<user::v1::FindSshKeyResponse> FindSshKey(
      grpc::CallContext& ctx, const user::v1::FindSshKeyRequest& request) override;
  absl::StatusOr<user::v1::FindSshKeysResponse> FindSshKeys(
      grpc::CallContext& ctx, const user::v1::FindSshKeysRequest& request) override;
  absl::StatusOr<user::v1::DeleteSshKeyResponse> DeleteSshKey(
      grpc::CallContext& ctx, const user::v1::DeleteSshKeyRequest& request) override;

  absl::StatusOr<user::v1::CreateTeamResponse> CreateTeam(
      grpc::CallContext& ctx, const user::v1::CreateTeamRequest& request) override;
  absl::StatusOr<user::v1::FindTeamResponse> FindTeam(
      grpc::CallContext& ctx, const user::v1::FindTeamRequest& request) override;
  absl::StatusOr<user::v1::FindTeamsResponse> FindTeams(
      grpc::CallContext& ctx, const user::v1::FindTeamsRequest& request) override;
  absl::StatusOr<user::v1::UpdateTeamResponse> UpdateTeam(
      grpc::CallContext& ctx, const user::v1::UpdateTeamRequest& request) override;
  absl::StatusOr<user::v1::DeleteTeamResponse> DeleteTeam(
      grpc::CallContext& ctx, const user::v1::DeleteTeamRequest& request) override;

  absl::StatusOr<user::v1::CreateGroupResponse> CreateGroup(
      grpc::CallContext& ctx, const user::v1::CreateGroupRequest& request) override;
  absl::StatusOr<user::v1::FindGroupResponse> FindGroup(
      grpc::CallContext& ctx, const user::v1::FindGroupRequest& request) override;
  absl::StatusOr<user::v1::FindGroupsResponse> FindGroups(
      grpc::CallContext& ctx, const user::v1::FindGroupsRequest& request) override;
  absl::StatusOr<user::v1::UpdateGroupResponse> UpdateGroup(
      grpc::CallContext& ctx, const user::v1::UpdateGroupRequest& request) override;
  absl::StatusOr<user::v1::DeleteGroupResponse> DeleteGroup(
      grpc::CallContext& ctx, const user::v1::DeleteGroupRequest& request) override;

  absl::StatusOr<user::v1::CreateInviteResponse> CreateInvite(
      grpc::CallContext& ctx, const user::v1::CreateInviteRequest& request) override;
  absl::StatusOr<user::v1::DeleteInviteResponse> DeleteInvite(
      grpc::CallContext& ctx, const user::v1::DeleteInviteRequest& request) override;
  // In process only (the REST endpoint): the service has no method for them.
  absl::StatusOr<user::v1::FindInviteResponse> FindInvite(
      grpc::CallContext& ctx, const user::v1::FindInviteRequest& request);
  absl::StatusOr<user::v1::FindInvitesResponse> FindInvites(
      grpc::CallContext& ctx, const user::v1::FindInvitesRequest& request);
  // The caller's card check before a payment method is created or updated: the caller's first
  // card becomes the default. Never findings; an error only when the store lookup failed.
  ValidationResult ValidatePaymentMethod(model::PaymentMethod& record,
                                         const std::string& caller) const;

  absl::StatusOr<user::v1::CreatePaymentMethodResponse> CreatePaymentMethod(
      grpc::CallContext& ctx, const user::v1::CreatePaymentMethodRequest& request) override;
  absl::StatusOr<user::v1::DeletePaymentMethodResponse> DeletePaymentMethod(
      grpc::CallContext& ctx, const user::v1::DeletePaymentMethodRequest& request) override;
  absl::StatusOr<user::v1::FindPaymentMethodResponse> FindPaymentMethod(
      grpc::CallContext& ctx, const user::v1::FindPaymentMethodRequest& request) override;
  absl::StatusOr<user::v1::FindPaymentMethodsResponse> FindPaymentMethods(
      grpc::CallContext& ctx, const user::v1::FindPaymentMethodsRequest& request) override;
  absl::StatusOr<user::v1::UpdatePaymentMethodResponse> UpdatePaymentMethod(
      grpc::CallContext& ctx, const user::v1::UpdatePaymentMethodRequest& request) override;

  // The findings on a fan profile before it is created or updated (empty when valid); never
  // an error. The REST endpoint calls it before it creates or updates.
  ValidationResult ValidateFanProfile(const model::FanProfile& fan_profile) const;

  absl::StatusOr<user::v1::CreateFanProfileResponse> CreateFanProfile(
      grpc::CallContext& ctx, const user::v1::CreateFanProfileRequest& request) override;
  absl::StatusOr<user::v1::FindFanProfileResponse> FindFanProfile(
      grpc::CallContext& ctx, const user::v1::FindFanProfileRequest& request) override;
  absl::StatusOr<user::v1::FindFanProfilesResponse> FindFanProfiles(
      grpc::CallContext& ctx, const user::v1::FindFanProfilesRequest& request) override;
  absl::StatusOr<user::v1::UpdateFanProfileResponse> UpdateFanProfile(
      grpc::CallContext& ctx, const user::v1::UpdateFanProfileRequest& request) override;
  absl::StatusOr<user::v1::DeleteFanProfileResponse> DeleteFanProfile(
      grpc::CallContext& ctx, const user::v1::DeleteFanProfileRequest& request) override;

  // The findings on a HAT before it is created or updated (empty when valid); an error only
  // when reading its device failed. The REST endpoint calls it before it creates or updates.
  ValidationResult ValidateHat(const model::Hat& hat) const;

  absl::StatusOr<user::v1::CreateHatResponse> CreateHat(
      grpc::CallContext& ctx, const user::v1::CreateHatRequest& request) override;
  absl::StatusOr<user::v1::FindHatResponse> FindHat(
      grpc::CallContext& ctx, const user::v1::FindHatRequest& request) override;
  absl::StatusOr<user::v1::FindHatsResponse> FindHats(
      grpc::CallContext& ctx, const user::v1::FindHatsRequest& request) override;
  absl::StatusOr<user::v1::UpdateHatResponse> UpdateHat(
      grpc::CallContext& ctx, const user::v1::UpdateHatRequest& request) override;
  absl::StatusOr<user::v1::DeleteHatResponse> DeleteHat(
      grpc::CallContext& ctx, const user::v1::DeleteHatRequest& request) override;

  absl::Status CreateFile(user::v1::User_CreateFileServer& stream) override;
  absl::Status FindFile(const user::v1::FindFileRequest& request,
                        user::v1::User_FindFileServer& stream) override;

#define VORNAL_DECLARE_UNBUILT_USER_OPERATION(Name)                     \
  absl::StatusOr<user::v1::Name##Response> Name(grpc::CallContext& ctx, \
                                                const user::v1::Name##Request& request) override;
  VORNAL_UNBUILT_USER_UNARY_OPERATIONS(VORNAL_DECLARE_UNBUILT_USER_OPERATION)
#undef VORNAL_DECLARE_UNBUILT_USER_OPERATION

 private:
  struct Ancestry {
    std::vector<std::string> chasses;
    std::vector<std::string> facilities;
  };

  chassislocator::LookupMemo NewMemo() const;

  // The chassis list first, then the facility list; each failure is logged here.
  absl::StatusOr<Ancestry> findChassisAncestry(const model::Chassis& chassis,
                                               chassislocator::LookupMemo& memo) const;
  absl::StatusOr<bool> canReadChassis(const std::string& user_id, const model::Chassis& chassis,
                                      chassislocator::LookupMemo& memo) const;
  absl::StatusOr<bool> canWriteChassis(const std::string& user_id, const model::Chassis& chassis,
                                       chassislocator::LookupMemo& memo) const;
  absl::StatusOr<bool> canWriteFacility(grpc::CallContext& ctx, const std::string& user_id,
                                        const model::Facility& facility,
                                        chassislocator::LookupMemo& memo) const;
  absl::StatusOr<bool> canReadFacility(grpc::CallContext& ctx, const std::string& user_id,
                                       const model::Facility& facility,
                                       chassislocator::LookupMemo& memo) const;

  // The chassis list first, then the facility list of a device; each failure is logged here.
  absl::StatusOr<Ancestry> findDeviceAncestry(const model::Device& device,
                                              chassislocator::LookupMemo& memo) const;
  absl::StatusOr<bool> canWriteDevice(const std::string& user_id, const model::Device& device,
                                      chassislocator::LookupMemo& memo) const;
  absl::StatusOr<bool> canReadDevice(const std::string& user_id, const model::Device& device,
                                     chassislocator::LookupMemo& memo) const;
  // Whether a device other than `device` holds one of its MAC addresses (in either case); on an
  // update the device's own addresses never count.
  absl::StatusOr<bool> MacAddrsHeldElsewhere(const model::Device& device, bool post_new) const;
  // The links a device write newly makes, each writable by the caller: chassis, HAT, fan and
  // netboot profile, owning group and team. `stored` is null on create.
  absl::Status CheckDeviceLinks(const std::string& caller, const model::Device& device,
                                const model::Device* stored,
                                chassislocator::LookupMemo& memo) const;

  // The links a chassis write newly makes, each writable by the caller: child and parent
  // chassis, facility, owning group and team. `stored` is null on create.
  absl::Status CheckChassisLinks(grpc::CallContext& ctx, const std::string& caller,
                                 const model::Chassis& chassis, const model::Chassis* stored,
                                 chassislocator::LookupMemo& memo) const;
  absl::Status CheckFacilityLinks(grpc::CallContext& ctx, const std::string& caller,
                                  const model::Facility& facility, const model::Facility* stored,
                                  chassislocator::LookupMemo& memo) const;

  // A parent group that a group write newly names must be writable by the caller (storing the
  // group adds it to the parent's children). `stored` is null on create.
  absl::Status CheckGroupParentLink(const std::string& caller, const model::Group& group,
                                    const model::Group* stored) const;

  // Loads each device by identifier into `changed`, in order, leaving out those that the caller
  // may not read and those that fail to load, to be checked or to convert (each logged), as
  // create and update side-load them.
  void SideLoadChangedDevices(const std::string& caller, const std::vector<std::string>& ids,
                              std::string_view convert_text,
                              google::protobuf::RepeatedPtrField<user::v1::Device>& changed,
                              chassislocator::LookupMemo& memo) const;

  // The chassis of `chassis_ids` (one list query), their chassis types (each once) and the
  // facilities of `facility_ids`, in order, each only when the caller may read it, as the
  // related records of a find; a record that fails to load, to be checked or to convert is
  // logged and left out.
  void SideLoadPlaces(grpc::CallContext& ctx, const std::string& caller,
                      const std::vector<std::string>& chassis_ids,
                      const std::vector<std::string>& facility_ids,
                      chassislocator::LookupMemo& memo,
                      google::protobuf::RepeatedPtrField<user::v1::Chassis>& chasses_out,
                      google::protobuf::RepeatedPtrField<user::v1::ChassisType>& types_out,
                      google::protobuf::RepeatedPtrField<user::v1::Facility>& facilities_out) const;

  // ValidateFanProfile's findings, with one more per threshold that `speeds_too_high` marks
  // (the request asked for a speed the record cannot hold), in threshold order.
  ValidationResult FanProfileFindings(const model::FanProfile& fan_profile,
                                      const std::vector<bool>& speeds_too_high) const;
  // OK when the caller may write the device that a HAT is being fitted to; otherwise the
  // refusal (PermissionDenied, or Internal when the device could not be read or checked).
  absl::Status CheckHatDevice(const std::string& caller, const std::string& device_id) const;
  // `device` as a HAT operation answers it, when the caller may read it and it converts (a
  // conversion error is logged as `convert_text`).
  std::optional<user::v1::Device> ChangedDeviceMessage(const std::string& caller,
                                                       const model::Device& device,
                                                       std::string_view convert_text) const;

  const Components c_;
  ReconfigurationQueue& queue_;
  const log::Logger logger_;
};

std::unique_ptr<UserGrpcServer> NewUserGrpcServer(const Components& components,
                                                  ReconfigurationQueue& queue);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_USER_GRPC_SERVER_H_
