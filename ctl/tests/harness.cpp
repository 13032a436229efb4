/*
 * Gives the tests two ways to run a command line program. Runner calls Main inside the test
 * process, with string streams for input and output, a temporary root, short time-outs and a
 * made-up process list, against a fake server that it owns. RunProcess and FakeServerProcess start
 * real processes instead and exchange data with them through pipes and files. Runner's fake keeps
 * its replies and its call log from one run to the next, and Requests empties that log.
 */
#include "ctl/tests/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>

#include "ctl/cli/app.h"

extern char** environ;

namespace kovexctl::testing {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  // mkdtemp fills in the X's in place, so the template has to be a writable string. path_ must be
  // set before logs() is called, which builds on it.
  std::string tmpl = (fs::temp_directory_path() / "kovexctl-test-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
  fs::create_directories(logs());
  fs::create_directories(path_ / "Program Files" / "Tessavolt" / "l10n");
}

TempRoot::~TempRoot() {
  // With an error_code, a folder that cannot be removed does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempRoot::logs() const { return path_ / "Program Files" / "Tessavolt" / "logs"; }

std::string TempRoot::ReadLog() const {
  std::ifstream in(logs() / "kovexctl.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void TempRoot::WriteFile(const fs::path& rel, const std::string& content) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

Runner::Runner() : fake_(std::make_unique<FakeKovexApi>()) {}

RunResult Runner::Run(const std::vector<std::string>& args, const RunOptions& opt) {
  std::vector<std::string> a = args;
  // The global flags go after the command name; with none, nothing is added.
  if (!a.empty()) {
    a.push_back("--daemon-port");
    a.push_back(std::to_string(opt.port.value_or(fake_->port())));
  }
  return RunRaw(a, opt);
}

RunResult Runner::RunRaw(const std::vector<std::string>& args, const RunOptions& opt) {
  std::ostringstream out, err;
  std::istringstream in(opt.stdin_text);
  Io io;
  io.out = &out;
  io.err = &err;
  io.in = &in;
  io.out_is_tty = opt.tty;
  Settings s;
  s.root = root_.path();
  s.call_deadline = std::chrono::milliseconds(5000);
  s.ping_deadline = std::chrono::milliseconds(1000);
  s.dial_timeout = std::chrono::milliseconds(300);
  s.dot_interval = std::chrono::milliseconds(20);
  const bool found = opt.server_process;
  // A list without kovex_server means the scan worked and found no server. An optional without a
  // value means the list could not be read, which skips the process check.
  s.list_processes = [found]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> names = {"bash", "init"};
    if (found) names.push_back("kovex_server");
    return names;
  };
  // The server the scan finds works on the test's root.
  s.list_server_roots = [found, root = root_.path()](const std::string&)
      -> std::optional<std::vector<fs::path>> {
    if (!found) return std::vector<fs::path>{};
    return std::vector<fs::path>{root};
  };
  std::vector<std::string> argv = {"kovexctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ctx ctx(io, s, argv);
  // Runs after the defaults above and just before Main, so a test can still replace a setting such
  // as ping_deadline.
  if (opt.setup) opt.setup(ctx);
  RunResult r;
  r.code = Main(ctx);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Pings are left out of the text but cleared with the rest, so a second call with no run between
// returns an empty string.
std::string Runner::Requests() {
  std::string s;
  for (const auto& c : fake_->Calls()) {
    if (c.method != "Ping") s += c.method + " " + c.request + "\n";
  }
  fake_->ClearLog();
  return s;
}

std::string Golden(const std::string& name, const std::string& actual) {
  const fs::path p = fs::path(KOVEXCTL_GOLDEN_DIR) / name;
  // In update mode the text just written is returned, so comparing the result with `actual`
  // succeeds.
  if (std::getenv("KOVEXCTL_UPDATE_GOLDEN")) {
    std::ofstream(p, std::ios::binary) << actual;
    return actual;
  }
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeServerProcess::FakeServerProcess(const std::string& program, const TempRoot& root,
                                     const std::string& script_json) {
  const fs::path script = root.path() / "script.json";
  std::ofstream(script) << script_json;
  const fs::path port_file = root.path() / "port";
  log_ = root.path() / "requests.log";
  std::vector<std::string> argv = {program, "--port-file", port_file.string(),
                                   "--script", script.string(), "--log", log_.string()};
  // These pointers refer into argv's strings, which must stay unchanged until the spawn. The null
  // pointer ends the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    pid_ = 0;
    return;
  }
  // The port file is the sign that the child is ready. The wait lasts about 500 x 10 ms = 5 s; if
  // no file appears, the read fails, port_ stays 0 and started() is false.
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) ::usleep(10'000);
  std::ifstream in(port_file);
  in >> port_;
}

FakeServerProcess::~FakeServerProcess() {
  // A pid of 0 would make kill signal the test's own process group.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakeServerProcess::RequestLog() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  (void)::pipe2(out_pipe, O_CLOEXEC);
  (void)::pipe2(err_pipe, O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, so the child keeps 1 and 2 while the pipes' own
  // descriptors close on exec.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // An extra entry replaces the inherited one of the same name (getenv finds the first).
  auto overridden = [&](const std::string& entry) {
    // The name keeps its '=', so an extra "PATH=x" does not also remove "PATHS=y".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto& x : extra_env)
      if (x.compare(0, name.size(), name) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  RunResult r;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    r.code = -1;
    return r;
  }
  // The write ends must be closed here too: while the parent holds them, the pipes never report
  // their end and the loop below would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Both pipes are drained together, since a child blocked on one full pipe would never close the
  // other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data is read as well, because the read that returns 0 is what closes the
      // descriptor. poll ignores an entry whose fd is negative.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, as a failed spawn does.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kovexctl::testing
