/*
 * These tests drive a simulated NVMe controller and a simulated disk through the Win32 calls, with
 * raw byte buffers as requests. Each fixture registers a device object under a path, a test opens
 * that path with Handle, and replies are checked field by field at fixed byte offsets. The
 * fixtures also keep pointers to the controller, disk and store, so a test can set faults or look
 * at stored bytes behind the device's back. Registration outlives a single test body, so TearDown
 * has to unregister the path before the next fixture registers it again.
 */
#include "platform/nvme/sim_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "platform/nvme/nvme_defs.h"
#include "platform/win/winioctl.h"

namespace kxsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies instead of casting a pointer, because some fields are unaligned, such as the temperature
// at byte 49. There is no bounds check: off + sizeof(T) must lie within the buffer.
template <typename T>
T get(const Bytes& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <typename T>
void put(Bytes& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Opens a device path and sends requests the way the server does.
struct Handle {
  HANDLE h;
  // A failed open leaves INVALID_HANDLE_VALUE in h, which the destructor skips.
  explicit Handle(const std::string& path)
      : h(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr)) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Error of the request (0 on success); `buf` is input and output.
  DWORD io(DWORD code, Bytes& buf, DWORD* returned = nullptr) {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, code, buf.data(), static_cast<DWORD>(buf.size()), buf.data(),
                              static_cast<DWORD>(buf.size()), &n, nullptr);
    if (returned) *returned = n;
    // The error is read straight after the request, before another call on this thread can replace
    // it.
    return ok ? 0 : GetLastError();
  }
};

// The NVMe pass-through request block, as the server builds it.
Bytes protocol_query(uint32_t data_type, uint32_t value, uint32_t sub, uint32_t data_len, size_t total) {
  // Zero filling also sets the field at byte 4, which no line below writes. The protocol block
  // starts at byte 8, so a field at offset 16 of that block is found at byte 24 of the buffer.
  Bytes b(total, 0);
  put<uint32_t>(b, 0, StorageAdapterProtocolSpecificProperty);
  put<uint32_t>(b, 8, ProtocolTypeNvme);
  put<uint32_t>(b, 12, data_type);
  put<uint32_t>(b, 16, value);
  put<uint32_t>(b, 20, sub);
  // The data offset counts from the protocol block, not from the buffer: 8 + 40 puts the payload
  // at byte 48. The total is therefore 48 plus the payload, for example 48 + 4096 = 4144.
  put<uint32_t>(b, 24, 40);
  put<uint32_t>(b, 28, data_len);
  return b;
}

struct PassthroughTest : ::testing::Test {
  std::shared_ptr<NvmeController> ctrl;
  std::string path = "\\\\?\\pci#ven_1dcb&dev_0001#test#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  // The controller is held by the fixture as well as passed to the port, so a test can change its
  // temperature and faults while a handle is open.
  void SetUp() override {
    NvmeControllerConfig c;
    c.subnqn = "nqn.test:pt";
    c.vid = 0x1234;
    c.ns_bytes = 64 << 20;
    ctrl = std::make_shared<NvmeController>(c, make_null_store(c.ns_bytes));
    register_device_path(path, std::make_shared<ControllerPort>(ctrl));
  }
  void TearDown() override { unregister_device_path(path); }
};

TEST_F(PassthroughTest, IdentifySmartAndFeatures) {
  Handle h(path);
  ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
  Bytes id = protocol_query(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_CONTROLLER, 0, 4096, 4144);
  DWORD n = 0;
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, id, &n), 0u);
  EXPECT_EQ(n, 4144u);
  // Version and size both read 48, which is the 8-byte header plus the 40-byte protocol block. The
  // payload is not included.
  EXPECT_EQ(get<uint32_t>(id, 0), 48u);
  EXPECT_EQ(get<uint32_t>(id, 4), 48u);
  EXPECT_EQ(get<uint32_t>(id, 8 + 16), 40u);
  EXPECT_EQ(get<uint32_t>(id, 8 + 20), 4096u);
  EXPECT_EQ(get<uint16_t>(id, 48 + nvme::kIdVid), 0x1234);
  EXPECT_EQ(get<uint32_t>(id, 48 + nvme::kIdNn), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data() + 48 + nvme::kIdSubnqn)), "nqn.test:pt");

  Bytes ns = protocol_query(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE, 1, 4096, 4144);
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, ns), 0u);
  // The namespace size is counted in blocks: 64 MiB / 512 = 131072.
  EXPECT_EQ(get<uint64_t>(ns, 48), (64u << 20) / 512);

  ctrl->set_temperature(320);
  // Log page 2 is the SMART and health page, 512 bytes long, so the buffer is 48 + 512 = 560.
  Bytes smart = protocol_query(NVMeDataTypeLogPage, 2, 0, 512, 560);
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, smart), 0u);
  EXPECT_EQ(get<uint16_t>(smart, 48 + 1), 320);

  // A feature's value comes back inside the protocol block, at byte 32, and not in the payload at
  // byte 48.
  Bytes gf = protocol_query(NVMeDataTypeFeature, nvme::kFeatVolatileWriteCache, 0, 4, 52);
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, gf), 0u);
  EXPECT_EQ(get<uint32_t>(gf, 8 + 24), 1u);  // FixedProtocolReturnData
  // The request carries zero as the value. The read before it gives 1 and the read after it gives
  // 0, which shows that the set took effect.
  Bytes sf = protocol_query(NVMeDataTypeFeature, nvme::kFeatVolatileWriteCache, 0, 4, 76);
  ASSERT_EQ(h.io(IOCTL_STORAGE_SET_PROPERTY, sf), 0u);
  EXPECT_EQ(get<uint32_t>(sf, 0), 48u);
  // The request is built afresh because the reply to the first read overwrote the same buffer.
  gf = protocol_query(NVMeDataTypeFeature, nvme::kFeatVolatileWriteCache, 0, 4, 52);
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, gf), 0u);
  EXPECT_EQ(get<uint32_t>(gf, 8 + 24), 0u);
}

TEST_F(PassthroughTest, Knobs) {
  Handle h(path);
  // Builds a new request on each call, since a reply replaces its request. Both the error and the
  // buffer are returned, so a test can check either.
  auto identify = [&] {
    Bytes id = protocol_query(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_CONTROLLER, 0, 4096, 4144);
    DWORD e = h.io(IOCTL_STORAGE_QUERY_PROPERTY, id);
    return std::make_pair(e, id);
  };
  PassthroughFaults f;
  f.vid_zero = true;
  f.nn_zero = true;
  ctrl->set_passthrough_faults(f);
  auto [e1, id1] = identify();
  EXPECT_EQ(e1, 0u);
  // The request itself succeeds here; only the identity fields in the payload are zeroed.
  EXPECT_EQ(get<uint16_t>(id1, 48), 0);
  EXPECT_EQ(get<uint32_t>(id1, 48 + nvme::kIdNn), 0u);
  ctrl->set_passthrough_faults({.bad_header = true});
  // Byte 0 held a non-zero property id on the way in, so reading 0 shows that the reply overwrote
  // it.
  EXPECT_EQ(get<uint32_t>(identify().second, 0), 0u);
  ctrl->set_passthrough_faults({.identify_fails = true});
  EXPECT_EQ(identify().first, static_cast<DWORD>(ERROR_IO_DEVICE));
  ctrl->set_passthrough_faults({.bad_data_offset = true});
  // The request had 40 in this field, so 0 must have come from the reply.
  EXPECT_EQ(get<uint32_t>(identify().second, 8 + 16), 0u);

  // A hanging SMART read returns once the hang is cleared.
  PassthroughFaults hang;
  // Ten minutes is far longer than the release delay, so a prompt return means that the hang was
  // cleared, not that it ran out.
  hang.smart_hang = std::chrono::minutes(10);
  ctrl->set_passthrough_faults(hang);
  // The release needs its own thread because the request below blocks this one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctrl->clear_smart_hang();
  });
  auto t0 = std::chrono::steady_clock::now();
  Bytes smart = protocol_query(NVMeDataTypeLogPage, 2, 0, 512, 560);
  EXPECT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, smart), 0u);
  // The bound is 20 ms and not 30 because the releaser may start its sleep before t0 is taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  // The join is required: destroying a std::thread that is still joinable ends the process.
  releaser.join();
  // A buffer too small for the reply.
  Bytes small = protocol_query(NVMeDataTypeIdentify, NVME_IDENTIFY_CNS_CONTROLLER, 0, 4096, 1000);
  // The request asks for 4096 payload bytes, but the whole buffer has only 1000.
  EXPECT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, small), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

struct DiskTest : ::testing::Test {
  std::shared_ptr<SimDisk> disk;
  std::shared_ptr<BlockStore> store;
  std::string path = "\\\\?\\scsi#disk&ven_seagate&prod_test#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  std::string dir;
  void SetUp() override {
    // This is a writable array because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kxsim-disk-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    store = open_file_store(dir + "/d.img", 16 << 20);
    SimDiskConfig c;
    c.name = "sas0";
    c.device_number = 3;
    c.size = 16 << 20;
    c.bus_type = BusTypeSas;
    c.vendor = "SEAGATE";
    c.product = "ST1000NM0001    ";
    c.revision = "0001";
    c.serial = "Z1Z1Z1";
    // Each entry gives code set, type, association and the identifier bytes. The first one holds
    // the nine characters "SEAGATE X", which is the length 9 checked in the identifier test.
    c.device_ids = {{2, 1, 0, {'S', 'E', 'A', 'G', 'A', 'T', 'E', ' ', 'X'}},
                    {1, 3, 0, {0x50, 0x00, 0xc5, 0x00, 0xa1, 0xb2, 0xc3, 0xd4}},
                    {1, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}};
    // The disk and the test share one store, so bytes written through the device can be checked
    // directly, and the other way round.
    c.store = store;
    disk = std::make_shared<SimDisk>(c);
    register_device_path(path, disk);
  }
  void TearDown() override {
    unregister_device_path(path);
    std::error_code ec;
    // The error_code form does not throw when the removal fails.
    std::filesystem::remove_all(dir, ec);
  }
};

TEST_F(DiskTest, DescriptorAndIdentifierPage) {
  Handle h(path);
  Bytes q(1036, 0);
  put<uint32_t>(q, 0, StorageDeviceProperty);
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, q), 0u);
  EXPECT_EQ(get<uint32_t>(q, 0), 40u);
  EXPECT_EQ(get<uint32_t>(q, 28), static_cast<uint32_t>(BusTypeSas));
  // The descriptor holds a byte offset to the product text, counted from the start of the buffer.
  // Zero would mean that there is no such text.
  uint32_t pid = get<uint32_t>(q, 16);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.data() + pid)), "ST1000NM0001    ");  // blanks stay

  Bytes d(1036, 0);
  put<uint32_t>(d, 0, StorageDeviceIdProperty);
  ASSERT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, d), 0u);
  EXPECT_EQ(get<uint32_t>(d, 0), 16u);
  ASSERT_EQ(get<uint32_t>(d, 8), 3u);
  // The entries follow a 12-byte header. Each one gives the distance to the next, because
  // identifiers differ in length.
  size_t at = 12;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
  for (int i = 0; i < 3; ++i) {
    seen.emplace_back(get<uint32_t>(d, at + 4), get<uint16_t>(d, at + 8), get<uint32_t>(d, at + 12));
    at += get<uint16_t>(d, at + 10);
  }
  EXPECT_EQ(seen[0], std::make_tuple(1u, uint16_t(9), 0u));
  EXPECT_EQ(seen[1], std::make_tuple(3u, uint16_t(8), 0u));
  EXPECT_EQ(seen[2], std::make_tuple(2u, uint16_t(8), 1u));
  // A disk without an NVMe controller refuses pass-through.
  Bytes pt = protocol_query(NVMeDataTypeIdentify, 1, 0, 4096, 4144);
  EXPECT_EQ(h.io(IOCTL_STORAGE_QUERY_PROPERTY, pt), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(DiskTest, SizesNumbersAttributesLayoutCacheAndIo) {
  Handle h(path);
  Bytes len(8, 0);
  ASSERT_EQ(h.io(IOCTL_DISK_GET_LENGTH_INFO, len), 0u);
  EXPECT_EQ(get<uint64_t>(len, 0), 16u << 20);
  Bytes num(12, 0);
  ASSERT_EQ(h.io(IOCTL_STORAGE_GET_DEVICE_NUMBER, num), 0u);
  EXPECT_EQ(get<uint32_t>(num, 0), static_cast<uint32_t>(FILE_DEVICE_DISK));
  EXPECT_EQ(get<uint32_t>(num, 4), 3u);
  Bytes cap(32, 0);
  put<uint32_t>(cap, 0, 32);
  ASSERT_EQ(h.io(IOCTL_STORAGE_READ_CAPACITY, cap), 0u);
  EXPECT_EQ(get<uint32_t>(cap, 8), 512u);
  EXPECT_EQ(get<uint64_t>(cap, 16), (16u << 20) / 512);

  // Writes at a byte offset, read back.
  Bytes data(4096, 0xAB);
  LARGE_INTEGER pos;
  pos.QuadPart = 8192;
  ASSERT_TRUE(SetFilePointerEx(h.h, pos, nullptr, FILE_BEGIN));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h.h, data.data(), 4096, &n, nullptr));
  EXPECT_EQ(n, 4096u);
  uint8_t b = 0;
  ASSERT_TRUE(store->read(8192, &b, 1));
  EXPECT_EQ(b, 0xAB);

  // Read-only refuses writes; the attribute comes back off.
  Bytes attrs(40, 0);
  put<uint32_t>(attrs, 0, 40);
  // The new attribute bits are at byte 8 and the mask of bits to change is at byte 16.
  put<uint64_t>(attrs, 8, DISK_ATTRIBUTE_READ_ONLY);
  put<uint64_t>(attrs, 16, DISK_ATTRIBUTE_READ_ONLY);
  ASSERT_EQ(h.io(IOCTL_DISK_SET_DISK_ATTRIBUTES, attrs), 0u);
  EXPECT_EQ(disk->state().attributes, DISK_ATTRIBUTE_READ_ONLY);
  // The earlier write moved the file position, so it is set back to 8192.
  ASSERT_TRUE(SetFilePointerEx(h.h, pos, nullptr, FILE_BEGIN));
  EXPECT_FALSE(WriteFile(h.h, data.data(), 4096, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  // The mask still selects the read-only bit, so a zero value here clears it.
  put<uint64_t>(attrs, 8, 0);
  ASSERT_EQ(h.io(IOCTL_DISK_SET_DISK_ATTRIBUTES, attrs), 0u);
  EXPECT_EQ(disk->state().attributes, 0u);
  put<uint32_t>(attrs, 0, 16);  // a wrong version is refused
  EXPECT_EQ(h.io(IOCTL_DISK_SET_DISK_ATTRIBUTES, attrs), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Deleting the layout clears the partition tables at both ends.
  Bytes ones(512, 0xFF);
  ASSERT_TRUE(store->write(0, ones.data(), 512));
  ASSERT_TRUE(store->write((16 << 20) - 512, ones.data(), 512));
  Bytes none;
  DWORD r;
  ASSERT_TRUE(DeviceIoControl(h.h, 0x0007C100u, nullptr, 0, nullptr, 0, &r, nullptr));
  ASSERT_TRUE(store->read(0, &b, 1));
  EXPECT_EQ(b, 0);
  ASSERT_TRUE(store->read((16 << 20) - 1, &b, 1));
  EXPECT_EQ(b, 0);
  EXPECT_EQ(disk->state().layout_deletions, 1u);

  Bytes ci(24, 0);
  ci[0] = 1;
  ci[1] = 1;
  ci[2] = 1;
  ASSERT_EQ(h.io(IOCTL_DISK_SET_CACHE_INFORMATION, ci), 0u);
  EXPECT_TRUE(disk->state().write_cache_enabled);

  Bytes trim(28, 0);
  put<uint32_t>(trim, 0, 28);
  put<uint32_t>(trim, 4, DeviceDsmAction_Trim);
  // The flag covers the whole disk, so no list of ranges follows the 28-byte header. Byte 8192
  // still held 0xAB from the write above.
  put<uint32_t>(trim, 8, DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED);
  ASSERT_EQ(h.io(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim), 0u);
  ASSERT_TRUE(store->read(8192, &b, 1));
  EXPECT_EQ(b, 0);

  // Removal comes last because requests on the open handle fail from here on.
  disk->set_removed(true);
  EXPECT_EQ(h.io(IOCTL_DISK_GET_LENGTH_INFO, len), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

}  // namespace
}  // namespace kxsim
