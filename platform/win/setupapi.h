#pragma once
// SetupAPI, the configuration manager's interface list and DiInstallDevice,
// over the simulated device tree (platform/win/sim_device.h). Record sizes
// (cbSize) must be the Windows x64 ones: a wrong cbSize fails with
// ERROR_INVALID_USER_BUFFER, as on Windows.
#include "platform/win/win32.h"

struct HDEVINFO__;
using HDEVINFO = HDEVINFO__*;  // INVALID_HANDLE_VALUE on failure

#define DIGCF_DEFAULT 0x1u
#define DIGCF_PRESENT 0x2u
#define DIGCF_ALLCLASSES 0x4u
#define DIGCF_PROFILE 0x8u
#define DIGCF_DEVICEINTERFACE 0x10u

#define SPINT_ACTIVE 0x1u
#define SPINT_DEFAULT 0x2u
#define SPINT_REMOVED 0x4u

#define SPDIT_NODRIVER 0u
#define SPDIT_CLASSDRIVER 1u
#define SPDIT_COMPATDRIVER 2u

#define DIIDFLAG_SHOWSEARCHUI 0x1u
#define DIIDFLAG_NOFINISHINSTALLUI 0x2u
#define DIIDFLAG_INSTALLNULLDRIVER 0x4u

// SetupAPI's own error codes (customer bit and severity set).
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200u
#define ERROR_INVALID_CLASS 0xE0000209u
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_NO_DRIVER_SELECTED 0xE0000203u
#define ERROR_NO_SUCH_DEVICE_INTERFACE 0xE0000217u
#define ERROR_NO_DEVICE_SELECTED 0xE0000211u
#define ERROR_DEVICE_INTERFACE_REMOVED 0xE000021Cu
#define ERROR_INVALID_DEVINST_NAME 0xE0000205u

struct SP_DEVINFO_DATA {
  DWORD cbSize;  // 32
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;  // 32
  GUID InterfaceClassGuid;
  DWORD Flags;   // SPINT_*
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;  // sizeof, 8
  WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;  // sizeof, 8
  CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

#define LINE_LEN 256
struct SP_DRVINFO_DATA_W {
  DWORD cbSize;  // 1568
  DWORD DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[LINE_LEN];
  WCHAR MfgName[LINE_LEN];
  WCHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
};
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;
struct SP_DRVINFO_DATA_A {
  DWORD cbSize;  // 800
  DWORD DriverType;
  ULONG_PTR Reserved;
  CHAR Description[LINE_LEN];
  CHAR MfgName[LINE_LEN];
  CHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
};
using PSP_DRVINFO_DATA_A = SP_DRVINFO_DATA_A*;

struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;  // sizeof the fixed part
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  WCHAR SectionName[LINE_LEN];
  WCHAR InfFileName[MAX_PATH];
  WCHAR DrvDescription[LINE_LEN];
  WCHAR HardwareID[1];  // multi-string
};
using PSP_DRVINFO_DETAIL_DATA_W = SP_DRVINFO_DETAIL_DATA_W*;
struct SP_DRVINFO_DETAIL_DATA_A {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  CHAR SectionName[LINE_LEN];
  CHAR InfFileName[MAX_PATH];
  CHAR DrvDescription[LINE_LEN];
  CHAR HardwareID[1];
};
using PSP_DRVINFO_DETAIL_DATA_A = SP_DRVINFO_DETAIL_DATA_A*;

// ---- device properties -----------------------------------------------------
using DEVPROPTYPE = ULONG;
using DEVPROPID = ULONG;
struct DEVPROPKEY {
  GUID fmtid;
  DEVPROPID pid;
};
#define DEVPROP_TYPE_EMPTY 0x0u
#define DEVPROP_TYPE_UINT32 0x7u
#define DEVPROP_TYPE_UINT64 0x9u
#define DEVPROP_TYPE_BOOLEAN 0x11u
#define DEVPROP_TYPE_GUID 0xDu
#define DEVPROP_TYPE_STRING 0x12u
#define DEVPROP_TYPEMOD_LIST 0x2000u
#define DEVPROP_TYPE_STRING_LIST (DEVPROP_TYPE_STRING | DEVPROP_TYPEMOD_LIST)

inline constexpr GUID kDevpkeyDeviceFmtid = {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
inline constexpr GUID kDevpkeyDriverFmtid = {0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}};
inline constexpr GUID kDevpkeyRelationsFmtid = {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}};
inline constexpr GUID kDevpkeyNumaFmtid = {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}};
inline constexpr GUID kDevpkeyInstanceFmtid = {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}};

inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {kDevpkeyDeviceFmtid, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_HardwareIds = {kDevpkeyDeviceFmtid, 3};
inline constexpr DEVPROPKEY DEVPKEY_Device_CompatibleIds = {kDevpkeyDeviceFmtid, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {kDevpkeyDeviceFmtid, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {kDevpkeyDeviceFmtid, 15};
inline constexpr DEVPROPKEY DEVPKEY_Device_PDOName = {kDevpkeyDeviceFmtid, 16};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc = {kDevpkeyDriverFmtid, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath = {kDevpkeyDriverFmtid, 5};
inline constexpr DEVPROPKEY DEVPKEY_Device_MatchingDeviceId = {kDevpkeyDriverFmtid, 8};
inline constexpr DEVPROPKEY DEVPKEY_Device_Parent = {kDevpkeyRelationsFmtid, 8};
inline constexpr DEVPROPKEY DEVPKEY_Numa_Node = {kDevpkeyNumaFmtid, 3};
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {kDevpkeyInstanceFmtid, 256};

// Interface classes of the system.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {0x2accfe60, 0xc130, 0x11d2, {0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// ---- SetupAPI -----------------------------------------------------------------
// With DIGCF_DEVICEINTERFACE the set holds the nodes that expose an interface
// of class `cls` (all interface classes with DIGCF_ALLCLASSES); without it,
// the nodes of setup class `cls`. DIGCF_PRESENT drops absent nodes.
HDEVINFO SetupDiGetClassDevsW(const GUID* cls, PCWSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* cls, PCSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsExW(const GUID* cls, PCWSTR enumerator, HWND parent, DWORD flags, HDEVINFO set,
                                PCWSTR machine, PVOID reserved);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* cls, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
// With `dev` null, walks the interfaces of class `cls` of every node of the set.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA dev, const GUID* cls, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data);
// With no buffer (or too small a one) fails with ERROR_INSUFFICIENT_BUFFER and
// gives the required size; `dev`, when given, is filled in that case too.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA dev);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA dev);
// Adds the interface named by the path (and its node) to the set.
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, PCWSTR path, DWORD flags, PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiOpenDeviceInterfaceA(HDEVINFO set, PCSTR path, DWORD flags, PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data);
// Adds the node with that instance id to the set.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, PCWSTR instance_id, HWND parent, DWORD flags, PSP_DEVINFO_DATA data);
BOOL SetupDiOpenDeviceInfoA(HDEVINFO set, PCSTR instance_id, HWND parent, DWORD flags, PSP_DEVINFO_DATA data);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA dev, PWSTR buf, DWORD size, PDWORD required);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA dev, PSTR buf, DWORD size, PDWORD required);
// A missing property fails with ERROR_NOT_FOUND; a short buffer with
// ERROR_INSUFFICIENT_BUFFER, the type and the required size.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA dev, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buf, DWORD size, PDWORD required, DWORD flags);
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA dev, DWORD type);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA dev, DWORD type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA dev, DWORD type, DWORD index, PSP_DRVINFO_DATA_W drv);
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, PSP_DEVINFO_DATA dev, DWORD type, DWORD index, PSP_DRVINFO_DATA_A drv);
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_W drv,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD size, PDWORD required);
BOOL SetupDiGetDriverInfoDetailA(HDEVINFO set, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_A drv,
                                 PSP_DRVINFO_DETAIL_DATA_A detail, DWORD size, PDWORD required);
// Installs the driver on the node through the tree's install hook
// (kxsim::set_install_hook).
BOOL DiInstallDevice(HWND parent, HDEVINFO set, PSP_DEVINFO_DATA dev, PSP_DRVINFO_DATA_W drv, DWORD flags,
                     PBOOL needs_reboot);

// ---- configuration manager ---------------------------------------------------
using CONFIGRET = DWORD;
#define CR_SUCCESS 0x0u
#define CR_INVALID_POINTER 0x3u
#define CR_BUFFER_SMALL 0x1Au
#define CR_NO_SUCH_DEVICE_INTERFACE 0x37u
#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x0u
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x1u
// Sizes count WCHARs of a double-zero-terminated multi-string of active interface paths.
CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG len, const GUID* cls, PWSTR device_id, ULONG flags);
CONFIGRET CM_Get_Device_Interface_ListW(const GUID* cls, PWSTR device_id, PWSTR buf, ULONG len, ULONG flags);
