// The device-data and agent schemas as registered in the generated pool, compared with
// the declarations that agents and clients compile against: files, imports, declaration
// order, every field's number, name, type and presence, reserved and free numbers,
// enumeration members, the Agent service, and the JSON names.
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/descriptor_database.h"
#include "gtest/gtest.h"
#include "vornal/agent/v1/prometheus.pb.h"
#include "vornal/agent/v1/tunnel.pb.h"
#include "vornal/redfish/v1/ip.pb.h"
#include "vornal/user/v1/chassis_and_device.pb.h"

namespace vornal {
namespace {

namespace pb = ::google::protobuf;
using ::testing::ElementsAreArray;

// What one .proto file must declare. The lists are compared with ElementsAreArray, so their length
// and order both count: moving an import or a message in the .proto file without moving it here
// fails the test. The name is the import path under which the pool knows the file.
struct FileRow {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
  // Names are relative to the package, as in EthernetInterface.DHCPv4. The entry types that
  // protobuf makes for map fields are left out.
  std::vector<std::string> messages;  // declaration order, nested after their parent
  // Top-level enumerations only, because the test reads them from the file descriptor, which does
  // not list those declared inside a message.
  std::vector<std::string> enums;
};

// The expected shape of one message. The name carries its package, since it is the key both for
// the lookup in the pool and for the coverage check against Files().
struct MessageRow {
  const char* message;
  // "number name type presence"; type is the scalar type, the full name of a message or
  // enumeration, or map<key,value>; presence is plain, optional, repeated, map or
  // "oneof:<name>".
  std::vector<std::string> fields;
  // Ranges are written out number by number, in the order in which the message reserves them.
  // Config lists 5 here, and protoc refuses a field that takes a reserved number.
  std::vector<int> reserved = {};
  // Unlike a reserved number, a free one can be given to a new field, and it then has to leave
  // this list. EthernetInterface lists 24 because its fields go from 23 to 25.
  std::vector<int> free = {};  // numbers neither used nor reserved, inside the used range
};

// The full name used for the lookup, and the members in declaration order. The number is part of
// each string because the binary encoding carries the number and not the name.
struct EnumRow {
  const char* name;
  std::vector<std::string> members;  // "NAME=number"
};

// The expected files. This table drives the file test, feeds the coverage check of the message
// test and selects the agent package for the final count, so a row added here takes part in all
// three.
const std::vector<FileRow>& Files() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends and no destructor runs at exit. The order of the rows is free, since each file is
  // looked up by name; the order inside a row is not.
  static const auto* files = new std::vector<FileRow>{
      {"vornal/redfish/v1/enums.proto",
       "vornal.redfish.v1",
       {},
       {},
       {"ChassisType", "EnvironmentalClass", "EthernetInterfaceType", "IndicatorLED",
        "IntrusionSensor", "IntrusionSensorReArm", "PowerState", "ResetType", "ThermalDirection"}},
      {"vornal/redfish/v1/ip.proto",
       "vornal.redfish.v1",
       {},
       {"IPv4Address", "IPv6Address", "IPv6AddressPolicy", "IPv6GatewayStaticAddress",
        "IPv6StaticAddress"},
       {}},
      {"vornal/redfish/v1/ethernet_interface.proto",
       "vornal.redfish.v1",
       {"vornal/redfish/v1/ip.proto", "vornal/redfish/v1/enums.proto"},
       {"EthernetInterface", "EthernetInterface.DHCPv4", "EthernetInterface.DHCPv6",
        "EthernetInterface.VLAN", "EthernetInterface.StatelessAddressAutoConfig"},
       {}},
      {"vornal/redfish/v1/action.proto", "vornal.redfish.v1", {}, {"Action"}, {}},
      {"vornal/redfish/v1/computer_system.proto",
       "vornal.redfish.v1",
       {"vornal/redfish/v1/action.proto"},
       {"ComputerSystem", "MemorySummary", "ProcessorSummary"},
       {}},
      {"vornal/common/v1/i2c.proto", "vornal.common.v1", {}, {"I2cAdapter"}, {}},
      {"vornal/agent/v1/lambda.proto",
       "vornal.agent.v1",
       {},
       {"Lambda", "RunLambdaRequest", "RunLambdaResponse"},
       {}},
      {"vornal/agent/v1/config.proto",
       "vornal.agent.v1",
       {"vornal/redfish/v1/enums.proto", "vornal/agent/v1/lambda.proto"},
       {"Bundle", "Config", "ConfigChangedEvent", "Fan", "FanThreshold", "FileDeploy", "FileInfo",
        "GetConfigRequest", "GetConfigResponse", "ServiceInstance", "Subscription",
        "SystemdService"},
       {"FanScheme"}},
      {"vornal/agent/v1/prometheus.proto",
       "vornal.agent.v1",
       {},
       {"Metric", "MetricBucket", "MetricCounter", "MetricFamily", "MetricGauge", "MetricHistogram",
        "MetricLabelPair", "MetricQuantile", "MetricSummary", "MetricUntyped"},
       {"MetricType"}},
      {"vornal/agent/v1/agent.proto",
       "vornal.agent.v1",
       {"vornal/agent/v1/config.proto", "vornal/agent/v1/prometheus.proto"},
       {"AckResponse", "AgentAction", "CheckRequest", "CheckResponse", "CollectMetricsRequest",
        "CollectMetricsResponse", "GetFileContentsRequest", "GetFileContentsResponse",
        "GetFileInfoRequest", "GetFileInfoResponse", "NoopRequest", "NoopResponse",
        "SetAgentIdRequest", "StartupRequest", "StartupResponse", "StoreMetricsRequest",
        "UpdateAgentActionRequest"},
       {}},
      {"vornal/agent/v1/redfish.proto",
       "vornal.agent.v1",
       {"vornal/redfish/v1/computer_system.proto", "vornal/redfish/v1/enums.proto",
        "vornal/redfish/v1/ethernet_interface.proto"},
       {"GetRedfishComputerSystemRequest", "GetRedfishComputerSystemResponse",
        "GetRedfishEthernetInterfacesRequest", "GetRedfishEthernetInterfacesResponse",
        "RedfishResetRequest", "RedfishResetResponse", "StoreRedfishComputerSystemRequest",
        "StoreRedfishComputerSystemResponse"},
       {}},
      {"vornal/agent/v1/i2c.proto",
       "vornal.agent.v1",
       {"vornal/common/v1/i2c.proto"},
       {"I2cFindBussesRequest", "I2cFindBussesResponse", "I2cFindComponentsRequest",
        "I2cFindComponentsResponse"},
       {}},
      {"vornal/agent/v1/tunnel.proto",
       "vornal.agent.v1",
       {"google/rpc/status.proto", "vornal/agent/v1/agent.proto", "vornal/agent/v1/config.proto",
        "vornal/agent/v1/i2c.proto", "vornal/agent/v1/lambda.proto",
        "vornal/agent/v1/redfish.proto"},
       {"TunnelAgentToServer", "TunnelServerToAgent"},
       {}},
      {"vornal/agent/v1/agent_service.proto",
       "vornal.agent.v1",
       {"vornal/agent/v1/agent.proto", "vornal/agent/v1/config.proto",
        "vornal/agent/v1/redfish.proto", "vornal/agent/v1/tunnel.proto"},
       {},
       {}},
  };
  return *files;
}

// Package prefixes that the compiler joins to the neighbouring literals, so R "Action" becomes
// "vornal.redfish.v1.Action". The spaces are needed: R directly before a quote starts a raw string
// literal, and a letter directly after a closing quote is read as a literal suffix, so in neither
// case would the macro be expanded.
#define R "vornal.redfish.v1."
#define A "vornal.agent.v1."

// The expected messages, grouped by file. Each field string must be exactly what Render gives for
// that field, so a changed number, name, type or presence shows up as a differing string. A
// message without fields still needs a row with an empty list, or the coverage check fails.
const std::vector<MessageRow>& Messages() {
  // The lists after the name go by position: fields, reserved, free. A row with free numbers but
  // no reserved ones therefore needs an empty {} in between. Fan has {} and then {2, 3}, so
  // nothing is reserved and 2 and 3 are free; MemorySummary has just {1}, which makes 1 reserved.
  static const auto* messages = new std::vector<MessageRow>{
      // vornal/redfish/v1/ip.proto
      {R "IPv4Address",
       {"1 address string optional", "2 address_origin string optional",
        "3 gateway string optional", "4 subnet_mask string optional"}},
      {R "IPv6Address",
       {"1 address string optional", "2 address_origin string optional",
        "3 address_state string optional", "4 prefix_length uint32 optional"}},
      {R "IPv6AddressPolicy",
       {"1 label string optional", "2 precedence uint32 optional", "3 prefix string optional"}},
      {R "IPv6GatewayStaticAddress", {"1 address string plain", "2 prefix_length uint32 optional"}},
      {R "IPv6StaticAddress", {"1 address string plain", "2 prefix_length uint32 plain"}},
      // vornal/redfish/v1/ethernet_interface.proto
      {R "EthernetInterface",
       {"1 auto_neg bool optional",
        "2 dhcp_v4 " R "EthernetInterface.DHCPv4 optional",
        "3 dhcp_v6 " R "EthernetInterface.DHCPv6 optional",
        "4 ethernet_interface_type " R "EthernetInterfaceType optional",
        "5 fqdn string optional",
        "6 full_duplex bool optional",
        "7 host_name string optional",
        "8 ipv4_addresses " R "IPv4Address repeated",
        "9 ipv4_static_addresses " R "IPv4Address repeated",
        "10 ipv6_addresses " R "IPv6Address repeated",
        "11 ipv6_address_policy_table " R "IPv6AddressPolicy repeated",
        "12 ipv6_default_gateway string optional",
        "13 ipv6_static_addresses " R "IPv6StaticAddress repeated",
        "14 ipv6_static_default_gateways " R "IPv6GatewayStaticAddress repeated",
        "15 link_status string optional",
        "16 mac_address string optional",
        "17 max_ipv6_static_addresses uint32 optional",
        "18 mtu_size uint32 optional",
        "19 name_servers string repeated",
        "20 permanent_mac_address string optional",
        "21 speed_mbps uint64 optional",
        "22 stateless_address_auto_config " R
        "EthernetInterface.StatelessAddressAutoConfig optional",
        "23 static_name_servers string repeated",
        "25 team_mode string optional",
        "26 uefi_device_path string optional",
        "27 vlan " R "EthernetInterface.VLAN optional"},
       {},
       {24}},
      {R "EthernetInterface.DHCPv4",
       {"1 dhcp_enabled bool optional", "2 fallback_address string optional",
        "3 use_dns_servers bool optional", "4 use_domain_name bool optional",
        "5 use_gateway bool optional", "6 use_ntp_servers bool optional",
        "7 use_static_routes bool optional"}},
      {R "EthernetInterface.DHCPv6",
       {"1 operating_mode string optional", "2 use_dns_servers bool optional",
        "3 use_domain_name bool optional", "4 use_ntp_servers bool optional",
        "5 use_rapid_commit bool optional"}},
      {R "EthernetInterface.VLAN",
       {"1 tagged bool optional", "2 vlan_enable bool optional", "3 vlan_id uint32 optional",
        "4 vlan_priority uint32 optional"}},
      {R "EthernetInterface.StatelessAddressAutoConfig",
       {"1 ipv4_auto_config_enabled bool optional", "2 ipv6_auto_config_enabled bool optional"}},
      // vornal/redfish/v1/action.proto
      {R "Action", {"1 name string plain", "2 allowable_values string repeated"}},
      // vornal/redfish/v1/computer_system.proto
      {R "ComputerSystem",
       {"1 bios_version string optional", "2 host_name string optional",
        "3 last_reset_time string optional", "4 manufacturer string optional",
        "5 model string optional", "6 part_number string optional",
        "7 serial_number string optional", "8 sku string optional", "9 sub_model string optional",
        "10 uuid string optional", "11 oem_json string optional",
        "12 memory_summary " R "MemorySummary optional",
        "13 processor_summary " R "ProcessorSummary optional", "14 actions " R "Action repeated"}},
      {R "MemorySummary",
       {"2 total_system_memory_gib uint32 optional",
        "3 total_system_persistent_memory_gib uint32 optional"},
       {1}},
      {R "ProcessorSummary",
       {"1 core_count uint32 optional", "2 count uint32 optional",
        "3 logical_processor_count uint32 optional"}},
      // vornal/common/v1/i2c.proto
      {"vornal.common.v1.I2cAdapter",
       {"1 nr int32 plain", "2 name string plain", "3 funcs string plain", "4 algo string plain"}},
      // vornal/agent/v1/lambda.proto
      {A "Lambda",
       {"1 id string plain", "2 script_file_id string plain",
        "3 script_content_type string plain"}},
      {A "RunLambdaRequest", {"1 lambda_id string plain", "2 event_json bytes plain"}},
      {A "RunLambdaResponse", {"1 json bytes plain"}},
      // vornal/agent/v1/config.proto
      {A "Bundle",
       {"1 name string plain", "2 package_dependencies string repeated",
        "3 file_deploys map<string," A "FileDeploy> map"}},
      {A "Config",
       {"1 id string plain", "2 agent_id string plain", "3 chassis_id string plain",
        "4 chassis_type_id string plain", "6 subscriptions " A "Subscription repeated",
        "7 hat_id string plain", "8 hat_type_id string plain", "9 fan " A "Fan plain",
        "10 file_ids string repeated", "11 service_instances " A "ServiceInstance repeated",
        "13 bundles " A "Bundle repeated", "14 systemd_services " A "SystemdService repeated",
        "15 chassis_fan " A "Fan plain", "16 indicator_led " R "IndicatorLED optional",
        "17 lambdas " A "Lambda repeated", "18 tags string repeated"},
       {5},
       {12}},
      {A "ConfigChangedEvent", {"1 config_id string plain"}},
      {A "Fan",
       {"1 scheme " A "FanScheme plain", "4 thresholds " A "FanThreshold repeated",
        "5 source_promql string plain"},
       {},
       {2, 3}},
      {A "FanThreshold", {"1 temp_c float plain", "2 speed_pct uint32 plain"}},
      {A "FileDeploy",
       {"1 dest_path string plain", "2 unix_file_mode uint32 plain", "3 unarchive bool plain",
        "4 exclude_dirs string repeated", "5 size uint32 plain"}},
      {A "FileInfo", {"1 id string plain", "2 size uint32 plain", "3 filename string plain"}},
      {A "GetConfigRequest", {"2 id string plain"}, {}, {1}},
      {A "GetConfigResponse", {"1 config " A "Config plain"}},
      {A "ServiceInstance",
       {"1 service_id string plain", "2 plan_id string plain",
        "3 metadata map<string,string> map"}},
      {A "Subscription",
       {"1 id string plain", "2 metric_family_regex string plain",
        "3 capture_interval_ms uint32 plain"}},
      {A "SystemdService",
       {"1 name string plain", "2 service_file_id string plain", "3 started bool plain"}},
      // vornal/agent/v1/prometheus.proto
      {A "Metric",
       {"1 timestamp_ms int64 plain", "2 labels " A "MetricLabelPair repeated",
        "3 gauge " A "MetricGauge oneof:metric", "4 counter " A "MetricCounter oneof:metric",
        "5 summary " A "MetricSummary oneof:metric", "6 untyped " A "MetricUntyped oneof:metric",
        "7 histogram " A "MetricHistogram oneof:metric"}},
      {A "MetricBucket", {"1 cumulative_count uint64 plain", "2 upper_bound double plain"}},
      {A "MetricCounter", {"1 value double plain"}},
      {A "MetricFamily",
       {"1 name string plain", "2 help string plain", "3 field_type " A "MetricType plain",
        "4 metrics " A "Metric repeated"}},
      {A "MetricGauge", {"1 value double plain"}},
      {A "MetricHistogram",
       {"1 sample_count uint64 plain", "2 sample_sum double plain",
        "3 bucket " A "MetricBucket repeated"}},
      {A "MetricLabelPair", {"1 name string plain", "2 value string plain"}},
      {A "MetricQuantile", {"1 quantile double plain", "2 value double plain"}},
      {A "MetricSummary",
       {"1 sample_count uint64 plain", "2 sample_sum double plain",
        "3 quantile " A "MetricQuantile repeated"}},
      {A "MetricUntyped", {"1 value double plain"}},
      // vornal/agent/v1/agent.proto
      {A "AckResponse", {}},
      {A "AgentAction",
       {"1 id string plain", "2 action_id string plain", "3 action_verb string plain",
        "4 received bool plain", "5 attempted bool plain", "6 succeeded bool plain",
        "7 log string plain", "8 metadata map<string,string> map"}},
      {A "CheckRequest", {"1 agent_id string plain"}},
      {A "CheckResponse", {"1 config_id string plain", "2 actions " A "AgentAction repeated"}},
      {A "CollectMetricsRequest", {}},
      {A "CollectMetricsResponse",
       {"1 agent_id string plain", "2 metric_families " A "MetricFamily repeated"}},
      {A "GetFileContentsRequest", {"1 id string plain"}},
      {A "GetFileContentsResponse", {"1 contents bytes plain"}},
      {A "GetFileInfoRequest", {"1 id string plain"}},
      {A "GetFileInfoResponse", {"1 file_info " A "FileInfo plain"}},
      {A "NoopRequest", {}},
      {A "NoopResponse", {}},
      {A "SetAgentIdRequest", {"1 agent_id string plain"}},
      {A "StartupRequest",
       {"1 agent_id string plain", "2 agent_version string plain", "3 hostname string plain",
        "4 fqdn string plain", "5 ip_addrs string repeated", "6 mac_addrs string repeated",
        "7 rust_arch string plain", "8 mac_addr_by_interface map<string,string> map"}},
      {A "StartupResponse", {"1 config_id string plain"}},
      {A "StoreMetricsRequest",
       {"1 agent_id string plain", "2 metric_families " A "MetricFamily repeated"}},
      {A "UpdateAgentActionRequest", {"1 agent_action " A "AgentAction plain"}},
      // vornal/agent/v1/redfish.proto
      {A "GetRedfishComputerSystemRequest", {}},
      {A "GetRedfishComputerSystemResponse", {"1 computer_system " R "ComputerSystem plain"}},
      {A "GetRedfishEthernetInterfacesRequest", {}},
      {A "GetRedfishEthernetInterfacesResponse", {"1 interfaces " R "EthernetInterface repeated"}},
      {A "RedfishResetRequest",
       {"1 reset_type " R "ResetType plain", "2 oem_json string optional"}},
      {A "RedfishResetResponse", {}},
      {A "StoreRedfishComputerSystemRequest",
       {"1 computer_system " R "ComputerSystem plain", "2 agent_id string plain"}},
      {A "StoreRedfishComputerSystemResponse", {}},
      // vornal/agent/v1/i2c.proto
      {A "I2cFindBussesRequest", {}},
      {A "I2cFindBussesResponse", {"1 adapters vornal.common.v1.I2cAdapter repeated"}},
      {A "I2cFindComponentsRequest", {"1 bus uint32 plain"}},
      {A "I2cFindComponentsResponse", {"1 addresses uint32 repeated"}},
      // vornal/agent/v1/tunnel.proto
      {A "TunnelAgentToServer",
       {"1 id uint64 plain", "2 response_to_id uint64 optional",
        "3 noop_request " A "NoopRequest oneof:message_type",
        "4 noop_response " A "NoopResponse oneof:message_type",
        "5 collect_metrics_response " A "CollectMetricsResponse oneof:message_type",
        "6 set_agent_id_request " A "SetAgentIdRequest oneof:message_type",
        "7 get_redfish_computer_system_response " A
        "GetRedfishComputerSystemResponse oneof:message_type",
        "8 error google.rpc.Status oneof:message_type",
        "9 get_redfish_ethernet_interfaces_response " A
        "GetRedfishEthernetInterfacesResponse oneof:message_type",
        "10 redfish_reset_response " A "RedfishResetResponse oneof:message_type",
        "11 run_lambda_response " A "RunLambdaResponse oneof:message_type",
        "12 i2c_find_busses_response " A "I2cFindBussesResponse oneof:message_type",
        "13 i2c_find_components_response " A "I2cFindComponentsResponse oneof:message_type"}},
      {A "TunnelServerToAgent",
       {"1 id uint64 plain", "2 response_to_id uint64 optional",
        "3 noop_request " A "NoopRequest oneof:message_type",
        "4 noop_response " A "NoopResponse oneof:message_type",
        "5 collect_metrics_request " A "CollectMetricsRequest oneof:message_type",
        "6 config_changed_event " A "ConfigChangedEvent oneof:message_type",
        "7 get_redfish_computer_system_request " A
        "GetRedfishComputerSystemRequest oneof:message_type",
        "8 error google.rpc.Status oneof:message_type",
        "9 get_redfish_ethernet_interfaces_request " A
        "GetRedfishEthernetInterfacesRequest oneof:message_type",
        "10 redfish_reset_request " A "RedfishResetRequest oneof:message_type",
        "11 run_lambda_request " A "RunLambdaRequest oneof:message_type",
        "12 i2c_find_busses_request " A "I2cFindBussesRequest oneof:message_type",
        "13 i2c_find_components_request " A "I2cFindComponentsRequest oneof:message_type"}},
  };
  return *messages;
}

// The expected enumerations. The enumeration test walks these rows and does not go back to
// Files(), so a new enumeration needs a row here to have its members compared.
const std::vector<EnumRow>& Enums() {
  // Numbers are spelled out because they need not follow the position: FanScheme goes from
  // FAN_ON=1 to FAN_THRESHOLDS=3. proto3 requires the first member to be 0, and that member is
  // what a reader sees for a plain field that was not sent, so an unset Fan.scheme reads as
  // FAN_OFF.
  static const auto* enums = new std::vector<EnumRow>{
      {R "ChassisType",
       {"CT_Blade=0",      "CT_Card=1",       "CT_Cartridge=2",   "CT_Component=3",
        "CT_Drawer=4",     "CT_Enclosure=5",  "CT_Expansion=6",   "CT_IPBasedDrive=7",
        "CT_Module=8",     "CT_Other=9",      "CT_Pod=10",        "CT_Rack=11",
        "CT_RackGroup=12", "CT_RackMount=13", "CT_Row=14",        "CT_Shelf=15",
        "CT_Sidecar=16",   "CT_Sled=17",      "CT_StandAlone=18", "CT_StorageEnclosure=19",
        "CT_Zone=20"}},
      {R "EnvironmentalClass", {"EC_A1=0", "EC_A2=1", "EC_A3=2", "EC_A4=3"}},
      {R "EthernetInterfaceType", {"EIT_Physical=0", "EIT_Virtual=1"}},
      {R "IndicatorLED", {"ILED_Blinking=0", "ILED_Lit=1", "ILED_Off=2"}},
      {R "IntrusionSensor", {"IS_HardwareIntrusion=0", "IS_Normal=1", "IS_TamperingDetected=2"}},
      {R "IntrusionSensorReArm", {"ISRA_Automatic=0", "ISRA_Manual=1"}},
      {R "PowerState", {"PS_Off=0", "PS_On=1", "PS_PoweringOff=2", "PS_PoweringOn=3"}},
      {R "ResetType",
       {"RT_ForceOff=0", "RT_ForceOn=1", "RT_ForceRestart=2", "RT_GracefulRestart=3",
        "RT_GracefulShutdown=4", "RT_Nmi=5", "RT_On=6", "RT_Pause=7", "RT_PowerCycle=8",
        "RT_PushPowerButton=9", "RT_Resume=10", "RT_Suspend=11"}},
      {R "ThermalDirection",
       {"TD_BackToFront=0", "TD_FrontToBack=1", "TD_Sealed=2", "TD_TopExhausted=3"}},
      {A "FanScheme", {"FAN_OFF=0", "FAN_ON=1", "FAN_THRESHOLDS=3", "FAN_INTERPOLATE=4"}},
      {A "MetricType", {"COUNTER=0", "GAUGE=1", "SUMMARY=2", "UNTYPED=3", "HISTOGRAM=4"}},
  };
  return *enums;
}

#undef R
#undef A

// The pool of the descriptors whose generated code is linked into this binary. A lookup by name
// gives null for anything else, which is why the tests assert on the pointer before using it.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// Spells a type as the rows do: the full name for a message or an enumeration, such as
// vornal.agent.v1.Fan, and the .proto keyword for a scalar, such as uint32. It ignores repetition
// and maps; Render adds those, and calls this once for the key and once for the value of a map.
std::string TypeOf(const pb::FieldDescriptor& field) {
  // The kind has to be settled first, because message_type() and enum_type() are null for fields
  // of another kind. The default branch would not do for them either: type_name() gives just
  // "message" or "enum", which would hide a change from one message type to another.
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP:
      return field.message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
      return field.enum_type()->full_name();
    default:
      return field.type_name();
  }
}

// Turns a field into the "number name type presence" string of the tables, for example "4
// prefix_length uint32 optional". The presence branches overlap, so their order decides the word.
std::string Render(const pb::FieldDescriptor& field) {
  std::string type = TypeOf(field);
  std::string presence;
  // Maps must be tested before repetition, because protobuf models a map as a repeated field of a
  // generated entry message and is_repeated() is true for it as well. For Bundle.file_deploys the
  // entry has a string key and a FileDeploy value, which gives
  // map<string,vornal.agent.v1.FileDeploy>.
  if (field.is_map()) {
    type = "map<" + TypeOf(*field.message_type()->map_key()) + "," +
           TypeOf(*field.message_type()->map_value()) + ">";
    presence = "map";
  } else if (field.is_repeated()) {
    presence = "repeated";
  } else if (field.real_containing_oneof() != nullptr) {
    // In proto3 an optional field sits in a synthetic oneof of its own. real_containing_oneof()
    // leaves those out, so just a oneof written in the .proto file gets here and optional fields
    // go on to the next branch. With containing_oneof() they would all be rendered as oneof
    // members.
    presence = "oneof:" + field.real_containing_oneof()->name();
  } else if (field.has_optional_keyword()) {
    presence = "optional";
  } else {
    // No keyword and no oneof. For a scalar this means that unset and zero cannot be told apart. A
    // message field such as GetConfigResponse.config is plain here too, yet still tracks whether
    // it was set.
    presence = "plain";
  }
  return std::to_string(field.number()) + " " + field.name() + " " + type + " " + presence;
}

// Works out the default JSON name of a field: underscores are dropped and the character after one
// is raised, so dhcp_v4 becomes dhcpV4. Other characters keep their case, including the first.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    // The underscore only sets the flag, so several in a row count as one and a trailing one
    // simply disappears.
    if (c == '_') {
      upper = true;
    } else {
      // toupper is undefined for negative values other than EOF, which a plain char can hold,
      // hence the cast to unsigned char. A digit comes back unchanged but still uses up the flag:
      // a_1b becomes a1b, not a1B.
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// Appends the messages nested below the given one, at any depth, each parent before its children
// and siblings in declaration order, which is the order Files() uses. The prefix must already end
// in a dot, and the caller adds the outer message itself.
void NestedNames(const pb::Descriptor& message, const std::string& prefix,
                 std::vector<std::string>* out) {
  for (int i = 0; i < message.nested_type_count(); ++i) {
    const pb::Descriptor& nested = *message.nested_type(i);
    // Each map field brings a generated nested entry type that the .proto file does not spell out.
    // Without this line Bundle, which has one map, would add a name that its row in Files() does
    // not have.
    if (nested.options().map_entry()) continue;
    out->push_back(prefix + nested.name());
    NestedNames(nested, prefix + nested.name() + ".", out);
  }
}

// Compares each file with its row. A missing file ends the whole test at once, since the checks
// after it would go through a null pointer; the other checks let the remaining rows run, and the
// trace tells which file failed.
TEST(SchemaTest, FilesDeclareTheirImportsMessagesAndEnumsInOrder) {
  for (const FileRow& row : Files()) {
    SCOPED_TRACE(row.name);
    const pb::FileDescriptor* file = Pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), row.package);
    // The presence words in the message table rest on this: a scalar without a keyword has no
    // presence under proto3 rules.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // Without public imports a file sees only what it imports directly, so its own import list has
    // to name each file it takes types from.
    EXPECT_EQ(file->public_dependency_count(), 0);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_THAT(imports, ElementsAreArray(row.imports));
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) {
      // The outer name goes in before its nested ones, so EthernetInterface comes first and
      // EthernetInterface.DHCPv4 follows.
      messages.push_back(file->message_type(i)->name());
      NestedNames(*file->message_type(i), file->message_type(i)->name() + ".", &messages);
    }
    EXPECT_THAT(messages, ElementsAreArray(row.messages));
    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_THAT(enums, ElementsAreArray(row.enums));
    EXPECT_EQ(file->extension_count(), 0);
  }
}

// Works in two passes. The first compares each row with the pool and notes its name; the second
// asks for such a note for every message listed in Files(). As the file test ties those lists to
// the real files, a message added to one of them needs a row before both tests pass.
TEST(SchemaTest, MessagesHaveTheirFieldsReservedAndFreeNumbers) {
  std::set<std::string> covered;
  for (const MessageRow& row : Messages()) {
    SCOPED_TRACE(row.message);
    const pb::Descriptor* message = Pool().FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    covered.insert(row.message);
    std::vector<std::string> fields;
    // field(i) counts in declaration order and not by number, so reordering fields in the .proto
    // file fails here even though the wire format stays the same.
    for (int i = 0; i < message->field_count(); ++i) fields.push_back(Render(*message->field(i)));
    EXPECT_THAT(fields, ElementsAreArray(row.fields));

    std::vector<int> reserved;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      // Reserved ranges of a message are half-open: a reserved 5 is kept as start 5 and end 6, and
      // the loop adds just 5. Including the end would add 6 too, and Config would no longer match
      // its {5}.
      for (int n = message->reserved_range(i)->start; n < message->reserved_range(i)->end; ++n) {
        reserved.push_back(n);
      }
    }
    EXPECT_THAT(reserved, ElementsAreArray(row.reserved));
    EXPECT_EQ(message->reserved_name_count(), 0);
    // A listed number must be neither a field nor reserved. For Fan this looks at 2 and 3, which
    // lie between its fields 1 and 4. Using or reserving one of them fails here until the row is
    // changed.
    for (int n : row.free) {
      EXPECT_EQ(message->FindFieldByNumber(n), nullptr) << n;
      EXPECT_FALSE(message->IsReservedNumber(n)) << n;
    }
    EXPECT_EQ(message->extension_range_count(), 0);
  }
  // Every message of the files above has a row.
  for (const FileRow& file_row : Files()) {
    const pb::FileDescriptor* file = Pool().FindFileByName(file_row.name);
    ASSERT_NE(file, nullptr);
    // The names in Files() have no package, while the rows of Messages() do, so it is put in
    // front: EthernetInterface.VLAN is looked up as vornal.redfish.v1.EthernetInterface.VLAN.
    for (const std::string& name : file_row.messages) {
      EXPECT_TRUE(covered.count(file->package() + "." + name)) << name;
    }
  }
}

// Compares names, numbers and order of the members in one go, as a renamed, renumbered or moved
// member changes the list of strings.
TEST(SchemaTest, EnumerationsHaveTheirMembers) {
  for (const EnumRow& row : Enums()) {
    SCOPED_TRACE(row.name);
    const pb::EnumDescriptor* type = Pool().FindEnumTypeByName(row.name);
    ASSERT_NE(type, nullptr);
    std::vector<std::string> members;
    for (int i = 0; i < type->value_count(); ++i) {
      members.push_back(type->value(i)->name() + "=" + std::to_string(type->value(i)->number()));
    }
    EXPECT_THAT(members, ElementsAreArray(row.members));
    EXPECT_EQ(type->reserved_range_count(), 0);
    // Without allow_alias protobuf refuses two names for one number, so a number read from the
    // wire maps back to a single name.
    EXPECT_FALSE(type->options().allow_alias());
  }
}

// A json_name option in a .proto file would replace the default name, so equality with LowerCamel
// shows that no field in the table has been given a different one.
TEST(SchemaTest, JsonNamesAreTheDefaultLowerCamelCase) {
  for (const MessageRow& row : Messages()) {
    const pb::Descriptor* message = Pool().FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    for (int i = 0; i < message->field_count(); ++i) {
      EXPECT_EQ(message->field(i)->json_name(), LowerCamel(message->field(i)->name()))
          << message->field(i)->full_name();
    }
  }
  // These names are written out by hand, so they check the rule itself and not just that
  // LowerCamel and protobuf agree. The descriptor comes from the generated class here, not from a
  // lookup by name.
  const pb::Descriptor* envelope = vornal::agent::v1::TunnelServerToAgent::descriptor();
  EXPECT_EQ(envelope->FindFieldByName("response_to_id")->json_name(), "responseToId");
  EXPECT_EQ(envelope->FindFieldByName("i2c_find_busses_request")->json_name(),
            "i2cFindBussesRequest");
  EXPECT_EQ(vornal::agent::v1::TunnelAgentToServer::descriptor()
                ->FindFieldByName("get_redfish_computer_system_response")
                ->json_name(),
            "getRedfishComputerSystemResponse");
}

// The service file has empty message and enumeration lists in Files(), so its real content is
// compared here: the name, the order, the request and response types and the streaming direction
// of each method.
TEST(SchemaTest, AgentServiceDeclaresElevenRpcsInOrder) {
  const pb::ServiceDescriptor* service = Pool().FindServiceByName("vornal.agent.v1.Agent");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "vornal/agent/v1/agent_service.proto");
  std::vector<std::string> methods;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor& m = *service->method(i);
    // Gives "Name(Request) Response" with "stream " before a side that streams, so GetConfigStream
    // reads "GetConfigStream(CheckRequest) stream Config" and Tunnel, which streams both ways, has
    // the word twice. The types appear by short name, without their package.
    methods.push_back(m.name() + "(" + (m.client_streaming() ? "stream " : "") +
                      m.input_type()->name() + ") " + (m.server_streaming() ? "stream " : "") +
                      m.output_type()->name());
  }
  EXPECT_THAT(methods, ElementsAreArray({
                           "Check(CheckRequest) CheckResponse",
                           "GetConfig(GetConfigRequest) Config",
                           "GetConfigStream(CheckRequest) stream Config",
                           "GetFileContents(GetFileContentsRequest) GetFileContentsResponse",
                           "GetFileInfo(GetFileInfoRequest) GetFileInfoResponse",
                           "Noop(NoopRequest) AckResponse",
                           "Startup(StartupRequest) StartupResponse",
                           "StoreMetrics(StoreMetricsRequest) AckResponse",
                           "StoreRedfishComputerSystem(StoreRedfishComputerSystemRequest) "
                           "StoreRedfishComputerSystemResponse",
                           "Tunnel(stream TunnelAgentToServer) stream TunnelServerToAgent",
                           "UpdateAgentAction(UpdateAgentActionRequest) AckResponse",
                       }));
}

// Looks at the whole set of linked files first, then counts the messages and enumerations of the
// agent package by walking the descriptors, independently of the rows in Messages().
TEST(SchemaTest, GeneratedPoolHoldsEveryFile) {
  std::vector<std::string> names;
  // The database behind the pool lists the files registered by the generated code, including those
  // that no test has looked up yet.
  ASSERT_TRUE(pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&names));
  int vornal_files = 0;
  for (const std::string& name : names) {
    // rfind with position 0 can match only at the start of the string, so this is a prefix test. A
    // path with vornal/ further inside does not count.
    if (name.rfind("vornal/", 0) == 0) ++vornal_files;
  }
  // The files of Files() are just part of this total. Linking in another .proto file below
  // vornal/, or dropping one, changes the number.
  EXPECT_EQ(vornal_files, 47);
  // The first three lie outside vornal/ and so are not part of the total above. They have to be
  // asked for by name.
  for (const char* name :
       {"google/rpc/status.proto", "arrow/flight/Flight.proto",
        "grpc/reflection/v1alpha/reflection.proto", "vornal/user/v1/user_service.proto"}) {
    EXPECT_NE(Pool().FindFileByName(name), nullptr) << name;
  }

  // The agent package: 56 messages (60 with the map entries) and 2 enumerations.
  int messages = 0;
  int map_entries = 0;
  int enums = 0;
  // A stack of messages still to be counted. It replaces recursion, and as only totals are kept,
  // the order of the visits does not matter.
  std::vector<const pb::Descriptor*> pending;
  for (const FileRow& row : Files()) {
    // The conversion to std::string makes this compare characters. Between two C strings != would
    // compare addresses.
    if (std::string(row.package) != "vornal.agent.v1") continue;
    const pb::FileDescriptor* file = Pool().FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    // Enumerations are added in two places: top-level ones here, and those nested in a message
    // when that message is taken off the stack.
    enums += file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  while (!pending.empty()) {
    const pb::Descriptor* message = pending.back();
    // The message has to come off before its nested types go on, or pop_back would remove one of
    // those instead and the walk would never get past this message.
    pending.pop_back();
    (message->options().map_entry() ? map_entries : messages) += 1;
    enums += message->enum_type_count();
    // Map entries are nested types as well, so they pass through the same stack and the map_entry
    // option sorts them into their own counter.
    for (int i = 0; i < message->nested_type_count(); ++i) {
      pending.push_back(message->nested_type(i));
    }
  }
  // By file: lambda 3, config 12, prometheus 10, agent 17, redfish 8, i2c 4, tunnel 2 and
  // agent_service 0, which makes 56.
  EXPECT_EQ(messages, 56);
  // The four extra ones come from the map fields Bundle.file_deploys, ServiceInstance.metadata,
  // AgentAction.metadata and StartupRequest.mac_addr_by_interface.
  EXPECT_EQ(messages + map_entries, 60);
  // These are FanScheme and MetricType, both top-level.
  EXPECT_EQ(enums, 2);
}

// Shows on the wire what the words plain, optional and oneof in the message table mean for a
// sender and a reader.
TEST(PresenceTest, PlainEmptyFieldsAreNotSentOptionalOnesAre) {
  vornal::redfish::v1::IPv6StaticAddress plain;
  plain.set_address("");
  plain.set_prefix_length(0);
  // Plain scalars at their default value are skipped when writing, so setting them leaves no trace
  // and a reader cannot tell that they were set.
  EXPECT_EQ(plain.ByteSizeLong(), 0u);

  vornal::redfish::v1::IPv4Address optional;
  optional.set_address("");
  // Setting an optional field records its presence, whatever the value. Its tag and length are
  // written, and the reader gets has_address() back, while gateway, which was never set, stays
  // absent.
  std::string wire = optional.SerializeAsString();
  EXPECT_FALSE(wire.empty());
  vornal::redfish::v1::IPv4Address decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_TRUE(decoded.has_address());
  EXPECT_FALSE(decoded.has_gateway());

  // A one-of member set to an empty record is present.
  vornal::agent::v1::Metric metric;
  // Calling the mutable accessor is enough to select the member, even if nothing is stored in it.
  // Field 3 is then written as tag 0x1A and length 0, and those two bytes let the reader restore
  // kGauge.
  metric.mutable_gauge();
  vornal::agent::v1::Metric metric_decoded;
  ASSERT_TRUE(metric_decoded.ParseFromString(metric.SerializeAsString()));
  EXPECT_EQ(metric_decoded.metric_case(), vornal::agent::v1::Metric::kGauge);
}

// The owner fields of Chassis share one oneof, which holds at most one member at a time, so code
// that sets one owner does not have to clear the other.
TEST(PresenceTest, SettingAnotherOwnerClearsThePreviousOne) {
  vornal::user::v1::Chassis chassis;
  chassis.set_name("");
  // The name is a plain field, so it adds nothing to the size here, and the owner checks below
  // start from a message with no content.
  EXPECT_EQ(chassis.ByteSizeLong(), 0u);
  chassis.set_owner_group_id("group");
  // This call drops the group id set just before. The last setter wins, so the order of the two
  // calls decides which owner remains.
  chassis.set_owner_team_id("team");
  EXPECT_FALSE(chassis.has_owner_group_id());
  EXPECT_TRUE(chassis.has_owner_team_id());
  EXPECT_EQ(chassis.owner_case(), vornal::user::v1::Chassis::kOwnerTeamId);
}

}  // namespace
}  // namespace vornal
