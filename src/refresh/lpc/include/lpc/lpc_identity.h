// The small process-wide pieces of the LPC layer: the host's callback blocks
// and the layer's three log functions, the LPC process identity, and
// LPCFactory, the registry of interface factories that gives a client proxy
// for another process's servant or an in-process adaptor for one of ours.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "cvnlpc/cvnlpc.h"
#include "platform/sync.h"

namespace corvane_com::KV::LPC {

// The longest LPC process identity, and the buffers that hold one with its NUL.
constexpr std::size_t kMaxProcessIdLength = 50;
constexpr std::size_t kProcessIdBufferSize = kMaxProcessIdLength + 1;

// The host's three callbacks, in this order.
using StartServicesCallback = void (*)();
using StopServicesCallback = void (*)();
struct CvnLpcCallbacks {
  CvnLpcPassphraseCallback passphrase = nullptr;
  StartServicesCallback startServices = nullptr;
  StopServicesCallback stopServices = nullptr;
};

// Log levels of the combined callback.
enum LpcLogLevel { kLpcLogError = 0, kLpcLogInformation = 1, kLpcLogWarning = 2 };

// The host log block; created all zero on first use, lives for the process.
struct LpcLogCallbacks {
  bool console = false;
  CvnLpcTextCallback information = nullptr;
  CvnLpcTextCallback further = nullptr;  // only handed to the runtime's logger
  CvnLpcTextCallback warning = nullptr;
  CvnLpcTextCallback error = nullptr;
  CvnLpcLevelCallback combined = nullptr;
};
LpcLogCallbacks& lpcLogCallbacks();

void logError(const std::wstring& text, const std::wstring& tag);
void logWarning(const std::wstring& text, const std::wstring& tag);
void logInformation(const std::wstring& text, const std::wstring& tag);

// Text conversions of the layer (UTF-8 narrow text).
std::wstring toWide(const std::string& text);
std::string toNarrow(const std::wstring& text);

// "<software id>:<process name>:<suffix>", the suffix "0001", or this
// process's id for the name "DEFAULT". false (identity empty) when an
// argument is empty or the identity would be longer than 50 characters.
[[nodiscard]] bool makeProcessId(const std::string& softwareId, const std::string& processName,
                                 std::string& identity);
// 0 valid; 1 "DEFAULT" with a process id; 2 one-character process name;
// 3 begins with "KSTAGENT"; 4 no separator; -1 invalid.
int checkProcessId(const std::string& identity);
// The software id of an identity: its text before the first ':'.
std::string softwareIdOf(const std::string& identity);

class IServiceAdaptor;

// Base of proxies, in-process adaptors and servants.
class CVNLPC_API ILPCInterface {
 public:
  virtual ~ILPCInterface() = default;             // 0
  virtual const char* interfaceName() const = 0;  // 1
  virtual const char* providerId() const = 0;     // 2 (servants: null)
  virtual int isRunning() = 0;                    // 3
  virtual int abort() = 0;                        // 4
};

// A factory of one interface: in-process adaptors or client proxies.
class ILPCFactory {
 public:
  virtual ~ILPCFactory() = default;                                                          // 0
  virtual ILPCInterface* createAdaptor(IServiceAdaptor* servant, const char* provider) = 0;  // 1
  virtual ILPCInterface* createProxy(const char* provider) = 0;                              // 2
};

class LPCFactory {
 public:
  // The process's factory; never destroyed.
  static LPCFactory& instance();

  [[nodiscard]] bool registerFactory(const char* name, ILPCFactory* factory, bool inProcess);
  // A proxy of `name` served by `provider`, or an in-process adaptor when the
  // provider is this process; null when neither can be had. The caller owns it.
  ILPCInterface* create(const char* name, const char* provider);
  ILPCInterface* createUpdater(const char* provider);

  void setOwnIdentity(const std::string& identity);
  std::string ownIdentity() const;

 private:
  LPCFactory() = default;
  struct Entry {
    ILPCFactory* client = nullptr;
    ILPCFactory* inProcess = nullptr;
  };
  mutable vexa::platform::Mutex mu_;
  std::map<std::string, Entry> factories_ VEXA_GUARDED_BY(mu_);
  std::string ownIdentity_ VEXA_GUARDED_BY(mu_);
};

}  // namespace corvane_com::KV::LPC
