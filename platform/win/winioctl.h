/*
 * Defines plain constants and fixed-layout records for requests that pair a control code with an
 * input and an output buffer; nothing here runs. A caller picks a code, fills the matching record
 * and reads the reply through another record laid over the output bytes. Several records end in a
 * one-element array that marks where variable data starts, so sizeof counts that element and its
 * padding and is not the header length. Some replies point to further data by byte offsets, which
 * a reader has to compare with the returned length.
 */
#pragma once
// Storage, disk, volume and file-system I/O control codes with their records,
// as the server sends them with DeviceIoControl and simulated disks and
// volumes serve them. Layouts are the Windows x64 ones (checked by
// static_assert in winioctl_test.cpp).
#include "platform/win/win32.h"

// Packs the device type into bits 16-31, access into 14-15, function into 2-13 and method into
// 0-1. CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS) gives
// 0x002D1400. The fields are not masked, so a function above 0xFFF would spill into the access
// bits.
#define CTL_CODE(type, fn, method, access) \
  ((static_cast<DWORD>(type) << 16) | (static_cast<DWORD>(access) << 14) | (static_cast<DWORD>(fn) << 2) | (method))
// Takes back the top field of CTL_CODE: 0x0007405C gives 7, FILE_DEVICE_DISK.
#define DEVICE_TYPE_FROM_CTL_CODE(code) ((static_cast<DWORD>(code) & 0xffff0000u) >> 16)
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u
#define FILE_DEVICE_CONTROLLER 0x00000004u
#define FILE_DEVICE_DISK 0x00000007u
#define FILE_DEVICE_FILE_SYSTEM 0x00000009u
#define FILE_DEVICE_MASS_STORAGE 0x0000002du

#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define IOCTL_STORAGE_SET_PROPERTY 0x002D940Cu
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define IOCTL_STORAGE_READ_CAPACITY 0x002D5140u
#define IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES 0x002D9404u
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX 0x00070050u
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405Cu
#define IOCTL_DISK_GET_CACHE_INFORMATION 0x000740D4u
#define IOCTL_DISK_SET_CACHE_INFORMATION 0x0007C0D8u
#define IOCTL_DISK_GET_DISK_ATTRIBUTES 0x000700F0u
// Access is part of the code: the low half 0xC0F4 has both access bits set, read and write, while
// 0x00F0 of the get request has neither.
#define IOCTL_DISK_SET_DISK_ATTRIBUTES 0x0007C0F4u
#define IOCTL_DISK_UPDATE_PROPERTIES 0x00070140u
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000u
#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
#define FSCTL_DISMOUNT_VOLUME 0x00090020u
#define IOCTL_SCSI_MINIPORT 0x0004D008u
#define IOCTL_MINIPORT_PROCESS_SERVICE_IRP 0x0004D038u

// STORAGE_PROPERTY_ID values
#define StorageDeviceProperty 0u
#define StorageAdapterProperty 1u
#define StorageDeviceIdProperty 2u
#define StorageAdapterProtocolSpecificProperty 49u
#define StorageDeviceProtocolSpecificProperty 50u
// STORAGE_QUERY_TYPE / STORAGE_SET_TYPE
#define PropertyStandardQuery 0u
#define PropertyExistsQuery 1u
#define PropertyStandardSet 0u
// STORAGE_PROTOCOL_TYPE and the NVMe data types
#define ProtocolTypeNvme 3u
#define NVMeDataTypeIdentify 1u
#define NVMeDataTypeLogPage 2u
#define NVMeDataTypeFeature 3u
#define NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE 0u
#define NVME_IDENTIFY_CNS_CONTROLLER 1u
#define STORAGE_PROTOCOL_STRUCTURE_VERSION 48u

// AdditionalParameters begins at byte 8 although sizeof is 12, so a 40-byte
// STORAGE_PROTOCOL_SPECIFIC_DATA placed there needs an input buffer of 48 bytes.
struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId;
  DWORD QueryType;
  BYTE AdditionalParameters[1];
};
struct STORAGE_PROPERTY_SET {
  DWORD PropertyId;
  DWORD SetType;
  BYTE AdditionalParameters[1];
};
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
  DWORD ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataRequestValue;
  DWORD ProtocolDataRequestSubValue;
  // A payload straight behind this record has offset 40. Inside STORAGE_PROTOCOL_DATA_DESCRIPTOR
  // that is byte 48 of the reply, because Version and Size come first.
  DWORD ProtocolDataOffset;  // from the start of this record
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataRequestSubValue2;
  DWORD ProtocolDataRequestSubValue3;
  DWORD ProtocolDataRequestSubValue4;
};
struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
// The fixed part ends at byte 36 and padding brings sizeof to 40. The text offsets count from the
// start of the descriptor.
struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;  // sizeof, 40
  DWORD Size;     // bytes of the whole reply with its texts
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;  // 0 when absent
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
#define BusTypeScsi 1u
#define BusTypeSas 10u
#define BusTypeNvme 17u
struct STORAGE_DEVICE_ID_DESCRIPTOR {
  DWORD Version;  // sizeof, 16
  DWORD Size;
  DWORD NumberOfIdentifiers;
  BYTE Identifiers[1];
};
// Identifier starts at byte 16 and holds IdentifierSize bytes; NextOffset leads from the start of
// this entry to the next. Walk the list by NextOffset and NumberOfIdentifiers, not by sizeof,
// which is 20.
struct STORAGE_IDENTIFIER {
  DWORD CodeSet;
  DWORD Type;
  WORD IdentifierSize;
  WORD NextOffset;
  DWORD Association;
  BYTE Identifier[1];
};
#define StorageIdCodeSetBinary 1u
#define StorageIdCodeSetAscii 2u
#define StorageIdTypeVendorId 1u
#define StorageIdTypeEUI64 2u
#define StorageIdTypeFCPHName 3u
#define StorageIdTypeScsiNameString 8u
#define StorageIdAssocDevice 0u

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
struct STORAGE_READ_CAPACITY {
  DWORD Version;  // sizeof, 32
  DWORD Size;
  DWORD BlockLength;
  // Four bytes of padding come before this to align it to 8: 12 + 4 + 8 + 8 gives the 32 of
  // Version.
  LARGE_INTEGER NumberOfBlocks;
  LARGE_INTEGER DiskLength;
};
struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

#define DISK_ATTRIBUTE_OFFLINE 0x1ull
#define DISK_ATTRIBUTE_READ_ONLY 0x2ull
struct SET_DISK_ATTRIBUTES {
  DWORD Version;  // sizeof, 40
  BOOLEAN Persist;
  BYTE Reserved1[3];
  DWORDLONG Attributes;
  // Names the bits of Attributes to change. Attributes 0 with mask DISK_ATTRIBUTE_OFFLINE brings a
  // disk online and leaves its read-only bit alone.
  DWORDLONG AttributesMask;
  DWORD Reserved2[4];
};
struct GET_DISK_ATTRIBUTES {
  DWORD Version;  // sizeof, 16
  DWORD Reserved1;
  DWORDLONG Attributes;
};

struct DISK_EXTENT {
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
// Extents starts at byte 8 and an extent takes 24, so n extents need 8 + 24n bytes: two need 56,
// while sizeof covers one.
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};

#define DeviceDsmAction_Trim 1u
#define DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE 0x00000001u
#define DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED 0x80000000u
struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
  DWORD Size;  // 28
  DWORD Action;
  DWORD Flags;
  DWORD ParameterBlockOffset;
  DWORD ParameterBlockLength;
  // Counted from the start of this record. Ranges hold 64-bit numbers, so the first aligned place
  // after the 28-byte header is 32.
  DWORD DataSetRangesOffset;
  DWORD DataSetRangesLength;
};

// The SRB_IO_CONTROL header that miniport requests begin with.
struct SRB_IO_CONTROL {
  ULONG HeaderLength;
  // Eight raw bytes without a promised terminator, so compare them by length.
  UCHAR Signature[8];
  ULONG Timeout;
  ULONG ControlCode;
  ULONG ReturnCode;
  // Counts the bytes after the header, which HeaderLength does not include.
  ULONG Length;
};
