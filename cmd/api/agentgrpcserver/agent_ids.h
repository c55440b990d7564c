#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_IDS_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_IDS_H_

#include <string>

namespace vornal::agentgrpcserver {

// A new agent identifier: 20 characters of the record identifiers' alphabet (lower-case
// base32hex, "0"-"9" and "a"-"v"), each drawn from the operating system's CSPRNG. Not a record
// identifier: those are made of the time, the machine, the process and a counter, so anyone who
// saw one could name the next agents before they exist. Ends the process when the CSPRNG fails.
//
// Thread-safety: may be called from any thread.
std::string NewAgentID();

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_IDS_H_
