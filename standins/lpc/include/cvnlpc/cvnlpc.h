// The agent's LPC runtime (cvnlpc.so): its seven entry points and the object
// interfaces that the runtime and its host exchange. Slots are virtual
// functions in declaration order; slot 0 is the destructor where there is one.
//
// Every class here has default visibility so that a run-time type check made
// in the host finds the same type in the runtime and the other way round.
#pragma once

#include <cstdint>

#define CVNLPC_API __attribute__((visibility("default")))

namespace corvane_com::KV::LPC {

class ILPCInterface;  // the host's interfaces (servants, proxies)

// Everything the runtime factory hands out.
class CVNLPC_API ICvnLpcObject {
 public:
  virtual ~ICvnLpcObject() = default;
};

// Objects the host's services factory makes for the runtime (the parameters).
class CVNLPC_API ICvnLpcServicesObject {
 public:
  virtual ~ICvnLpcServicesObject() = default;
};

// One value of a call as the runtime moves it: wide text and a tag.
class CVNLPC_API IParameter {
 public:
  virtual ~IParameter() = default;    // 0
  virtual int reserved1() const = 0;  // 1
  virtual int reserved2() const = 0;  // 2
  // Copies the text into `buffer`, which holds sizeInBytes / 2 characters.
  virtual bool copyText(wchar_t* buffer, std::uint32_t sizeInBytes) const = 0;  // 3
  // The text's size in bytes: its character count times 2.
  virtual std::uint32_t textSize() const = 0;  // 4
  virtual int tag() const = 0;                 // 5
  virtual bool boolValue() const = 0;          // 6
};

// Received text handed to the host's factory (kind 1).
struct CvnLpcText {
  std::uint32_t sizeInBytes;
  const wchar_t* text;
};

// The host's factory of parameters (kind 1: received text; kind 2: one byte,
// a bool parameter).
class CVNLPC_API ICvnLpcServicesObjectFactory {
 public:
  virtual ~ICvnLpcServicesObjectFactory() = default;                      // 0
  virtual ICvnLpcServicesObject* create(int kind, const void* data) = 0;  // 1
  virtual ICvnLpcServicesObject* createNamed(const char* name) = 0;       // 2
  virtual void release(ICvnLpcServicesObject*& object) = 0;               // 3
};

// The connection of one call, on either side.
class CVNLPC_API IObjectConnector : public ICvnLpcObject {
 public:
  virtual int reserved1() = 0;  // 1
  virtual int reserved2() = 0;  // 2
  virtual bool connect() = 0;   // 3
  virtual int reserved4() = 0;  // 4
  // Takes ownership of `parameter` whatever the outcome.
  virtual bool send(IParameter* parameter) = 0;           // 5
  virtual bool receive(ICvnLpcServicesObject*& out) = 0;  // 6
  virtual bool invoke(int flags) = 0;                     // 7
  virtual void endCall() = 0;                             // 8
  virtual int errorCode() const = 0;                      // 9
};

// A servant as the runtime serves it.
class CVNLPC_API IServiceAdaptor {
 public:
  virtual ~IServiceAdaptor() = default;                   // 0
  virtual int reserved1(void* a, void* b) = 0;            // 1
  virtual int dispatch(IObjectConnector* connector) = 0;  // 2
  virtual ILPCInterface* takeServant() = 0;               // 3
  virtual ILPCInterface* servant() const = 0;             // 4
};

// The process's registered services and the broker's directory.
class CVNLPC_API ILPCRepository : public ICvnLpcObject {
 public:
  virtual int reserved1() = 0;                                                       // 1
  virtual int reserved2() = 0;                                                       // 2
  virtual bool addService(const char* interfaceName, IServiceAdaptor* adaptor) = 0;  // 3
  virtual IServiceAdaptor* removeService(const char* interfaceName) = 0;             // 4
  virtual IServiceAdaptor* findService(const char* interfaceName) = 0;               // 5
  virtual int reserved6() = 0;                                                       // 6
  virtual int reserved7() = 0;                                                       // 7
  virtual int reserved8() = 0;                                                       // 8
  // The identity serving `provider` (a software id), at most size - 1 characters.
  virtual bool lookupProvider(const char* provider, char* buffer, std::uint32_t size) = 0;  // 9
  // The identity of `identity`'s software id now; `changed` tells whether it differs.
  virtual bool lookupAgain(const char* identity, char* buffer, std::uint32_t size,
                           int* changed) = 0;  // 10
};

// The runtime's factory: kind 4 with a connector block, kind 1 the repository.
class CVNLPC_API ICvnLpcFactory {
 public:
  virtual ~ICvnLpcFactory() = default;                                 // 0
  virtual ICvnLpcObject* createWith(int kind, const void* block) = 0;  // 1
  virtual ICvnLpcObject* create(int kind) = 0;                         // 2
  virtual void release(ICvnLpcObject* object) = 0;                     // 3
  virtual void shutdown() = 0;                                         // 4
};

// The connector block of factory kind 4: 308 bytes.
struct CvnLpcConnectorBlock {
  std::uint32_t zero1;
  std::uint32_t zero2;
  char identity[100];
  char interfaceName[100];
  char reserved[100];
};
static_assert(sizeof(CvnLpcConnectorBlock) == 308, "connector block layout");

enum CvnLpcFactoryKind { kCvnLpcRepository = 1, kCvnLpcConnector = 4 };

// Log callbacks the host hands to the runtime's logger.
using CvnLpcTextCallback = void (*)(const wchar_t* tag, const wchar_t* text);
using CvnLpcLevelCallback = void (*)(int level, const wchar_t* text);

// The runtime's logger. Slots 7 and 8 are the stand-in's own, for tests.
class CVNLPC_API ICvnLpcLogger {
 public:
  virtual void setInfoCallback(CvnLpcTextCallback callback) = 0;       // 0
  virtual void setFurtherCallback(CvnLpcTextCallback callback) = 0;    // 1
  virtual void setWarningCallback(CvnLpcTextCallback callback) = 0;    // 2
  virtual void setErrorCallback(CvnLpcTextCallback callback) = 0;      // 3
  virtual void reserved4() = 0;                                        // 4
  virtual void setCombinedCallback(CvnLpcLevelCallback callback) = 0;  // 5
  virtual void useConsole() = 0;                                       // 6
  // "slot=<n> ..." for every slot that was given something.
  virtual const char* selection() = 0;  // 7
  // Writes one line of each type 1 to 5 through what was selected.
  virtual void writeSampleLines() = 0;  // 8

 protected:
  ~ICvnLpcLogger() = default;
};

// The passphrase callback: fills `buffer` (capacity *size) with the passphrase.
using CvnLpcPassphraseCallback = bool (*)(void* arg0, void* arg1, unsigned char* buffer,
                                          std::uint32_t* size);

}  // namespace corvane_com::KV::LPC

extern "C" {
using InitializeLPCLibFn = int (*)(const char* identity, const wchar_t* folder,
                                   std::uint16_t serialisation,
                                   corvane_com::KV::LPC::CvnLpcPassphraseCallback passphrase,
                                   corvane_com::KV::LPC::ICvnLpcServicesObjectFactory* factory);
using DeinitializeLPCLibFn = int (*)();
using GetCvnLpcFactoryFn = corvane_com::KV::LPC::ICvnLpcFactory* (*)();
using CreateAsyncResultIdFn = int (*)(std::uint32_t* out);
using EnableLPCLibFn = int (*)();
using DisableLPCLibFn = int (*)();
using GetCvnLpcLoggerFn = corvane_com::KV::LPC::ICvnLpcLogger* (*)();
}
