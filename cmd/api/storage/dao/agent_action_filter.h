#ifndef VORNAL_CMD_API_STORAGE_DAO_AGENT_ACTION_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_AGENT_ACTION_FILTER_H_

#include <optional>
#include <string>

namespace vornal::dao {

// Conditions of an agent-action listing; each flag that is set must match. Every field is
// optional and all conditions hold together (see filter_values.h).
struct AgentActionFilter {
  // "action" equals.
  std::optional<std::string> action_id;
  // "actionVerb" equals.
  std::optional<std::string> action_verb;
  // "device" equals.
  std::optional<std::string> device_id;
  std::optional<bool> sent;
  std::optional<bool> received;
  std::optional<bool> attempted;
  std::optional<bool> succeeded;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_AGENT_ACTION_FILTER_H_
