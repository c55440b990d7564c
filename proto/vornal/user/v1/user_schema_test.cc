// Compares the descriptors that the generated code registers for package
// vornal.user.v1 with the declared schema: files, imports, declaration order,
// every field's number, type and presence, one-ofs, maps, reserved numbers,
// enumerations and the User service's methods. Field numbers, names and types
// are what clients compile against, so any drift here is a wire break.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vornal/user/v1/chassis_and_device.pb.h"
#include "vornal/user/v1/user_service.pb.h"

namespace vornal::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Holds the expected schema as constant tables and walks the descriptors of the generated pool
// against them, largely by position, so a reordered declaration fails just as a changed one does.
// Table names are short: Qualify turns them into full names for lookups, while TypeOf and
// PresenceOf turn a live field into the wording the tables use. Lookups go through Pool, whose
// first call makes sure the generated files are linked in. The tests share constant data only and
// do not depend on each other's order. The last one leaves descriptors aside and measures real
// serialised messages.
constexpr char kPackage[] = "vornal.user.v1";

// Expected shape of one schema file. FilesImportsAndDeclarationOrder compares the three lists
// whole and in order, and PackageMessages uses the rows as its list of files to walk. A new schema
// file therefore needs a row here before its messages are collected, and the file and message
// totals have to move with it.
struct FileRow {
  // Import path exactly as the schema compiler saw it, directory included, because it is the key
  // handed to FindFileByName. A bare "account.proto" would find nothing, while
  // "vornal/user/v1/account.proto" does.
  const char* name;
  // Direct imports in the order of the import statements, which need not be alphabetical:
  // chassis_and_device.proto lists plan.proto before facility.proto. Sorting such a row would make
  // the comparison fail.
  std::vector<const char*> imports;
  // Top-level messages only, by short name. Nested ones such as FanProfile.Threshold are left out
  // here and appear under their dotted names in the field table, so adding a nested message does
  // not touch this list but does change the message total.
  std::vector<const char*> messages;
  // Top-level enumerations in file order. The list is empty for every row but enums.proto, which
  // declares both enumerations of the package; their members are held separately in kEnumMembers.
  std::vector<const char*> enums;
};

// One expected field. Rows of the same message are gathered by EveryFieldAsDeclared in table
// order, and the position within that group stands for the declaration position. Inserting a row
// therefore means putting it where the field stands in the schema, not at the end of the table.
struct FieldRow {
  // Owning message without the package, with dots for nesting. Qualify("FanProfile.Threshold")
  // gives "vornal.user.v1.FanProfile.Threshold", the form the pool knows.
  const char* message;
  // The number that identifies the field in encoded data. Gaps are allowed, so it is not the
  // position plus one: the tenth row of Device, last_hostname, has number 12.
  int number;
  // Field name in its schema spelling with underscores. The JSON name has no column of its own;
  // DefaultJsonName derives it from the descriptor's name, so the two cannot be listed
  // inconsistently.
  const char* name;
  // Type in the notation that ExpectedType accepts: a scalar keyword, a name relative to the
  // package, a full name beginning with "google." or "vornal.", or "map<key, value>". Map text is
  // compared letter for letter, so the single space after the comma matters.
  const char* type;
  // One of the strings PresenceOf can return, compared verbatim. A member of a one-of names its
  // group, as in "oneof owner", so moving a field to another one-of or renaming the one-of fails
  // even when number and type stay the same.
  const char* presence;
};

// Streaming shape of a method. The service test compares each value with two separate flags:
// kUnary expects both false, kClientStream only the client flag, kServerStream only the server
// flag. No value expects both, so a method that streams in both directions needs a further value
// and a change to those two comparisons.
enum Kind { kUnary, kClientStream, kServerStream };

// One expected service method. Request and response types are not listed because the service test
// builds them from the name, so a method that broke that naming rule would need extra columns
// here.
struct MethodRow {
  // Method name without the service. It is also the stem of both message names: "FindPlan" leads
  // to FindPlanRequest and FindPlanResponse in the same package.
  const char* name;
  // Decides which streaming flags are expected and whether the method counts towards the unary
  // total checked at the end of the service test.
  Kind kind;
};

// One expected enumeration member. Like the field rows, members are grouped by enumeration in
// table order, and that order must equal the order of declaration because the test pairs them by
// index.
struct EnumRow {
  // Enumeration name without the package; Qualify completes it before the rows are grouped.
  const char* enumeration;
  // Member name in its exact spelling, prefix and letter case included, since it is compared as
  // plain text. "IT_JoinATeam" must not be brought into line with the upper-case "FP_" names.
  const char* member;
  // Encoded value, which may differ from the member's position: FP_THRESHOLDS stands third, at
  // index 2, and has number 3.
  int number;
};

// A type with a list of its numbers. Two tables use this shape with opposite meanings: in
// kReserved the numbers must be covered by reserved ranges, in kUnused they must be free of fields
// and of reservations alike.
struct NumbersRow {
  // Name without the package. In kUnused it may also be an enumeration, as FanProfileType is; the
  // test tries a message lookup first and falls back to the enumerations when that finds nothing.
  const char* message;
  // The individual numbers, never ranges. For kReserved the whole list is compared with the
  // expanded ranges, so it has to be complete and in the order in which the ranges are declared;
  // for kUnused each number is simply tested on its own.
  std::vector<int> numbers;
};

// Files in name order: imports and top-level declarations in file order.
const FileRow kFiles[] = {
    {"vornal/user/v1/account.proto",
     {"google/protobuf/timestamp.proto"},
     {"Account", "CreateAccountRequest", "CreateAccountResponse", "FindAccountRequest",
      "FindAccountResponse"},
     {}},
    {"vornal/user/v1/api_key.proto",
     {"google/protobuf/timestamp.proto"},
     {"ApiKey", "ApiKeyFilter", "CreateApiKeyRequest", "CreateApiKeyResponse",
      "DeleteApiKeyRequest", "DeleteApiKeyResponse", "FindApiKeyRequest", "FindApiKeyResponse",
      "FindApiKeysRequest", "FindApiKeysResponse"},
     {}},
    {"vornal/user/v1/chassis_and_device.proto",
     {"google/protobuf/timestamp.proto", "vornal/redfish/v1/enums.proto",
      "vornal/redfish/v1/ethernet_interface.proto", "vornal/user/v1/chassis_type.proto",
      "vornal/user/v1/plan.proto", "vornal/user/v1/facility.proto"},
     {"Chassis",
      "ChassisFilter",
      "CreateChassisRequest",
      "CreateChassisResponse",
      "DeleteChassisRequest",
      "DeleteChassisResponse",
      "FindChassisRequest",
      "FindChassisResponse",
      "FindChassesRequest",
      "FindChassesResponse",
      "UpdateChassisRequest",
      "UpdateChassisResponse",
      "Device",
      "DeviceFilter",
      "CreateDeviceRequest",
      "CreateDeviceResponse",
      "DeleteDeviceRequest",
      "DeleteDeviceResponse",
      "FindDeviceRequest",
      "FindDeviceResponse",
      "FindDevicesRequest",
      "FindDevicesResponse",
      "UpdateDeviceRequest",
      "UpdateDeviceResponse"},
     {}},
    {"vornal/user/v1/chassis_type.proto",
     {"google/protobuf/timestamp.proto"},
     {"ChassisCapabilities", "ChassisType", "ChassisTypeFilter", "FindChassisTypeRequest",
      "FindChassisTypeResponse", "FindChassisTypesRequest", "FindChassisTypesResponse"},
     {}},
    {"vornal/user/v1/device_type.proto",
     {"google/protobuf/timestamp.proto"},
     {"DeviceType", "DeviceTypeFilter", "FindDeviceTypeRequest", "FindDeviceTypeResponse",
      "FindDeviceTypesRequest", "FindDeviceTypesResponse"},
     {}},
    {"vornal/user/v1/enums.proto", {}, {}, {"FanProfileType", "InviteType"}},
    {"vornal/user/v1/facility.proto",
     {"google/protobuf/timestamp.proto"},
     {"Facility", "FacilityFilter", "CreateFacilityRequest", "CreateFacilityResponse",
      "DeleteFacilityRequest", "DeleteFacilityResponse", "FindFacilityRequest",
      "FindFacilityResponse", "FindFacilitiesRequest", "FindFacilitiesResponse",
      "UpdateFacilityRequest", "UpdateFacilityResponse"},
     {}},
    {"vornal/user/v1/fan_profile.proto",
     {"google/protobuf/timestamp.proto", "vornal/user/v1/chassis_and_device.proto",
      "vornal/user/v1/enums.proto"},
     {"FanProfile", "FanProfileFilter", "CreateFanProfileRequest", "CreateFanProfileResponse",
      "DeleteFanProfileRequest", "DeleteFanProfileResponse", "FindFanProfileRequest",
      "FindFanProfileResponse", "FindFanProfilesRequest", "FindFanProfilesResponse",
      "UpdateFanProfileRequest", "UpdateFanProfileResponse"},
     {}},
    {"vornal/user/v1/file.proto",
     {"vornal/user/v1/file_info.proto"},
     {"CreateFileRequest", "CreateFileResponse", "FindFileRequest", "FindFileResponse"},
     {}},
    {"vornal/user/v1/file_group.proto",
     {"google/protobuf/timestamp.proto"},
     {"FileGroup", "FileGroupFilter", "CreateFileGroupRequest", "CreateFileGroupResponse",
      "DeleteFileGroupRequest", "DeleteFileGroupResponse", "FindFileGroupRequest",
      "FindFileGroupResponse", "FindFileGroupsRequest", "FindFileGroupsResponse",
      "UpdateFileGroupRequest", "UpdateFileGroupResponse"},
     {}},
    {"vornal/user/v1/file_info.proto",
     {},
     {"FileInfo", "FindFileInfoRequest", "FindFileInfoResponse"},
     {}},
    {"vornal/user/v1/group.proto",
     {"google/protobuf/timestamp.proto"},
     {"Group", "GroupFilter", "CreateGroupRequest", "CreateGroupResponse", "DeleteGroupRequest",
      "DeleteGroupResponse", "FindGroupRequest", "FindGroupResponse", "FindGroupsRequest",
      "FindGroupsResponse", "UpdateGroupRequest", "UpdateGroupResponse"},
     {}},
    {"vornal/user/v1/hat.proto",
     {"google/protobuf/timestamp.proto", "vornal/user/v1/chassis_and_device.proto"},
     {"Hat", "CreateHatRequest", "CreateHatResponse", "DeleteHatRequest", "DeleteHatResponse",
      "FindHatRequest", "FindHatResponse", "FindHatsRequest", "FindHatsResponse",
      "UpdateHatRequest", "UpdateHatResponse"},
     {}},
    {"vornal/user/v1/hat_type.proto",
     {"google/protobuf/timestamp.proto"},
     {"HatCapabilities", "HatType", "HatTypeFilter", "FindHatTypeRequest", "FindHatTypeResponse",
      "FindHatTypesRequest", "FindHatTypesResponse"},
     {}},
    {"vornal/user/v1/i2c.proto",
     {"vornal/common/v1/i2c.proto"},
     {"I2cFindBussesRequest", "I2cFindBussesResponse", "I2cFindComponentsRequest",
      "I2cFindComponentsResponse"},
     {}},
    {"vornal/user/v1/image.proto",
     {"google/protobuf/timestamp.proto"},
     {"Image", "ImageFilter", "CreateImageRequest", "CreateImageResponse", "DeleteImageRequest",
      "DeleteImageResponse", "FindImageRequest", "FindImageResponse", "FindImagesRequest",
      "FindImagesResponse", "UpdateImageRequest", "UpdateImageResponse"},
     {}},
    {"vornal/user/v1/import.proto",
     {"vornal/user/v1/chassis_type.proto", "vornal/user/v1/device_type.proto",
      "vornal/user/v1/hat_type.proto", "vornal/user/v1/lambda_trigger_type.proto",
      "vornal/user/v1/plan.proto", "vornal/user/v1/role.proto", "vornal/user/v1/service.proto",
      "vornal/user/v1/tag.proto"},
     {"ImportRequest", "ImportResponse"},
     {}},
    {"vornal/user/v1/invite.proto",
     {"google/protobuf/timestamp.proto", "vornal/user/v1/enums.proto"},
     {"Invite", "InviteFilter", "CreateInviteRequest", "CreateInviteResponse",
      "DeleteInviteRequest", "DeleteInviteResponse", "FindInviteRequest", "FindInviteResponse",
      "FindInvitesRequest", "FindInvitesResponse"},
     {}},
    {"vornal/user/v1/lambda.proto",
     {"google/protobuf/timestamp.proto"},
     {"Lambda", "LambdaFilter", "CreateLambdaRequest", "CreateLambdaResponse",
      "DeleteLambdaRequest", "DeleteLambdaResponse", "FindLambdaRequest", "FindLambdaResponse",
      "FindLambdasRequest", "FindLambdasResponse", "UpdateLambdaRequest", "UpdateLambdaResponse"},
     {}},
    {"vornal/user/v1/lambda_trigger_type.proto",
     {"google/protobuf/timestamp.proto"},
     {"LambdaTriggerType", "LambdaTriggerTypeFilter", "FindLambdaTriggerTypeRequest",
      "FindLambdaTriggerTypeResponse", "FindLambdaTriggerTypesRequest",
      "FindLambdaTriggerTypesResponse"},
     {}},
    {"vornal/user/v1/linked_account.proto",
     {"google/protobuf/timestamp.proto", "vornal/user/v1/account.proto"},
     {"LinkedAccount", "LinkedAccountFilter", "CreateLinkedAccountRequest",
      "CreateLinkedAccountResponse", "DeleteLinkedAccountRequest", "DeleteLinkedAccountResponse",
      "FindLinkedAccountRequest", "FindLinkedAccountResponse", "FindLinkedAccountsRequest",
      "FindLinkedAccountsResponse", "UpdateLinkedAccountRequest", "UpdateLinkedAccountResponse"},
     {}},
    {"vornal/user/v1/netboot_profile.proto",
     {"google/protobuf/timestamp.proto"},
     {"NetbootProfile", "NetbootProfileFilter", "CreateNetbootProfileRequest",
      "CreateNetbootProfileResponse", "DeleteNetbootProfileRequest", "DeleteNetbootProfileResponse",
      "FindNetbootProfileRequest", "FindNetbootProfileResponse", "FindNetbootProfilesRequest",
      "FindNetbootProfilesResponse", "UpdateNetbootProfileRequest", "UpdateNetbootProfileResponse"},
     {}},
    {"vornal/user/v1/payment_method.proto",
     {"google/protobuf/timestamp.proto"},
     {"PaymentMethod", "CreatePaymentMethodRequest", "CreatePaymentMethodResponse",
      "DeletePaymentMethodRequest", "DeletePaymentMethodResponse", "FindPaymentMethodRequest",
      "FindPaymentMethodResponse", "FindPaymentMethodsRequest", "FindPaymentMethodsResponse",
      "UpdatePaymentMethodRequest", "UpdatePaymentMethodResponse"},
     {}},
    {"vornal/user/v1/pipeline.proto",
     {"google/protobuf/timestamp.proto"},
     {"Pipeline", "PipelineFilter", "CreatePipelineRequest", "CreatePipelineResponse",
      "DeletePipelineRequest", "DeletePipelineResponse", "FindPipelineRequest",
      "FindPipelineResponse", "FindPipelinesRequest", "FindPipelinesResponse",
      "UpdatePipelineRequest", "UpdatePipelineResponse"},
     {}},
    {"vornal/user/v1/plan.proto",
     {"google/protobuf/timestamp.proto"},
     {"Plan", "PlanFilter", "FindPlanRequest", "FindPlanResponse", "FindPlansRequest",
      "FindPlansResponse"},
     {}},
    {"vornal/user/v1/redfish.proto",
     {"vornal/redfish/v1/action.proto", "vornal/redfish/v1/computer_system.proto",
      "vornal/redfish/v1/enums.proto"},
     {"FilterFields", "RedfishFindChassesRequest", "RedfishFindChassesResponse",
      "RedfishFindSystemsRequest", "RedfishFindSystemsResponse", "RedfishResetSystemRequest",
      "RedfishResetSystemResponse", "RedfishSetChassisAssetTagRequest",
      "RedfishSetChassisAssetTagResponse", "RedfishSetSystemAssetTagRequest",
      "RedfishSetSystemAssetTagResponse", "RedfishSetSystemIndicatorLEDRequest",
      "RedfishSetSystemIndicatorLEDResponse"},
     {}},
    {"vornal/user/v1/role.proto",
     {"google/protobuf/timestamp.proto"},
     {"Role", "RoleFilter", "FindRoleRequest", "FindRoleResponse", "FindRolesRequest",
      "FindRolesResponse"},
     {}},
    {"vornal/user/v1/service.proto",
     {"google/protobuf/timestamp.proto"},
     {"Service", "ServiceFilter", "FindServiceRequest", "FindServiceResponse",
      "FindServicesRequest", "FindServicesResponse"},
     {}},
    {"vornal/user/v1/service_instance.proto",
     {"google/protobuf/timestamp.proto", "vornal/user/v1/chassis_and_device.proto"},
     {"ServiceInstance", "ServiceInstanceFilter", "CreateServiceInstanceRequest",
      "CreateServiceInstanceResponse", "DeleteServiceInstanceRequest",
      "DeleteServiceInstanceResponse", "FindServiceInstanceRequest", "FindServiceInstanceResponse",
      "FindServiceInstancesRequest", "FindServiceInstancesResponse", "UpdateServiceInstanceRequest",
      "UpdateServiceInstanceResponse"},
     {}},
    {"vornal/user/v1/ssh_key.proto",
     {"google/protobuf/timestamp.proto"},
     {"SshKey", "SshKeyFilter", "CreateSshKeyRequest", "CreateSshKeyResponse",
      "DeleteSshKeyRequest", "DeleteSshKeyResponse", "FindSshKeyRequest", "FindSshKeyResponse",
      "FindSshKeysRequest", "FindSshKeysResponse"},
     {}},
    {"vornal/user/v1/tag.proto",
     {"google/protobuf/timestamp.proto"},
     {"Tag", "TagFilter", "FindTagRequest", "FindTagResponse", "FindTagsRequest",
      "FindTagsResponse"},
     {}},
    {"vornal/user/v1/team.proto",
     {"google/protobuf/timestamp.proto"},
     {"Team", "TeamFilter", "CreateTeamRequest", "CreateTeamResponse", "DeleteTeamRequest",
      "DeleteTeamResponse", "FindTeamRequest", "FindTeamResponse", "FindTeamsRequest",
      "FindTeamsResponse", "UpdateTeamRequest", "UpdateTeamResponse"},
     {}},
    {"vornal/user/v1/user_service.proto",
     {"vornal/user/v1/account.proto",
      "vornal/user/v1/api_key.proto",
      "vornal/user/v1/chassis_and_device.proto",
      "vornal/user/v1/chassis_type.proto",
      "vornal/user/v1/device_type.proto",
      "vornal/user/v1/facility.proto",
      "vornal/user/v1/fan_profile.proto",
      "vornal/user/v1/file.proto",
      "vornal/user/v1/file_group.proto",
      "vornal/user/v1/file_info.proto",
      "vornal/user/v1/group.proto",
      "vornal/user/v1/hat.proto",
      "vornal/user/v1/hat_type.proto",
      "vornal/user/v1/i2c.proto",
      "vornal/user/v1/image.proto",
      "vornal/user/v1/import.proto",
      "vornal/user/v1/invite.proto",
      "vornal/user/v1/lambda.proto",
      "vornal/user/v1/lambda_trigger_type.proto",
      "vornal/user/v1/linked_account.proto",
      "vornal/user/v1/netboot_profile.proto",
      "vornal/user/v1/payment_method.proto",
      "vornal/user/v1/pipeline.proto",
      "vornal/user/v1/plan.proto",
      "vornal/user/v1/redfish.proto",
      "vornal/user/v1/role.proto",
      "vornal/user/v1/service.proto",
      "vornal/user/v1/service_instance.proto",
      "vornal/user/v1/ssh_key.proto",
      "vornal/user/v1/tag.proto",
      "vornal/user/v1/team.proto"},
     {"NoopRequest", "NoopResponse"},
     {}},
};

// Every message of the package (nested ones by their dotted name) with its
// fields in declaration order. Types name messages and enumerations of this
// package without the package; presence is plain, optional, repeated, map or
// "oneof <name>".
const FieldRow kFields[] = {
    {"FilterFields", 1, "bools", "map<string, bool>", "map"},
    {"FilterFields", 2, "strings", "map<string, string>", "map"},
    {"FilterFields", 3, "floats", "map<string, float>", "map"},
    {"FilterFields", 4, "ints", "map<string, int64>", "map"},
    {"RedfishFindChassesRequest", 1, "projection", "map<string, bool>", "map"},
    {"RedfishFindChassesRequest", 2, "filter_type_all", "bool", "oneof filter_type"},
    {"RedfishFindChassesRequest", 3, "filter_type_id", "string", "oneof filter_type"},
    {"RedfishFindChassesRequest", 4, "filter_type_name", "string", "oneof filter_type"},
    {"RedfishFindChassesRequest", 5, "filter_type_asset_tag", "string", "oneof filter_type"},
    {"RedfishFindChassesRequest", 6, "filter_type_fields", "FilterFields", "oneof filter_type"},
    {"RedfishFindChassesResponse", 1, "chasses", "RedfishFindChassesResponse.Chassis", "repeated"},
    {"RedfishFindChassesResponse.Chassis", 1, "id", "string", "plain"},
    {"RedfishFindChassesResponse.Chassis", 2, "name", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 3, "description", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 11, "asset_tag", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 12, "chassis_type", "vornal.redfish.v1.ChassisType",
     "plain"},
    {"RedfishFindChassesResponse.Chassis", 13, "depth_mm", "float", "optional"},
    {"RedfishFindChassesResponse.Chassis", 14, "device_ids", "string", "repeated"},
    {"RedfishFindChassesResponse.Chassis", 15, "environmental_class",
     "vornal.redfish.v1.EnvironmentalClass", "optional"},
    {"RedfishFindChassesResponse.Chassis", 16, "facility_id", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 17, "height_mm", "float", "optional"},
    {"RedfishFindChassesResponse.Chassis", 18, "hot_pluggable", "bool", "optional"},
    {"RedfishFindChassesResponse.Chassis", 19, "manufacturer", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 20, "min_power_watts", "float", "optional"},
    {"RedfishFindChassesResponse.Chassis", 21, "model", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 22, "parent_chassis_id", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 23, "part_number", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 24, "replaceable", "bool", "optional"},
    {"RedfishFindChassesResponse.Chassis", 25, "serial_number", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 26, "sku", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 27, "tainted", "bool", "plain"},
    {"RedfishFindChassesResponse.Chassis", 28, "thermal_direction",
     "vornal.redfish.v1.ThermalDirection", "optional"},
    {"RedfishFindChassesResponse.Chassis", 29, "thermal_managed_by_parent", "bool", "optional"},
    {"RedfishFindChassesResponse.Chassis", 30, "uuid", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 31, "version", "string", "optional"},
    {"RedfishFindChassesResponse.Chassis", 32, "weight_kg", "float", "optional"},
    {"RedfishFindChassesResponse.Chassis", 33, "width_mm", "float", "optional"},
    {"RedfishFindChassesResponse.Chassis", 34, "oem_json", "string", "optional"},
    {"RedfishFindSystemsRequest", 1, "projection", "map<string, bool>", "map"},
    {"RedfishFindSystemsRequest", 2, "filter_type_all", "bool", "oneof filter_type"},
    {"RedfishFindSystemsRequest", 3, "filter_type_id", "string", "oneof filter_type"},
    {"RedfishFindSystemsRequest", 4, "filter_type_name", "string", "oneof filter_type"},
    {"RedfishFindSystemsRequest", 5, "filter_type_asset_tag", "string", "oneof filter_type"},
    {"RedfishFindSystemsRequest", 6, "filter_type_fields", "FilterFields", "oneof filter_type"},
    {"RedfishFindSystemsResponse", 1, "computer_systems",
     "RedfishFindSystemsResponse.ComputerSystem", "repeated"},
    {"RedfishFindSystemsResponse.ComputerSystem", 1, "id", "string", "plain"},
    {"RedfishFindSystemsResponse.ComputerSystem", 2, "name", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 3, "description", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 11, "asset_tag", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 12, "bios_version", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 13, "host_name", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 14, "last_reset_time", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 15, "manufacturer", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 16, "model", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 17, "part_number", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 18, "serial_number", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 19, "sku", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 20, "sub_model", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 21, "uuid", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 22, "oem_json", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 23, "memory_summary",
     "vornal.redfish.v1.MemorySummary", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 24, "processor_summary",
     "vornal.redfish.v1.ProcessorSummary", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 25, "chassis_id", "string", "optional"},
    {"RedfishFindSystemsResponse.ComputerSystem", 26, "actions", "vornal.redfish.v1.Action",
     "repeated"},
    {"RedfishResetSystemRequest", 1, "id", "string", "plain"},
    {"RedfishResetSystemRequest", 2, "reset_type", "vornal.redfish.v1.ResetType", "plain"},
    {"RedfishSetChassisAssetTagRequest", 1, "id", "string", "plain"},
    {"RedfishSetChassisAssetTagRequest", 2, "asset_tag", "string", "plain"},
    {"RedfishSetSystemAssetTagRequest", 1, "id", "string", "plain"},
    {"RedfishSetSystemAssetTagRequest", 2, "asset_tag", "string", "plain"},
    {"RedfishSetSystemIndicatorLEDRequest", 1, "id", "string", "plain"},
    {"RedfishSetSystemIndicatorLEDRequest", 2, "indicator_led", "vornal.redfish.v1.IndicatorLED",
     "plain"},
    {"I2cFindBussesRequest", 1, "device_id", "string", "plain"},
    {"I2cFindBussesResponse", 1, "adapters", "vornal.common.v1.I2cAdapter", "repeated"},
    {"I2cFindComponentsRequest", 1, "device_id", "string", "plain"},
    {"I2cFindComponentsRequest", 2, "bus", "uint32", "plain"},
    {"I2cFindComponentsResponse", 1, "addresses", "uint32", "repeated"},
    {"Facility", 1, "id", "string", "optional"},
    {"Facility", 2, "chassis_ids", "string", "repeated"},
    {"Facility", 3, "child_facility_ids", "string", "repeated"},
    {"Facility", 4, "parent_facility_id", "string", "optional"},
    {"Facility", 5, "description", "string", "optional"},
    {"Facility", 7, "name", "string", "optional"},
    {"Facility", 8, "owner_team_id", "string", "optional"},
    {"Facility", 9, "owner_user_id", "string", "optional"},
    {"Facility", 10, "type", "string", "optional"},
    {"Facility", 11, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Facility", 12, "created_by_user_id", "string", "optional"},
    {"Facility", 13, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Facility", 14, "deleted_by_user_id", "string", "optional"},
    {"Facility", 15, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Facility", 16, "updated_by_user_id", "string", "optional"},
    {"FacilityFilter", 1, "created_by_user_id", "string", "optional"},
    {"FacilityFilter", 2, "owner_group_id", "string", "optional"},
    {"FacilityFilter", 3, "owner_team_id", "string", "optional"},
    {"FacilityFilter", 4, "owner_user_id", "string", "optional"},
    {"CreateFacilityRequest", 1, "facility", "Facility", "plain"},
    {"UpdateFacilityRequest", 1, "facility", "Facility", "plain"},
    {"CreateFacilityResponse", 1, "facility", "Facility", "plain"},
    {"FindFacilityResponse", 1, "facility", "Facility", "plain"},
    {"UpdateFacilityResponse", 1, "facility", "Facility", "plain"},
    {"DeleteFacilityRequest", 1, "id", "string", "plain"},
    {"FindFacilityRequest", 1, "id", "string", "plain"},
    {"FindFacilitiesRequest", 1, "filter", "FacilityFilter", "plain"},
    {"FindFacilitiesResponse", 1, "facilities", "Facility", "repeated"},
    {"Chassis", 1, "id", "string", "optional"},
    {"Chassis", 2, "asset_tag", "string", "optional"},
    {"Chassis", 3, "chassis_type_id", "string", "optional"},
    {"Chassis", 4, "child_chassis_ids", "string", "repeated"},
    {"Chassis", 5, "depth_mm", "float", "optional"},
    {"Chassis", 6, "description", "string", "optional"},
    {"Chassis", 7, "device_ids", "string", "repeated"},
    {"Chassis", 8, "environmental_class", "vornal.redfish.v1.EnvironmentalClass", "optional"},
    {"Chassis", 9, "facility_id", "string", "optional"},
    {"Chassis", 10, "height_mm", "float", "optional"},
    {"Chassis", 11, "hot_pluggable", "bool", "optional"},
    {"Chassis", 12, "manufacturer", "string", "optional"},
    {"Chassis", 13, "min_power_watts", "float", "optional"},
    {"Chassis", 14, "model", "string", "optional"},
    {"Chassis", 15, "name", "string", "plain"},
    {"Chassis", 16, "oem_json", "bytes", "optional"},
    {"Chassis", 17, "owner_group_id", "string", "oneof owner"},
    {"Chassis", 18, "owner_team_id", "string", "oneof owner"},
    {"Chassis", 19, "owner_user_id", "string", "oneof owner"},
    {"Chassis", 20, "parent_chassis_id", "string", "optional"},
    {"Chassis", 21, "part_number", "string", "optional"},
    {"Chassis", 22, "replaceable", "bool", "optional"},
    {"Chassis", 23, "serial_number", "string", "optional"},
    {"Chassis", 24, "sku", "string", "optional"},
    {"Chassis", 25, "tainted", "bool", "optional"},
    {"Chassis", 26, "thermal_direction", "vornal.redfish.v1.ThermalDirection", "optional"},
    {"Chassis", 27, "thermal_managed_by_parent", "bool", "optional"},
    {"Chassis", 28, "type", "vornal.redfish.v1.ChassisType", "optional"},
    {"Chassis", 29, "uuid", "string", "optional"},
    {"Chassis", 30, "version", "string", "optional"},
    {"Chassis", 31, "weight_kg", "float", "optional"},
    {"Chassis", 32, "width_mm", "float", "optional"},
    {"Chassis", 33, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Chassis", 34, "created_by_user_id", "string", "optional"},
    {"Chassis", 35, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Chassis", 36, "deleted_by_user_id", "string", "optional"},
    {"Chassis", 37, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Chassis", 38, "updated_by_user_id", "string", "optional"},
    {"Chassis", 39, "ancestor_chassis_ids", "string", "repeated"},
    {"Chassis", 40, "ancestor_facility_ids", "string", "repeated"},
    {"Chassis", 41, "tag_ids", "string", "repeated"},
    {"ChassisFilter", 1, "asset_tag", "string", "optional"},
    {"ChassisFilter", 2, "chassis_type_id", "string", "optional"},
    {"ChassisFilter", 3, "created_by_user_id", "string", "optional"},
    {"ChassisFilter", 4, "facility_id", "string", "optional"},
    {"ChassisFilter", 6, "id", "string", "optional"},
    {"ChassisFilter", 7, "name", "string", "optional"},
    {"ChassisFilter", 8, "owner_group_id", "string", "optional"},
    {"ChassisFilter", 9, "owner_team_id", "string", "optional"},
    {"ChassisFilter", 10, "owner_user_id", "string", "optional"},
    {"ChassisFilter", 11, "parent_chassis_id", "string", "optional"},
    {"ChassisFilter", 12, "type", "vornal.redfish.v1.ChassisType", "optional"},
    {"ChassisFilter", 13, "ids", "string", "repeated"},
    {"ChassisFilter", 14, "tag_ids", "string", "repeated"},
    {"CreateChassisRequest", 1, "chassis", "Chassis", "plain"},
    {"UpdateChassisRequest", 1, "chassis", "Chassis", "plain"},
    {"CreateChassisResponse", 1, "chassis", "Chassis", "plain"},
    {"CreateChassisResponse", 2, "changed_devices", "Device", "repeated"},
    {"DeleteChassisRequest", 1, "id", "string", "plain"},
    {"DeleteChassisResponse", 1, "changed_devices", "Device", "repeated"},
    {"DeleteChassisResponse", 2, "changed_facilities", "Facility", "repeated"},
    {"DeleteChassisResponse", 3, "changed_chasses", "Chassis", "repeated"},
    {"FindChassisRequest", 1, "id", "string", "plain"},
    {"FindChassisRequest", 2, "include_related", "bool", "plain"},
    {"FindChassisResponse", 1, "chassis", "Chassis", "plain"},
    {"FindChassisResponse", 2, "related", "FindChassisResponse.Related", "plain"},
    {"FindChassisResponse.Related", 1, "chasses", "Chassis", "repeated"},
    {"FindChassisResponse.Related", 2, "chassis_types", "ChassisType", "repeated"},
    {"FindChassisResponse.Related", 3, "devices", "Device", "repeated"},
    {"FindChassisResponse.Related", 4, "facilities", "Facility", "repeated"},
    {"FindChassesRequest", 1, "filter", "ChassisFilter", "plain"},
    {"FindChassesRequest", 2, "projection", "map<string, uint32>", "map"},
    {"FindChassesResponse", 1, "chasses", "Chassis", "repeated"},
    {"UpdateChassisResponse", 1, "chassis", "Chassis", "plain"},
    {"UpdateChassisResponse", 2, "changed_devices", "Device", "repeated"},
    {"UpdateChassisResponse", 3, "changed_facilities", "Facility", "repeated"},
    {"Device", 1, "id", "string", "optional"},
    {"Device", 2, "agent_id", "string", "optional"},
    {"Device", 3, "asset_tag", "string", "optional"},
    {"Device", 4, "chassis_id", "string", "optional"},
    {"Device", 5, "compatible_plan_ids", "string", "repeated"},
    {"Device", 6, "deb_host_arch", "string", "optional"},
    {"Device", 7, "description", "string", "optional"},
    {"Device", 8, "fan_profile_id", "string", "optional"},
    {"Device", 9, "hat_id", "string", "optional"},
    {"Device", 12, "last_hostname", "string", "optional"},
    {"Device", 13, "last_ip_addr", "string", "optional"},
    {"Device", 15, "redfish_ethernet_interfaces", "vornal.redfish.v1.EthernetInterface",
     "repeated"},
    {"Device", 16, "mac_addr_by_interface", "map<string, string>", "map"},
    {"Device", 17, "mac_addrs", "string", "repeated"},
    {"Device", 18, "manufacturer", "string", "optional"},
    {"Device", 19, "model", "string", "optional"},
    {"Device", 20, "name", "string", "optional"},
    {"Device", 21, "netboot_profile_id", "string", "optional"},
    {"Device", 22, "owner_group_id", "string", "oneof owner"},
    {"Device", 23, "owner_team_id", "string", "oneof owner"},
    {"Device", 24, "owner_user_id", "string", "oneof owner"},
    {"Device", 25, "serial_number", "string", "optional"},
    {"Device", 26, "tainted", "bool", "optional"},
    {"Device", 27, "uuid", "string", "optional"},
    {"Device", 28, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Device", 29, "created_by_user_id", "string", "optional"},
    {"Device", 30, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Device", 31, "deleted_by_user_id", "string", "optional"},
    {"Device", 32, "reserved_at", "google.protobuf.Timestamp", "optional"},
    {"Device", 33, "reserved_by_service_instance_id", "string", "optional"},
    {"Device", 34, "reserved_by_user_id", "string", "optional"},
    {"Device", 35, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Device", 36, "updated_by_user_id", "string", "optional"},
    {"Device", 37, "ancestor_chassis_ids", "string", "repeated"},
    {"Device", 38, "ancestor_facility_ids", "string", "repeated"},
    {"Device", 39, "indicator_led", "vornal.redfish.v1.IndicatorLED", "optional"},
    {"Device", 40, "device_type_id", "string", "optional"},
    {"Device", 41, "ipv4_addr_by_interface", "map<string, string>", "map"},
    {"Device", 42, "ipv6_addr_by_interface", "map<string, string>", "map"},
    {"Device", 43, "oem_json", "string", "optional"},
    {"Device", 44, "tag_ids", "string", "repeated"},
    {"DeviceFilter", 1, "asset_tag", "string", "optional"},
    {"DeviceFilter", 2, "chassis_id", "string", "optional"},
    {"DeviceFilter", 3, "create_by_or_owner_user_id", "string", "optional"},
    {"DeviceFilter", 4, "created_by_user_id", "string", "optional"},
    {"DeviceFilter", 5, "fan_profile_id", "string", "optional"},
    {"DeviceFilter", 7, "id", "string", "optional"},
    {"DeviceFilter", 8, "mac_addr", "string", "optional"},
    {"DeviceFilter", 9, "name", "string", "optional"},
    {"DeviceFilter", 10, "owner_group_id", "string", "optional"},
    {"DeviceFilter", 11, "owner_team_id", "string", "optional"},
    {"DeviceFilter", 12, "owner_user_id", "string", "optional"},
    {"DeviceFilter", 13, "serial_number", "string", "optional"},
    {"DeviceFilter", 14, "inherited_owner_group_id", "string", "optional"},
    {"DeviceFilter", 15, "device_type_id", "string", "optional"},
    {"DeviceFilter", 16, "ids", "string", "repeated"},
    {"DeviceFilter", 17, "tag_ids", "string", "repeated"},
    {"CreateDeviceRequest", 1, "device", "Device", "plain"},
    {"UpdateDeviceRequest", 1, "device", "Device", "plain"},
    {"CreateDeviceResponse", 1, "device", "Device", "plain"},
    {"DeleteDeviceRequest", 1, "id", "string", "plain"},
    {"FindDeviceRequest", 1, "id", "string", "plain"},
    {"FindDeviceRequest", 2, "include_related", "bool", "plain"},
    {"FindDeviceResponse", 1, "device", "Device", "plain"},
    {"FindDeviceResponse", 2, "related", "FindDeviceResponse.Related", "plain"},
    {"FindDeviceResponse.Related", 1, "chasses", "Chassis", "repeated"},
    {"FindDeviceResponse.Related", 2, "chassis_types", "ChassisType", "repeated"},
    {"FindDeviceResponse.Related", 3, "facilities", "Facility", "repeated"},
    {"FindDeviceResponse.Related", 4, "plans", "Plan", "repeated"},
    {"FindDevicesRequest", 1, "filter", "DeviceFilter", "plain"},
    {"FindDevicesRequest", 2, "projection", "map<string, uint32>", "map"},
    {"FindDevicesResponse", 1, "devices", "Device", "repeated"},
    {"UpdateDeviceResponse", 1, "device", "Device", "plain"},
    {"UpdateDeviceResponse", 2, "changed_chasses", "Chassis", "repeated"},
    {"Hat", 1, "id", "string", "optional"},
    {"Hat", 2, "device_id", "string", "plain"},
    {"Hat", 3, "hat_type_id", "string", "optional"},
    {"Hat", 4, "description", "string", "optional"},
    {"Hat", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Hat", 6, "created_by_user_id", "string", "optional"},
    {"Hat", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Hat", 8, "deleted_by_user_id", "string", "optional"},
    {"Hat", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Hat", 10, "updated_by_user_id", "string", "optional"},
    {"CreateHatRequest", 1, "hat", "Hat", "plain"},
    {"UpdateHatRequest", 1, "hat", "Hat", "plain"},
    {"CreateHatResponse", 1, "hat", "Hat", "plain"},
    {"CreateHatResponse", 2, "changed_device", "Device", "optional"},
    {"UpdateHatResponse", 1, "hat", "Hat", "plain"},
    {"UpdateHatResponse", 2, "changed_device", "Device", "optional"},
    {"DeleteHatRequest", 1, "id", "string", "plain"},
    {"FindHatRequest", 1, "id", "string", "plain"},
    {"DeleteHatResponse", 1, "changed_device", "Device", "optional"},
    {"FindHatResponse", 1, "hat", "Hat", "plain"},
    {"FindHatsResponse", 1, "hats", "Hat", "repeated"},
    {"FanProfile", 1, "id", "string", "optional"},
    {"FanProfile", 2, "name", "string", "plain"},
    {"FanProfile", 3, "type", "FanProfileType", "plain"},
    {"FanProfile", 4, "thresholds", "FanProfile.Threshold", "repeated"},
    {"FanProfile", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"FanProfile", 6, "created_by_user_id", "string", "optional"},
    {"FanProfile", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"FanProfile", 8, "deleted_by_user_id", "string", "optional"},
    {"FanProfile", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"FanProfile", 10, "updated_by_user_id", "string", "optional"},
    {"FanProfile.Threshold", 1, "speed_pct", "uint32", "plain"},
    {"FanProfile.Threshold", 2, "temp_c", "float", "plain"},
    {"CreateFanProfileRequest", 1, "fan_profile", "FanProfile", "plain"},
    {"UpdateFanProfileRequest", 1, "fan_profile", "FanProfile", "plain"},
    {"CreateFanProfileResponse", 1, "fan_profile", "FanProfile", "plain"},
    {"FindFanProfileResponse", 1, "fan_profile", "FanProfile", "plain"},
    {"UpdateFanProfileResponse", 1, "fan_profile", "FanProfile", "plain"},
    {"DeleteFanProfileRequest", 1, "id", "string", "plain"},
    {"FindFanProfileRequest", 1, "id", "string", "plain"},
    {"DeleteFanProfileResponse", 1, "changed_devices", "Device", "repeated"},
    {"FindFanProfilesRequest", 1, "filter", "FanProfileFilter", "plain"},
    {"FindFanProfilesResponse", 1, "fan_profiles", "FanProfile", "repeated"},
    {"ChassisCapabilities", 1, "device_capacity", "uint32", "optional"},
    {"ChassisCapabilities", 2, "has_node_ident_led", "bool", "optional"},
    {"ChassisType", 1, "id", "string", "plain"},
    {"ChassisType", 2, "manufacturer", "string", "optional"},
    {"ChassisType", 3, "model", "string", "optional"},
    {"ChassisType", 4, "part_number", "string", "optional"},
    {"ChassisType", 5, "type", "string", "optional"},
    {"ChassisType", 6, "url", "string", "optional"},
    {"ChassisType", 7, "capabilities", "ChassisCapabilities", "optional"},
    {"ChassisType", 8, "created_at", "google.protobuf.Timestamp", "optional"},
    {"ChassisType", 9, "created_by_user_id", "string", "optional"},
    {"ChassisType", 10, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"ChassisType", 11, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"ChassisType", 12, "updated_by_user_id", "string", "optional"},
    {"ChassisTypeFilter", 1, "type", "string", "optional"},
    {"ChassisTypeFilter", 2, "ids", "string", "repeated"},
    {"FindChassisTypeRequest", 1, "id", "string", "plain"},
    {"FindChassisTypeResponse", 1, "chassis_type", "ChassisType", "plain"},
    {"FindChassisTypesRequest", 1, "filter", "ChassisTypeFilter", "plain"},
    {"FindChassisTypesResponse", 1, "chassis_types", "ChassisType", "repeated"},
    {"Plan", 1, "id", "string", "plain"},
    {"Plan", 2, "description", "string", "optional"},
    {"Plan", 3, "display_name", "string", "plain"},
    {"Plan", 4, "free", "bool", "plain"},
    {"Plan", 5, "metadata_json", "bytes", "optional"},
    {"Plan", 6, "name", "string", "plain"},
    {"Plan", 7, "private_metadata_json", "bytes", "optional"},
    {"Plan", 8, "service_id", "string", "plain"},
    {"Plan", 9, "visible", "bool", "plain"},
    {"Plan", 10, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Plan", 11, "created_by_user_id", "string", "optional"},
    {"Plan", 12, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Plan", 13, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Plan", 14, "updated_by_user_id", "string", "optional"},
    {"PlanFilter", 1, "service_id", "string", "optional"},
    {"PlanFilter", 2, "visible", "bool", "optional"},
    {"FindPlanRequest", 1, "id", "string", "plain"},
    {"FindPlanResponse", 1, "plan", "Plan", "plain"},
    {"FindPlansRequest", 1, "filter", "PlanFilter", "plain"},
    {"FindPlansResponse", 1, "plans", "Plan", "repeated"},
    {"Role", 1, "id", "string", "plain"},
    {"Role", 2, "name", "string", "plain"},
    {"Role", 3, "display_name", "string", "plain"},
    {"Role", 4, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Role", 5, "created_by_user_id", "string", "optional"},
    {"Role", 6, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Role", 7, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Role", 8, "updated_by_user_id", "string", "optional"},
    {"FindRoleRequest", 1, "id", "string", "plain"},
    {"FindRoleResponse", 1, "role", "Role", "plain"},
    {"FindRolesRequest", 1, "filter", "RoleFilter", "plain"},
    {"FindRolesResponse", 1, "roles", "Role", "repeated"},
    {"Service", 1, "id", "string", "plain"},
    {"Service", 2, "name", "string", "plain"},
    {"Service", 3, "display_name", "string", "plain"},
    {"Service", 4, "description", "string", "optional"},
    {"Service", 5, "long_description", "string", "optional"},
    {"Service", 6, "image_url", "string", "optional"},
    {"Service", 7, "metadata", "map<string, string>", "map"},
    {"Service", 8, "compatible_image_ids", "string", "repeated"},
    {"Service", 9, "tags", "string", "repeated"},
    {"Service", 10, "visible", "bool", "plain"},
    {"Service", 11, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Service", 12, "created_by_user_id", "string", "optional"},
    {"Service", 13, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Service", 14, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Service", 15, "updated_by_user_id", "string", "optional"},
    {"ServiceFilter", 1, "tag", "string", "optional"},
    {"ServiceFilter", 2, "include_non_visible", "bool", "plain"},
    {"FindServiceRequest", 1, "id", "string", "plain"},
    {"FindServiceResponse", 1, "service", "Service", "plain"},
    {"FindServicesRequest", 1, "filter", "ServiceFilter", "plain"},
    {"FindServicesResponse", 1, "services", "Service", "repeated"},
    {"Tag", 1, "id", "string", "plain"},
    {"Tag", 2, "name", "string", "plain"},
    {"Tag", 3, "description", "string", "optional"},
    {"Tag", 4, "html_color", "string", "optional"},
    {"Tag", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Tag", 6, "created_by_user_id", "string", "optional"},
    {"Tag", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Tag", 8, "deleted_by_user_id", "string", "optional"},
    {"Tag", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Tag", 10, "updated_by_user_id", "string", "optional"},
    {"FindTagRequest", 1, "id", "string", "plain"},
    {"FindTagResponse", 1, "tag", "Tag", "plain"},
    {"FindTagsRequest", 1, "filter", "TagFilter", "plain"},
    {"FindTagsResponse", 1, "tags", "Tag", "repeated"},
    {"DeviceType", 1, "id", "string", "plain"},
    {"DeviceType", 2, "manufacturer", "string", "optional"},
    {"DeviceType", 3, "model", "string", "optional"},
    {"DeviceType", 4, "part_number", "string", "optional"},
    {"DeviceType", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"DeviceType", 6, "created_by_user_id", "string", "optional"},
    {"DeviceType", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"DeviceType", 8, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"DeviceType", 9, "updated_by_user_id", "string", "optional"},
    {"FindDeviceTypeRequest", 1, "id", "string", "plain"},
    {"FindDeviceTypeResponse", 1, "device_type", "DeviceType", "plain"},
    {"FindDeviceTypesRequest", 1, "filter", "DeviceTypeFilter", "plain"},
    {"FindDeviceTypesResponse", 1, "device_types", "DeviceType", "repeated"},
    {"HatType", 1, "id", "string", "plain"},
    {"HatType", 2, "manufacturer", "string", "optional"},
    {"HatType", 3, "model", "string", "optional"},
    {"HatType", 4, "part_number", "string", "optional"},
    {"HatType", 5, "url", "string", "optional"},
    {"HatType", 6, "capabilities", "HatCapabilities", "optional"},
    {"HatType", 7, "created_at", "google.protobuf.Timestamp", "optional"},
    {"HatType", 8, "created_by_user_id", "string", "optional"},
    {"HatType", 9, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"HatType", 10, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"HatType", 11, "updated_by_user_id", "string", "optional"},
    {"FindHatTypeRequest", 1, "id", "string", "plain"},
    {"FindHatTypeResponse", 1, "hat_type", "HatType", "plain"},
    {"FindHatTypesRequest", 1, "filter", "HatTypeFilter", "plain"},
    {"FindHatTypesResponse", 1, "hat_types", "HatType", "repeated"},
    {"LambdaTriggerType", 1, "id", "string", "plain"},
    {"LambdaTriggerType", 2, "name", "string", "plain"},
    {"LambdaTriggerType", 3, "description", "string", "plain"},
    {"LambdaTriggerType", 4, "created_at", "google.protobuf.Timestamp", "optional"},
    {"LambdaTriggerType", 5, "created_by_user_id", "string", "optional"},
    {"LambdaTriggerType", 6, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"LambdaTriggerType", 7, "updated_by_user_id", "string", "optional"},
    {"FindLambdaTriggerTypeRequest", 1, "id", "string", "plain"},
    {"FindLambdaTriggerTypeResponse", 1, "lambda_trigger_type", "LambdaTriggerType", "plain"},
    {"FindLambdaTriggerTypesRequest", 1, "filter", "LambdaTriggerTypeFilter", "plain"},
    {"FindLambdaTriggerTypesResponse", 1, "lambda_trigger_types", "LambdaTriggerType", "repeated"},
    {"ImportRequest", 1, "dry_run", "bool", "plain"},
    {"ImportRequest", 2, "chassis_types", "ChassisType", "repeated"},
    {"ImportRequest", 3, "device_types", "DeviceType", "repeated"},
    {"ImportRequest", 4, "hat_types", "HatType", "repeated"},
    {"ImportRequest", 5, "services", "Service", "repeated"},
    {"ImportRequest", 6, "plans", "Plan", "repeated"},
    {"ImportRequest", 7, "lambda_trigger_types", "LambdaTriggerType", "repeated"},
    {"ImportRequest", 8, "tags", "Tag", "repeated"},
    {"ImportRequest", 9, "roles", "Role", "repeated"},
    {"ImportResponse", 1, "dry_run", "bool", "plain"},
    {"ImportResponse", 2, "adds", "ImportResponse.Adds", "plain"},
    {"ImportResponse", 3, "deletes", "ImportResponse.Deletes", "plain"},
    {"ImportResponse", 4, "updates", "ImportResponse.Updates", "plain"},
    {"ImportResponse.Adds", 1, "chassis_type_ids", "string", "repeated"},
    {"ImportResponse.Adds", 2, "device_type_ids", "string", "repeated"},
    {"ImportResponse.Adds", 3, "hat_type_ids", "string", "repeated"},
    {"ImportResponse.Adds", 4, "service_ids", "string", "repeated"},
    {"ImportResponse.Adds", 5, "plan_ids", "string", "repeated"},
    {"ImportResponse.Adds", 6, "lambda_trigger_type_ids", "string", "repeated"},
    {"ImportResponse.Adds", 7, "tag_ids", "string", "repeated"},
    {"ImportResponse.Adds", 8, "role_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 1, "chassis_type_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 2, "device_type_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 3, "hat_type_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 4, "service_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 5, "plan_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 6, "lambda_trigger_type_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 7, "tag_ids", "string", "repeated"},
    {"ImportResponse.Deletes", 8, "role_ids", "string", "repeated"},
    {"ImportResponse.Updates", 1, "chassis_type_ids", "string", "repeated"},
    {"ImportResponse.Updates", 2, "device_type_ids", "string", "repeated"},
    {"ImportResponse.Updates", 3, "hat_type_ids", "string", "repeated"},
    {"ImportResponse.Updates", 4, "service_ids", "string", "repeated"},
    {"ImportResponse.Updates", 5, "plan_ids", "string", "repeated"},
    {"ImportResponse.Updates", 6, "lambda_trigger_type_ids", "string", "repeated"},
    {"ImportResponse.Updates", 7, "tag_ids", "string", "repeated"},
    {"ImportResponse.Updates", 8, "role_ids", "string", "repeated"},
    {"Account", 1, "id", "string", "optional"},
    {"Account", 2, "email", "string", "optional"},
    {"Account", 3, "email_confirmed", "bool", "plain"},
    {"Account", 4, "first", "string", "optional"},
    {"Account", 5, "last", "string", "optional"},
    {"Account", 6, "linked_account_ids", "string", "repeated"},
    {"Account", 8, "payment_method_ids", "string", "repeated"},
    {"Account", 9, "role_ids", "string", "repeated"},
    {"Account", 10, "service_instance_ids", "string", "repeated"},
    {"Account", 11, "team_ids", "string", "repeated"},
    {"Account", 12, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Account", 13, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Account", 14, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Account", 15, "group_ids", "string", "repeated"},
    {"Account", 16, "username", "string", "plain"},
    {"CreateAccountRequest", 1, "account", "Account", "plain"},
    {"CreateAccountRequest", 2, "password", "bytes", "plain"},
    {"CreateAccountResponse", 1, "account", "Account", "plain"},
    {"FindAccountRequest", 1, "id", "string", "plain"},
    {"FindAccountResponse", 1, "account", "Account", "plain"},
    {"LinkedAccount", 1, "id", "string", "optional"},
    {"LinkedAccount", 2, "identity", "LinkedAccount.Identity", "optional"},
    {"LinkedAccount", 3, "identity_provider", "string", "plain"},
    {"LinkedAccount", 4, "user_id", "string", "optional"},
    {"LinkedAccount", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"LinkedAccount", 6, "created_by_user_id", "string", "optional"},
    {"LinkedAccount", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"LinkedAccount", 8, "deleted_by_user_id", "string", "optional"},
    {"LinkedAccount", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"LinkedAccount", 10, "updated_by_user_id", "string", "optional"},
    {"LinkedAccount.Identity", 1, "email", "string", "optional"},
    {"LinkedAccount.Identity", 2, "email_verified", "bool", "plain"},
    {"LinkedAccount.Identity", 3, "preferred_username", "string", "optional"},
    {"LinkedAccount.Identity", 4, "user_id", "string", "optional"},
    {"LinkedAccount.Identity", 5, "user_name", "string", "optional"},
    {"LinkedAccountFilter", 1, "created_by_user_id", "string", "optional"},
    {"LinkedAccountFilter", 2, "identity_provider", "string", "optional"},
    {"LinkedAccountFilter", 3, "user_id", "string", "optional"},
    {"CreateLinkedAccountRequest", 1, "linked_account", "LinkedAccount", "plain"},
    {"CreateLinkedAccountResponse", 1, "linked_account", "LinkedAccount", "plain"},
    {"CreateLinkedAccountResponse", 2, "changed_account", "Account", "optional"},
    {"DeleteLinkedAccountRequest", 1, "id", "string", "plain"},
    {"DeleteLinkedAccountResponse", 1, "changed_account", "Account", "optional"},
    {"FindLinkedAccountRequest", 1, "id", "string", "plain"},
    {"FindLinkedAccountResponse", 1, "linked_account", "LinkedAccount", "plain"},
    {"FindLinkedAccountsRequest", 1, "filter", "LinkedAccountFilter", "plain"},
    {"FindLinkedAccountsResponse", 1, "linked_accounts", "LinkedAccount", "repeated"},
    {"UpdateLinkedAccountRequest", 1, "linked_account", "LinkedAccount", "plain"},
    {"UpdateLinkedAccountResponse", 1, "linked_account", "LinkedAccount", "plain"},
    {"ApiKey", 1, "id", "string", "optional"},
    {"ApiKey", 2, "private_key", "string", "plain"},
    {"ApiKey", 3, "description", "string", "optional"},
    {"ApiKey", 4, "created_at", "google.protobuf.Timestamp", "optional"},
    {"ApiKey", 5, "created_by_user_id", "string", "optional"},
    {"ApiKey", 6, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"ApiKey", 7, "deleted_by_user_id", "string", "optional"},
    {"ApiKey", 8, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"ApiKeyFilter", 1, "created_by_user_id", "string", "optional"},
    {"CreateApiKeyRequest", 1, "api_key", "ApiKey", "plain"},
    {"CreateApiKeyResponse", 1, "api_key", "ApiKey", "plain"},
    {"DeleteApiKeyRequest", 1, "id", "string", "plain"},
    {"FindApiKeyRequest", 1, "id", "string", "plain"},
    {"FindApiKeyResponse", 1, "api_key", "ApiKey", "plain"},
    {"FindApiKeysRequest", 1, "filter", "ApiKeyFilter", "plain"},
    {"FindApiKeysResponse", 1, "api_keys", "ApiKey", "repeated"},
    {"SshKey", 1, "id", "string", "optional"},
    {"SshKey", 2, "fingerprint", "string", "optional"},
    {"SshKey", 3, "name", "string", "plain"},
    {"SshKey", 4, "public_key", "string", "plain"},
    {"SshKey", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"SshKey", 6, "created_by_user_id", "string", "optional"},
    {"SshKey", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"SshKey", 8, "deleted_by_user_id", "string", "optional"},
    {"SshKey", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"SshKeyFilter", 1, "created_by_user_id", "string", "optional"},
    {"CreateSshKeyRequest", 1, "ssh_key", "SshKey", "plain"},
    {"CreateSshKeyResponse", 1, "ssh_key", "SshKey", "plain"},
    {"DeleteSshKeyRequest", 1, "id", "string", "plain"},
    {"FindSshKeyRequest", 1, "id", "string", "plain"},
    {"FindSshKeyResponse", 1, "ssh_key", "SshKey", "plain"},
    {"FindSshKeysRequest", 1, "filter", "SshKeyFilter", "plain"},
    {"FindSshKeysResponse", 1, "ssh_keys", "SshKey", "repeated"},
    {"Team", 1, "id", "string", "optional"},
    {"Team", 2, "chassis_ids", "string", "repeated"},
    {"Team", 3, "description", "string", "optional"},
    {"Team", 4, "device_ids", "string", "repeated"},
    {"Team", 5, "facility_ids", "string", "repeated"},
    {"Team", 6, "member_user_ids", "string", "repeated"},
    {"Team", 7, "name", "string", "plain"},
    {"Team", 9, "owner_user_id", "string", "oneof owner"},
    {"Team", 10, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Team", 11, "created_by_user_id", "string", "optional"},
    {"Team", 12, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Team", 13, "deleted_by_user_id", "string", "optional"},
    {"Team", 14, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Team", 15, "updated_by_user_id", "string", "optional"},
    {"TeamFilter", 1, "id", "string", "optional"},
    {"TeamFilter", 2, "name", "string", "optional"},
    {"TeamFilter", 3, "owner_user_id", "string", "optional"},
    {"CreateTeamRequest", 1, "team", "Team", "plain"},
    {"CreateTeamResponse", 1, "team", "Team", "plain"},
    {"DeleteTeamRequest", 1, "id", "string", "plain"},
    {"FindTeamRequest", 1, "id", "string", "plain"},
    {"FindTeamResponse", 1, "team", "Team", "plain"},
    {"FindTeamsRequest", 1, "filter", "TeamFilter", "plain"},
    {"FindTeamsResponse", 1, "teams", "Team", "repeated"},
    {"UpdateTeamRequest", 1, "team", "Team", "plain"},
    {"UpdateTeamResponse", 1, "team", "Team", "plain"},
    {"Group", 1, "id", "string", "optional"},
    {"Group", 2, "chassis_ids", "string", "repeated"},
    {"Group", 3, "child_group_ids", "string", "repeated"},
    {"Group", 4, "description", "string", "optional"},
    {"Group", 5, "device_ids", "string", "repeated"},
    {"Group", 6, "facility_ids", "string", "repeated"},
    {"Group", 7, "member_user_ids", "string", "repeated"},
    {"Group", 8, "name", "string", "plain"},
    {"Group", 9, "owner_user_id", "string", "oneof owner"},
    {"Group", 10, "parent_group_id", "string", "optional"},
    {"Group", 11, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Group", 12, "created_by_user_id", "string", "optional"},
    {"Group", 13, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Group", 14, "deleted_by_user_id", "string", "optional"},
    {"Group", 15, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Group", 16, "updated_by_user_id", "string", "optional"},
    {"GroupFilter", 1, "id", "string", "optional"},
    {"GroupFilter", 2, "created_by_user_id", "string", "optional"},
    {"GroupFilter", 3, "name", "string", "optional"},
    {"GroupFilter", 4, "parent_group_id", "string", "optional"},
    {"CreateGroupRequest", 1, "group", "Group", "plain"},
    {"CreateGroupResponse", 1, "group", "Group", "plain"},
    {"DeleteGroupRequest", 1, "id", "string", "plain"},
    {"FindGroupRequest", 1, "id", "string", "plain"},
    {"FindGroupResponse", 1, "group", "Group", "plain"},
    {"FindGroupsRequest", 1, "filter", "GroupFilter", "plain"},
    {"FindGroupsResponse", 1, "groups", "Group", "repeated"},
    {"UpdateGroupRequest", 1, "group", "Group", "plain"},
    {"UpdateGroupResponse", 1, "group", "Group", "plain"},
    {"Invite", 1, "id", "string", "optional"},
    {"Invite", 2, "type", "InviteType", "plain"},
    {"Invite", 3, "description", "string", "optional"},
    {"Invite", 4, "recipient_email", "string", "optional"},
    {"Invite", 5, "team_id", "string", "optional"},
    {"Invite", 6, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Invite", 7, "created_by_user_id", "string", "optional"},
    {"Invite", 8, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Invite", 9, "deleted_by_user_id", "string", "optional"},
    {"InviteFilter", 1, "created_by_user_id", "string", "optional"},
    {"InviteFilter", 2, "recipient_email", "string", "optional"},
    {"InviteFilter", 3, "team_id", "string", "optional"},
    {"InviteFilter", 4, "type", "InviteType", "optional"},
    {"CreateInviteRequest", 1, "invite", "Invite", "plain"},
    {"CreateInviteResponse", 1, "invite", "Invite", "plain"},
    {"DeleteInviteRequest", 1, "id", "string", "plain"},
    {"FindInviteRequest", 1, "id", "string", "plain"},
    {"FindInviteResponse", 1, "invite", "Invite", "plain"},
    {"FindInvitesRequest", 1, "filter", "InviteFilter", "plain"},
    {"FindInvitesResponse", 1, "invites", "Invite", "repeated"},
    {"FileInfo", 1, "id", "string", "plain"},
    {"FileInfo", 2, "size", "uint32", "plain"},
    {"FileInfo", 3, "filename", "string", "plain"},
    {"FindFileInfoRequest", 1, "id", "string", "plain"},
    {"FindFileInfoResponse", 1, "file_info", "FileInfo", "plain"},
    {"CreateFileRequest", 1, "file_info", "FileInfo", "plain"},
    {"CreateFileRequest", 2, "chunk", "bytes", "plain"},
    {"CreateFileResponse", 1, "file_info", "FileInfo", "plain"},
    {"FindFileRequest", 1, "id", "string", "plain"},
    {"FindFileResponse", 1, "chunk", "bytes", "plain"},
    {"FileGroup", 1, "id", "string", "optional"},
    {"FileGroup", 2, "name", "string", "plain"},
    {"FileGroup", 3, "description", "string", "optional"},
    {"FileGroup", 4, "file_info_ids", "string", "repeated"},
    {"FileGroup", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"FileGroup", 6, "created_by_user_id", "string", "optional"},
    {"FileGroup", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"FileGroup", 8, "deleted_by_user_id", "string", "optional"},
    {"FileGroup", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"FileGroup", 10, "updated_by_user_id", "string", "optional"},
    {"CreateFileGroupRequest", 1, "file_group", "FileGroup", "plain"},
    {"CreateFileGroupResponse", 1, "file_group", "FileGroup", "plain"},
    {"DeleteFileGroupRequest", 1, "id", "string", "plain"},
    {"FindFileGroupRequest", 1, "id", "string", "plain"},
    {"FindFileGroupResponse", 1, "file_group", "FileGroup", "plain"},
    {"FindFileGroupsRequest", 1, "filter", "FileGroupFilter", "plain"},
    {"FindFileGroupsResponse", 1, "file_groups", "FileGroup", "repeated"},
    {"UpdateFileGroupRequest", 1, "file_group", "FileGroup", "plain"},
    {"UpdateFileGroupResponse", 1, "file_group", "FileGroup", "plain"},
    {"Image", 1, "id", "string", "optional"},
    {"Image", 2, "name", "string", "plain"},
    {"Image", 3, "type", "string", "optional"},
    {"Image", 4, "public", "bool", "plain"},
    {"Image", 5, "distribution", "string", "optional"},
    {"Image", 6, "compatible_service_ids", "string", "repeated"},
    {"Image", 7, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Image", 8, "created_by_user_id", "string", "optional"},
    {"Image", 9, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Image", 10, "deleted_by_user_id", "string", "optional"},
    {"Image", 11, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Image", 12, "updated_by_user_id", "string", "optional"},
    {"ImageFilter", 1, "distribution", "string", "optional"},
    {"ImageFilter", 2, "compatible_service_ids", "string", "repeated"},
    {"ImageFilter", 3, "created_by_user_id", "string", "optional"},
    {"CreateImageRequest", 1, "image", "Image", "plain"},
    {"CreateImageResponse", 1, "image", "Image", "plain"},
    {"DeleteImageRequest", 1, "id", "string", "plain"},
    {"FindImageRequest", 1, "id", "string", "plain"},
    {"FindImageResponse", 1, "image", "Image", "plain"},
    {"FindImagesRequest", 1, "filter", "ImageFilter", "plain"},
    {"FindImagesResponse", 1, "images", "Image", "repeated"},
    {"UpdateImageRequest", 1, "image", "Image", "plain"},
    {"UpdateImageResponse", 1, "image", "Image", "plain"},
    {"NetbootProfile", 1, "id", "string", "optional"},
    {"NetbootProfile", 2, "name", "string", "plain"},
    {"NetbootProfile", 3, "file_group_ids", "string", "repeated"},
    {"NetbootProfile", 4, "file_info_ids", "string", "repeated"},
    {"NetbootProfile", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"NetbootProfile", 6, "created_by_user_id", "string", "optional"},
    {"NetbootProfile", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"NetbootProfile", 8, "deleted_by_user_id", "string", "optional"},
    {"NetbootProfile", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"NetbootProfile", 10, "updated_by_user_id", "string", "optional"},
    {"CreateNetbootProfileRequest", 1, "netboot_profile", "NetbootProfile", "plain"},
    {"CreateNetbootProfileResponse", 1, "netboot_profile", "NetbootProfile", "plain"},
    {"DeleteNetbootProfileRequest", 1, "id", "string", "plain"},
    {"FindNetbootProfileRequest", 1, "id", "string", "plain"},
    {"FindNetbootProfileResponse", 1, "netboot_profile", "NetbootProfile", "plain"},
    {"FindNetbootProfilesRequest", 1, "filter", "NetbootProfileFilter", "plain"},
    {"FindNetbootProfilesResponse", 1, "netboot_profiles", "NetbootProfile", "repeated"},
    {"UpdateNetbootProfileRequest", 1, "netboot_profile", "NetbootProfile", "plain"},
    {"UpdateNetbootProfileResponse", 1, "netboot_profile", "NetbootProfile", "plain"},
    {"Pipeline", 1, "id", "string", "optional"},
    {"Pipeline", 2, "name", "string", "plain"},
    {"Pipeline", 3, "description", "string", "optional"},
    {"Pipeline", 4, "paused", "bool", "plain"},
    {"Pipeline", 5, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Pipeline", 6, "created_by_user_id", "string", "optional"},
    {"Pipeline", 7, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Pipeline", 8, "deleted_by_user_id", "string", "optional"},
    {"Pipeline", 9, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Pipeline", 10, "updated_by_user_id", "string", "optional"},
    {"CreatePipelineRequest", 1, "pipeline", "Pipeline", "plain"},
    {"CreatePipelineResponse", 1, "pipeline", "Pipeline", "plain"},
    {"DeletePipelineRequest", 1, "id", "string", "plain"},
    {"FindPipelineRequest", 1, "id", "string", "plain"},
    {"FindPipelineResponse", 1, "pipeline", "Pipeline", "plain"},
    {"FindPipelinesRequest", 1, "filter", "PipelineFilter", "plain"},
    {"FindPipelinesResponse", 1, "pipelines", "Pipeline", "repeated"},
    {"UpdatePipelineRequest", 1, "pipeline", "Pipeline", "plain"},
    {"UpdatePipelineResponse", 1, "pipeline", "Pipeline", "plain"},
    {"Lambda", 1, "id", "string", "optional"},
    {"Lambda", 2, "name", "string", "plain"},
    {"Lambda", 3, "trigger_type_id", "string", "plain"},
    {"Lambda", 4, "script", "string", "plain"},
    {"Lambda", 5, "script_content_type", "string", "plain"},
    {"Lambda", 6, "description", "string", "optional"},
    {"Lambda", 7, "owner_group_id", "string", "oneof owner"},
    {"Lambda", 8, "owner_team_id", "string", "oneof owner"},
    {"Lambda", 9, "owner_user_id", "string", "oneof owner"},
    {"Lambda", 10, "created_at", "google.protobuf.Timestamp", "optional"},
    {"Lambda", 11, "created_by_user_id", "string", "optional"},
    {"Lambda", 12, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"Lambda", 13, "deleted_by_user_id", "string", "optional"},
    {"Lambda", 14, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"Lambda", 15, "updated_by_user_id", "string", "optional"},
    {"Lambda", 16, "run_at_control_plane", "bool", "oneof run_at"},
    {"Lambda", 17, "run_at_device_id", "string", "oneof run_at"},
    {"LambdaFilter", 1, "name", "string", "optional"},
    {"LambdaFilter", 2, "trigger_type_id", "string", "optional"},
    {"LambdaFilter", 3, "owner_group_id", "string", "optional"},
    {"LambdaFilter", 4, "owner_team_id", "string", "optional"},
    {"LambdaFilter", 5, "owner_user_id", "string", "optional"},
    {"CreateLambdaRequest", 1, "lambda", "Lambda", "plain"},
    {"CreateLambdaResponse", 1, "lambda", "Lambda", "plain"},
    {"DeleteLambdaRequest", 1, "id", "string", "plain"},
    {"FindLambdaRequest", 1, "id", "string", "plain"},
    {"FindLambdaResponse", 1, "lambda", "Lambda", "plain"},
    {"FindLambdasRequest", 1, "filter", "LambdaFilter", "plain"},
    {"FindLambdasRequest", 2, "projection", "map<string, uint32>", "map"},
    {"FindLambdasResponse", 1, "lambdas", "Lambda", "repeated"},
    {"UpdateLambdaRequest", 1, "lambda", "Lambda", "plain"},
    {"UpdateLambdaResponse", 1, "lambda", "Lambda", "plain"},
    {"PaymentMethod", 1, "id", "string", "optional"},
    {"PaymentMethod", 2, "card_brand", "string", "optional"},
    {"PaymentMethod", 3, "card_country", "string", "optional"},
    {"PaymentMethod", 4, "card_cvc", "string", "optional"},
    {"PaymentMethod", 5, "card_exp_month", "string", "optional"},
    {"PaymentMethod", 6, "card_exp_year", "string", "optional"},
    {"PaymentMethod", 7, "card_last_4", "string", "optional"},
    {"PaymentMethod", 8, "card_number", "string", "optional"},
    {"PaymentMethod", 9, "default", "bool", "plain"},
    {"PaymentMethod", 10, "stripe_id", "string", "optional"},
    {"PaymentMethod", 11, "user_id", "string", "optional"},
    {"PaymentMethod", 12, "private_metadata", "map<string, string>", "map"},
    {"PaymentMethod", 13, "created_at", "google.protobuf.Timestamp", "optional"},
    {"PaymentMethod", 14, "created_by_user_id", "string", "optional"},
    {"PaymentMethod", 15, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"PaymentMethod", 16, "deleted_by_user_id", "string", "optional"},
    {"PaymentMethod", 17, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"PaymentMethod", 18, "updated_by_user_id", "string", "optional"},
    {"CreatePaymentMethodRequest", 1, "payment_method", "PaymentMethod", "plain"},
    {"CreatePaymentMethodResponse", 1, "payment_method", "PaymentMethod", "plain"},
    {"DeletePaymentMethodRequest", 1, "id", "string", "plain"},
    {"FindPaymentMethodRequest", 1, "id", "string", "plain"},
    {"FindPaymentMethodResponse", 1, "payment_method", "PaymentMethod", "plain"},
    {"FindPaymentMethodsResponse", 1, "payment_methods", "PaymentMethod", "repeated"},
    {"UpdatePaymentMethodRequest", 1, "payment_method", "PaymentMethod", "plain"},
    {"UpdatePaymentMethodResponse", 1, "payment_method", "PaymentMethod", "plain"},
    {"ServiceInstance", 1, "id", "string", "optional"},
    {"ServiceInstance", 2, "owner_user_id", "string", "oneof owner"},
    {"ServiceInstance", 3, "service_id", "string", "plain"},
    {"ServiceInstance", 4, "plan_id", "string", "plain"},
    {"ServiceInstance", 5, "device_ids", "string", "repeated"},
    {"ServiceInstance", 6, "ssh_key_ids", "string", "repeated"},
    {"ServiceInstance", 7, "image_id", "string", "optional"},
    {"ServiceInstance", 8, "metadata", "map<string, string>", "map"},
    {"ServiceInstance", 9, "private_metadata", "map<string, string>", "map"},
    {"ServiceInstance", 10, "created_at", "google.protobuf.Timestamp", "optional"},
    {"ServiceInstance", 11, "created_by_user_id", "string", "optional"},
    {"ServiceInstance", 12, "deleted_at", "google.protobuf.Timestamp", "optional"},
    {"ServiceInstance", 13, "deleted_by_user_id", "string", "optional"},
    {"ServiceInstance", 14, "updated_at", "google.protobuf.Timestamp", "optional"},
    {"ServiceInstance", 15, "updated_by_user_id", "string", "optional"},
    {"ServiceInstanceFilter", 1, "created_by_user_id", "string", "optional"},
    {"ServiceInstanceFilter", 2, "plan_id", "string", "optional"},
    {"ServiceInstanceFilter", 3, "service_id", "string", "optional"},
    {"ServiceInstanceFilter", 4, "service_tag", "string", "optional"},
    {"ServiceInstanceFilter", 5, "owner_user_id", "string", "optional"},
    {"CreateServiceInstanceRequest", 1, "service_instance", "ServiceInstance", "plain"},
    {"CreateServiceInstanceResponse", 1, "service_instance", "ServiceInstance", "plain"},
    {"CreateServiceInstanceResponse", 2, "changed_devices", "Device", "repeated"},
    {"DeleteServiceInstanceRequest", 1, "id", "string", "plain"},
    {"DeleteServiceInstanceResponse", 1, "changed_devices", "Device", "repeated"},
    {"FindServiceInstanceRequest", 1, "id", "string", "plain"},
    {"FindServiceInstanceResponse", 1, "service_instance", "ServiceInstance", "plain"},
    {"FindServiceInstancesRequest", 1, "filter", "ServiceInstanceFilter", "plain"},
    {"FindServiceInstancesResponse", 1, "service_instances", "ServiceInstance", "repeated"},
    {"UpdateServiceInstanceRequest", 1, "service_instance", "ServiceInstance", "plain"},
    {"UpdateServiceInstanceResponse", 1, "service_instance", "ServiceInstance", "plain"},
    {"UpdateServiceInstanceResponse", 2, "changed_devices", "Device", "repeated"},
};

// Messages without fields.
const char* const kEmptyMessages[] = {
    "RedfishResetSystemResponse",
    "RedfishSetChassisAssetTagResponse",
    "RedfishSetSystemAssetTagResponse",
    "RedfishSetSystemIndicatorLEDResponse",
    "DeleteFacilityResponse",
    "DeleteDeviceResponse",
    "FindHatsRequest",
    "FanProfileFilter",
    "RoleFilter",
    "TagFilter",
    "DeviceTypeFilter",
    "HatCapabilities",
    "HatTypeFilter",
    "LambdaTriggerTypeFilter",
    "DeleteApiKeyResponse",
    "DeleteSshKeyResponse",
    "DeleteTeamResponse",
    "DeleteGroupResponse",
    "DeleteInviteResponse",
    "FileGroupFilter",
    "DeleteFileGroupResponse",
    "DeleteImageResponse",
    "NetbootProfileFilter",
    "DeleteNetbootProfileResponse",
    "PipelineFilter",
    "DeletePipelineResponse",
    "DeleteLambdaResponse",
    "DeletePaymentMethodResponse",
    "FindPaymentMethodsRequest",
    "NoopRequest",
    "NoopResponse",
};

// Methods of User in declaration order.
const MethodRow kMethods[] = {
    {"CreateAccount", kUnary},
    {"CreateApiKey", kUnary},
    {"CreateChassis", kUnary},
    {"CreateDevice", kUnary},
    {"CreateFacility", kUnary},
    {"CreateFanProfile", kUnary},
    {"CreateFile", kClientStream},
    {"CreateFileGroup", kUnary},
    {"CreateGroup", kUnary},
    {"CreateHat", kUnary},
    {"CreateImage", kUnary},
    {"CreateInvite", kUnary},
    {"CreateLambda", kUnary},
    {"CreateLinkedAccount", kUnary},
    {"CreateNetbootProfile", kUnary},
    {"CreatePaymentMethod", kUnary},
    {"CreatePipeline", kUnary},
    {"CreateServiceInstance", kUnary},
    {"CreateSshKey", kUnary},
    {"CreateTeam", kUnary},
    {"DeleteApiKey", kUnary},
    {"DeleteChassis", kUnary},
    {"DeleteDevice", kUnary},
    {"DeleteFacility", kUnary},
    {"DeleteFanProfile", kUnary},
    {"DeleteFileGroup", kUnary},
    {"DeleteGroup", kUnary},
    {"DeleteHat", kUnary},
    {"DeleteImage", kUnary},
    {"DeleteInvite", kUnary},
    {"DeleteLambda", kUnary},
    {"DeleteLinkedAccount", kUnary},
    {"DeleteNetbootProfile", kUnary},
    {"DeletePaymentMethod", kUnary},
    {"DeletePipeline", kUnary},
    {"DeleteServiceInstance", kUnary},
    {"DeleteSshKey", kUnary},
    {"DeleteTeam", kUnary},
    {"FindAccount", kUnary},
    {"FindApiKey", kUnary},
    {"FindChassis", kUnary},
    {"FindChassisType", kUnary},
    {"FindDevice", kUnary},
    {"FindDeviceType", kUnary},
    {"FindFacility", kUnary},
    {"FindFanProfile", kUnary},
    {"FindFile", kServerStream},
    {"FindFileGroup", kUnary},
    {"FindFileInfo", kUnary},
    {"FindGroup", kUnary},
    {"FindHat", kUnary},
    {"FindHatType", kUnary},
    {"FindImage", kUnary},
    {"FindLambda", kUnary},
    {"FindLambdaTriggerType", kUnary},
    {"FindLinkedAccount", kUnary},
    {"FindNetbootProfile", kUnary},
    {"FindPaymentMethod", kUnary},
    {"FindPipeline", kUnary},
    {"FindPlan", kUnary},
    {"FindRole", kUnary},
    {"FindService", kUnary},
    {"FindServiceInstance", kUnary},
    {"FindSshKey", kUnary},
    {"FindTag", kUnary},
    {"FindTeam", kUnary},
    {"FindApiKeys", kUnary},
    {"FindChasses", kUnary},
    {"FindChassisTypes", kUnary},
    {"FindDevices", kUnary},
    {"FindDeviceTypes", kUnary},
    {"FindFacilities", kUnary},
    {"FindFanProfiles", kUnary},
    {"FindFileGroups", kUnary},
    {"FindGroups", kUnary},
    {"FindHats", kUnary},
    {"FindHatTypes", kUnary},
    {"FindImages", kUnary},
    {"FindLambdas", kUnary},
    {"FindLambdaTriggerTypes", kUnary},
    {"FindLinkedAccounts", kUnary},
    {"FindNetbootProfiles", kUnary},
    {"FindPaymentMethods", kUnary},
    {"FindPipelines", kUnary},
    {"FindPlans", kUnary},
    {"FindRoles", kUnary},
    {"FindServiceInstances", kUnary},
    {"FindServices", kUnary},
    {"FindSshKeys", kUnary},
    {"FindTags", kUnary},
    {"FindTeams", kUnary},
    {"I2cFindBusses", kUnary},
    {"I2cFindComponents", kUnary},
    {"Import", kUnary},
    {"Noop", kUnary},
    {"RedfishFindChasses", kUnary},
    {"RedfishFindSystems", kUnary},
    {"RedfishResetSystem", kUnary},
    {"RedfishSetChassisAssetTag", kUnary},
    {"RedfishSetSystemAssetTag", kUnary},
    {"RedfishSetSystemIndicatorLED", kUnary},
    {"UpdateChassis", kUnary},
    {"UpdateDevice", kUnary},
    {"UpdateFacility", kUnary},
    {"UpdateFanProfile", kUnary},
    {"UpdateFileGroup", kUnary},
    {"UpdateGroup", kUnary},
    {"UpdateHat", kUnary},
    {"UpdateImage", kUnary},
    {"UpdateLambda", kUnary},
    {"UpdateLinkedAccount", kUnary},
    {"UpdateNetbootProfile", kUnary},
    {"UpdatePaymentMethod", kUnary},
    {"UpdatePipeline", kUnary},
    {"UpdateServiceInstance", kUnary},
    {"UpdateTeam", kUnary},
};

// Members of both enumerations in declaration order, two rows to a line in places. Each
// enumeration begins with the number zero, which proto3 requires of the first member.
// FanProfileType goes from 1 to 3; the missing 2 is listed in kUnused, so a member that took it
// would fail there as well as here.
const EnumRow kEnumMembers[] = {
    {"FanProfileType", "FP_OFF", 0},        {"FanProfileType", "FP_ON", 1},
    {"FanProfileType", "FP_THRESHOLDS", 3}, {"FanProfileType", "FP_INTERPOLATE", 4},
    {"InviteType", "IT_JoinATeam", 0},
};

// The only reserved numbers of the package.
const NumbersRow kReserved[] = {
    {"Device", {10, 11, 14}},
    {"Facility", {6}},
};

// Gaps that are neither fields nor reserved.
const NumbersRow kUnused[] = {
    {"Account", {7}},
    {"Team", {8}},
    {"ChassisFilter", {5}},
    {"DeviceFilter", {6}},
    {"FanProfileType", {2}},
    {"RedfishFindChassesResponse.Chassis", {4, 5, 6, 7, 8, 9, 10}},
    {"RedfishFindSystemsResponse.ComputerSystem", {4, 5, 6, 7, 8, 9, 10}},
};

// Gives access to the pool that generated code registers itself with. The static is set on the
// first call only, and its value is not looked at: the reference to generated code is what counts.
// Lookups that bypass this function would lose that guarantee about linking.
const DescriptorPool& Pool() {
  // Referencing the service file's generated code links it, and through its
  // dependency table every other file of the package, into the pool.
  static const bool linked = vornal::user::v1::NoopRequest::descriptor() != nullptr;
  (void)linked;
  // The generated pool belongs to the protobuf library and lasts for the whole process. Descriptor
  // pointers taken from it can therefore be kept in vectors and maps without ownership, and
  // nothing here may delete them.
  return *DescriptorPool::generated_pool();
}

// Completes a table name to the full name used by the pool. "Device" becomes
// "vornal.user.v1.Device", while "google.protobuf.Timestamp" is returned unchanged. This also
// keeps two types of the same short name apart: "ChassisType" is the message of this package,
// "vornal.redfish.v1.ChassisType" is another type. An already full name passes through untouched,
// so applying it twice does no harm.
std::string Qualify(const std::string& name) {
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // and not a search through the whole name. The dot belongs to the prefix: a type merely starting
  // with the letters "google" would still be given the package.
  if (name.rfind("google.", 0) == 0 || name.rfind("vornal.", 0) == 0) return name;
  // The array has to become a std::string first, because a character array and a string literal
  // cannot be joined with a plus sign.
  return std::string(kPackage) + "." + name;
}

// The canonical JSON name: underscores dropped, the letter after each one
// capitalised.
std::string DefaultJsonName(const std::string& name) {
  // Built up letter by letter; an empty name leaves it empty. For "ipv4_addr_by_interface" it ends
  // as "ipv4AddrByInterface".
  std::string out;
  // Remembers that an underscore has just been dropped. It starts out false so that the first
  // letter keeps its case: "asset_tag" becomes "assetTag" and not "AssetTag".
  bool upper = false;
  for (char c : name) {
    // The underscore itself is never copied. Several in a row would only set the flag again, so
    // they collapse into a single capital, and one at the end of the name disappears without any
    // effect.
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed. Characters without an upper case come back as they
    // are: in "card_last_4" the flag is set when the 4 arrives, and the result is "cardLast4".
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    // Cleared after every copied character so that only the first one following an underscore is
    // raised. Without this, everything after the first underscore would come out in capitals.
    upper = false;
  }
  return out;
}

// Describes a live field's type in the table's notation, so that it can be compared with
// ExpectedType as text. Messages and enumerations come out with their full names, scalars with
// their schema keyword. The label is ignored here: a repeated string is "string", and PresenceOf
// reports the repetition.
std::string TypeOf(const FieldDescriptor* field) {
  // Must come before the message test. On the wire a map is a repeated synthetic entry message, so
  // its message_type is not null, and the field would otherwise be reported under the name of that
  // entry instead of as a map.
  if (field->is_map()) {
    // The entry message holds the pair: a key field and a value field. map_key and map_value make
    // sense only on such an entry, which the surrounding test has established.
    const Descriptor* entry = field->message_type();
    // Calls itself for key and value, so a message or enumeration value would appear with its full
    // name. The recursion ends after one step, since protobuf allows neither a map as key nor as
    // value. Device.mac_addr_by_interface yields "map<string, string>".
    return "map<" + TypeOf(entry->map_key()) + ", " + TypeOf(entry->map_value()) + ">";
  }
  // Null for every field that is not a message or group, so this doubles as the kind test. The
  // full name carries the package and the enclosing messages, for example
  // "vornal.user.v1.LinkedAccount.Identity".
  if (field->message_type() != nullptr) return field->message_type()->full_name();
  // Has to be asked separately from messages, and before the fallback: type_name would give just
  // the word "enum" and hide a switch from one enumeration to another.
  if (field->enum_type() != nullptr) return field->enum_type()->full_name();
  // Only scalars get this far. type_name returns the schema keyword, so a change from uint32 to
  // int32 shows up even though both are held in a 32-bit integer in C++.
  return field->type_name();
}

// Names how a field is declared, in the table's words. The tests run from the most specific to the
// most general and their order matters, because a map is also repeated and an optional field also
// sits in a one-of. What is left at the end has no label at all.
std::string PresenceOf(const FieldDescriptor* field) {
  // Asked first because is_repeated is also true for map fields; the other way round each map
  // would be reported as "repeated".
  if (field->is_map()) return "map";
  if (field->is_repeated()) return "repeated";
  // Proto3 implements "optional" through a hidden one-of with a single member. The "real" variant
  // skips those and returns null for them, so that Chassis.asset_tag is not mistaken for a one-of
  // member, while Chassis.owner_team_id is recognised as one.
  if (field->real_containing_oneof() != nullptr) {
    // The group's name is part of the result, which keeps the two one-ofs of Lambda apart:
    // owner_user_id gives "oneof owner" and run_at_device_id gives "oneof run_at".
    return "oneof " + field->real_containing_oneof()->name();
  }
  // Looks for the keyword itself and not for presence. A message field without the keyword also
  // tracks presence, so asking has_presence would wrongly report CreateHatRequest.hat as optional.
  if (field->has_optional_keyword()) return "optional";
  // A singular field with no keyword and no one-of. For a scalar or an enumeration this means that
  // a zero or empty value cannot be told from an unset one; EveryFieldAsDeclared checks that
  // consequence separately.
  return "plain";
}

// Brings a type from the table into the form TypeOf produces. Only names of messages and
// enumerations need completing; scalars and maps are already written the way they will be
// compared.
std::string ExpectedType(const std::string& type) {
  // Keywords that must not be given a package. A scalar missing from this set, such as sint32,
  // would turn into "vornal.user.v1.sint32" and never match, so a schema that starts using another
  // scalar type needs it added here.
  static const std::set<std::string> kScalars = {"string", "bytes",  "bool",   "float",
                                                 "int64",  "uint32", "double", "int32"};
  // Map text is passed on whole, without looking at its key and value. The maps in the table hold
  // scalars only; a map with message values would have to spell out the full name of the value
  // type in its row, because TypeOf reports it that way.
  if (type.rfind("map<", 0) == 0 || kScalars.count(type) > 0) return type;
  return Qualify(type);
}

// Looks up a message by its table name and returns null when there is none. The name of an
// enumeration also gives null, since the pool checks the kind of the symbol;
// ReservedAndUnusedNumbers relies on this to tell the two apart.
const Descriptor* FindMessage(const std::string& name) {
  return Pool().FindMessageTypeByName(Qualify(name));
}

// Every message of a file, nested ones included, map entries left out.
void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  // Map entries are messages that the schema compiler makes up for map fields and that nobody
  // declared. Left in, Device alone would bring three extra names, which have no rows in the
  // table, and the comparison of message names would fail. Their own nested types are skipped with
  // them, of which there are none.
  if (message->options().map_entry()) return;
  // Adds the message before its children, so a parent precedes its nested types and files stay in
  // declaration order. The vector is appended to and never cleared, which lets a caller gather
  // several messages or files in one list.
  out->push_back(message);
  // Goes down through every level of nesting. A message without nested types ends the recursion,
  // as the loop then has nothing to do. FanProfile yields itself followed by FanProfile.Threshold.
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectMessages(message->nested_type(i), out);
  }
}

// Collects the declared messages of all files in kFiles, as they really are in the pool. The tests
// use the result to find messages that the field table does not know, which a lookup by table name
// could never reveal.
std::vector<const Descriptor*> PackageMessages() {
  std::vector<const Descriptor*> out;
  // The file table drives the walk, because the pool offers lookups by name and no listing of its
  // files. The result follows the order of the rows.
  for (const FileRow& row : kFiles) {
    const FileDescriptor* file = Pool().FindFileByName(row.name);
    // A missing file is passed over here and reported by FilesImportsAndDeclarationOrder, which
    // asserts on it. Its messages are then absent from the result, so the comparison of names in
    // EveryFieldAsDeclared fails too rather than dereferencing null.
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) {
      CollectMessages(file->message_type(i), &out);
    }
  }
  return out;
}

// Checks each file from the outside: its syntax, options, imports and top-level names, all in
// order. It also adds up messages and enumerations over the whole package, and the fixed totals at
// the end guard against an edit that changes table and schema together without anyone noticing the
// difference in size.
TEST(UserSchemaTest, FilesImportsAndDeclarationOrder) {
  // An edit to the file table has to be confirmed by changing this number. The unsigned literal
  // avoids comparing a signed with an unsigned value.
  ASSERT_EQ(std::size(kFiles), 33u);
  int messages = 0;
  // Running count that also includes the map entries CollectMessages leaves out, so the number of
  // map fields is pinned down along with the number of messages.
  int with_map_entries = 0;
  int enums = 0;
  for (const FileRow& row : kFiles) {
    // Adds the file name to each failure inside this pass of the loop. Without it, a message such
    // as "expected 0, got 1" would not say which of the files it belongs to.
    SCOPED_TRACE(row.name);
    const FileDescriptor* file = Pool().FindFileByName(row.name);
    // An assertion and not an expectation, since the lines below dereference the pointer. It
    // leaves the whole test at once, so later files and the totals are not examined after a
    // missing file.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), kPackage);
    // The presence rules used elsewhere in these tests hold for proto3: a scalar without a keyword
    // has no presence, and optional fields sit in hidden one-ofs. A file switched to another
    // syntax would change both.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // An options message with nothing set encodes to zero bytes. Measuring the size covers every
    // option at once, custom ones included, without naming them; the same trick is used below for
    // messages, fields, enumerations, the service and its methods.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "files carry no options";
    // A public import would make its types visible to whoever imports this file. It also appears
    // in the ordinary dependency list, so the import comparison alone would not notice that an
    // import had become public.
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);

    // Gathers the direct imports only, in statement order. What those files import in turn is
    // covered by their own rows, or not at all when they lie outside this package.
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    // The row holds character pointers, so it is copied into strings first; the two vectors are
    // then compared by text, length and order, and a failure prints both lists in full.
    EXPECT_EQ(imports, std::vector<std::string>(row.imports.begin(), row.imports.end()));

    // Counts top-level declarations only, because message_type_count does not include nested
    // messages. Those are reached through CollectMessages further down.
    std::vector<std::string> tops;
    for (int i = 0; i < file->message_type_count(); ++i)
      tops.push_back(file->message_type(i)->name());
    // Compares order as well as content. Swapping two messages in a schema file fails here
    // although their encoding stays the same, because the index of a message within its file
    // changes with it.
    EXPECT_EQ(tops, std::vector<std::string>(row.messages.begin(), row.messages.end()));

    std::vector<std::string> enum_names;
    for (int i = 0; i < file->enum_type_count(); ++i)
      enum_names.push_back(file->enum_type(i)->name());
    // Expected to be two empty lists for every file but enums.proto, so an enumeration added to
    // some other file shows up at once.
    EXPECT_EQ(enum_names, std::vector<std::string>(row.enums.begin(), row.enums.end()));

    // Created afresh for each file, so its size is the count of that file alone and can be added
    // to the running total.
    std::vector<const Descriptor*> all;
    for (int i = 0; i < file->message_type_count(); ++i)
      CollectMessages(file->message_type(i), &all);
    messages += static_cast<int>(all.size());
    for (const Descriptor* message : all) {
      // Counts the message itself; the loop below then adds its map entries. FilterFields has four
      // map fields and contributes 1 + 4 = 5, Device has three and contributes 4, and a message
      // without maps contributes 1.
      with_map_entries += 1;
      // Only direct children are examined. That is enough, because nested messages are in the list
      // themselves and get their own turn with their own entries; going deeper here would count
      // those entries twice.
      for (int i = 0; i < message->nested_type_count(); ++i) {
        with_map_entries += message->nested_type(i)->options().map_entry() ? 1 : 0;
      }
    }
    // Adds the enumerations declared at the top level of the file; those inside a message would
    // not be part of this count.
    enums += file->enum_type_count();
  }
  // Made up of 291 messages at the top level and 9 nested ones: the two Related messages,
  // Threshold, Identity, the Adds, Deletes and Updates of ImportResponse, and one in each of the
  // two Redfish find responses.
  EXPECT_EQ(messages, 300);
  // Exceeds the previous total by 16, one entry for each map field in the table. A new map field
  // raises only this number; a new message without maps raises both by one.
  EXPECT_EQ(with_map_entries, 316);
  EXPECT_EQ(enums, 2);
}

// Checks every field of every message against the table. It first groups the rows by message, then
// makes sure that table and pool cover the same messages, and finally compares field by field in
// declaration order. The second step is needed because the last loop visits table names only and
// would pass over a message the table lacks.
TEST(UserSchemaTest, EveryFieldAsDeclared) {
  std::map<std::string, std::vector<const FieldRow*>> by_message;
  // Appending keeps the order of the rows, which is what later stands for declaration order. The
  // map stores pointers into the constant table, so nothing is copied and the pointers stay valid.
  // The keys are full names, ready for the pool and for comparison with full_name.
  for (const FieldRow& row : kFields) by_message[Qualify(row.message)].push_back(&row);
  for (const char* name : kEmptyMessages) {
    // A message must not be listed as empty while it also has field rows. Since the next line
    // inserts the name, a second mention of the same message in kEmptyMessages stops the test here
    // as well.
    ASSERT_EQ(by_message.count(Qualify(name)), 0u) << name;
    // Looks like a statement without effect, but indexing a map inserts a missing key with an
    // empty vector. That gives the message zero expected fields and lets it go through the same
    // checks as the others.
    by_message[Qualify(name)];
  }

  // The table and the pool name the same messages.
  std::set<std::string> in_pool;
  // Full names, so that nested messages with the same short name stay distinct, such as
  // FindChassisResponse.Related and FindDeviceResponse.Related.
  for (const Descriptor* message : PackageMessages()) in_pool.insert(message->full_name());
  std::set<std::string> in_table;
  for (const auto& [name, rows] : by_message) in_table.insert(name);
  // Fails in both directions: for a message of the schema without rows, and for rows or an empty
  // entry whose message no longer exists. As an expectation it lets the test go on, so that the
  // fields of the remaining messages are still checked.
  EXPECT_EQ(in_pool, in_table);

  // Visits messages in alphabetical order of their full names, since that is how the map is
  // sorted. This has no influence on the order of fields, which is kept inside each vector.
  for (const auto& [name, rows] : by_message) {
    SCOPED_TRACE(name);
    // The key is a full name already, so it goes straight to the pool. FindMessage would work too,
    // as Qualify leaves names beginning with "vornal." alone.
    const Descriptor* message = Pool().FindMessageTypeByName(name);
    ASSERT_NE(message, nullptr);
    // Catches an option such as "deprecated" on a message. A map entry would fail this test,
    // because the map_entry mark is itself an option, but entries never get into the groups
    // checked here.
    EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    EXPECT_EQ(message->extension_range_count(), 0);
    // Covers reserved names only. Reserved numbers are a separate list in the descriptor and are
    // checked by ReservedAndUnusedNumbers.
    EXPECT_EQ(message->reserved_name_count(), 0);
    // Has to be an assertion: the loop below uses the same index for the descriptor and for the
    // rows, and with fewer rows than fields it would read past the end of the vector. For the
    // empty messages it demands zero fields.
    ASSERT_EQ(message->field_count(), static_cast<int>(rows.size()));
    for (int i = 0; i < message->field_count(); ++i) {
      // Pairs by position and not by number. In Device, index 9 is last_hostname with number 12,
      // as 10 and 11 are taken by no field. A field moved within its message fails on several
      // lines at once, and so do the ones it shifted.
      const FieldRow& row = *rows[i];
      SCOPED_TRACE(row.name);
      // field(i) counts in the order of declaration in the schema file. Looking the field up by
      // number or name instead would find it wherever it stands and leave a reordering unnoticed.
      const FieldDescriptor* field = message->field(i);
      EXPECT_EQ(field->name(), row.name) << "declaration order";
      // The most important comparison for compatibility: data already encoded names its fields by
      // number alone, so after a change old values would be dropped or read into another field.
      EXPECT_EQ(field->number(), row.number);
      // Compares two texts of the same form. For Hat.created_at both sides are
      // "google.protobuf.Timestamp"; for CreateHatResponse.hat the row says "Hat" and both sides
      // become "vornal.user.v1.Hat".
      EXPECT_EQ(TypeOf(field), ExpectedType(row.type));
      // Guards against a lost or added label. Dropping "optional" keeps number and type as they
      // were, yet receivers could no longer tell an empty value from a missing one.
      EXPECT_EQ(PresenceOf(field), row.presence);
      // Separates the two meanings a missing label can have. CreateTeamRequest.team is a message
      // and must report presence; Team.name is a string and must not. Enumerations such as
      // Invite.type count as scalars here, because their message_type is null.
      if (PresenceOf(field) == "plain") {
        // Message fields keep presence without the keyword; scalars have none.
        EXPECT_EQ(field->has_presence(), field->message_type() != nullptr);
      }
      // Confirms that the keyword is backed by the hidden one-of that proto3 uses for it. This
      // holds for messages as well as scalars: LinkedAccount.identity is a message with the
      // keyword and gets such a one-of too.
      if (PresenceOf(field) == "optional") {
        // Stops before the next line would follow a null pointer. containing_oneof returns hidden
        // one-ofs as well as real ones, unlike the variant used in PresenceOf.
        ASSERT_NE(field->containing_oneof(), nullptr);
        EXPECT_TRUE(field->containing_oneof()->is_synthetic());
      }
      EXPECT_FALSE(field->has_json_name()) << "no custom JSON name";
      // Recomputes the JSON name independently of the library and compares. For
      // "redfish_ethernet_interfaces" both sides give "redfishEthernetInterfaces". Clients that
      // speak JSON depend on this text in the way binary clients depend on the number.
      EXPECT_EQ(field->json_name(), DefaultJsonName(field->name()));
      // Rules out field options, for example "deprecated" or an explicit "packed" setting; the
      // latter would alter how repeated numbers such as I2cFindComponentsResponse.addresses are
      // encoded.
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      // Asks for a default written in the schema, not for the implicit zero or empty value that
      // every scalar has. Proto3 does not permit explicit defaults, so a true result would mean
      // that the syntax had changed.
      EXPECT_FALSE(field->has_default_value());
    }
  }
}

// Accounts for the holes in the numbering. Messages in kReserved must reserve exactly the listed
// numbers, every other message none, and the numbers in kUnused must be neither in use nor
// reserved. Filling a hole or reserving it is thereby a change that has to be made in these tables
// too.
TEST(UserSchemaTest, ReservedAndUnusedNumbers) {
  // Collects the full names of the messages with reservations while they are checked, so that the
  // second loop can leave them out. The first loop therefore has to run before it.
  std::set<std::string> with_reserved;
  for (const NumbersRow& row : kReserved) {
    SCOPED_TRACE(row.message);
    with_reserved.insert(Qualify(row.message));
    const Descriptor* message = FindMessage(row.message);
    ASSERT_NE(message, nullptr);
    std::vector<int> reserved;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      // The start of a reserved range in a message is included and the end is not, hence the
      // strict comparison. A range from 10 to 12 yields 10 and 11. Whether 10 and 11 are declared
      // as one range or as two single numbers makes no difference to the result.
      for (int n = message->reserved_range(i)->start; n < message->reserved_range(i)->end; ++n) {
        reserved.push_back(n);
      }
    }
    // Compares the complete list, so an additional reservation fails just as a missing one does.
    // Device has to yield 10, 11 and 14, in that order; Facility yields 6.
    EXPECT_EQ(reserved, row.numbers);
    // Confirms that no field occupies a reserved number. The number is added to the failure text,
    // as the trace names only the message.
    for (int n : row.numbers) EXPECT_EQ(message->FindFieldByNumber(n), nullptr) << n;
  }
  // The opposite direction: walks the real messages of the package, nested ones included, so that
  // a reservation in a message the table does not mention cannot go unseen.
  for (const Descriptor* message : PackageMessages()) {
    // Compares full names on both sides, which is why the set was filled through Qualify. These
    // messages have had their exact check above, and a count of zero would be wrong for them.
    if (with_reserved.count(message->full_name()) > 0) continue;
    EXPECT_EQ(message->reserved_range_count(), 0) << message->full_name();
  }
  for (const NumbersRow& row : kUnused) {
    SCOPED_TRACE(row.message);
    // Tries the row as a message and takes the other branch when there is none. FanProfileType
    // goes that way because it is an enumeration. A misspelt name ends up there as well and is
    // caught by the assertion on the enumeration.
    if (const Descriptor* message = FindMessage(row.message); message != nullptr) {
      for (int n : row.numbers) {
        EXPECT_EQ(message->FindFieldByNumber(n), nullptr) << n;
        // Keeps unused apart from reserved. If number 7 of Account were declared reserved, no
        // field would have it and the line above would still pass; this one fails and asks for the
        // row to be moved to kReserved.
        EXPECT_FALSE(message->IsReservedNumber(n)) << n;
      }
    } else {
      const EnumDescriptor* enumeration = Pool().FindEnumTypeByName(Qualify(row.message));
      // Reached for every row that is not a message, so a null here means that the name in the
      // table fits neither a message nor an enumeration of the package.
      ASSERT_NE(enumeration, nullptr);
      for (int n : row.numbers) {
        // For enumerations the lookup is by value and not by field number: 2 must stay free
        // between FP_ON with 1 and FP_THRESHOLDS with 3.
        EXPECT_EQ(enumeration->FindValueByNumber(n), nullptr) << n;
        EXPECT_FALSE(enumeration->IsReservedNumber(n)) << n;
      }
    }
  }
}

// Compares the members of each enumeration by position, in the same way as the fields of a
// message. The groups come from the table; that the package has no other top-level enumerations is
// established by the lists and the total in FilesImportsAndDeclarationOrder.
TEST(UserSchemaTest, Enumerations) {
  std::map<std::string, std::vector<const EnumRow*>> by_enum;
  // Groups under the full name and keeps the order of the rows. FanProfileType gets four rows and
  // InviteType one.
  for (const EnumRow& row : kEnumMembers) by_enum[Qualify(row.enumeration)].push_back(&row);
  for (const auto& [name, rows] : by_enum) {
    SCOPED_TRACE(name);
    const EnumDescriptor* enumeration = Pool().FindEnumTypeByName(name);
    ASSERT_NE(enumeration, nullptr);
    // Ties each enumeration to its file. The full name contains only the package and not the file,
    // so the lookup would succeed just the same if the declaration moved to another file of the
    // package.
    EXPECT_EQ(enumeration->file()->name(), "vornal/user/v1/enums.proto");
    EXPECT_EQ(enumeration->options().ByteSizeLong(), 0u);
    // No enumeration reserves numbers, not even for the gap in FanProfileType. This complements
    // ReservedAndUnusedNumbers, whose loop over the whole package looks at messages only.
    EXPECT_EQ(enumeration->reserved_range_count(), 0);
    // Protects the indexing below, which uses one index for both the descriptor and the rows, and
    // at the same time catches members that were added or removed.
    ASSERT_EQ(enumeration->value_count(), static_cast<int>(rows.size()));
    for (int i = 0; i < enumeration->value_count(); ++i) {
      EXPECT_EQ(enumeration->value(i)->name(), rows[i]->member);
      // Index and number are different things: index 3 of FanProfileType is FP_INTERPOLATE with
      // number 4. Only the number is encoded in binary messages, so it matters more than the place
      // in the list.
      EXPECT_EQ(enumeration->value(i)->number(), rows[i]->number);
    }
  }
}

// Checks the service method by method in declaration order, together with the streaming flags and
// the message types that follow from each name. Both sides must have the same length before the
// loop starts, because it indexes the table with positions taken from the service.
TEST(UserSchemaTest, UserServiceMethodsInOrder) {
  // The full name is written out here because Qualify is used for table entries and the service
  // has no row of its own. A renamed service or package gives null, which the assertion turns into
  // a failure.
  const ServiceDescriptor* service = Pool().FindServiceByName("vornal.user.v1.User");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), "vornal/user/v1/user_service.proto");
  // A second service in the same file would not be seen by any of the checks below, as they look
  // at this one only.
  EXPECT_EQ(service->file()->service_count(), 1);
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  ASSERT_EQ(service->method_count(), 116);
  // Together with the line above it makes table and service equally long, so the index in the loop
  // stays within the table. When a method is added, both numbers, the table and possibly the unary
  // total need changing.
  ASSERT_EQ(std::size(kMethods), 116u);
  int unary = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    // Pairs by position. A method inserted in the middle without a row would shift all the later
    // ones, and each of them would then report a wrong name; the first failure in the output
    // points to the place of the change.
    const MethodRow& row = kMethods[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    // Each flag is compared with exactly one kind. CreateFile expects true here and false on the
    // next line, FindFile the reverse, and for unary methods both lines expect false.
    EXPECT_EQ(method->client_streaming(), row.kind == kClientStream);
    EXPECT_EQ(method->server_streaming(), row.kind == kServerStream);
    // No method carries options, so there are for instance no deprecation marks or custom
    // annotations on individual calls.
    EXPECT_EQ(method->options().ByteSizeLong(), 0u);
    // Counts by the table and not by the descriptor. That comes to the same thing as long as the
    // two flag comparisons above pass.
    unary += row.kind == kUnary ? 1 : 0;
    // Each method takes <Name>Request and answers <Name>Response, both from
    // one schema file.
    EXPECT_EQ(method->input_type()->full_name(), Qualify(std::string(row.name) + "Request"));
    // Built from the method name: "I2cFindBusses" demands vornal.user.v1.I2cFindBussesResponse.
    // The conversion to std::string is needed because the row holds a character pointer, to which
    // a literal cannot be added.
    EXPECT_EQ(method->output_type()->full_name(), Qualify(std::string(row.name) + "Response"));
    // Compares pointers, which is enough because a pool keeps one descriptor per file. Request and
    // response of FindPlan both come from plan.proto; moving only one of them to another file
    // would fail here.
    EXPECT_EQ(method->input_type()->file(), method->output_type()->file());
  }
  // Equals the 116 methods less CreateFile and FindFile, the two that stream. Turning another
  // method into a stream therefore has to be confirmed here as well as in its row.
  EXPECT_EQ(unary, 114);
  // Invites are read in process only.
  EXPECT_EQ(service->FindMethodByName("FindInvite"), nullptr);
  // The request and response messages for both lookups do exist in invite.proto, and the service
  // offers CreateInvite and DeleteInvite, so a matching find method would look natural. These
  // explicit checks fail under a clear name if someone adds one, even after extending the table
  // and the counts.
  EXPECT_EQ(service->FindMethodByName("FindInvites"), nullptr);
}

// Shows on real messages what the presence labels mean, where the other tests look only at
// descriptors. It works on one Chassis in steps that build on each other, so the sizes are right
// only in this order.
TEST(UserSchemaTest, PresenceAndOwnerOneOfOnTheWire) {
  vornal::user::v1::Chassis chassis;
  // Chassis.name has no label in the schema. Assigning the empty string leaves it at its default,
  // and proto3 does not write defaults of such fields, so the message remains zero bytes long.
  chassis.set_name("");
  EXPECT_EQ(chassis.ByteSizeLong(), 0u) << "an empty plain text is not sent";
  // Chassis.asset_tag is declared optional, so the assignment marks it as present even though the
  // text is empty.
  chassis.set_asset_tag("");
  // One byte for the tag and one for the length. Field number 2 with the length-delimited wire
  // type 2 gives the tag 2 * 8 + 2 = 18, which fits in one byte; the length is 0 and no text
  // follows. The name set earlier still adds nothing.
  EXPECT_EQ(chassis.ByteSizeLong(), 2u) << "an empty optional text is sent";

  vornal::user::v1::Chassis decoded;
  // Sends the two bytes through a fresh message, so that what is seen next comes from the encoding
  // alone and not from state left in the first object.
  ASSERT_TRUE(decoded.ParseFromString(chassis.SerializeAsString()));
  // Presence survives the round trip: the receiver can tell an asset tag that was set to empty
  // from one that was never set. For the name this would be impossible, as nothing was sent for
  // it.
  EXPECT_TRUE(decoded.has_asset_tag());

  // Sets the first member of the "owner" one-of so that the next assignment has something to
  // displace. The message is not measured again after this, so the lengths checked above are
  // unaffected.
  chassis.set_owner_group_id("g");
  // Setting another member of the same one-of clears the previous one, since a chassis can hold
  // one owner at a time. The later call wins, regardless of the field numbers 17 and 18.
  chassis.set_owner_team_id("t");
  // The case value names the member that is set at the moment. Had the two owner fields been
  // declared as separate optional fields, there would be no owner_case and this test would not
  // even compile.
  EXPECT_EQ(chassis.owner_case(), vornal::user::v1::Chassis::kOwnerTeamId);
  // The group is gone and not merely hidden behind the team: its presence flag is false, so only
  // the team would be written if the message were encoded now.
  EXPECT_FALSE(chassis.has_owner_group_id());
}

}  // namespace
}  // namespace vornal::proto
