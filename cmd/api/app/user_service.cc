/*
 * Connects the stores and the collaborators made elsewhere to the user gRPC service, and builds
 * the queue that runs device reconfigurations for it. Neither function takes ownership of its
 * arguments: the stores are dereferenced out of `Stores`, and the queue's callback holds a
 * reference to the reconfigurer.
 */
#include "cmd/api/app/user_service.h"

#include "internal/agentreconfig/agent_reconfigurer.h"

namespace vornal::app {

usergrpcserver::Components UserServiceComponents(
    const Stores& stores, agentgrpcserver::AgentGrpcServer& agent_grpc_server,
    const agentreconfig::AgentReconfigurer& agent_reconfigurer,
    const chassislocator::ChassisLocator& chassis_locator,
    const devicelocator::DeviceLocator& device_locator, email::Mailer* mailer,
    redis::Client& redis_client) {
  // Each store used here is dereferenced without a check, so `stores` must already be filled, as
  // `NewStores` leaves it. Designated initializers must follow the declaration order of
  // `Components`, which is why `configs_dao` comes last; a new field has to go in at its declared
  // position.
  return usergrpcserver::Components{
      .agent_grpc_server = agent_grpc_server,
      .agent_reconfigurer = agent_reconfigurer,
      .api_keys_dao = *stores.api_keys_dao,
      .chasses_dao = *stores.chasses_dao,
      .chassis_locator = chassis_locator,
      .chassis_types_dao = *stores.chassis_types_dao,
      .device_locator = device_locator,
      .devices_dao = *stores.devices_dao,
      .device_types_dao = *stores.device_types_dao,
      .email_confirmation_tokens_dao = *stores.email_confirmation_tokens_dao,
      .facilities_dao = *stores.facilities_dao,
      .fan_profiles_dao = *stores.fan_profiles_dao,
      .file_groups_dao = *stores.file_groups_dao,
      .files_dao = *stores.files_dao,
      .groups_dao = *stores.groups_dao,
      .hats_dao = *stores.hats_dao,
      .hat_types_dao = *stores.hat_types_dao,
      .images_dao = *stores.images_dao,
      .invites_dao = *stores.invites_dao,
      .lambdas_dao = *stores.lambdas_dao,
      .lambda_trigger_types_dao = *stores.lambda_trigger_types_dao,
      .linked_accounts_dao = *stores.linked_accounts_dao,
      .mailer = mailer,
      .netboot_profiles_dao = *stores.netboot_profiles_dao,
      .payment_methods_dao = *stores.payment_methods_dao,
      .pipelines_dao = *stores.pipelines_dao,
      .plans_dao = *stores.plans_dao,
      .redfish_computer_systems_dao = *stores.redfish_computer_systems_dao,
      .redis_client = redis_client,
      .roles_dao = *stores.roles_dao,
      .service_instances_dao = *stores.service_instances_dao,
      .services_dao = *stores.services_dao,
      .ssh_keys_dao = *stores.ssh_keys_dao,
      .state_dao = *stores.state_dao,
      .stripe_service = nullptr,
      .tags_dao = *stores.tags_dao,
      .teams_dao = *stores.teams_dao,
      .users_dao = *stores.users_dao,
      .configs_dao = *stores.configs_dao,
  };
}

std::unique_ptr<usergrpcserver::ReconfigurationQueue> NewReconfigurationQueue(
    const agentreconfig::AgentReconfigurer& reconfigurer) {
  // The callback captures the reconfigurer by reference and is kept by the queue after this
  // function returns, so the reconfigurer must outlive the queue.
  return std::make_unique<usergrpcserver::ReconfigurationQueue>(
      [&reconfigurer](const std::string& device_id) {
        // Only the status goes back to the queue; the rest of the result is dropped here.
        return reconfigurer.ReconfigureDeviceByID(device_id).status;
      });
}

}  // namespace vornal::app
