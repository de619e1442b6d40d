// Events with a name, visible to every process of the machine.
//
// A named event exists exactly while some process holds a handle to it: the
// last handle closed (or the last holder dying) ends it. Any process may open,
// set, reset and wait on it, and its handle waits together with local events
// in WaitForAny.
//
// Names follow the Windows rules: an optional "Global\" or "Local\" prefix
// (one namespace here, as for a session-0 service), then a name without
// further backslashes. Names are case-sensitive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "platform/types.h"

namespace vexa::platform {

class NamedEvent : public Waitable {
 public:
  // Creates the event, or opens it when it exists already (then
  // `alreadyExisted` is set and `manualReset` / `initiallySignalled` are
  // ignored, as CreateEvent does). Errors: kErrorInvalidParameter (empty
  // name), kErrorPathNotFound (a backslash in the name), kErrorFilenameExceedRange,
  // or the error of the runtime folder.
  [[nodiscard]] static Result Create(std::wstring_view name, bool manualReset,
                                     bool initiallySignalled, std::shared_ptr<NamedEvent>& out,
                                     bool* alreadyExisted = nullptr);
  // Opens an existing event; kErrorFileNotFound when no process holds one.
  [[nodiscard]] static Result Open(std::wstring_view name, std::shared_ptr<NamedEvent>& out);

  ~NamedEvent() override;

  void Set();
  void Reset();
  // Signalled state without consuming it.
  [[nodiscard]] bool IsSet() const;
  [[nodiscard]] bool ManualReset() const;
  // The name without its namespace prefix.
  const std::wstring& Name() const { return name_; }

  [[nodiscard]] bool TryAcquire() override;
  // Other processes change the state without notifying us: waiters look again.
  Dword PollIntervalMs() const override { return 5; }

  // The state shared by all processes, and the owners of its file and
  // mapping (private to the implementation).
  struct SharedPage;
  struct Owners;

 private:
  NamedEvent(std::wstring name, std::string folder, std::unique_ptr<Owners> owners);

  const std::wstring name_;
  const std::string folder_;        // the events folder it was made in
  std::unique_ptr<Owners> owners_;  // the event file (holding a shared flock) and its mapping
  SharedPage* page_ = nullptr;      // the state, in the mapping owners_ holds
};

using NamedEventHandle = std::shared_ptr<NamedEvent>;

}  // namespace vexa::platform
