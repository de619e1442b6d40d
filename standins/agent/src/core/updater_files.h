// The scripted agent updater's files in the agent's state folder: the script
// the tests' updater program, vexarefresh_scripted, plays
// (updater-script.json, 0600) and the journal of
// its calls (updater-journal.jsonl). The subcommands work on the files
// directly, with or without a running agent.
#pragma once

#include <string>

namespace vexa::agentstandin {

constexpr const char kUpdaterScriptFile[] = "updater-script.json";
constexpr const char kUpdaterJournalFile[] = "updater-journal.jsonl";

// `vexa-agent updater-script <file>`: installs the file, which must hold a
// JSON object, as the script. Exit code and message.
int InstallUpdaterScript(const std::string& file, std::string& out);
// `vexa-agent updater-journal`: the journal's lines (nothing when empty).
int PrintUpdaterJournal(std::string& out);

}  // namespace vexa::agentstandin
