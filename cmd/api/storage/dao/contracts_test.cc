// The contracts are pure interfaces: nothing but pure virtual operations and a virtual
// destructor, each header complete on its own with the records only declared.
#include <type_traits>

#include "cmd/api/storage/dao/actions_dao.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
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
#include "cmd/api/storage/dao/metrics_dao.h"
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

namespace vornal::dao {
namespace {

// Checked while compiling: there is no test body to run, and a contract that breaks the rule stops
// the build of this target. The first half asks for at least one pure virtual operation, the
// second for a virtual destructor.
static_assert(std::is_abstract_v<ActionsDAO> && std::has_virtual_destructor_v<ActionsDAO>);
static_assert(std::is_abstract_v<AgentActionsDAO> &&
              std::has_virtual_destructor_v<AgentActionsDAO>);
// The destructor needs its own check because other virtual functions do not make it virtual. Take
// ActionsDAO without its destructor line: is_abstract_v stays true, has_virtual_destructor_v turns
// false, and the assertion fails. Deleting an implementation through a pointer to such an
// interface would be undefined behaviour.
static_assert(std::is_abstract_v<ApiKeysDAO> && std::has_virtual_destructor_v<ApiKeysDAO>);
static_assert(std::is_abstract_v<ChassesDAO> && std::has_virtual_destructor_v<ChassesDAO>);
// This contract's header includes its filter type in full but only declares model::ChassisType,
// which is enough for references and for return types of operations that are merely declared.
static_assert(std::is_abstract_v<ChassisTypesDAO> &&
              std::has_virtual_destructor_v<ChassisTypesDAO>);
// StatusOr<model::Config> appears here with model::Config only declared. That works while the
// operations have no body; an inline body that creates or returns a record would need the full
// definition and pull the model header into each user of the contract.
static_assert(std::is_abstract_v<ConfigsDAO> && std::has_virtual_destructor_v<ConfigsDAO>);
static_assert(std::is_abstract_v<DeviceTypesDAO> && std::has_virtual_destructor_v<DeviceTypesDAO>);
// Both traits need the complete class, so a forward declaration of the interface would not do; its
// header has to be included above.
static_assert(std::is_abstract_v<DevicesDAO> && std::has_virtual_destructor_v<DevicesDAO>);
static_assert(std::is_abstract_v<FacilitiesDAO> && std::has_virtual_destructor_v<FacilitiesDAO>);
static_assert(std::is_abstract_v<FanProfilesDAO> && std::has_virtual_destructor_v<FanProfilesDAO>);
static_assert(std::is_abstract_v<FileGroupsDAO> && std::has_virtual_destructor_v<FileGroupsDAO>);
static_assert(std::is_abstract_v<FilesDAO> && std::has_virtual_destructor_v<FilesDAO>);
static_assert(std::is_abstract_v<GroupsDAO> && std::has_virtual_destructor_v<GroupsDAO>);
static_assert(std::is_abstract_v<HatTypesDAO> && std::has_virtual_destructor_v<HatTypesDAO>);
static_assert(std::is_abstract_v<HatsDAO> && std::has_virtual_destructor_v<HatsDAO>);
static_assert(std::is_abstract_v<ImagesDAO> && std::has_virtual_destructor_v<ImagesDAO>);
static_assert(std::is_abstract_v<InvitesDAO> && std::has_virtual_destructor_v<InvitesDAO>);
// A virtual destructor inherited from a base class counts too, so a contract that extends another
// one would pass without declaring its own.
static_assert(std::is_abstract_v<LambdaTriggerTypesDAO> &&
              std::has_virtual_destructor_v<LambdaTriggerTypesDAO>);
static_assert(std::is_abstract_v<LambdasDAO> && std::has_virtual_destructor_v<LambdasDAO>);
static_assert(std::is_abstract_v<LinkedAccountsDAO> &&
              std::has_virtual_destructor_v<LinkedAccountsDAO>);
static_assert(std::is_abstract_v<MetricsDAO> && std::has_virtual_destructor_v<MetricsDAO>);
// Each contract has its own assertion so that the compiler's error points at the one that failed.
// The two halves share one condition, so look at both the destructor and the operations when it
// fires.
static_assert(std::is_abstract_v<NetbootProfilesDAO> &&
              std::has_virtual_destructor_v<NetbootProfilesDAO>);
static_assert(std::is_abstract_v<PaymentMethodsDAO> &&
              std::has_virtual_destructor_v<PaymentMethodsDAO>);
static_assert(std::is_abstract_v<PipelinesDAO> && std::has_virtual_destructor_v<PipelinesDAO>);
static_assert(std::is_abstract_v<PlansDAO> && std::has_virtual_destructor_v<PlansDAO>);
// The assertions are independent of each other and declare nothing, so their order is free and
// they add no code or data to the test binary.
static_assert(std::is_abstract_v<RedfishComputerSystemsDAO> &&
              std::has_virtual_destructor_v<RedfishComputerSystemsDAO>);
static_assert(std::is_abstract_v<RedfishEthernetInterfacesDAO> &&
              std::has_virtual_destructor_v<RedfishEthernetInterfacesDAO>);
static_assert(std::is_abstract_v<RolesDAO> && std::has_virtual_destructor_v<RolesDAO>);
// Being abstract means that no object of the interface itself can be created. An implementation
// can be instantiated only once it overrides every pure operation, so adding one to a contract
// breaks the build of each implementation that lacks it, wherever it is instantiated.
static_assert(std::is_abstract_v<ServiceInstancesDAO> &&
              std::has_virtual_destructor_v<ServiceInstancesDAO>);
static_assert(std::is_abstract_v<ServicesDAO> && std::has_virtual_destructor_v<ServicesDAO>);
static_assert(std::is_abstract_v<SshKeysDAO> && std::has_virtual_destructor_v<SshKeysDAO>);
// The check looks at the class's shape alone; what an operation promises, such as which error it
// answers for a missing record, has to be tested against an implementation.
static_assert(std::is_abstract_v<StateDAO> && std::has_virtual_destructor_v<StateDAO>);
static_assert(std::is_abstract_v<SubscriptionsDAO> &&
              std::has_virtual_destructor_v<SubscriptionsDAO>);
static_assert(std::is_abstract_v<TagsDAO> && std::has_virtual_destructor_v<TagsDAO>);
static_assert(std::is_abstract_v<TeamsDAO> && std::has_virtual_destructor_v<TeamsDAO>);
static_assert(std::is_abstract_v<TemplatesDAO> && std::has_virtual_destructor_v<TemplatesDAO>);
static_assert(std::is_abstract_v<TokensDAO> && std::has_virtual_destructor_v<TokensDAO>);
static_assert(std::is_abstract_v<UsersDAO> && std::has_virtual_destructor_v<UsersDAO>);
// Nothing collects the contracts automatically. A new one is covered only after its header is
// included above and an assertion naming it is added here.
static_assert(std::is_abstract_v<EmailConfirmationTokensDAO> &&
              std::has_virtual_destructor_v<EmailConfirmationTokensDAO>);

}  // namespace
}  // namespace vornal::dao
