/*
 * Holds the shared helpers of the LPC layer: log routing through a process-wide callback block,
 * UTF-8 and wide conversion, and building and classifying process identities of the form
 * softwareId:processName:suffix. It also holds a name-keyed registry of interface factories.
 * LPCFactory::create picks a client proxy or an in-process adaptor by comparing the requested
 * provider with the identity stored by setOwnIdentity. The in-process path borrows a repository
 * from LPCDLLManager and hands it back before returning. The factory map and the own identity
 * share one mutex.
 */
#include "lpc/lpc_identity.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "lpc/lpc_loader.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace corvane_com::KV::LPC {

namespace {

// Only one sink is used, in this order: the combined callback with the level, else the per-level
// callback with tag and text, else console output when enabled. With none of them set the message
// is dropped.
void Log(int level, CvnLpcTextCallback levelCallback, const std::wstring& text,
         const std::wstring& tag) {
  const LpcLogCallbacks& block = lpcLogCallbacks();
  if (block.combined != nullptr) {
    block.combined(level, text.c_str());
  } else if (levelCallback != nullptr) {
    levelCallback(tag.c_str(), text.c_str());
  } else if (block.console) {
    // One call, so that lines of several threads do not interleave; UTF-8, as
    // a narrow stream must not be switched to wide output.
    std::fputs(toNarrow(tag + L":" + text + L"\n").c_str(), stdout);
  }
}

const std::wstring kTagHelper = L"Helper";
const std::wstring kTagLpc = L"LPC";

}  // namespace

LpcLogCallbacks& lpcLogCallbacks() {
  // Never destroyed: threads may log while the process exits.
  static LpcLogCallbacks* block = new LpcLogCallbacks();
  return *block;
}

void logError(const std::wstring& text, const std::wstring& tag) {
  Log(kLpcLogError, lpcLogCallbacks().error, text, tag);
}
void logWarning(const std::wstring& text, const std::wstring& tag) {
  Log(kLpcLogWarning, lpcLogCallbacks().warning, text, tag);
}
void logInformation(const std::wstring& text, const std::wstring& tag) {
  Log(kLpcLogInformation, lpcLogCallbacks().information, text, tag);
}

std::wstring toWide(const std::string& text) { return vexa::platform::Utf8ToWide(text); }
std::string toNarrow(const std::wstring& text) { return vexa::platform::WideToUtf8(text); }

bool makeProcessId(const std::string& softwareId, const std::string& processName,
                   std::string& identity) {
  identity.clear();
  if (softwareId.empty() || processName.empty()) {
    logError(L"Invalid argument", kTagHelper);
    return false;
  }
  // DEFAULT gets the current process id as its suffix, e.g. softwareId KV with pid 4711 gives
  // KV:DEFAULT:4711; any other name gets the fixed 0001.
  const std::string suffix =
      processName == "DEFAULT" ? std::to_string(static_cast<long long>(::getpid())) : "0001";
  std::string made = softwareId + ":" + processName + ":" + suffix;
  // The length is checked on the joined string, so an over-long result leaves identity empty
  // rather than truncated.
  if (made.size() > kMaxProcessIdLength) {
    logError(L"LPC process ID exceeds max ID length", kTagHelper);
    return false;
  }
  identity = std::move(made);
  return true;
}

// Returns -1 when invalid, 3 for a KSTAGENT prefix, 4 when there is no colon, 2 for a
// one-character name with 0001, 0 for a longer name with 0001, and 1 for DEFAULT with any suffix
// but 0001. Exactly two colons are required otherwise. For example A:X:0001 gives 2, A:DEFAULT:42
// gives 1, and A:DEFAULT:0001 gives -1.
int checkProcessId(const std::string& identity) {
  if (identity.empty() || identity.size() > kMaxProcessIdLength) return -1;
  if (identity.compare(0, 8, "KSTAGENT") == 0) return 3;
  const std::size_t first = identity.find(':');
  if (first == std::string::npos) return 4;
  const std::size_t second = identity.find(':', first + 1);
  if (second == std::string::npos || identity.find(':', second + 1) != std::string::npos) return -1;
  const std::string name = identity.substr(first + 1, second - first - 1);
  const std::string suffix = identity.substr(second + 1);
  if (name != "DEFAULT") {
    if (suffix != "0001") return -1;
    return name.size() == 1 ? 2 : 0;
  }
  return suffix != "0001" ? 1 : -1;
}

std::string softwareIdOf(const std::string& identity) {
  // This is the text before the first colon, or the whole identity when there is none.
  return identity.substr(0, identity.find(':'));
}

LPCFactory& LPCFactory::instance() {
  // Never destroyed: no exit-time destructor races a thread that still uses it.
  static LPCFactory* factory = new LPCFactory();
  return *factory;
}

bool LPCFactory::registerFactory(const char* name, ILPCFactory* factory, bool inProcess) {
  if (name == nullptr || factory == nullptr) {
    logError(L"Invalid argument", kTagLpc);
    return false;
  }
  vexa::platform::MutexLock lock(mu_);
  // operator[] creates the entry on first use. A later registration for the same name and role
  // replaces the earlier factory.
  Entry& entry = factories_[name];
  (inProcess ? entry.inProcess : entry.client) = factory;
  return true;
}

ILPCInterface* LPCFactory::create(const char* name, const char* provider) {
  if (name == nullptr || provider == nullptr) {
    logError(L"Invalid argument", kTagLpc);
    return nullptr;
  }
  // The entry and the own identity are copied under the lock, so the factory and repository calls
  // below run without holding it.
  Entry entry;
  std::string own;
  {
    vexa::platform::MutexLock lock(mu_);
    const auto it = factories_.find(name);
    if (it == factories_.end()) {
      logError(L"Unregistered interface", kTagLpc);
      return nullptr;
    }
    entry = it->second;
    own = ownIdentity_;
  }
  // A provider other than this process gets a client proxy, or null when no client factory was
  // registered for the name.
  if (own != provider) {
    return entry.client != nullptr ? entry.client->createProxy(provider) : nullptr;
  }
  ILPCRepository* repository = LPCDLLManager::instance().getRepository();
  if (repository == nullptr) {
    logError(L"Faild to get LPC repository", kTagLpc);
    return nullptr;
  }
  IServiceAdaptor* service = repository->findService(name);
  ILPCInterface* result = nullptr;
  // When the service exists but no in-process factory was registered, null comes back without a
  // log line.
  if (service == nullptr) {
    logError(L"Service is not available", kTagLpc);
  } else if (entry.inProcess != nullptr) {
    result = entry.inProcess->createAdaptor(service, provider);
  }
  // The repository is returned to the manager on every path once it was obtained.
  LPCDLLManager::instance().releaseObject(repository);
  return result;
}

ILPCInterface* LPCFactory::createUpdater(const char* provider) {
  if (provider == nullptr) {
    logError(L"Invalid argument", kTagLpc);
    return nullptr;
  }
  // The updater is an ordinary lookup under the fixed interface name IKVUpdater.
  return create("IKVUpdater", provider);
}

void LPCFactory::setOwnIdentity(const std::string& identity) {
  vexa::platform::MutexLock lock(mu_);
  ownIdentity_ = identity;
}

std::string LPCFactory::ownIdentity() const {
  vexa::platform::MutexLock lock(mu_);
  return ownIdentity_;
}

}  // namespace corvane_com::KV::LPC
