// The embedded interpreter, isolated from the environment, the process locale
// and the service's signal handlers. It lives for one search, or for every
// search of an InterpreterSession (one "collectlogs" call); each search runs
// in fresh globals and leaves the interpreter's modules as it found them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "GrepScripts.h"
#include "PatternBudget.h"
#include "PyLibHash.h"
#include "TextLogParser.h"
#include "TextScanLog.h"
#include "WidePath.h"
#include "platform/files.h"
#include "platform/module_pin.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

constexpr wchar_t kLibraryArchive[] = L"PyLib3.11.zip";
constexpr char kSizeExceeded[] = "Grep size exceeded";
constexpr char kInvalidSearchWord[] = "Invalid Search Word";
// The scripts' own answers for a file above kWholeFileBound (read whole) and
// for a search whose budget ran out; no log line can equal them.
constexpr char kFileTooLarge[] = "\nFile too large\n";
constexpr char kOutOfTime[] = "\nTime budget exceeded\n";

// One interpreter at a time in the process; guards g_archiveVerified too.
vexa::platform::Mutex g_interpreterMutex;
bool g_archiveVerified VEXA_GUARDED_BY(g_interpreterMutex) = false;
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

PyObject* HostLog(PyObject*, PyObject* args) {
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
  g_interpreterMutex.AssertHeld();  // the interpreter runs only under its lock
  VEXA_LOG(Warning, nullptr, "%s: %s", g_scriptName, text);
  Py_RETURN_NONE;
}

PyObject* HostExpired(PyObject*, PyObject*) {
  g_interpreterMutex.AssertHeld();  // the interpreter runs only under its lock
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
  KeepLinearEngineLoaded();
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

// count_newlines(text, start, end): how many "\n" text[start:end] holds.
PyObject* HostCountNewlines(PyObject*, PyObject* args) {
  Py_buffer text;
  Py_ssize_t start = 0, end = 0;
  if (!PyArg_ParseTuple(args, "y*nn", &text, &start, &end)) return nullptr;
  end = std::min(std::max<Py_ssize_t>(end, 0), text.len);
  start = std::min(std::max<Py_ssize_t>(start, 0), end);
  const char* at = static_cast<const char*>(text.buf) + start;
  const char* const stop = static_cast<const char*>(text.buf) + end;
  Py_ssize_t count = 0;
  while (at < stop) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(stop - at));
    if (found == nullptr) break;
    ++count;
    at = static_cast<const char*>(found) + 1;
  }
  PyBuffer_Release(&text);
  return PyLong_FromSsize_t(count);
}

PyMethodDef g_hostMethods[] = {
    {"log", HostLog, METH_VARARGS, nullptr},
    {"expired", HostExpired, METH_NOARGS, nullptr},
    {"compile", HostCompile, METH_VARARGS, nullptr},
    {"search", HostSearch, METH_VARARGS, nullptr},
    {"count_newlines", HostCountNewlines, METH_VARARGS, nullptr},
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
  if (vexa::platform::GetFileOwnership(path, owner) != 0) return false;
  return (owner.ownerId == 0 || owner.ownedByCurrentUser) && !owner.groupWritable &&
         !owner.othersWritable;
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

bool StartInterpreter(const std::wstring& folder, const std::wstring& archive) {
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

const std::string* Arg(const std::map<std::string, std::string>& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &it->second;
}

}  // namespace

// One interpreter's life, from the first search that needs it to the end of
// its owner (one search, or an InterpreterSession), holding the interpreter's
// lock all along. Used by one thread.
struct InterpreterLife {
  vexa::platform::MutexLock lock{g_interpreterMutex, std::defer_lock};
  // Takes the lock unless this life holds it already. The lock outlives the
  // call (it is held for the life), which the lock analysis cannot follow.
  void Hold() VEXA_NO_THREAD_SAFETY_ANALYSIS {
    if (!lock.OwnsLock()) lock.Lock();
  }
  bool running = false;
  PyObject* baseModules = nullptr;  // the names in sys.modules after the start
  PyObject* builtins = nullptr;     // the built-ins as the start left them
  ~InterpreterLife() {
    if (!running) return;
    Py_CLEAR(baseModules);
    Py_CLEAR(builtins);
    if (Py_FinalizeEx() != 0) {
      VEXA_LOG(Error, nullptr, L"Finalising the interpreter reported an error");
    }
  }
};

namespace {

// The modules and built-ins as a life's start left them: every search
// begins from these.
bool TakeBaseline(InterpreterLife& life) {
  // Every script imports it: once per life, not once per search.
  PyRef re(PyImport_ImportModule("re"));
  if (re.p == nullptr) return false;
  life.baseModules = PyFrozenSet_New(PyImport_GetModuleDict());
  life.builtins = PyDict_Copy(PyEval_GetBuiltins());
  return life.baseModules != nullptr && life.builtins != nullptr;
}

// Drops every module a search added to sys.modules (the plug-in's module too).
void RestoreModules(const InterpreterLife& life) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyRef names(PyDict_Keys(modules));
  if (names.p == nullptr) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.p); ++i) {
    PyObject* name = PyList_GET_ITEM(names.p, i);  // borrowed
    if (PySet_Contains(life.baseModules, name) == 0 && PyDict_DelItem(modules, name) != 0) {
      PyErr_Clear();
    }
  }
  PyErr_Clear();
}

// The search's own globals: emptied when it ends (which breaks the cycles of
// its functions), and the modules restored.
struct SearchGlobals {
  const InterpreterLife& life;
  PyRef module;
  ~SearchGlobals() {
    if (module.p != nullptr) PyDict_Clear(PyModule_GetDict(module.p));
    RestoreModules(life);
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

std::int32_t RunInInterpreter(const InterpreterLife& life, ISearchResult* result,
                              const std::map<std::string, std::string>& args, bool regex,
                              bool multiline) VEXA_REQUIRES(g_interpreterMutex) {
  SearchGlobals globals{life, PyRef(PyModule_New("telemetryloggrep"))};
  if (globals.module.p == nullptr) {
    ReportPythonError();
    return kLogSearchFailed;
  }
  PyObject* dict = PyModule_GetDict(globals.module.p);  // borrowed
  PyRef emptyName(PyUnicode_FromString(""));
  // A copy: what a search sets there is gone for the next one.
  PyRef builtins(PyDict_Copy(life.builtins));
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
  static const char* const kOrder[] = {"logPath",   "searchKeyword", "linesBefore", "linesAfter",
                                       "matchCase", "nMaxOccur",     "bookmark",    "maxsize"};
  PyRef call(PyTuple_New(8));
  if (call.p == nullptr) return kLogSearchFailed;
  for (Py_ssize_t i = 0; i < 8; ++i) {
    const std::string* value = Arg(args, kOrder[i]);
    PyObject* text = value == nullptr ? nullptr
                                      : PyUnicode_DecodeUTF8(value->data(),
                                                             static_cast<Py_ssize_t>(value->size()),
                                                             "surrogateescape");
    if (text == nullptr) {
      ReportPythonError();
      VEXA_LOG(Error, nullptr, "Cannot convert argument %s\n", kOrder[i]);
      return kLogSearchFailed;
    }
    PyTuple_SET_ITEM(call.p, i, text);  // steals the reference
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
  for (Py_ssize_t i = 0; i + 1 < count; ++i) {
    std::string hit = bytesAt(i);
    if (hit == kSizeExceeded) {
      VEXA_LOG(Debug, nullptr, L"Data discarded since the size exceeded the max size value");
      code = kLogTooLarge;
    }
    if (i == 0 && hit.compare(0, 3, "\xEF\xBB\xBF") == 0) hit.erase(0, 3);
    result->AddLine(Utf8ToWideReplacing(hit).c_str());
  }
  std::wstring bookmark;
  if (count == 0) {
    const std::string* passed = Arg(args, "bookmark");
    bookmark = Utf8ToWideReplacing(passed != nullptr ? *passed : "None");
  } else {
    const std::string last = bytesAt(count - 1);
    if (count == 1 && last == kInvalidSearchWord) {
      VEXA_LOG(Error, nullptr, L"Invalid search word given,Search Failed");
      return kLogInvalidParams;
    }
    bookmark = Utf8ToWideReplacing(last);
  }
  result->SetNewBookmark(bookmark.c_str());
  VEXA_LOG(Debug, nullptr, L"Set new bookmark as %ws", bookmark.c_str());
  return code;
}

}  // namespace

#if VEXA_TEST_HOOKS
void SetGrepScriptForTesting(const char* source) {
  vexa::platform::MutexLock lock(g_interpreterMutex);
  g_scriptForTesting = source;
}
#endif

const char* GrepScriptName(bool regex, bool multiline) {
  return !regex ? (multiline ? "blocksearch.py" : "wordsearch.py")
                : (multiline ? "textsearch.py" : "linesearch.py");
}

std::string GrepScriptSource(bool regex, bool multiline) {
  const char* script = !regex ? (multiline ? kBlockSearchScript : kWordSearchScript)
                              : (multiline ? kTextSearchScript : kLineSearchScript);
  return std::string(kCommonScript) + "\n" + script;
}

namespace {
thread_local InterpreterSession* t_session = nullptr;
}  // namespace

InterpreterSession::InterpreterSession() : owner_(t_session == nullptr) {
  if (owner_) {
    life_ = std::make_unique<InterpreterLife>();
    t_session = this;
  }
}

InterpreterSession::~InterpreterSession() {
  if (owner_) {
    t_session = nullptr;
    life_.reset();
  }
}

std::int32_t RunGrepScript(ISearchResult* result, const std::map<std::string, std::string>& args,
                           bool regex, bool multiline) {
  const std::wstring folder = vexa::platform::ProgramFolder();
  const std::wstring archive = vexa::platform::JoinPath(folder, kLibraryArchive);
  InterpreterLife single;  // the life of this search alone, when no session runs
  InterpreterLife& life = t_session != nullptr ? *t_session->life_ : single;
  life.Hold();
  g_interpreterMutex.AssertHeld();
  if (!g_archiveVerified) {
    if (!VerifyArchive(folder, archive)) return kLogSearchFailed;
    g_archiveVerified = true;
  }
  // Unloading the interpreter's library with the plug-in leaks what it keeps
  // for the process; once loaded it stays.
  if (vexa::platform::PinLoadedLibrary("libpython3.11.so.1.0") != 0) {
    VEXA_LOG(Warning, nullptr, L"The interpreter's library could not be kept loaded");
  }
  g_scriptName = GrepScriptName(regex, multiline);
  g_scriptDeadline = CurrentSearchDeadline();
  if (!life.running) {
    if (!StartInterpreter(folder, archive)) {
      if (Py_IsInitialized() != 0 && Py_FinalizeEx() != 0) {
        VEXA_LOG(Error, nullptr, L"Finalising the interpreter reported an error");
      }
      return kLogSearchFailed;
    }
    life.running = true;
    if (!TakeBaseline(life)) {
      ReportPythonError();
      return kLogSearchFailed;
    }
  }
  return RunInInterpreter(life, result, args, regex, multiline);
}

}  // namespace Telemetry
