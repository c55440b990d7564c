// The validation of a lambda before it is created or updated, with the check of its script.

#include <memory>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "lua.hpp"
#include "pkg/lua/sandbox.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

constexpr char kLuaContentType[] = "text/x-lua";
constexpr char kModuleTableText[] =
    "A script must export a module table with a handler(event, context) function";

// The finding on a script, or none when it runs as one chunk and answers a module table
// whose own "handler" is a function. The state has no brimwire module, so a script that
// loads one while its chunk runs fails; it is closed on every way out. An error when no state
// could be made, or when its sandbox was taken back for another user (ResourceExhausted both:
// the server's load, not the script's fault).
absl::StatusOr<std::optional<std::string>> LambdaScriptFinding(const std::string& script,
                                                               absl::Duration time_limit,
                                                               const std::string& owner) {
  lua::SandboxOptions options;
  options.time_limit = time_limit;
  options.owner = owner;
  options.reclaimable = true;
  ASSIGN_OR_RETURN(std::unique_ptr<lua::Sandbox> sandbox, lua::Sandbox::Create(options));
  absl::StatusOr<int> results = sandbox->Run(script);
  if (absl::IsResourceExhausted(results.status())) return results.status();
  if (!results.ok()) {
    // The deadline's text without the position of whichever line it happened to stop.
    const std::string text = results.status().code() == absl::StatusCode::kDeadlineExceeded
                                 ? sandbox->DeadlineText()
                                 : std::string(results.status().message());
    return absl::StrCat("A script must contain valid Lua (", text, ")");
  }
  if (*results == 0 || !lua_istable(sandbox->state(), -1)) return std::string(kModuleTableText);
  // Raw: a metatable's __index could run the script's code outside its deadline.
  sandbox->PushRawField(-1, "handler");
  if (!lua_isfunction(sandbox->state(), -1)) return std::string(kModuleTableText);
  return std::nullopt;
}

}  // namespace

ValidationResult UserGrpcServer::ValidateLambda(const model::Lambda& lambda,
                                                const std::string& caller,
                                                bool check_script) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (lambda.name.empty()) errors.push_back(ValidationError("A name is required"));
  if (!lambda.run_at_control_plane) {
    if (lambda.run_at_device_id.empty()) {
      errors.push_back(ValidationError("A run-at location is required"));
    } else if (absl::StatusOr<model::Device> device =
                   c_.devices_dao.FindByID(lambda.run_at_device_id);
               !device.ok()) {
      if (!dao::IsErrNotFound(device.status())) {
        logger_.Error("Failed validating lambda run at device reference",
                      {{"error", device.status()}});
        return device.status();
      }
      errors.push_back(ValidationError("A run-at device id, when referenced, must be valid"));
    }
  }
  if (check_script && !lambda.script.empty()) {
    ASSIGN_OR_RETURN(std::optional<std::string> finding,
                     LambdaScriptFinding(lambda.script, lambda_check_time_limit_, caller));
    if (finding.has_value()) errors.push_back(ValidationError(*std::move(finding)));
  }
  if (lambda.script_content_type != kLuaContentType) {
    errors.push_back(
        ValidationError(absl::StrFormat("A script's content type must be %s", kLuaContentType)));
  }
  if (lambda.trigger_type_id.empty()) {
    errors.push_back(ValidationError("A reference to a trigger type is required"));
  } else if (absl::StatusOr<model::LambdaTriggerType> trigger_type =
                 c_.lambda_trigger_types_dao.FindByID(lambda.trigger_type_id);
             !trigger_type.ok()) {
    if (!dao::IsErrNotFound(trigger_type.status())) {
      logger_.Error("Failed validating trigger type", {{"error", trigger_type.status()}});
      return trigger_type.status();
    }
    errors.push_back(ValidationError("A trigger type, when referenced, must be valid"));
  }
  return errors;
}

}  // namespace vornal::usergrpcserver
