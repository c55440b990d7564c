#ifndef VORNAL_CMD_API_STORAGE_MODEL_CONFIG_H_
#define VORNAL_CMD_API_STORAGE_MODEL_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "absl/status/statusor.h"
#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// Where one stored file of a bundle goes on the device.
struct ConfigFileDeploy {
  std::string dest_path;
  List<std::string> exclude_dirs;  // left out when unpacking
  uint32_t size = 0;               // bytes
  bool unarchive = false;
  uint32_t unix_file_mode = 0;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigFileDeploy::dest_path, "destPath", "destPath"),
        Field(&ConfigFileDeploy::exclude_dirs, "excludeDirs", "excludeDirs"),
        Field(&ConfigFileDeploy::size, "size", "size"),
        Field(&ConfigFileDeploy::unarchive, "unarchive", "unarchive"),
        Field(&ConfigFileDeploy::unix_file_mode, "unixFileMode", "unixFileMode"),
    };
  }
};

// Packages and files to install.
struct ConfigBundle {
  Map<ConfigFileDeploy> file_deploys;  // by file identifier
  std::string name;
  List<std::string> package_dependencies;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigBundle::file_deploys, "fileDeploys,omitempty", "fileDeploys,omitempty"),
        Field(&ConfigBundle::name, "name", "name"),
        Field(&ConfigBundle::package_dependencies, "packageDependencies,omitempty",
              "packageDependencies,omitempty"),
    };
  }
};

struct ConfigFanThreshold {
  uint8_t speed_pct = 0;
  float temp_c = 0;  // degrees Celsius

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigFanThreshold::speed_pct, "speedPct", "speedPct"),
        Field(&ConfigFanThreshold::temp_c, "tempC", "tempC"),
    };
  }
};

// Fan control.
struct ConfigFan {
  std::string scheme;
  std::string source;  // PromQL query feeding the control
  List<ConfigFanThreshold> thresholds;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigFan::scheme, "scheme", "scheme"),
        Field(&ConfigFan::source, "source,omitempty", "source,omitempty"),
        Field(&ConfigFan::thresholds, "thresholds,omitempty", "thresholds,omitempty"),
    };
  }
};

struct ConfigLambda {
  std::string id;  // stored as "id", not "_id"
  std::string script_file_id;
  std::string script_content_type;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigLambda::id, "id", "id"),
        Field(&ConfigLambda::script_file_id, "scriptFile,omitempty", "scriptFile,omitempty"),
        Field(&ConfigLambda::script_content_type, "scriptContentType", "scriptContentType"),
    };
  }
};

struct ConfigServiceInstance {
  std::string service_id;
  std::string plan_id;
  TextMap metadata;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigServiceInstance::service_id, "service", "service"),
        Field(&ConfigServiceInstance::plan_id, "plan", "plan"),
        Field(&ConfigServiceInstance::metadata, "metadata", "metadata"),
    };
  }
};

struct ConfigSystemdService {
  std::string name;
  std::string service_file_id;
  bool started = false;

  static constexpr auto Fields() {
    return FieldList{
        Field(&ConfigSystemdService::name, "name", "name"),
        Field(&ConfigSystemdService::service_file_id, "serviceFile", "serviceFile,omitempty"),
        Field(&ConfigSystemdService::started, "started,omitempty", "started,omitempty"),
    };
  }
};

// The complete desired configuration of one agent, identified by ComputeHash. Its
// identifiers carry no relation tags: configurations are neither reference-checked nor
// evicted with what they name.
struct Config {
  std::string id;
  std::string agent_id;
  List<ConfigBundle> bundles;
  std::optional<ConfigFan> chassis_fan;
  std::string chassis_id;
  std::string chassis_type_id;
  std::optional<ConfigFan> fan;
  List<std::string> file_ids;
  Bytes hash;  // ComputeHash of this configuration, unique among configurations
  std::string hat_id;
  std::string hat_type_id;
  // Redfish IndicatorLED member without "ILED_".
  std::optional<std::string> indicator_led;
  List<ConfigLambda> lambdas;
  List<ConfigServiceInstance> service_instances;
  List<std::string> subscription_ids;
  List<ConfigSystemdService> systemd_services;
  Time created_at;
  std::optional<Time> deleted_at;

  // The configuration's compact JSON text followed by the 16 bytes of that text's MD5
  // digest, or the encoder's error. The JSON form is configuration identity: it must not
  // change between releases.
  absl::StatusOr<Bytes> ComputeHash() const;

  static constexpr auto Fields() {
    return FieldList{
        Field(&Config::id, "id,omitempty", "_id,omitempty"),
        Field(&Config::agent_id, "agent", "agent"),
        Field(&Config::bundles, "bundles,omitempty", "bundles,omitempty"),
        Field(&Config::chassis_fan, "chassisFan,omitempty", "chassisFan,omitempty"),
        Field(&Config::chassis_id, "chassis,omitempty", "chassis,omitempty"),
        Field(&Config::chassis_type_id, "chassisType,omitempty", "chassisType,omitempty"),
        Field(&Config::fan, "fan,omitempty", "fan,omitempty"),
        Field(&Config::file_ids, "files,omitempty", "files,omitempty"),
        Field(&Config::hash, "-", "hash"),
        Field(&Config::hat_id, "hat,omitempty", "hat,omitempty"),
        Field(&Config::hat_type_id, "hatType,omitempty", "hatType,omitempty"),
        Field(&Config::indicator_led, "indicatorLED,omitempty", "indicatorLED,omitempty"),
        Field(&Config::lambdas, "lambdas,omitempty", "lambdas,omitempty"),
        Field(&Config::service_instances, "serviceInstances,omitempty",
              "serviceInstances,omitempty"),
        Field(&Config::subscription_ids, "subscriptions,omitempty", "subscriptions,omitempty"),
        Field(&Config::systemd_services, "systemdServices,omitempty", "systemdServices,omitempty"),
        Field(&Config::created_at, "createdAt", "createdAt"),
        Field(&Config::deleted_at, "-", "deletedAt,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_CONFIG_H_
