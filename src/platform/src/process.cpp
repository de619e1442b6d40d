// Child processes with posix_spawn; a reaper thread per child waits for its
// end, records the exit code and wakes the handle's waiters.

#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "unique_fd.h"
#include "sys_calls.h"

// The spawned child gets this process's current environment, as passed to sys::Spawn below.
extern char** environ;

namespace vexa::platform {

// Shared through shared_ptr by the Process handle and its detached reaper thread, so it outlives
// whichever of the two ends first. finished and exitCode are atomics so Finished and ExitCode read
// them without the mutex.
struct Process::State {
  Mutex mutex;
  std::atomic<bool> finished{false};
  std::atomic<Dword> exitCode{Process::kStillActive};
  bool terminateRequested VEXA_GUARDED_BY(mutex) = false;
  Dword terminateCode VEXA_GUARDED_BY(mutex) = 0;
  detail::UniqueFd pidfd VEXA_GUARDED_BY(mutex);  // names the child for good
  std::function<void()> notify VEXA_GUARDED_BY(mutex);  // wakes the handle's waiters
};

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Returns -1 when the system lacks pidfd_open or the call fails; Terminate then falls back to
// signalling by pid.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// The file that a program name stands for: "X.exe" is "X"; a bare name is
// looked for in the program folder. Empty when nothing exists.
std::wstring ResolveProgram(std::wstring_view program) {
  std::wstring path = NativePath(program);
  std::vector<std::wstring> candidates;
  // Each candidate is tried as given, then without a trailing ".exe" in any case: "tool.EXE" tries
  // "tool.EXE", then "tool". The first file that exists wins.
  auto add = [&](const std::wstring& p) {
    candidates.push_back(p);
    if (p.size() > 4 && EqualsNoCase(std::wstring_view(p).substr(p.size() - 4), L".exe")) {
      candidates.push_back(p.substr(0, p.size() - 4));
    }
  };
  // A bare name is looked for only in the program folder, never on a search path.
  if (HasPathPart(program)) {
    add(path);
  } else {
    add(JoinPath(ProgramFolder(), path));
  }
  for (const auto& c : candidates) {
    if (FileExists(c)) return c;
  }
  return {};
}

}  // namespace

// Blanks split arguments outside quotes. Backslashes are literal unless a quote follows: 2n of
// them then a quote give n backslashes and a toggling quote, 2n+1 give n backslashes and a literal
// quote. For example a\\\"b (three backslashes) becomes a\"b.
std::vector<std::wstring> SplitCommandLine(std::wstring_view text) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(text[i]))) {
      if (text[i] == L'\\') {
        std::size_t slashes = 0;
        while (i < n && text[i] == L'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && text[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
          // An even count leaves the quote to act below.
        } else {
          arg.append(slashes, L'\\');
        }
        continue;
      }
      if (text[i] == L'"') {
        // Inside quotes a doubled quote yields one literal quote and stays quoted: "x""y" becomes
        // x"y.
        if (quoted && i + 1 < n && text[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(text[i]);
      ++i;
    }
    // Pushed even when empty, so a lone "" yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

Result Process::Start(std::wstring_view program, const std::vector<std::wstring>& arguments,
                      std::shared_ptr<Process>& out) {
  return Start(program, arguments, out, ProcessOptions{});
}

Result Process::Start(std::wstring_view program, const std::vector<std::wstring>& arguments,
                      std::shared_ptr<Process>& out, const ProcessOptions& options) {
  // Cleared first, so every failure leaves out empty.
  out.reset();
  if (program.empty()) return kErrorInvalidParameter;
  std::wstring resolved = ResolveProgram(program);
  // PathNotFound only when the name has a folder part and that folder is missing; otherwise
  // FileNotFound.
  if (resolved.empty())
    return HasPathPart(program) && !DirectoryExists(ParentFolder(NativePath(program)))
               ? kErrorPathNotFound
               : kErrorFileNotFound;
  std::vector<std::string> argv8;
  argv8.push_back(WideToUtf8(resolved));
  for (const auto& a : arguments) argv8.push_back(WideToUtf8(a));
  for (const auto& a : argv8) {
    // An embedded NUL would cut the argument short as a C string, so it is refused.
    if (a.find('\0') != std::string::npos) return kErrorInvalidParameter;
  }
  std::vector<char*> argv;
  for (auto& a : argv8) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The child starts with no blocked signals and these at their default action, whatever the
  // parent has set.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGQUIT}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  // A dup2 of a descriptor onto itself clears its close-on-exec flag in the
  // child only; every other descriptor stays closed on exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool sharesLock = options.sharedLock != nullptr && options.sharedLock->fd_.Valid();
  int rc = sharesLock ? posix_spawn_file_actions_adddup2(&actions, options.sharedLock->fd_.Get(),
                                                         options.sharedLock->fd_.Get())
                      : 0;
  pid_t pid = 0;
  if (rc == 0) {
    rc = sys::Spawn(&pid, argv8[0].c_str(), sharesLock ? &actions : nullptr, &attr, argv.data(),
                    environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return static_cast<Result>(Win32ErrorFromErrno(rc));

  auto state = std::make_shared<State>();
  {
    MutexLock lock(state->mutex);
    // Opened before the reaper thread exists, so the pid cannot yet have been reaped and reused;
    // it still names this child.
    state->pidfd.Reset(OpenPidFd(pid));  // before anyone reaps the child
  }
  out.reset(new Process(static_cast<Dword>(pid), state));
  {
    MutexLock lock(state->mutex);
    Process* self = out.get();
    // A raw pointer, valid only while ~Process has not cleared notify under the same mutex that
    // the reaper holds when calling it.
    state->notify = [self] { self->NotifyWaiters(); };
  }
  // The thread holds its own reference to state and is detached, so it may finish after the handle
  // is gone.
  std::thread([state, pid] {
    int status = 0;
    pid_t r;
    do {
      r = sys::WaitProcess(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    MutexLock lock(state->mutex);
    Dword code = 0;
    if (r < 0) {
      code = kErrorProcessAborted;  // somebody else reaped it
    } else if (WIFEXITED(status)) {
      code = static_cast<Dword>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // A SIGKILL sent by Terminate reports the code given to Terminate; any other signal gives
      // 128 plus its number, so SIGTERM (15) gives 143.
      code = state->terminateRequested && WTERMSIG(status) == SIGKILL
                 ? state->terminateCode
                 : static_cast<Dword>(128 + WTERMSIG(status));
    }
    // The code is stored before finished, so a caller that sees Finished() true reads the final
    // ExitCode().
    state->exitCode.store(code);
    state->finished.store(true);
    // Closed once reaped, since the pid is then free for reuse.
    state->pidfd.Reset();
    if (state->notify) state->notify();
  }).detach();
  return kErrorSuccess;
}

Result Process::StartCommandLine(std::wstring_view commandLine, std::shared_ptr<Process>& out) {
  out.reset();
  std::size_t i = 0;
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  std::wstring_view rest = commandLine.substr(i);
  if (rest.empty()) return kErrorInvalidParameter;
  std::wstring program;
  std::wstring_view arguments;
  if (rest[0] == L'"') {
    std::size_t close = rest.find(L'"', 1);
    // An unclosed quote makes the whole rest the program name, with no arguments.
    program.assign(
        rest.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
    arguments = close == std::wstring_view::npos ? std::wstring_view() : rest.substr(close + 1);
  } else {
    // Unquoted: the shortest prefix ending at a blank that names a program.
    std::size_t end = 0;
    std::size_t firstEnd = std::wstring_view::npos;
    bool found = false;
    while (true) {
      end = rest.find_first_of(L" \t", end);
      std::wstring_view candidate = rest.substr(0, end);
      // The length up to the first blank, kept as the fallback program. For "/opt/my tool -v" the
      // candidates are "/opt/my", "/opt/my tool", then the whole text; if "/opt/my tool" resolves,
      // the arguments are " -v".
      if (firstEnd == std::wstring_view::npos) firstEnd = candidate.size();
      if (!ResolveProgram(candidate).empty()) {
        program.assign(candidate);
        arguments = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end);
        found = true;
        break;
      }
      if (end == std::wstring_view::npos) break;
      // Steps past the blank so the next search finds the following one.
      ++end;
    }
    if (!found) {
      // Nothing resolved: the first word is passed on, so Start reports it as not found.
      program.assign(rest.substr(0, firstEnd));
      arguments = rest.substr(firstEnd);
    }
  }
  // Whatever follows the program is split by the same quoting rules.
  return Start(program, SplitCommandLine(arguments), out);
}

Process::~Process() {
  MutexLock lock(state_->mutex);
  // After this the reaper finds notify empty and skips the call, so it never reaches a destroyed
  // handle.
  state_->notify = nullptr;
}

bool Process::Finished() const { return state_->finished.load(); }

Dword Process::ExitCode() const { return state_->exitCode.load(); }

Result Process::Terminate(Dword exitCode) {
  MutexLock lock(state_->mutex);
  if (state_->finished.load()) return kErrorSuccess;
  // Set before the signal, under the mutex the reaper needs before reading it, so the resulting
  // SIGKILL maps to exitCode.
  state_->terminateRequested = true;
  state_->terminateCode = exitCode;
  int rc = -1;
#ifdef SYS_pidfd_send_signal
  if (state_->pidfd.Valid())
    rc = static_cast<int>(
        ::syscall(SYS_pidfd_send_signal, state_->pidfd.Get(), SIGKILL, nullptr, 0));
#endif
  // Without a pidfd the child is still unreaped (we hold the mutex the reaper
  // needs after waitpid only for bookkeeping), so its pid cannot be reused yet
  // unless waitpid returned just now; a pidfd closes even that window.
  if (!state_->pidfd.Valid()) rc = sys::Kill(static_cast<pid_t>(pid_), SIGKILL);
  // ESRCH means the child is already gone, which counts as success.
  if (rc != 0 && errno != ESRCH) return static_cast<Result>(Win32ErrorFromErrno(errno));
  return kErrorSuccess;
}

}  // namespace vexa::platform
