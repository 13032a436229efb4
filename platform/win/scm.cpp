// The service control manager (store, dispatcher, controls, status journal,
// pre-shutdown time-out) and the event log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/win/internal.h"
#include "platform/win/sim_scm.h"
#include "platform/win/winsvc.h"

using namespace kxsim;
using namespace kxsim::detail;
using json = nlohmann::json;

namespace {

// ---- store -------------------------------------------------------------------------
std::mutex g_store_mu;  // serialises read-modify-write of the store file

std::string store_path() { return root() + "/scm/services.json"; }

// The caller must hold g_store_mu. A missing or unparsable file gives an empty list, and fields
// absent from an entry get the defaults below.
std::vector<ServiceRecord> load_store() {
  std::vector<ServiceRecord> out;
  std::ifstream in(store_path());
  if (!in) return out;
  // With exceptions turned off, a parse error gives a discarded value, which the array test on the
  // next line rejects.
  json j = json::parse(in, nullptr, false);
  if (!j.is_array()) return out;
  for (auto& e : j) {
    ServiceRecord r;
    r.name = e.value("name", "");
    r.display_name = e.value("display_name", "");
    r.binary_path = e.value("binary_path", "");
    r.account = e.value("account", "LocalSystem");
    r.description = e.value("description", "");
    r.type = e.value("type", 0u);
    r.start_type = e.value("start_type", 0u);
    r.error_control = e.value("error_control", 0u);
    r.preshutdown_timeout_ms = e.value("preshutdown_timeout_ms", 180000u);
    out.push_back(r);
  }
  return out;
}
// Writes a temporary file and renames it over the store, so a reader sees the old list or the new
// one but no half-written file. The caller must hold g_store_mu.
bool save_store(const std::vector<ServiceRecord>& v) {
  json j = json::array();
  for (auto& r : v)
    j.push_back({{"name", r.name}, {"display_name", r.display_name}, {"binary_path", r.binary_path},
                 {"account", r.account}, {"description", r.description}, {"type", r.type},
                 {"start_type", r.start_type}, {"error_control", r.error_control},
                 {"preshutdown_timeout_ms", r.preshutdown_timeout_ms}});
  // The error code is not examined here: if the directory is missing, opening the temporary file
  // fails and the stream check below returns false.
  std::error_code ec;
  std::filesystem::create_directories(root() + "/scm", ec);
  std::string tmp = store_path() + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    out.flush();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), store_path().c_str()) == 0;
}

// One type serves both kinds of SC_HANDLE. The manager flag tells them apart, and manager_of and
// service_of reject the wrong kind. The access mask is stored as requested and checked by the
// calls that need a right.
struct ScHandle : Object {
  bool manager = false;
  std::string service;
  DWORD access = 0;
  // Set on the handle that deleted the service. Other handles to it notice through the missing
  // store record.
  bool deleted = false;
};

bool has(DWORD granted, DWORD wanted) {
  if (granted & GENERIC_ALL) return true;
  // Every wanted bit must be granted, so a combined right is refused when a single bit is missing.
  return (granted & wanted) == wanted;
}

// ---- the running service ------------------------------------------------------------
struct Control {
  // One control on its way to the handler. It is shared between the sender and the dispatcher, so
  // its own data stays alive until the handler has run even if the sender does not wait.
  DWORD control, event;
  std::vector<uint8_t> data;
  void* raw = nullptr;  // system deliveries pass their own buffer
  // Fulfilled once: by enqueue on refusal, by the dispatcher after the handler returned, or with
  // ERROR_SERVICE_NOT_ACTIVE when the dispatcher ends. It carries a delivery error or 0, not the
  // handler's own result.
  std::promise<DWORD> done;
  // Points at a variable of the sender, which therefore has to wait for done before that variable
  // goes away.
  DWORD* handler_result = nullptr;
};
struct StatusObj : Object {};

struct Dispatcher {
  // Guards the members of this struct. The process has one Dispatcher: senders put controls in
  // queue, the thread inside StartServiceCtrlDispatcher takes them out and calls handler, and
  // SetServiceStatus writes status. Each of these steps notifies cv, on which the dispatcher,
  // wait_for_state and the pre-shutdown timer wait with different conditions.
  std::mutex mu;
  std::condition_variable cv;
  std::string started;  // begin_service_start
  std::vector<std::string> args;
  bool running = false;
  std::string name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* ctx = nullptr;
  HANDLE status_handle = nullptr;
  // The service's main has returned. That alone does not end the dispatcher, because a service may
  // keep running after its main is done.
  bool main_done = false;
  SERVICE_STATUS status{};
  std::vector<StatusRecord> journal;
  std::deque<std::shared_ptr<Control>> queue;
  // enforce makes sent controls respect the service's accepted mask; strict also refuses them
  // while the service is in a pending state.
  bool enforce = true, strict = false;
  std::function<void()> expiry;
  // Tells "never set" from "set to an empty function". An empty function switches the default
  // action off.
  bool expiry_set = false;
  size_t expiries = 0;
  // Raised for each pre-shutdown control, so that an earlier timer can see that it has been
  // replaced.
  uint64_t preshutdown_gen = 0;
};
Dispatcher& disp() {
  static Dispatcher* d = new Dispatcher;  // threads may outlive static destruction
  return *d;
}

std::string started_name() {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  // A name given by begin_service_start wins over the environment variable. With neither, the
  // result is empty and the dispatcher refuses to start.
  if (!d.started.empty()) return d.started;
  const char* e = std::getenv(kServiceStartEnv);
  return e ? e : "";
}

DWORD accept_bit(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    // 0 means that no accept bit is needed. Interrogate, device events and user-defined codes end
    // up here and pass the mask check in enqueue.
    default: return 0;
  }
}
bool pending_state(DWORD s) {
  return s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING || s == SERVICE_CONTINUE_PENDING ||
         s == SERVICE_PAUSE_PENDING;
}

void start_preshutdown_timer();

// Queues a control for the dispatcher thread. `checked`: as ControlService
// (accepted controls, strict mode); system deliveries skip those checks.
std::future<DWORD> enqueue(std::shared_ptr<Control> c, bool checked) {
  auto& d = disp();
  // Taken before queueing, because the dispatcher may complete the control as soon as the lock is
  // released.
  auto fut = c->done.get_future();
  DWORD err = 0;
  {
    std::lock_guard lk(d.mu);
    // Before a handler is registered there is nobody to call, so the service counts as not active
    // even though its main is already running.
    if (!d.running || !d.handler || d.status.dwCurrentState == SERVICE_STOPPED) {
      err = ERROR_SERVICE_NOT_ACTIVE;
    } else if (DWORD bit = accept_bit(c->control);
               bit && (checked ? d.enforce : c->control == SERVICE_CONTROL_POWEREVENT) &&
               !(d.status.dwControlsAccepted & bit)) {
      // A missing accept bit refuses a checked control while enforce is on. Among system
      // deliveries it matters for power events alone: a service that did not ask for them gets
      // none, whereas device events have no bit and pass.
      err = ERROR_INVALID_SERVICE_CONTROL;
    } else if (checked && d.strict && pending_state(d.status.dwCurrentState) &&
               c->control != SERVICE_CONTROL_INTERROGATE) {
      // With strict on, a service in SERVICE_STOP_PENDING, for example, still answers interrogate
      // but refuses a second stop.
      err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else {
      d.queue.push_back(c);
      d.cv.notify_all();
    }
  }
  // Done outside the lock. The timer start on the next line locks d.mu itself and would deadlock
  // inside the block above.
  if (err) c->done.set_value(err);
  else if (c->control == SERVICE_CONTROL_PRESHUTDOWN) start_preshutdown_timer();
  return fut;
}

void start_preshutdown_timer() {
  auto& d = disp();
  uint64_t gen;
  std::string name;
  bool from_env;
  {
    std::lock_guard lk(d.mu);
    // A new number makes older timers give up: each compares it with the one it was started with.
    gen = ++d.preshutdown_gen;
    name = d.name;
    // True when the service name came from the environment and not from begin_service_start. It
    // decides the default action on expiry.
    from_env = d.started.empty();
  }
  DWORD ms = 180000;
  // Called after d.mu is released, since find_service takes the store lock and reads a file. A
  // service without a store record keeps the 180000 ms default.
  if (auto r = find_service(name)) ms = r->preshutdown_timeout_ms;
  std::thread([gen, ms, from_env] {
    auto& d = disp();
    auto deadline = std::chrono::steady_clock::now() + to_real(std::chrono::milliseconds(ms));
    std::unique_lock lk(d.mu);
    // True when the service stopped, the dispatcher ended or a newer timer took over; false means
    // that the time ran out with none of these.
    bool stopped = d.cv.wait_until(lk, deadline, [&] {
      return d.status.dwCurrentState == SERVICE_STOPPED || !d.running || d.preshutdown_gen != gen;
    });
    if (stopped) return;
    ++d.expiries;
    // An action that was set wins, even an empty one. Otherwise a service started through the
    // environment ends its process, and one started by begin_service_start merely has the expiry
    // counted.
    auto fn = d.expiry_set ? d.expiry : (from_env ? std::function<void()>([] { std::_Exit(1); }) : nullptr);
    // The action may call back into functions that lock d.mu, so the lock is released first.
    lk.unlock();
    if (fn) fn();
  }).detach();
}

}  // namespace

// ---- internal hooks for the notification side ------------------------------------------
namespace kxsim::detail {
bool valid_status_handle(const void* h) {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  return h && d.running && h == d.status_handle;
}
void deliver_system_control(const void* status_handle, DWORD control, DWORD event, void* data) {
  // A null handle skips this check and addresses whichever service is running. If the service
  // stops between this check and the queueing, enqueue refuses the control.
  if (status_handle && !valid_status_handle(status_handle)) return;
  auto c = std::make_shared<Control>();
  c->control = control;
  c->event = event;
  c->raw = data;
  auto f = enqueue(c, false);
  // The control points at the caller's buffer, so this must not return before the handler is
  // finished with it. A call from the handler itself would wait forever, because the dispatcher
  // thread that should run it is the one waiting.
  f.wait();
}
// Restores the test-facing settings and the last status. It leaves running, handler and queue
// alone, as those belong to a dispatcher that may still be live, so the service should have ended
// before a reset.
void reset_scm() {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  d.started.clear();
  d.args.clear();
  d.journal.clear();
  d.status = {};
  d.enforce = true;
  d.strict = false;
  d.expiry = nullptr;
  d.expiry_set = false;
  d.expiries = 0;
}
}  // namespace kxsim::detail

// ---- kxsim control ----------------------------------------------------------------------
namespace kxsim {
// Call this before StartServiceCtrlDispatcher, which copies the name and arguments when it starts;
// later changes affect the next start.
void begin_service_start(const std::string& name, std::vector<std::string> args) {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  d.started = name;
  d.args = std::move(args);
}
std::string started_service() { return started_name(); }

// Blocks until the handler has returned or the control was refused, which keeps handler_result
// valid. The return value is the delivery error, and the handler's own result goes to
// handler_result. It must not be called from the handler.
DWORD send_service_control(DWORD control, DWORD event_type, const std::vector<uint8_t>& data, DWORD* handler_result) {
  auto c = std::make_shared<Control>();
  c->control = control;
  c->event = event_type;
  c->data = data;
  c->handler_result = handler_result;
  return enqueue(c, true).get();
}
// Returns without waiting. The data moves into the control, so the caller need not keep it.
std::future<DWORD> post_service_control(DWORD control, DWORD event_type, std::vector<uint8_t> data) {
  auto c = std::make_shared<Control>();
  c->control = control;
  c->event = event_type;
  c->data = std::move(data);
  return enqueue(c, true);
}
std::vector<StatusRecord> status_journal() {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  return d.journal;
}
SERVICE_STATUS current_status() {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  return d.status;
}
bool wait_for_state(DWORD state, std::chrono::milliseconds timeout) {
  auto& d = disp();
  std::unique_lock lk(d.mu);
  // Returns at once if the state is already reached. The time-out is in simulated time and is
  // converted for the real wait.
  return d.cv.wait_for(lk, to_real(timeout), [&] { return d.status.dwCurrentState == state; });
}
bool dispatcher_running() {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  return d.running;
}
void set_enforce_accepted(bool on) {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  d.enforce = on;
}
void set_strict(bool on) {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  d.strict = on;
}
void set_preshutdown_expiry(std::function<void()> fn) {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  d.expiry = std::move(fn);
  // Set even for an empty function, which then means "count the expiry and do nothing else".
  d.expiry_set = true;
}
size_t preshutdown_expiries() {
  auto& d = disp();
  std::lock_guard lk(d.mu);
  return d.expiries;
}
// Takes g_store_mu itself, so code that already holds it, such as create_service, has to search
// load_store directly. The result is a copy, and changing it does not touch the store.
std::optional<ServiceRecord> find_service(const std::string& name) {
  std::lock_guard lk(g_store_mu);
  for (auto& r : load_store())
    if (iequals(r.name, name)) return r;
  return std::nullopt;
}
std::vector<ServiceRecord> list_services() {
  std::lock_guard lk(g_store_mu);
  return load_store();
}
}  // namespace kxsim

// ---- Win32: the manager ---------------------------------------------------------------
static SC_HANDLE open_manager(const char* fn, DWORD access) {
  if (failing(fn)) return nullptr;
  auto h = std::make_shared<ScHandle>();
  h->manager = true;
  h->access = access;
  return reinterpret_cast<SC_HANDLE>(add_handle(h));
}
SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD access) { return open_manager("OpenSCManagerW", access); }
SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD access) { return open_manager("OpenSCManagerA", access); }

// Returns null with ERROR_INVALID_HANDLE for an unknown handle and also for a service handle, so
// callers can return without setting an error of their own.
static std::shared_ptr<ScHandle> manager_of(SC_HANDLE h) {
  auto m = lookup_as<ScHandle>(h);
  if (!m || !m->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return m;
}
static std::shared_ptr<ScHandle> service_of(SC_HANDLE h) {
  auto s = lookup_as<ScHandle>(h);
  if (!s || s->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}

static SC_HANDLE create_service(const char* fn, SC_HANDLE scm, const std::string& name, const std::string& display,
                                DWORD access, DWORD type, DWORD start, DWORD ec, const char* binary,
                                const std::string& account) {
  auto m = manager_of(scm);
  if (!m || failing(fn, name)) return nullptr;
  if (!has(m->access, SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Up to 256 bytes of UTF-8 are allowed; slashes of either kind are not.
  if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!binary || !*binary) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Held from loading to saving. Otherwise two creates could both load the old list, and the
  // second save would drop the first one's record.
  std::lock_guard lk(g_store_mu);
  auto all = load_store();
  for (auto& r : all) {
    if (iequals(r.name, name)) {
      SetLastError(ERROR_SERVICE_EXISTS);
      return nullptr;
    }
    // A given display name may match neither the display name nor the service name of an existing
    // record. With a service "Disk" shown as "Disk Agent", both "disk agent" and "disk" are
    // refused.
    if (!display.empty() && (iequals(r.display_name, display) || iequals(r.name, display))) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
  }
  ServiceRecord r;
  r.name = name;
  // An omitted display name falls back to the service name, and an omitted account to LocalSystem.
  r.display_name = display.empty() ? name : display;
  r.binary_path = binary;
  r.account = account.empty() ? "LocalSystem" : account;
  r.type = type;
  r.start_type = start;
  r.error_control = ec;
  all.push_back(r);
  if (!save_store(all)) {
    SetLastError(ERROR_WRITE_FAULT);
    return nullptr;
  }
  auto h = std::make_shared<ScHandle>();
  h->service = name;
  h->access = access;
  return reinterpret_cast<SC_HANDLE>(add_handle(h));
}
SC_HANDLE CreateServiceW(SC_HANDLE scm, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type, DWORD start, DWORD ec,
                         LPCWSTR binary, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR account, LPCWSTR) {
  std::string b = u8_of(binary);
  return create_service("CreateServiceW", scm, u8_of(name), u8_of(display), access, type, start, ec,
                        binary ? b.c_str() : nullptr, u8_of(account));
}
SC_HANDLE CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display, DWORD access, DWORD type, DWORD start, DWORD ec,
                         LPCSTR binary, LPCSTR, LPDWORD, LPCSTR, LPCSTR account, LPCSTR) {
  return create_service("CreateServiceA", scm, name ? name : "", display ? display : "", access, type, start, ec,
                        binary, account ? account : "");
}

static SC_HANDLE open_service(const char* fn, SC_HANDLE scm, const std::string& name, DWORD access) {
  auto m = manager_of(scm);
  if (!m || failing(fn, name)) return nullptr;
  auto r = find_service(name);
  if (!r) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto h = std::make_shared<ScHandle>();
  // Uses the spelling in the store, not the caller's, whose letter case may differ.
  h->service = r->name;
  h->access = access;
  return reinterpret_cast<SC_HANDLE>(add_handle(h));
}
SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR name, DWORD access) {
  return open_service("OpenServiceW", scm, u8_of(name), access);
}
SC_HANDLE OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access) {
  return open_service("OpenServiceA", scm, name ? name : "", access);
}
BOOL DeleteService(SC_HANDLE svc) {
  auto s = service_of(svc);
  if (!s || failing("DeleteService", s->service)) return FALSE;
  if (!has(s->access, DELETE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The same handle has already deleted the service; the store need not be read to know it.
  if (s->deleted) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  std::lock_guard lk(g_store_mu);
  auto all = load_store();
  auto n = std::erase_if(all, [&](const ServiceRecord& r) { return iequals(r.name, s->service); });
  // The handle is valid but the record is gone, so the service was removed through another handle
  // after this one was opened.
  if (!n) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  save_store(all);
  s->deleted = true;
  return TRUE;
}
BOOL CloseServiceHandle(SC_HANDLE h) {
  if (!lookup_as<ScHandle>(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(h);
  return TRUE;
}

// Changes one field of the stored record. The info pointer is untyped, so wide must match the
// entry point: it decides whether the description is read as UTF-16 or as bytes.
static BOOL change_config2(const char* fn, SC_HANDLE svc, DWORD level, LPVOID info, bool wide) {
  auto s = service_of(svc);
  if (!s || failing(fn, s->service)) return FALSE;
  if (!has(s->access, SERVICE_CHANGE_CONFIG)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (s->deleted) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(g_store_mu);
  auto all = load_store();
  for (auto& r : all) {
    if (!iequals(r.name, s->service)) continue;
    if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
      r.preshutdown_timeout_ms = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
    } else if (level == SERVICE_CONFIG_DESCRIPTION) {
      r.description = wide ? u8_of(static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription)
                           : std::string(static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription
                                             ? static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription
                                             : "");
    } else {
      // Returns before save_store, so an unknown level leaves the file as it was.
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    save_store(all);
    return TRUE;
  }
  // Reached when the record was removed through another handle, since this handle's own deleted
  // flag was checked above.
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return FALSE;
}
BOOL ChangeServiceConfig2W(SC_HANDLE svc, DWORD level, LPVOID info) {
  return change_config2("ChangeServiceConfig2W", svc, level, info, true);
}
BOOL ChangeServiceConfig2A(SC_HANDLE svc, DWORD level, LPVOID info) {
  return change_config2("ChangeServiceConfig2A", svc, level, info, false);
}

// Fills one caller buffer with the structure followed by its strings. The character type selects
// the layout for the W and A entry points.
template <class Cfg, class CharT>
static BOOL query_config(SC_HANDLE svc, Cfg* cfg, DWORD size, LPDWORD needed) {
  auto s = service_of(svc);
  if (!s) return FALSE;
  auto r = find_service(s->service);
  if (!r) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  auto conv = [](const std::string& t) {
    if constexpr (sizeof(CharT) == 1) return t;
    else return to_u16(t);
  };
  auto bin = conv(r->binary_path), acc = conv(r->account), disp = conv(r->display_name);
  DWORD need = static_cast<DWORD>(sizeof(Cfg) + (bin.size() + acc.size() + disp.size() + 5) * sizeof(CharT));
  if (needed) *needed = need;
  if (!cfg || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* p = reinterpret_cast<CharT*>(reinterpret_cast<BYTE*>(cfg) + sizeof(Cfg));
  // Copies a string to the write position, moves the position past its terminator and returns
  // where the copy starts. The pointers in cfg thus lead into the caller's own buffer and are
  // valid as long as it is.
  auto put = [&p](const auto& t) {
    CharT* start = p;
    std::memcpy(p, t.c_str(), (t.size() + 1) * sizeof(CharT));
    p += t.size() + 1;
    return start;
  };
  cfg->dwServiceType = r->type;
  cfg->dwStartType = r->start_type;
  cfg->dwErrorControl = r->error_control;
  cfg->dwTagId = 0;
  cfg->lpBinaryPathName = put(bin);
  cfg->lpServiceStartName = put(acc);
  cfg->lpDisplayName = put(disp);
  cfg->lpLoadOrderGroup = put(decltype(bin)());
  cfg->lpDependencies = p;
  p[0] = 0;
  p[1] = 0;
  return TRUE;
}
BOOL QueryServiceConfigW(SC_HANDLE svc, QUERY_SERVICE_CONFIGW* cfg, DWORD size, LPDWORD needed) {
  return query_config<QUERY_SERVICE_CONFIGW, WCHAR>(svc, cfg, size, needed);
}
BOOL QueryServiceConfigA(SC_HANDLE svc, QUERY_SERVICE_CONFIGA* cfg, DWORD size, LPDWORD needed) {
  return query_config<QUERY_SERVICE_CONFIGA, char>(svc, cfg, size, needed);
}
BOOL QueryServiceStatus(SC_HANDLE svc, LPSERVICE_STATUS status) {
  auto s = service_of(svc);
  if (!s || !status) return FALSE;
  // Looked up before d.mu is taken, so the file is not read under the dispatcher's lock.
  auto r = find_service(s->service);
  auto& d = disp();
  std::lock_guard lk(d.mu);
  // One service at a time can run in this process. Any other name is reported as stopped, with its
  // type from the store if it has a record.
  if (d.running && iequals(d.name, s->service)) {
    *status = d.status;
  } else {
    *status = {};
    status->dwServiceType = r ? r->type : SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = SERVICE_STOPPED;
  }
  return TRUE;
}
BOOL ControlService(SC_HANDLE svc, DWORD control, LPSERVICE_STATUS status) {
  auto s = service_of(svc);
  if (!s || failing("ControlService", s->service)) return FALSE;
  {
    auto& d = disp();
    // Released before the control is sent: send_service_control locks d.mu again and waits for a
    // handler that usually needs it as well.
    std::lock_guard lk(d.mu);
    if (!d.running || !iequals(d.name, s->service)) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return FALSE;
    }
  }
  DWORD err = send_service_control(control);
  // Read after the handler returned, which may be before the service has acted. A handler that
  // merely sets a stop flag can leave SERVICE_RUNNING here, with the call still a success.
  if (status) *status = current_status();
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

// ---- a Linux service manager's stop ----------------------------------------------------
// A Linux service manager stops a service with SIGTERM (a hang-up, too, ends
// a program that has no terminal to lose): the stop control an administrator
// sends on Windows, so the service stops in order. A service that does not
// accept the stop ends as the signal ends a program.
namespace {
// Carries signal numbers from the signal handler to an ordinary thread, where taking locks and
// allocating memory are allowed.
int g_svc_sig_pipe[2] = {-1, -1};

void on_service_signal(int sig) {
  // A signal number such as SIGTERM, 15, fits in one byte, and write may be called from a signal
  // handler.
  unsigned char b = static_cast<unsigned char>(sig);
  if (::write(g_svc_sig_pipe[1], &b, 1) < 0) { /* nothing to do in a signal handler */ }
}

void service_manager_stop(int sig) {
  auto c = std::make_shared<Control>();
  c->control = SERVICE_CONTROL_STOP;
  // A refusal answers at once; a queued control once the handler took it.
  auto answer = enqueue(c, true);
  // Not ready means that the stop is queued, and 0 that the handler has already taken it; both
  // leave the rest to the service. Any other answer is a refusal, so the default action is
  // restored and the signal raised again, which ends the process. That also happens when no
  // service is running any more.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready || answer.get() == 0) return;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_service_signals() {
  // Signal handlers are process-wide, so they are installed once even if the dispatcher is started
  // several times.
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe must exist before the handlers that write to it. If it cannot be made, the signals
    // keep their default action.
    if (::pipe2(g_svc_sig_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      for (;;) {
        unsigned char b;
        if (::read(g_svc_sig_pipe[0], &b, 1) == 1) service_manager_stop(b);
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_service_signal;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by these signals are resumed instead of failing with EINTR in
    // unrelated code.
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  });
}
}  // namespace

// ---- Win32: the dispatcher -----------------------------------------------------------
template <class Entry>
static BOOL dispatcher(const Entry* table, const char* fn) {
  // Runs the chosen service to its end: starts its main on a new thread, then handles controls on
  // the calling thread, and returns after the service has reported SERVICE_STOPPED and its main
  // has returned.
  if (failing(fn)) return FALSE;
  if (!table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string want = started_name();
  const Entry* entry = nullptr;
  for (auto* e = table; e->lpServiceName; ++e) {
    std::string n;
    if constexpr (sizeof(*e->lpServiceName) == 1) n = e->lpServiceName;
    else n = to_u8(e->lpServiceName);
    if (!want.empty() && iequals(n, want)) entry = e;
  }
  // Also the result when no service start was requested, which lets a program find out that it was
  // not started as a service and run as a normal one.
  if (!entry) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  // Placed after the table lookup, so a program that is not started as a service keeps its normal
  // signal behaviour.
  install_service_signals();
  auto& d = disp();
  std::vector<std::string> args;
  {
    std::lock_guard lk(d.mu);
    // Tested and set under one lock, so two threads cannot both become the dispatcher.
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    d.running = true;
    d.name = want;
    // Cleared so that controls sent before the new main registers a handler are refused instead of
    // reaching the previous run's handler.
    d.handler = nullptr;
    d.ctx = nullptr;
    d.main_done = false;
    d.status = {};
    d.status.dwCurrentState = SERVICE_START_PENDING;
    d.journal.clear();
    args = d.args;
  }
  // The first argument of a service's main is its own name, ahead of the arguments given at the
  // start.
  args.insert(args.begin(), want);
  std::thread main([entry, args] {
    using CharT = std::remove_pointer_t<decltype(entry->lpServiceName)>;
    std::vector<std::basic_string<CharT>> store;
    for (auto& a : args) {
      if constexpr (sizeof(CharT) == 1) store.push_back(a);
      else store.push_back(to_u16(a));
    }
    std::vector<CharT*> argv;
    // Pointers are taken after store is complete. Taken while it grows, they could dangle, since a
    // reallocation moves short strings together with their characters.
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null pointer. The table entry stays valid here because the
    // dispatcher joins this thread before it returns.
    entry->lpServiceProc(static_cast<DWORD>(store.size()), argv.data());
    auto& d = disp();
    std::lock_guard lk(d.mu);
    d.main_done = true;
    d.cv.notify_all();
  });
  std::unique_lock lk(d.mu);
  for (;;) {
    d.cv.wait(lk, [&] {
      // Ending takes both conditions: main may return while the service still runs, and the
      // service may report stopped while main is still cleaning up.
      return (!d.queue.empty() && d.handler) || (d.main_done && d.status.dwCurrentState == SERVICE_STOPPED);
    });
    // Queued controls go first, so one accepted just before the stop still reaches the handler.
    if (!d.queue.empty() && d.handler) {
      auto c = d.queue.front();
      d.queue.pop_front();
      auto h = d.handler;
      void* ctx = d.ctx;
      // The handler usually calls SetServiceStatus, which locks d.mu, so it has to run without the
      // lock.
      lk.unlock();
      void* data = c->raw ? c->raw : (c->data.empty() ? nullptr : c->data.data());
      DWORD r = h(c->control, c->event, data, ctx);
      // Must precede set_value, because the sender wakes up there and its variable may be gone
      // right after.
      if (c->handler_result) *c->handler_result = r;
      c->done.set_value(0);
      lk.lock();
      continue;
    }
    break;
  }
  // From here on enqueue refuses new controls, and the notify below releases a pre-shutdown timer
  // that is still waiting.
  d.running = false;
  HANDLE status_handle = d.status_handle;
  d.status_handle = nullptr;
  auto left = std::move(d.queue);
  d.queue.clear();
  d.cv.notify_all();
  lk.unlock();
  // Whatever is still queued is answered with an error so that no sender waits forever.
  for (auto& c : left) c->done.set_value(ERROR_SERVICE_NOT_ACTIVE);
  main.join();
  if (status_handle) remove_handle(status_handle);
  return TRUE;
}
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  return dispatcher(table, "StartServiceCtrlDispatcherW");
}
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  return dispatcher(table, "StartServiceCtrlDispatcherA");
}

static SERVICE_STATUS_HANDLE register_handler(const char* fn, const std::string& name, LPHANDLER_FUNCTION_EX h,
                                              LPVOID ctx) {
  if (failing(fn, name)) return nullptr;
  auto& d = disp();
  std::lock_guard lk(d.mu);
  // Works only while the dispatcher runs, and only for the service it was started for.
  if (!d.running || !iequals(d.name, name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!h) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  d.handler = h;
  d.ctx = ctx;
  // Registering again replaces the handler but keeps the handle, so one already passed to
  // SetServiceStatus or to a device registration stays good.
  if (!d.status_handle) d.status_handle = add_handle(std::make_shared<StatusObj>());
  d.cv.notify_all();
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(d.status_handle);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX fn, LPVOID ctx) {
  return register_handler("RegisterServiceCtrlHandlerExW", u8_of(name), fn, ctx);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX fn, LPVOID ctx) {
  return register_handler("RegisterServiceCtrlHandlerExA", name ? name : "", fn, ctx);
}
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
  if (failing("SetServiceStatus")) return FALSE;
  auto& d = disp();
  std::lock_guard lk(d.mu);
  // The handle is valid for one run. After the dispatcher has ended, or for a handle of an earlier
  // run, the status is refused.
  if (!h || reinterpret_cast<HANDLE>(h) != d.status_handle || !d.running) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The states are consecutive numbers from SERVICE_STOPPED, 1, to SERVICE_PAUSED, 7. A zeroed
  // structure has state 0 and is refused without a journal entry.
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  d.status = *status;
  d.journal.push_back({*status, sim_now()});
  // Wakes wait_for_state, the dispatcher's end condition and the pre-shutdown timer, which all
  // look at the state just stored.
  d.cv.notify_all();
  return TRUE;
}

// ---- Win32: event log ---------------------------------------------------------------------
namespace {
struct EventSource : Object {
  std::string source;
};
// Keeps threads of this process from reading the log while a line is being appended.
std::mutex g_log_mu;
}  // namespace

static HANDLE register_source(const char* fn, const std::string& source) {
  if (failing(fn, source)) return nullptr;
  if (source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = std::make_shared<EventSource>();
  s->source = source;
  return add_handle(s);
}
HANDLE RegisterEventSourceW(LPCWSTR, LPCWSTR source) { return register_source("RegisterEventSourceW", u8_of(source)); }
HANDLE RegisterEventSourceA(LPCSTR, LPCSTR source) {
  return register_source("RegisterEventSourceA", source ? source : "");
}
static BOOL report(const char* fn, HANDLE src, WORD type, WORD category, DWORD id, const std::vector<std::string>& strings,
                   DWORD data_size, LPVOID data) {
  auto s = lookup_as<EventSource>(src);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (failing(fn, s->source)) return FALSE;
  static const char* hex = "0123456789abcdef";
  std::string dh;
  // Two hex digits per byte, high half first: 0x1F becomes "1f". A null pointer gives an empty
  // string whatever the size says.
  for (DWORD i = 0; i < data_size && data; ++i) {
    auto b = static_cast<const uint8_t*>(data)[i];
    dh += hex[b >> 4];
    dh += hex[b & 15];
  }
  json j = {{"time", std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count()},
            {"source", s->source}, {"type", type}, {"category", category}, {"event_id", id},
            {"strings", strings}, {"data", dh}};
  // The JSON writer escapes line breaks inside strings, so one record is one line, which
  // event_log_entries depends on.
  std::string line = j.dump() + "\n";
  std::lock_guard lk(g_log_mu);
  std::error_code ec;
  std::filesystem::create_directories(root(), ec);
  // O_APPEND together with a single write puts the line at the current end of the file, even if
  // another process has the log open too.
  int fd = ::open((root() + "/eventlog.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  // A partial write counts as a failure, although the bytes already written stay in the file.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}
BOOL ReportEventW(HANDLE src, WORD type, WORD category, DWORD id, PSID, WORD n, DWORD data_size, LPCWSTR* strings,
                  LPVOID data) {
  std::vector<std::string> v;
  for (WORD i = 0; i < n && strings; ++i) v.push_back(u8_of(strings[i]));
  return report("ReportEventW", src, type, category, id, v, data_size, data);
}
BOOL ReportEventA(HANDLE src, WORD type, WORD category, DWORD id, PSID, WORD n, DWORD data_size, LPCSTR* strings,
                  LPVOID data) {
  std::vector<std::string> v;
  // A null entry becomes an empty string rather than being skipped, so the later strings keep
  // their positions.
  for (WORD i = 0; i < n && strings; ++i) v.push_back(strings[i] ? strings[i] : "");
  return report("ReportEventA", src, type, category, id, v, data_size, data);
}
BOOL DeregisterEventSource(HANDLE src) {
  if (!lookup_as<EventSource>(src)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(src);
  return TRUE;
}

namespace kxsim {
std::vector<EventLogEntry> event_log_entries() {
  std::vector<EventLogEntry> out;
  std::lock_guard lk(g_log_mu);
  std::ifstream in(root() + "/eventlog.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    // Skips lines that do not parse, such as one cut short by a failed write, and keeps reading. A
    // log that does not exist yet gives an empty list.
    if (!j.is_object()) continue;
    EventLogEntry e;
    e.source = j.value("source", "");
    e.type = j.value("type", 0);
    e.category = j.value("category", 0);
    e.event_id = j.value("event_id", 0u);
    e.strings = j.value("strings", std::vector<std::string>{});
    e.data_hex = j.value("data", "");
    e.time = j.value("time", int64_t{0});
    out.push_back(std::move(e));
  }
  return out;
}
}  // namespace kxsim
