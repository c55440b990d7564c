#ifndef VORNAL_CMD_API_USERGRPCSERVER_USER_GRPC_SERVER_H_
#define VORNAL_CMD_API_USERGRPCSERVER_USER_GRPC_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/image.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/model/payment_method.h"
#include "cmd/api/storage/model/pipeline.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/model/ssh_key.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/usergrpcserver/file_access.h"
#include "cmd/api/usergrpcserver/handler_support.h"
#include "pkg/log/logger.h"
#include "pkg/lua/limits.h"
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
class MailQueue;
}  // namespace vornal::email
namespace vornal::redis {
class Client;
class RedisLock;
}  // namespace vornal::redis
namespace vornal::stripeutil {
class StripeService;
}  // namespace vornal::stripeutil
namespace vornal::dao {
class ApiKeysDAO;
class ChassesDAO;
class ChassisTypesDAO;
class ConfigsDAO;
class DevicesDAO;
class DeviceTypesDAO;
class EmailConfirmationTokensDAO;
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

// The 38 components of the user service, in the order of their documented names
// (case-insensitive alphabetical). All are process-wide singletons that the service only
// borrows; `mailer` and `stripe_service` are null when mail or billing is not configured.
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
  // The confirmation links' single-use tokens.
  dao::EmailConfirmationTokensDAO& email_confirmation_tokens_dao;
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
  // Holds the locks of service-instance quotas.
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

  // Beside those: the configurations, whose listed files their devices' readers may read.
  dao::ConfigsDAO& configs_dao;
  // The largest upload CreateFile takes, in bytes (the file store's cap).
  std::uint64_t max_file_bytes = 0xFFFFFFFFu;
  // The process's outgoing mail queue over `mailer`: with it the registration e-mails are
  // queued and their deliveries logged as they end; null: sent before the answer.
  email::MailQueue* mail_queue = nullptr;
  // Calls of one user that reach the payment provider in a minute (see TakePaymentCall);
  // 0: no bound.
  std::int64_t payment_calls_per_user_per_min = 0;
};

// The texts of the validation tables, in order.
const std::vector<std::string>& ChassisTypes();
const std::vector<std::string>& EnvironmentalClasses();
const std::vector<std::string>& ThermalDirections();
const std::vector<std::string>& FanProfileSchemes();

// What ValidateServiceInstance found: the findings (empty when valid) and the records it
// loaded, the plan when the instance names one that exists and the service when that exists.
struct ServiceInstanceValidation {
  std::vector<jsonapi::ErrorObject> errors;
  std::optional<model::Service> service;
  std::optional<model::Plan> plan;
};

// A request's context value (a std::string): the lambda script its REST route checked already
// with the same caller, so that CreateLambda and UpdateLambda do not run that check again. Set
// only in process: a remote caller has no way to attach context values.
inline constexpr char kCheckedLambdaScriptKey[] = "checkedLambdaScript";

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

  // An upload written to the store as its chunks come (at most the cap of
  // Components::max_file_bytes, then ResourceExhausted), stored once per contents: contents already
  // stored (length, MD5 and SHA-256 agreeing) are answered with the stored file, to whose uploaders
  // the caller is added.
  absl::Status CreateFile(user::v1::User_CreateFileServer& stream) override;
  // Writes the file in chunks of 1,000,000 bytes to `stream`, which the gRPC layer or an
  // in-process caller (the REST download) implements; its Context() carries the caller. A file
  // that the caller may not read is answered as a missing one.
  absl::Status FindFile(const user::v1::FindFileRequest& request,
                        user::v1::User_FindFileServer& stream) override;
  absl::StatusOr<user::v1::FindFileInfoResponse> FindFileInfo(
      grpc::CallContext& ctx, const user::v1::FindFileInfoRequest& request) override;

  // The findings on a provisioning record before it is created or updated (empty when valid);
  // an error only when a file lookup failed (file groups; the others check the name alone).
  ValidationResult ValidateFileGroup(const model::FileGroup& file_group) const;
  ValidationResult ValidateImage(const model::Image& image) const;
  ValidationResult ValidateNetbootProfile(const model::NetbootProfile& netboot_profile) const;
  // Never fails.
  std::vector<jsonapi::ErrorObject> ValidatePipeline(const model::Pipeline& pipeline) const;

  absl::StatusOr<user::v1::CreateFileGroupResponse> CreateFileGroup(
      grpc::CallContext& ctx, const user::v1::CreateFileGroupRequest& request) override;
  absl::StatusOr<user::v1::FindFileGroupResponse> FindFileGroup(
      grpc::CallContext& ctx, const user::v1::FindFileGroupRequest& request) override;
  absl::StatusOr<user::v1::FindFileGroupsResponse> FindFileGroups(
      grpc::CallContext& ctx, const user::v1::FindFileGroupsRequest& request) override;
  absl::StatusOr<user::v1::UpdateFileGroupResponse> UpdateFileGroup(
      grpc::CallContext& ctx, const user::v1::UpdateFileGroupRequest& request) override;
  absl::StatusOr<user::v1::DeleteFileGroupResponse> DeleteFileGroup(
      grpc::CallContext& ctx, const user::v1::DeleteFileGroupRequest& request) override;

  absl::StatusOr<user::v1::CreateImageResponse> CreateImage(
      grpc::CallContext& ctx, const user::v1::CreateImageRequest& request) override;
  absl::StatusOr<user::v1::FindImageResponse> FindImage(
      grpc::CallContext& ctx, const user::v1::FindImageRequest& request) override;
  absl::StatusOr<user::v1::FindImagesResponse> FindImages(
      grpc::CallContext& ctx, const user::v1::FindImagesRequest& request) override;
  absl::StatusOr<user::v1::UpdateImageResponse> UpdateImage(
      grpc::CallContext& ctx, const user::v1::UpdateImageRequest& request) override;
  absl::StatusOr<user::v1::DeleteImageResponse> DeleteImage(
      grpc::CallContext& ctx, const user::v1::DeleteImageRequest& request) override;

  absl::StatusOr<user::v1::CreateNetbootProfileResponse> CreateNetbootProfile(
      grpc::CallContext& ctx, const user::v1::CreateNetbootProfileRequest& request) override;
  absl::StatusOr<user::v1::FindNetbootProfileResponse> FindNetbootProfile(
      grpc::CallContext& ctx, const user::v1::FindNetbootProfileRequest& request) override;
  absl::StatusOr<user::v1::FindNetbootProfilesResponse> FindNetbootProfiles(
      grpc::CallContext& ctx, const user::v1::FindNetbootProfilesRequest& request) override;
  absl::StatusOr<user::v1::UpdateNetbootProfileResponse> UpdateNetbootProfile(
      grpc::CallContext& ctx, const user::v1::UpdateNetbootProfileRequest& request) override;
  absl::StatusOr<user::v1::DeleteNetbootProfileResponse> DeleteNetbootProfile(
      grpc::CallContext& ctx, const user::v1::DeleteNetbootProfileRequest& request) override;

  absl::StatusOr<user::v1::CreatePipelineResponse> CreatePipeline(
      grpc::CallContext& ctx, const user::v1::CreatePipelineRequest& request) override;
  absl::StatusOr<user::v1::FindPipelineResponse> FindPipeline(
      grpc::CallContext& ctx, const user::v1::FindPipelineRequest& request) override;
  absl::StatusOr<user::v1::FindPipelinesResponse> FindPipelines(
      grpc::CallContext& ctx, const user::v1::FindPipelinesRequest& request) override;
  absl::StatusOr<user::v1::UpdatePipelineResponse> UpdatePipeline(
      grpc::CallContext& ctx, const user::v1::UpdatePipelineRequest& request) override;
  absl::StatusOr<user::v1::DeletePipelineResponse> DeletePipeline(
      grpc::CallContext& ctx, const user::v1::DeletePipelineRequest& request) override;

  // The RPCs spell I2C in lower case; they call the methods below.
  absl::StatusOr<user::v1::I2cFindBussesResponse> I2cFindBusses(
      grpc::CallContext& ctx, const user::v1::I2cFindBussesRequest& request) override;
  absl::StatusOr<user::v1::I2cFindComponentsResponse> I2cFindComponents(
      grpc::CallContext& ctx, const user::v1::I2cFindComponentsRequest& request) override;
  // The device's agent lists its I2C adapters, or the component addresses answering on one bus,
  // through the tunnel; the caller must be able to write the device. Blocks up to a heartbeat
  // period.
  absl::StatusOr<user::v1::I2cFindBussesResponse> I2CFindBusses(
      grpc::CallContext& ctx, const user::v1::I2cFindBussesRequest& request);
  absl::StatusOr<user::v1::I2cFindComponentsResponse> I2CFindComponents(
      grpc::CallContext& ctx, const user::v1::I2cFindComponentsRequest& request);

  // Readable chassis and devices in Redfish terms, systems completed from their agents' last
  // computer-system reports; also called in process by the Redfish facade.
  absl::StatusOr<user::v1::RedfishFindChassesResponse> RedfishFindChasses(
      grpc::CallContext& ctx, const user::v1::RedfishFindChassesRequest& request) override;
  absl::StatusOr<user::v1::RedfishFindSystemsResponse> RedfishFindSystems(
      grpc::CallContext& ctx, const user::v1::RedfishFindSystemsRequest& request) override;
  // Sends the reset to the node's agent, or for power off and on to a neighbouring node of its
  // cluster blade; blocks up to a heartbeat period per agent asked.
  absl::StatusOr<user::v1::RedfishResetSystemResponse> RedfishResetSystem(
      grpc::CallContext& ctx, const user::v1::RedfishResetSystemRequest& request) override;
  absl::StatusOr<user::v1::RedfishSetChassisAssetTagResponse> RedfishSetChassisAssetTag(
      grpc::CallContext& ctx, const user::v1::RedfishSetChassisAssetTagRequest& request) override;
  absl::StatusOr<user::v1::RedfishSetSystemAssetTagResponse> RedfishSetSystemAssetTag(
      grpc::CallContext& ctx, const user::v1::RedfishSetSystemAssetTagRequest& request) override;
  // Stores the LED setting and reconfigures the device before it answers.
  absl::StatusOr<user::v1::RedfishSetSystemIndicatorLEDResponse> RedfishSetSystemIndicatorLED(
      grpc::CallContext& ctx,
      const user::v1::RedfishSetSystemIndicatorLEDRequest& request) override;
  // The findings on an account before it is registered (empty when valid); never an error.
  // The REST sign-up calls it too.
  ValidationResult ValidateUser(const model::User& user) const;
  // Whether `caller` may read `account`: their own, or one sharing a team or, failing that, a
  // group with the caller's stored record. Loading the caller's record may fail (ErrNotFound
  // included): that is the check's error.
  absl::StatusOr<bool> canReadUser(const std::string& caller, const model::User& account) const;

  absl::StatusOr<user::v1::CreateAccountResponse> CreateAccount(
      grpc::CallContext& ctx, const user::v1::CreateAccountRequest& request) override;
  absl::StatusOr<user::v1::FindAccountResponse> FindAccount(
      grpc::CallContext& ctx, const user::v1::FindAccountRequest& request) override;

  // The findings on a linked account before it is created or updated; never an error.
  ValidationResult ValidateLinkedAccount(const model::LinkedAccount& linked_account) const;

  absl::StatusOr<user::v1::CreateLinkedAccountResponse> CreateLinkedAccount(
      grpc::CallContext& ctx, const user::v1::CreateLinkedAccountRequest& request) override;
  absl::StatusOr<user::v1::FindLinkedAccountResponse> FindLinkedAccount(
      grpc::CallContext& ctx, const user::v1::FindLinkedAccountRequest& request) override;
  absl::StatusOr<user::v1::FindLinkedAccountsResponse> FindLinkedAccounts(
      grpc::CallContext& ctx, const user::v1::FindLinkedAccountsRequest& request) override;
  absl::StatusOr<user::v1::UpdateLinkedAccountResponse> UpdateLinkedAccount(
      grpc::CallContext& ctx, const user::v1::UpdateLinkedAccountRequest& request) override;
  absl::StatusOr<user::v1::DeleteLinkedAccountResponse> DeleteLinkedAccount(
      grpc::CallContext& ctx, const user::v1::DeleteLinkedAccountRequest& request) override;

  // The catalogue reads: anyone, with or without an identity, is answered.
  absl::StatusOr<user::v1::FindChassisTypeResponse> FindChassisType(
      grpc::CallContext& ctx, const user::v1::FindChassisTypeRequest& request) override;
  absl::StatusOr<user::v1::FindChassisTypesResponse> FindChassisTypes(
      grpc::CallContext& ctx, const user::v1::FindChassisTypesRequest& request) override;
  absl::StatusOr<user::v1::FindDeviceTypeResponse> FindDeviceType(
      grpc::CallContext& ctx, const user::v1::FindDeviceTypeRequest& request) override;
  absl::StatusOr<user::v1::FindDeviceTypesResponse> FindDeviceTypes(
      grpc::CallContext& ctx, const user::v1::FindDeviceTypesRequest& request) override;
  absl::StatusOr<user::v1::FindHatTypeResponse> FindHatType(
      grpc::CallContext& ctx, const user::v1::FindHatTypeRequest& request) override;
  absl::StatusOr<user::v1::FindHatTypesResponse> FindHatTypes(
      grpc::CallContext& ctx, const user::v1::FindHatTypesRequest& request) override;
  absl::StatusOr<user::v1::FindLambdaTriggerTypeResponse> FindLambdaTriggerType(
      grpc::CallContext& ctx, const user::v1::FindLambdaTriggerTypeRequest& request) override;
  absl::StatusOr<user::v1::FindLambdaTriggerTypesResponse> FindLambdaTriggerTypes(
      grpc::CallContext& ctx, const user::v1::FindLambdaTriggerTypesRequest& request) override;
  // A plan's private metadata goes to the administrator alone.
  absl::StatusOr<user::v1::FindPlanResponse> FindPlan(
      grpc::CallContext& ctx, const user::v1::FindPlanRequest& request) override;
  absl::StatusOr<user::v1::FindPlansResponse> FindPlans(
      grpc::CallContext& ctx, const user::v1::FindPlansRequest& request) override;
  absl::StatusOr<user::v1::FindRoleResponse> FindRole(
      grpc::CallContext& ctx, const user::v1::FindRoleRequest& request) override;
  absl::StatusOr<user::v1::FindRolesResponse> FindRoles(
      grpc::CallContext& ctx, const user::v1::FindRolesRequest& request) override;
  absl::StatusOr<user::v1::FindServiceResponse> FindService(
      grpc::CallContext& ctx, const user::v1::FindServiceRequest& request) override;
  absl::StatusOr<user::v1::FindServicesResponse> FindServices(
      grpc::CallContext& ctx, const user::v1::FindServicesRequest& request) override;
  absl::StatusOr<user::v1::FindTagResponse> FindTag(
      grpc::CallContext& ctx, const user::v1::FindTagRequest& request) override;
  absl::StatusOr<user::v1::FindTagsResponse> FindTags(
      grpc::CallContext& ctx, const user::v1::FindTagsRequest& request) override;

  // The catalogue's one writer, for the administrator alone. A failure after the identity
  // check is answered as the error itself (with NotFound re-made as Unknown); what was written
  // before it stays.
  absl::StatusOr<user::v1::ImportResponse> Import(grpc::CallContext& ctx,
                                                  const user::v1::ImportRequest& request) override;

  // The findings on a lambda before it is created or updated (empty when valid): its script is
  // run once in a sandbox without the brimwire modules and must answer a module table with a
  // `handler` function. An error only when a store lookup failed. The REST endpoint calls it
  // before it creates or updates. The script check runs in a sandbox of `caller`'s share;
  // `check_script` false leaves it out (the script was checked already for this request).
  ValidationResult ValidateLambda(const model::Lambda& lambda, const std::string& caller = "",
                                  bool check_script = true) const;
  // Whether `user_id` may change or see `lambda`: its effective owner user (the owner user,
  // else the creator when it names neither team nor user) and the owning team's owner write
  // and read; members of the owning team read; an owning group grants nothing. `ctx` is the
  // caller's own context: the team rule asks FindTeam with it. An error only when a lookup
  // failed.
  absl::StatusOr<bool> canWriteLambda(grpc::CallContext& ctx, const std::string& user_id,
                                      const model::Lambda& lambda);
  absl::StatusOr<bool> canReadLambda(grpc::CallContext& ctx, const std::string& user_id,
                                     const model::Lambda& lambda);
  // Runs `lambda` once as a veto hook where it says: at its run-at device through the agent's
  // tunnel (at most one heartbeat period), else in the server in a fresh sandbox with the
  // brimwire modules (the script's chunk only; its handler is not called). Answers the output
  // (the agent's reply bytes; empty for a run in the server) or the run's failure. Checks no
  // access; `ctx` and `user_id` are not used.
  absl::StatusOr<std::string> runLambda(grpc::CallContext& ctx, const std::string& user_id,
                                        const model::Lambda& lambda) const;
  absl::StatusOr<std::string> runLambdaAtControlPlane(grpc::CallContext& ctx,
                                                      const std::string& user_id,
                                                      const model::Lambda& lambda) const;
  absl::StatusOr<std::string> runLambdaAtDevice(grpc::CallContext& ctx, const std::string& user_id,
                                                const model::Lambda& lambda) const;
  // Shortens the sandbox deadlines of script checks and runs. REQUIRES: no call is running.
  void SetLambdaTimeLimitsForTest(absl::Duration check, absl::Duration run);

  absl::StatusOr<user::v1::CreateLambdaResponse> CreateLambda(
      grpc::CallContext& ctx, const user::v1::CreateLambdaRequest& request) override;
  absl::StatusOr<user::v1::FindLambdaResponse> FindLambda(
      grpc::CallContext& ctx, const user::v1::FindLambdaRequest& request) override;
  absl::StatusOr<user::v1::FindLambdasResponse> FindLambdas(
      grpc::CallContext& ctx, const user::v1::FindLambdasRequest& request) override;
  absl::StatusOr<user::v1::UpdateLambdaResponse> UpdateLambda(
      grpc::CallContext& ctx, const user::v1::UpdateLambdaRequest& request) override;
  absl::StatusOr<user::v1::DeleteLambdaResponse> DeleteLambda(
      grpc::CallContext& ctx, const user::v1::DeleteLambdaRequest& request) override;

  // The findings on a service instance before it is created (`existing` false: quotas apply)
  // or updated, for `caller`; an error only when a store lookup failed. An instance that
  // names no service takes its plan's (written into `instance`). The REST endpoint calls it
  // before it creates or updates.
  absl::StatusOr<ServiceInstanceValidation> ValidateServiceInstance(
      model::ServiceInstance& instance, bool existing, const std::string& caller) const;

  absl::StatusOr<user::v1::CreateServiceInstanceResponse> CreateServiceInstance(
      grpc::CallContext& ctx, const user::v1::CreateServiceInstanceRequest& request) override;
  absl::StatusOr<user::v1::FindServiceInstanceResponse> FindServiceInstance(
      grpc::CallContext& ctx, const user::v1::FindServiceInstanceRequest& request) override;
  absl::StatusOr<user::v1::FindServiceInstancesResponse> FindServiceInstances(
      grpc::CallContext& ctx, const user::v1::FindServiceInstancesRequest& request) override;
  absl::StatusOr<user::v1::UpdateServiceInstanceResponse> UpdateServiceInstance(
      grpc::CallContext& ctx, const user::v1::UpdateServiceInstanceRequest& request) override;
  absl::StatusOr<user::v1::DeleteServiceInstanceResponse> DeleteServiceInstance(
      grpc::CallContext& ctx, const user::v1::DeleteServiceInstanceRequest& request) override;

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
  // The device `id` when the caller may write it: NotFound "No such system", PermissionDenied
  // "No permission to access this record", or Internal after logging a lookup failure as
  // "Failed looking up device" and an access-check failure as `access_failure_text`.
  absl::StatusOr<model::Device> FindWritableDevice(const std::string& caller, const std::string& id,
                                                   std::string_view access_failure_text) const;
  // The two deliveries of a reset; each gives the operation's answer.
  absl::Status sendRedfishResetSystemDirectlyToNode(
      grpc::CallContext& ctx, const user::v1::RedfishResetSystemRequest& request,
      const model::Device& device) const;
  absl::Status sendRedfishResetSystemViaNeighboringNode(
      grpc::CallContext& ctx, const user::v1::RedfishResetSystemRequest& request,
      const model::Device& device) const;
  // The two registration e-mails; each answers the mailer's error. REQUIRES: c_.mailer.
  absl::Status sendConfirmEmail(const model::User& user, const std::string& token) const;
  absl::Status sendNewUserNotificationEmail(const model::User& user) const;
  // The confirmation through c_.mail_queue, waiting (parked on a fiber) for its delivery:
  // ResourceExhausted when the queue is full; otherwise OK, with the mailer's answer in
  // `*delivery`.
  absl::Status queueConfirmEmail(const model::User& user, const std::string& token,
                                 absl::Status* delivery) const;
  void queueNewUserNotificationEmail(const model::User& user) const;
  // Steps of CreateAccount: removes an unconfirmed holder of the user name or e-mail address;
  // joins the new account to the teams of the caller's pending invites for its address and
  // answers whether any invite was found.
  absl::Status ClearUnconfirmedHolder(const absl::StatusOr<model::User>& holder) const;
  bool JoinInvitedTeams(grpc::CallContext& ctx, const model::User& user);
  // The linked user of a created or deleted linked account, when the caller may read it.
  std::optional<user::v1::Account> SideLoadLinkedUser(const std::string& caller,
                                                      const std::string& user_id,
                                                      std::string_view failure_text,
                                                      bool log_not_found) const;
  // The files that a file group or netboot profile write newly names (not in `stored`, null on
  // create) must be readable by the caller; any other answers as a missing file does there
  // (the validation's detail for file groups, the store's Internal "not found" for profiles).
  absl::Status CheckFileGroupFiles(const std::string& caller, const model::FileGroup& file_group,
                                   const model::FileGroup* stored) const;
  absl::Status CheckNetbootProfileFiles(const std::string& caller,
                                        const model::NetbootProfile& profile,
                                        const model::NetbootProfile* stored) const;

  // The file-read rule for one call of `caller`.
  FileReadCheck NewFileReadCheck(const std::string& caller) const;
  // The one store lookup of a file that the caller is to read: ErrNotFound, and a file that
  // the caller may not read, answer NotFound "not found"; other failures are logged as
  // `failed_text` (the check's own as "Failed checking access") and answered Internal.
  absl::StatusOr<model::FileInfo> FindReadableFile(const std::string& caller, const std::string& id,
                                                   std::string_view failed_text) const;
  // The write check of a new lambda (`stored` null) or of the result of an update: the caller
  // may write the result, and each link it newly makes, an owning group (logged refusal) or a
  // run-at device (not logged), is writable by the caller. Nothing is logged for a refusal of
  // the lambda itself.
  absl::Status CheckLambdaWrite(grpc::CallContext& ctx, const std::string& caller,
                                const model::Lambda& lambda, const model::Lambda* stored);

  // Whether `lambda` is one of the caller's own hooks: created by the caller, or owned by a
  // team or group whose owner is the caller. A store failure is the check's failure.
  absl::StatusOr<bool> IsCallersHook(const std::string& caller, const model::Lambda& lambda) const;
  // The veto hooks of a service-instance operation: the lambdas of `trigger_type_id` that are
  // the caller's own hooks and that the caller may read, in the store's order. A load or check
  // failure is logged through `logger` and answered Internal.
  absl::StatusOr<std::vector<model::Lambda>> ReadableHookLambdas(grpc::CallContext& ctx,
                                                                 const std::string& caller,
                                                                 const std::string& trigger_type_id,
                                                                 const log::Logger& logger);
  // Runs `lambdas` one after another; the first failure stops the runs and is the veto
  // (Internal with the lambda's error text).
  absl::Status RunHookLambdas(grpc::CallContext& ctx, const std::string& caller,
                              const std::vector<model::Lambda>& lambdas,
                              const log::Logger& logger) const;
  // OK when each of `device_ids` exists and the caller may write it; else PermissionDenied
  // (Internal when a lookup or check failed).
  absl::Status CheckServiceInstanceDevices(const std::string& caller,
                                           const std::vector<std::string>& device_ids) const;
  // The findings of `plan`'s quotas ("maxPlanInstances", "maxServiceInstances") on the live
  // instances of `caller`; an error only when the count failed.
  absl::StatusOr<std::vector<jsonapi::ErrorObject>> QuotaFindings(const model::Plan& plan,
                                                                  const std::string& caller) const;
  // For a plan that sets a quota: the lock of `caller`'s instances of the plan's service across
  // every server process, held while the quotas are counted again and the instance is stored,
  // so that creates running side by side cannot pass a quota. Null for a plan without quotas.
  // Unavailable when the lock could not be taken.
  absl::StatusOr<std::unique_ptr<redis::RedisLock>> LockQuotas(const model::Plan& plan,
                                                               const std::string& caller) const;

  const Components c_;
  ReconfigurationQueue& queue_;
  const log::Logger logger_;
  // Deadlines of the sandbox of a script check and of a lambda run in the server.
  absl::Duration lambda_check_time_limit_ = lua::kCheckTimeLimit;
  absl::Duration lambda_run_time_limit_ = lua::kRunTimeLimit;
};

std::unique_ptr<UserGrpcServer> NewUserGrpcServer(const Components& components,
                                                  ReconfigurationQueue& queue);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_USER_GRPC_SERVER_H_
