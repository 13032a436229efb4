#pragma once
// COM and WMI, as much as the server uses: COM start-up and security, the
// WMI locator, WQL "SELECT * FROM <class>" queries, property reads, and
// method calls (the Microsoft_IPMI class's RequestResponse in ROOT\WMI).
// Classes, instances and the IPMI responder come from the simulated machine
// (kxsim::wmi_set_class, kxsim::set_ipmi_handler). The interfaces are plain
// C++ abstract classes with the Windows method names and arguments.
#include "platform/win/win32.h"

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define RPC_E_TOO_LATE static_cast<HRESULT>(0x80010119u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define WBEM_S_NO_ERROR static_cast<HRESULT>(0)
#define WBEM_S_FALSE static_cast<HRESULT>(1)
#define WBEM_S_TIMEDOUT static_cast<HRESULT>(0x40004)
#define WBEM_E_FAILED static_cast<HRESULT>(0x80041001u)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002u)
#define WBEM_E_ACCESS_DENIED static_cast<HRESULT>(0x80041003u)
#define WBEM_E_PROVIDER_FAILURE static_cast<HRESULT>(0x80041004u)
#define WBEM_E_TYPE_MISMATCH static_cast<HRESULT>(0x80041005u)
#define WBEM_E_OUT_OF_MEMORY static_cast<HRESULT>(0x80041006u)
#define WBEM_E_INVALID_CONTEXT static_cast<HRESULT>(0x80041007u)
#define WBEM_E_INVALID_PARAMETER static_cast<HRESULT>(0x80041008u)
#define WBEM_E_NOT_AVAILABLE static_cast<HRESULT>(0x80041009u)
#define WBEM_E_CRITICAL_ERROR static_cast<HRESULT>(0x8004100Au)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100Eu)
#define WBEM_E_INVALID_CLASS static_cast<HRESULT>(0x80041010u)
#define WBEM_E_INVALID_QUERY static_cast<HRESULT>(0x80041017u)
#define WBEM_E_INVALID_METHOD static_cast<HRESULT>(0x8004102Eu)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define CLSCTX_INPROC_SERVER 0x1u
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHZ_NONE 0u
#define EOAC_NONE 0u
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_INFINITE (-1)

using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using VARTYPE = USHORT;
using VARIANT_BOOL = int16_t;
using CIMTYPE = LONG;
using PSECURITY_DESCRIPTOR = void*;
#define VARIANT_TRUE static_cast<VARIANT_BOOL>(-1)
#define VARIANT_FALSE static_cast<VARIANT_BOOL>(0)

#define VT_EMPTY 0u
#define VT_NULL 1u
#define VT_I2 2u
#define VT_I4 3u
#define VT_BSTR 8u
#define VT_BOOL 11u
#define VT_UI1 17u
#define VT_UI2 18u
#define VT_UI4 19u
#define VT_I8 20u
#define VT_UI8 21u
#define VT_INT 22u
#define VT_UINT 23u
#define VT_ARRAY 0x2000u
#define CIM_SINT32 3
#define CIM_STRING 8
#define CIM_UINT8 17
#define CIM_UINT32 19
#define CIM_FLAG_ARRAY 0x2000

// Length-prefixed UTF-16 strings; NULL is the empty string.
BSTR SysAllocString(const OLECHAR* s);
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
// One-dimensional arrays of VT_UI1, VT_I4, VT_UI4 (the kinds WMI calls need).
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count);
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* ubound);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* index, void* value);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* index, void* value);

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    int16_t iVal;
    VARIANT_BOOL boolVal;
    ULONGLONG ullVal;
    ULONG ulVal;
    USHORT uiVal;
    INT intVal;
    UINT uintVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};
void VariantInit(VARIANT* v);
// Frees a BSTR or array the variant owns and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
struct IWbemContext : IUnknown {};
struct IWbemCallResult : IUnknown {};

struct IWbemClassObject : IUnknown {
  // A property that exists but holds no value gives VT_NULL.
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
  virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  // On a class object: the input and output parameter signatures of a method.
  virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_sig, IWbemClassObject** out_sig) = 0;
  virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;
};
struct IEnumWbemClassObject : IUnknown {
  // WBEM_S_FALSE with *returned < count at the end.
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
  virtual HRESULT Reset() = 0;
};
struct IWbemServices : IUnknown {
  virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* ctx,
                            IEnumWbemClassObject** out) = 0;
  virtual HRESULT CreateInstanceEnum(const BSTR cls, LONG flags, IWbemContext* ctx, IEnumWbemClassObject** out) = 0;
  virtual HRESULT GetObject(const BSTR path, LONG flags, IWbemContext* ctx, IWbemClassObject** out,
                            IWbemCallResult** result) = 0;
  virtual HRESULT ExecMethod(const BSTR object_path, const BSTR method, LONG flags, IWbemContext* ctx,
                             IWbemClassObject* in_params, IWbemClassObject** out_params,
                             IWbemCallResult** result) = 0;
};
struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(const BSTR ns, const BSTR user, const BSTR password, const BSTR locale,
                                LONG flags, const BSTR authority, IWbemContext* ctx, IWbemServices** out) = 0;
};

inline constexpr CLSID CLSID_WbemLocator = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
inline constexpr IID IID_IWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Per thread, counted; S_FALSE when already initialised on the thread.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
void CoUninitialize();
// Once per process, as on Windows: later calls answer RPC_E_TOO_LATE.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR sd, LONG auth_services, void* auth_list, void* reserved1,
                             DWORD authn_level, DWORD imp_level, void* auth_info, DWORD capabilities,
                             void* reserved3);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* out);
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn, DWORD authz, OLECHAR* principal, DWORD authn_level,
                          DWORD imp_level, void* auth_info, DWORD capabilities);
