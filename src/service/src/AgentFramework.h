// The agent-extension framework (hlxmgmtextn.so), loaded on first use: only
// binding to the agent needs it, so a process that never binds (a collection
// run started with /RunDLL) neither loads it nor its libraries.
#pragma once

#include <string>

#include "hlxmgmtextn/hlx_agent.h"

namespace Telemetry {

// HlxAgent::createInstance of the framework, loaded from the program folder
// first; null when the framework cannot be loaded (logged) or gives none.
HLXExtension::HlxAgent* CreateAgentInstance(const std::string& productId,
                                            const std::string& agentId,
                                            const std::string& processName,
                                            const std::string& passphrase,
                                            const std::wstring& tempFolder,
                                            HLXExtension::AgentLogCallback log);
// HlxAgent::getInstance; null while the framework is not loaded (no instance
// can exist then).
HLXExtension::HlxAgent* CurrentAgentInstance();
// HlxAgent::releaseInstance; nothing while the framework is not loaded.
void ReleaseAgentInstance();

}  // namespace Telemetry
