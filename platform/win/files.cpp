// CreateFile and the I/O calls on files, devices and pipes (with overlapped
// requests and cancellation), the process runner, volumes and standard handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/win/internal.h"
#include "platform/win/setupapi.h"
#include "platform/win/winioctl.h"

namespace kxsim::detail {
namespace {

// Implements Win32 file, device, pipe, process and volume calls on POSIX descriptors and simulated
// objects. A handle is looked up to an Object whose concrete type decides the path: regular files
// go straight to system calls, while device requests pass through issue(), which applies the fault
// knobs, calls the Device and tracks pending work. Waiters and completers meet at wait_mutex() and
// notify_waiters(): shared state changes under the mutex and the notify follows. A Pending's own
// mutex is taken before wait_mutex(), not after. Failures are reported as Windows last-error
// codes, those from system calls through the switch below.
DWORD win_error(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_IO_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    default: return ERROR_GEN_FAILURE;
  }
}

// A regular file (or a standard descriptor).
struct FileObj : Object {
  int fd = -1;
  int lock_fd = -1;  // carries the share-mode locks
  // False for the standard descriptors 0 to 2, which belong to the process and must stay open when
  // their handle goes away.
  bool owned = true;
  bool append = false;
  // Closing lock_fd also releases this opener's share-mode markers, since OFD locks last as long
  // as the open file description that holds them.
  ~FileObj() override {
    if (owned && fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

// Share modes between openers (also other processes): each opener holds
// shared OFD locks on marker bytes far beyond any data, saying what it does
// and what it denies; an opener checks the markers that conflict with it.
constexpr off_t kShareBase = 0x7FFFFFFF00000000LL;
// Offsets from kShareBase, one byte for each statement an opener can make: the first two say what
// it does, the last two what it forbids to others.
enum Marker { kReading, kWriting, kDenyRead, kDenyWrite };
// Takes a shared lock, so any number of openers can hold the same marker at once. A read lock
// needs a descriptor open for reading, which lock_fd is.
bool lock_marker(int fd, Marker m) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + m;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
// Asks whether a write lock could be placed, because that conflicts with the shared locks of other
// openers. Locks held through the same open file description do not conflict, so an opener does
// not see its own markers. fcntl sets l_type to F_UNLCK when nothing stands in the way.
bool marker_held_by_other(int fd, Marker m) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareBase + m;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}
// Example: A reads and shares only reading, so it holds kReading and kDenyWrite. B then wants to
// write and shares both: it sets kWriting, finds kDenyWrite held by A and is refused. The caller
// gives up B's markers by closing lock_fd.
bool share_ok(int lock_fd, DWORD access, DWORD share) {
  bool rd = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool wr = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  // The markers are set before those of others are checked. Of two conflicting openers at the same
  // moment, at least one then sees the other; checking first could let both through.
  if (rd) lock_marker(lock_fd, kReading);
  if (wr) lock_marker(lock_fd, kWriting);
  if (!(share & FILE_SHARE_READ)) lock_marker(lock_fd, kDenyRead);
  if (!(share & FILE_SHARE_WRITE)) lock_marker(lock_fd, kDenyWrite);
  if (rd && marker_held_by_other(lock_fd, kDenyRead)) return false;
  if (wr && marker_held_by_other(lock_fd, kDenyWrite)) return false;
  if (!(share & FILE_SHARE_READ) && marker_held_by_other(lock_fd, kReading)) return false;
  if (!(share & FILE_SHARE_WRITE) && marker_held_by_other(lock_fd, kWriting)) return false;
  return true;
}

// Needed ahead of its definition because Pending points back to the file that lists it.
struct DevFile;

// One request that the device has not answered yet. It ends once, by completion or by
// cancellation; whichever comes second gets false and changes nothing. The caller's buffers and
// OVERLAPPED are kept as plain pointers, so they must stay valid until the request ends.
struct Pending : IoCompletion {
  std::mutex mu;
  // Atomic because issue() tests it while holding wait_mutex() and not mu; taking mu there would
  // reverse the lock order of finish_locked().
  std::atomic<bool> is_done{false};
  bool was_cancelled = false;
  void* out_buf = nullptr;
  DWORD out_size = 0;
  const void* in_buf = nullptr;
  DWORD in_size = 0;
  OVERLAPPED* ov = nullptr;
  std::shared_ptr<Event> event;
  // Weak because DevFile::pending owns the requests; a strong pointer back would keep both alive
  // for good.
  std::weak_ptr<DevFile> file;
  // The issuing thread, which CancelIo uses to pick its requests.
  DWORD thread = 0;
  DWORD err = 0, bytes = 0;
  std::function<void()> cancel_fn;

  // The caller must hold mu. The body stands after DevFile, whose full type it needs.
  bool finish_locked(DWORD e, DWORD n);
  bool complete(DWORD e, DWORD n) override {
    std::unique_lock lk(mu);
    return finish_locked(e, n);
  }
  bool complete_with(const void* data, size_t n) override {
    std::unique_lock lk(mu);
    if (is_done) return false;
    // Copies no more than the caller's buffer holds and reports that count as success: 10 bytes
    // for a 4-byte buffer deliver 4.
    size_t k = std::min<size_t>(n, out_size);
    if (k && out_buf) std::memmove(out_buf, data, k);
    return finish_locked(0, static_cast<DWORD>(k));
  }
  // Ends the request with ERROR_OPERATION_ABORTED before telling the device, so a late
  // complete_with() is turned away and does not touch the caller's buffer. Returns false if the
  // request had already ended.
  bool cancel() {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu);
      if (is_done) return false;
      was_cancelled = true;
      finish_locked(ERROR_OPERATION_ABORTED, 0);
      fn = std::move(cancel_fn);
    }
    // Called after mu is released, since the callback may use complete() or cancelled(), which
    // lock it again.
    if (fn) fn();
    return true;
  }
  bool finished() const override {
    // The interface declares this method const while mu is not mutable, hence the cast to lock it.
    auto* self = const_cast<Pending*>(this);
    std::lock_guard lk(self->mu);
    return is_done;
  }
  bool cancelled() const override {
    auto* self = const_cast<Pending*>(this);
    std::lock_guard lk(self->mu);
    return was_cancelled;
  }
  void* out() const override { return out_buf; }
  DWORD out_len() const override { return out_size; }
  const void* in() const override { return in_buf; }
  DWORD in_len() const override { return in_size; }
  // Keeps one callback, the latest. cancel() moves it out and runs it at most once; normal
  // completion leaves it uncalled.
  void on_cancel(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    cancel_fn = std::move(fn);
  }
};

// An open device. pos serves requests without an OVERLAPPED, pending lists the requests that can
// still be cancelled, and io_signal is what a wait on the handle itself looks at.
struct DevFile : Object {
  std::shared_ptr<Device> dev;
  OpenInfo info;
  std::string node;
  uint64_t pos = 0;
  bool overlapped = false;
  bool io_signal = true;  // guarded by wait_mutex
  std::mutex mu;
  std::vector<std::shared_ptr<Pending>> pending;
  bool signalled() const override { return io_signal; }
  // The caller must hold mu. Finished requests are swept out only when the next one pends, so the
  // list may contain some that are already over.
  void drop_finished() {
    std::erase_if(pending, [](const std::shared_ptr<Pending>& p) { return p->finished(); });
  }
  // Takes the whole list out under mu and cancels afterwards, so that no cancel callback runs with
  // mu held. The device hears of the close last, when its open requests have been aborted.
  void on_close() override {
    std::vector<std::shared_ptr<Pending>> all;
    {
      std::lock_guard lk(mu);
      all.swap(pending);
    }
    for (auto& p : all) p->cancel();
    dev->close(info);
  }
};

// Marks failures in OVERLAPPED::Internal above the low 32 bits. ERROR_NO_MORE_ITEMS is 259, the
// same value as STATUS_PENDING (0x103), and stored bare it would read as a request still running.
// Encoded it becomes 0x100000103, and decode_status() masks it back to 259. Success stays 0.
constexpr ULONG_PTR kErrorFlag = ULONG_PTR(1) << 32;
ULONG_PTR encode_status(DWORD err) { return err ? (kErrorFlag | err) : 0; }
DWORD decode_status(ULONG_PTR s) { return static_cast<DWORD>(s & 0xffffffffu); }

// The single place where a pended request ends. is_done is set first and wait_mutex() is passed
// through afterwards, so a waiter testing under that mutex either sees the flag or is already
// waiting when the notify comes.
bool Pending::finish_locked(DWORD e, DWORD n) {
  if (is_done) return false;
  is_done = true;
  err = e;
  bytes = n;
  {
    std::lock_guard wl(wait_mutex());
    if (ov) {
      // The byte count goes in before the status, which is stored with release order. A reader
      // that sees the final status with an acquire load then also sees the matching count.
      ov->InternalHigh = n;
      __atomic_store_n(&ov->Internal, encode_status(e), __ATOMIC_RELEASE);
    }
    if (event) event->state = true;
    // The file may be gone by now; in that case there is no handle left to signal.
    if (auto f = file.lock()) f->io_signal = true;
  }
  notify_waiters();
  return true;
}

std::atomic<uint64_t> g_open_ids{1};

// Runs one request on a device with Windows semantics. Returns TRUE/FALSE and
// sets the last error as the calling Win32 function must.
BOOL issue(const std::shared_ptr<DevFile>& f, IoRequest& r, OVERLAPPED* ov, LPDWORD bytes_out) {
  std::shared_ptr<Pending> p;
  // Creates the token on first use and returns the same one after that, so a device may call
  // pend() more than once. It records the buffers and the event as they were when the request was
  // issued.
  auto make_pending = [&]() -> std::shared_ptr<IoCompletion> {
    if (!p) {
      p = std::make_shared<Pending>();
      p->out_buf = r.out;
      p->out_size = r.out_len;
      p->in_buf = r.in;
      p->in_size = r.in_len;
      p->ov = ov;
      p->file = f;
      p->thread = GetCurrentThreadId();
      if (ov && ov->hEvent) p->event = lookup_as<Event>(ov->hEvent);
    }
    return p;
  };
  r.pend_fn = make_pending;
  r.overlapped = f->overlapped && ov;
  r.file = &f->info;
  // All of this must happen before the device sees the request. It may complete from another
  // thread straight away, and resetting the event or the status later would wipe out that result.
  if (ov) {
    {
      std::lock_guard wl(wait_mutex());
      if (auto e = ov->hEvent ? lookup_as<Event>(ov->hEvent) : nullptr) e->state = false;
      f->io_signal = false;
      __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
      ov->InternalHigh = 0;
    }
  }

  IoResult res;
  FaultAction act{};
  // Captures the device by shared pointer and not the file, so the copy used by the detached
  // thread below keeps the device alive after this call returns.
  auto serve = [dev = f->dev](IoRequest& q) {
    switch (q.kind) {
      case IoKind::ioctl: return dev->ioctl(q);
      case IoKind::read: return dev->read(q);
      default: return dev->write(q);
    }
  };
  if (take_io_fault(f->dev, r.kind, r.code, &act)) {
    if (act.mode == IoFault::Mode::fail_now) {
      // The device is not called at all, so the output buffer stays untouched.
      res = IoResult::fail(act.error);
    } else if (act.mode == IoFault::Mode::delay) {
      sim_sleep(act.delay);
      res = serve(r);
    } else {
      // Creates the token here because the device, which would otherwise call pend(), is reached
      // only after the delay, if at all.
      make_pending();
      res = IoResult::pending();
      // The thread needs its own copy: r belongs to the caller's stack frame and is gone once
      // ERROR_IO_PENDING has been returned.
      auto req = std::make_shared<IoRequest>(r);
      std::thread([p, req, act, serve] {
        sim_sleep(act.delay);
        if (act.mode == IoFault::Mode::pend_then_fail) {
          p->complete(act.error, 0);
          return;
        }
        // A request cancelled during the delay is not passed to the device any more.
        if (p->finished()) return;
        // The copied pend_fn refers to local variables of issue(). This one returns the existing
        // token, so a device that pends now continues the same request.
        req->pend_fn = [p] { return std::static_pointer_cast<IoCompletion>(p); };
        IoResult r2 = serve(*req);
        // If the device pended the request in turn, it completes the token itself later.
        if (!r2.is_pending) p->complete(r2.error, r2.bytes);
      }).detach();
    }
  } else {
    res = serve(r);
  }

  if (res.is_pending) {
    // Without a token nobody could ever complete the request. It becomes an ordinary failure, and
    // the block for requests without a token below replaces STATUS_PENDING in the OVERLAPPED.
    if (!p) {
      res = IoResult::fail(ERROR_GEN_FAILURE);  // the device forgot pend()
    } else {
      {
        // Listed before returning, so that CancelIo and closing the handle can find the request.
        std::lock_guard lk(f->mu);
        f->drop_finished();
        f->pending.push_back(p);
      }
      if (f->overlapped && ov) {
        // The device may have completed the request by now. Then the code falls through, the wait
        // ends at once and the caller gets the final result directly.
        if (!p->finished()) {
          SetLastError(ERROR_IO_PENDING);
          return FALSE;
        }
      }
      std::unique_lock wl(wait_mutex());
      wait_until(wl, INFINITE, [&] { return p->is_done.load(); });  // set before the notify
      wl.unlock();
      // finish_locked() sets is_done before err and bytes, all under this mutex. Taking it makes
      // sure both values are complete before they are read.
      std::lock_guard pl(p->mu);
      res = IoResult::fail(p->err, p->bytes);
    }
  } else if (p) {
    // The token owns the OVERLAPPED in this case, so the inline result goes through it. If the
    // device already completed the token, this has no effect.
    p->complete(res.error, res.bytes);  // a request pended and then completed inline
  }
  // The fully inline case: no token exists, so status, count and event are filled in here, again
  // with the count before the status.
  if (!p && ov) {
    std::lock_guard wl(wait_mutex());
    ov->InternalHigh = res.bytes;
    __atomic_store_n(&ov->Internal, encode_status(res.error), __ATOMIC_RELEASE);
    if (auto e = ov->hEvent ? lookup_as<Event>(ov->hEvent) : nullptr) e->state = true;
    f->io_signal = true;
  }
  if (!ov || !f->overlapped) {
    std::lock_guard wl(wait_mutex());
    f->io_signal = true;
  }
  notify_waiters();
  // The count is passed on for failures too, as with ERROR_MORE_DATA, where part of the answer is
  // in the buffer.
  if (bytes_out) *bytes_out = res.bytes;
  if (res.error) {
    SetLastError(res.error);
    return FALSE;
  }
  return TRUE;
}

// ---- pipes ------------------------------------------------------------------------
// An anonymous pipe holds what Windows' does by default; a writer that finds
// it full waits until the reader makes room.
constexpr size_t kPipeCapacity = 64 * 1024;
// Shared by both ends. readers and writers count the open ends, and a child process started with
// the pipe counts as a further writer; both are changed under wait_mutex() once the pipe is in
// use.
struct PipeState {
  std::string data;  // guarded by wait_mutex
  int writers = 0;
  int readers = 0;
};
struct PipeEnd : Object {
  std::shared_ptr<PipeState> pipe;
  bool write_end = false;
  // A change in either count can end a wait: readers wait for data or for the last writer to go,
  // writers for room or for the last reader to go.
  void on_close() override {
    {
      std::lock_guard wl(wait_mutex());
      (write_end ? pipe->writers : pipe->readers)--;
    }
    notify_waiters();
  }
};
// Writes all `n` bytes, waiting for room as it goes; false (with what was
// written in *done) once no reader is left.
bool pipe_put(PipeState& p, const void* buf, size_t n, size_t* done) {
  const char* at = static_cast<const char*>(buf);
  *done = 0;
  std::unique_lock wl(wait_mutex());
  while (*done < n) {
    wait_until(wl, INFINITE, [&] { return p.readers == 0 || p.data.size() < kPipeCapacity; });
    if (p.readers == 0) return false;
    const size_t k = std::min(n - *done, kPipeCapacity - p.data.size());
    p.data.append(at + *done, k);
    *done += k;
    // The mutex is released around the notify so that a reader can take the new data before this
    // loop looks for room again.
    wl.unlock();
    notify_waiters();
    wl.lock();
  }
  return true;
}

// ---- processes ---------------------------------------------------------------------
struct ProcessObj : Completion {};
struct RunnerRule {
  std::string prefix;
  CommandResult result;
};
std::mutex g_run_mu;
std::vector<RunnerRule> g_rules;
std::vector<CommandRecord> g_commands;
std::atomic<DWORD> g_next_pid{4000};

// Reduces a command run through the shell to the command itself, so rules need only name the
// program: "  cmd /c diskperf -y" becomes "diskperf -y". One shell prefix is removed, and other
// commands come back without their leading blanks.
std::string strip_shell(std::string cmd) {
  while (!cmd.empty() && cmd[0] == ' ') cmd.erase(0, 1);
  for (const char* p : {"cmd.exe /c ", "cmd /c ", "cmd.exe /C ", "cmd /C "})
    if (istarts_with(cmd, p)) return cmd.substr(std::strlen(p));
  return cmd;
}

// ---- standard handles -------------------------------------------------------------
std::mutex g_std_mu;
HANDLE g_std[3] = {nullptr, nullptr, nullptr};
bool g_std_init = false;
// The caller must hold g_std_mu. The handles are made on first use, and again after reset_files()
// has cleared the flag.
void init_std() {
  if (g_std_init) return;
  g_std_init = true;
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_shared<FileObj>();
    f->fd = i;
    f->owned = false;
    g_std[i] = add_handle(f);
  }
}

// ---- volumes --------------------------------------------------------------------------
struct VolumeDevice : Device {
  VolumeInfo info;
  int lock_failures = 0;  // guarded by g_vol_mu
  IoResult ioctl(IoRequest& r) override;
  IoResult read(IoRequest& r) override {
    if (!info.disk) return IoResult::fail(ERROR_INVALID_FUNCTION);
    // Turns a volume offset into a disk offset using the first extent: with an extent at 1048576,
    // volume offset 512 becomes 1049088. The request is changed in place before it is passed on.
    if (!info.extents.empty()) r.offset += info.extents[0].offset;
    return info.disk->read(r);
  }
  IoResult write(IoRequest& r) override {
    if (!info.disk) return IoResult::fail(ERROR_INVALID_FUNCTION);
    if (!info.extents.empty()) r.offset += info.extents[0].offset;
    return info.disk->write(r);
  }
  uint64_t size() const override { return info.extents.empty() ? 0 : info.extents[0].length; }
  std::string describe() const override { return "volume " + info.guid; }
};
std::mutex g_vol_mu;
std::vector<std::shared_ptr<VolumeDevice>> g_volumes;
std::vector<std::pair<std::string, std::string>> g_vol_journal;

IoResult VolumeDevice::ioctl(IoRequest& r) {
  switch (r.code) {
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
      if (r.out_len < sizeof(VOLUME_DISK_EXTENTS)) return IoResult::fail(ERROR_INSUFFICIENT_BUFFER);
      // The structure already contains room for one extent, so the size is counted from the start
      // of the array and not added to sizeof.
      size_t need = offsetof(VOLUME_DISK_EXTENTS, Extents) + info.extents.size() * sizeof(DISK_EXTENT);
      auto* v = static_cast<VOLUME_DISK_EXTENTS*>(r.out);
      // Written before the size check, so a caller whose buffer holds too few extents gets
      // ERROR_MORE_DATA together with the real number and can come back with enough room.
      v->NumberOfDiskExtents = static_cast<DWORD>(info.extents.size());
      if (r.out_len < need) return IoResult::fail(ERROR_MORE_DATA, sizeof(VOLUME_DISK_EXTENTS));
      for (size_t i = 0; i < info.extents.size(); ++i) {
        v->Extents[i].DiskNumber = info.extents[i].disk_number;
        v->Extents[i].StartingOffset.QuadPart = static_cast<LONGLONG>(info.extents[i].offset);
        v->Extents[i].ExtentLength.QuadPart = static_cast<LONGLONG>(info.extents[i].length);
      }
      return IoResult::done(static_cast<DWORD>(need));
    }
    case FSCTL_LOCK_VOLUME: {
      std::lock_guard lk(g_vol_mu);
      // Recorded before the outcome is decided, so the journal shows failed attempts as well as
      // successful ones.
      g_vol_journal.emplace_back("lock", info.guid);
      if (lock_failures > 0) {
        --lock_failures;
        return IoResult::fail(ERROR_ACCESS_DENIED);
      }
      return IoResult::done();
    }
    case FSCTL_UNLOCK_VOLUME:
    case FSCTL_DISMOUNT_VOLUME: {
      std::lock_guard lk(g_vol_mu);
      g_vol_journal.emplace_back(r.code == FSCTL_UNLOCK_VOLUME ? "unlock" : "dismount", info.guid);
      return IoResult::done();
    }
    default:
      // Codes unknown to the volume go to the disk; a volume without a disk refuses them.
      return info.disk ? info.disk->ioctl(r) : IoResult::fail(ERROR_INVALID_FUNCTION);
  }
}

std::string volume_name(const VolumeInfo& v) { return "\\\\?\\Volume" + v.guid + "\\"; }

// Holds the names as they were when the search began, so volumes added or removed later do not
// disturb it.
struct FindVolumeObj : Object {
  std::vector<std::string> names;
  size_t next = 0;
};

std::string normalise_win(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

}  // namespace

void reset_files() {
  {
    std::lock_guard lk(g_run_mu);
    g_rules.clear();
    g_commands.clear();
  }
  {
    std::lock_guard lk(g_vol_mu);
    // The registry holds the paths apart from g_volumes, so they are taken out before the list
    // that names them is cleared.
    for (auto& v : g_volumes) unregister_device_path("\\\\?\\Volume" + v->info.guid);
    g_volumes.clear();
    g_vol_journal.clear();
  }
  std::lock_guard lk(g_std_mu);
  // Makes the next GetStdHandle() or SetStdHandle() create fresh handles; the old values in g_std
  // are not used again.
  g_std_init = false;
}

}  // namespace kxsim::detail

// ---- kxsim control: runner, volumes, devices by handle -----------------------------
namespace kxsim {
using namespace detail;

// Replaces an earlier rule for the same prefix, so the latest result counts and rules do not pile
// up.
void set_command_result(const std::string& prefix, CommandResult r) {
  std::lock_guard lk(g_run_mu);
  std::erase_if(g_rules, [&](const RunnerRule& x) { return iequals(x.prefix, prefix); });
  g_rules.push_back({prefix, std::move(r)});
}
// The longest matching prefix wins whatever the order of the rules: with "sc" and "sc query" set,
// "sc query x" takes the second. Without a rule, diskperf and taskkill succeed with an empty
// result and other commands fail to launch with ERROR_FILE_NOT_FOUND. It records nothing;
// CreateProcessA keeps the journal.
CommandResult run_command(const std::string& command_line) {
  std::string cmd = strip_shell(command_line);
  std::lock_guard lk(g_run_mu);
  const RunnerRule* best = nullptr;
  for (auto& r : g_rules)
    if (istarts_with(cmd, r.prefix) && (!best || r.prefix.size() > best->prefix.size())) best = &r;
  if (best) return best->result;
  if (istarts_with(cmd, "diskperf") || istarts_with(cmd, "taskkill")) return {};
  return CommandResult{ERROR_FILE_NOT_FOUND, "", 0, {}};
}
std::vector<CommandRecord> command_journal() {
  std::lock_guard lk(g_run_mu);
  return g_commands;
}

// A volume with the same guid is replaced, not doubled. The device answers under its volume path
// and under each drive letter it is mounted on: "C:\" registers "\\.\C:".
void add_volume(const VolumeInfo& v) {
  auto dev = std::make_shared<VolumeDevice>();
  dev->info = v;
  {
    std::lock_guard lk(g_vol_mu);
    std::erase_if(g_volumes, [&](auto& x) { return x->info.guid == v.guid; });
    g_volumes.push_back(dev);
  }
  register_device_path("\\\\?\\Volume" + v.guid, dev);
  for (auto& m : v.mount_points)
    if (m.size() >= 2 && m[1] == ':') register_device_path(std::string("\\\\.\\") + m.substr(0, 2), dev);
}
void remove_volume(const std::string& guid) {
  std::lock_guard lk(g_vol_mu);
  for (auto& v : g_volumes)
    if (v->info.guid == guid) {
      unregister_device_path("\\\\?\\Volume" + guid);
      for (auto& m : v->info.mount_points)
        if (m.size() >= 2) unregister_device_path(std::string("\\\\.\\") + m.substr(0, 2));
    }
  std::erase_if(g_volumes, [&](auto& x) { return x->info.guid == guid; });
}
std::vector<std::pair<std::string, std::string>> volume_journal() {
  std::lock_guard lk(g_vol_mu);
  return g_vol_journal;
}
// Sets how many of the next lock requests fail; each failure counts it down, and 0 lets them
// succeed again.
void fail_volume_locks(const std::string& guid, int n) {
  std::lock_guard lk(g_vol_mu);
  for (auto& v : g_volumes)
    if (v->info.guid == guid) v->lock_failures = n;
}

// Returns null for handles that are not open devices, and leaves info untouched in that case.
std::shared_ptr<Device> device_of_handle(HANDLE h, OpenInfo* info) {
  auto f = lookup_as<DevFile>(h);
  if (!f) return nullptr;
  if (info) *info = f->info;
  return f->dev;
}

}  // namespace kxsim

using namespace kxsim;
using namespace kxsim::detail;

// ---- CreateFile ------------------------------------------------------------------------
static HANDLE open_device(const std::string& path, DWORD access, DWORD share, DWORD flags) {
  auto where = resolve_device_path(path);
  // An error set for the path comes before everything else, so it applies even where a device is
  // present.
  if (where.open_error) {
    SetLastError(where.open_error);
    return INVALID_HANDLE_VALUE;
  }
  if (!where.dev) {
    // A path that is known but has no device behind it is refused access; an unknown one is
    // reported as not found.
    SetLastError(where.found ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<DevFile>();
  f->dev = where.dev;
  f->info = OpenInfo{path, access, share, flags, g_open_ids++, nullptr};
  f->overlapped = flags & FILE_FLAG_OVERLAPPED;
  // Remembered for GetNumaNodeNumberFromHandle(). A path that carries no instance id falls back to
  // the node the device belongs to.
  f->node = where.instance_id.empty() ? node_of_device(where.dev) : where.instance_id;
  // The device may refuse the open with an error code. No handle exists yet, so dropping f is all
  // the cleanup needed.
  if (DWORD e = where.dev->open(f->info)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(0);
  return add_handle(f);
}

// A missing folder gives ERROR_PATH_NOT_FOUND, but a drive's root and the
// Program Files folder always exist: they are made when first needed.
static bool parent_missing(const std::string& host) {
  auto parent = std::filesystem::path(host).parent_path();
  if (parent.empty() || std::filesystem::is_directory(parent)) return false;
  auto name = parent.filename().string();
  // Applies to a folder directly below root() with a one-letter name or the name "Program Files".
  // The result of creating it is not examined; if that failed, the open that follows reports the
  // error.
  if (parent.parent_path() == std::filesystem::path(root()) && (name.size() == 1 || name == "Program Files")) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return false;
  }
  return true;
}

namespace {
// What a security descriptor made by the SDDL conversion holds for us.
struct SimSecurityDescriptor {
  uint32_t magic = 0x53445344;  // "DSDS"
  bool owner_only = false;
};

// Gives 0600 only for a descriptor made by the conversion below that names nobody but the owner
// and the system; otherwise 0644. The mode matters only when the open creates the file.
mode_t creation_mode(const SECURITY_ATTRIBUTES* sa) {
  if (!sa || !sa->lpSecurityDescriptor) return 0644;
  auto* sd = static_cast<const SimSecurityDescriptor*>(sa->lpSecurityDescriptor);
  return sd->magic == SimSecurityDescriptor{}.magic && sd->owner_only ? 0600 : 0644;
}
}  // namespace

// Reads just enough SDDL to tell whether a file should be private. "D:P(A;;GA;;;OW)(A;;GA;;;SY)"
// counts as owner only; adding "(A;;GR;;;WD)" ends that. On success the caller owns the result and
// releases it with LocalFree().
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* sd, PULONG size) {
  if (!sddl || !sd || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text = sddl;
  auto* out = new SimSecurityDescriptor;
  // "D:P" then ACEs "(A;;rights;;;trustee)": owner only when every ACE names OW or SY.
  size_t dacl = text.find("D:P");
  bool owner_only = dacl != std::string::npos;
  size_t aces = 0;
  for (size_t at = text.find('(', dacl == std::string::npos ? 0 : dacl); owner_only && at != std::string::npos;
       at = text.find('(', at + 1)) {
    size_t end = text.find(')', at);
    if (end == std::string::npos) break;
    std::string ace = text.substr(at + 1, end - at - 1);
    // The trustee is the last field of an ACE, after the final semicolon: "A;;GA;;;OW" gives "OW".
    std::string trustee = ace.substr(ace.rfind(';') + 1);
    if (trustee != "OW" && trustee != "SY") owner_only = false;
    ++aces;
  }
  // At least one ACE is required, so a bare "D:P" does not count as owner only.
  out->owner_only = owner_only && aces > 0;
  *sd = out;
  if (size) *size = sizeof(SimSecurityDescriptor);
  SetLastError(0);
  return TRUE;
}

// Deletes the memory as a SimSecurityDescriptor, so it takes only pointers from the conversion
// above, or null, which delete ignores.
HLOCAL LocalFree(HLOCAL mem) {
  delete static_cast<SimSecurityDescriptor*>(mem);
  return nullptr;
}

static HANDLE open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                        mode_t mode) {
  std::string host = map_path(path);
  bool rd = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool wr = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  struct stat st {};
  bool exists = ::stat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    // As on Windows, a directory opens only with FILE_FLAG_BACKUP_SEMANTICS. The disposition and
    // the share mode play no part for directories.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(win_error(errno));
      return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<FileObj>();
    f->fd = fd;
    SetLastError(0);
    return add_handle(f);
  }
  int oflags = O_CLOEXEC | (rd && wr ? O_RDWR : (wr ? O_WRONLY : O_RDONLY));
  switch (disposition) {
    case CREATE_NEW:
      if (exists) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
      }
      // O_EXCL makes the creation atomic: if another process creates the file after the stat
      // above, the open fails with EEXIST, which also becomes ERROR_FILE_EXISTS.
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (!exists) {
        // Tells a missing file from a missing folder. The check may create a drive root on the
        // way, and the file is then still reported as not found.
        SetLastError(parent_missing(host) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if ((oflags & O_CREAT) && !exists && parent_missing(host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Truncation is left out of the flags on purpose: it must wait until the share modes have been
  // checked, or a refused open would already have emptied the file.
  int fd = ::open(host.c_str(), oflags, mode);
  if (fd < 0) {
    SetLastError(win_error(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FileObj>();
  f->fd = fd;
  // A second, separate open carries the markers. Its read-only mode allows the shared locks even
  // when fd is open for writing only, and its own file description makes openers within one
  // process conflict just like those in different ones.
  f->lock_fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->lock_fd >= 0 && !share_ok(f->lock_fd, access, share)) {
    // Returning drops f, whose destructor closes both descriptors and so withdraws the markers
    // just set.
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ftruncate(fd, 0) != 0) {
    SetLastError(win_error(errno));
    return INVALID_HANDLE_VALUE;
  }
  // Success can also carry a last error: CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS
  // for a file that was there, along with a valid handle.
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
  return add_handle(f);
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE tmpl) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string p = path;
  // Two fault names are asked: the exact function, and "CreateFile", which covers both the narrow
  // and the wide call.
  if (failing("CreateFileA", p) || failing("CreateFile", p)) return INVALID_HANDLE_VALUE;
  HANDLE h = is_device_path(p) ? open_device(p, access, share, flags) : open_file(p, access, share, disposition, flags, creation_mode(sa));
  // The flag belongs to the object, not to the handle value, so a duplicated handle shares it.
  // CreateProcessA checks it before giving a child its output.
  if (h != INVALID_HANDLE_VALUE && sa && sa->bInheritHandle) lookup(h)->inheritable = true;
  return h;
}
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE tmpl) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string p = to_u8(path);
  if (failing("CreateFileW", p) || failing("CreateFile", p)) return INVALID_HANDLE_VALUE;
  HANDLE h = is_device_path(p) ? open_device(p, access, share, flags) : open_file(p, access, share, disposition, flags, creation_mode(sa));
  if (h != INVALID_HANDLE_VALUE && sa && sa->bInheritHandle) lookup(h)->inheritable = true;
  return h;
}

// Joins the two halves: OffsetHigh 1 and Offset 0x10 give 0x100000010. The widening has to come
// before the shift, which would otherwise exceed 32 bits.
static uint64_t ov_offset(const OVERLAPPED* ov) {
  return (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
}
// Regular files finish inside the call. This writes the outcome to the OVERLAPPED and sets its
// event, so GetOverlappedResult() and event waits work as for a request that had pended. Without
// an OVERLAPPED it does nothing.
static void finish_sync_ov(OVERLAPPED* ov, DWORD err, DWORD n) {
  if (!ov) return;
  {
    std::lock_guard wl(wait_mutex());
    ov->InternalHigh = n;
    __atomic_store_n(&ov->Internal, encode_status(err), __ATOMIC_RELEASE);
    if (auto e = ov->hEvent ? lookup_as<Event>(ov->hEvent) : nullptr) e->state = true;
  }
  notify_waiters();
}

// Shared by ReadFile and WriteFile; the type of the object behind the handle selects system calls,
// issue() or the pipe buffer. The byte count is cleared first, so early failures report 0.
static BOOL file_rw(bool is_read, HANDLE h, void* buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
  if (done) *done = 0;
  auto obj = lookup(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto f = std::dynamic_pointer_cast<FileObj>(obj)) {
    ssize_t n;
    // The positional calls use the offset from the OVERLAPPED and leave the descriptor's own
    // position where it was; without one, the position is used and moves on.
    if (ov) n = is_read ? ::pread(f->fd, buf, len, static_cast<off_t>(ov_offset(ov)))
                        : ::pwrite(f->fd, buf, len, static_cast<off_t>(ov_offset(ov)));
    else n = is_read ? ::read(f->fd, buf, len) : ::write(f->fd, buf, len);
    if (n < 0) {
      DWORD e = win_error(errno);
      finish_sync_ov(ov, e, 0);
      SetLastError(e);
      return FALSE;
    }
    if (done) *done = static_cast<DWORD>(n);
    finish_sync_ov(ov, 0, static_cast<DWORD>(n));
    return TRUE;
  }
  if (auto d = std::dynamic_pointer_cast<DevFile>(obj)) {
    IoRequest r;
    r.kind = is_read ? IoKind::read : IoKind::write;
    if (is_read) {
      r.out = buf;
      r.out_len = len;
    } else {
      r.in = buf;
      r.in_len = len;
    }
    r.offset = ov ? ov_offset(ov) : d->pos;
    // Offset and length must both be multiples of the sector size: with 512, offset 1024 is fine
    // but a length of 100 is refused. A sector size of 0 switches the check off.
    if (const DWORD sector = d->dev->sector_size(); sector && (r.offset % sector || len % sector)) {
      finish_sync_ov(ov, ERROR_INVALID_PARAMETER, 0);
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DWORD n = 0;
    BOOL ok = issue(d, r, ov, &n);
    if (done) *done = n;
    // The position moves only after success and only without an OVERLAPPED, which brings its own
    // offset.
    if (ok && !ov) d->pos += n;
    return ok;
  }
  if (auto p = std::dynamic_pointer_cast<PipeEnd>(obj)) {
    // True for reading from the write end and for writing to the read end, the two combinations
    // that cannot work.
    if (is_read == p->write_end) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!is_read) {
      size_t put = 0;
      const bool ok = pipe_put(*p->pipe, buf, len, &put);
      if (done) *done = static_cast<DWORD>(put);
      if (!ok) SetLastError(ERROR_NO_DATA);
      return ok ? TRUE : FALSE;
    }
    size_t n = 0;
    {
      std::unique_lock wl(wait_mutex());
      // Data left in the pipe is still delivered after the last writer has gone; only an empty
      // pipe without writers gives ERROR_BROKEN_PIPE. A read returns what is there, up to len, and
      // does not wait to fill the buffer.
      wait_until(wl, INFINITE, [&] { return !p->pipe->data.empty() || p->pipe->writers == 0; });
      if (p->pipe->data.empty()) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
      }
      n = std::min<size_t>(len, p->pipe->data.size());
      std::memcpy(buf, p->pipe->data.data(), n);
      p->pipe->data.erase(0, n);
    }
    notify_waiters();  // a writer may wait for room
    if (done) *done = static_cast<DWORD>(n);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD len, LPDWORD read, LPOVERLAPPED ov) {
  if (failing("ReadFile")) return FALSE;
  return file_rw(true, h, buf, len, read, ov);
}
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD len, LPDWORD written, LPOVERLAPPED ov) {
  if (failing("WriteFile")) return FALSE;
  return file_rw(false, h, const_cast<void*>(buf), len, written, ov);
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len, LPDWORD returned,
                     LPOVERLAPPED ov) {
  auto d = lookup_as<DevFile>(h);
  if (!d) {
    // A live handle of another kind gets ERROR_INVALID_FUNCTION, a dead one ERROR_INVALID_HANDLE.
    SetLastError(lookup(h) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (failing("DeviceIoControl", std::to_string(code))) return FALSE;
  IoRequest r;
  r.kind = IoKind::ioctl;
  r.code = code;
  r.in = in;
  // A null buffer counts as empty whatever length came with it, so a device that checks lengths
  // does not follow a null pointer.
  r.in_len = in ? in_len : 0;
  r.out = out;
  r.out_len = out ? out_len : 0;
  DWORD n = 0;
  BOOL ok = issue(d, r, ov, &n);
  if (returned) *returned = n;
  return ok;
}

// Reads the outcome from the OVERLAPPED alone; the handle is only checked for existence. The event
// is neither waited on nor reset, so an auto-reset event remains set for the caller.
BOOL GetOverlappedResultEx(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, DWORD ms, BOOL alertable) {
  if (!ov || !lookup(h)) {
    SetLastError(ov ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto pending = [&] { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING; };
  if (pending()) {
    // Zero time means a mere query and gives ERROR_IO_INCOMPLETE; a real wait that runs out gives
    // WAIT_TIMEOUT.
    if (ms == 0) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    std::unique_lock wl(wait_mutex());
    if (!wait_until(wl, ms, [&] { return !pending(); })) {
      SetLastError(WAIT_TIMEOUT);
      return FALSE;
    }
  }
  // Read only after the status has left STATUS_PENDING, the point from which the count is final.
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  DWORD err = decode_status(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  return GetOverlappedResultEx(h, ov, transferred, wait ? INFINITE : 0, FALSE);
}

// Behind both cancel calls: CancelIo takes every request of the calling thread, CancelIoEx those
// of any thread, narrowed to one OVERLAPPED if given.
static BOOL cancel_requests(HANDLE h, LPOVERLAPPED ov, bool this_thread) {
  auto d = lookup_as<DevFile>(h);
  if (!d) {
    SetLastError(lookup(h) ? ERROR_NOT_FOUND : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<std::shared_ptr<Pending>> mine;
  {
    // The matching requests are collected under the lock and cancelled after it is released,
    // because cancelling runs device callbacks.
    std::lock_guard lk(d->mu);
    for (auto& p : d->pending)
      if ((!ov || p->ov == ov) && (!this_thread || p->thread == GetCurrentThreadId())) mine.push_back(p);
  }
  bool any = false;
  // The |= does not short-circuit, so each request is cancelled even after one has succeeded.
  for (auto& p : mine) any |= p->cancel();
  // Only CancelIoEx reports that there was nothing to cancel; CancelIo succeeds in that case.
  if (!any && !this_thread) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
BOOL CancelIo(HANDLE h) { return cancel_requests(h, nullptr, true); }
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) { return cancel_requests(h, ov, false); }

BOOL CloseHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !remove_handle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard lk(g_std_mu);
  // Forgets the closed handle where it was a standard handle, so GetStdHandle() does not hand out
  // a dead value.
  for (auto& s : g_std)
    if (s == h) s = nullptr;
  return TRUE;
}

// The new handle leads to the same object, so both share position, pending requests and the
// inherit flag.
BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, LPHANDLE dst, DWORD, BOOL inherit, DWORD) {
  auto o = lookup(src);
  if (!o || !dst) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *dst = add_handle(o);
  return TRUE;
}

// Moves the descriptor's position for files and DevFile::pos for devices. A device position may go
// past the end, in which case the device decides about the next transfer; a position below 0 is
// refused.
static BOOL seek(HANDLE h, LONGLONG dist, DWORD method, LONGLONG* out) {
  auto obj = lookup(h);
  if (auto f = std::dynamic_pointer_cast<FileObj>(obj)) {
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method == FILE_BEGIN && dist < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return FALSE;
    }
    off_t r = ::lseek(f->fd, dist, whence);
    if (r < 0) {
      // lseek reports a position before the start as EINVAL, which for the two relative methods
      // means a negative seek.
      SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : win_error(errno));
      return FALSE;
    }
    *out = r;
    return TRUE;
  }
  if (auto d = std::dynamic_pointer_cast<DevFile>(obj)) {
    LONGLONG base = method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? static_cast<LONGLONG>(d->pos)
                                                                      : static_cast<LONGLONG>(d->dev->size());
    if (base + dist < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return FALSE;
    }
    d->pos = static_cast<uint64_t>(base + dist);
    *out = base + dist;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
DWORD SetFilePointer(HANDLE h, LONG dist, LONG* dist_high, DWORD method) {
  if (failing("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  // The low half is cast to unsigned first. With a high half of 0 and a low half of -1 the
  // distance is 0xFFFFFFFF; sign extension would have overwritten the high half. Without dist_high
  // the distance is a signed 32-bit number.
  LONGLONG d = dist_high ? ((static_cast<LONGLONG>(*dist_high) << 32) | static_cast<DWORD>(dist)) : dist;
  LONGLONG r;
  if (!seek(h, d, method, &r)) return INVALID_SET_FILE_POINTER;
  if (dist_high) *dist_high = static_cast<LONG>(r >> 32);
  // The returned low half can equal INVALID_SET_FILE_POINTER for a valid position, so callers look
  // at the last error to tell the two apart.
  SetLastError(0);
  return static_cast<DWORD>(r);
}
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER dist, PLARGE_INTEGER new_pos, DWORD method) {
  if (failing("SetFilePointerEx")) return FALSE;
  LONGLONG r;
  if (!seek(h, dist.QuadPart, method, &r)) return FALSE;
  if (new_pos) new_pos->QuadPart = r;
  return TRUE;
}
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto obj = lookup(h);
  if (auto f = std::dynamic_pointer_cast<FileObj>(obj)) {
    struct stat st {};
    if (fstat(f->fd, &st) != 0) {
      SetLastError(win_error(errno));
      return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
  }
  if (auto d = std::dynamic_pointer_cast<DevFile>(obj)) {
    size->QuadPart = static_cast<LONGLONG>(d->dev->size());
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL FlushFileBuffers(HANDLE h) {
  if (failing("FlushFileBuffers")) return FALSE;
  auto obj = lookup(h);
  if (auto f = std::dynamic_pointer_cast<FileObj>(obj)) {
    // Descriptors 0 to 2 are skipped because they are often a terminal or a pipe, where fsync
    // fails.
    if (f->fd > 2 && fsync(f->fd) != 0) {
      SetLastError(win_error(errno));
      return FALSE;
    }
    return TRUE;
  }
  if (obj) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
// Makes the current position the end of the file: data beyond it is cut off, and a position past
// the end extends the file with zeros.
BOOL SetEndOfFile(HANDLE h) {
  auto f = lookup_as<FileObj>(h);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd, pos) != 0) {
    SetLastError(win_error(errno));
    return FALSE;
  }
  return TRUE;
}

// Must be called directly on the result of the system call, before anything else can change errno.
static BOOL posix_result(int rc) {
  if (rc == 0) return TRUE;
  SetLastError(win_error(errno));
  return FALSE;
}
BOOL DeleteFileA(LPCSTR path) {
  if (failing("DeleteFileA", path ? path : "")) return FALSE;
  return posix_result(::unlink(map_path(path).c_str()));
}
// Goes through the narrow call, so a fault set for "DeleteFileA" also reaches this one.
BOOL DeleteFileW(LPCWSTR path) { return DeleteFileA(to_u8(path).c_str()); }
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  if (failing("MoveFileExA", from ? from : "")) return FALSE;
  std::string a = map_path(from), b = map_path(to);
  struct stat st {};
  // rename() replaces an existing target without asking, so the refusal Windows gives without
  // MOVEFILE_REPLACE_EXISTING has to be made beforehand.
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::stat(b.c_str(), &st) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  return posix_result(::rename(a.c_str(), b.c_str()));
}
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return MoveFileExA(to_u8(from).c_str(), to_u8(to).c_str(), flags);
}
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
  if (failing("CreateDirectoryA", path ? path : "")) return FALSE;
  if (::mkdir(map_path(path).c_str(), 0755) == 0) return TRUE;
  // Two codes differ from win_error(): an existing directory gives ERROR_ALREADY_EXISTS, not
  // ERROR_FILE_EXISTS, and ENOENT here means that a parent folder is missing.
  SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : win_error(errno));
  return FALSE;
}
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) { return CreateDirectoryA(to_u8(path).c_str(), sa); }
DWORD GetFileAttributesA(LPCSTR path) {
  struct stat st {};
  if (!path || ::stat(map_path(path).c_str(), &st) != 0) {
    SetLastError(win_error(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
DWORD GetFileAttributesW(LPCWSTR path) { return GetFileAttributesA(to_u8(path).c_str()); }

namespace {
struct FindObj : Object {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

// Windows wildcard match of one name component, case ignored.
bool wild_match(const char* p, const char* n) {
  for (; *p; ++p, ++n) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      // Tries the rest of the pattern at each position, the end of the name included, so '*' may
      // stand for nothing. For "*.log" and "a.b.log", ".log" fails at 'a', at ".b.log" and at 'b',
      // then fits at the last dot.
      for (const char* t = n;; ++t) {
        if (wild_match(p + 1, t)) return true;
        if (!*t) return false;
      }
    }
    // The name is used up but the pattern is not; '?' needs a character too, so it fails here as
    // well.
    if (!*n) return false;
    if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*n)))
      return false;
  }
  return !*n;
}

WIN32_FIND_DATAA find_data(const std::string& name, const struct stat& st) {
  WIN32_FIND_DATAA d{};
  d.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // 100 ns intervals since 1601-01-01.
  uint64_t t = (static_cast<uint64_t>(st.st_mtime) + 11644473600ull) * 10000000ull;
  // Splits the 64-bit count into its low and high halves. The Unix epoch comes to
  // 0x019DB1DED53E8000, stored as 0xD53E8000 and 0x019DB1DE.
  d.ftLastWriteTime = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  d.ftCreationTime = d.ftLastAccessTime = d.ftLastWriteTime;
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  std::snprintf(d.cFileName, sizeof d.cFileName, "%s", name.c_str());
  return d;
}
}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (failing("FindFirstFileA", pattern ? pattern : "")) return INVALID_HANDLE_VALUE;
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path(pattern);
  // Splits at the last separator of either kind: "C:\dir\*.txt" gives the folder "C:\dir\" and the
  // mask "*.txt". A pattern without a separator searches the current folder.
  size_t cut = path.find_last_of("\\/");
  std::string dir = cut == std::string::npos ? "." : path.substr(0, cut + 1);
  std::string mask = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string host = map_path(dir);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FindObj>();
  // directory_iterator leaves out these two entries, so they are added by hand and go through the
  // mask like the others.
  std::vector<std::string> names = {".", ".."};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(host, ec)) names.push_back(e.path().filename().string());
  // The iterator has no defined order; sorting without regard to case makes the results
  // repeatable.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
    });
  });
  for (const auto& n : names) {
    struct stat es {};
    // Entries whose stat fails, such as dangling links or files deleted meanwhile, are skipped.
    // The rest is stored in full, so FindNextFileA() walks a fixed list.
    if (!wild_match(mask.c_str(), n.c_str()) || ::stat((host + "/" + n).c_str(), &es) != 0) continue;
    f->entries.push_back(find_data(n, es));
  }
  if (f->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = f->entries[f->next++];
  SetLastError(0);
  return add_handle(f);
}

BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA* data) {
  auto f = lookup_as<FindObj>(h);
  if (!f || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (f->next >= f->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = f->entries[f->next++];
  return TRUE;
}

BOOL FindClose(HANDLE h) {
  // The type is checked first, so a handle of another kind is refused and stays open.
  if (!lookup_as<FindObj>(h) || !remove_handle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL GetNumaNodeNumberFromHandle(HANDLE h, USHORT* node) {
  if (failing("GetNumaNodeNumberFromHandle")) return FALSE;
  auto d = lookup_as<DevFile>(h);
  if (!d) {
    SetLastError(lookup(h) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto v = d->node.empty() ? std::nullopt : node_property(d->node, kDevpkeyNumaFmtid, 3);
  // The property must be a 32-bit number of exactly 4 bytes before it is copied out. A device
  // without a node or without the property ends here as well.
  if (!v || v->type != DEVPROP_TYPE_UINT32 || v->bytes.size() != 4) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  uint32_t n;
  std::memcpy(&n, v->bytes.data(), 4);
  *node = static_cast<USHORT>(n);
  return TRUE;
}

HANDLE GetStdHandle(DWORD which) {
  std::lock_guard lk(g_std_mu);
  init_std();
  int i = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return g_std[i];
}
// The handles are initialised first even though one is about to be replaced; otherwise a later
// first use would overwrite the caller's choice.
BOOL SetStdHandle(DWORD which, HANDLE h) {
  std::lock_guard lk(g_std_mu);
  init_std();
  int i = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  g_std[i] = h;
  return TRUE;
}

// ---- pipes and processes ----------------------------------------------------------
BOOL CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES sa, DWORD size) {
  if (failing("CreatePipe")) return FALSE;
  auto st = std::make_shared<PipeState>();
  // One reader and one writer match the two ends made below; each takes its count back in
  // on_close().
  st->readers = 1;
  st->writers = 1;
  auto r = std::make_shared<PipeEnd>();
  r->pipe = st;
  auto w = std::make_shared<PipeEnd>();
  w->pipe = st;
  w->write_end = true;
  bool inherit = sa && sa->bInheritHandle;
  r->inheritable = w->inheritable = inherit;
  *read_end = add_handle(r);
  *write_end = add_handle(w);
  return TRUE;
}
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  auto o = lookup(h);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only the inherit bit can be changed, and only if the mask selects it; the flag applies to
  // every handle of the object.
  if (mask & HANDLE_FLAG_INHERIT) o->inheritable = flags & HANDLE_FLAG_INHERIT;
  return TRUE;
}

// Runs no real program: run_command() supplies the exit code, output and run time, and a detached
// thread plays the child with them. A launch error fails the call before any handle is made.
BOOL CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags,
                    LPVOID env, LPCSTR cwd, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
  std::string line = cmdline ? cmdline : (app ? app : "");
  if (failing("CreateProcessA", line)) return FALSE;
  // run_command() locks g_run_mu itself, so the journal entry must wait until it has returned. The
  // command line is recorded as given, with any shell prefix.
  CommandResult res = run_command(line);
  {
    std::lock_guard lk(g_run_mu);
    g_commands.push_back({line, res.launch_error, res.exit_code});
  }
  if (res.launch_error) {
    SetLastError(res.launch_error);
    return FALSE;
  }
  // The child gets its standard output only through a handle it inherits.
  std::shared_ptr<Object> out;
  if (si && (si->dwFlags & STARTF_USESTDHANDLES) && si->hStdOutput && si->hStdOutput != INVALID_HANDLE_VALUE &&
      inherit) {
    out = lookup(si->hStdOutput);
    if (out && !out->inheritable) out.reset();
  }
  auto pipe = std::dynamic_pointer_cast<PipeEnd>(out);
  // Output can only go into the write end; for a read end the child simply has no output.
  if (pipe && !pipe->write_end) pipe.reset();
  auto file = std::dynamic_pointer_cast<FileObj>(out);
  if (pipe) {
    // The child's own copy of the write end: the reader sees the end of the
    // output only once the child has ended.
    std::lock_guard wl(wait_mutex());
    ++pipe->pipe->writers;
  }
  auto proc = std::make_shared<ProcessObj>();
  auto thr = std::make_shared<Completion>();
  // The thread handle counts as finished from the start; only the process handle follows the life
  // of the child.
  thr->done = true;
  // The child writes while it runs, as a program does: into a full pipe it
  // waits for the reader, so a parent that waits for it before reading waits
  // as long as it would on Windows.
  std::thread([proc, res, pipe, file] {
    if (pipe) {
      size_t put = 0;
      pipe_put(*pipe->pipe, res.output.data(), res.output.size(), &put);
    } else if (file && !res.output.empty()) {
      if (::write(file->fd, res.output.data(), res.output.size()) < 0) { /* the child's write failed */ }
    }
    // The run time comes after the output, so a reader can see the text while the process is still
    // running.
    if (res.run_time.count() > 0) sim_sleep(res.run_time);
    if (pipe) {
      {
        std::lock_guard wl(wait_mutex());
        // The child's write end is given up before the process counts as finished. A parent that
        // waits for the process and then reads therefore finds the end of the output if its own
        // write end is closed.
        --pipe->pipe->writers;
      }
      notify_waiters();
    }
    proc->finish(res.exit_code);
  }).detach();
  if (pi) {
    pi->hProcess = add_handle(proc);
    pi->hThread = add_handle(thr);
    // Process and thread draw from one counter, so the first child gets 4000 and 4001.
    pi->dwProcessId = g_next_pid++;
    pi->dwThreadId = g_next_pid++;
  }
  return TRUE;
}
BOOL GetExitCodeProcess(HANDLE h, LPDWORD code) { return exit_code_of(lookup_as<ProcessObj>(h), code); }

// ---- volumes ---------------------------------------------------------------------------
static std::vector<std::shared_ptr<VolumeDevice>> volumes() {
  // Returns a copy, so callers can walk the volumes without holding g_vol_mu, and a volume removed
  // meanwhile stays alive until they are done.
  std::lock_guard lk(g_vol_mu);
  return g_volumes;
}
static HANDLE first_volume(std::string* name, DWORD size, bool wide) {
  if (failing(wide ? "FindFirstVolumeW" : "FindFirstVolumeA")) return INVALID_HANDLE_VALUE;
  auto f = std::make_shared<FindVolumeObj>();
  for (auto& v : volumes()) f->names.push_back(volume_name(v->info));
  if (f->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  *name = f->names[0];
  // Sizes are in characters and include the terminator. A name with a 38-character guid in braces
  // has 49 characters, so 50 is the smallest size that works.
  if (name->size() + 1 > size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  f->next = 1;
  return add_handle(f);
}
static BOOL next_volume(HANDLE h, std::string* name, DWORD size) {
  auto f = lookup_as<FindVolumeObj>(h);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (f->next >= f->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *name = f->names[f->next];
  if (name->size() + 1 > size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  // Moves on only once the name fits, so a caller whose buffer was too small gets the same name on
  // the next try.
  ++f->next;
  return TRUE;
}
HANDLE FindFirstVolumeA(LPSTR name, DWORD size) {
  std::string n;
  HANDLE h = first_volume(&n, size, false);
  if (h != INVALID_HANDLE_VALUE) copy_out(n, name, size);
  return h;
}
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD size) {
  std::string n;
  if (!next_volume(find, &n, size)) return FALSE;
  copy_out(n, name, size);
  return TRUE;
}
HANDLE FindFirstVolumeW(LPWSTR name, DWORD size) {
  std::string n;
  HANDLE h = first_volume(&n, size, true);
  if (h != INVALID_HANDLE_VALUE) copy_out(to_u16(n), name, size);
  return h;
}
BOOL FindNextVolumeW(HANDLE find, LPWSTR name, DWORD size) {
  std::string n;
  if (!next_volume(find, &n, size)) return FALSE;
  copy_out(to_u16(n), name, size);
  return TRUE;
}
BOOL FindVolumeClose(HANDLE find) {
  if (!lookup_as<FindVolumeObj>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(find);
  return TRUE;
}

// Finds the mount point with the longest match: with "C:\" and "C:\data\" mounted, "C:/data/x"
// gives "C:\data\". A path on a drive without a volume still yields that drive's root, and a
// relative path yields false.
static bool volume_path_of(const std::string& in, std::string* out) {
  std::string p = normalise_win(in);
  std::string best;
  for (auto& v : volumes())
    for (auto& m : v->info.mount_points)
      if (istarts_with(p, m) && m.size() > best.size()) best = m;
  if (best.empty() && p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
    best = p.substr(0, 2) + "\\";
  if (best.empty()) return false;
  *out = best;
  return true;
}
static bool volume_of_mount(const std::string& mount, std::string* out) {
  // The trailing backslash is part of the name: "C:\" is accepted and "C:" refused.
  if (mount.empty() || mount.back() != '\\') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (auto& v : volumes())
    for (auto& m : v->info.mount_points)
      if (iequals(m, mount)) {
        *out = volume_name(v->info);
        return true;
      }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}
// Copies a volume call's answer into the caller's buffer (narrow or wide).
static BOOL give(const std::string& r, LPSTR buf, DWORD size) {
  if (copy_out(r, buf, size)) return TRUE;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return FALSE;
}
static BOOL give(const std::string& r, LPWSTR buf, DWORD size) {
  if (copy_out(to_u16(r), buf, size)) return TRUE;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return FALSE;
}
// One body for the narrow and the wide call: the buffer type selects the overload of give(), and
// fn is the name under which faults are looked up.
template <class CharT>
static BOOL volume_path_name(const char* fn, const std::string& p, CharT* buf, DWORD size) {
  std::string r;
  if (failing(fn, p)) return FALSE;
  if (!volume_path_of(p, &r)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return give(r, buf, size);
}
template <class CharT>
static BOOL volume_name_of_mount(const char* fn, const std::string& m, CharT* buf, DWORD size) {
  std::string r;
  if (failing(fn, m) || !volume_of_mount(m, &r)) return FALSE;
  return give(r, buf, size);
}
BOOL GetVolumePathNameA(LPCSTR path, LPSTR buf, DWORD size) {
  return volume_path_name("GetVolumePathNameA", path ? path : "", buf, size);
}
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR buf, DWORD size) {
  return volume_path_name("GetVolumePathNameW", to_u8(path), buf, size);
}
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mount, LPSTR buf, DWORD size) {
  return volume_name_of_mount("GetVolumeNameForVolumeMountPointA", mount ? mount : "", buf, size);
}
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount, LPWSTR buf, DWORD size) {
  return volume_name_of_mount("GetVolumeNameForVolumeMountPointW", to_u8(mount), buf, size);
}
// Sets one bit per drive letter, A being bit 0, so a volume on C: alone gives 1 << 2, or 4. A
// folder mount such as "C:\data\" also sets the bit of its drive.
DWORD GetLogicalDrives() {
  if (failing("GetLogicalDrives")) return 0;
  DWORD bits = 0;
  for (auto& v : volumes())
    for (auto& m : v->info.mount_points)
      if (m.size() >= 2 && m[1] == ':' && std::isalpha(static_cast<unsigned char>(m[0])))
        bits |= 1u << (std::toupper(static_cast<unsigned char>(m[0])) - 'A');
  // Cleared so that a result of 0 without any drives can be told from a failure.
  SetLastError(0);
  return bits;
}
