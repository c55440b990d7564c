/*
 * Builds the reconfigurer from references to its locator, stores and Redis client, which must all
 * outlive it, and provides the logger that marks this package's lines.
 */
#include "internal/agentreconfig/agent_reconfigurer.h"

#include "internal/agentreconfig/package_logger.h"
#include "pkg/log/log.h"

namespace vornal::agentreconfig {

const log::Logger& PackageLogger() {
  // Created on first use, which C++ makes thread-safe, and never deleted, so it stays usable
  // during static destruction.
  static const log::Logger* const logger =
      new log::Logger(log::WithField("component", "AgentReconfig"));
  return *logger;
}

AgentReconfigurer::AgentReconfigurer(const agentlocator::AgentLocator& locator, Stores stores,
                                     redis::Client& redis)
    : locator_(locator), stores_(stores), redis_(redis) {}

std::unique_ptr<AgentReconfigurer> NewAgentReconfigurer(const agentlocator::AgentLocator& locator,
                                                        AgentReconfigurer::Stores stores,
                                                        redis::Client& redis) {
  return std::make_unique<AgentReconfigurer>(locator, stores, redis);
}

}  // namespace vornal::agentreconfig
