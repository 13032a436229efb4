// Handles, last error, waits, events, threads, critical sections, the
// simulated clock, fault knobs, text conversion, the path map and small
// system queries.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <unordered_map>

#include "platform/win/internal.h"
#include "platform/win/setupapi.h"
#include "platform/win/shlobj.h"
#include "platform/win/sim.h"
#include "platform/win/win32.h"

namespace kxsim {
namespace detail {
namespace {

// Guards the handle table and the next handle value.
std::mutex g_handles_mu;
std::unordered_map<uintptr_t, std::shared_ptr<Object>> g_handles;
// Values rise by 4 and are not handed out again, not even after clear_handles, so a stale handle
// finds nothing instead of a newer object.
uintptr_t g_next_handle = 0x1000;

// Every wait and every completion goes through these. Threads of the
// simulated process are detached, as Windows threads are, and can still
// complete while exit() runs the destructors of statics: so these two are
// never destroyed.
std::mutex& g_wait_mu = *new std::mutex;
std::condition_variable& g_wait_cv = *new std::condition_variable;

}  // namespace

HANDLE add_handle(std::shared_ptr<Object> obj) {
  std::lock_guard lk(g_handles_mu);
  uintptr_t v = g_next_handle;
  g_next_handle += 4;
  g_handles[v] = std::move(obj);
  return reinterpret_cast<HANDLE>(v);
}

// Returns shared ownership, so an object in use stays alive when another thread closes its handle.
// An unknown handle gives null.
std::shared_ptr<Object> lookup(const void* h) {
  std::lock_guard lk(g_handles_mu);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  return it == g_handles.end() ? nullptr : it->second;
}

bool remove_handle(const void* h) {
  std::shared_ptr<Object> obj;
  {
    std::lock_guard lk(g_handles_mu);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_handles.end()) return false;
    obj = std::move(it->second);
    g_handles.erase(it);
  }
  // Runs after the table lock is released, so that on_close can use the handle table itself
  // without deadlock.
  obj->on_close();
  return true;
}

void clear_handles() {
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> old;
  {
    std::lock_guard lk(g_handles_mu);
    // Empties the table in one step, so the objects are closed outside the lock and lookups
    // already fail while that happens.
    old.swap(g_handles);
  }
  for (auto& [k, o] : old) o->on_close();
}

std::mutex& wait_mutex() { return g_wait_mu; }
void notify_waiters() { g_wait_cv.notify_all(); }

// The caller must hold wait_mutex through `lk`. The predicate runs with that lock held, and the
// result is false if the time runs out with the predicate still false.
bool wait_until(std::unique_lock<std::mutex>& lk, DWORD ms, const std::function<bool()>& pred) {
  if (ms == INFINITE) {
    g_wait_cv.wait(lk, pred);
    return true;
  }
  // `ms` is simulated time: at scale 10, a wait of 1000 ms lasts 100 ms of real time. The deadline
  // is fixed here, so a later change of scale does not move it.
  auto deadline = std::chrono::steady_clock::now() + to_real(std::chrono::milliseconds(ms));
  return g_wait_cv.wait_until(lk, deadline, pred);
}

// Both fields change under the wait lock. Otherwise a waiter could test `done`, miss the
// notification and sleep on.
void Completion::finish(DWORD code) {
  {
    std::lock_guard lk(g_wait_mu);
    exit_code = code;
    done = true;
  }
  notify_waiters();
}

// ---- faults ------------------------------------------------------------------
namespace {
// A positive count is the number of failures left; a negative one does not run out. An empty match
// fits every argument, and any other must occur somewhere within it.
struct FaultRule {
  int count;
  uint32_t error;
  std::string match;
};
std::mutex g_fault_mu;
std::map<std::string, std::vector<FaultRule>> g_faults;
std::map<std::string, uint64_t> g_calls;
// Held functions and how many of their calls wait at the gate; guarded by g_fault_mu.
std::map<std::string, size_t> g_held;
std::condition_variable g_gate_cv;
}  // namespace

// A call passes the gate first, is then counted, and then meets the fault rules. `*err` is written
// only when the result is true.
bool fault(const char* fn, const std::string& arg, uint32_t* err) {
  std::unique_lock lk(g_fault_mu);
  if (auto held = g_held.find(fn); held != g_held.end()) {
    // Counts the arrival and wakes wait_for_held_call, which shares this condition variable.
    ++held->second;
    g_gate_cv.notify_all();
    // Sleeps until the function's entry is gone. The entry is erased as a whole, so the number of
    // waiting calls needs no decrement.
    g_gate_cv.wait(lk, [&] { return !g_held.count(fn); });
  }
  // Counted after the gate, so a held call does not show in call_count until it is released.
  ++g_calls[fn];
  auto it = g_faults.find(fn);
  if (it == g_faults.end()) return false;
  // The first rule that matches is used, in the order the rules were added. Rules for other
  // arguments are passed over and keep their counts.
  for (auto r = it->second.begin(); r != it->second.end(); ++r) {
    if (!r->match.empty() && arg.find(r->match) == std::string::npos) continue;
    *err = r->error;
    // Erasing makes the iterator invalid, which is fine only because the function returns right
    // after. The error was copied out before this.
    if (r->count > 0 && --r->count == 0) it->second.erase(r);
    return true;
  }
  return false;
}

bool failing(const char* fn, const std::string& arg) {
  uint32_t e;
  if (!fault(fn, arg, &e)) return false;
  SetLastError(e);
  return true;
}

// ---- text --------------------------------------------------------------------
std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7F have where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Without copies: the device tree's lookups compare every path and id they
// hold, under its lock, on each open of a device.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool istarts_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && iequals(std::string_view(s).substr(0, p.size()), p);
}
std::string u8_of(const WCHAR* s) { return s ? to_u8(s) : std::string(); }

bool copy_out(const std::string& s, char* buf, size_t size) {
  // Needs room for the terminator too: a text of 3 characters takes a size of at least 4. On
  // failure nothing is written.
  if (!buf || size < s.size() + 1) return false;
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return true;
}
bool copy_out(const std::u16string& s, WCHAR* buf, size_t size) {
  // Here `size` counts WCHARs, not bytes, hence the multiplication in the copy.
  if (!buf || size < s.size() + 1) return false;
  std::memcpy(buf, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace detail

using namespace detail;

// ---- clock -----------------------------------------------------------------------
namespace {
// Guards the scale and the two base points. Simulated time is g_sim_base plus the real time since
// g_real_base multiplied by g_scale.
std::mutex g_clock_mu;
double g_scale = 1.0;
const auto g_real_start = std::chrono::steady_clock::now();
auto g_real_base = g_real_start;
std::chrono::nanoseconds g_sim_base{0};
}  // namespace

// Banks the time passed at the old scale before switching, so the clock does not jump. After 5 s
// at scale 1 and 2 s at scale 10 it reads 5 + 20 = 25 s; without the new base point all 7 s would
// count tenfold.
void set_time_scale(double s) {
  // A zero or negative scale would stop or reverse the clock and break the division in to_real, so
  // it becomes 1.
  if (s <= 0) s = 1.0;
  std::lock_guard lk(g_clock_mu);
  auto now = std::chrono::steady_clock::now();
  g_sim_base += std::chrono::duration_cast<std::chrono::nanoseconds>((now - g_real_base) * g_scale);
  g_real_base = now;
  g_scale = s;
}
double time_scale() {
  std::lock_guard lk(g_clock_mu);
  return g_scale;
}
std::chrono::nanoseconds sim_now() {
  std::lock_guard lk(g_clock_mu);
  auto real = std::chrono::steady_clock::now() - g_real_base;
  return g_sim_base + std::chrono::duration_cast<std::chrono::nanoseconds>(real * g_scale);
}
std::chrono::nanoseconds detail::to_real(std::chrono::nanoseconds sim) {
  // time_scale takes the clock lock, so this must not be called with that lock held.
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(sim.count()) / time_scale()));
}
void sim_sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(to_real(d)); }

// ---- fault knobs ---------------------------------------------------------------
void fail_next(const std::string& function, int count, uint32_t error, const std::string& match) {
  std::lock_guard lk(g_fault_mu);
  // A count of 0 adds no rule. Stored as a rule it would not run out, since only positive counts
  // are decremented.
  if (count == 0) return;
  g_faults[function].push_back({count, error, match});
}
// Also lets go of every held call, so threads stuck at a gate can continue. Call counts are kept.
void clear_faults() {
  std::lock_guard lk(g_fault_mu);
  g_faults.clear();
  g_held.clear();
  g_gate_cv.notify_all();
}
void hold_calls(const std::string& function) {
  std::lock_guard lk(g_fault_mu);
  // emplace leaves an existing entry as it is, so holding a function twice does not lose the
  // number of calls already waiting.
  g_held.emplace(function, 0);
}
void release_calls(const std::string& function) {
  std::lock_guard lk(g_fault_mu);
  g_held.erase(function);
  g_gate_cv.notify_all();
}
// Returns true once at least one call waits at the gate, and false after `limit` of real time. If
// the function is not held, it waits for that to change as well.
bool wait_for_held_call(const std::string& function, std::chrono::milliseconds limit) {
  std::unique_lock lk(g_fault_mu);
  return g_gate_cv.wait_for(lk, limit, [&] {
    auto it = g_held.find(function);
    return it != g_held.end() && it->second > 0;
  });
}
uint64_t call_count(const std::string& function) {
  std::lock_guard lk(g_fault_mu);
  auto it = g_calls.find(function);
  return it == g_calls.end() ? 0 : it->second;
}

// ---- root and paths ----------------------------------------------------------------
namespace {
std::mutex g_root_mu;
std::string g_root;  // empty: from the environment
}  // namespace

// A directory from set_root wins, then KOVEX_ROOT if it is not empty, then the fixed default. The
// environment is read on each call.
std::string root() {
  std::lock_guard lk(g_root_mu);
  if (!g_root.empty()) return g_root;
  const char* r = std::getenv("KOVEX_ROOT");
  return (r && *r) ? r : "/var/lib/kovex";
}
void set_root(const std::string& dir) {
  std::lock_guard lk(g_root_mu);
  g_root = dir;
}

// Turns a Windows path into a host path under the root. "D:\data\x" becomes "<root>/D/data/x", and
// "C:\Program Files\App" becomes "<root>/Program Files/App" without the drive letter.
std::string map_path(const std::string& in) {
  std::string p = in;
  // "\\?\C:\x" is the long-path form of "C:\x".
  if (p.size() >= 6 && p.compare(0, 4, "\\\\?\\") == 0 && p[5] == ':') p = p.substr(4);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string base = root();
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    std::string rest = p.substr(2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    // Upper case makes "c:" and "C:" lead to the same host directory.
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    const std::string pf = "program files";
    // The name must end there or be followed by a slash. "C:\Program Files (x86)" does not fit and
    // goes under "<root>/C" like other directories.
    if (drive == 'C' && lower(rest.substr(0, pf.size())) == pf &&
        (rest.size() == pf.size() || rest[pf.size()] == '/'))
      return base + "/Program Files" + rest.substr(pf.size());
    return base + "/" + std::string(1, drive) + (rest.empty() ? "" : "/" + rest);
  }
  if (!p.empty() && p[0] == '/') {
    // Already under the root (a path the seam handed out) stays as it is.
    if (p.compare(0, base.size(), base) == 0 && (p.size() == base.size() || p[base.size()] == '/')) return p;
    return base + p;
  }
  // A relative path gets forward slashes but no root.
  return p;
}

// Decodes UTF-8 by hand. The leading byte gives the length, and bytes that do not decode become
// U+FFFD instead of stopping the conversion.
std::u16string to_u16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1f, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0f, n = 3;
    else if ((c >> 3) == 30) cp = c & 0x07, n = 4;
    else { out.push_back(0xFFFD); ++i; continue; }
    // The sequence is cut off by the end of the text, so one U+FFFD stands for all that is left.
    if (i + n > s.size()) { out.push_back(0xFFFD); break; }
    bool bad = false;
    for (int k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) bad = true;
      cp = (cp << 6) | (d & 0x3f);
    }
    // After a bad sequence only its first byte is skipped, so a valid character that starts within
    // it is still decoded.
    i += bad ? 1 : n;
    if (bad) { out.push_back(0xFFFD); continue; }
    if (cp >= 0x10000) {
      // Characters beyond 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
      // give 0xD83D and whose lower ten bits give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string to_u8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // The pair is joined only when a high surrogate is directly followed by a low one; the extra
    // step of `i` then skips the second half.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two-byte form: 0xE9 gives 0xC3 and 0xA9. The longer forms below split off six bits per
      // byte in the same way.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}
std::string to_u8(const WCHAR* s) { return s ? to_u8(std::u16string(s)) : std::string(); }

// Returns the simulation to its start between tests. It does not itself touch the time scale, the
// root directory or the next handle value.
void reset() {
  reset_console();
  reset_notify();
  reset_scm();
  reset_windows();
  reset_files();
  reset_devices();
  reset_registry();
  reset_wmi();
  // Releases held calls before the handles are closed below.
  clear_faults();
  clear_handles();
  {
    std::lock_guard lk(g_fault_mu);
    // Cleared after the closes, so calls counted while the earlier steps run are dropped as well.
    g_calls.clear();
  }
}

}  // namespace kxsim

using namespace kxsim;
using namespace kxsim::detail;

// ---- Win32: last error ------------------------------------------------------------
namespace {
// One value for each thread, as on Windows, so a failure in one thread does not disturb what
// another one reads.
thread_local DWORD t_last_error = 0;
}
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD err) { t_last_error = err; }

// ---- Win32: events, waits, threads ---------------------------------------------------
static HANDLE new_event(const char* fn, BOOL manual_reset, BOOL initial) {
  // failing() has already set the last error when it returns true.
  if (failing(fn)) return nullptr;
  auto e = std::make_shared<Event>();
  e->manual = manual_reset;
  e->state = initial;
  return add_handle(e);
}
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial, LPCSTR) {
  return new_event("CreateEventA", manual_reset, initial);
}
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial, LPCWSTR) {
  return new_event("CreateEventW", manual_reset, initial);
}
static BOOL set_event_state(HANDLE h, bool on) {
  auto e = lookup_as<Event>(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lk(wait_mutex());
    e->state = on;
  }
  // Only setting an event can end a wait, so a reset wakes nobody.
  if (on) notify_waiters();
  return TRUE;
}
BOOL SetEvent(HANDLE h) { return set_event_state(h, true); }
BOOL ResetEvent(HANDLE h) { return set_event_state(h, false); }

// All handles are resolved before the wait begins. The shared pointers keep the objects alive even
// if a handle is closed meanwhile.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  // 64 is the Windows limit for one wait.
  if (count == 0 || count > 64 || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objs;
  for (DWORD i = 0; i < count; ++i) {
    auto o = lookup(handles[i]);
    if (!o) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(o));
  }
  std::unique_lock lk(wait_mutex());
  // Stays at this value unless the predicate succeeds, which is why the result of wait_until can
  // be ignored.
  DWORD which = WAIT_TIMEOUT;
  // Runs with the wait lock held, so testing and consuming are one step and two waiters cannot
  // both take the same signal.
  auto ready = [&] {
    if (wait_all) {
      for (auto& o : objs)
        if (!o->signalled()) return false;
      // Nothing is consumed until every object is signalled. A wait that times out therefore
      // leaves them all as they were.
      for (auto& o : objs) o->consume();
      which = WAIT_OBJECT_0;
      return true;
    }
    // When several objects are signalled, the one with the lowest index is taken and the others
    // stay untouched.
    for (DWORD i = 0; i < count; ++i)
      if (objs[i]->signalled()) {
        objs[i]->consume();
        which = WAIT_OBJECT_0 + i;
        return true;
      }
    return false;
  };
  wait_until(lk, ms, ready);
  return which;
}
DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

namespace {
// A type of its own lets GetExitCodeThread ask the handle table for threads and not for other
// completions.
struct ThreadObj : Completion {};
std::atomic<DWORD> g_next_tid{1000};
thread_local DWORD t_tid = 0;
}  // namespace

DWORD GetCurrentThreadId() {
  // Threads that CreateThread did not start, such as the main thread, get their id when they first
  // ask.
  if (!t_tid) t_tid = g_next_tid++;
  return t_tid;
}
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
// A pseudo handle, as on Windows: it is not in the handle table and needs no closing.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD flags,
                    LPDWORD thread_id) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (failing("CreateThread")) return nullptr;
  auto t = std::make_shared<ThreadObj>();
  // The id is chosen here, so nothing of this frame is shared with the thread.
  const DWORD tid = g_next_tid++;
  // The lambda holds its own reference to the object, so the thread can finish and store its exit
  // code after its handle is closed.
  std::thread([t, fn, param, tid] {
    // Set before `fn` runs, so GetCurrentThreadId inside the thread agrees with the id given to
    // the creator.
    t_tid = tid;
    t->finish(fn(param));
  }).detach();
  // The thread may already be running, or even be done, when this is stored.
  if (thread_id) *thread_id = tid;
  return add_handle(t);
}
BOOL kxsim::detail::exit_code_of(const std::shared_ptr<Completion>& c, LPDWORD code) {
  if (!c || !code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // finish() writes both fields under this lock, so a finished thread is not seen with an old exit
  // code.
  std::lock_guard lk(wait_mutex());
  *code = c->done ? c->exit_code : STILL_ACTIVE;
  return TRUE;
}
BOOL GetExitCodeThread(HANDLE h, LPDWORD code) { return exit_code_of(lookup_as<ThreadObj>(h), code); }

// Recursive because the same thread may enter a Windows critical section again. Each entry then
// needs its own leave.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }

// ---- Win32: module, folders, time ---------------------------------------------------
static DWORD copy_truncated(const std::string& s, LPSTR buf, DWORD size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() + 1 > size) {
    std::memcpy(buf, s.data(), size - 1);
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return static_cast<DWORD>(s.size());
}
// The same rules for wide text, with `size` and the result counted in WCHARs.
static DWORD copy_truncated(const std::u16string& s, LPWSTR buf, DWORD size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() + 1 > size) {
    std::memcpy(buf, s.data(), (size - 1) * sizeof(WCHAR));
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buf, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(s.size());
}

static std::string module_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink adds no terminator, so the length has to come from its result. A failure gives an
  // empty path.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
  if (failing("GetModuleFileNameA")) return 0;
  // Clears an older error first, so that a non-zero last error afterwards can only come from this
  // call.
  SetLastError(0);
  return copy_truncated(module_path(), buf, size);
}
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size) {
  if (failing("GetModuleFileNameW")) return 0;
  SetLastError(0);
  return copy_truncated(to_u16(module_path()), buf, size);
}

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* file_part) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  if (failing("GetFullPathNameA")) return 0;
  std::string full = kxsim::map_path(name);
  SetLastError(0);
  // Too small a buffer returns the size needed with the terminator, while success returns the
  // length without it. A caller can therefore ask with a null buffer first.
  if (!buf || size < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(buf, full.c_str(), full.size() + 1);
  if (file_part) {
    // Points into the caller's own buffer, at the name after the last slash. The mapped path uses
    // forward slashes, so those are what is searched for.
    size_t slash = full.rfind('/');
    *file_part = buf + (slash == std::string::npos ? 0 : slash + 1);
  }
  return static_cast<DWORD>(full.size());
}

static UINT windows_dir(std::string* out) {
  *out = "C:\\Windows";
  return static_cast<UINT>(out->size());
}
UINT GetWindowsDirectoryA(LPSTR buf, UINT size) {
  if (failing("GetWindowsDirectoryA")) return 0;
  std::string d;
  windows_dir(&d);
  if (!buf || size < d.size() + 1) return static_cast<UINT>(d.size() + 1);
  std::memcpy(buf, d.c_str(), d.size() + 1);
  return static_cast<UINT>(d.size());
}
UINT GetWindowsDirectoryW(LPWSTR buf, UINT size) {
  if (failing("GetWindowsDirectoryW")) return 0;
  std::string d;
  windows_dir(&d);
  auto w = to_u16(d);
  if (!buf || size < w.size() + 1) return static_cast<UINT>(w.size() + 1);
  std::memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(w.size());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (failing("QueryPerformanceCounter")) return FALSE;
  // One tick is 100 ns of simulated time, so it must stay in step with the frequency of 10,000,000
  // per second reported below.
  count->QuadPart = sim_now().count() / 100;
  return TRUE;
}
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (failing("QueryPerformanceFrequency")) return FALSE;
  freq->QuadPart = 10000000;
  return TRUE;
}
void Sleep(DWORD ms) {
  // INFINITE must not be scaled like a normal duration, so this branch sleeps in a loop and does
  // not return.
  if (ms == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  sim_sleep(std::chrono::milliseconds(ms));
}
ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(sim_now()).count());
}
// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days of simulated time.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
void GetSystemTimeAsFileTime(FILETIME* ft) {
  // 100 ns ticks since 1601-01-01.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Uses the real calendar clock, so the time scale has no effect here. The constant moves the
  // start from 1970 back to 1601.
  uint64_t t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
               116444736000000000ull;
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
  const char* v = name ? std::getenv(name) : nullptr;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string s = v;
  // As with a path query, a short buffer returns the size needed including the terminator, and
  // nothing is copied.
  if (!buf || size < s.size() + 1) return static_cast<DWORD>(s.size() + 1);
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return static_cast<DWORD>(s.size());
}

// ---- Win32: text ---------------------------------------------------------------------
int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int src_len, LPWSTR dst, int dst_len) {
  if (!src || src_len == 0 || dst_len < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means terminated text, and the terminator is converted and counted too: "ab"
  // with -1 gives 3. With an explicit length, no terminator is added.
  std::string in = src_len < 0 ? std::string(src, std::strlen(src) + 1) : std::string(src, static_cast<size_t>(src_len));
  auto w = to_u16(in);
  // to_u16 marks bad input with U+FFFD. If the source holds that character itself, its presence
  // proves nothing, so the text is accepted.
  if ((flags & MB_ERR_INVALID_CHARS) && w.find(u'\xFFFD') != std::u16string::npos &&
      in.find("\xEF\xBF\xBD") == std::string::npos) {
    SetLastError(1113);  // ERROR_NO_UNICODE_TRANSLATION
    return 0;
  }
  // A destination length of 0 asks only for the number of characters needed.
  if (dst_len == 0) return static_cast<int>(w.size());
  if (static_cast<size_t>(dst_len) < w.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, w.data(), w.size() * sizeof(WCHAR));
  return static_cast<int>(w.size());
}
int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int src_len, LPSTR dst, int dst_len, LPCSTR default_char,
                        LPBOOL used_default) {
  if (!src || src_len == 0 || dst_len < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Follows the same length rule as the opposite conversion: a negative length includes the
  // terminator. The result is UTF-8 whatever `cp` says.
  std::u16string in = src_len < 0 ? std::u16string(src, std::char_traits<char16_t>::length(src) + 1)
                                  : std::u16string(src, static_cast<size_t>(src_len));
  auto s = to_u8(in);
  // UTF-8 can hold every character, so the default character is not used.
  if (used_default) *used_default = FALSE;
  if (dst_len == 0) return static_cast<int>(s.size());
  if (static_cast<size_t>(dst_len) < s.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, s.data(), s.size());
  return static_cast<int>(s.size());
}
int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(std::char_traits<char16_t>::length(s)) : 0; }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  // A null text counts as empty, and so sorts before any other text.
  auto x = lower(u8_of(a)), y = lower(u8_of(b));
  return x < y ? -1 : (x > y ? 1 : 0);
}
int lstrcmpiA(LPCSTR a, LPCSTR b) {
  auto x = lower(a ? a : ""), y = lower(b ? b : "");
  return x < y ? -1 : (x > y ? 1 : 0);
}

static const char* error_text(DWORD id) {
  switch (id) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NEGATIVE_SEEK: return "An attempt was made to move the file pointer before the beginning of the file.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NO_SUCH_DEVINST: return "The device instance does not exist in the hardware tree.";
    case ERROR_NO_DRIVER_SELECTED: return "There is no driver selected for the device information set or element.";
    case ERROR_SHARING_VIOLATION: return "The process cannot access the file because it is being used by another process.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    default: return nullptr;
  }
}
// Looks up only the built-in texts and adds a line end, as Windows messages have. The result is
// the length without the terminator, and an id with no text gives 0.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPSTR buf, DWORD size, void* args) {
  const char* t = error_text(id);
  std::string s = t ? std::string(t) + "\r\n" : std::string();
  if (s.empty()) {
    SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  if (!buf || size < s.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return static_cast<DWORD>(s.size());
}

// ---- Win32: shell folders -------------------------------------------------------------
static const char* folder_of(int csidl) {
  // Only the low byte names the folder; flag bits above it are ignored.
  switch (csidl & 0xff) {
    case CSIDL_PROGRAM_FILES: return "C:\\Program Files";
    case CSIDL_WINDOWS: return "C:\\Windows";
    case CSIDL_SYSTEM: return "C:\\Windows\\System32";
    case CSIDL_COMMON_APPDATA: return "C:\\ProgramData";
    default: return nullptr;
  }
}
BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (failing("SHGetSpecialFolderPathA")) return FALSE;
  const char* f = folder_of(csidl);
  if (!f || !path) return FALSE;
  std::strcpy(path, f);  // the caller's buffer holds MAX_PATH characters
  return TRUE;
}
BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL) {
  if (failing("SHGetSpecialFolderPathW")) return FALSE;
  const char* f = folder_of(csidl);
  if (!f || !path) return FALSE;
  // Converted from the narrow name, so both versions of the call give the same folder.
  auto w = to_u16(f);
  std::memcpy(path, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return TRUE;
}
