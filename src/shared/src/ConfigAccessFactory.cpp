/*
 * Turns a store name into a registry-backed or XML-backed configuration object and hands it out as
 * a reader or as a writer. It also copies text out to caller buffers in the size-probing style the
 * readers share. Both factory methods go through one template, so a reader and a writer of the
 * same store are the same class, and the caller releases either with destroy().
 */
#include <new>

#include "ConfigAccess.h"
#include "EntryHandOuts.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

enum class StoreType { Invalid, Unknown, Registry, Xml };

// A null or empty name is an invalid argument, while a name that is neither store, such as "ini",
// is the wrong type. Names compare without case, so "XML" selects the XML store.
StoreType TypeOf(const char* type) {
  if (type == nullptr || *type == '\0') return StoreType::Invalid;
  if (vp::EqualsNoCase(std::string_view(type), "registry")) return StoreType::Registry;
  if (vp::EqualsNoCase(std::string_view(type), "xml")) return StoreType::Xml;
  return StoreType::Unknown;
}

template <typename Interface>
[[nodiscard]] int Make(const char* type, Interface** out) {
  if (out == nullptr) return kConfigInvalidArgument;
  switch (TypeOf(type)) {
    case StoreType::Invalid:
      return kConfigInvalidArgument;
    case StoreType::Unknown:
      return kConfigWrongType;
    case StoreType::Registry: {
      // Each store class derives from both interfaces, so the same new-expression converts to
      // either one; when allocation fails, *out is left untouched.
      Interface* made = new (std::nothrow) ConfigAccessRegistry();
      if (made == nullptr) return -1;
      *out = made;
      return kConfigOk;
    }
    case StoreType::Xml: {
      Interface* made = new (std::nothrow) ConfigAccessXML();
      if (made == nullptr) return -1;
      *out = made;
      return kConfigOk;
    }
  }
  return kConfigWrongType;
}

}  // namespace

int ConfigAccessFactory::getConfigWriter(const char* type, IConfigWriter** out) {
  return Make(type, out);
}

int ConfigAccessFactory::getConfigReader(const char* type, IConfigReader** out) {
  return Make(type, out);
}

IConfigAccessFactory* NewConfigAccessFactory() { return new (std::nothrow) ConfigAccessFactory(); }

int CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t& length) {
  // Computed in 64 bits so that size()+1 cannot wrap before the comparison. For "abc", needed is
  // 4, and a length of 3 or a null buffer gives kConfigBufferTooSmall with length set to 4.
  const std::uint64_t needed = static_cast<std::uint64_t>(text.size()) + 1;
  if (buffer == nullptr || length < needed) {
    length = static_cast<std::uint32_t>(needed);
    return kConfigBufferTooSmall;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  length = static_cast<std::uint32_t>(needed);
  return kConfigOk;
}

}  // namespace TelemetryCommonUtils
