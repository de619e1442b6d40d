// The COM state and the WMI objects: locator, services, enumerator, class
// and instance objects.
#include <atomic>
#include <mutex>

#include "model.h"
#include "platform/com.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::wmi {

namespace {

using detail::ClassDef;
using detail::Instance;
using detail::MethodDef;
using detail::Namespace;
using detail::Property;
using detail::SameName;

// g_mutex guards every global below except the two atomic counters, which are read and written
// without it.
vexa::platform::Mutex g_mutex;
// Set by the first successful CoInitializeSecurity; every later call gets kRPC_E_TOO_LATE until
// ResetForTesting clears it.
bool g_securitySet VEXA_GUARDED_BY(g_mutex) = false;
#if VEXA_TEST_HOOKS
// One armed fault per Fault value; `after` is read only by Enumerator::Next, which lets that many
// objects through before failing.
struct InjectedFault {
  bool active = false;
  HRESULT result = 0;
  std::uint32_t after = 0;
};
// Injected and InjectFaultForTesting index this array by the enum's integer value, so each Fault
// value has to be below 8.
InjectedFault g_faults[8] VEXA_GUARDED_BY(g_mutex);  // by Fault
#endif
// Holds the text of the most recent ExecQuery. It is stored before fault injection and parsing, so
// a rejected query is still visible through LastQueryText.
std::string g_lastQuery VEXA_GUARDED_BY(g_mutex);
// Puts on g_recordingObject only. The list is cleared each time a new parameters object is spawned
// from a signature.
std::vector<RecordedPut> g_lastPuts VEXA_GUARDED_BY(g_mutex);
// Compared only by address. The ClassObject destructor nulls it, so a later object allocated at
// the same address is not recorded by mistake.
const void* g_recordingObject VEXA_GUARDED_BY(g_mutex) = nullptr;  // the last spawned input object
// Incremented once per successful ConnectServer; ResetForTesting does not reset it.
std::atomic<std::uint64_t> g_connections{0};
// Net count of live ClassObject, Enumerator, Services and Locator objects, so tests can check that
// everything handed out was released.
std::atomic<std::int64_t> g_liveObjects{0};

// Whether a test injected `fault` (never without test hooks).
bool Injected(Fault fault, HRESULT& result, std::uint32_t* after = nullptr) {
#if VEXA_TEST_HOOKS
  // The lock keeps a concurrent InjectFaultForTesting from being read half-written.
  vexa::platform::MutexLock lock(g_mutex);
  const InjectedFault& f = g_faults[static_cast<int>(fault)];
  // An unarmed slot leaves `result` and `after` untouched.
  if (!f.active) return false;
  result = f.result;
  if (after != nullptr) *after = f.after;
  return true;
#else
  return false;
#endif
}

// COM-side UTF-16 names are converted to UTF-8 before every lookup in this file.
std::string Narrow(const std::u16string& text) { return vexa::platform::Utf16ToUtf8(text); }

// Counts itself while alive.
struct Counted {
  // The copy constructor increments too, so that every destructor decrement is matched.
  Counted() { ++g_liveObjects; }
  Counted(const Counted&) { ++g_liveObjects; }
  ~Counted() { --g_liveObjects; }
};

// A single type plays four roles chosen by Kind: a class from GetObject, a method signature from
// GetMethod, a parameters object spawned from a signature, or an instance from enumeration or
// ExecMethod. Each object owns its own property copies, while def_ points into the namespace.
class ClassObject final : public IWbemClassObject, Counted {
 public:
  enum class Kind { Instance, Class, Signature, Parameters };

  // Holding ns_ keeps the Namespace that def_ points into alive for as long as this object lives.
  ClassObject(Kind kind, std::shared_ptr<const Namespace> ns, const ClassDef* def,
              std::vector<Property> properties)
      : kind_(kind), ns_(std::move(ns)), def_(def), properties_(std::move(properties)) {}

  // The name match is case-insensitive through SameName. The value is copied out, and the flavor
  // is always reported as 0.
  HRESULT Get(const std::u16string& name, std::int32_t, Variant* value, CIMTYPE* type,
              std::int32_t* flavor) override {
    const Property* p = Find(Narrow(name));
    if (p == nullptr) return kWBEM_E_NOT_FOUND;
    if (value != nullptr) *value = p->value;
    if (type != nullptr) *type = p->type;
    if (flavor != nullptr) *flavor = 0;
    return kS_OK;
  }

  // Put only replaces properties that already exist. A non-null value is converted from its plain
  // text to the property's declared CIM type. If TypedValue rejects that text, the result is
  // TYPE_MISMATCH and the old value stays.
  HRESULT Put(const std::u16string& name, std::int32_t, const Variant* value,
              CIMTYPE type) override {
    const std::string n = Narrow(name);
    Property* p = Find(n);
    HRESULT result = kS_OK;
    // The text is computed before the branches, so a failed put is also recorded with the text
    // that was attempted.
    std::string text = value != nullptr ? detail::PlainText(*value) : "";
    if (p == nullptr) {
      result = kWBEM_E_NOT_FOUND;
    } else if (value == nullptr || value->vt == VT_NULL || value->vt == VT_EMPTY) {
      // Clearing to null is not added to put_order_, so ExecMethod's "Seen" list names only typed
      // puts.
      p->value = Variant::Null();
    } else {
      Variant typed;
      if (!detail::TypedValue(p->type, text, typed)) {
        result = kWBEM_E_TYPE_MISMATCH;
      } else {
        p->value = std::move(typed);
        // Putting the same name twice appends it twice.
        put_order_.push_back(p->name);
      }
    }
    // The put is recorded whatever the result, including NOT_FOUND and TYPE_MISMATCH, but only for
    // the object most recently spawned from a signature.
    vexa::platform::MutexLock lock(g_mutex);
    if (g_recordingObject == this) g_lastPuts.push_back({n, text, type, result});
    return result;
  }

  HRESULT GetMethod(const std::u16string& name, std::int32_t, IWbemClassObject** in,
                    IWbemClassObject** out) override {
    // Both outputs are nulled first, so the caller sees null on every failure path.
    if (in != nullptr) *in = nullptr;
    if (out != nullptr) *out = nullptr;
    // Only class objects from GetObject expose methods; instances, signatures and parameters
    // objects get INVALID_PARAMETER.
    if (kind_ != Kind::Class || def_ == nullptr) return kWBEM_E_INVALID_PARAMETER;
    const MethodDef* method = def_->FindMethod(Narrow(name));
    if (method == nullptr) return kWBEM_E_NOT_FOUND;
    // A method without input or output parameters leaves that pointer null and still returns S_OK.
    if (in != nullptr && method->hasInput) *in = Signature(method->input);
    if (out != nullptr && method->hasOutput) *out = Signature(method->output);
    return kS_OK;
  }

  HRESULT SpawnInstance(std::int32_t, IWbemClassObject** out) override {
    if (out == nullptr) return kWBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    HRESULT injected = 0;
    if (Injected(Fault::SpawnInstance, injected)) return injected;
    // The spawned object copies this object's property list, with every value reset to null.
    std::vector<Property> fresh = properties_;
    for (Property& p : fresh) p.value = Variant::Null();
    auto* spawned = new ClassObject(kind_ == Kind::Signature ? Kind::Parameters : Kind::Instance,
                                    ns_, def_, std::move(fresh));
    // Spawning from a signature makes the new object the recorded one and drops earlier puts, so
    // LastPuts reflects only the latest parameters object.
    if (kind_ == Kind::Signature) {
      vexa::platform::MutexLock lock(g_mutex);
      g_recordingObject = spawned;
      g_lastPuts.clear();
    }
    *out = spawned;
    return kS_OK;
  }

  std::vector<std::u16string> PropertyNames() override {
    std::vector<std::u16string> names;
    for (const Property& p : properties_) names.push_back(vexa::platform::Utf8ToUtf16(p.name));
    return names;
  }

  // There is no reference count: the first Release destroys the object, so each pointer handed out
  // must be released exactly once.
  void Release() override { delete this; }

  // ExecMethod reads this to build "Seen" in the order the caller made its puts.
  const std::vector<std::string>& PutOrder() const { return put_order_; }
  const Property* FindConst(const std::string& name) const {
    for (const Property& p : properties_) {
      if (SameName(p.name, name)) return &p;
    }
    return nullptr;
  }

 private:
  // The destructor is private, so destruction has to go through Release.
  ~ClassObject() override {
    vexa::platform::MutexLock lock(g_mutex);
    if (g_recordingObject == this) g_recordingObject = nullptr;
  }
  Property* Find(const std::string& name) {
    for (Property& p : properties_) {
      if (SameName(p.name, name)) return &p;
    }
    return nullptr;
  }
  // Builds a Signature-kind object whose properties are the method's parameters, all null;
  // SpawnInstance on it yields the parameters object callers fill.
  IWbemClassObject* Signature(const std::vector<detail::Parameter>& parameters) {
    std::vector<Property> properties;
    for (const detail::Parameter& parameter : parameters) {
      properties.push_back({parameter.name, parameter.type, Variant::Null()});
    }
    return new ClassObject(Kind::Signature, ns_, def_, std::move(properties));
  }

  Kind kind_;
  std::shared_ptr<const Namespace> ns_;
  const ClassDef* def_;
  std::vector<Property> properties_;
  // Names of successful typed puts, in call order, duplicates kept.
  std::vector<std::string> put_order_;
};

// Runs the query lazily on the first Next, then hands out one object per call, filtered by WHERE
// and projected onto the selected columns.
class Enumerator final : public IEnumWbemClassObject, Counted {
 public:
  Enumerator(std::shared_ptr<const Namespace> ns, detail::Query query)
      : ns_(std::move(ns)), query_(std::move(query)) {}

  HRESULT Next(std::int32_t, std::uint32_t count, IWbemClassObject** out,
               std::uint32_t* returned) override {
    // *returned is zeroed before validation, so the caller reads 0 on every error.
    if (returned != nullptr) *returned = 0;
    // Only one object per call is supported, and both out and returned are required.
    if (out == nullptr || count != 1 || returned == nullptr) return kWBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    // Failures stick: once Start fails, every later Next returns the same error without retrying.
    if (failure_ != kS_OK) return failure_;
    if (!started_) {
      started_ = true;
      failure_ = Start();
      if (failure_ != kS_OK) return failure_;
    }
    HRESULT injected = 0;
    std::uint32_t after = 0;
    // With `after` = 2, the first two delivered objects succeed and every later call returns the
    // injected HRESULT. Instances skipped by WHERE don't count toward delivered_.
    if (Injected(Fault::Next, injected, &after) && delivered_ >= after) return injected;
    while (next_ < instances_.size()) {
      const Instance& instance = instances_[next_++];
      if (query_.where && !detail::Evaluate(*query_.where, instance)) continue;
      std::vector<Property> selected;
      for (const detail::Parameter* column : columns_) {
        bool found = false;
        for (const Property& p : instance) {
          // This comparison is exact and case-sensitive, unlike the SameName lookups used
          // elsewhere.
          if (p.name == column->name) {
            selected.push_back(p);
            found = true;
            break;
          }
        }
        // What an instance does not hold reads as NULL.
        if (!found) selected.push_back({column->name, column->type, Variant::Null()});
      }
      *out = new ClassObject(ClassObject::Kind::Instance, ns_, class_, std::move(selected));
      *returned = 1;
      ++delivered_;
      return kS_OK;
    }
    // The end is signalled by WBEM_S_FALSE, and each call after the end returns it again.
    return kWBEM_S_FALSE;
  }

  void Release() override { delete this; }

 private:
  ~Enumerator() override = default;

  // Semi-synchronous: the class and the names are checked when the first
  // object is asked for.
  HRESULT Start() {
    class_ = ns_->FindClass(query_.className);
    if (class_ == nullptr) return kWBEM_E_INVALID_CLASS;
    // SELECT * takes the whole schema in schema order. A named list keeps query order, and one
    // unknown name fails the whole enumeration with INVALID_QUERY.
    if (query_.all) {
      for (const detail::Parameter& p : class_->schema) columns_.push_back(&p);
    } else {
      for (const std::string& name : query_.columns) {
        const detail::Parameter* p = class_->FindProperty(name);
        if (p == nullptr) return kWBEM_E_INVALID_QUERY;
        columns_.push_back(p);
      }
    }
    // The request names the selected columns plus every property WHERE uses, spelled as in the
    // schema and possibly repeated. The hint passes a top-level integer key equality to enumerate.
    detail::InstanceRequest request;
    request.all = query_.all;
    for (const detail::Parameter* column : columns_) request.properties.push_back(column->name);
    if (query_.where) {
      std::vector<std::string> used;
      detail::ConditionProperties(*query_.where, used);
      for (const std::string& name : used) {
        const detail::Parameter* p = class_->FindProperty(name);
        if (p == nullptr) return kWBEM_E_INVALID_QUERY;
        request.properties.push_back(p->name);
      }
      request.hint = detail::FindKeyHint(*query_.where);
    }
    // A class without an enumerate callback yields no instances, so the first Next returns
    // S_FALSE.
    instances_ = class_->enumerate ? class_->enumerate(request) : std::vector<Instance>{};
    return kS_OK;
  }

  std::shared_ptr<const Namespace> ns_;
  detail::Query query_;
  const ClassDef* class_ = nullptr;
  std::vector<const detail::Parameter*> columns_;
  std::vector<Instance> instances_;
  std::size_t next_ = 0;
  std::uint32_t delivered_ = 0;
  bool started_ = false;
  HRESULT failure_ = kS_OK;
};

class Services final : public IWbemServices, Counted {
 public:
  explicit Services(std::shared_ptr<const Namespace> ns) : ns_(std::move(ns)) {}

  HRESULT ExecQuery(const std::u16string& language, const std::u16string& query, std::int32_t flags,
                    void*, IEnumWbemClassObject** out) override {
    if (out == nullptr) return kWBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    const std::string text = Narrow(query);
    {
      vexa::platform::MutexLock lock(g_mutex);
      // Recorded before the fault and language checks, so even failed calls are visible to tests.
      g_lastQuery = text;
    }
    HRESULT injected = 0;
    if (Injected(Fault::ExecQuery, injected)) return injected;
    // The language name is matched case-insensitively.
    if (!SameName(Narrow(language), "WQL")) return kWBEM_E_INVALID_QUERY_TYPE;
    detail::Query parsed;
    if (!detail::ParseWql(text, parsed)) return kWBEM_E_INVALID_QUERY;
    *out = new Enumerator(ns_, std::move(parsed));
    return kS_OK;
  }

  HRESULT GetObject(const std::u16string& path, std::int32_t, void*, IWbemClassObject** out,
                    void*) override {
    if (out == nullptr) return kWBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    // The path is matched as a bare class name; the returned Class object lists every schema
    // property with a null value.
    const ClassDef* def = ns_->FindClass(Narrow(path));
    if (def == nullptr) return kWBEM_E_NOT_FOUND;
    std::vector<Property> properties;
    for (const detail::Parameter& p : def->schema) {
      properties.push_back({p.name, p.type, Variant::Null()});
    }
    *out = new ClassObject(ClassObject::Kind::Class, ns_, def, std::move(properties));
    return kS_OK;
  }

  HRESULT ExecMethod(const std::u16string& classPath, const std::u16string& methodName,
                     std::int32_t, void*, IWbemClassObject* inParams, IWbemClassObject** out,
                     void*) override {
    if (out != nullptr) *out = nullptr;
    HRESULT injected = 0;
    if (Injected(Fault::ExecMethod, injected)) return injected;
    const ClassDef* def = ns_->FindClass(Narrow(classPath));
    if (def == nullptr) return kWBEM_E_INVALID_CLASS;
    const MethodDef* method = def->FindMethod(Narrow(methodName));
    if (method == nullptr) return kWBEM_E_INVALID_METHOD;
    // Methods marked Fail always return WBEM_E_FAILED, after the fault, class and method checks.
    if (method->action == detail::MethodAction::Fail) return kWBEM_E_FAILED;
    // If no output is declared or `out` is null, the call succeeds with no result object, even for
    // Echo.
    if (!method->hasOutput || out == nullptr) return kS_OK;
    std::vector<Property> results;
    for (const detail::Parameter& p : method->output) {
      results.push_back({p.name, p.type, Variant::Null()});
    }
    // The input is found by dynamic_cast, so a null pointer or any object not created here counts
    // as no input.
    auto* input = dynamic_cast<ClassObject*>(inParams);
    // set only touches properties the method declares as output; other names are ignored silently.
    auto set = [&](const std::string& name, const Variant& value) {
      for (Property& p : results) {
        if (SameName(p.name, name)) p.value = value;
      }
    };
    set("ReturnValue", detail::NumberValue(CIM_UINT32, 0));
    if (method->action == detail::MethodAction::Echo && input != nullptr) {
      std::string seen;
      // Puts of Text, then Count, then Text give "Text,Count,Text".
      for (const std::string& name : input->PutOrder()) seen += (seen.empty() ? "" : ",") + name;
      set("Seen", Variant::Bstr(seen));
      if (const Property* text = input->FindConst("Text")) set("Text", text->value);
      if (const Property* count = input->FindConst("Count")) {
        long double n = 0;
        // A numeric Count becomes the ReturnValue, so Count 7 gives 7; if NumberOf fails, it stays
        // 0.
        if (detail::NumberOf(*count, n)) set("ReturnValue", detail::NumberValue(CIM_UINT32, n));
      }
    }
    *out = new ClassObject(ClassObject::Kind::Instance, ns_, def, std::move(results));
    return kS_OK;
  }

  void Release() override { delete this; }

 private:
  ~Services() override = default;
  std::shared_ptr<const Namespace> ns_;
};

class Locator final : public IWbemLocator, Counted {
 public:
  HRESULT ConnectServer(const std::u16string& resource, const char16_t*, const char16_t*,
                        const char16_t*, std::int32_t, const char16_t*, void*,
                        IWbemServices** out) override {
    if (out == nullptr) return kWBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    HRESULT injected = 0;
    if (Injected(Fault::Connect, injected)) return injected;
    // A null namespace means OpenNamespace did not recognize the resource name.
    std::shared_ptr<const Namespace> ns = detail::OpenNamespace(Narrow(resource));
    if (ns == nullptr) return kWBEM_E_INVALID_NAMESPACE;
    // Counted only after the namespace resolves.
    ++g_connections;
    *out = new Services(std::move(ns));
    return kS_OK;
  }
  void Release() override { delete this; }

 private:
  ~Locator() override = default;
};

}  // namespace

namespace detail {

// With `all` set, every property is wanted; otherwise membership is a case-insensitive match.
bool InstanceRequest::Wants(const std::string& property) const {
  if (all) return true;
  for (const std::string& p : properties) {
    if (SameName(p, property)) return true;
  }
  return false;
}

const Parameter* ClassDef::FindProperty(const std::string& n) const {
  for (const Parameter& p : schema) {
    if (SameName(p.name, n)) return &p;
  }
  return nullptr;
}

const MethodDef* ClassDef::FindMethod(const std::string& n) const {
  for (const MethodDef& m : methods) {
    if (SameName(m.name, n)) return &m;
  }
  return nullptr;
}

const ClassDef* Namespace::FindClass(const std::string& n) const {
  for (const ClassDef& c : classes) {
    if (SameName(c.name, n)) return &c;
  }
  return nullptr;
}

std::shared_ptr<const Namespace> OpenNamespace(const std::string& name) {
  // Only these two names are recognized, matched case-insensitively; the literal holds one
  // backslash.
  if (SameName(name, "root\\CIMV2")) return MachineNamespace();
  if (SameName(name, "root\\vexatest")) return FixtureNamespace();
  return nullptr;
}

}  // namespace detail

HRESULT CoInitializeSecurity(void*, std::int32_t, void*, void*, std::uint32_t, std::uint32_t, void*,
                             std::uint32_t, void*) {
  HRESULT injected = 0;
  // The fault check runs before the lock and before the one-time flag, so an injected failure
  // leaves the flag unset.
  if (Injected(Fault::InitializeSecurity, injected)) return injected;
  vexa::platform::MutexLock lock(g_mutex);
  if (g_securitySet) return kRPC_E_TOO_LATE;
  g_securitySet = true;
  return kS_OK;
}

// The platform's one COM state: the same per-thread count the updater's COM
// calls see.
HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit) {
  return vexa::platform::CoInitializeEx(reserved, coInit);
}

HRESULT CreateWbemLocator(IWbemLocator** out) {
  // INVALIDARG here, unlike the WBEM codes the interface methods return for a null `out`.
  if (out == nullptr) return kE_INVALIDARG;
  *out = nullptr;
  HRESULT injected = 0;
  if (Injected(Fault::Locator, injected)) return injected;
  *out = new Locator();
  return kS_OK;
}

HRESULT CoSetProxyBlanket(IWbemServices* services, std::uint32_t, std::uint32_t, const char16_t*,
                          std::uint32_t, std::uint32_t, void*, std::uint32_t) {
  // Only validates the pointer and the injected fault; no state changes.
  if (services == nullptr) return kE_INVALIDARG;
  HRESULT injected = 0;
  if (Injected(Fault::ProxyBlanket, injected)) return injected;
  return kS_OK;
}

#if VEXA_TEST_HOOKS
void InjectFaultForTesting(Fault fault, HRESULT result, std::uint32_t afterObjects) {
  vexa::platform::MutexLock lock(g_mutex);
  // Re-arming a fault overwrites that slot; afterObjects matters only for Fault::Next.
  g_faults[static_cast<int>(fault)] = {true, result, afterObjects};
}

void ResetForTesting() {
  vexa::platform::MutexLock lock(g_mutex);
  // Clears the faults, the security flag, and the recorded query and puts. The counters and
  // g_recordingObject are left as they are.
  for (InjectedFault& f : g_faults) f = InjectedFault{};
  g_securitySet = false;
  g_lastQuery.clear();
  g_lastPuts.clear();
}
#endif

// Read without the mutex, since both are atomics.
std::uint64_t ConnectionCount() { return g_connections.load(); }
std::int64_t LiveObjectCount() { return g_liveObjects.load(); }

std::string LastQueryText() {
  vexa::platform::MutexLock lock(g_mutex);
  return g_lastQuery;
}

std::vector<RecordedPut> LastPuts() {
  vexa::platform::MutexLock lock(g_mutex);
  return g_lastPuts;
}

}  // namespace vexa::wmi
