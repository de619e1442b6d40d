// vexareg: reads, writes, imports and exports the machine's registry
// (the machine root is $VEXA_ROOT).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"

using namespace vexa::platform;

namespace {

using TelemetryCommonUtils::cli::kExitFailure;
using TelemetryCommonUtils::cli::kExitUsage;
// The most an import file may hold, 64 << 20 bytes (64 MiB); Import passes it to ReadFileBytes as
// the read limit.
constexpr std::uint64_t kMaxImportBytes = 64u << 20;

// Printed by AnswerInfoOption when an info option comes before the command, and by
// MissingArguments when no command is given.
const char kUsage[] =
    "usage: vexareg [--view32] <command> ...\n"
    "\n"
    "  query  <KEY> [<value>]                 show a key's values and subkeys, or one value\n"
    "  set    <KEY> <value> <type> <data>     write a value, creating the key when missing\n"
    "                                         type: sz, expand_sz, dword, qword, binary, multi_sz\n"
    "                                         dword/qword: decimal or 0x-prefixed hexadecimal\n"
    "                                         binary: hexadecimal bytes (\"0a1b\" or \"0a,1b\")\n"
    "                                         multi_sz: strings separated by \\0, none empty\n"
    "  delete <KEY> [<value>]                 delete a value, or the key with everything below it\n"
    "  import <file>                          apply a registry text file (UTF-8); the values\n"
    "                                         under each [key] line are written together, and\n"
    "                                         a failure names the line refused and what stands\n"
    "  export <KEY> [<file>]                  write a key and its subkeys as text (stdout\n"
    "                                         when no file is given)\n"
    "\n"
    "KEY is a root and a path, e.g. HKLM\\SOFTWARE\\Corvane\\Telemetry (roots: HKLM, HKCU,\n"
    "HKU, HKCR or their long names). A value name of \"\" is the key's default value.\n"
    "--view32 uses the 32-bit view (HKLM\\SOFTWARE\\X is HKLM\\SOFTWARE\\WOW6432Node\\X);\n"
    "import always uses the default view.\n"
    "The machine root is $VEXA_ROOT.\n";

// Callers pair it with an exit code through the comma operator, as in return PrintError(...),
// kExitUsage, so one statement prints and returns.
void PrintError(const std::string& message) {
  std::fprintf(stderr, "vexareg: %s\n", message.c_str());
}

// Each result keeps its numeric code after the words: kErrorFileNotFound reads "not found (error
// N)", and any code not listed reads "failed (error N)".
std::string ErrorText(Result r) {
  std::string text;
  switch (r) {
    case kErrorFileNotFound:
      text = "not found";
      break;
    case kErrorAccessDenied:
      text = "access denied";
      break;
    case kErrorInvalidData:
      text = "invalid data";
      break;
    case kErrorInvalidParameter:
      text = "invalid argument";
      break;
    case kErrorKeyDeleted:
      text = "the key was deleted";
      break;
    case kErrorDiskFull:
      text = "disk full";
      break;
    case kErrorFileTooLarge:
      text = "the key's values are too large";
      break;
    default:
      text = "failed";
      break;
  }
  return text + " (error " + std::to_string(r) + ")";
}

// Ends a command that printed to standard output: a failed write (a full
// disk, a closed pipe) is a failure, not a success with nothing shown.
int FinishOutput() {
  // ferror catches a write that already failed in an earlier printf; fflush catches one still in
  // the buffer. Both must report no error for exit 0.
  if (std::ferror(stdout) == 0 && std::fflush(stdout) == 0) return 0;
  PrintError("cannot write to standard output");
  return kExitFailure;
}

// The root is the text before the first backslash; the rest is the path, without trailing
// backslashes. "HKLM\SOFTWARE\X\" gives HKLM and "SOFTWARE\X"; "HKCU" alone gives an empty path.
// Only an unknown root fails.
[[nodiscard]] bool SplitKey(const std::string& text, RegistryRoot& root, std::wstring& path) {
  const std::wstring wide = Utf8ToWide(text);
  const std::size_t slash = wide.find(L'\\');
  if (!ParseRegistryRoot(std::wstring_view(wide).substr(0, slash), root)) return false;
  path = slash == std::wstring::npos ? std::wstring() : wide.substr(slash + 1);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return true;
}

// Returns null for any type outside these seven; ValueLine then shows it as REG_TYPE_ followed by
// its number.
const char* TypeName(Dword type) {
  switch (type) {
    case kRegNone:
      return "REG_NONE";
    case kRegSz:
      return "REG_SZ";
    case kRegExpandSz:
      return "REG_EXPAND_SZ";
    case kRegBinary:
      return "REG_BINARY";
    case kRegDword:
      return "REG_DWORD";
    case kRegMultiSz:
      return "REG_MULTI_SZ";
    case kRegQword:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

// String types are decoded as UTF-16LE only when their byte count is even; odd-length string data
// falls through to hex bytes. Trailing NULs are dropped, and inner NULs print as the two
// characters \0, the separator that set accepts for multi_sz.
std::string DataText(const RegistryValue& v) {
  if ((v.type == kRegSz || v.type == kRegExpandSz || v.type == kRegMultiSz) &&
      v.data.size() % 2 == 0) {
    std::wstring text = Utf16LeBytesToWide(v.data);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    std::string out;
    for (wchar_t c : text) {
      if (c == L'\0')
        out += "\\0";
      else
        out += WideToUtf8(std::wstring(1, c));
    }
    return out;
  }
  // Numbers print only when the size matches the type; a REG_DWORD of 3 bytes is shown as hex
  // bytes instead.
  if ((v.type == kRegDword && v.data.size() == 4) || (v.type == kRegQword && v.data.size() == 8)) {
    const unsigned long long n = LoadLittleEndian(v.data.data(), static_cast<int>(v.data.size()));
    char buffer[32];
    // The 0x form is one that ParseNumber reads back: bytes 0a 00 00 00 print as 0xa.
    std::snprintf(buffer, sizeof buffer, "0x%llx", n);
    return buffer;
  }
  return HexEncode(v.data, true);
}

// Four spaces indent each value and separate its fields; an empty name is the key's default value.
std::string ValueLine(const RegistryValue& v) {
  const char* type = TypeName(v.type);
  std::string typeText = type ? type : "REG_TYPE_" + std::to_string(v.type);
  const std::string name = v.name.empty() ? "(Default)" : WideToUtf8(v.name);
  return "    " + name + "    " + typeText + "    " + DataText(v);
}

// Decimal unless the text starts with 0x or 0X followed by at least one digit. An empty text
// fails, and out is written only on success.
[[nodiscard]] bool ParseNumber(const std::string& text, bool wide, unsigned long long& out) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  unsigned long long v = 0;
  // A dword must fit in 32 bits, a qword in 64.
  const unsigned long long limit = wide ? ~0ull : 0xFFFFFFFFull;
  for (; pos < text.size(); ++pos) {
    const int d = HexDigitValue(static_cast<unsigned char>(text[pos]));
    // A digit that is not valid in the chosen base fails, such as the a in a decimal "12a".
    if (d < 0 || d >= base) return false;
    // Overflow is refused before the multiply. With dword "4294967296", v is 429496729 at the last
    // digit 6, and (4294967295 - 6) / 10 is 429496728, so it fails. A last digit of 5 gives a
    // bound of 429496729 and yields 4294967295.
    if (v > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

// Pairs of hexadecimal digits, optionally separated by commas or blanks.
[[nodiscard]] bool ParseBinary(const std::string& text, std::string& out) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',' || text[i] == ' ') {
      if (digits.size() % 2 != 0) return false;  // a separator splits a byte
      continue;
    }
    digits += text[i];
  }
  // Separators are dropped before decoding, so "0a,1b" and "0a 1b" both become "0a1b", two bytes.
  // Doubled separators are allowed; "0,a1b" fails at the comma.
  return HexDecode(digits, out);
}

// The strings of a multi_sz argument, separated by the two characters "\0".
// No argument at all is the empty list.
std::vector<std::wstring> SplitMultiString(const std::string& data) {
  std::vector<std::wstring> strings;
  if (data.empty()) return strings;
  // "a\0b" gives {"a", "b"}. A trailing or doubled separator gives an empty string, which Set
  // reports as refused.
  for (std::size_t pos = 0;;) {
    const std::size_t sep = data.find("\\0", pos);
    strings.push_back(
        Utf8ToWide(data.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos)));
    if (sep == std::string::npos) break;
    pos = sep + 2;
  }
  return strings;
}

// With one argument, lists the key's values and then each subkey's full name. With two, shows that
// one value. The heading is built from key.Path(), the path as the opened key reports it, rather
// than the typed text.
int Query(RegistryView view, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return PrintError("query needs <KEY> [<value>]"), kExitUsage;
  RegistryRoot root;
  std::wstring path;
  if (!SplitKey(args[0], root, path))
    return PrintError("unknown root key in " + args[0]), kExitUsage;
  RegistryKey key;
  Result r = RegistryKey::Open(root, path, RegistryAccess::Read, view, key);
  if (r != kErrorSuccess)
    return PrintError("cannot open " + args[0] + ": " + ErrorText(r)), kExitFailure;
  std::string full = WideToUtf8(RegistryRootName(root));
  if (!key.Path().empty()) full += "\\" + WideToUtf8(key.Path());
  if (args.size() == 2) {
    RegistryValue v;
    r = key.QueryValue(Utf8ToWide(args[1]), v);
    if (r != kErrorSuccess)
      return PrintError("cannot read value \"" + args[1] + "\" of " + args[0] + ": " +
                        ErrorText(r)),
             kExitFailure;
    std::printf("%s\n%s\n", full.c_str(), ValueLine(v).c_str());
    return FinishOutput();
  }
  std::vector<RegistryValue> values;
  std::vector<std::wstring> names;
  // Subkeys are read only after values succeed, so nothing is printed unless both reads succeed.
  r = key.Values(values);
  if (r == kErrorSuccess) r = key.SubKeyNames(names);
  if (r != kErrorSuccess)
    return PrintError("cannot read " + args[0] + ": " + ErrorText(r)), kExitFailure;
  std::printf("%s\n", full.c_str());
  for (const RegistryValue& v : values) std::printf("%s\n", ValueLine(v).c_str());
  // The blank line separates values from subkeys only when there are subkeys.
  if (!names.empty()) std::printf("\n");
  for (const std::wstring& n : names) std::printf("%s\\%s\n", full.c_str(), WideToUtf8(n).c_str());
  return FinishOutput();
}

// Type and data are parsed into bytes before the key is created, so a bad type or data returns
// kExitUsage and leaves the registry untouched. A missing key is created.
int Set(RegistryView view, const std::vector<std::string>& args) {
  if (args.size() != 4) return PrintError("set needs <KEY> <value> <type> <data>"), kExitUsage;
  RegistryRoot root;
  std::wstring path;
  if (!SplitKey(args[0], root, path))
    return PrintError("unknown root key in " + args[0]), kExitUsage;
  const std::string& type = args[2];
  const std::string& data = args[3];
  Dword regType = kRegNone;
  std::string bytes;
  unsigned long long number = 0;
  if (type == "sz" || type == "expand_sz") {
    regType = type == "sz" ? kRegSz : kRegExpandSz;
    bytes = EncodeRegistryString(Utf8ToWide(data));
  } else if (type == "multi_sz") {
    regType = kRegMultiSz;
    if (EncodeRegistryMultiString(SplitMultiString(data), bytes) != kErrorSuccess)
      return PrintError("a multi_sz value cannot hold an empty string: " + data), kExitUsage;
  } else if (type == "dword" || type == "qword") {
    const bool wide = type == "qword";
    if (!ParseNumber(data, wide, number))
      return PrintError("not a " + type + " number: " + data), kExitUsage;
    regType = wide ? kRegQword : kRegDword;
    // ParseNumber's limit has already ensured that a dword fits in the 4 bytes written here.
    AppendLittleEndian(bytes, number, wide ? 8 : 4);
  } else if (type == "binary") {
    if (!ParseBinary(data, bytes)) return PrintError("not hexadecimal bytes: " + data), kExitUsage;
    regType = kRegBinary;
  } else {
    return PrintError("unknown type " + type + " (sz, expand_sz, dword, qword, binary, multi_sz)"),
           kExitUsage;
  }
  RegistryKey key;
  Result r = RegistryKey::Create(root, path, RegistryAccess::ReadWrite, view, key);
  if (r != kErrorSuccess)
    return PrintError("cannot create " + args[0] + ": " + ErrorText(r)), kExitFailure;
  r = key.SetValue(Utf8ToWide(args[1]), regType, bytes.data(), static_cast<Dword>(bytes.size()));
  if (r != kErrorSuccess)
    return PrintError("cannot write value \"" + args[1] + "\" of " + args[0] + ": " + ErrorText(r)),
           kExitFailure;
  return 0;
}

// With a value name, deletes that value from the opened key. Without one, deletes the key and
// everything below it through DeleteTree on the root key.
int Delete(RegistryView view, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2)
    return PrintError("delete needs <KEY> [<value>]"), kExitUsage;
  RegistryRoot root;
  std::wstring path;
  if (!SplitKey(args[0], root, path))
    return PrintError("unknown root key in " + args[0]), kExitUsage;
  Result r;
  if (args.size() == 2) {
    RegistryKey key;
    r = RegistryKey::Open(root, path, RegistryAccess::ReadWrite, view, key);
    if (r == kErrorSuccess) r = key.DeleteValue(Utf8ToWide(args[1]));
  } else {
    // SplitKey strips trailing backslashes, so "HKLM\" also counts as a root here.
    if (path.empty()) return PrintError("a root key cannot be deleted"), kExitUsage;
    RegistryKey rootKey;
    r = RegistryKey::Open(root, L"", RegistryAccess::ReadWrite, view, rootKey);
    if (r == kErrorSuccess) r = rootKey.DeleteTree(path);
  }
  if (r != kErrorSuccess)
    return PrintError("cannot delete from " + args[0] + ": " + ErrorText(r)), kExitFailure;
  return 0;
}

// Takes no view: import always uses the default view, as the usage text states.
int Import(const std::vector<std::string>& args) {
  if (args.size() != 1) return PrintError("import needs <file>"), kExitUsage;
  std::string bytes;
  Result r = ReadFileBytes(Utf8ToWide(args[0]), bytes, kMaxImportBytes);
  if (r != kErrorSuccess)
    return PrintError("cannot read " + args[0] + ": " + ErrorText(r)), kExitFailure;
  // A leading UTF-8 byte order mark is dropped before the text is converted and parsed.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::wstring error;
  r = ImportRegistryText(Utf8ToWide(bytes), &error);
  // ImportRegistryText fills error with the line it refused, which is printed after the file name.
  if (r != kErrorSuccess) return PrintError(args[0] + ": " + WideToUtf8(error)), kExitFailure;
  return 0;
}

// The key is opened first, so a missing key fails before any text is produced. The export then
// uses key.Path(), the path as the opened key reports it.
int Export(RegistryView view, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return PrintError("export needs <KEY> [<file>]"), kExitUsage;
  RegistryRoot root;
  std::wstring path;
  if (!SplitKey(args[0], root, path))
    return PrintError("unknown root key in " + args[0]), kExitUsage;
  RegistryKey key;
  Result r = RegistryKey::Open(root, path, RegistryAccess::Read, view, key);
  std::wstring text;
  if (r == kErrorSuccess) r = ExportRegistryText(root, key.Path(), text);
  if (r != kErrorSuccess)
    return PrintError("cannot export " + args[0] + ": " + ErrorText(r)), kExitFailure;
  const std::string bytes = WideToUtf8(text);
  if (args.size() == 2) {
    // The file is replaced, not written through: a device, pipe or link
    // there (/dev/stdout, /dev/full) would be replaced by a regular file.
    Dword attributes = 0;
    // A missing file passes this test and is created. An existing one must have the Archive
    // attribute set and the ReparsePoint attribute clear, or it is refused.
    if (GetFileAttributes(Utf8ToWide(args[1]), attributes) == kErrorSuccess &&
        (attributes & (kFileAttributeArchive | kFileAttributeReparsePoint)) !=
            kFileAttributeArchive) {
      return PrintError("cannot write " + args[1] +
                        ": not a regular file (without a file, the text goes to standard output)"),
             kExitFailure;
    }
    r = WriteFileAtomically(Utf8ToWide(args[1]), bytes);
    if (r != kErrorSuccess)
      return PrintError("cannot write " + args[1] + ": " + ErrorText(r)), kExitFailure;
  } else if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    return PrintError("cannot write to standard output"), kExitFailure;
  }
  return FinishOutput();
}

}  // namespace

// --view32 is accepted anywhere, even after the command. Other --options and info options are
// recognized only before the command; after it they are passed on as arguments, so a value named
// "--x" can be queried.
int main(int argc, char** argv) {
  RegistryView view = RegistryView::Default;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int exitCode = 0;
    if (args.empty() &&
        TelemetryCommonUtils::cli::AnswerInfoOption(arg, "vexareg", kUsage, exitCode))
      return exitCode;
    if (arg == "--view32") {
      view = RegistryView::View32;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && args.empty()) {
      return TelemetryCommonUtils::cli::UsageError("vexareg", "unknown option " + arg);
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) return TelemetryCommonUtils::cli::MissingArguments(kUsage);
  // The command word is removed, leaving only that command's own arguments in args.
  const std::string command = args.front();
  args.erase(args.begin());
  // Any std::exception that escapes a command is printed and ends with kExitFailure instead of
  // terminating the program.
  try {
    if (command == "query") return Query(view, args);
    if (command == "set") return Set(view, args);
    if (command == "delete") return Delete(view, args);
    if (command == "import") return Import(args);
    if (command == "export") return Export(view, args);
  } catch (const std::exception& e) {
    PrintError(std::string("unexpected failure: ") + e.what());
    return kExitFailure;
  }
  // Reached only when the first argument matches none of the five commands.
  return TelemetryCommonUtils::cli::UsageError("vexareg", "unknown command " + command);
}
