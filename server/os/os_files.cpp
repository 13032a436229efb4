/*
 * Wraps Win32 calls on files, disks, volumes, processes and the registry into helpers that hide
 * handles and error codes from their callers. Failures mostly come back as negative numbers: the
 * file helpers negate the Windows error, while the disk, command and drive-locking helpers return
 * fixed codes. A change to a disk's state first finds its volumes by disk number, then locks and
 * dismounts them around the attribute change, and finally closes the volume and disk handles. The
 * self-encrypting drive calls need a factory to be installed first, which is the state they share
 * under a mutex.
 */
#include "server/os/os_files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win/shlobj.h"
#include "platform/win/winioctl.h"
#include "platform/win/winreg.h"
#include "server/base/clock.h"
#include "server/os/nvme_identity.h"
#include "spdlog/spdlog.h"

namespace {

// Serves both as the buffer size for whole files and as the block size to which dev_rw aligns, so
// it has to stay a multiple of the sector size of the disks used.
constexpr DWORD kChunk = 4096;
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// Call this right after the failing call, before logging or closing, since either may change the
// last error. Error 2 becomes -2. A last error of 0 is replaced by ERROR_GEN_FAILURE, so a failure
// is never returned as 0, which callers read as success.
int neg_error() {
  DWORD err = GetLastError();
  return -static_cast<int>(err != 0 ? err : ERROR_GEN_FAILURE);
}

std::string program_files_path(const char* tail) {
  char buf[MAX_PATH] = {};
  SHGetSpecialFolderPathA(nullptr, buf, CSIDL_PROGRAM_FILES, FALSE);
  return std::string(buf) + tail;
}

// Sharing both read and write matters for disks, on which other handles may already be open. No
// sharing would make the open fail then.
HANDLE open_rw(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Succeeds only if the position ends up exactly at the offset. The position is handed back for the
// caller's log and is 0 when the call itself failed.
bool seek_to(HANDLE h, uint64_t offset, uint64_t* reached) {
  LARGE_INTEGER dist, pos;
  dist.QuadPart = static_cast<LONGLONG>(offset);
  pos.QuadPart = 0;
  BOOL ok = SetFilePointerEx(h, dist, &pos, FILE_BEGIN);
  *reached = ok ? static_cast<uint64_t>(pos.QuadPart) : 0;
  return ok && *reached == offset;
}

// This number is what ties a disk to its volumes: the extents of a volume name their disks by the
// same number.
bool device_number(HANDLE h, uint32_t* number) {
  STORAGE_DEVICE_NUMBER num{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &num, sizeof(num),
                       &returned, nullptr))
    return false;
  *number = num.DeviceNumber;
  return true;
}

// Visits every volume of the system, opened with `access` and `flags`; the
// visitor owns the handle (returns true to keep it open).
template <typename F>
void for_each_volume(DWORD access, DWORD flags, F&& visit) {
  char name[1024] = {};
  HANDLE find = FindFirstVolumeA(name, sizeof(name));
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::string vol(name);
    // Volume names are listed with a trailing backslash. With it, CreateFileA would open the root
    // folder of the volume instead of the volume itself.
    if (!vol.empty() && vol.back() == '\\') vol.pop_back();
    HANDLE h = CreateFileA(vol.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (!is_valid_handle(h)) {
      spdlog::error("open {} failed. last error = 0x{:08X}", vol, GetLastError());
      // In a do-while loop this jumps to the condition, so the next volume is still fetched and
      // one that cannot be opened does not end the walk.
      continue;
    }
    if (!visit(vol, h)) CloseHandle(h);
  } while (FindNextVolumeA(find, name, sizeof(name)));
  FindVolumeClose(find);
}

// Disk numbers of the volume's extents; false when the query fails.
bool volume_disks(const std::string& vol, HANDLE h, std::vector<uint32_t>* disks) {
  alignas(8) BYTE buf[1024] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof(buf),
                       &returned, nullptr)) {
    spdlog::error("{} IOCTL failed. last error = 0x{:08X}", vol, GetLastError());
    return false;
  }
  // VOLUME_DISK_EXTENTS: u32 count, then 24-byte DISK_EXTENT records from 8.
  uint32_t count;
  std::memcpy(&count, buf, 4);
  // There is room for (1024 - 8) / 24 = 42 records. The bound keeps a larger count from reading
  // beyond the buffer.
  size_t fit = (sizeof(buf) - 8) / 24;
  for (size_t i = 0; i < count && i < fit; ++i) {
    uint32_t disk;
    std::memcpy(&disk, buf + 8 + 24 * i, 4);
    // A volume with two extents on one disk adds that disk's number twice, so callers must cope
    // with duplicates.
    disks->push_back(disk);
  }
  return true;
}

// The handles stay open, which allows the same volumes to be locked again later in the sequence.
void unlock_volumes(const std::vector<HANDLE>& vols) {
  for (HANDLE v : vols) {
    DWORD returned = 0;
    DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    GetLogicalDrives();  // refreshes the drive letters
  }
}

// The list is emptied as well, so that no closed handle value is left for a second close.
void close_all(std::vector<HANDLE>& handles) {
  for (HANDLE& h : handles) close_scoped_handle(h);
  handles.clear();
}

}  // namespace

// ---- paths ----------------------------------------------------------------------------------

std::string get_config_path() { return program_files_path("\\Tessavolt\\conf\\kovex.conf"); }
std::string get_server_config_path() {
  return program_files_path("\\Tessavolt\\conf\\kovexserver.conf");
}
std::string get_event_db_path() { return program_files_path("\\Tessavolt\\conf\\event.db"); }
// Folder paths end in a backslash, so a file name can be appended directly.
std::string get_log_dir() { return program_files_path("\\Tessavolt\\logs\\"); }
std::string get_log_path() { return program_files_path("\\Tessavolt\\logs\\kovex_server.log"); }
std::string get_stdout_log_path() {
  return program_files_path("\\Tessavolt\\logs\\kovex_server.stdout.log");
}
std::string get_led_conf_dir() { return program_files_path("\\Tessavolt\\led_conf\\"); }
std::string get_led_vendor_path() {
  return program_files_path("\\Tessavolt\\led_conf\\vendor.yaml");
}

// ---- whole files ---------------------------------------------------------------------------

int read_file(const std::string& path, std::string& out, bool trim) {
  // Sharing is for reading only, so the open fails while another handle has the file open for
  // writing.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!is_valid_handle(h)) {
    int rc = neg_error();
    spdlog::debug("Failed to open file {}: {}", path, -rc);
    return rc;
  }
  // Cleared only once the file is open: a failed open leaves the caller's text alone, while a read
  // that fails later leaves the part read so far.
  out.clear();
  char buf[kChunk];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof(buf), &got, nullptr)) {
      int rc = neg_error();
      spdlog::debug("Failed to read file {}: {}", path, -rc);
      CloseHandle(h);
      return rc;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  if (trim) {
    // Only the end is trimmed, so "abc \r\n" becomes "abc" and leading blanks stay. A text of
    // nothing but blanks finds no position and becomes empty.
    size_t end = out.find_last_not_of(" \t\r\n");
    out.resize(end == std::string::npos ? 0 : end + 1);
  }
  CloseHandle(h);
  return 0;
}

int write_file(const std::string& path, std::string_view data, bool owner_only) {
  // A device is written in place; a file is replaced through a temporary
  // file in the same folder, so readers never see half a file.
  static std::atomic<unsigned> serial{0};
  bool in_place = is_device_path(path) || path.rfind("\\\\.\\", 0) == 0;
  // The process id separates processes and the counter separates calls within one process, so two
  // writers of the same path get different names, such as a.conf.tmp1234.0 and a.conf.tmp1234.1.
  std::string target =
      in_place ? path
               : path + ".tmp" + std::to_string(GetCurrentProcessId()) + "." +
                     std::to_string(serial.fetch_add(1));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // The descriptor grants full access to the owner and to the system account and blocks inherited
  // entries. It is put on the temporary file at creation, so the data is at no time readable under
  // wider rights, and the rename carries it along to the final name.
  if (owner_only &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                            &sa.lpSecurityDescriptor, nullptr)) {
    int rc = neg_error();
    spdlog::error("Failed to make the owner-only descriptor for {}: {}", path, -rc);
    return rc;
  }
  HANDLE h = CreateFileA(target.c_str(), GENERIC_WRITE, 0, owner_only ? &sa : nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  if (!is_valid_handle(h)) {
    int rc = neg_error();
    std::printf("Failed to CreateFile\n");
    return rc;
  }
  DWORD written = 0;
  BOOL ok = TRUE;
  // WriteFile takes a 32-bit length, and the cast below would silently cut a longer one. An error
  // is set by hand because no system call has failed here.
  if (data.size() > 0xFFFFFFFFu) {
    ok = FALSE;
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  if (ok) ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  // A short write is reported as success by the system, so it is turned into an error with a code
  // for neg_error to pick up.
  if (ok && written != data.size()) {
    ok = FALSE;
    SetLastError(ERROR_WRITE_FAULT);
  }
  // Flushed before the rename, so that the final name does not come to point at data still waiting
  // in the cache.
  if (ok && !FlushFileBuffers(h)) ok = FALSE;
  if (!ok) {
    int rc = neg_error();
    spdlog::error("Failed to write file {}: {}", path, -rc);
    CloseHandle(h);
    if (!in_place) DeleteFileA(target.c_str());
    return rc;
  }
  // The handle shares nothing, so the rename below would fail while it is still open.
  CloseHandle(h);
  if (!in_place && !MoveFileExA(target.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int rc = neg_error();
    spdlog::error("Failed to write file {}: {}", path, -rc);
    DeleteFileA(target.c_str());
    return rc;
  }
  return 0;
}

int write_zeros(const std::string& path, uint64_t offset, uint64_t len) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!is_valid_handle(h)) {
    int rc = neg_error();
    std::printf("Failed to CreateFile\n");
    return rc;
  }
  uint64_t reached;
  if (!seek_to(h, offset, &reached)) {
    int rc = neg_error();
    spdlog::error("Failed to seek file to {}", offset);
    CloseHandle(h);
    return rc;
  }
  static const char zeros[kChunk] = {};
  for (uint64_t done = 0; done < len;) {
    // A length of 10000 is written as 4096, 4096 and 1808 bytes. A length of 0 skips the loop and
    // still succeeds.
    DWORD piece = static_cast<DWORD>(std::min<uint64_t>(kChunk, len - done));
    DWORD written = 0;
    BOOL ok = WriteFile(h, zeros, piece, &written, nullptr);
    if (ok && written != piece) {
      ok = FALSE;
      SetLastError(ERROR_WRITE_FAULT);
    }
    if (!ok) {
      int rc = neg_error();
      spdlog::error("Failed to write file {}: {}", path, -rc);
      CloseHandle(h);
      return rc;
    }
    done += piece;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
  return 0;
}

// ---- devices ------------------------------------------------------------------------------

int get_dev_size(const std::string& path, uint64_t* size) {
  HANDLE h = open_rw(path);
  if (!is_valid_handle(h)) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    // A failed open is always -13 here, whatever the Windows error was; that is found only in the
    // log. The result of the size query, by contrast, is passed on as it is.
    return -13;
  }
  int rc = scsi_get_dev_size(h, size);
  if (rc < 0)
    spdlog::error("Faid to get size of {}: {}", path, rc);
  else
    spdlog::debug("Got total size of {} => {}", path, *size);
  CloseHandle(h);
  return rc;
}

int get_dev_size(const std::string& path, uint64_t* size, bool* /*rotational*/) {
  return get_dev_size(path, size);
}

// Returns -13 when the device cannot be opened and -5 for a refused length or a failed transfer.
// The buffer needs no special alignment of its position on the disk, since partial blocks go
// through a bounce buffer.
int dev_rw(const std::string& path, void* buf, uint64_t offset, uint64_t len, bool read) {
  if (len >= k4GiB) {
    // One transfer carries a 32-bit count: a longer one would move only part.
    spdlog::error("dev_rw of {} bytes at offset({}) of {} is too long", len, offset, path);
    return -5;
  }
  HANDLE h = open_rw(path);
  if (!is_valid_handle(h)) {
    spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  uint64_t reached = 0;
  // The lambda remembers where the handle stands. After the first block has been read for a
  // partial write, the position is 4096, so writing back at 0 does seek and does not land one
  // block too far.
  auto seek = [&](uint64_t at) {
    if (at == 0 && reached == 0) return true;  // a fresh handle stands at 0
    if (seek_to(h, at, &reached)) return true;
    spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", at, reached);
    return false;
  };
  auto transfer = [&](uint64_t at, void* p, uint64_t n, bool rd) {
    if (!seek(at)) return false;
    DWORD done = 0;
    BOOL ok = rd ? ReadFile(h, p, static_cast<DWORD>(n), &done, nullptr)
                 : WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr);
    // Updated even after a short or failed transfer, to keep the remembered position in step with
    // what was moved.
    reached = at + done;
    if (!ok || done != n) {
      // A short transfer counts as success for the system and leaves no useful last error, so end
      // of file is logged in its place.
      DWORD err = ok ? ERROR_HANDLE_EOF : GetLastError();
      if (rd)
        spdlog::error("Failed to read offset({})-({})bytes => {}", at, n, err);
      else
        spdlog::error("Failed to write offset({})-({})bytes => {}", at, n, err);
      return false;
    }
    return true;
  };
  // A disk moves whole sectors only (anything else is refused with error
  // 87), so a transfer that does not start and end on a 4096-byte block goes
  // through whole blocks: a read copies out the requested bytes, a write
  // first reads the partial blocks at its ends so their other bytes keep
  // what they held.
  const uint64_t first = offset / kChunk * kChunk;
  const uint64_t end = offset + len;
  const uint64_t last = (end + kChunk - 1) / kChunk * kChunk;
  bool ok;
  if (first == offset && last == end) {
    ok = transfer(offset, buf, len, read);
  } else {
    const uint64_t span = last - first;
    std::vector<uint8_t> bounce(span, 0);
    uint8_t* user = static_cast<uint8_t*>(buf);
    if (read) {
      ok = transfer(first, bounce.data(), span, true);
      if (ok) std::memcpy(user, bounce.data() + (offset - first), len);
    } else {
      ok = true;
      // The first block is read if the data starts inside it, or if it is the only block. The
      // second case covers offset 0 with length 100: the start is aligned, but bytes 100 to 4095
      // still have to be kept.
      if (first != offset || span == kChunk) ok = transfer(first, bounce.data(), kChunk, true);
      // Read only when it is a separate block that the data does not fill. Blocks in between are
      // overwritten completely and need no read.
      if (ok && span > kChunk && last != end)
        ok = transfer(last - kChunk, bounce.data() + span - kChunk, kChunk, true);
      if (ok) {
        // This must follow both reads, which would otherwise overwrite the new data in the bounce
        // buffer with the old.
        std::memcpy(bounce.data() + (offset - first), user, len);
        ok = transfer(first, bounce.data(), span, false);
      }
    }
  }
  CloseHandle(h);
  return ok ? 0 : -5;
}

bool is_device_path(std::string_view path) { return path.rfind("\\\\?\\", 0) == 0; }

// The caller owns the returned handles and must close them. An empty list means either that no
// volume was matched or that the disk number could not be read.
std::vector<HANDLE> open_disk_volumes(HANDLE disk) {
  std::vector<HANDLE> result;
  uint32_t number;
  if (!device_number(disk, &number)) return result;
  for_each_volume(GENERIC_READ, 0, [&](const std::string& vol, HANDLE h) {
    std::vector<uint32_t> disks;
    if (!volume_disks(vol, h, &disks)) return false;
    for (uint32_t d : disks) {
      // One extent on the disk is enough, so a volume spanning several disks is included.
      // Returning at the first match keeps its handle from being listed twice.
      if (d == number) {
        result.push_back(h);
        return true;
      }
    }
    return false;
  });
  return result;
}

// Tries the lock up to five times without a pause and dismounts even if none succeeds, so a volume
// in use only costs a warning. A lock that was obtained lasts until it is released or the handle
// is closed.
void lock_and_dismount_volume(HANDLE volume) {
  DWORD returned = 0;
  bool locked = false;
  for (int i = 0; i < 5 && !locked; ++i)
    locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
  if (!locked) spdlog::warn("lock volume failed. last error = 0x{:08X}", GetLastError());
  DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool set_disk_attributes(HANDLE disk, uint64_t mask, bool set) {
  SET_DISK_ATTRIBUTES attrs{};
  attrs.Version = sizeof(SET_DISK_ATTRIBUTES);
  attrs.Persist = FALSE;
  // The mask names the bits to change and this value gives their new state, so clearing passes 0
  // under the same mask and leaves the other attributes alone. With Persist off, the change is not
  // kept across a restart.
  attrs.Attributes = set ? mask : 0;
  attrs.AttributesMask = mask;
  DWORD returned = 0;
  return DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof(attrs), nullptr, 0,
                         &returned, nullptr) != FALSE;
}

namespace {

void collect_volume_disks(std::set<uint32_t>* numbers) {
  // Asking for no read or write access is enough to query the extents. The visitor returns false
  // each time, so every handle is closed at once and only the numbers are kept.
  for_each_volume(0, FILE_FLAG_BACKUP_SEMANTICS, [&](const std::string& vol, HANDLE h) {
    std::vector<uint32_t> disks;
    if (volume_disks(vol, h, &disks)) numbers->insert(disks.begin(), disks.end());
    return false;
  });
}

bool disk_in(const std::string& path, const std::set<uint32_t>& numbers) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (!is_valid_handle(h)) {
    spdlog::error("open {} failed. last error = 0x{:08X}", path, GetLastError());
    return true;  // cannot be checked: treat as in use
  }
  uint32_t number;
  bool ok = device_number(h, &number);
  if (!ok) spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
  CloseHandle(h);
  // Without a number there is nothing to compare, so the disk again counts as in use.
  if (!ok) return true;
  return numbers.count(number) != 0;
}

}  // namespace

bool disk_has_volumes(const std::string& path) {
  std::set<uint32_t> numbers;
  collect_volume_disks(&numbers);
  return disk_in(path, numbers);
}

bool disk_has_volumes(const std::string& path, uint32_t /*kind*/, DiskVolumeCache& cache) {
  // The volumes are walked once per cache, which saves a full walk for each disk of a batch. The
  // flag is separate from the set, so a walk that found nothing is not repeated. Volumes that
  // appear later are not noticed until the caller uses a fresh cache.
  if (!cache.filled) {
    collect_volume_disks(&cache.disk_numbers);
    cache.filled = true;
  }
  return disk_in(path, cache.disk_numbers);
}

namespace {

// Opens a disk for an attribute change, with the volumes on it.
bool open_disk_for_change(const std::string& path, HANDLE* disk, std::vector<HANDLE>* vols) {
  *disk = open_rw(path);
  if (!is_valid_handle(*disk)) {
    spdlog::debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    // Nothing is open at this point, so callers return at once without finish_change.
    return false;
  }
  *vols = open_disk_volumes(*disk);
  return true;
}

// One attribute change; a failure is logged ("<verb> <path> <what> failed")
// and noted in *rc, and the caller's sequence goes on.
void change_attribute(HANDLE disk, const std::string& path, uint64_t mask, bool set, const char* verb,
                      const char* what, int* rc) {
  if (set_disk_attributes(disk, mask, set)) return;
  spdlog::error("{} {} {} failed. last error = 0x{:08X}", verb, path, what, GetLastError());
  *rc = -5;
}

// Closing a volume handle also ends any lock still held through it.
void finish_change(HANDLE disk, std::vector<HANDLE>& vols) {
  close_all(vols);
  CloseHandle(disk);
}

}  // namespace

// Returns -11 if the disk cannot be opened, and -5 if any attribute change failed. The remaining
// steps run even after a failure, so -5 may mean that half of the change took effect.
int set_disk_offline(const std::string& path, bool offline) {
  HANDLE disk;
  std::vector<HANDLE> vols;
  if (!open_disk_for_change(path, &disk, &vols)) return -11;
  int rc = 0;
  if (offline) {
    for (HANDLE v : vols) lock_and_dismount_volume(v);
    // Read-only is set first, while the volumes are dismounted, so that nothing can write to the
    // disk between this step and going offline.
    change_attribute(disk, path, DISK_ATTR_READ_ONLY, true, "Set", "readonly", &rc);
    unlock_volumes(vols);
    // The unlock above allows the volumes to be mounted again, so they are locked and dismounted a
    // second time before the disk goes offline.
    for (HANDLE v : vols) lock_and_dismount_volume(v);
    change_attribute(disk, path, DISK_ATTR_OFFLINE, true, "Set", "offline", &rc);
    unlock_volumes(vols);
  } else {
    change_attribute(disk, path, DISK_ATTR_READ_ONLY, false, "Clear", "readonly", &rc);
    // Going online means clearing the offline bit, which is why the verb logged on failure is Set
    // although the flag passed is false.
    change_attribute(disk, path, DISK_ATTR_OFFLINE, false, "Set", "online", &rc);
  }
  finish_change(disk, vols);
  return rc;
}

int set_disk_readonly(const std::string& path, bool read_only) {
  HANDLE disk;
  std::vector<HANDLE> vols;
  if (!open_disk_for_change(path, &disk, &vols)) return -11;
  int rc = 0;
  // The two directions differ in order. Write protection is removed before the dismount, so
  // volumes mounted again afterwards meet a writable disk. It is set after the dismount, so no
  // mounted file system has the disk turn read-only beneath it.
  if (!read_only) change_attribute(disk, path, DISK_ATTR_READ_ONLY, false, "Clear", "readonly", &rc);
  for (HANDLE v : vols) lock_and_dismount_volume(v);
  if (read_only) change_attribute(disk, path, DISK_ATTR_READ_ONLY, true, "Set", "readonly", &rc);
  unlock_volumes(vols);
  finish_change(disk, vols);
  return rc;
}

// ---- commands ------------------------------------------------------------------------------

int os_exec(const std::string& cmdline, std::string& out) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  // The child can use the write end of the pipe only if the handle is inheritable, together with
  // the TRUE passed to CreateProcessA.
  sa.bInheritHandle = TRUE;
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", GetLastError());
    return -40;
  }
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  // Only standard output is collected. The child gets no standard input or error handle, so error
  // text does not reach the caller.
  si.hStdOutput = wr;
  si.hStdInput = nullptr;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  // CreateProcessA takes a writable buffer, so the command line is copied and given its own
  // terminator.
  std::vector<char> line(cmdline.begin(), cmdline.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    DWORD err = GetLastError();
    spdlog::debug("os_exec ({})\n", cmdline);
    spdlog::error("os_exec launch failed. ({})\n", err);
    CloseHandle(rd);
    CloseHandle(wr);
    return -40;
  }
  // The parent has to drop its write end. While it stays open, the pipe never reports its end and
  // the loop below would wait forever.
  CloseHandle(wr);
  out.clear();
  char buf[64];
  for (;;) {
    DWORD got = 0;
    // A failed read is the normal way out: once the last write end is closed, ReadFile fails with
    // a broken pipe.
    if (!ReadFile(rd, buf, sizeof(buf), &got, nullptr) || got == 0) break;
    out.append(buf, got);
  }
  // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
  // exit. The exit code is not read, so the 0 returned says only that the command was started and
  // its output collected.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  return 0;
}

void ensure_hw_sched_mode(bool* changed) {
  *changed = false;
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  DWORD value = 0, size = sizeof(value);
  LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, key, "HwSchMode", RRF_RT_REG_DWORD, nullptr,
                            &value, &size);
  if (rc != ERROR_SUCCESS) {
    spdlog::debug("Failed to read reg HwSchMode. rc={}", rc);
    // A missing value or one of another type is treated as 0, so it leads to the write below.
    value = 0;
  }
  if (value == 2) return;
  HKEY hkey = nullptr;
  // Opens the key, or creates it if it does not exist, with just the right to set values.
  rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                       nullptr, &hkey, nullptr);
  if (rc != ERROR_SUCCESS) {
    spdlog::error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  DWORD two = 2;
  rc = RegSetValueExA(hkey, "HwSchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two),
                      sizeof(two));
  RegCloseKey(hkey);
  if (rc != ERROR_SUCCESS)
    spdlog::error("Failed to set reg HwSchMode. rc={}", rc);
  else
    *changed = true;
}

void sleep_sec(unsigned seconds) { sleep_ms(seconds * 1000u); }

// Both sleep helpers wait through the shared clock object and not through a direct system call, so
// they follow the clock the rest of the program uses.
void sleep_ms(unsigned ms) { kovex::Clock::get().sleep_for(std::chrono::milliseconds(ms)); }

// ---- self-encrypting drives ------------------------------------------------------------------

namespace {
std::mutex sed_mutex;
SedDeviceFactory sed_factory;

std::unique_ptr<SedDevice> make_sed_device(const std::shared_ptr<KovexHandle>& h,
                                           uint32_t kernel_id) {
  // The lock is held while the factory runs. A factory that calls set_sed_device_factory, or asks
  // for a drive's lock state itself, would therefore block on this mutex.
  std::lock_guard<std::mutex> lock(sed_mutex);
  if (!sed_factory) return nullptr;
  return sed_factory(h, kernel_id, 10);
}
}  // namespace

// Replaces the factory for later calls. An empty one makes them return -130, as they do before the
// first call to this function.
void set_sed_device_factory(SedDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(sed_mutex);
  sed_factory = std::move(factory);
}

int sed_is_locked(const std::shared_ptr<KovexHandle>& handle, uint32_t kernel_id, bool* locked) {
  auto dev = make_sed_device(handle, kernel_id);
  if (!dev) return -130;
  // Discovery has to come before is_locked, which both callers respect. Any nonzero result counts
  // as failure, and the caller's flag is then left unchanged.
  if (int rc = dev->discovery0()) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return -13;
  }
  *locked = dev->is_locked();
  return 0;
}

int sed_unlock(const std::shared_ptr<KovexHandle>& handle, uint32_t kernel_id,
               const std::string& password) {
  auto dev = make_sed_device(handle, kernel_id);
  if (!dev) return -130;
  if (int rc = dev->discovery0()) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return -13;
  }
  // An unlocked drive returns 0 without the password being looked at, so success here does not
  // prove that the password is right.
  if (!dev->is_locked()) return 0;
  int rc = dev->unlock_global_range(password);
  // Two results are checked, the return value of the call and the status the device object
  // recorded. If either is nonzero the unlock counts as failed, and the log shows both because -13
  // does not tell them apart.
  int status = dev->last_tcg_status();
  if (rc != 0 || status != 0) {
    spdlog::error("UnlockGlobalRange failed({}) ({})", rc, status);
    return -13;
  }
  return 0;
}
