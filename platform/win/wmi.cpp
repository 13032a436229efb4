// COM start-up, BSTR, VARIANT and SAFEARRAY, and WMI over the simulated
// machine's classes (with the Microsoft_IPMI method call).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "platform/win/internal.h"
#include "platform/win/wbem.h"

using namespace kxsim;
using namespace kxsim::detail;

namespace {

// Guards g_ns and g_ipmi. It is not recursive, so code that holds it must not call wmi_set_class,
// instances_of or another function that locks it. Readers copy what they need and work on the copy
// after unlocking.
std::mutex g_mu;
struct ClassData {
  std::string name;
  std::vector<WmiInstance> instances;
};
// Namespace, then class. Both keys go through lower(), and ClassData::name keeps the spelling to
// report back.
std::map<std::string, std::map<std::string, ClassData>> g_ns;  // lower-case names
std::function<IpmiResponse(const IpmiRequest&)> g_ipmi;
std::atomic<bool> g_security_set{false};
// Counts the CoInitializeEx calls of this thread that CoUninitialize has not yet matched. One
// thread's start-up does not count for another.
thread_local int t_com = 0;

constexpr const char* kIpmiClass = "Microsoft_IPMI";
// The value contains doubled backslashes inside the quotes, as WMI object paths require. The
// InstanceName property has them single.
constexpr const char* kIpmiPath = "Microsoft_IPMI.InstanceName=\"Root\\\\SYSTEM\\\\0001_0\"";

// The caller must hold g_mu. The two built-in namespaces exist even with no class set; others
// exist from the first wmi_set_class until reset_wmi.
bool ns_exists_locked(const std::string& ns) {
  auto l = lower(ns);
  return l == "root\\cimv2" || l == "root\\wmi" || g_ns.count(l);
}

// Supplies reference counting for an object with a single COM interface T. A new object starts
// with one reference, so it can go straight into an out parameter, and the receiver owes one
// Release.
template <class T>
struct ComObject : T {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID, void** out) override {
    if (!out) return E_POINTER;
    *out = this;
    this->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The count is kept in a local because the object, refs included, is gone after the delete.
    ULONG r = --refs;
    if (r == 0) delete this;
    return r;
  }
};

// Asks fault whether this call is to fail and turns its code into an HRESULT. Otherwise it gives
// S_OK, which is 0, so the callers' "if (HRESULT hr = ...)" falls through to the normal path.
HRESULT com_fault(const char* fn, const std::string& arg = "") {
  uint32_t e;
  return fault(fn, arg, &e) ? static_cast<HRESULT>(e) : S_OK;
}

// Overwrites out without freeing what it held. Strings and arrays are fresh allocations that the
// receiver releases with VariantClear. type may be null.
void to_variant(const WmiValue& v, VARIANT* out, CIMTYPE* type) {
  VariantInit(out);
  if (std::holds_alternative<std::monostate>(v)) {
    out->vt = VT_NULL;
    if (type) *type = CIM_STRING;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(to_u16(*s).c_str());
    if (type) *type = CIM_STRING;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    // 2147483647 still fits and becomes VT_I4; 2147483648 goes out as the text "2147483648" and is
    // reported as CIM_STRING.
    if (*i >= INT32_MIN && *i <= INT32_MAX) {
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(*i);
      if (type) *type = CIM_SINT32;
    } else {  // WMI hands 64-bit integers over as text
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocString(to_u16(std::to_string(*i)).c_str());
      if (type) *type = CIM_STRING;
    }
  } else {
    auto& b = std::get<std::vector<uint8_t>>(v);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(out->parray->pvData, b.data(), b.size());
    if (type) *type = CIM_UINT8 | CIM_FLAG_ARRAY;
  }
}
// The way back from to_variant, though not an exact inverse: a 64-bit number that went out as text
// returns as a string. A null pointer and types not listed become the null value.
WmiValue from_variant(const VARIANT* v) {
  if (!v) return std::monostate{};
  switch (v->vt) {
    // A null BSTR stands for the empty string by COM convention, so it does not become the null
    // value.
    case VT_BSTR: return to_u8(v->bstrVal ? v->bstrVal : u"");
    case VT_UI1: return int64_t{v->bVal};
    case VT_I2: return int64_t{v->iVal};
    case VT_UI2: return int64_t{v->uiVal};
    case VT_I4:
    case VT_INT: return int64_t{v->lVal};
    case VT_UI4:
    case VT_UINT: return int64_t{v->ulVal};
    case VT_I8: return static_cast<int64_t>(v->llVal);
    // Values above INT64_MAX turn negative: 0xFFFFFFFFFFFFFFFF becomes -1.
    case VT_UI8: return static_cast<int64_t>(v->ullVal);
    // COM's true is -1; it is stored as 1.
    case VT_BOOL: return int64_t{v->boolVal ? 1 : 0};
    case VT_ARRAY | VT_UI1: {
      std::vector<uint8_t> b;
      if (v->parray) {
        auto* p = static_cast<uint8_t*>(v->parray->pvData);
        b.assign(p, p + v->parray->rgsabound[0].cElements);
      }
      return b;
    }
    default: return std::monostate{};
  }
}

// Serves as class, instance and method-parameter record alike. props is keyed by lower-case name,
// so writes go through set, which keeps names in step with it.
struct ClassObject : ComObject<IWbemClassObject> {
  std::string cls;
  bool is_class = false;
  WmiInstance props;
  std::map<std::string, std::string> names;  // lower-case -> as given
  void set(const std::string& name, WmiValue v) {
    props[lower(name)] = std::move(v);
    names[lower(name)] = name;
  }
  // A property that exists with a null value gives S_OK and VT_NULL; WBEM_E_NOT_FOUND means that
  // the name itself is unknown. type is written together with value, so a null value pointer
  // leaves it untouched.
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    std::string n = u8_of(name);
    if (HRESULT hr = com_fault("Get", n)) return hr;
    auto it = props.find(lower(n));
    if (it == props.end()) return WBEM_E_NOT_FOUND;
    if (value) to_variant(it->second, value, type);
    if (flavor) *flavor = 0;
    return S_OK;
  }
  // Adds the property when the name is new. The stored type follows from the VARIANT, not from the
  // CIMTYPE argument.
  HRESULT Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
    std::string n = u8_of(name);
    if (HRESULT hr = com_fault("Put", n)) return hr;
    set(n, from_variant(value));
    return S_OK;
  }
  // Either signature pointer may be null when the caller does not want that half. The input
  // signature is what a caller spawns, fills with Put and passes to ExecMethod.
  HRESULT GetMethod(LPCWSTR name, LONG, IWbemClassObject** in_sig, IWbemClassObject** out_sig) override {
    std::string n = u8_of(name);
    if (HRESULT hr = com_fault("GetMethod", n)) return hr;
    if (!iequals(cls, kIpmiClass) || !iequals(n, "RequestResponse")) return WBEM_E_NOT_FOUND;
    if (in_sig) {
      auto* s = new ClassObject;
      s->cls = "__PARAMETERS";
      s->is_class = true;
      // The parameters start as nulls, so they can be read before they are set. ExecMethod reads a
      // numeric one left null as 0.
      for (auto* p : {"Command", "Lun", "NetworkFunction", "RequestData", "RequestDataSize", "ResponderAddress"})
        s->set(p, std::monostate{});
      *in_sig = s;
    }
    if (out_sig) {
      auto* s = new ClassObject;
      s->cls = "__PARAMETERS";
      s->is_class = true;
      for (auto* p : {"CompletionCode", "ResponseData", "ResponseDataSize"}) s->set(p, std::monostate{});
      *out_sig = s;
    }
    return S_OK;
  }
  // Copies the properties, so a later Put on the instance does not change the object it came from.
  HRESULT SpawnInstance(LONG, IWbemClassObject** inst) override {
    if (HRESULT hr = com_fault("SpawnInstance", cls)) return hr;
    if (!inst) return E_POINTER;
    auto* o = new ClassObject;
    o->cls = cls;
    o->props = props;
    o->names = names;
    *inst = o;
    return S_OK;
  }
};

struct Enumerator : ComObject<IEnumWbemClassObject> {
  std::string cls;
  std::vector<WmiInstance> items;
  size_t next = 0;
  // Hands out at most count objects and does not wait. With three items and count 2 the calls
  // return 2 with WBEM_S_NO_ERROR, then 1 with WBEM_S_FALSE, then 0 with WBEM_S_FALSE, so a caller
  // has to handle the returned objects before stopping on WBEM_S_FALSE.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** objs, ULONG* returned) override {
    if (HRESULT hr = com_fault("Next", cls)) return hr;
    if (!objs || !returned) return E_POINTER;
    ULONG n = 0;
    while (n < count && next < items.size()) {
      auto* o = new ClassObject;
      o->cls = cls;
      // Properties are copied, so items stays whole and Reset can run through it again.
      for (auto& [k, v] : items[next++]) o->set(k, v);
      objs[n++] = o;
    }
    *returned = n;
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }
  HRESULT Reset() override {
    next = 0;
    return S_OK;
  }
};

// No value means that the class is unknown; an empty vector means that it exists without
// instances. name receives the stored spelling and is set only on success. The result is a copy,
// so later changes to the store do not reach enumerators in use.
std::optional<std::vector<WmiInstance>> instances_of(const std::string& ns, const std::string& cls,
                                                     std::string* name) {
  std::lock_guard lk(g_mu);
  // Tested before g_ns, so a class stored under this name in root\wmi is not looked at. Without a
  // handler the class still exists but has no instance.
  if (iequals(ns, "root\\wmi") && iequals(cls, kIpmiClass)) {
    *name = kIpmiClass;
    std::vector<WmiInstance> v;
    if (g_ipmi) v.push_back({{"__RelPath", std::string(kIpmiPath)}, {"InstanceName", std::string("Root\\SYSTEM\\0001_0")}});
    return v;
  }
  auto n = g_ns.find(lower(ns));
  if (n == g_ns.end()) return std::nullopt;
  auto c = n->second.find(lower(cls));
  if (c == n->second.end()) return std::nullopt;
  *name = c->second.name;
  return c->second.instances;
}

struct Services : ComObject<IWbemServices> {
  std::string ns;
  // A known class without instances still gives an enumerator; the shortage shows at its first
  // Next.
  HRESULT enumerate(const std::string& cls, IEnumWbemClassObject** out) {
    if (!out) return E_POINTER;
    std::string name;
    auto items = instances_of(ns, cls, &name);
    if (!items) return WBEM_E_INVALID_CLASS;
    auto* e = new Enumerator;
    e->cls = name;
    e->items = std::move(*items);
    *out = e;
    return S_OK;
  }
  HRESULT ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*, IEnumWbemClassObject** out) override {
    std::string q = u8_of(query);
    if (HRESULT hr = com_fault("ExecQuery", q)) return hr;
    if (!iequals(u8_of(language), "WQL")) return static_cast<HRESULT>(0x80041018u);  // WBEM_E_INVALID_QUERY_TYPE
    // Accepts "select * from Class" in either case and nothing more. "SELECT * FROM Win32_BIOS"
    // yields Win32_BIOS, while a where clause or a column list ends in WBEM_E_INVALID_QUERY.
    static const std::regex select(R"(^\s*select\s+\*\s+from\s+([A-Za-z0-9_]+)\s*$)", std::regex::icase);
    std::smatch m;
    if (!std::regex_match(q, m, select)) return WBEM_E_INVALID_QUERY;
    return enumerate(m[1].str(), out);
  }
  HRESULT CreateInstanceEnum(const BSTR cls, LONG, IWbemContext*, IEnumWbemClassObject** out) override {
    std::string c = u8_of(cls);
    if (HRESULT hr = com_fault("CreateInstanceEnum", c)) return hr;
    return enumerate(c, out);
  }
  // The whole path is taken as a class name, so the path of an instance is not found. The object
  // has no properties; it serves for GetMethod and SpawnInstance.
  HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** out, IWbemCallResult**) override {
    std::string p = u8_of(path);
    if (HRESULT hr = com_fault("GetObject", p)) return hr;
    if (!out) return E_POINTER;
    std::string name;
    if (!instances_of(ns, p, &name)) return WBEM_E_NOT_FOUND;
    auto* o = new ClassObject;
    o->cls = name;
    o->is_class = true;
    *out = o;
    return S_OK;
  }
  // Turns the parameter object into an IpmiRequest, runs the handler and packs its answer into a
  // new parameter object. When the handler fails, its HRESULT is returned and out stays untouched.
  HRESULT ExecMethod(const BSTR object_path, const BSTR method, LONG, IWbemContext*, IWbemClassObject* in,
                     IWbemClassObject** out, IWbemCallResult**) override {
    std::string p = u8_of(object_path), m = u8_of(method);
    if (HRESULT hr = com_fault("ExecMethod", m)) return hr;
    // A prefix test, so the bare class name and the full instance path are both accepted.
    if (!iequals(ns, "root\\wmi") || !istarts_with(p, kIpmiClass)) return WBEM_E_INVALID_METHOD;
    if (!iequals(m, "RequestResponse")) return WBEM_E_INVALID_METHOD;
    std::function<IpmiResponse(const IpmiRequest&)> fn;
    {
      std::lock_guard lk(g_mu);
      // Copied under the lock and called outside it, because a handler that calls set_ipmi_handler
      // or a WMI query would otherwise lock g_mu twice.
      fn = g_ipmi;
    }
    if (!fn) return WBEM_E_NOT_FOUND;
    // Gives null for a null argument as well as for an object of another implementation; both end
    // in WBEM_E_INVALID_PARAMETER.
    auto* args = dynamic_cast<ClassObject*>(in);
    if (!args) return WBEM_E_INVALID_PARAMETER;
    // A missing, null or non-integer parameter reads as 0. The casts below keep the low eight
    // bits, so 0x120 would become 0x20.
    auto num = [&](const char* k) -> int64_t {
      auto it = args->props.find(lower(k));
      auto* v = it == args->props.end() ? nullptr : std::get_if<int64_t>(&it->second);
      return v ? *v : 0;
    };
    IpmiRequest req;
    req.command = static_cast<uint8_t>(num("Command"));
    req.netfn = static_cast<uint8_t>(num("NetworkFunction"));
    req.lun = static_cast<uint8_t>(num("Lun"));
    req.responder = static_cast<uint8_t>(num("ResponderAddress"));
    if (auto it = args->props.find("requestdata"); it != args->props.end())
      if (auto* b = std::get_if<std::vector<uint8_t>>(&it->second)) req.data = *b;
    // Cuts the data to RequestDataSize but does not pad it: 8 bytes with size 3 leave 3, with size
    // 20 they stay 8. A negative or missing size leaves none, so a caller must set it along with
    // RequestData.
    req.data.resize(std::min<size_t>(req.data.size(), static_cast<size_t>(std::max<int64_t>(0, num("RequestDataSize")))));
    IpmiResponse res = fn(req);
    if (FAILED(res.hr)) return res.hr;
    if (out) {
      auto* o = new ClassObject;
      o->cls = "__PARAMETERS";
      // ResponseData begins with the completion code, and the size counts it: code 0 with data 01
      // 02 gives 00 01 02 and size 3.
      std::vector<uint8_t> data{res.completion_code};
      data.insert(data.end(), res.data.begin(), res.data.end());
      o->set("CompletionCode", int64_t{res.completion_code});
      o->set("ResponseDataSize", static_cast<int64_t>(data.size()));
      o->set("ResponseData", data);
      *out = o;
    }
    return S_OK;
  }
};

struct Locator : ComObject<IWbemLocator> {
  // The user, password, locale and authority arguments play no part. The namespace is kept as
  // given, since instances_of ignores case.
  HRESULT ConnectServer(const BSTR ns, const BSTR, const BSTR, const BSTR, LONG, const BSTR, IWbemContext*,
                        IWbemServices** out) override {
    std::string n = u8_of(ns);
    if (HRESULT hr = com_fault("ConnectServer", n)) return hr;
    if (!out) return E_POINTER;
    {
      std::lock_guard lk(g_mu);
      if (!ns_exists_locked(n)) return WBEM_E_INVALID_NAMESPACE;
    }
    auto* s = new Services;
    s->ns = n;
    *out = s;
    return S_OK;
  }
};

}  // namespace

// ---- kxsim control ----------------------------------------------------------------------
namespace kxsim {
// Replaces the class with its former instances, or creates it along with its namespace.
void wmi_set_class(const std::string& ns, const std::string& cls, std::vector<WmiInstance> instances) {
  std::lock_guard lk(g_mu);
  g_ns[lower(ns)][lower(cls)] = ClassData{cls, std::move(instances)};
}
// The namespace stays even when its last class goes, so ConnectServer still succeeds and a query
// gets WBEM_E_INVALID_CLASS.
void wmi_remove_class(const std::string& ns, const std::string& cls) {
  std::lock_guard lk(g_mu);
  if (auto n = g_ns.find(lower(ns)); n != g_ns.end()) n->second.erase(lower(cls));
}
// Takes no lock itself, since each wmi_set_class call locks g_mu. The three classes are replaced
// whole, so properties set on them before are lost.
void wmi_set_system(const std::string& maker, const std::string& model, const std::string& product_version,
                    const std::string& bios_version) {
  wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystem", {{{"Manufacturer", maker}, {"Model", model}, {"Name", std::string("KOVEXSIM")}}});
  wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystemProduct", {{{"Version", product_version}}});
  wmi_set_class("ROOT\\CIMV2", "Win32_BIOS", {{{"SMBIOSBIOSVersion", bios_version}}});
}
void set_ipmi_handler(std::function<IpmiResponse(const IpmiRequest&)> fn) {
  std::lock_guard lk(g_mu);
  g_ipmi = std::move(fn);
}
namespace detail {
// Leaves the t_com counts alone, so threads still have to balance their own CoInitializeEx calls.
void reset_wmi() {
  std::lock_guard lk(g_mu);
  g_ns.clear();
  g_ipmi = nullptr;
  g_security_set = false;
}
}  // namespace detail
}  // namespace kxsim

// ---- COM ----------------------------------------------------------------------------------
HRESULT CoInitializeEx(LPVOID, DWORD) {
  if (HRESULT hr = com_fault("CoInitializeEx")) return hr;
  // A repeated call on the thread gives S_FALSE, which is a success and counts too: it needs its
  // own CoUninitialize.
  return t_com++ ? S_FALSE : S_OK;
}
void CoUninitialize() {
  // A surplus call is ignored, so the count does not go below 0 and hide a later CoInitializeEx.
  if (t_com > 0) --t_com;
}
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  if (HRESULT hr = com_fault("CoInitializeSecurity")) return hr;
  if (t_com == 0) return CO_E_NOTINITIALIZED;
  // Works once for the process, not once per thread; later calls get RPC_E_TOO_LATE until
  // reset_wmi. The check above comes first so that a call without COM start-up does not use up
  // that one success.
  return g_security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}
// Makes the locator from which a WMI session starts; ConnectServer then leads to the services
// object. From the null check on, out is null whenever the call fails.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID, LPVOID* out) {
  if (HRESULT hr = com_fault("CoCreateInstance")) return hr;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (t_com == 0) return CO_E_NOTINITIALIZED;
  if (clsid != CLSID_WbemLocator) return REGDB_E_CLASSNOTREG;
  *out = static_cast<IWbemLocator*>(new Locator);
  return S_OK;
}
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  if (HRESULT hr = com_fault("CoSetProxyBlanket")) return hr;
  return proxy ? S_OK : E_INVALIDARG;
}

// Lays out a 4-byte length in bytes, the characters and a terminator, and returns a pointer to the
// characters. "abc" takes 4 + 8 = 12 bytes with 6 in the prefix. A null s gives len zero
// characters.
BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  auto* p = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (len + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  *p = len * sizeof(OLECHAR);
  auto* b = reinterpret_cast<OLECHAR*>(p + 1);
  if (s) std::memcpy(b, s, len * sizeof(OLECHAR));
  else std::memset(b, 0, len * sizeof(OLECHAR));
  b[len] = 0;
  return b;
}
// Measures up to the first zero character, so text with zeros inside needs SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* s) {
  return s ? SysAllocStringLen(s, static_cast<UINT>(std::char_traits<char16_t>::length(s))) : nullptr;
}
void SysFreeString(BSTR s) {
  // The block begins at the length prefix, four bytes before the text; passing the text pointer
  // itself to free would corrupt the heap.
  if (s) std::free(reinterpret_cast<uint32_t*>(s) - 1);
}
UINT SysStringLen(BSTR s) { return s ? reinterpret_cast<uint32_t*>(s)[-1] / sizeof(OLECHAR) : 0; }

// Bytes per element; 0 marks a type for which SafeArrayCreateVector returns null.
static ULONG element_size(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: return 4;
    case VT_I8:
    case VT_UI8: return 8;
    case VT_BSTR: return sizeof(BSTR);
    default: return 0;
  }
}
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count) {
  ULONG es = element_size(vt);
  if (!es) return nullptr;
  auto* a = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  a->cDims = 1;
  a->fFeatures = vt;  // keeps the element type for destruction
  a->cbElements = es;
  a->rgsabound[0] = {count, lbound};
  // A count of 0 still gets room for one element. The zeroed memory makes new BSTR slots null,
  // which SafeArrayPutElement and SafeArrayDestroy rely on when they free them.
  a->pvData = std::calloc(count ? count : 1, es);
  return a;
}
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (dims != 1 || !bounds) return nullptr;
  return SafeArrayCreateVector(vt, bounds[0].lLbound, bounds[0].cElements);
}
// Frees the strings that BSTR slots own before the slots themselves. Pointers from
// SafeArrayAccessData are dead afterwards.
HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  if (a->fFeatures == VT_BSTR)
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) SysFreeString(static_cast<BSTR*>(a->pvData)[i]);
  std::free(a->pvData);
  std::free(a);
  return S_OK;
}
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}
HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  // Refuses an unlock without a matching SafeArrayAccessData, which would wrap the unsigned count.
  if (!a || a->cLocks == 0) return E_INVALIDARG;
  --a->cLocks;
  return S_OK;
}
HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* lb) {
  if (!a || dim != 1 || !lb) return E_INVALIDARG;
  *lb = a->rgsabound[0].lLbound;
  return S_OK;
}
// The bound is inclusive: three elements from 0 give 2, and an empty array gives -1, so a loop
// from lower to upper bound runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* ub) {
  if (!a || dim != 1 || !ub) return E_INVALIDARG;
  *ub = a->rgsabound[0].lLbound + static_cast<LONG>(a->rgsabound[0].cElements) - 1;
  return S_OK;
}
// Address of an element, or null when the index is outside the bounds. With lower bound 5 and
// 4-byte elements, index 7 lies at byte 8.
static void* element(SAFEARRAY* a, LONG* index) {
  if (!a || !index) return nullptr;
  LONG i = *index - a->rgsabound[0].lLbound;
  // The sign is tested before the cast, which would turn a negative position into a large unsigned
  // one.
  if (i < 0 || static_cast<ULONG>(i) >= a->rgsabound[0].cElements) return nullptr;
  return static_cast<BYTE*>(a->pvData) + static_cast<size_t>(i) * a->cbElements;
}
// For BSTR arrays value is the string itself, of which the array stores its own copy after freeing
// the old one. For other types value points to the element's bytes.
HRESULT SafeArrayPutElement(SAFEARRAY* a, LONG* index, void* value) {
  void* e = element(a, index);
  if (!e || !value) return static_cast<HRESULT>(0x8002000Bu);  // DISP_E_BADINDEX
  if (a->fFeatures == VT_BSTR) {
    SysFreeString(*static_cast<BSTR*>(e));
    *static_cast<BSTR*>(e) = SysAllocString(static_cast<const OLECHAR*>(value));
  } else {
    std::memcpy(e, value, a->cbElements);
  }
  return S_OK;
}
// For BSTR arrays value points to a BSTR variable that receives a new copy, which the caller
// frees.
HRESULT SafeArrayGetElement(SAFEARRAY* a, LONG* index, void* value) {
  void* e = element(a, index);
  if (!e || !value) return static_cast<HRESULT>(0x8002000Bu);
  if (a->fFeatures == VT_BSTR) *static_cast<BSTR*>(value) = SysAllocString(*static_cast<BSTR*>(e));
  else std::memcpy(value, e, a->cbElements);
  return S_OK;
}
// Does not release earlier contents, so it is for fresh storage; VariantClear is the call for a
// VARIANT in use.
void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}
// Needs an initialized VARIANT, because vt decides what is freed. Ending with VariantInit leaves
// VT_EMPTY, so a second call frees nothing.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  else if (v->vt & VT_ARRAY) SafeArrayDestroy(v->parray);
  VariantInit(v);
  return S_OK;
}
