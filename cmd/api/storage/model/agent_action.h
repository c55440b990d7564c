#ifndef VORNAL_CMD_API_STORAGE_MODEL_AGENT_ACTION_H_
#define VORNAL_CMD_API_STORAGE_MODEL_AGENT_ACTION_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// The delivery of an action to one device's agent, and how far the agent got with it. No
// message carries it; it has no creating, updating or deleting user, and its four progress
// flags are always stored.
struct AgentAction {
  std::string id;
  std::string action_id;
  std::string action_verb;  // the action's verb, repeated
  bool attempted = false;   // the agent has tried to carry it out
  std::string device_id;
  std::string log;        // the agent's log of the run
  TextMap metadata;       // parameters, replaced by the agent's report
  bool received = false;  // the agent has received it
  bool sent = false;      // the agent gateway has handed it to the agent
  bool succeeded = false;
  Time created_at;
  Time updated_at;
  std::optional<Time> deleted_at;  // never set by the store

  static constexpr auto Fields() {
    return FieldList{
        Field(&AgentAction::id, "id,omitempty", "_id,omitempty"),
        Field(&AgentAction::action_id, "action", "action", "belongsTo=action"),
        Field(&AgentAction::action_verb, "actionVerb", "actionVerb"),
        Field(&AgentAction::attempted, "attempted", "attempted"),
        Field(&AgentAction::device_id, "device", "device", "belongsTo=device"),
        Field(&AgentAction::log, "log", "log"),
        Field(&AgentAction::metadata, "metadata,omitempty", "metadata,omitempty"),
        Field(&AgentAction::received, "received", "received"),
        Field(&AgentAction::sent, "sent", "sent"),
        Field(&AgentAction::succeeded, "succeeded", "succeeded"),
        Field(&AgentAction::created_at, "createdAt", "createdAt"),
        Field(&AgentAction::updated_at, "updatedAt", "updatedAt"),
        Field(&AgentAction::deleted_at, "-", "deletedAt,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_AGENT_ACTION_H_
