/*
 * Answers questions about the system by running a WMI query and reading one property from the
 * results. get_sysinfo maps a fact name to a class and property, wmi_query_property brings COM up
 * and runs the query, and wmi_connect supplies the locator and service objects. COM must be
 * initialised on the thread, then process security set, before connecting. The one piece of shared
 * state is the flag, guarded by a mutex, that records the security set-up.
 */
#include "server/os/wmi.h"

#include <mutex>

#include "server/os/os_text.h"
#include "spdlog/spdlog.h"

namespace {

// COM accepts the process's security set-up once; later calls are refused
// (RPC_E_TOO_LATE). It is made once here, and a refusal because it is
// already in place counts as done.
std::mutex security_mutex;
bool security_set = false;

// On any other failure the flag stays false, so the next query tries again.
HRESULT ensure_com_security() {
  std::lock_guard<std::mutex> lock(security_mutex);
  if (security_set) return S_OK;
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (SUCCEEDED(hr) || hr == RPC_E_TOO_LATE) {
    security_set = true;
    return S_OK;
  }
  return hr;
}

// Owns a BSTR for the length of a scope, as the WMI calls take BSTR arguments and not plain
// pointers. Copying one would free the string twice.
struct Bstr {
  BSTR s;
  explicit Bstr(const std::u16string& text) : s(SysAllocString(text.c_str())) {}
  ~Bstr() { SysFreeString(s); }
};

}  // namespace

// Expects COM to be initialised already. On success the caller owns both objects and the COM
// initialisation; on failure both pointers are null and COM has been uninitialised, so the caller
// must not do it again.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const std::u16string& ns) {
  *locator = nullptr;
  *services = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(locator));
  if (FAILED(hr)) {
    spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}",
                  static_cast<uint32_t>(hr));
    CoUninitialize();
    return -1;
  }
  Bstr bns(ns);
  hr = (*locator)->ConnectServer(bns.s, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
  if (FAILED(hr)) {
    spdlog::error("Could not connect. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    (*locator)->Release();
    *locator = nullptr;
    CoUninitialize();
    return -1;
  }
  // WMI calls run under the caller's identity, so the proxy must be allowed to impersonate before
  // the first query is sent.
  hr = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    (*services)->Release();
    (*locator)->Release();
    *services = nullptr;
    *locator = nullptr;
    CoUninitialize();
    return -1;
  }
  return 0;
}

int wmi_query_property(const std::u16string& ns, const std::u16string& property,
                       const std::string& cls, std::string& value) {
  // A thread already in a single-threaded apartment gets RPC_E_CHANGED_MODE, which counts as a
  // failure here. No CoUninitialize follows, because a failed initialisation must not be balanced.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}",
                  static_cast<uint32_t>(hr));
    return -1;
  }
  hr = ensure_com_security();
  if (FAILED(hr)) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", static_cast<uint32_t>(hr));
    CoUninitialize();
    return -1;
  }
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  // Returns without cleaning up, since wmi_connect has already released its objects and
  // uninitialised COM.
  if (wmi_connect(&locator, &services, ns) != 0) return -1;

  Bstr language(u"WQL");
  Bstr query(to_wstring("SELECT * FROM " + cls));
  IEnumWbemClassObject* objects = nullptr;
  // The call returns before the results are ready; the waiting happens in Next below. A
  // forward-only enumerator can be read just once.
  hr = services->ExecQuery(language.s, query.s, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, &objects);
  if (FAILED(hr)) {
    spdlog::error("Query for {} failed. Error code = 0x{:x}", cls, static_cast<uint32_t>(hr));
    services->Release();
    locator->Release();
    CoUninitialize();
    return -1;
  }
  for (;;) {
    IWbemClassObject* obj = nullptr;
    ULONG returned = 0;
    objects->Next(WBEM_INFINITE, 1, &obj, &returned);
    // Next waits without limit, so an empty return means the end of the results or an error; both
    // finish the loop.
    if (returned == 0 || obj == nullptr) break;
    VARIANT v;
    VariantInit(&v);
    // If the property cannot be read, value keeps what it had, from the caller or from an earlier
    // instance.
    if (SUCCEEDED(obj->Get(property.c_str(), 0, &v, nullptr, nullptr))) {
      // A value that is not a string (null included) reads as empty.
      value = (v.vt == VT_BSTR && v.bstrVal != nullptr)
                  ? to_string(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)))
                  : std::string();
    }
    // Frees the string held by the variant, which is why the text is copied out first.
    VariantClear(&v);
    obj->Release();
  }
  services->Release();
  locator->Release();
  objects->Release();
  // Comes after the releases, as COM objects must not be used once COM is down on the thread.
  CoUninitialize();
  return 0;
}

// Names are compared exactly, so "SYS_VENDOR" matches no branch and is looked up as a property of
// Win32_ComputerSystem.
int get_sysinfo(std::string& value, std::string_view name) {
  std::string cls = "Win32_ComputerSystem";
  std::string property(name);
  if (name == "sys_vendor") {
    property = "Manufacturer";
  } else if (name == "product_name") {
    property = "Model";
  } else if (name == "product_version") {
    cls = "Win32_ComputerSystemProduct";
    property = "Version";
  } else if (name == "bios_version") {
    cls = "Win32_BIOS";
    property = "SMBIOSBIOSVersion";
  }
  if (wmi_query_property(u"ROOT\\CIMV2", to_wstring(property), cls, value) != 0) {
    spdlog::error("Failed to get sysinfo {} error: {}", name, GetLastError());
    return -1;
  }
  return 0;
}
