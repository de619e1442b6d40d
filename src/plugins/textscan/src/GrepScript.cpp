// vexatextscanpy.so: the embedded interpreter, isolated from the
// environment, the process locale and the service's signal handlers. The
// first search starts it; it then serves every later search of the process
// (the module is never unloaded). Each search runs in fresh globals and
// built-ins and leaves the interpreter's modules as it found them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>

#include "InterpreterModule.h"
#include "PatternBudget.h"
#include "PyLibHash.h"
#include "TextLogParser.h"
#include "TextScanLog.h"
#include "WidePath.h"
#include "common/module_trust.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/test_hooks.h"

namespace Telemetry {

namespace {

constexpr wchar_t kLibraryArchive[] = L"PyLib3.11.zip";
constexpr char kSizeExceeded[] = "Grep size exceeded";
constexpr char kInvalidSearchWord[] = "Invalid Search Word";
// The scripts' own answers for a file above kWholeFileBound (read whole) and
// for a search whose budget ran out; no log line can equal them.
constexpr char kFileTooLarge[] = "\nFile too large\n";
constexpr char kOutOfTime[] = "\nTime budget exceeded\n";

// A hit or bookmark line as the result takes it: wide text that ends at its
// first NUL. A NUL the log holds becomes U+FFFD, as bytes that are not UTF-8
// do, so the rest of the line is not lost (the scripts compare a bookmark
// with the lines in the same form).
std::wstring HandedText(const std::string& utf8) {
  std::wstring text = Utf8ToWideReplacing(utf8);
  std::replace(text.begin(), text.end(), L'\0', L'\xFFFD');
  return text;
}

// One search at a time in the process; guards the interpreter's state below.
vexa::platform::Mutex g_interpreterMutex;
bool g_archiveVerified VEXA_GUARDED_BY(g_interpreterMutex) = false;
// The interpreter, once started: the names in sys.modules and the built-ins
// as its start left them, which every search begins from.
bool g_running VEXA_GUARDED_BY(g_interpreterMutex) = false;
PyObject* g_baseModules VEXA_GUARDED_BY(g_interpreterMutex) = nullptr;
PyObject* g_builtins VEXA_GUARDED_BY(g_interpreterMutex) = nullptr;
// The running script's name and the search's deadline, for the host module.
const char* g_scriptName VEXA_GUARDED_BY(g_interpreterMutex) = "";
SearchClock::time_point g_scriptDeadline VEXA_GUARDED_BY(g_interpreterMutex);
#if VEXA_TEST_HOOKS
// Run in place of every script when set (tests).
const char* g_scriptForTesting VEXA_GUARDED_BY(g_interpreterMutex) = nullptr;
#endif

// Owns one reference.
struct PyRef {
  PyObject* p = nullptr;
  explicit PyRef(PyObject* o = nullptr) : p(o) {}
  ~PyRef() { Py_XDECREF(p); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
};

// The module "_vexatextscan" the scripts import: the plug-in's log, the
// search's deadline, and RE2 over bytes (Latin-1: one byte, one character).
constexpr char kRe2Capsule[] = "vexatextscan.re2";

PyObject* HostLog(PyObject*, PyObject* args) VEXA_REQUIRES(g_interpreterMutex) {
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
  VEXA_LOG(Warning, nullptr, "%s: %s", g_scriptName, text);
  Py_RETURN_NONE;
}

PyObject* HostExpired(PyObject*, PyObject*) VEXA_REQUIRES(g_interpreterMutex) {
  return PyBool_FromLong(SearchClock::now() > g_scriptDeadline);
}

void FreeRe2(PyObject* capsule) {
  delete static_cast<re2::RE2*>(PyCapsule_GetPointer(capsule, kRe2Capsule));
}

// compile(pattern bytes, ignore case): a capsule, or None when RE2 refuses it.
PyObject* HostCompile(PyObject*, PyObject* args) {
  Py_buffer pattern;
  int ignoreCase = 0;
  if (!PyArg_ParseTuple(args, "y*p", &pattern, &ignoreCase)) return nullptr;
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_case_sensitive(ignoreCase == 0);
  options.set_log_errors(false);
  auto* compiled = new re2::RE2(
      re2::StringPiece(static_cast<const char*>(pattern.buf), static_cast<std::size_t>(pattern.len)),
      options);
  PyBuffer_Release(&pattern);
  if (!compiled->ok()) {
    delete compiled;
    Py_RETURN_NONE;
  }
  PyObject* capsule = PyCapsule_New(compiled, kRe2Capsule, FreeRe2);
  if (capsule == nullptr) delete compiled;
  return capsule;
}

// search(capsule, text, pos, end): (start, end) of the first match in
// text[pos:end] (text before pos and the end at `end` are its context), or None.
PyObject* HostSearch(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  Py_buffer text;
  Py_ssize_t pos = 0, end = 0;
  if (!PyArg_ParseTuple(args, "Oy*nn", &capsule, &text, &pos, &end)) return nullptr;
  auto* compiled = static_cast<re2::RE2*>(PyCapsule_GetPointer(capsule, kRe2Capsule));
  if (compiled == nullptr) {
    PyBuffer_Release(&text);
    return nullptr;
  }
  end = std::min(std::max<Py_ssize_t>(end, 0), text.len);
  pos = std::min(std::max<Py_ssize_t>(pos, 0), end);
  const re2::StringPiece whole(static_cast<const char*>(text.buf), static_cast<std::size_t>(end));
  re2::StringPiece match;
  const bool found = compiled->Match(whole, static_cast<std::size_t>(pos),
                                     static_cast<std::size_t>(end), re2::RE2::UNANCHORED, &match, 1);
  PyBuffer_Release(&text);
  if (!found) Py_RETURN_NONE;
  const Py_ssize_t start = match.data() - whole.data();
  return Py_BuildValue("(nn)", start, start + static_cast<Py_ssize_t>(match.size()));
}

// How many "\n" [at, stop) holds, and whether it holds a "\r": sixteen
// bytes compared at a time, each lane counting up to 255 newlines before the
// lanes are summed (a log of short lines costs a memchr call per line
// otherwise), in one pass over a text that may be a whole file.
struct LineScan {
  Py_ssize_t newlines = 0;
  bool carriageReturn = false;
};
LineScan ScanLines(const unsigned char* at, const unsigned char* const stop) {
  using Lanes = unsigned char __attribute__((vector_size(16)));
  const Lanes newline = Lanes{} + static_cast<unsigned char>('\n');
  const Lanes carriageReturn = Lanes{} + static_cast<unsigned char>('\r');
  LineScan scan;
  Lanes seenReturn{};
  while (stop - at >= 16) {
    const std::size_t blocks = std::min<std::size_t>(255, static_cast<std::size_t>(stop - at) / 16);
    Lanes lanes{};
    for (std::size_t i = 0; i < blocks; ++i, at += 16) {
      Lanes bytes;
      std::memcpy(&bytes, at, sizeof bytes);
      lanes -= reinterpret_cast<Lanes>(bytes == newline);  // a match is all ones: -1
      seenReturn |= reinterpret_cast<Lanes>(bytes == carriageReturn);
    }
    for (int i = 0; i < 16; ++i) {
      scan.newlines += lanes[i];
      scan.carriageReturn = scan.carriageReturn || seenReturn[i] != 0;
    }
  }
  for (; at < stop; ++at) {
    scan.newlines += *at == '\n' ? 1 : 0;
    scan.carriageReturn = scan.carriageReturn || *at == '\r';
  }
  return scan;
}

// scan_lines(text): (how many "\n" it holds, whether it holds a "\r").
PyObject* HostScanLines(PyObject*, PyObject* args) {
  Py_buffer text;
  if (!PyArg_ParseTuple(args, "y*", &text)) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(text.buf);
  const LineScan scan = ScanLines(bytes, bytes + text.len);
  PyBuffer_Release(&text);
  return Py_BuildValue("(nO)", scan.newlines, scan.carriageReturn ? Py_True : Py_False);
}

// count_newlines(text, start, end): how many "\n" text[start:end] holds.
PyObject* HostCountNewlines(PyObject*, PyObject* args) {
  Py_buffer text;
  Py_ssize_t start = 0, end = 0;
  if (!PyArg_ParseTuple(args, "y*nn", &text, &start, &end)) return nullptr;
  end = std::min(std::max<Py_ssize_t>(end, 0), text.len);
  start = std::min(std::max<Py_ssize_t>(start, 0), end);
  const LineScan scan = ScanLines(static_cast<const unsigned char*>(text.buf) + start,
                                  static_cast<const unsigned char*>(text.buf) + end);
  PyBuffer_Release(&text);
  return PyLong_FromSsize_t(scan.newlines);
}

// buffer(size): a new bytearray of `size` bytes (at most the whole-file
// bound and one) for a whole file to be read into, its pages advised to be
// large: a whole-file search takes a few dozen page faults, not thousands.
PyObject* HostBuffer(PyObject*, PyObject* args) {
  Py_ssize_t size = 0;
  if (!PyArg_ParseTuple(args, "n", &size)) return nullptr;
  if (size < 0 || static_cast<std::uint64_t>(size) > kWholeFileBound + 1) {
    PyErr_SetString(PyExc_ValueError, "buffer size out of range");
    return nullptr;
  }
  PyObject* buffer = PyByteArray_FromStringAndSize(nullptr, size);
  if (buffer != nullptr) {
    vexa::platform::AdviseLargePages(PyByteArray_AS_STRING(buffer), static_cast<std::size_t>(size));
  }
  return buffer;
}

std::string HexSha256(const std::string& bytes);

// digest(bytes): the first 16 hexadecimal digits of their SHA-256, which
// tells a file's bytes from others' across runs.
PyObject* HostDigest(PyObject*, PyObject* args) {
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*", &data)) return nullptr;
  const std::string hex =
      HexSha256(std::string(static_cast<const char*>(data.buf), static_cast<std::size_t>(data.len)));
  PyBuffer_Release(&data);
  if (hex.size() < 16) {
    PyErr_SetString(PyExc_RuntimeError, "digest failed");
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(hex.data(), 16);
}

PyMethodDef g_hostMethods[] = {
    {"log", HostLog, METH_VARARGS, nullptr},
    {"expired", HostExpired, METH_NOARGS, nullptr},
    {"compile", HostCompile, METH_VARARGS, nullptr},
    {"search", HostSearch, METH_VARARGS, nullptr},
    {"count_newlines", HostCountNewlines, METH_VARARGS, nullptr},
    {"buffer", HostBuffer, METH_VARARGS, nullptr},
    {"scan_lines", HostScanLines, METH_VARARGS, nullptr},
    {"digest", HostDigest, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef g_hostModule = {PyModuleDef_HEAD_INIT, "_vexatextscan", nullptr, -1, g_hostMethods,
                            nullptr, nullptr, nullptr, nullptr};

bool AddHostModule() {
  PyRef module(PyModule_Create(&g_hostModule));
  if (module.p == nullptr ||
      PyModule_AddIntConstant(module.p, "WHOLE_FILE_BOUND",
                              static_cast<long>(kWholeFileBound)) != 0) {
    return false;
  }
  return PyDict_SetItemString(PyImport_GetModuleDict(), "_vexatextscan", module.p) == 0;
}

// Logs the pending Python error with the script's name (the service's
// stderr is seen by no one), then prints it as the interpreter does.
void ReportPythonError() VEXA_REQUIRES(g_interpreterMutex) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "?";
  if (PyObject* name = PyObject_GetAttrString(type, "__name__")) {
    if (const char* utf8 = PyUnicode_AsUTF8(name)) text = utf8;
    Py_DECREF(name);
  }
  if (value != nullptr) {
    if (PyObject* str = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(str)) text += std::string(": ") + utf8;
      Py_DECREF(str);
    }
  }
  PyErr_Clear();
  VEXA_LOG(Error, nullptr, "Python error in %s: %s", g_scriptName, text.c_str());
  PyErr_Restore(type, value, traceback);
  PyErr_Print();
}

std::string HexSha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

bool SafelyOwned(const std::wstring& path) {
  vexa::platform::FileOwnership owner;
  return vexa::platform::GetFileOwnership(path, owner) == 0 && SafeFromOtherUsers(owner);
}

// The archive the interpreter imports from is the one this plug-in was built
// with, in a folder only its owner can change.
bool VerifyArchive(const std::wstring& folder, const std::wstring& archive) {
  if (!vexa::platform::RegularFileExists(archive)) {
    VEXA_LOG(Error, nullptr, L"The library archive %ws is missing", archive.c_str());
    return false;
  }
  if (!SafelyOwned(folder) || !SafelyOwned(archive)) {
    VEXA_LOG(Error, nullptr, L"The library archive %ws or its folder may be changed by others",
             archive.c_str());
    return false;
  }
  std::string bytes;
  if (vexa::platform::ReadRegularFileBytes(archive, bytes, 64u << 20) != 0 ||
      HexSha256(bytes) != kPyLibSha256) {
    VEXA_LOG(Error, nullptr, L"The library archive %ws failed its check", archive.c_str());
    return false;
  }
  return true;
}

bool StatusFailed(const PyStatus& status, const char* step) {
  if (!PyStatus_Exception(status)) return false;
  VEXA_LOG(Error, nullptr, "Starting the interpreter failed at %s: %s", step,
           status.err_msg != nullptr ? status.err_msg : "");
  return true;
}

bool StartInterpreter(const std::wstring& folder, const std::wstring& archive) VEXA_REQUIRES(g_interpreterMutex) {
  PyPreConfig preConfig;
  PyPreConfig_InitIsolatedConfig(&preConfig);
  preConfig.configure_locale = 0;  // the process locale stays as it is
  preConfig.utf8_mode = 1;
  if (StatusFailed(Py_PreInitialize(&preConfig), "pre-configuration")) return false;

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  struct ConfigClear {
    PyConfig* c;
    ~ConfigClear() { PyConfig_Clear(c); }
  } clear{&config};
  config.site_import = 0;
  config.user_site_directory = 0;
  config.use_environment = 0;
  config.install_signal_handlers = 0;  // the service keeps its own
  config.write_bytecode = 0;
  config.parse_argv = 0;
  config.pathconfig_warnings = 0;
  config.module_search_paths_set = 1;
  if (StatusFailed(PyConfig_SetString(&config, &config.home, folder.c_str()), "home") ||
      StatusFailed(PyConfig_SetString(&config, &config.program_name, L"vexatextscan"),
                   "program name") ||
      StatusFailed(PyWideStringList_Append(&config.module_search_paths, archive.c_str()),
                   "search path") ||
      StatusFailed(Py_InitializeFromConfig(&config), "initialisation")) {
    return false;
  }
  return true;
}

// Takes the baseline every search begins from.
bool TakeBaseline() VEXA_REQUIRES(g_interpreterMutex) {
  // Every script imports it: once per process, not once per search.
  PyRef re(PyImport_ImportModule("re"));
  if (re.p == nullptr) return false;
  PyRef gc(PyImport_ImportModule("gc"));
  if (gc.p == nullptr) return false;
  g_baseModules = PyFrozenSet_New(PyImport_GetModuleDict());
  g_builtins = PyDict_Copy(PyEval_GetBuiltins());
  if (g_baseModules == nullptr || g_builtins == nullptr) return false;
  // What the start made lives as long as the interpreter: the collection
  // after each search leaves it alone and looks only at the search's objects.
  PyRef frozen(PyObject_CallMethod(gc.p, "freeze", nullptr));
  return frozen.p != nullptr;
}

// Drops every module a search added to sys.modules (the plug-in's module too).
void RestoreModules() VEXA_REQUIRES(g_interpreterMutex) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyRef names(PyDict_Keys(modules));
  if (names.p == nullptr) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.p); ++i) {
    PyObject* name = PyList_GET_ITEM(names.p, i);  // borrowed
    if (PySet_Contains(g_baseModules, name) == 0 && PyDict_DelItem(modules, name) != 0) {
      PyErr_Clear();
    }
  }
  PyErr_Clear();
}

// The search's own globals: emptied when it ends (which breaks the cycles of
// its functions), and the modules restored.
struct SearchGlobals {
  PyRef module;
  ~SearchGlobals() VEXA_REQUIRES(g_interpreterMutex) {
    if (module.p != nullptr) PyDict_Clear(PyModule_GetDict(module.p));
    RestoreModules();
  }
};

// The compiled scripts, marshalled, by kind (regex * 2 + multiline): compiling
// costs more than a search of a small file.
std::string g_compiledScripts[4] VEXA_GUARDED_BY(g_interpreterMutex);

PyObject* CompiledScript(bool regex, bool multiline) VEXA_REQUIRES(g_interpreterMutex) {
  const int kind = (regex ? 2 : 0) + (multiline ? 1 : 0);
  const bool cacheable = !VEXA_HOOK(g_scriptForTesting != nullptr);
  if (cacheable && !g_compiledScripts[kind].empty()) {
    const std::string& data = g_compiledScripts[kind];
    if (PyObject* code = PyMarshal_ReadObjectFromString(data.data(),
                                                        static_cast<Py_ssize_t>(data.size()))) {
      return code;
    }
    PyErr_Clear();
  }
#if VEXA_TEST_HOOKS
  const std::string source =
      g_scriptForTesting != nullptr ? g_scriptForTesting : GrepScriptSource(regex, multiline);
#else
  const std::string source = GrepScriptSource(regex, multiline);
#endif
  PyObject* code = Py_CompileString(source.c_str(), g_scriptName, Py_file_input);
  if (code != nullptr && cacheable) {
    PyRef data(PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION));
    if (data.p != nullptr) {
      g_compiledScripts[kind].assign(PyBytes_AS_STRING(data.p),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(data.p)));
    } else {
      PyErr_Clear();
    }
  }
  return code;
}

std::int32_t RunInInterpreter(ISearchResult* result, const char* const* values,
                              const std::size_t* sizes, bool regex, bool multiline)
    VEXA_REQUIRES(g_interpreterMutex) {
  SearchGlobals globals{PyRef(PyModule_New("telemetryloggrep"))};
  if (globals.module.p == nullptr) {
    ReportPythonError();
    return kLogSearchFailed;
  }
  PyObject* dict = PyModule_GetDict(globals.module.p);  // borrowed
  PyRef emptyName(PyUnicode_FromString(""));
  // A copy: what a search sets there is gone for the next one.
  PyRef builtins(PyDict_Copy(g_builtins));
  if (emptyName.p == nullptr || builtins.p == nullptr ||
      PyDict_SetItemString(dict, "__builtins__", builtins.p) != 0 ||
      PyDict_SetItemString(dict, "__file__", emptyName.p) != 0) {
    ReportPythonError();
    return kLogSearchFailed;
  }
  if (!AddHostModule()) {
    ReportPythonError();
    return kLogSearchFailed;
  }
  PyRef compiled(CompiledScript(regex, multiline));
  PyRef ran(compiled.p == nullptr ? nullptr : PyEval_EvalCode(compiled.p, dict, dict));
  if (ran.p == nullptr) {
    ReportPythonError();
    VEXA_LOG(Error, nullptr, L"Call failed");
    return kLogSearchFailed;
  }
  PyObject* function = PyDict_GetItemString(dict, "greplines");  // borrowed
  if (function == nullptr || !PyCallable_Check(function)) {
    ReportPythonError();
    VEXA_LOG(Error, nullptr, "Cannot find function \"%s\"\n", "greplines");
    return kLogSearchFailed;
  }
  PyRef call(PyTuple_New(kGrepArgumentCount));
  if (call.p == nullptr) return kLogSearchFailed;
  for (std::size_t i = 0; i < kGrepArgumentCount; ++i) {
    PyObject* text = values[i] == nullptr
                         ? nullptr
                         : PyUnicode_DecodeUTF8(values[i], static_cast<Py_ssize_t>(sizes[i]),
                                                "surrogateescape");
    if (text == nullptr) {
      ReportPythonError();
      VEXA_LOG(Error, nullptr, "Cannot convert argument %s\n", kGrepArgumentOrder[i]);
      return kLogSearchFailed;
    }
    PyTuple_SET_ITEM(call.p, static_cast<Py_ssize_t>(i), text);  // steals the reference
  }
  PyRef list(PyObject_CallObject(function, call.p));
  if (list.p == nullptr) {
    ReportPythonError();
    VEXA_LOG(Error, nullptr, L"Call failed");
    return kLogSearchFailed;
  }
  if (!PyList_Check(list.p)) {
    VEXA_LOG(Error, nullptr, L"Call failed");
    return kLogSearchFailed;
  }
  const Py_ssize_t count = PyList_GET_SIZE(list.p);
  // Every element must be bytes; nothing is taken unless all are.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!PyBytes_Check(PyList_GET_ITEM(list.p, i))) {
      VEXA_LOG(Error, nullptr, L"Call failed");
      return kLogSearchFailed;
    }
  }
  VEXA_LOG(Debug, nullptr, L"ResultSet Size of call: \n%d\n", static_cast<int>(count));
  std::int32_t code = 0;
  if (count == 1) {
    const std::string only(PyBytes_AS_STRING(PyList_GET_ITEM(list.p, 0)),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(PyList_GET_ITEM(list.p, 0))));
    if (only == kFileTooLarge) {
      VEXA_LOG(Warning, nullptr, "%s: the file holds more than %llu bytes and is not searched",
               g_scriptName, static_cast<unsigned long long>(kWholeFileBound));
      return kLogFileTooLarge;
    }
    if (only == kOutOfTime) {
      VEXA_LOG(Error, nullptr, "%s: the search ran out of its time budget", g_scriptName);
      return kLogTimeBudget;
    }
  }
  auto bytesAt = [&list](Py_ssize_t i) {
    PyObject* item = PyList_GET_ITEM(list.p, i);
    return std::string(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
  };
  // A search that ran out of time part-way answers its mark first, then the
  // hits it found and the bookmark where it stopped.
  const bool partial = count >= 2 && bytesAt(0) == kOutOfTime;
  const Py_ssize_t first = partial ? 1 : 0;
  for (Py_ssize_t i = first; i + 1 < count; ++i) {
    std::string hit = bytesAt(i);
    if (hit == kSizeExceeded) {
      VEXA_LOG(Debug, nullptr, L"Data discarded since the size exceeded the max size value");
      code = kLogTooLarge;
    }
    if (i == first && hit.compare(0, 3, "\xEF\xBB\xBF") == 0) hit.erase(0, 3);
    result->AddLine(HandedText(hit).c_str());
  }
  std::wstring bookmark;
  if (count == 0) {
    constexpr std::size_t kBookmark = 6;  // kGrepArgumentOrder
    bookmark = Utf8ToWideReplacing(values[kBookmark] != nullptr
                                       ? std::string(values[kBookmark], sizes[kBookmark])
                                       : std::string("None"));
  } else {
    const std::string last = bytesAt(count - 1);
    if (count == 1 && last == kInvalidSearchWord) {
      VEXA_LOG(Error, nullptr, L"Invalid search word given,Search Failed");
      return kLogInvalidParams;
    }
    bookmark = HandedText(last);
  }
  result->SetNewBookmark(bookmark.c_str());
  VEXA_LOG(Debug, nullptr, L"Set new bookmark as %ws", bookmark.c_str());
  if (partial) {
    VEXA_LOG(Warning, nullptr, "%s: the search ran out of its time budget part-way; it goes on from there",
             g_scriptName);
    return kLogTimeBudget;
  }
  return code;
}

// Starts the interpreter on the calling thread and takes the baseline; on
// failure nothing of it is left running. The thread's hold on the
// interpreter is given up afterwards: each search takes it for its own thread.
bool StartOnce(const std::wstring& folder, const std::wstring& archive) VEXA_REQUIRES(g_interpreterMutex) {
  if (!StartInterpreter(folder, archive)) {
    if (Py_IsInitialized() != 0 && Py_FinalizeEx() != 0) {
      VEXA_LOG(Error, nullptr, L"Finalising the interpreter reported an error");
    }
    return false;
  }
  if (!TakeBaseline()) {
    ReportPythonError();
    Py_CLEAR(g_baseModules);
    Py_CLEAR(g_builtins);
    if (Py_FinalizeEx() != 0) {
      VEXA_LOG(Error, nullptr, L"Finalising the interpreter reported an error");
    }
    return false;
  }
  (void)PyEval_SaveThread();  // the main thread state stays with the interpreter
  g_running = true;
  return true;
}

// The calling thread's hold on the interpreter for one search, given up on
// every way out (an exception of ours included), so the next search, on any
// thread, can take it.
struct ThreadInInterpreter {
  const PyGILState_STATE state = PyGILState_Ensure();
  ThreadInInterpreter() = default;
  ThreadInInterpreter(const ThreadInInterpreter&) = delete;
  ThreadInInterpreter& operator=(const ThreadInInterpreter&) = delete;
  ~ThreadInInterpreter() {
    // Cycles of the search (its functions, an exception's frames) would hold
    // its text until some later search; they go now.
    (void)PyGC_Collect();  // the number collected
    PyErr_Clear();
    PyGILState_Release(state);
  }
};

std::int32_t Run(ISearchResult* result, const char* const* values, const std::size_t* sizes,
                 bool regex, bool multiline, std::int64_t deadlineNs) {
  const std::wstring folder = vexa::platform::ProgramFolder();
  const std::wstring archive = vexa::platform::JoinPath(folder, kLibraryArchive);
  vexa::platform::MutexLock lock(g_interpreterMutex);
  if (!g_archiveVerified) {
    if (!VerifyArchive(folder, archive)) return kLogSearchFailed;
    g_archiveVerified = true;
  }
  g_scriptName = GrepScriptName(regex, multiline);
  g_scriptDeadline = SearchClock::time_point(
      std::chrono::duration_cast<SearchClock::duration>(std::chrono::nanoseconds(deadlineNs)));
  if (!g_running && !StartOnce(folder, archive)) return kLogSearchFailed;
  const ThreadInInterpreter held;
  return RunInInterpreter(result, values, sizes, regex, multiline);
}

}  // namespace

}  // namespace Telemetry

extern "C" __attribute__((visibility("default"))) std::int32_t VexaTextScanRun(
    Telemetry::ISearchResult* result, const char* const* values, const std::size_t* sizes,
    int regex, int multiline, std::int64_t deadlineNs) {
  if (result == nullptr || values == nullptr || sizes == nullptr) return Telemetry::kLogInvalidParams;
  try {
    return Telemetry::Run(result, values, sizes, regex != 0, multiline != 0, deadlineNs);
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "%s", e.what());
    return Telemetry::kLogSearchFailed;
  } catch (...) {
    return Telemetry::kLogSearchFailed;
  }
}

#if VEXA_TEST_HOOKS
extern "C" __attribute__((visibility("default"))) void VexaTextScanSetScriptForTesting(
    const char* source) {
  vexa::platform::MutexLock lock(Telemetry::g_interpreterMutex);
  Telemetry::g_scriptForTesting = source;
}
#endif
