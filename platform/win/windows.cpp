// Windows and message loops, device-change notifications and their delivery
// thread, and console control events.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/win/dbt.h"
#include "platform/win/internal.h"
#include "platform/win/sim_notify.h"
#include "platform/win/winsvc.h"
#include "platform/win/winuser.h"

namespace kxsim::detail {
// From scm.cpp: delivery of system controls to the service of this process.
bool valid_status_handle(const void* h);
void deliver_system_control(const void* status_handle, DWORD control, DWORD event, void* data);
}  // namespace kxsim::detail

using namespace kxsim;
using namespace kxsim::detail;

namespace {

// ---- message queues and windows ---------------------------------------------------
struct SentMessage {
  MSG msg;
  LRESULT result = 0;
  bool done = false;
};
// posted holds messages that nobody waits for. sent holds entries whose senders are blocked in
// SendMessageW until done is set or the window is gone, which is why the two are kept apart.
struct MsgQueue {  // guarded by wait_mutex
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
};
struct Window : Object {
  // Copied from the class at creation, so unregistering the class later leaves existing windows
  // working.
  WNDPROC proc = nullptr;
  DWORD thread = 0;
  // The creating thread's queue. Sharing it here lets other threads post or send without going
  // through g_queues.
  std::shared_ptr<MsgQueue> queue;
};

// Guards the class, queue and window containers and the atom counter. It is released before a
// window procedure is called, because procedures may create or destroy windows themselves and the
// mutex is not recursive.
std::mutex g_win_mu;
std::map<std::string, WNDPROC> g_classes;  // lower-case name
std::map<DWORD, std::shared_ptr<MsgQueue>> g_queues;
std::vector<HWND> g_windows;
ATOM g_next_atom = 0xC000;

// Creates the queue on first request from either side, so a message posted to a thread that has
// not read its queue yet is kept. g_win_mu protects just the map; the queue's contents need
// wait_mutex.
std::shared_ptr<MsgQueue> queue_of(DWORD tid) {
  std::lock_guard lk(g_win_mu);
  auto& q = g_queues[tid];
  if (!q) q = std::make_shared<MsgQueue>();
  return q;
}
std::shared_ptr<Window> window_of(HWND h) { return h ? lookup_as<Window>(h) : nullptr; }

void post(const std::shared_ptr<MsgQueue>& q, HWND h, UINT m, WPARAM wp, LPARAM lp) {
  {
    std::lock_guard wl(wait_mutex());
    q->posted.push_back(MSG{h, m, wp, lp, GetTickCount(), {0, 0}});
  }
  notify_waiters();
}

// A null or stale handle gives 0. The local shared_ptr keeps the Window alive even if its
// procedure destroys it during the call.
LRESULT call_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto w = window_of(h);
  return (w && w->proc) ? w->proc(h, m, wp, lp) : 0;
}

// Runs the messages other threads sent to this thread's windows.
void run_sent(const std::shared_ptr<MsgQueue>& q, std::unique_lock<std::mutex>& wl) {
  while (!q->sent.empty()) {
    auto s = q->sent.front();
    // The entry leaves the queue before the lock is dropped, so a message loop nested inside the
    // procedure cannot run it a second time.
    q->sent.pop_front();
    // The procedure may itself post, send or read messages, all of which take wait_mutex. The
    // caller must therefore enter with wl locked, and must expect the queue to have changed by the
    // return.
    wl.unlock();
    LRESULT r = call_proc(s->msg.hwnd, s->msg.message, s->msg.wParam, s->msg.lParam);
    wl.lock();
    s->result = r;
    s->done = true;
    // Wakes the sender, whose wait condition reads done under the same mutex. result is stored
    // first, so a sender that sees done also sees the answer.
    notify_waiters();
  }
}

HWND create_window(const std::string& cls, LPVOID param) {
  WNDPROC proc;
  {
    std::lock_guard lk(g_win_mu);
    auto it = g_classes.find(lower(cls));
    if (it == g_classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    proc = it->second;
  }
  auto w = std::make_shared<Window>();
  w->proc = proc;
  w->thread = GetCurrentThreadId();
  w->queue = queue_of(w->thread);
  HWND h = reinterpret_cast<HWND>(add_handle(w));
  {
    std::lock_guard lk(g_win_mu);
    g_windows.push_back(h);
  }
  // The handle is valid and listed before WM_CREATE arrives, so the procedure can already use it.
  // The message's lParam is the creation parameter itself, not a CREATESTRUCT, and the return
  // value does not cancel the creation.
  if (proc) proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(param));
  return h;
}

ATOM register_class(const std::string& name, WNDPROC proc) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lk(g_win_mu);
  // Names are compared in lower case, so "Foo" and "foo" are one class. A failed registration
  // consumes no atom: two successes from the start give 0xC000 and 0xC001.
  if (g_classes.count(lower(name))) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  g_classes[lower(name)] = proc;
  return g_next_atom++;
}

// Returns a copy, so callers can send messages while windows come and go. They check IsWindow
// again before using an entry.
std::vector<HWND> all_windows() {
  std::lock_guard lk(g_win_mu);
  return g_windows;
}

// ---- notifications -----------------------------------------------------------------
struct Registration : Object {
  bool service = false;
  HANDLE recipient = nullptr;
  DWORD type = 0;
  GUID cls{};
  bool all_classes = false;
  // Compared by identity when an event is raised, so registrations made through different handles
  // to one device all match.
  std::shared_ptr<Device> dev;  // handle registrations: the device the handle is open to
  HANDLE handle = nullptr;
  HDEVNOTIFY self = nullptr;
};
// Guards the registration list and the journal. Deliveries run without it, so a recipient may
// register or unregister from inside its callback.
std::mutex g_notify_mu;
std::vector<std::shared_ptr<Registration>> g_regs;
std::vector<NotifyRecord> g_notify_journal;

// A single thread runs the tasks in the order they were posted, so events reach recipients in that
// order and the code raising them does not wait for delivery.
struct Notifier {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool busy = false;
  bool started = false;
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu);
    tasks.push_back(std::move(fn));
    // The thread starts with the first task. The flag is tested and set under mu, so simultaneous
    // first posts still start one thread.
    if (!started) {
      started = true;
      std::thread([this] { run(); }).detach();
    }
    cv.notify_all();
  }
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !tasks.empty(); });
      auto fn = std::move(tasks.front());
      tasks.pop_front();
      busy = true;
      // Tasks run unlocked so that they, or callbacks they reach, can post more work.
      lk.unlock();
      fn();
      lk.lock();
      busy = false;
      cv.notify_all();
    }
  }
  // An empty queue is not enough, since the last task may still be running; busy covers that gap.
  // Must not be called from a task, which would wait for itself, nor from a window procedure that
  // a task is waiting on.
  void flush() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return tasks.empty() && !busy; });
  }
};
Notifier& notifier() {
  static Notifier* n = new Notifier;  // lives for the process: its thread never ends
  return *n;
}

std::vector<std::shared_ptr<Registration>> registrations() {
  std::lock_guard lk(g_notify_mu);
  return g_regs;
}
// Looks for the same object rather than equal contents, so registering again with identical
// settings does not revive an old entry.
bool still_registered(const std::shared_ptr<Registration>& r) {
  std::lock_guard lk(g_notify_mu);
  return std::find(g_regs.begin(), g_regs.end(), r) != g_regs.end();
}

void deliver(const std::shared_ptr<Registration>& r, DWORD event, std::vector<uint8_t> record) {
  // The caller works from a snapshot, and an earlier delivery or another thread may have
  // unregistered this entry since it was taken.
  if (!still_registered(r)) return;
  {
    std::lock_guard lk(g_notify_mu);
    // Journaled before the recipient runs, and as a copy. The entry therefore exists even if the
    // window has gone, and changes the recipient makes to its buffer do not show in it.
    g_notify_journal.push_back({r->service ? "service" : "window", event, record});
  }
  if (r->service) {
    deliver_system_control(r->recipient, SERVICE_CONTROL_DEVICEEVENT, event, record.data());
  } else if (IsWindow(reinterpret_cast<HWND>(r->recipient))) {
    // Blocks until the window's thread handles the message, so record outlives the procedure's use
    // of it. The pointer is invalid afterwards; a procedure that needs the data later must copy
    // it.
    SendMessageW(reinterpret_cast<HWND>(r->recipient), WM_DEVICECHANGE, event,
                 reinterpret_cast<LPARAM>(record.data()));
  }
}

HDEVNOTIFY register_notification(HANDLE recipient, LPVOID filter, DWORD flags, const char* fn) {
  auto* hdr = static_cast<DEV_BROADCAST_HDR*>(filter);
  std::string kind = !hdr ? "" : hdr->dbch_devicetype == DBT_DEVTYP_HANDLE ? "handle" : "interface";
  // kind is passed along so a simulated failure can tell handle registrations from the rest. It is
  // empty without a filter, and "interface" for any type other than DBT_DEVTYP_HANDLE.
  if (failing(fn, kind)) return nullptr;
  auto r = std::make_shared<Registration>();
  r->service = flags & DEVICE_NOTIFY_SERVICE_HANDLE;
  r->recipient = recipient;
  // The flag decides how the recipient is checked. This comes before the null-filter test, so a
  // call with both wrong reports ERROR_INVALID_HANDLE.
  if (r->service ? !valid_status_handle(recipient) : !IsWindow(reinterpret_cast<HWND>(recipient))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!hdr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  r->type = hdr->dbch_devicetype;
  if (r->type == DBT_DEVTYP_DEVICEINTERFACE) {
    if (hdr->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    r->cls = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid;
    r->all_classes = flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
  } else if (r->type == DBT_DEVTYP_HANDLE) {
    // The fields from dbch_eventguid onward describe an event, not a registration, so a filter
    // that stops just before them is accepted.
    if (hdr->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    r->handle = static_cast<DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
    r->dev = device_of_handle(r->handle);
    if (!r->dev) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  } else {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // self must be set before the entry joins g_regs, because the delivery thread copies it into
  // dbch_hdevnotify as soon as it can see the registration.
  r->self = add_handle(r);
  std::lock_guard lk(g_notify_mu);
  g_regs.push_back(r);
  return r->self;
}

// ---- console ------------------------------------------------------------------------
std::mutex g_con_mu;
std::vector<PHANDLER_ROUTINE> g_handlers;
bool g_signals_installed = false;
int g_sig_pipe[2] = {-1, -1};
std::function<void(DWORD)> g_terminate;

// The exit status is the low byte, 0x3A or 58. _Exit skips atexit functions and static
// destructors, which matters because other threads are still running.
void default_terminate(DWORD) { std::_Exit(0xC000013A & 0xff); }

bool run_handlers(DWORD type) {
  std::vector<PHANDLER_ROUTINE> hs;
  {
    std::lock_guard lk(g_con_mu);
    // Handlers run from a copy so that one may call SetConsoleCtrlHandler without deadlocking on
    // g_con_mu.
    hs = g_handlers;
  }
  // The newest handler goes first, and the first to return true hides the event from older ones.
  for (auto it = hs.rbegin(); it != hs.rend(); ++it)
    if ((*it)(type)) return true;
  return false;
}
void console_event(DWORD type, bool from_signal) {
  bool handled = run_handlers(type);
  // Close, logoff and shutdown end the process whatever the handlers answer; handlers merely get
  // to run first. Ctrl-C and Ctrl-Break end it when no handler claims them. Other types never do.
  bool ends = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT ||
              (!handled && (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT));
  if (!ends) return;
  std::function<void(DWORD)> fn;
  {
    std::lock_guard lk(g_con_mu);
    // Copied under the lock and called outside it, so the action may replace itself or add
    // handlers.
    fn = g_terminate ? g_terminate : default_terminate;
  }
  fn(type);
}
// A signal handler may use few functions, and taking a mutex or starting a thread is not among
// them. Writing one byte to the pipe is allowed, and leaves the real work to the reader thread.
void on_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  if (::write(g_sig_pipe[1], &b, 1) < 0) { /* nothing to do in a signal handler */ }
}
// Called with g_con_mu held, which protects the flag. The setup outlives reset_console, so a later
// SIGINT with no handlers registered still reaches the terminate action.
void install_signals() {
  if (g_signals_installed) return;
  g_signals_installed = true;
  if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    for (;;) {
      unsigned char b;
      if (::read(g_sig_pipe[0], &b, 1) != 1) continue;
      DWORD type = b == SIGINT ? CTRL_C_EVENT : b == SIGQUIT ? CTRL_BREAK_EVENT : b == SIGHUP ? CTRL_CLOSE_EVENT
                                                                                         : CTRL_SHUTDOWN_EVENT;
      // A handler that blocks therefore does not stop the reader from picking up the next signal.
      std::thread([type] { console_event(type, true); }).detach();  // a new thread per event
    }
  }).detach();
  // Installed last, once the pipe and its reader exist, so on_signal has a valid descriptor to
  // write to. If pipe2 fails, the signals keep their earlier dispositions.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(s, &sa, nullptr);
}

}  // namespace

// ---- kxsim control -----------------------------------------------------------------------
namespace kxsim {

std::vector<uint8_t> interface_record(const GUID& cls, const std::string& path) {
  auto w = to_u16(path);
  // The size counts the name's 2-byte units plus a terminator: a path of 10 units adds 22 bytes to
  // the offset of dbcc_name.
  size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (w.size() + 1) * 2;
  // A short name can end before the structure's trailing padding. The buffer is at least the full
  // structure while fields are written through d, then is cut back to the size stored in
  // dbcc_size.
  std::vector<uint8_t> r(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
  auto* d = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(r.data());
  d->dbcc_size = static_cast<DWORD>(size);
  d->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  d->dbcc_classguid = cls;
  std::memcpy(r.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), w.c_str(), (w.size() + 1) * 2);
  r.resize(size);
  return r;
}
std::vector<uint8_t> handle_record(HANDLE h, HDEVNOTIFY n, const GUID& guid, LONG name_offset,
                                   const std::vector<uint8_t>& data) {
  // Same scheme as interface_record: the variable part starts at dbch_data, and no terminator is
  // added, so data must carry its own if the reader expects one.
  size_t size = offsetof(DEV_BROADCAST_HANDLE, dbch_data) + data.size();
  std::vector<uint8_t> r(std::max(size, sizeof(DEV_BROADCAST_HANDLE)), 0);
  auto* d = reinterpret_cast<DEV_BROADCAST_HANDLE*>(r.data());
  d->dbch_size = static_cast<DWORD>(size);
  d->dbch_devicetype = DBT_DEVTYP_HANDLE;
  d->dbch_handle = h;
  d->dbch_hdevnotify = n;
  d->dbch_eventguid = guid;
  d->dbch_nameoffset = name_offset;
  if (!data.empty()) std::memcpy(r.data() + offsetof(DEV_BROADCAST_HANDLE, dbch_data), data.data(), data.size());
  r.resize(size);
  return r;
}
// Layout is the code in native byte order, the name, the blanks, then an optional zero byte. A
// 5-character name with blank_pad 3 and terminate set gives 4 + 5 + 3 + 1 = 13 bytes.
std::vector<uint8_t> driver_event_payload(int32_t code, const std::string& nqn, size_t blank_pad, bool terminate) {
  std::vector<uint8_t> d(4);
  std::memcpy(d.data(), &code, 4);
  d.insert(d.end(), nqn.begin(), nqn.end());
  d.insert(d.end(), blank_pad, ' ');
  if (terminate) d.push_back(0);
  return d;
}

void notify_interface_event(DWORD event, const GUID& cls, const std::string& path) {
  // Captures by value because the task runs after this function may have returned. Registrations
  // are read when the task runs, so one added in the meantime is still notified.
  notifier().post([=] {
    for (auto& r : registrations())
      if (r->type == DBT_DEVTYP_DEVICEINTERFACE && (r->all_classes || r->cls == cls))
        deliver(r, event, interface_record(cls, path));
  });
}
void notify_custom_event(const std::shared_ptr<Device>& dev, const GUID& guid, const std::vector<uint8_t>& data,
                         LONG name_offset) {
  notifier().post([=] {
    // The record is built per registration, since it carries that registration's own handle and
    // notification handle. The captured dev keeps the device alive until delivery.
    for (auto& r : registrations())
      if (r->type == DBT_DEVTYP_HANDLE && r->dev == dev)
        deliver(r, DBT_CUSTOMEVENT, handle_record(r->handle, r->self, guid, name_offset, data));
  });
}
void notify_handle_event(const std::shared_ptr<Device>& dev, DWORD event) {
  notifier().post([=] {
    for (auto& r : registrations())
      if (r->type == DBT_DEVTYP_HANDLE && r->dev == dev) {
        // These events have no custom payload: the GUID is zero and the data is four zero bytes.
        auto rec = handle_record(r->handle, r->self, GUID{}, 0, std::vector<uint8_t>(4, 0));
        deliver(r, event, rec);
      }
  });
}
void notify_power_event(DWORD pbt) {
  // Services are told before windows. Windows are then called one at a time, so one whose thread
  // is not reading messages holds back those after it and later tasks.
  notifier().post([=] {
    deliver_system_control(nullptr, SERVICE_CONTROL_POWEREVENT, pbt, nullptr);
    for (HWND h : all_windows())
      if (IsWindow(h)) SendMessageW(h, WM_POWERBROADCAST, pbt, 0);
  });
}
// Goes to all current windows; unlike interface and handle events it needs no registration and is
// not journaled.
void notify_devnodes_changed() {
  notifier().post([] {
    for (HWND h : all_windows())
      if (IsWindow(h)) SendMessageW(h, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  });
}
void flush_notifications() { notifier().flush(); }
std::vector<NotifyRecord> notify_journal() {
  std::lock_guard lk(g_notify_mu);
  return g_notify_journal;
}
size_t notification_registrations() {
  std::lock_guard lk(g_notify_mu);
  return g_regs.size();
}

bool inject_console_event(DWORD type, bool wait) {
  {
    std::lock_guard lk(g_con_mu);
    // Without handlers nothing is run, not even the terminate action, and the caller learns this
    // from the false result.
    if (g_handlers.empty()) return false;
  }
  std::thread t([type] { console_event(type, false); });
  // Joining waits for the handlers and for the terminate action if one is due, so a replacement
  // action has finished when this returns.
  if (wait) t.join();
  else t.detach();
  return true;
}
void set_console_terminate_action(std::function<void(DWORD)> fn) {
  std::lock_guard lk(g_con_mu);
  g_terminate = std::move(fn);
}

namespace detail {
void reset_notify() {
  // Lets queued events reach their registrations before these are dropped. It must precede the
  // lock, because the tasks being waited for take g_notify_mu.
  flush_notifications();
  std::lock_guard lk(g_notify_mu);
  g_regs.clear();
  g_notify_journal.clear();
}
// g_queues is kept: a thread blocked in GetMessageW holds its queue, and a fresh map entry would
// send later posts to a different one.
void reset_windows() {
  std::lock_guard lk(g_win_mu);
  g_classes.clear();
  g_windows.clear();
}
void reset_console() {
  std::lock_guard lk(g_con_mu);
  g_handlers.clear();
  g_terminate = nullptr;
}
}  // namespace detail
}  // namespace kxsim

// ---- Win32 ----------------------------------------------------------------------------
ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc || failing("RegisterClassW")) return 0;
  return register_class(u8_of(wc->lpszClassName), wc->lpfnWndProc);
}
ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || failing("RegisterClassA")) return 0;
  return register_class(wc->lpszClassName ? wc->lpszClassName : "", wc->lpfnWndProc);
}
BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  std::lock_guard lk(g_win_mu);
  return g_classes.erase(lower(u8_of(name))) ? TRUE : FALSE;
}
HWND CreateWindowExW(DWORD, LPCWSTR cls, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID param) {
  if (failing("CreateWindowExW")) return nullptr;
  return create_window(u8_of(cls), param);
}
HWND CreateWindowExA(DWORD, LPCSTR cls, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID param) {
  if (failing("CreateWindowExA")) return nullptr;
  return create_window(cls ? cls : "", param);
}
BOOL IsWindow(HWND h) { return window_of(h) ? TRUE : FALSE; }
BOOL DestroyWindow(HWND h) {
  auto w = window_of(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->thread != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // WM_DESTROY runs while the handle still resolves, so the procedure can use its window during
  // cleanup. Other threads are refused above because procedures run on the thread that created the
  // window.
  if (w->proc) w->proc(h, WM_DESTROY, 0, 0);
  remove_handle(h);
  std::lock_guard lk(g_win_mu);
  std::erase(g_windows, h);
  return TRUE;
}

// Returns -1 for a bad window and TRUE for a message. FALSE means either WM_QUIT, which is copied
// to msg, or, without wait, that nothing matched.
static BOOL get_message(LPMSG msg, HWND hwnd, UINT min, UINT max, bool wait, bool remove) {
  if (hwnd && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto q = queue_of(GetCurrentThreadId());
  std::unique_lock wl(wait_mutex());
  for (;;) {
    // Sent messages run before posted ones are examined and ignore the filters, since their
    // senders are blocked.
    run_sent(q, wl);
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      bool quit = it->message == WM_QUIT;
      // WM_QUIT passes both filters, so a loop reading one window or range still ends. Two zero
      // limits mean no range; min 0x100 with max 0x108 skips 0x113.
      if (!quit && hwnd && it->hwnd != hwnd) continue;
      if (!quit && (min || max) && (it->message < min || it->message > max)) continue;
      *msg = *it;
      if (remove) q->posted.erase(it);
      return quit ? FALSE : TRUE;
    }
    if (!wait) return FALSE;
    wait_until(wl, INFINITE, [&] { return !q->sent.empty() || !q->posted.empty(); });
  }
}
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return get_message(msg, hwnd, min, max, true, true);
}
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max) { return GetMessageW(msg, hwnd, min, max); }
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  MSG m{};
  BOOL r = get_message(&m, hwnd, min, max, false, remove & PM_REMOVE);
  // get_message returns FALSE for WM_QUIT as well as for an empty queue. m starts zeroed, so its
  // message field tells the two apart.
  if (r == TRUE || m.message == WM_QUIT) {
    if (msg) *msg = m;
    return TRUE;
  }
  return FALSE;
}
BOOL TranslateMessage(const MSG*) { return FALSE; }
LRESULT DispatchMessageW(const MSG* msg) { return msg ? call_proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0; }
LRESULT DispatchMessageA(const MSG* msg) { return DispatchMessageW(msg); }
BOOL PostMessageW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (!h) {
    // A message without a window goes to the caller's own queue. DispatchMessageW does nothing
    // with it, so the loop must handle it itself.
    post(queue_of(GetCurrentThreadId()), nullptr, m, wp, lp);
    return TRUE;
  }
  auto w = window_of(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  post(w->queue, h, m, wp, lp);
  return TRUE;
}
BOOL PostMessageA(HWND h, UINT m, WPARAM wp, LPARAM lp) { return PostMessageW(h, m, wp, lp); }
BOOL PostThreadMessageW(DWORD tid, UINT m, WPARAM wp, LPARAM lp) {
  post(queue_of(tid), nullptr, m, wp, lp);
  return TRUE;
}
LRESULT SendMessageW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto w = window_of(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Calls directly on the owning thread; queueing would make the thread wait for itself.
  if (w->thread == GetCurrentThreadId()) return w->proc ? w->proc(h, m, wp, lp) : 0;
  // Shared with the receiving thread, which may still be writing the result after this sender has
  // given up on a destroyed window.
  auto s = std::make_shared<SentMessage>();
  s->msg = MSG{h, m, wp, lp, GetTickCount(), {0, 0}};
  std::unique_lock wl(wait_mutex());
  w->queue->sent.push_back(s);
  notify_waiters();
  // The window's thread runs it inside GetMessage; a window destroyed meanwhile gives 0.
  wait_until(wl, INFINITE, [&] { return s->done || !lookup(h); });
  return s->result;
}
LRESULT SendMessageA(HWND h, UINT m, WPARAM wp, LPARAM lp) { return SendMessageW(h, m, wp, lp); }
// Queued behind messages already posted, so an unfiltered loop handles those first. The exit code
// travels in wParam.
void PostQuitMessage(int code) { post(queue_of(GetCurrentThreadId()), nullptr, WM_QUIT, static_cast<WPARAM>(code), 0); }
LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }
LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }
HMODULE GetModuleHandleW(LPCWSTR) { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)); }
HMODULE GetModuleHandleA(LPCSTR) { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)); }

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  return register_notification(recipient, filter, flags, "RegisterDeviceNotificationW");
}
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
  return register_notification(recipient, filter, flags, "RegisterDeviceNotificationA");
}
BOOL UnregisterDeviceNotification(HDEVNOTIFY h) {
  if (failing("UnregisterDeviceNotification")) return FALSE;
  auto r = lookup_as<Registration>(h);
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    // Leaving the list first stops queued events that have not yet passed the check in deliver.
    std::lock_guard lk(g_notify_mu);
    std::erase(g_regs, r);
  }
  remove_handle(h);
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (failing("SetConsoleCtrlHandler")) return FALSE;
  std::lock_guard lk(g_con_mu);
  if (!handler) return TRUE;  // "ignore Ctrl-C" is not needed here
  if (add) {
    // Duplicates are kept: a handler added twice can run twice per event and needs two removals.
    g_handlers.push_back(handler);
    install_signals();
    return TRUE;
  }
  auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), handler);
  if (it == g_handlers.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Removes the newest match. A reverse iterator's base is one past its element, hence the step:
  // in A, B, A, removing A finds index 2, whose base is 3, and next brings it back to 2.
  g_handlers.erase(std::next(it).base());
  return TRUE;
}
