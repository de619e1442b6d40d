// Child processes: start a program, wait for it together with other objects,
// read its exit code, terminate it.
//
// A program "X.exe" is the file "X". Started processes inherit no open files
// (everything is opened close-on-exec; ProcessOptions::sharedLock is the one
// exception) and the default signal dispositions.
// Dropping the handle does not stop the process; it runs on and is reaped
// when it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/in_use_lock.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace vexa::platform {

// How a child starts beside its parent.
struct ProcessOptions {
  // The child leads a session of its own: a Ctrl-C or a hang-up of the
  // parent's terminal does not reach it.
  bool newSession = false;
  // The child shares this in-use lock for its whole life: its descriptor of
  // the lock stays open in the child (the one descriptor it inherits), so
  // the mark lasts until the child ends, whatever becomes of the parent.
  const InUseLock* sharedLock = nullptr;
};

class Process : public Waitable {
 public:
  // Starts `program` with `arguments` (argv[1..]). kErrorFileNotFound when the
  // program does not exist, kErrorAccessDenied when it cannot be run.
  [[nodiscard]] static Result Start(std::wstring_view program, const std::vector<std::wstring>& arguments,
                      std::shared_ptr<Process>& out);
  [[nodiscard]] static Result Start(std::wstring_view program,
                                    const std::vector<std::wstring>& arguments,
                                    std::shared_ptr<Process>& out, const ProcessOptions& options);
  // CreateProcess with a command line and no application name: the first
  // token names the program (in double quotes, or unquoted, in which case
  // ever longer prefixes up to a blank are tried, as Windows does); the rest is
  // split into arguments by SplitCommandLine.
  [[nodiscard]] static Result StartCommandLine(std::wstring_view commandLine, std::shared_ptr<Process>& out);

  ~Process() override;

  Dword Id() const { return pid_; }
  [[nodiscard]] bool Finished() const;
  // The exit status once ended, kStillActive (259) before. A process ended by
  // a signal reports 128 + the signal number, one ended by Terminate the code
  // given there.
  Dword ExitCode() const;
  // TerminateProcess: kills the process; its exit code becomes `exitCode`.
  // Succeeds also when it had ended already.
  [[nodiscard]] Result Terminate(Dword exitCode);

  [[nodiscard]] bool TryAcquire() override { return Finished(); }

  static constexpr Dword kStillActive = 259;
  struct State;

 private:
  Process(Dword pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  const Dword pid_;
  std::shared_ptr<State> state_;  // shared with the reaper thread
};

using ProcessHandle = std::shared_ptr<Process>;

// Splits a command line into arguments by the rules of CommandLineToArgvW:
// blanks separate, double quotes group, 2n backslashes before a quote become n
// and the quote acts, 2n+1 become n and a literal quote; "" inside quotes is a
// literal quote.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

}  // namespace vexa::platform
