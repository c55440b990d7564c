#ifndef VORNAL_CMD_API_APP_STORES_H_
#define VORNAL_CMD_API_APP_STORES_H_

#include <cstdint>
#include <memory>

#include "cmd/api/storage/dao/actions_dao.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/email_confirmation_tokens_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/storage/dao/pipelines_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/dao/redfish_ethernet_interfaces_dao.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/ssh_keys_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/templates_dao.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/dao/users_dao.h"

namespace vornal::mongo {
class Database;
}  // namespace vornal::mongo
namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::app {

// Every store of the process over MongoDB and Redis, each in the field named after its
// contract, built as the composition root builds them: the cached kinds behind the Redis
// record cache, the uncached stores that write cached kinds telling the cache through
// `record_evictor`. The composition root and the integration-test fixtures both build them
// here, so that tests run the production wiring.
//
// Ownership: owns the stores; `record_evictor` is declared first so that it outlives them.
struct Stores {
  std::unique_ptr<dao::CachedRecordEvictor> record_evictor;
  std::unique_ptr<dao::ActionsDAO> actions_dao;
  std::unique_ptr<dao::AgentActionsDAO> agent_actions_dao;
  std::unique_ptr<dao::ApiKeysDAO> api_keys_dao;
  std::unique_ptr<dao::ChassesDAO> chasses_dao;
  std::unique_ptr<dao::ChassisTypesDAO> chassis_types_dao;
  std::unique_ptr<dao::ConfigsDAO> configs_dao;
  std::unique_ptr<dao::DevicesDAO> devices_dao;
  std::unique_ptr<dao::DeviceTypesDAO> device_types_dao;
  std::unique_ptr<dao::EmailConfirmationTokensDAO> email_confirmation_tokens_dao;
  std::unique_ptr<dao::FacilitiesDAO> facilities_dao;
  std::unique_ptr<dao::FanProfilesDAO> fan_profiles_dao;
  std::unique_ptr<dao::FileGroupsDAO> file_groups_dao;
  std::unique_ptr<dao::FilesDAO> files_dao;
  std::unique_ptr<dao::GroupsDAO> groups_dao;
  std::unique_ptr<dao::HatsDAO> hats_dao;
  std::unique_ptr<dao::HatTypesDAO> hat_types_dao;
  std::unique_ptr<dao::ImagesDAO> images_dao;
  std::unique_ptr<dao::InvitesDAO> invites_dao;
  std::unique_ptr<dao::LambdasDAO> lambdas_dao;
  std::unique_ptr<dao::LambdaTriggerTypesDAO> lambda_trigger_types_dao;
  std::unique_ptr<dao::LinkedAccountsDAO> linked_accounts_dao;
  std::unique_ptr<dao::NetbootProfilesDAO> netboot_profiles_dao;
  std::unique_ptr<dao::PaymentMethodsDAO> payment_methods_dao;
  std::unique_ptr<dao::PipelinesDAO> pipelines_dao;
  std::unique_ptr<dao::PlansDAO> plans_dao;
  std::unique_ptr<dao::RedfishComputerSystemsDAO> redfish_computer_systems_dao;
  std::unique_ptr<dao::RedfishEthernetInterfacesDAO> redfish_ethernet_interfaces_dao;
  std::unique_ptr<dao::RolesDAO> roles_dao;
  std::unique_ptr<dao::ServiceInstancesDAO> service_instances_dao;
  std::unique_ptr<dao::ServicesDAO> services_dao;
  std::unique_ptr<dao::SshKeysDAO> ssh_keys_dao;
  std::unique_ptr<dao::StateDAO> state_dao;
  std::unique_ptr<dao::SubscriptionsDAO> subscriptions_dao;
  std::unique_ptr<dao::TagsDAO> tags_dao;
  std::unique_ptr<dao::TeamsDAO> teams_dao;
  std::unique_ptr<dao::TemplatesDAO> templates_dao;
  std::unique_ptr<dao::TokensDAO> tokens_dao;
  std::unique_ptr<dao::UsersDAO> users_dao;
};

// REQUIRES: `db` and `redis_client` outlive the stores. `heartbeat_secs` is
// device-online-heartbeat-secs as the start-up read and checked it; `max_file_bytes` is the
// file store's cap (MaxFileBytes(); above 4 GiB - 1 it is 4 GiB - 1). A store whose indexes
// cannot be ensured ends the process (fatal line).
Stores NewStores(const mongo::Database& db, redis::Client& redis_client,
                 std::uint8_t heartbeat_secs, std::uint64_t max_file_bytes);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_STORES_H_
