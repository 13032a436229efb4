// Registry value for GPU scheduling; WMI system facts and the IPMI method call.
#include "platform/win/test_fixture.h"
#include "platform/win/wbem.h"
#include "platform/win/winreg.h"

namespace kxsim {
namespace {

using Registry = SimTest;
using Wmi = SimTest;

// Plants state first, through helpers such as registry_set_dword, wmi_set_class, set_ipmi_handler
// and fail_next, and then expects the ordinary Win32 and COM calls to show it. The query helper
// runs a whole COM session per call, so each lookup makes its own connection. The IPMI test writes
// its session out by hand, because it also needs the class object, a method call and the method's
// result.
const char* kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

// The value is read as 2, set to 1 through the helper and written back to 2 through a key handle.
// Because 1 stood in between, the final 2 can only come from RegSetValueExA.
TEST_F(Registry, HwSchModeDefaultsToTwoAndCanBeWritten) {
  DWORD v = 0, size = sizeof(v), type = 0;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kGraphics, "HwSchMode", RRF_RT_REG_DWORD, &type, &v, &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  registry_set_dword("HKLM\\" + std::string(kGraphics), "HwSchMode", 1);
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGraphics, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  DWORD two = 2;
  ASSERT_EQ(RegSetValueExA(k, "HwSchMode", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  // The root is written in full here but as HKLM above, and the value name is in lower case. Both
  // spellings must reach the same entry, since registry names ignore case.
  EXPECT_EQ(registry_get_dword("HKEY_LOCAL_MACHINE\\" + std::string(kGraphics), "hwschmode"), 2u);

  // Access rights are fixed when a key is opened. This handle may only query, so the write that
  // worked above is now denied.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGraphics, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "HwSchMode", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), ERROR_ACCESS_DENIED);
  BYTE small[2];
  size = sizeof(small);
  // A DWORD needs 4 bytes and small holds 2, so the call reports ERROR_MORE_DATA and puts the
  // needed length, 4, into size.
  EXPECT_EQ(RegQueryValueExA(k, "HwSchMode", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, small, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Nothing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

  // The same key opened without trouble a few lines up, so this denial can only be the planted
  // one.
  fail_next("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGraphics, 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
}

// The server's way: COM up, security, locator, connection, blanket, query,
// one property of every object, everything released.
static HRESULT query(const char16_t* ns, const std::string& cls, const char16_t* prop, std::string* out) {
  // FAILED lets S_FALSE through, the answer when COM is already up on this thread. That answer
  // also has to be balanced by CoUninitialize, whereas a real failure returns with nothing to
  // undo.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  IWbemLocator* loc = nullptr;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<LPVOID*>(&loc));
  // From here on a step runs only while hr is a success. The first failing code is therefore the
  // one returned, and pointers not reached stay null, which the release block relies on.
  IWbemServices* svc = nullptr;
  BSTR n = SysAllocString(ns);
  if (SUCCEEDED(hr)) hr = loc->ConnectServer(n, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &svc);
  SysFreeString(n);
  if (SUCCEEDED(hr))
    hr = CoSetProxyBlanket(svc, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  IEnumWbemClassObject* e = nullptr;
  if (SUCCEEDED(hr)) {
    BSTR lang = SysAllocString(u"WQL");
    BSTR q = SysAllocString(to_u16("SELECT * FROM " + cls).c_str());
    // WBEM_FLAG_RETURN_IMMEDIATELY moves the waiting from this call to Next, and
    // WBEM_FLAG_FORWARD_ONLY allows a single pass over the objects.
    hr = svc->ExecQuery(lang, q, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
    SysFreeString(lang);
    SysFreeString(q);
  }
  while (SUCCEEDED(hr) && e) {
    IWbemClassObject* o = nullptr;
    ULONG got = 0;
    // The count in got ends the loop, not the return code. hr stays as ExecQuery left it, so a
    // class without instances still gives S_OK.
    e->Next(WBEM_INFINITE, 1, &o, &got);
    if (!got) break;
    VARIANT v;
    if (SUCCEEDED(o->Get(prop, 0, &v, nullptr, nullptr))) *out = v.vt == VT_BSTR ? to_u8(v.bstrVal) : "";
    VariantClear(&v);
    o->Release();
  }
  if (e) e->Release();
  if (svc) svc->Release();
  if (loc) loc->Release();
  CoUninitialize();
  return hr;
}

TEST_F(Wmi, SystemFactsComeFromTheMachine) {
  wmi_set_system("Dell Inc.", "PowerEdge R760", "1.0", "2.3.4");
  struct Case {
    const char* cls;
    const char16_t* prop;
    std::string want;
  } cases[] = {{"Win32_ComputerSystem", u"Manufacturer", "Dell Inc."},
               {"Win32_ComputerSystem", u"Model", "PowerEdge R760"},
               {"Win32_ComputerSystemProduct", u"Version", "1.0"},
               {"Win32_BIOS", u"SMBIOSBIOSVersion", "2.3.4"}};
  for (auto& c : cases) {
    std::string v;
    EXPECT_EQ(query(u"ROOT\\CIMV2", c.cls, c.prop, &v), S_OK);  // the second security set-up is refused, harmlessly
    EXPECT_EQ(v, c.want);
  }
  // std::monostate plants a property that exists but has no value. Starting from "old" tells an
  // overwritten text from an untouched one, which the emptied class below depends on.
  wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystem", {{{"Manufacturer", std::monostate{}}}});
  std::string v = "old";
  EXPECT_EQ(query(u"ROOT\\CIMV2", "Win32_ComputerSystem", u"Manufacturer", &v), S_OK);
  EXPECT_EQ(v, "");  // null reads as an empty text
  wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystem", {});
  v = "old";
  EXPECT_EQ(query(u"ROOT\\CIMV2", "Win32_ComputerSystem", u"Manufacturer", &v), S_OK);
  EXPECT_EQ(v, "old");  // no instance leaves the value alone
  EXPECT_EQ(query(u"ROOT\\NOPE", "Win32_BIOS", u"x", &v), WBEM_E_INVALID_NAMESPACE);
  fail_next("ExecQuery", 1, static_cast<uint32_t>(WBEM_E_ACCESS_DENIED));
  EXPECT_EQ(query(u"ROOT\\CIMV2", "Win32_BIOS", u"SMBIOSBIOSVersion", &v), WBEM_E_ACCESS_DENIED);
}

TEST_F(Wmi, IpmiRequestReachesTheHandlerAndItsResponseComesBack) {
  IpmiRequest seen;
  set_ipmi_handler([&](const IpmiRequest& r) {
    seen = r;
    return IpmiResponse{S_OK, 0, {0xAA, 0xBB}};
  });
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  IWbemLocator* loc;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<LPVOID*>(&loc)),
            S_OK);
  IWbemServices* svc;
  BSTR ns = SysAllocString(u"ROOT\\WMI");
  ASSERT_EQ(loc->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &svc), S_OK);
  IWbemClassObject* cls;
  BSTR cn = SysAllocString(u"Microsoft_IPMI");
  ASSERT_EQ(svc->GetObject(cn, 0, nullptr, &cls, nullptr), S_OK);
  IEnumWbemClassObject* e;
  BSTR lang = SysAllocString(u"WQL"), q = SysAllocString(u"SELECT * FROM microsoft_ipmi");
  ASSERT_EQ(svc->ExecQuery(lang, q, WBEM_FLAG_FORWARD_ONLY, nullptr, &e), S_OK);
  IWbemClassObject* inst;
  ULONG got;
  e->Next(WBEM_INFINITE, 1, &inst, &got);
  ASSERT_EQ(got, 1u);
  VARIANT path;
  ASSERT_EQ(inst->Get(u"__RelPath", 0, &path, nullptr, nullptr), S_OK);
  IWbemClassObject *sig, *in;
  // The class object supplies the method's input signature, and SpawnInstance turns that signature
  // into an object whose parameters can be filled in.
  ASSERT_EQ(cls->GetMethod(u"RequestResponse", 0, &sig, nullptr), S_OK);
  ASSERT_EQ(sig->SpawnInstance(0, &in), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = 0x59;
  in->Put(u"Command", 0, &v, CIM_UINT8);
  v.bVal = 0x06;
  in->Put(u"NetworkFunction", 0, &v, CIM_UINT8);
  v.bVal = 0x20;
  in->Put(u"ResponderAddress", 0, &v, CIM_UINT8);
  v.vt = VT_I4;
  v.lVal = 4;
  in->Put(u"RequestDataSize", 0, &v, CIM_UINT32);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  BYTE req[4] = {0x00, 0xDD, 0x02, 0x00};
  for (LONG i = 0; i < 4; ++i) SafeArrayPutElement(v.parray, &i, &req[i]);
  in->Put(u"RequestData", 0, &v, CIM_UINT8 | CIM_FLAG_ARRAY);
  VariantClear(&v);
  IWbemClassObject* out = nullptr;
  BSTR m = SysAllocString(u"RequestResponse");
  ASSERT_EQ(svc->ExecMethod(path.bstrVal, m, 0, nullptr, in, &out, nullptr), S_OK);
  EXPECT_EQ(seen.command, 0x59);
  EXPECT_EQ(seen.netfn, 0x06);
  EXPECT_EQ(seen.responder, 0x20);
  EXPECT_EQ(seen.data, (std::vector<uint8_t>{0x00, 0xDD, 0x02, 0x00}));
  ASSERT_EQ(out->Get(u"ResponseDataSize", 0, &v, nullptr, nullptr), S_OK);
  // The handler gave two data bytes, yet three come back: an upper bound of 2 means indexes 0 to
  // 2, and 0xAA sits at index 1, so one byte precedes the data.
  EXPECT_EQ(v.lVal, 3);
  ASSERT_EQ(out->Get(u"ResponseData", 0, &v, nullptr, nullptr), S_OK);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  LONG ub;
  SafeArrayGetUBound(v.parray, 1, &ub);
  EXPECT_EQ(ub, 2);
  EXPECT_EQ(static_cast<BYTE*>(v.parray->pvData)[1], 0xAA);
  VariantClear(&v);
  for (IUnknown* p : std::initializer_list<IUnknown*>{out, in, sig, inst, e, cls, svc, loc}) p->Release();
  VariantClear(&path);
  for (BSTR b : {ns, cn, lang, q, m}) SysFreeString(b);
  CoUninitialize();

  set_ipmi_handler(nullptr);  // no BMC: no instance
  std::string none = "x";
  EXPECT_EQ(query(u"ROOT\\WMI", "microsoft_ipmi", u"__RelPath", &none), S_OK);
  EXPECT_EQ(none, "x");
}

}  // namespace
}  // namespace kxsim
