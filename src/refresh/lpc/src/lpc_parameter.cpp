/*
 * Carries single values between this process and the LPC runtime as Boost wide text archives. A
 * Parameter serializes an int tag and then one value into its wide string stream through the
 * process-wide SerializationFactory. It reads them back after checking the archive's leading
 * layout. All stream use goes through a byte-preserving ctype facet. ServicesCrossObjectFactory
 * builds Parameters from text or a byte flag handed over by the runtime and deletes them again,
 * catching every exception at that boundary.
 */
#include "lpc/lpc_parameter.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/polymorphic_text_wiarchive.hpp>
#include <boost/archive/polymorphic_text_woarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <cstring>
#include <locale>
#include <new>

#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"

namespace corvane_com::KV::LPC {

namespace {

const std::wstring kTagLpc = L"LPC";

// glibc widens bytes >= 0x80 to WEOF; this facet maps every byte to the code
// point of equal value and narrows 0-255 back.
class ByteCtype : public std::ctype<wchar_t> {
 public:
  // A refs count of 0 lets the locale that takes the facet delete it.
  ByteCtype() : std::ctype<wchar_t>(static_cast<std::size_t>(0)) {}

 protected:
  char_type do_widen(char c) const override { return static_cast<unsigned char>(c); }
  const char* do_widen(const char* low, const char* high, char_type* to) const override {
    for (; low < high; ++low, ++to) *to = static_cast<unsigned char>(*low);
    return high;
  }
  char do_narrow(char_type c, char fallback) const override {
    // Negative values and code points above 0xFF narrow to the fallback; 0xE9 narrows back to the
    // byte 0xE9.
    return c >= 0 && c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : fallback;
  }
  const char_type* do_narrow(const char_type* low, const char_type* high, char fallback,
                             char* to) const override {
    for (; low < high; ++low, ++to) *to = do_narrow(*low, fallback);
    return high;
  }
};

const std::locale& ParameterLocale() {
  // Never destroyed, like every object Parameters use.
  static const std::locale* locale = new std::locale(std::locale::classic(), new ByteCtype());
  return *locale;
}

// The wide output archive of the runtime's format: Boost's polymorphic wide
// text archive without its own header, which writes the header itself with
// library version 3.
class text_woarchive_cvn_adaptor : public boost::archive::polymorphic_text_woarchive {
 public:
  explicit text_woarchive_cvn_adaptor(std::wostream& stream)
      : boost::archive::polymorphic_text_woarchive(stream, boost::archive::no_header) {
    const std::string signature("serialization::archive");
    const boost::serialization::library_version_type version(3);
    *this << signature;
    *this << version;
  }
};

// Owns an archive made by the factory; destroys it through the factory on
// every path.
template <typename Archive>
class ArchiveOwner {
 public:
  ArchiveOwner() = default;
  ~ArchiveOwner() { Destroy(); }
  // Gives the factory the raw slot to fill; the destructor then frees whatever was placed there.
  Archive*& slot() { return archive_; }
  Archive& operator*() const { return *archive_; }
  void Destroy();

 private:
  Archive* archive_ = nullptr;
};

template <>
void ArchiveOwner<boost::archive::polymorphic_oarchive>::Destroy() {
  // Freed through the same process-wide factory that Write and Read use to create archives.
  if (archive_ != nullptr) processSerializationFactory().destroyOutputArchive(archive_);
}
template <>
void ArchiveOwner<boost::archive::polymorphic_iarchive>::Destroy() {
  if (archive_ != nullptr) processSerializationFactory().destroyInputArchive(archive_);
}

[[noreturn]] void StreamError() {
  throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\n' || c == L'\t' || c == L'\r'; }

// Reads a decimal number of at most `maxDigits` digits after white space.
bool ReadNumber(const std::wstring& text, std::size_t& pos, bool allowSign,
                unsigned long long& value) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  // A leading minus is skipped, not applied to the value; a sign without digits still fails the
  // read.
  if (allowSign && pos < text.size() && text[pos] == L'-') ++pos;
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
    // A twentieth digit fails the read. Nineteen digits always fit, since 9999999999999999999 is
    // below 2^64.
    if (pos - start >= 19) return false;
    value = value * 10 + static_cast<unsigned>(text[pos] - L'0');
    ++pos;
  }
  return pos > start;
}

// Boost trusts a string's length prefix (it reserves or resizes to it and
// reads character by character): the fixed layout is checked here first.
// The signature must lead, and a text value's prefix must not exceed the
// characters that follow it.
void CheckLayout(const std::wstring& text, bool isText) {
  // The signature string has 22 characters, and the archive writes that length before it, so every
  // valid archive starts with this text.
  static const std::wstring kSignature = L"22 serialization::archive";
  if (text.compare(0, kSignature.size(), kSignature) != 0)
    throw boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature);
  if (!isText) return;
  std::size_t pos = kSignature.size();
  unsigned long long number = 0;
  // After the signature come the library version, the signed tag, and the text value's length
  // prefix. For example, "22 serialization::archive 3 0 5 hello" reads 3, 0 and 5 and leaves pos
  // on the space before hello; 5 is not above 6 minus 1, so the check passes.
  if (!ReadNumber(text, pos, false, number) || !ReadNumber(text, pos, true, number) ||
      !ReadNumber(text, pos, false, number))
    StreamError();
  // One separator, then exactly `number` characters at most.
  if (pos >= text.size() || text[pos] != L' ' || number > text.size() - pos - 1) StreamError();
}

}  // namespace

void imbueParameterLocale(std::ios_base& stream) { (void)stream.imbue(ParameterLocale()); }

// ---- SerializationFactory ----

bool SerializationFactory::createOutputArchive(std::wostream& stream,
                                               boost::archive::polymorphic_oarchive*& out) {
  // Always succeeds. The caller owns the archive and must free it with destroyOutputArchive.
  out = new text_woarchive_cvn_adaptor(stream);
  return true;
}

bool SerializationFactory::createInputArchive(std::wistream& stream,
                                              boost::archive::polymorphic_iarchive*& out) {
  // Unlike the output adaptor, this archive reads its own header from the stream.
  out = new boost::archive::polymorphic_text_wiarchive(stream);
  return true;
}

void SerializationFactory::destroyOutputArchive(boost::archive::polymorphic_oarchive*& archive) {
  delete archive;
  archive = nullptr;
}

void SerializationFactory::destroyInputArchive(boost::archive::polymorphic_iarchive*& archive) {
  delete archive;
  archive = nullptr;
}

SerializationFactory& processSerializationFactory() {
  static SerializationFactory* factory = new SerializationFactory();
  return *factory;
}

// ---- Parameter ----

template <typename T>
void Parameter::Write(const T& value) {
  // Starts from an empty stream with cleared state and the byte facet, before any archive is
  // attached.
  stream_.str(std::wstring());
  stream_.clear();
  imbueParameterLocale(stream_);
  try {
    // The archive is destroyed when this block ends, before any handler below runs.
    ArchiveOwner<boost::archive::polymorphic_oarchive> archive;
    (void)processSerializationFactory().createOutputArchive(stream_, archive.slot());
    // The tag is the preamble; a text archive writes nothing to end it.
    *archive << boost::serialization::make_nvp("tag", tag_);
    *archive << value;
  } catch (const LogicError&) {
    throw;
  } catch (const boost::archive::archive_exception& e) {
    logError(toWide(e.what()), kTagLpc);
    throw SerializationError("Error occured during serialization");
  } catch (...) {
    logError(L"Unknown exception caught during serialization", kTagLpc);
    throw UnknownError("Unknown error occured during serialization");
  }
}

template <typename T>
void Parameter::Read(T& value, bool isText) {
  // The error state is cleared before rewinding, because seekg does nothing on a stream whose
  // failbit is set.
  stream_.clear();
  (void)stream_.seekg(0);
  try {
    CheckLayout(stream_.str(), isText);
    ArchiveOwner<boost::archive::polymorphic_iarchive> archive;
    (void)processSerializationFactory().createInputArchive(stream_, archive.slot());
    int tag = 0;
    *archive >> boost::serialization::make_nvp("tag", tag);
    // Results go to locals first, so tag_ and value change only when the whole read succeeded.
    T read{};
    *archive >> read;
    tag_ = tag;
    value = std::move(read);
  } catch (const LogicError&) {
    throw;
  } catch (const boost::archive::archive_exception& e) {
    logError(toWide(e.what()), kTagLpc);
    throw SerializationError("Error occured during deserialization");
  } catch (...) {
    logError(L"Unknown exception caught during serialization", kTagLpc);
    throw UnknownError("Unknown error occured during deserialization");
  }
}

// The fixed-width types are cast to int and unsigned int, matching the types the read overloads
// deserialize.
Parameter::Parameter(std::int32_t value) { Write(static_cast<int>(value)); }
Parameter::Parameter(std::uint32_t value) { Write(static_cast<unsigned int>(value)); }
Parameter::Parameter(bool value) { Write(value); }
Parameter::Parameter(const std::wstring& value) { Write(value); }
// Only this constructor takes a tag; the others serialize tag_ as the class initializes it.
Parameter::Parameter(const std::string& value, int tag) : tag_(tag) { Write(value); }

Parameter::Parameter(std::uint32_t sizeInBytes, const wchar_t* text) {
  if (text == nullptr) throw LogicError("Invalid data pointer");
  imbueParameterLocale(stream_);
  // The byte size is halved to a character count, so 10 bytes give 5 characters and an odd byte is
  // dropped.
  stream_.str(std::wstring(text, sizeInBytes / 2));
  try {
    // Only the signature is checked and only the tag is read here; the value stays in the stream
    // for a later read call.
    CheckLayout(stream_.str(), false);
    ArchiveOwner<boost::archive::polymorphic_iarchive> archive;
    (void)processSerializationFactory().createInputArchive(stream_, archive.slot());
    *archive >> boost::serialization::make_nvp("tag", tag_);
  } catch (const LogicError&) {
    throw;
  } catch (const boost::archive::archive_exception& e) {
    logError(toWide(e.what()), kTagLpc);
    throw SerializationError("Error occured during deserialization");
  } catch (...) {
    logError(L"Unknown exception caught during deserialization", kTagLpc);
    throw UnknownError("Unknown error occured during deserialization");
  }
}

void Parameter::read(std::int32_t& value) {
  int v = 0;
  Read(v, false);
  value = v;
}
void Parameter::read(std::uint32_t& value) {
  unsigned int v = 0;
  Read(v, false);
  value = v;
}
void Parameter::read(bool& value) { Read(value, false); }
// Text values get the length-prefix check; numbers and bools get only the signature check.
void Parameter::read(std::wstring& value) { Read(value, true); }
void Parameter::read(std::string& value) { Read(value, true); }

bool Parameter::copyText(wchar_t* buffer, std::uint32_t sizeInBytes) const {
  if (buffer == nullptr) return false;
  const std::wstring text = stream_.str();
  // At most sizeInBytes/2 characters are copied and no terminator is written. A smaller buffer
  // gets a truncated copy, and the function still returns true.
  const std::size_t count = std::min<std::size_t>(sizeInBytes / 2, text.size());
  std::wmemcpy(buffer, text.data(), count);
  return true;
}

std::uint32_t Parameter::textSize() const {
  // For example, 100 characters report 200 bytes.
  const std::size_t chars = stream_.str().size();
  // Over the cap the runtime refuses the parameter; the size stays exact there.
  return chars > UINT32_MAX / 2 ? UINT32_MAX - 1 : static_cast<std::uint32_t>(chars * 2);
}

bool Parameter::boolValue() const {
  // Called by the runtime: nothing may escape.
  try {
    bool value = false;
    // read is non-const because it rewinds the stream and rewrites tag_.
    const_cast<Parameter*>(this)->read(value);
    return value;
  } catch (...) {
    return false;
  }
}

// ---- ServicesCrossObjectFactory ----

ServicesCrossObjectFactory& ServicesCrossObjectFactory::instance() {
  static ServicesCrossObjectFactory* factory = new ServicesCrossObjectFactory();
  return *factory;
}

// Kind 1 takes a CvnLpcText and deserializes it, and kind 2 reads one byte as a bool. Any other
// kind, and any exception, yields null.
ICvnLpcServicesObject* ServicesCrossObjectFactory::create(int kind, const void* data) {
  if (data == nullptr) return nullptr;
  // A Parameter from received text raises into the runtime otherwise.
  try {
    if (kind == 1) {
      const auto* text = static_cast<const CvnLpcText*>(data);
      // The size is checked before the constructor copies the text.
      if (text->sizeInBytes / 2 > kMaxParameterChars) {
        logError(L"Received text exceeds the parameter size limit", kTagLpc);
        return nullptr;
      }
      return new Parameter(text->sizeInBytes, text->text);
    }
    if (kind == 2) return new Parameter(*static_cast<const unsigned char*>(data) != 0);
  } catch (const LPCException& e) {
    logError(toWide(e.what()), kTagLpc);
  } catch (const std::bad_alloc&) {
    logError(L"Memory allocation failure", kTagLpc);
  } catch (...) {
    logError(L"Unknown exception caught during deserialization", kTagLpc);
  }
  return nullptr;
}

// Only Parameters are deleted and nulled; any other object and its pointer are left as they are.
void ServicesCrossObjectFactory::release(ICvnLpcServicesObject*& object) {
  if (auto* parameter = dynamic_cast<Parameter*>(object)) {
    delete parameter;
    object = nullptr;
  }
}

}  // namespace corvane_com::KV::LPC
