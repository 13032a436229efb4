// The state of one run of kovexctl: the streams, the settings that tests
// replace, the global flag values, the loggers and the server connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovexctl {

namespace kxlog {
class Logs;
}
class ApiConnection;
class MdSource;
class RestoreMachine;

struct Io {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::istream* in = &std::cin;
  int in_fd = -1;           // the console behind `in`, for reads without echo
  bool out_is_tty = false;  // progress dots are drawn only for a terminal
};

// Executable names (base names) of the running processes; empty optional when
// the list cannot be obtained.
using ProcessLister = std::function<std::optional<std::vector<std::string>>()>;
// The root folders that the running processes of a program (by its base
// name) work on: their KOVEX_ROOT, and the root whose install folder holds
// their executable.
using RootLister = std::function<std::optional<std::vector<std::filesystem::path>>(const std::string&)>;

struct Settings {
  std::chrono::milliseconds call_deadline{300'000};
  std::chrono::milliseconds ping_deadline{1'000};
  std::chrono::milliseconds dial_timeout{3'000};
  std::chrono::milliseconds dot_interval{1'000};
  ProcessLister list_processes;
  RootLister list_server_roots;
  std::string server_process_name = "kovex_server";
  std::string dial_host = "127.0.0.1";
  std::filesystem::path root;       // KOVEX_ROOT: every fixed path lives below it
  std::string build_mode = "release";
  // The Linux programs of the MD mode and the mount dependencies, looked up
  // in PATH unless given with a path.
  std::string mdadm = "mdadm";
  std::string dmsetup = "dmsetup";
  std::string systemctl = "systemctl";
  // KOVEX_MACHINE: the machine file of the simulated machine; empty for the
  // embedded default.
  std::string machine_file;

  // The settings of the installed tool: KOVEX_ROOT (or /var/lib/kovex), the
  // /proc process scan, the deadlines of a real run.
  static Settings FromEnvironment();

  std::filesystem::path program_files() const { return root / "Program Files"; }
  std::filesystem::path install_dir() const { return program_files() / "Tessavolt"; }
  std::filesystem::path log_file() const { return install_dir() / "logs" / "kovexctl.log"; }
  std::filesystem::path event_catalogue() const {
    return install_dir() / "l10n" / "en-us.json";
  }
  std::filesystem::path server_bin() const { return install_dir() / "bin" / "kovex_server"; }
  std::filesystem::path conf_file() const { return install_dir() / "conf" / "kovex.conf"; }
  // A fixed Linux path ("/etc/fstab") below the root folder.
  std::filesystem::path linux_path(const std::string& absolute) const {
    return root / std::filesystem::path(absolute).relative_path();
  }
  std::filesystem::path md_config() const { return linux_path("/etc/kovex/kovex_md.conf"); }
  std::filesystem::path md_lock() const { return linux_path("/var/lock/kovex_md.lock"); }
  // The control socket of a running simulated machine.
  std::filesystem::path machine_socket() const { return root / "run" / "kxsim.sock"; }
};

struct Ctx {
  Ctx(Io io, Settings settings, std::vector<std::string> argv);
  ~Ctx();

  Io io;
  Settings settings;
  std::vector<std::string> argv;  // argv[0] is the program path

  // Global flags.
  bool verbosity = false;
  std::string format = "default";
  int32_t rpc_port = 50056;

  std::unique_ptr<kxlog::Logs> logs;
  std::unique_ptr<ApiConnection> api;
  std::shared_ptr<MdSource> md;  // the MD configuration and arrays
  std::shared_ptr<RestoreMachine> machine;  // restore config's machine; booted on first use
  std::unique_ptr<std::ofstream> out_file;  // `list event --output`

  std::ostream& out() const { return *io.out; }
  std::ostream& err() const { return *io.err; }
  bool json() const { return format == "json"; }
};

}  // namespace kovexctl
