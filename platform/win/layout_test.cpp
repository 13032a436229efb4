// Record layouts must be the Windows x64 ones: the server and the simulated
// devices exchange them byte for byte.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/win/dbt.h"
#include "platform/win/setupapi.h"
#include "platform/win/wbem.h"
#include "platform/win/winioctl.h"
#include "platform/win/winsvc.h"

// Checks sizes and offsets while compiling, so a record that drifts stops the build, and compares
// control codes when the test runs. Offsets are checked beside some sizes because two fields could
// move while the total stays the same. Many of the numbers include padding: 8-byte members start
// at multiples of 8.
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, hEvent) == 24);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12);
// The class GUID at 12 takes 16 bytes, so the name starts at 28; its one WCHAR ends at 30 and
// padding gives 32.
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);
// The fields before it end at 12, and the 8-byte handle moves up to 16.
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 24);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 32);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 48);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
// 4 bytes of size and one character, padded to 8. The path itself starts at 4, so the size is not
// the path's offset.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);
// 16 bytes of head, three texts of 256 WCHARs (1536) and 16 bytes of date and version; the narrow
// form has 768 for the texts.
static_assert(sizeof(SP_DRVINFO_DATA_W) == 1568);
static_assert(sizeof(SP_DRVINFO_DATA_A) == 800);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, SectionName) == 32);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, InfFileName) == 544);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) == 1576);
static_assert(sizeof(DEVPROPKEY) == 20);
static_assert(sizeof(SERVICE_STATUS) == 28);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48);
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16);
static_assert(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16);
static_assert(offsetof(STORAGE_IDENTIFIER, Identifier) == 16);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32);
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);
static_assert(sizeof(DISK_EXTENT) == 24);
// The count takes 4 bytes, padding 4 and the first extent 24.
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);

// CTL_CODE packs device << 16, access << 14, function << 2 and method. For the disk length code
// that is 0x70000 + 0x4000 + 0x5C = 0x7405C.
TEST(Layout, ControlCodesAreTheWindowsOnes) {
  struct Case {
    DWORD code, want;
  } cases[] = {
      {CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS), IOCTL_STORAGE_QUERY_PROPERTY},
      {CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x503, METHOD_BUFFERED, FILE_WRITE_ACCESS), IOCTL_STORAGE_SET_PROPERTY},
      {CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x420, METHOD_BUFFERED, FILE_ANY_ACCESS), IOCTL_STORAGE_GET_DEVICE_NUMBER},
      {CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x450, METHOD_BUFFERED, FILE_READ_ACCESS), IOCTL_STORAGE_READ_CAPACITY},
      {CTL_CODE(FILE_DEVICE_DISK, 0x17, METHOD_BUFFERED, FILE_READ_ACCESS), IOCTL_DISK_GET_LENGTH_INFO},
      {CTL_CODE(FILE_DEVICE_DISK, 0x3d, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
       IOCTL_DISK_SET_DISK_ATTRIBUTES},
      {CTL_CODE(0x56, 0, METHOD_BUFFERED, FILE_ANY_ACCESS), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS},
      {CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS), FSCTL_LOCK_VOLUME},
      {CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS), FSCTL_DISMOUNT_VOLUME},
      {CTL_CODE(FILE_DEVICE_CONTROLLER, 0x40e, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
       IOCTL_MINIPORT_PROCESS_SERVICE_IRP},
  };
  for (auto& c : cases) EXPECT_EQ(c.code, c.want);
}
