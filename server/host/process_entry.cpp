#include "server/host/process_entry.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/winuser.h"
#include "server/base/errors.h"
#include "server/base/process.h"
#include "server/base/version.h"
#include "server/host/current_objects.h"
#include "platform/win/sim.h"
#include "server/os/os_files.h"
#include "server/host/run_server.h"
#include "server/host/service_shell.h"
#include "server/host/held_back_lines.h"
#include "server/host/std_handle_sink.h"

namespace {

struct StdoutLog {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
};
StdoutLog stdout_log;

// Compares a wide argument with an ASCII word, ignoring case.
bool word_is(const WCHAR* arg, const char* word) {
  for (; *arg && *word; ++arg, ++word) {
    WCHAR a = *arg;
    char b = *word;
    if (a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
    if (b >= 'A' && b <= 'Z') b = b - 'A' + 'a';
    if (a != static_cast<WCHAR>(b)) return false;
  }
  return *arg == 0 && *word == 0;
}

// Leading decimal digits, 0 when there are none.
int32_t leading_number(const WCHAR* arg) {
  int64_t v = 0;
  for (; *arg >= '0' && *arg <= '9'; ++arg) {
    v = v * 10 + (*arg - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

void redirect_stdout_to_log() {
  stdout_log.path = get_stdout_log_path();
  // The installer makes the folders on Windows; a fresh simulated machine may lack them.
  std::string logs = get_log_dir();
  for (size_t p = logs.find('\\', 3); p != std::string::npos; p = logs.find('\\', p + 1))
    CreateDirectoryA(logs.substr(0, p).c_str(), nullptr);
  HANDLE h = CreateFileA(stdout_log.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  char banner[256];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  size_t n = std::strftime(banner, sizeof banner, "========[%Y-%m-%d.%X]========\n", &tm);
  if (h != INVALID_HANDLE_VALUE) {
    SetFilePointer(h, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(h, banner, static_cast<DWORD>(n), &written, nullptr);
  }
  stdout_log.handle = h;
  SetStdHandle(STD_OUTPUT_HANDLE, h);
}

void close_stdout_log() {
  if (stdout_log.handle != INVALID_HANDLE_VALUE) {
    CloseHandle(stdout_log.handle);
    stdout_log.handle = INVALID_HANDLE_VALUE;
  }
}

BOOL console_ctrl_handler(DWORD ctrl_type) {
  // Closing the console and the system's shutdown (SIGHUP and SIGTERM here,
  // a service manager's stop) end the process as soon as the handler
  // returns: they stop the server as Ctrl-C does, and the handler then holds
  // on until the orderly stop has ended the process.
  const bool process_ends = ctrl_type == CTRL_CLOSE_EVENT || ctrl_type == CTRL_SHUTDOWN_EVENT;
  if (ctrl_type != CTRL_C_EVENT && !process_ends) return TRUE;
  bool agreed = current_service.with([](ServiceCore* svc) { return !svc || svc->prepare_shutdown(); });
  if (!agreed) {
    spdlog::warn("prepare shutdown failed");
    return TRUE;
  }
  // A run function still starting up finds the state changed and does not serve.
  if (process_ends) service_state = SERVICE_STOP_PENDING;
  kovex::host::shutdown_current_server();
  if (process_ends) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return TRUE;
}

int wmain(int argc, WCHAR** argv) {
  // 1-3: the clean-up list and the singleton lock, cleared by its oldest entry.
  kovex::ProcessScope* scope = new (std::nothrow) kovex::ProcessScope();
  if (!scope) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -kovex::KX_ENOMEM;
  }

  // 4-6: the logger kovex_server with its console and rotating file sinks.
  auto console_sink = std::make_shared<kovex::host::StdHandleSink>();
  std::vector<spdlog::sink_ptr> sinks{console_sink};
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_sink;
  std::string log_path = kxsim::map_path(get_log_path());
  try {
    file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_path, 104857600, 7, false);
    sinks.push_back(file_sink);
  } catch (const spdlog::spdlog_ex& e) {
    // An unwritable install folder: go on with the console sink alone, so the
    // command words still work.
    std::fprintf(stderr, "Cannot open log file %s: %s\n", log_path.c_str(), e.what());
  }
  // Each sink drops what a thread logs while it holds its lines back.
  std::vector<spdlog::sink_ptr> held_back;
  for (const auto& sink : sinks) held_back.push_back(std::make_shared<kovex::host::HoldBackSink>(sink));
  auto logger = std::make_shared<spdlog::logger>("kovex_server", held_back.begin(), held_back.end());
  process_cleaner->add([] { spdlog::shutdown(); });  // B
  console_sink->set_level(spdlog::level::info);
  if (file_sink) file_sink->set_level(spdlog::level::debug);
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::initialize_logger(logger);
  spdlog::set_default_logger(logger);

  spdlog::error("========KovexServer startup!========");

  int status = 0;
  if (argc < 2) {
    run_service_dispatcher();
  } else if (word_is(argv[1], "install")) {
    install_service();
    spdlog::info("Kovex service installed");
  } else if (word_is(argv[1], "uninstall")) {
    uninstall_service();
  } else if (word_is(argv[1], "-v")) {
    std::printf("%s\n", kovex_version_string());
    std::fflush(stdout);
  } else if (word_is(argv[1], "debug")) {
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
      spdlog::error("Failed to set control handler");
      status = 1;
    } else {
      console_mode = true;
      service_state = SERVICE_START_PENDING;
      status = run_server();
    }
  } else if (word_is(argv[1], "-p") && argc >= 3) {
    rpc_port = leading_number(argv[2]);
    run_service_dispatcher();
  } else {
    run_service_dispatcher();
  }

  if (server_core_left_running()) {
    // The core's threads still run on the singletons and the logger: end
    // without the process clean-up.
    spdlog::error("Exiting without clean-up: the server core is still running");
    logger->flush();
    std::fflush(stdout);
    std::_Exit(status);
  }

  // 11: drop our own references, then the clean-up list (last registered first).
  logger.reset();
  file_sink.reset();
  console_sink.reset();
  held_back.clear();
  sinks.clear();
  delete scope;
  close_stdout_log();
  return status;
}
