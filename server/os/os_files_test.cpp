// Files, install-folder paths, raw device I/O, disk offline/read-only,
// command execution, the GPU scheduling value and the self-encrypting-drive
// wrappers, over the simulated machine's Windows side.
#include "server/os/os_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/nvme/block_store.h"
#include "platform/nvme/sim_disk.h"
#include "platform/win/winioctl.h"
#include "server/base/manual_clock.h"
#include "server/os/os_test_env.h"

using kovex_os_test::LogCapture;
using kovex_os_test::SimRootTest;

namespace {

// Drives the OS functions with good and failing input and compares return values, log lines and
// what the simulated files, disks, volumes and registry hold afterwards. The fixture builds on a
// machine that SimRootTest has just reset and rooted in a temporary folder, so a disk must be
// added before its path can be opened; numbers that were not added serve as missing devices. Disk
// and volume meet through the disk number, which add_disk puts in the device and add_volume in the
// extent. The drive wrappers and the sleep functions run as plain tests without that folder and
// undo their process-wide settings themselves.
class OsFilesTest : public SimRootTest {
 protected:
  // A disk with a real medium behind "\\.\PHYSICALDRIVE<number>".
  std::shared_ptr<kxsim::SimDisk> add_disk(uint32_t number, uint64_t size = 1 << 20, uint32_t block_size = 512) {
    kxsim::SimDiskConfig cfg;
    cfg.name = "disk" + std::to_string(number);
    cfg.device_number = number;
    cfg.size = size;
    cfg.block_size = block_size;
    // The image file carries the disk number in its name, so two disks of one test do not share a
    // medium, and it lies under the test root, which TearDown removes.
    cfg.store = kxsim::open_file_store(host("disk" + std::to_string(number) + ".img"), size);
    auto disk = std::make_shared<kxsim::SimDisk>(cfg);
    kxsim::register_device_path(drive_path(number), disk);
    return disk;
  }
  static std::string drive_path(uint32_t number) {
    return "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
  }
  // The volume gets one extent on the given disk number. Without `disk` it merely names that
  // number, which is enough for a volume that a search should pass over.
  void add_volume(const std::string& guid, uint32_t disk_number,
                  std::shared_ptr<kxsim::SimDisk> disk = nullptr) {
    kxsim::VolumeInfo v;
    v.guid = guid;
    v.extents = {{disk_number, 0, 1 << 20}};
    v.disk = disk;
    kxsim::add_volume(v);
  }
  // Keeps the journal's order, so a test can compare the sequence of operations on one volume and
  // not just their presence.
  std::vector<std::string> volume_ops(const std::string& guid) {
    std::vector<std::string> ops;
    for (const auto& [op, g] : kxsim::volume_journal())
      if (g == guid) ops.push_back(op);
    return ops;
  }
};

// ---- paths ----------------------------------------------------------------------------

TEST_F(OsFilesTest, InstallFolderPaths) {
  const std::string pf = "C:\\Program Files";
  EXPECT_EQ(get_config_path(), pf + "\\Tessavolt\\conf\\kovex.conf");
  EXPECT_EQ(get_server_config_path(), pf + "\\Tessavolt\\conf\\kovexserver.conf");
  EXPECT_EQ(get_event_db_path(), pf + "\\Tessavolt\\conf\\event.db");
  EXPECT_EQ(get_log_dir(), pf + "\\Tessavolt\\logs\\");
  EXPECT_EQ(get_log_path(), pf + "\\Tessavolt\\logs\\kovex_server.log");
  EXPECT_EQ(get_stdout_log_path(), pf + "\\Tessavolt\\logs\\kovex_server.stdout.log");
  EXPECT_EQ(get_led_conf_dir(), pf + "\\Tessavolt\\led_conf\\");
  EXPECT_EQ(get_led_vendor_path(), pf + "\\Tessavolt\\led_conf\\vendor.yaml");
  // They land under the machine's root folder.
  EXPECT_EQ(kxsim::map_path(get_config_path()), root_ + "/Program Files/Tessavolt/conf/kovex.conf");
}

// ---- whole files ----------------------------------------------------------------------

TEST_F(OsFilesTest, ReadFileMissingLeavesOutput) {
  // The folder has to exist for the first read: a missing file in a present folder is Windows
  // error 2, a missing folder is error 3, and the two results below tell them apart.
  std::filesystem::create_directories(host("Program Files/Tessavolt/conf"));
  std::string out = "kept";
  EXPECT_EQ(read_file("C:\\Program Files\\Tessavolt\\conf\\none.conf", out, false), -2);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(read_file("C:\\nowhere\\none.conf", out, false), -3);  // no such folder
  EXPECT_EQ(out, "kept");
}

TEST_F(OsFilesTest, ReadFileWholeContentAndTrim) {
  std::string big(10000, 'x');
  // Index 4095 is the last byte of the first 4096. Code that treated the content as a C string
  // would return 4095 bytes here instead of 10000.
  big[4095] = '\0';  // binary content survives
  put_host_file("C/data/big.bin", big);
  std::string out;
  ASSERT_EQ(read_file("C:\\data\\big.bin", out, false), 0);
  EXPECT_EQ(out, big);

  // Trimming works on the end alone: the five trailing characters (blank, tab, blank, CR, LF) go
  // and the two leading blanks stay. The path below also uses forward slashes, which have to work
  // like backslashes.
  put_host_file("C/data/t.txt", "  value \t \r\n");
  ASSERT_EQ(read_file("C:/data/t.txt", out, true), 0);
  EXPECT_EQ(out, "  value");
  put_host_file("C/data/blank.txt", " \r\n");
  // `out` still holds the previous text here, so the empty result shows that it was replaced even
  // though nothing is left after trimming.
  ASSERT_EQ(read_file("C:/data/blank.txt", out, true), 0);
  EXPECT_EQ(out, "");
}

TEST_F(OsFilesTest, WriteFileReplacesWholeAndLeavesNoTemporary) {
  std::filesystem::create_directories(host("C/conf"));
  ASSERT_EQ(write_file("C:\\conf\\a.conf", "first version"), 0);
  EXPECT_EQ(host_file("C/conf/a.conf"), "first version");
  // The second text is shorter on purpose. Writing over the old bytes without replacing the file
  // would leave "v2rst version".
  ASSERT_EQ(write_file("C:\\conf\\a.conf", "v2"), 0);
  EXPECT_EQ(host_file("C/conf/a.conf"), "v2");
  // Counts the folder's entries: one means that the temporary file became a.conf and did not stay
  // beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(host("C/conf"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(OsFilesTest, FailedWriteKeepsTheOldFile) {
  std::filesystem::create_directories(host("C/conf"));
  ASSERT_EQ(write_file("C:\\conf\\a.conf", "good"), 0);
  // One fault for each stage of a replacement, in the order the stages run: writing the temporary
  // file, flushing it, renaming it over the old one. The old content has to survive a failure at
  // each of them.
  struct Step {
    const char* fn;
    DWORD error;
  } steps[] = {{"WriteFile", ERROR_DISK_FULL},
               {"FlushFileBuffers", ERROR_IO_DEVICE},
               {"MoveFileExA", ERROR_ACCESS_DENIED}};
  for (const auto& s : steps) {
    // A new capture for each step, so that the message of an earlier step cannot satisfy the check
    // of a later one.
    LogCapture log;
    kxsim::fail_next(s.fn, 1, s.error);
    EXPECT_EQ(write_file("C:\\conf\\a.conf", "replacement"), -static_cast<int>(s.error)) << s.fn;
    EXPECT_EQ(host_file("C/conf/a.conf"), "good") << s.fn;
    EXPECT_TRUE(log.contains("Failed to write file C:\\conf\\a.conf: " + std::to_string(s.error)))
        << s.fn;
    // Drops a fault that the step did not use up, which would otherwise hit a call of the next
    // step.
    kxsim::clear_faults();
  }
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(host("C/conf"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1) << "a temporary file was left behind";
  // No folder: the create fails with the Windows error.
  EXPECT_EQ(write_file("C:\\missing\\a.conf", "x"), -static_cast<int>(ERROR_PATH_NOT_FOUND));
}

TEST_F(OsFilesTest, WriteZerosInPieces) {
  std::filesystem::create_directories(host("C/data"));
  // The counter runs on through the test, so the number of pieces is taken as a difference.
  uint64_t writes_before = kxsim::call_count("WriteFile");
  ASSERT_EQ(write_zeros("C:\\data\\zeros.bin", 4096, 10000), 0);
  EXPECT_EQ(kxsim::call_count("WriteFile") - writes_before, 3u);  // 4096, 4096, 1808
  std::string out;
  ASSERT_EQ(read_file("C:\\data\\zeros.bin", out, false), 0);
  // The file was created by the call, and the 4096 bytes skipped before the offset read back as
  // zeros too, hence 14096 in total.
  EXPECT_EQ(out, std::string(4096 + 10000, '\0'));

  // A raw disk takes whole sectors only: the short last piece is refused, as
  // Windows refuses it, after the whole ones have landed.
  add_disk(3, 64 << 10);
  // Filled with a non-zero byte first, so that zeroed and untouched ranges can be told apart
  // afterwards.
  std::vector<uint8_t> ones(64 << 10, 0xAB);
  ASSERT_EQ(dev_rw(drive_path(3), ones.data(), 0, ones.size(), false), 0);
  LogCapture log;
  // The pieces start at 4096, 8192 and 12288. The last is 1808 bytes long, which is no multiple of
  // 512, so the disk refuses it with error 87.
  EXPECT_EQ(write_zeros(drive_path(3), 4096, 10000), -static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(log.contains("Failed to write file " + drive_path(3) + ": 87"));
  std::vector<uint8_t> back(64 << 10);
  ASSERT_EQ(dev_rw(drive_path(3), back.data(), 0, back.size(), true), 0);
  for (size_t i = 0; i < back.size(); ++i) {
    // The two whole pieces cover 4096 to 12287; the bytes before and after them must still hold
    // the fill value.
    uint8_t want = (i >= 4096 && i < 4096 + 8192) ? 0 : 0xAB;
    ASSERT_EQ(back[i], want) << "byte " << i;
  }
}

// A raw disk refuses transfers that do not start and end on a sector; the
// small ones of dev_rw go through a whole block.
TEST_F(OsFilesTest, RawDiskTransfersAreWholeSectors) {
  add_disk(6, 64 << 10);
  HANDLE h = CreateFileA(drive_path(6).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buf(4096);
  DWORD n = 0;
  // The position is fine here and the length is not: 100 bytes are less than a sector.
  EXPECT_FALSE(ReadFile(h, buf.data(), 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Moving to an unaligned position succeeds; it is the transfer from there that fails, although
  // its 512 bytes are a whole sector.
  ASSERT_EQ(SetFilePointer(h, 100, nullptr, FILE_BEGIN), 100u);
  EXPECT_FALSE(WriteFile(h, buf.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(SetFilePointer(h, 512, nullptr, FILE_BEGIN), 512u);
  EXPECT_TRUE(ReadFile(h, buf.data(), 1024, &n, nullptr));
  EXPECT_EQ(n, 1024u);
  CloseHandle(h);
  std::vector<uint8_t> small(100, 0x11);
  // The same 100-byte length that ReadFile refused above works through dev_rw, because the disk
  // sees the whole 4096-byte block around it.
  EXPECT_EQ(dev_rw(drive_path(6), small.data(), 4096, small.size(), false), 0);
  EXPECT_EQ(dev_rw(drive_path(6), small.data(), 4096, small.size(), true), 0);
}

// ---- raw device I/O -------------------------------------------------------------------------

TEST_F(OsFilesTest, DevRwSmallTransfersKeepTheRestOfTheBlock) {
  add_disk(4);
  std::vector<uint8_t> pattern(8192);
  // Neighbouring bytes differ (1, 8, 15 and so on), so data that lands a few bytes off shows up in
  // the comparison.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(dev_rw(drive_path(4), pattern.data(), 8192, pattern.size(), false), 0);

  // 512 bytes at 8192: one 4096-byte block is written, the other 3584 bytes
  // keep what they held.
  std::vector<uint8_t> small(512, 0x5A);
  ASSERT_EQ(dev_rw(drive_path(4), small.data(), 8192, small.size(), false), 0);
  std::vector<uint8_t> back(8192);
  ASSERT_EQ(dev_rw(drive_path(4), back.data(), 8192, back.size(), true), 0);
  for (size_t i = 0; i < back.size(); ++i)
    ASSERT_EQ(back[i], i < 512 ? 0x5A : pattern[i]) << "byte " << i;

  // A read of 100 bytes copies exactly 100.
  std::vector<uint8_t> hundred(200, 0xEE);
  ASSERT_EQ(dev_rw(drive_path(4), hundred.data(), 8192 + 4096, 100, true), 0);
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(hundred[i], i < 100 ? pattern[4096 + i] : 0xEE);
}

// Any length at any offset reaches a disk as whole sectors, on disks of 512-
// and 4096-byte sectors: what is read is exactly the bytes asked for, and a
// write changes exactly its bytes, around the 4 KiB boundary and beyond it.
TEST_F(OsFilesTest, DevRwMovesAnyLengthAtAnyOffset) {
  constexpr uint64_t kDisk = 64 << 10;
  // Lengths below, on and just above multiples of 4096, so that a transfer has a partial first
  // block, a partial last block, both or neither.
  const uint64_t lengths[] = {1, 100, 4095, 4096, 4097, 4214, 8191, 8192, 8193, 12289};
  // 8704 is on a 512-byte sector but inside a 4096-byte block, 12388 is on neither. The last
  // offset, 49152, leaves room for the longest transfer: 49152 + 12289 = 61441, within 65536.
  const uint64_t offsets[] = {0, 4096, 8192 + 512, 12288 + 100, kDisk - 16384};
  uint32_t number = 20;
  for (uint32_t sector : {512u, 4096u}) {
    add_disk(number, kDisk, sector);
    // The increment comes after the number is used: the path belongs to the disk just added, and
    // the next sector size gets a disk of its own.
    const std::string path = drive_path(number++);
    std::vector<uint8_t> disk(kDisk);
    // `disk` is the expected content of the whole medium. It is written out once and then updated
    // alongside each write.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 13 + 5);
    ASSERT_EQ(dev_rw(path, disk.data(), 0, disk.size(), false), 0);
    uint8_t mark = 1;
    for (uint64_t off : offsets) {
      for (uint64_t len : lengths) {
        SCOPED_TRACE(::testing::Message() << "sector " << sector << ", " << len << " bytes at " << off);
        // Each write has its own fill byte, 2 to 51 for the 50 combinations on a disk, so bytes
        // left from an earlier overlapping write are not mistaken for new ones.
        std::vector<uint8_t> data(len, ++mark);
        ASSERT_EQ(dev_rw(path, data.data(), off, len, false), 0);
        std::copy(data.begin(), data.end(), disk.begin() + static_cast<std::ptrdiff_t>(off));
        // One guard byte on each side of the target; the read goes to the second byte of the
        // buffer.
        std::vector<uint8_t> got(len + 2, 0xEE);
        ASSERT_EQ(dev_rw(path, got.data() + 1, off, len, true), 0);
        EXPECT_EQ(got.front(), 0xEE);
        EXPECT_EQ(got.back(), 0xEE);  // nothing beyond the caller's bytes
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 1));
        std::vector<uint8_t> whole(kDisk);
        ASSERT_EQ(dev_rw(path, whole.data(), 0, whole.size(), true), 0);
        ASSERT_EQ(whole, disk);  // the bytes around it kept what they held
      }
    }
  }
}

TEST_F(OsFilesTest, DevRwFailures) {
  add_disk(5, 64 << 10);
  std::vector<uint8_t> buf(8192);
  LogCapture log;
  EXPECT_EQ(dev_rw("\\\\.\\PHYSICALDRIVE99", buf.data(), 0, 4096, true), -13);
  EXPECT_TRUE(log.contains("Failed to CreateFile \\\\.\\PHYSICALDRIVE99"));
  // A transfer that runs past the end comes back short: a failure.
  EXPECT_EQ(dev_rw(drive_path(5), buf.data(), (64 << 10) - 4096, 8192, true), -5);
  // The read starts at 65536 - 4096 = 61440 and would end at 69632, which is 4096 bytes past the
  // disk.
  EXPECT_TRUE(log.contains("Failed to read offset(61440)-(8192)bytes"));
  // A partial block past the end cannot be read for its other bytes.
  EXPECT_EQ(dev_rw(drive_path(5), buf.data(), (64 << 10) - 512, 1024, false), -5);
  // The write covers 65024 to 66047. Its last 512 bytes fall in the block at 65536, which must be
  // read first to keep its other bytes, so the message names that block and not the caller's
  // offset.
  EXPECT_TRUE(log.contains("Failed to read offset(65536)-(4096)bytes"));
  // 4 GiB and more would be cut to 32 bits.
  EXPECT_EQ(dev_rw(drive_path(5), buf.data(), 0, uint64_t{1} << 32, true), -5);
  // Cut to 32 bits, this length would be a plausible 4096 and the one above 0. Both must be
  // refused before any transfer, as `buf` holds just 8192 bytes.
  EXPECT_EQ(dev_rw(drive_path(5), buf.data(), 0, (uint64_t{1} << 32) + 4096, false), -5);
  kxsim::fail_next("SetFilePointerEx", 1, ERROR_SEEK);
  EXPECT_EQ(dev_rw(drive_path(5), buf.data(), 4096, 4096, true), -5);
  EXPECT_TRUE(log.contains("SetFilePointer failed. desired offset(4096)"));
}

TEST_F(OsFilesTest, DeviceSize) {
  add_disk(6, 3 << 20);
  uint64_t size = 0;
  ASSERT_EQ(get_dev_size(drive_path(6), &size), 0);
  EXPECT_EQ(size, 3u << 20);
  bool rotational = true;  // not learnt here: stays as the caller set it
  ASSERT_EQ(get_dev_size(drive_path(6), &size, &rotational), 0);
  EXPECT_TRUE(rotational);
  EXPECT_EQ(get_dev_size("\\\\.\\PHYSICALDRIVE77", &size), -13);
}

TEST(DevicePath, FourCharacterPrefix) {
  // The prefix by itself already counts; nothing has to follow it.
  EXPECT_TRUE(is_device_path("\\\\?\\"));
  EXPECT_TRUE(is_device_path("\\\\?\\scsi#disk"));
  EXPECT_FALSE(is_device_path("\\\\.\\PHYSICALDRIVE0"));
  // Shorter than the prefix, so the comparison must not take a partial match for a whole one.
  EXPECT_FALSE(is_device_path("\\\\?"));
  EXPECT_FALSE(is_device_path(""));
}

// ---- volumes and disk attributes -----------------------------------------------------------

TEST_F(OsFilesTest, VolumeThatLocksOnTheThirdTryGivesNoWarning) {
  auto disk = add_disk(1);
  add_volume("{11111111-0000-0000-0000-000000000001}", 1, disk);
  add_volume("{22222222-0000-0000-0000-000000000002}", 2);
  HANDLE h = CreateFileA(drive_path(1).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto vols = open_disk_volumes(h);
  // Two volumes exist, but the extent of the second names disk 2, so opening the volumes of disk 1
  // yields one handle.
  ASSERT_EQ(vols.size(), 1u);

  LogCapture log;
  // Two refused locks leave the third attempt to succeed. The check for a missing warning must
  // come before the next call, since both share one log capture.
  kxsim::fail_volume_locks("{11111111-0000-0000-0000-000000000001}", 2);
  lock_and_dismount_volume(vols[0]);
  EXPECT_FALSE(log.contains("lock volume failed"));
  // Five refusals outlast the attempts, so the warning appears. The 5 in its text is the Windows
  // error "access denied", not this count.
  kxsim::fail_volume_locks("{11111111-0000-0000-0000-000000000001}", 5);
  lock_and_dismount_volume(vols[0]);
  EXPECT_TRUE(log.contains("lock volume failed. last error = 0x00000005"));
  auto ops = volume_ops("{11111111-0000-0000-0000-000000000001}");
  EXPECT_EQ(ops.back(), "dismount");  // dismounted whatever the lock did
  for (HANDLE v : vols) CloseHandle(v);
  CloseHandle(h);
}

TEST_F(OsFilesTest, OfflineAndBackOnline) {
  auto disk = add_disk(1);
  const std::string vol = "{11111111-0000-0000-0000-000000000001}";
  add_volume(vol, 1, disk);
  ASSERT_EQ(set_disk_offline(drive_path(1), true), 0);
  // Going offline also sets the read-only attribute: 1 and 2 together.
  EXPECT_EQ(disk->state().attributes, DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY);
  // Taking the disk offline passes through two full rounds on the volume. The lock must come
  // before the dismount and be released afterwards.
  std::vector<std::string> want = {"lock", "dismount", "unlock", "lock", "dismount", "unlock"};
  EXPECT_EQ(volume_ops(vol), want);

  ASSERT_EQ(set_disk_offline(drive_path(1), false), 0);
  EXPECT_EQ(disk->state().attributes, 0u);
  // The journal is not cleared in between, so an unchanged list proves that going online added no
  // operation.
  EXPECT_EQ(volume_ops(vol), want);  // no volume locking to come back

  EXPECT_EQ(set_disk_offline(drive_path(42), true), -11);
}

TEST_F(OsFilesTest, AttributeFailuresAreReported) {
  auto disk = add_disk(1);
  LogCapture log;
  // The fault stays in force for the four calls below until clear_io_faults removes it, so each
  // attribute change in them fails.
  kxsim::add_io_fault(disk, {kxsim::IoFault::Mode::fail_now, kxsim::IoKind::ioctl,
                             IOCTL_DISK_SET_DISK_ATTRIBUTES, -1, ERROR_ACCESS_DENIED});
  EXPECT_EQ(set_disk_offline(drive_path(1), true), -5);
  EXPECT_TRUE(log.contains("Set \\\\.\\PHYSICALDRIVE1 readonly failed. last error = 0x00000005"));
  // Both messages come from the one call above: the failed read-only change did not keep the
  // offline change from being tried.
  EXPECT_TRUE(log.contains("Set \\\\.\\PHYSICALDRIVE1 offline failed. last error = 0x00000005"));
  EXPECT_EQ(set_disk_offline(drive_path(1), false), -5);
  EXPECT_TRUE(log.contains("Set \\\\.\\PHYSICALDRIVE1 online failed"));
  EXPECT_EQ(set_disk_readonly(drive_path(1), true), -5);
  EXPECT_EQ(set_disk_readonly(drive_path(1), false), -5);
  EXPECT_TRUE(log.contains("Clear \\\\.\\PHYSICALDRIVE1 readonly failed"));
  kxsim::clear_io_faults(disk);
  EXPECT_EQ(set_disk_readonly(drive_path(1), true), 0);
  EXPECT_EQ(disk->state().attributes, DISK_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(set_disk_readonly(drive_path(1), false), 0);
  EXPECT_EQ(disk->state().attributes, 0u);
  EXPECT_EQ(set_disk_readonly(drive_path(9), false), -11);
}

TEST_F(OsFilesTest, DiskHasVolumes) {
  auto d1 = add_disk(1);
  add_disk(2);
  add_volume("{11111111-0000-0000-0000-000000000001}", 1, d1);
  EXPECT_TRUE(disk_has_volumes(drive_path(1)));
  EXPECT_FALSE(disk_has_volumes(drive_path(2)));
  // A disk that cannot be checked counts as in use.
  EXPECT_TRUE(disk_has_volumes(drive_path(33)));

  DiskVolumeCache cache;
  // The first call walks the volumes and fills the cache. The count is taken after it, so that the
  // next call shows what a filled cache saves.
  EXPECT_TRUE(disk_has_volumes(drive_path(1), 3, cache));
  uint64_t walks = kxsim::call_count("DeviceIoControl");
  EXPECT_FALSE(disk_has_volumes(drive_path(2), 3, cache));
  EXPECT_TRUE(cache.filled);
  // Only the disk's own number was asked the second time.
  EXPECT_EQ(kxsim::call_count("DeviceIoControl") - walks, 1u);
}

// ---- commands -----------------------------------------------------------------------------

TEST_F(OsFilesTest, ExecCollectsAllOutput) {
  std::string big;
  // The text comes to 208890 bytes. os_exec has to drain the pipe while the command runs, or a
  // real process would block on a full pipe and not end.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";  // more than the pipe holds
  kxsim::set_command_result("lister", {0, big, 3});
  std::string out = "old";
  ASSERT_EQ(os_exec("lister --all", out), 0);
  EXPECT_EQ(out, big);
  auto journal = kxsim::command_journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().command_line, "lister --all");
}

TEST_F(OsFilesTest, ExecLaunchFailures) {
  LogCapture log;
  std::string out;
  EXPECT_EQ(os_exec("dmsetup remove kvd0", out), -40);
  // No result is registered for this command, so the launch fails with error 2, file not found.
  // Both failures return -40, and the log text is what tells a failed launch from a failed pipe.
  EXPECT_TRUE(log.contains("os_exec launch failed. (2)"));
  kxsim::fail_next("CreatePipe", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(os_exec("diskperf.exe -Y", out), -40);
  EXPECT_TRUE(log.contains("Create stdout pipe pair failed.(8)"));
}

// ---- registry ----------------------------------------------------------------------------

TEST_F(OsFilesTest, HwSchedMode) {
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  kxsim::registry_set_dword(key, "HwSchMode", 2);
  // Starts as true, so the false below can come only from the function itself.
  bool changed = true;
  ensure_hw_sched_mode(&changed);
  EXPECT_FALSE(changed);

  kxsim::registry_set_dword(key, "HwSchMode", 1);
  ensure_hw_sched_mode(&changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(kxsim::registry_get_dword(key, "HwSchMode"), 2u);

  kxsim::registry_delete_key(key);  // a missing value counts as "not 2"
  ensure_hw_sched_mode(&changed);
  EXPECT_TRUE(changed);
  // The whole key was deleted, so the function had to create it again and not just set a value in
  // it.
  EXPECT_EQ(kxsim::registry_get_dword(key, "HwSchMode"), 2u);
}

// ---- self-encrypting drives ---------------------------------------------------------------

class FakeSed : public SedDevice {
 public:
  // What the fake answers. Each device takes a copy when it is built, so a change to the test's
  // script affects the devices created after it.
  struct Script {
    int discovery = 0;
    bool locked = false;
    int unlock = 0;
    int status = 0;
    // Points at a string of the test, which outlives the short-lived device; null when the
    // password is of no interest.
    std::string* password = nullptr;
  };
  explicit FakeSed(Script s) : s_(s) {}
  int discovery0() override { return s_.discovery; }
  bool is_locked() override { return s_.locked; }
  int unlock_global_range(const std::string& pw) override {
    if (s_.password) *s_.password = pw;
    return s_.unlock;
  }
  int last_tcg_status() override { return s_.status; }

 private:
  Script s_;
};

TEST(SedWrappers, DiscoveryAndUnlock) {
  // A null handle is enough, as the factory below ignores it.
  std::shared_ptr<KovexHandle> none;
  bool locked = false;
  set_sed_device_factory(nullptr);
  EXPECT_EQ(sed_is_locked(none, 3, &locked), -130);  // no support in this build
  EXPECT_EQ(sed_unlock(none, 3, "pw"), -130);

  FakeSed::Script script;
  std::string seen;
  script.password = &seen;
  int retries_seen = 0;
  uint32_t id_seen = 99;
  // Captures the test's variables by reference: each wrapper call builds a new device from the
  // script's current values. For the same reason the factory must be removed before those
  // variables go out of scope.
  set_sed_device_factory([&](std::shared_ptr<KovexHandle>, uint32_t id, int retries) {
    id_seen = id;
    retries_seen = retries;
    return std::make_unique<FakeSed>(script);
  });
  ASSERT_EQ(sed_is_locked(none, 3, &locked), 0);
  EXPECT_FALSE(locked);
  EXPECT_EQ(id_seen, 3u);
  EXPECT_EQ(retries_seen, 10);
  EXPECT_EQ(sed_unlock(none, 3, "secret"), 0);
  // Success without an unlock attempt: the fake would have stored the password had
  // unlock_global_range been called.
  EXPECT_EQ(seen, "");  // not locked: left alone

  script.locked = true;
  EXPECT_EQ(sed_is_locked(none, 3, &locked), 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(sed_unlock(none, 3, "secret"), 0);
  EXPECT_EQ(seen, "secret");

  LogCapture log;
  // unlock_global_range still returns 0 here, so the status has to be looked at separately. The
  // message shows both, first the return value 0, then the status 1.
  script.status = 1;  // the exchange "succeeded" but TCG says no
  EXPECT_EQ(sed_unlock(none, 3, "secret"), -13);
  EXPECT_TRUE(log.contains("UnlockGlobalRange failed(0) (1)"));
  // Discovery comes first: with it failing, the lock state is not asked for and the result is -13,
  // although the script still says locked.
  script.discovery = 7;
  EXPECT_EQ(sed_is_locked(none, 3, &locked), -13);
  EXPECT_TRUE(log.contains("Try SED Discovery0 failed(7)"));
  // The factory is process-wide and refers to locals of this test, so leaving it installed would
  // let a later call reach dead variables.
  set_sed_device_factory(nullptr);
}

TEST(Sleep, GoesThroughTheProcessClock) {
  auto clock = std::make_shared<kovex::ManualClock>();
  // The clock is set for the whole process, which is why it is taken out again at the end.
  kovex::Clock::set(clock);
  auto t0 = clock->steady_now();
  sleep_sec(20);  // returns at once on the manual clock
  sleep_ms(250);
  // 20 s and 250 ms add up to 20250 ms, which also shows that each function uses its own unit.
  EXPECT_EQ(clock->steady_now() - t0, std::chrono::milliseconds(20250));
  kovex::Clock::set(nullptr);
}

}  // namespace
