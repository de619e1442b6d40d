// Text form of registry keys for import and export, and root names.
//
// Export writes a key, its values and all keys below it. Values whose bytes a
// typed form would not give back exactly (a string without its terminator, a
// DWORD of three bytes, ...) are written as hex(T), so export followed by
// import restores the same bytes. Import reads the whole text first and
// changes nothing when a line is malformed; it then writes each key line's
// values in one rewrite of the key.
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {

constexpr std::size_t kMaxLineChars = 4u * 1024 * 1024;
constexpr std::size_t kMaxValueBytes = 1u << 20;

struct RootName {
  RegistryRoot root;
  const wchar_t* full;
  const wchar_t* abbreviation;
};

constexpr RootName kRootNames[] = {
    {RegistryRoot::LocalMachine, L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {RegistryRoot::CurrentUser, L"HKEY_CURRENT_USER", L"HKCU"},
    {RegistryRoot::Users, L"HKEY_USERS", L"HKU"},
    {RegistryRoot::ClassesRoot, L"HKEY_CLASSES_ROOT", L"HKCR"},
};

std::wstring Quote(std::wstring_view text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  out += L'"';
  return out;
}

// True when `text` survives the trip to text and back unchanged: no control
// characters and nothing that UTF-16 cannot carry.
bool IsPlainText(std::wstring_view text) {
  for (wchar_t c : text) {
    if (c < 0x20 && c != L'\t') return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (static_cast<std::uint32_t>(c) > 0x10FFFF) return false;
  }
  return true;
}

// The strings of a REG_SZ-like value (one) or a REG_MULTI_SZ (several), when
// the bytes are exactly what writing those strings would give.
[[nodiscard]] bool SplitStrings(const std::string& data, bool multi,
                                std::vector<std::wstring>& out) {
  out.clear();
  if (data.size() % 2 != 0 || data.size() < 2) return false;
  const std::wstring all = Utf16LeBytesToWide(data);
  if (WideToUtf16LeBytes(all) != data) return false;
  if (!multi) {
    if (all.back() != L'\0' || all.find(L'\0') != all.size() - 1) return false;
    out.push_back(all.substr(0, all.size() - 1));
    return IsPlainText(out.back());
  }
  if (all == std::wstring(1, L'\0')) return true;  // the empty list
  if (all.size() < 3 || all[all.size() - 1] != L'\0' || all[all.size() - 2] != L'\0') return false;
  std::size_t pos = 0;
  const std::size_t end = all.size() - 1;
  while (pos < end) {
    const std::size_t nul = all.find(L'\0', pos);
    if (nul == pos) return false;  // an empty string would end the list early
    out.push_back(all.substr(pos, nul - pos));
    if (!IsPlainText(out.back())) return false;
    pos = nul + 1;
  }
  return true;
}

// Two digits per byte, separated by commas.
std::wstring HexBytes(const std::string& data) {
  const std::string hex = HexEncode(data);
  std::wstring out;
  out.reserve(data.size() * 3);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) out += L',';
    out += static_cast<wchar_t>(hex[i]);
    out += static_cast<wchar_t>(hex[i + 1]);
  }
  return out;
}

// Lower-case hexadecimal, at least `digits` digits.
std::wstring HexNumber(std::uint64_t v, int digits) {
  std::wstring out;
  do {
    out.insert(out.begin(), static_cast<wchar_t>(HexDigit(v & 0xF)));
    v >>= 4;
  } while (v != 0);
  if (out.size() < static_cast<std::size_t>(digits))
    out.insert(0, static_cast<std::size_t>(digits) - out.size(), L'0');
  return out;
}

std::uint64_t LittleEndian(const std::string& data) {
  return LoadLittleEndian(data.data(), static_cast<int>(data.size()));
}

std::wstring ValueLine(const RegistryValue& v) {
  std::wstring line = v.name.empty() ? L"@" : Quote(v.name);
  line += L'=';
  std::vector<std::wstring> strings;
  if (v.type == kRegSz && SplitStrings(v.data, false, strings)) return line + Quote(strings[0]);
  if (v.type == kRegExpandSz && SplitStrings(v.data, false, strings))
    return line + L"expand:" + Quote(strings[0]);
  if (v.type == kRegMultiSz && SplitStrings(v.data, true, strings)) {
    line += L"multi:";
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (i != 0) line += L',';
      line += Quote(strings[i]);
    }
    return line;
  }
  if (v.type == kRegDword && v.data.size() == 4)
    return line + L"dword:" + HexNumber(LittleEndian(v.data), 8);
  if (v.type == kRegQword && v.data.size() == 8)
    return line + L"qword:" + HexNumber(LittleEndian(v.data), 16);
  if (v.type == kRegBinary) return line + L"hex:" + HexBytes(v.data);
  return line + L"hex(" + HexNumber(v.type, 1) + L"):" + HexBytes(v.data);
}

// A name with a line break (or another control character) would write lines
// that an import reads as other keys and values: such a key or value fails
// the export with kErrorInvalidData.
[[nodiscard]] Result ExportKey(const RegistryKey& key, const std::wstring& fullName,
                               std::wstring& text) {
  if (!IsPlainText(fullName)) return kErrorInvalidData;
  text += L'[' + fullName + L"]\n";
  std::vector<RegistryValue> values;
  Result r = key.Values(values);
  if (r != kErrorSuccess) return r;
  for (const RegistryValue& v : values) {
    if (!IsPlainText(v.name)) return kErrorInvalidData;
    text += ValueLine(v) + L'\n';
  }
  text += L'\n';
  std::vector<std::wstring> names;
  r = key.SubKeyNames(names);
  if (r != kErrorSuccess) return r;
  for (const std::wstring& name : names) {
    RegistryKey sub;
    r = key.OpenSubKey(name, RegistryAccess::Read, sub);
    if (r == kErrorFileNotFound || r == kErrorKeyDeleted) continue;  // deleted meanwhile
    if (r != kErrorSuccess) return r;
    r = ExportKey(sub, fullName + L'\\' + name, text);
    if (r != kErrorSuccess) return r;
  }
  return kErrorSuccess;
}

// --- import ---------------------------------------------------------------

// One line of an import. A value line goes to the key of the key line above
// it; only key lines carry a root and a path.
struct Operation {
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  std::size_t line;
  RegistryRoot root;
  std::wstring path;
  RegistryValue value;
};

class LineParser {
 public:
  explicit LineParser(std::wstring_view text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  wchar_t Peek() const { return AtEnd() ? L'\0' : text_[pos_]; }
  [[nodiscard]] bool Take(wchar_t c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  [[nodiscard]] bool TakeWord(std::wstring_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == L' ' || text_[pos_] == L'\t')) ++pos_;
  }
  // A quoted string with \\ and \" escapes.
  [[nodiscard]] bool Quoted(std::wstring& out, std::wstring& error) {
    out.clear();
    if (!Take(L'"')) {
      error = L"expected '\"'";
      return false;
    }
    while (!AtEnd()) {
      wchar_t c = text_[pos_++];
      if (c == L'"') return true;
      if (c == L'\\') {
        if (AtEnd() || (text_[pos_] != L'\\' && text_[pos_] != L'"')) {
          error = L"unknown escape in quoted text (use \\\\ or \\\")";
          return false;
        }
        c = text_[pos_++];
      }
      out += c;
    }
    error = L"quoted text is not closed";
    return false;
  }
  [[nodiscard]] bool HexDigits(std::size_t maxDigits, std::uint64_t& out,
                               std::size_t minDigits = 1) {
    std::size_t n = 0;
    out = 0;
    while (!AtEnd() && n < maxDigits + 1) {
      const int d = HexDigitValue(static_cast<int>(text_[pos_]));
      if (d < 0) break;
      out = (out << 4) | static_cast<std::uint64_t>(d);
      ++pos_;
      ++n;
    }
    return n >= minDigits && n <= maxDigits;
  }

 private:
  std::wstring_view text_;
  std::size_t pos_ = 0;
};

std::string LittleEndianBytes(std::uint64_t v, int bytes) {
  std::string out;
  AppendLittleEndian(out, v, bytes);
  return out;
}

// Parses the part after '=' of a value line.
[[nodiscard]] bool ParseData(LineParser& p, RegistryValue& value, bool& remove,
                             std::wstring& error) {
  remove = false;
  std::vector<std::wstring> strings;
  std::wstring s;
  if (p.Peek() == L'"') {
    if (!p.Quoted(s, error)) return false;
    value.type = kRegSz;
    value.data = EncodeRegistryString(s);
    return true;
  }
  if (p.Take(L'-')) {
    remove = true;
    return true;
  }
  if (p.TakeWord(L"expand:")) {
    if (!p.Quoted(s, error)) return false;
    value.type = kRegExpandSz;
    value.data = EncodeRegistryString(s);
    return true;
  }
  if (p.TakeWord(L"multi:")) {
    p.SkipBlanks();
    while (p.Peek() == L'"') {
      if (!p.Quoted(s, error)) return false;
      strings.push_back(s);
      p.SkipBlanks();
      if (!p.Take(L',')) break;
      p.SkipBlanks();
      if (p.Peek() != L'"') {
        error = L"expected a quoted string after ','";
        return false;
      }
    }
    value.type = kRegMultiSz;
    if (EncodeRegistryMultiString(strings, value.data) != kErrorSuccess) {
      error = L"a multi-string value cannot hold an empty string";
      return false;
    }
    return true;
  }
  std::uint64_t number = 0;
  if (p.TakeWord(L"dword:")) {
    if (!p.HexDigits(8, number)) {
      error = L"dword: needs 1 to 8 hexadecimal digits";
      return false;
    }
    value.type = kRegDword;
    value.data = LittleEndianBytes(number, 4);
    return true;
  }
  if (p.TakeWord(L"qword:")) {
    if (!p.HexDigits(16, number)) {
      error = L"qword: needs 1 to 16 hexadecimal digits";
      return false;
    }
    value.type = kRegQword;
    value.data = LittleEndianBytes(number, 8);
    return true;
  }
  if (p.TakeWord(L"hex")) {
    value.type = kRegBinary;
    if (p.Take(L'(')) {
      if (!p.HexDigits(8, number) || !p.Take(L')')) {
        error = L"hex(T): T must be 1 to 8 hexadecimal digits";
        return false;
      }
      value.type = static_cast<Dword>(number);
    }
    if (!p.Take(L':')) {
      error = L"expected ':' after hex";
      return false;
    }
    value.data.clear();
    p.SkipBlanks();
    if (p.AtEnd()) return true;
    for (;;) {
      p.SkipBlanks();
      if (!p.HexDigits(2, number, 2)) {
        error = L"expected a byte of two hexadecimal digits";
        return false;
      }
      if (value.data.size() >= kMaxValueBytes) {
        error = L"value data is larger than 1 MiB";
        return false;
      }
      value.data.push_back(static_cast<char>(number));
      p.SkipBlanks();
      if (!p.Take(L',')) break;
    }
    return true;
  }
  error = L"unknown value data (expected \"text\", expand:, multi:, dword:, qword:, hex: or -)";
  return false;
}

[[nodiscard]] bool ParseKeyName(std::wstring_view name, RegistryRoot& root, std::wstring& path,
                                std::wstring& error) {
  const std::size_t slash = name.find(L'\\');
  const std::wstring_view rootName = name.substr(0, slash);
  if (!ParseRegistryRoot(rootName, root)) {
    error = L"unknown root key \"" + std::wstring(rootName) + L"\"";
    return false;
  }
  path = slash == std::wstring_view::npos ? std::wstring() : std::wstring(name.substr(slash + 1));
  return true;
}

[[nodiscard]] bool ParseLine(std::wstring_view line, std::size_t number, bool haveKey,
                             std::vector<Operation>& ops, std::wstring& error) {
  if (line.front() == L'[') {
    if (line.back() != L']') {
      error = L"key line does not end with ']'";
      return false;
    }
    std::wstring_view name = line.substr(1, line.size() - 2);
    const bool remove = !name.empty() && name.front() == L'-';
    if (remove) name.remove_prefix(1);
    Operation op{remove ? Operation::DeleteKey : Operation::CreateKey,
                 number,
                 RegistryRoot::LocalMachine,
                 {},
                 {}};
    if (!ParseKeyName(name, op.root, op.path, error)) return false;
    if (remove && op.path.empty()) {
      error = L"a root key cannot be deleted";
      return false;
    }
    ops.push_back(std::move(op));
    return true;
  }
  if (line.front() != L'"' && line.front() != L'@') {
    error = L"expected [key], \"name\"=data or @=data";
    return false;
  }
  if (!haveKey) {
    error = L"value line without a [key] line above it";
    return false;
  }
  LineParser p(line);
  Operation op{Operation::SetValue, number, RegistryRoot::LocalMachine, {}, {}};
  if (!p.Take(L'@') && !p.Quoted(op.value.name, error)) return false;
  if (op.value.name.size() > 16383) {
    error = L"value name is longer than 16383 characters";
    return false;
  }
  p.SkipBlanks();
  if (!p.Take(L'=')) {
    error = L"expected '=' after the value name";
    return false;
  }
  p.SkipBlanks();
  bool remove = false;
  if (!ParseData(p, op.value, remove, error)) return false;
  p.SkipBlanks();
  if (!p.AtEnd()) {
    error = L"unexpected text after the value data";
    return false;
  }
  if (op.value.data.size() > kMaxValueBytes) {
    error = L"value data is larger than 1 MiB";
    return false;
  }
  if (remove) op.kind = Operation::DeleteValue;
  ops.push_back(std::move(op));
  return true;
}

std::wstring LinePrefix(std::size_t number) { return L"line " + std::to_wstring(number) + L": "; }

// What a failed import says: the line that failed, its code, and what
// stands. `failed` is the operation refused, or with `values` the key line
// whose values were refused.
std::wstring RefusedMessage(const std::vector<Operation>& ops, std::size_t failed, Result r,
                            bool values, bool keyCreated) {
  const std::wstring line = std::to_wstring(ops[failed].line);
  std::wstring text = LinePrefix(ops[failed].line) + L"the registry refused " +
                      (values ? L"the values of this key" : L"the change") + L" (error " +
                      std::to_wstring(r) + L"): ";
  if (values)
    text += keyCreated ? L"the key was created without them; " : L"the key keeps its values; ";
  if (failed == 0) return text + (values ? L"nothing else was imported" : L"nothing was imported");
  return text + L"the lines above line " + line + L" were imported, " +
         (values ? L"none below it" : L"none from it on");
}

}  // namespace

std::wstring RegistryRootName(RegistryRoot root) {
  for (const RootName& r : kRootNames)
    if (r.root == root) return r.full;
  return L"HKEY_LOCAL_MACHINE";
}

bool ParseRegistryRoot(std::wstring_view name, RegistryRoot& root) {
  for (const RootName& r : kRootNames) {
    if (EqualsNoCase(name, r.full) || EqualsNoCase(name, r.abbreviation)) {
      root = r.root;
      return true;
    }
  }
  return false;
}

Result ExportRegistryText(RegistryRoot root, std::wstring_view path, std::wstring& text) {
  text.clear();
  RegistryKey key;
  Result r = RegistryKey::Open(root, path, RegistryAccess::Read, RegistryView::Default, key);
  if (r != kErrorSuccess) return r;
  std::wstring fullName = RegistryRootName(root);
  if (!key.Path().empty()) fullName += L'\\' + key.Path();
  r = ExportKey(key, fullName, text);
  if (r != kErrorSuccess) text.clear();
  return r;
}

Result ImportRegistryText(std::wstring_view text, std::wstring* error) {
  std::wstring message;
  std::vector<Operation> ops;
  bool haveKey = false;
  std::size_t number = 0;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == 0xFEFF) pos = 1;
  while (pos < text.size()) {
    ++number;
    std::size_t end = text.find(L'\n', pos);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > kMaxLineChars) {
      if (error)
        *error = LinePrefix(number) + L"line is longer than " + std::to_wstring(kMaxLineChars) +
                 L" characters";
      return kErrorInvalidData;
    }
    while (!line.empty() && (line.back() == L'\r' || line.back() == L' ' || line.back() == L'\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == L' ' || line.front() == L'\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == L';') continue;
    if (!ParseLine(line, number, haveKey, ops, message)) {
      if (error) *error = LinePrefix(number) + message;
      return kErrorInvalidData;
    }
    const Operation& last = ops.back();
    // A name with a control character could not be exported again (the export
    // refuses what might break its lines), so it is not imported either.
    const bool keyLine = last.kind == Operation::CreateKey || last.kind == Operation::DeleteKey;
    if (!IsPlainText(keyLine ? last.path : last.value.name)) {
      if (error) *error = LinePrefix(number) + L"a key or value name holds a control character";
      return kErrorInvalidData;
    }
    if (last.kind == Operation::CreateKey) {
      haveKey = true;
    } else if (last.kind == Operation::DeleteKey) {
      haveKey = false;  // values after a deleted key have no key to go to
    }
  }

  // Applied in order, each key line with the value lines below it as one
  // write of the key: a failure (or a kill) leaves every line above the
  // failing key line applied, that key's values as before, nothing below.
  RegistryKey current;
  std::size_t keyOp = 0;  // the key line the values below belong to
  bool keyCreated = false;
  std::vector<RegistryValueChange> changes;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Operation& op = ops[i];
    Result r = kErrorSuccess;
    bool wroteValues = false;
    switch (op.kind) {
      case Operation::CreateKey:
        keyOp = i;
        r = RegistryKey::Create(op.root, op.path, RegistryAccess::ReadWrite, RegistryView::Default,
                                current, &keyCreated);
        break;
      case Operation::DeleteKey: {
        RegistryKey rootKey;
        r = RegistryKey::Open(op.root, L"", RegistryAccess::ReadWrite, RegistryView::Default,
                              rootKey);
        if (r == kErrorSuccess) r = rootKey.DeleteTree(op.path);
        if (r == kErrorFileNotFound) r = kErrorSuccess;  // already gone
        break;
      }
      case Operation::SetValue:
      case Operation::DeleteValue:
        changes.push_back(RegistryValueChange{std::move(op.value.name),
                                              op.kind == Operation::DeleteValue, op.value.type,
                                              std::move(op.value.data)});
        if (i + 1 == ops.size() || ops[i + 1].kind == Operation::CreateKey ||
            ops[i + 1].kind == Operation::DeleteKey) {
          r = current.SetValues(changes);
          changes.clear();
          wroteValues = true;
        }
        break;
    }
    if (r != kErrorSuccess) {
      if (error) *error = RefusedMessage(ops, wroteValues ? keyOp : i, r, wroteValues, keyCreated);
      return r;
    }
  }
  if (error) error->clear();
  return kErrorSuccess;
}

}  // namespace vexa::platform
