// Helpers for tests of configuration access: objects made through the factory
// and freed by their destroy operations.
#pragma once

#include <memory>
#include <string>

#include "TelemetryCommonUtils/ConfigAccess.h"
#include "gtest/gtest.h"

namespace vexa::testkit {

// Wraps configuration readers, writers and factories in unique_ptrs whose deleters call the
// object's destroy operation instead of delete. MakeReader and MakeWriter ask a factory for an
// object by type, record a failure naming the type when the call returns nonzero, and hand back
// whatever pointer came out, null if the factory never set it. ReadString and EnumName run one
// read into a fresh buffer and report code, length and text together.
struct DestroyReader {
  void operator()(TelemetryCommonUtils::IConfigReader* r) const { r->destroy(); }
};
struct DestroyWriter {
  void operator()(TelemetryCommonUtils::IConfigWriter* w) const { w->destroy(); }
};
struct DestroyFactory {
  void operator()(TelemetryCommonUtils::IConfigAccessFactory* f) const { f->destroy(); }
};
using ReaderPtr = std::unique_ptr<TelemetryCommonUtils::IConfigReader, DestroyReader>;
using WriterPtr = std::unique_ptr<TelemetryCommonUtils::IConfigWriter, DestroyWriter>;
using FactoryPtr = std::unique_ptr<TelemetryCommonUtils::IConfigAccessFactory, DestroyFactory>;

inline ReaderPtr MakeReader(TelemetryCommonUtils::IConfigAccessFactory& factory, const char* type) {
  TelemetryCommonUtils::IConfigReader* reader = nullptr;
  EXPECT_EQ(factory.getConfigReader(type, &reader), 0) << type;
  // The check is EXPECT, not ASSERT, so the test goes on after a failed call, and callers must
  // test the pointer before use.
  return ReaderPtr(reader);
}
inline WriterPtr MakeWriter(TelemetryCommonUtils::IConfigAccessFactory& factory, const char* type) {
  TelemetryCommonUtils::IConfigWriter* writer = nullptr;
  EXPECT_EQ(factory.getConfigWriter(type, &writer), 0) << type;
  return WriterPtr(writer);
}

// getString into a buffer of `capacity` characters; the text read, or the
// result code and length when the call fails.
struct ReadResult {
  int code = 0;
  std::uint32_t length = 0;
  std::wstring text;
};
inline ReadResult ReadString(TelemetryCommonUtils::IConfigReader& reader, const wchar_t* path,
                             const wchar_t* name, std::uint32_t capacity = 260) {
  ReadResult r;
  // One character past capacity, with every character filled with '#'.
  std::wstring buffer(capacity + 1, L'#');
  // r.length goes in as the capacity; the struct reports whatever value it holds after the call.
  r.length = capacity;
  // A capacity of 0 passes a null buffer rather than the buffer's first character.
  r.code = reader.getString(path, name, capacity ? &buffer[0] : nullptr, r.length);
  // Text is kept only on code 0 and is cut at the first null, so a result the reader left
  // unterminated shows trailing '#' characters.
  if (r.code == 0) r.text = buffer.c_str();
  return r;
}
inline ReadResult EnumName(TelemetryCommonUtils::IConfigReader& reader, const wchar_t* path,
                           int index, std::uint32_t capacity = 260) {
  ReadResult r;
  std::wstring buffer(capacity + 1, L'#');
  r.length = capacity;
  // Same steps as ReadString, naming the subkey at `index` under `path`.
  r.code = reader.enumSubKey(path, index, capacity ? &buffer[0] : nullptr, r.length);
  if (r.code == 0) r.text = buffer.c_str();
  return r;
}

}  // namespace vexa::testkit
