// Call parameters: every value that crosses the LPC runtime travels as one
// Parameter, a tag and the value serialised as wide text in a Boost wide text
// archive. SerializationFactory makes and destroys the archives;
// ServicesCrossObjectFactory makes Parameters for the runtime.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "cvnlpc/cvnlpc.h"

namespace boost::archive {
class polymorphic_oarchive;
class polymorphic_iarchive;
}  // namespace boost::archive

namespace corvane_com::KV::LPC {

// Tags.
enum ParameterTag { kTagValue = 2, kTagNamespace = 3, kTagInterface = 4, kTagMethod = 5 };

// The longest text the runtime moves in one Parameter, in characters.
constexpr std::uint32_t kMaxParameterChars = 65536;

class Parameter : public IParameter, public ICvnLpcServicesObject {
 public:
  explicit Parameter(std::int32_t value);
  explicit Parameter(std::uint32_t value);
  explicit Parameter(bool value);
  explicit Parameter(const std::wstring& value);
  Parameter(const std::string& value, int tag);
  // From received text: sizeInBytes / 2 characters. A null text raises
  // LogicError "Invalid data pointer".
  Parameter(std::uint32_t sizeInBytes, const wchar_t* text);
  ~Parameter() override = default;
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  int reserved1() const override { return 0; }
  int reserved2() const override { return 0; }
  bool copyText(wchar_t* buffer, std::uint32_t sizeInBytes) const override;
  std::uint32_t textSize() const override;
  int tag() const override { return tag_; }
  bool boolValue() const override;

  // Reading the value; each read also sets the tag from the text. Raise
  // SerializationError or UnknownError.
  void read(std::int32_t& value);
  void read(std::uint32_t& value);
  void read(bool& value);
  void read(std::wstring& value);
  void read(std::string& value);

  std::wstring text() const { return stream_.str(); }

 private:
  template <typename T>
  void Write(const T& value);
  template <typename T>
  void Read(T& value, bool isText);

  int tag_ = kTagValue;
  mutable std::wstringstream stream_;
};

class ISerializationFactory {
 public:
  virtual ~ISerializationFactory() = default;       // 0
  virtual int kind() const = 0;                     // 1
  virtual std::uint16_t runtimeNumber() const = 0;  // 2
  virtual bool initialize(void* unused) = 0;        // 3
  virtual bool createOutputArchive(std::wostream& stream,
                                   boost::archive::polymorphic_oarchive*& out) = 0;  // 4
  virtual bool createInputArchive(std::wistream& stream,
                                  boost::archive::polymorphic_iarchive*& out) = 0;        // 5
  virtual void destroyOutputArchive(boost::archive::polymorphic_oarchive*& archive) = 0;  // 6
  virtual void destroyInputArchive(boost::archive::polymorphic_iarchive*& archive) = 0;   // 7
};

class SerializationFactory : public ISerializationFactory {
 public:
  int kind() const override { return 1; }
  std::uint16_t runtimeNumber() const override { return 139; }
  bool initialize(void*) override { return true; }
  bool createOutputArchive(std::wostream& stream,
                           boost::archive::polymorphic_oarchive*& out) override;
  bool createInputArchive(std::wistream& stream,
                          boost::archive::polymorphic_iarchive*& out) override;
  void destroyOutputArchive(boost::archive::polymorphic_oarchive*& archive) override;
  void destroyInputArchive(boost::archive::polymorphic_iarchive*& archive) override;
};

// The factory every Parameter uses; never destroyed.
SerializationFactory& processSerializationFactory();

// Imbues `stream` with the locale of Parameter streams: every byte widens to
// the code point of equal value and 0-255 narrow back, so narrow UTF-8 texts
// survive the wide archive.
void imbueParameterLocale(std::ios_base& stream);

class ServicesCrossObjectFactory : public ICvnLpcServicesObjectFactory {
 public:
  // The process's factory; never destroyed.
  static ServicesCrossObjectFactory& instance();
  // Kind 1: received text (CvnLpcText); kind 2: one byte, a bool Parameter.
  // Anything else, a null data pointer, text over the cap or received text
  // that is not a Parameter: null (the last logged with the tag "LPC").
  ICvnLpcServicesObject* create(int kind, const void* data) override;
  ICvnLpcServicesObject* createNamed(const char*) override { return nullptr; }
  void release(ICvnLpcServicesObject*& object) override;
};

}  // namespace corvane_com::KV::LPC
