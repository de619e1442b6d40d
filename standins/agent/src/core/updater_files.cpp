/*
 * Implements two subcommands that work directly on files in the agent's state folder.
 * InstallUpdaterScript reads a file of at most 1 MiB and requires it to parse as a JSON object. It
 * then writes the original text, not a reserialised form, atomically into the state folder.
 * PrintUpdaterJournal puts the updater journal first and the agent-side journal from the updater
 * subfolder after it. Both open AgentState first and report its error as kExitFailed; success
 * returns kExitDone.
 */
#include "updater_files.h"

#include <errno.h>

#include "agent_core.h"
#include "agent_state.h"
#include "agent_updater.h"
#include "wire.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;

namespace {
// 1 << 20 is 1048576 bytes, the 1 MiB named in the size message below.
constexpr std::size_t kMaxScriptBytes = 1 << 20;
}  // namespace

int InstallUpdaterScript(const std::string& file, std::string& out) {
  std::string text;
  if (!ReadFile(file, text, kMaxScriptBytes)) {
    // The errno left by the failed read chooses the message; any errno other than the two named
    // gives the generic one.
    if (errno == EFBIG)
      out = file + " is larger than 1 MiB\n";
    else if (errno == EINVAL)
      out = file + " is not a regular file\n";
    else
      out = "cannot read " + file + "\n";
    return kExitFailed;
  }
  aw::JsonPtr json(cJSON_ParseWithLength(text.data(), text.size()));
  if (!cJSON_IsObject(json.get())) {
    out = file + " does not hold a JSON object\n";
    return kExitFailed;
  }
  AgentState state;
  std::string error;
  if (!state.Open(error)) {
    out = error + "\n";
    return kExitFailed;
  }
  const std::string path = state.folder() + "/" + kUpdaterScriptFile;
  // The text as read is written, so the installed script keeps the file's own formatting.
  if (!WriteFileAtomic(path, text)) {
    out = "cannot write " + path + "\n";
    return kExitFailed;
  }
  out = "installed " + path + "\n";
  return kExitDone;
}

int PrintUpdaterJournal(std::string& out) {
  AgentState state;
  std::string error;
  if (!state.Open(error)) {
    out = error + "\n";
    return kExitFailed;
  }
  out.clear();
  (void)ReadFile(state.folder() + "/" + kUpdaterJournalFile, out);  // no journal prints nothing
  // The agent's side: its COM requests and LPC calls, in the order they ran.
  std::string agentSide;
  // A missing agent-side journal adds nothing, so `out` may hold one journal, both, or be empty.
  if (ReadFile(state.folder() + "/" + kUpdaterFolder + "/" + kAgentJournalFile, agentSide))
    out += agentSide;
  return kExitDone;
}

}  // namespace vexa::agentstandin
