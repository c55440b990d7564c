#ifndef VORNAL_INTERNAL_AGENTRECONFIG_PACKAGE_LOGGER_H_
#define VORNAL_INTERNAL_AGENTRECONFIG_PACKAGE_LOGGER_H_

#include "pkg/log/logger.h"

namespace vornal::agentreconfig {

// The reconfigurer's logger ("component" = "AgentReconfig"). Never changed: each
// reconfiguration logs through a child of its own.
const log::Logger& PackageLogger();

}  // namespace vornal::agentreconfig

#endif  // VORNAL_INTERNAL_AGENTRECONFIG_PACKAGE_LOGGER_H_
