// Environment strings: %NAME% references expanded from the environment, with
// the folders a Windows machine always has as a fallback.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

extern char** environ;

namespace vexa::platform {

namespace {
// Looks a variable up by exact name first, then without regard to case, as
// Windows environment names are case-insensitive.
bool LookupEnvironment(const std::wstring& name, std::wstring& value) {
  if (name.empty() || name.find(L'=') != std::wstring::npos) return false;
  std::string narrow = WideToUtf8(name);
  if (narrow.find('\0') != std::string::npos) return false;
  if (const char* v = ::getenv(narrow.c_str())) {
    value = Utf8ToWide(v);
    return true;
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    std::string_view entryName(*e, static_cast<std::size_t>(eq - *e));
    if (EqualsNoCase(entryName, std::string_view(narrow))) {
      value = Utf8ToWide(eq + 1);
      return true;
    }
  }
  return false;
}

// The variables a Windows machine always has, for an environment without them.
bool FallbackEnvironment(const std::wstring& name, std::wstring& value) {
  struct Folder {
    const wchar_t* variable;
    const wchar_t* folder;
  };
  static const Folder kFolders[] = {{L"ProgramData", L"ProgramData"},
                                    {L"ProgramFiles", L"Program Files"},
                                    {L"TEMP", L"Temp"},
                                    {L"TMP", L"Temp"}};
  for (const Folder& f : kFolders) {
    if (CompareNoCase(name, f.variable) == 0) {
      value = JoinPath(MachineRoot(), f.folder);
      return true;
    }
  }
  if (CompareNoCase(name, L"COMPUTERNAME") == 0) {
    value = Utf8ToWide(ComputerName());
    return true;
  }
  return false;
}
}  // namespace

// ---------------------------------------------------------------------------
// Environment strings

std::wstring ExpandEnvironmentStrings(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'%') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = text.find(L'%', i + 1);
    if (close == std::wstring_view::npos) {  // a lone '%': the rest stands as it is
      out.append(text.substr(i));
      break;
    }
    std::wstring name(text.substr(i + 1, close - i - 1));
    std::wstring value;
    if (LookupEnvironment(name, value) || FallbackEnvironment(name, value)) {
      out.append(value);
      i = close + 1;
    } else {
      // Unknown (or empty, as in "%%"): keep the text; the closing '%' may
      // open the next reference.
      out.push_back(L'%');
      out.append(name);
      i = close;
    }
  }
  return out;
}

}  // namespace vexa::platform
