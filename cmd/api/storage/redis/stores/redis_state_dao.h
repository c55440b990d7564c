#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_STATE_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_STATE_DAO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/redis/client.h"
#include "pkg/log/logger.h"

namespace vornal::redis {

// Which agents are online, in Redis so that every process answers alike:
//
//   "s:ca"            sorted set: agent identifier, scored by the Unix second until which the
//                     agent counts as online
//   "s:c2ca:<conn>"   sorted set: the agents renewed on that connection, with the same scores
//   "s:cah:<agent>"   string: the identifier of the agent's tunnel that holds the mark (see
//                     dao::AgentRenewal::Hold), with the same lifetime
//
// An agent is online while its score is not below the current Unix second; a renewal at t
// scores it floor(t) + 2 H (H the heartbeat setting), so a tunnel renewing every H - 1 seconds
// keeps more than H seconds of margin over its next renewal. A withdrawal removes the mark
// only while the withdrawing tunnel still holds it (one script: the check and the removal
// see no renewal between them). So that the sets do not grow without end (every
// call and stream has a connection identifier of its own), a renewal also removes the members
// of both sets whose score has passed, and gives the connection's set a lifetime that ends
// just after the score it has just written. A member still online is never removed.
//
// Every Redis failure is logged and returned. Thread-safety: no state of its own; shared by
// every task. REQUIRES: `client` outlives it.
class RedisStateDAO : public dao::StateDAO {
 public:
  // `heartbeat_secs`: the setting device-online-heartbeat-secs. `now` is the clock (tests
  // pass their own).
  RedisStateDAO(Client& client, std::uint8_t heartbeat_secs,
                std::function<absl::Time()> now = absl::Now);

  absl::StatusOr<std::string> GetOnlineAgentIDByConnectionID(
      const std::string& connection_id) override;
  absl::StatusOr<std::vector<std::string>> GetOnlineAgentIDs() override;
  // ZMSCORE of the named agents alone, in commands of at most 1,000 names.
  absl::StatusOr<std::vector<std::string>> GetOnlineAgentIDsAmong(
      const std::vector<std::string>& agent_ids) override;
  absl::Status RenewAgentIsOnline(const std::string& connection_id,
                                  const std::string& agent_id) override;
  absl::Status RenewAgentsAreOnline(std::span<const dao::AgentRenewal> renewals) override;
  // One EVAL per withdrawal, pipelined.
  absl::Status WithdrawAgentsOnline(std::span<const dao::AgentRenewal> withdrawals) override;

 private:
  // The current Unix second.
  int64_t NowSeconds() const;

  Client& client_;
  const std::uint8_t heartbeat_secs_;
  const std::function<absl::Time()> now_;
  const log::Logger logger_;
};

// The state store over the shared client.
std::unique_ptr<RedisStateDAO> NewStateDAO(Client& client, std::uint8_t heartbeat_secs);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_STATE_DAO_H_
