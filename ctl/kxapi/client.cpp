#include "ctl/kxapi/client.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace kovexctl {

bool ApiConnection::SetPort(int32_t port) {
  if (port <= 0 || port > 65535) return false;
  port_ = ":" + std::to_string(port);
  return true;
}

KovexAPIClient* ApiConnection::GetAPIClient(Ctx& ctx) {
  if (client_) return client_.get();
  if (ServerProcessRunning(ctx) == false) return nullptr;
  grpc::ChannelArguments args;
  // A local link: never through a proxy named in the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(ctx.settings.dial_host + port_,
                                           grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + ctx.settings.dial_timeout)) {
    return nullptr;
  }
  conn_ = std::move(channel);
  client_ = kxapi::KovexAPI::NewStub(conn_);
  return client_.get();
}

void ApiConnection::Close() {
  client_.reset();
  conn_.reset();
}

std::optional<bool> ServerProcessRunning(Ctx& ctx) {
  const ProcessLister& lister =
      ctx.settings.list_processes ? ctx.settings.list_processes : ProcessLister(ListProcessNames);
  auto names = lister();
  if (!names) return std::nullopt;
  return std::find(names->begin(), names->end(), ctx.settings.server_process_name) != names->end();
}

Err FromStatus(const grpc::Status& st) {
  if (st.ok()) return std::nullopt;
  return StatusErr(static_cast<uint32_t>(st.error_code()), st.error_message());
}

std::vector<uint32_t> FilterFailedIds(
    const std::vector<uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<kxapi::FailedIDStatus>& failed) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    bool bad = false;
    for (const auto& f : failed) bad = bad || f.id() == id;
    if (!bad) out.push_back(id);
  }
  return out;
}

namespace {
template <typename Ids>
std::vector<std::string> to_texts(const Ids& ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}
}  // namespace

std::vector<std::string> GetExistPDIDs(Ctx& ctx) {
  kxapi::PhysicalDriveListIDReply rep;
  if (Call(ctx, &KovexAPIClient::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), &rep)) {
    return {};
  }
  return to_texts(rep.pd_ids());
}

std::vector<std::string> GetExistDGIDs(Ctx& ctx) {
  kxapi::DriveGroupListIDReply rep;
  if (Call(ctx, &KovexAPIClient::DriveGroupListID, kxapi::DriveGroupListIDRequest(), &rep)) {
    return {};
  }
  return to_texts(rep.dg_ids());
}

std::vector<std::string> GetExistVDIDs(Ctx& ctx, uint32_t dg_id) {
  kxapi::VirtualDriveListIDRequest req;
  req.set_dg_id(dg_id);
  kxapi::VirtualDriveListIDReply rep;
  if (Call(ctx, &KovexAPIClient::VirtualDriveListID, req, &rep)) return {};
  return to_texts(rep.vd_ids());
}

std::vector<std::string> GetAvailableNVMes(Ctx& ctx) {
  kxapi::NVMeDriveListPathReply rep;
  if (Call(ctx, &KovexAPIClient::NVMeDriveListPath, kxapi::NVMeDriveListPathRequest(), &rep)) {
    return {};
  }
  return {rep.nvme_paths().begin(), rep.nvme_paths().end()};
}

namespace {

// Calls `fn` with the /proc folder of each process.
template <typename Fn>
bool for_each_process(Fn fn) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  while (dirent* e = ::readdir(dir)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    fn("/proc/" + pid);
  }
  ::closedir(dir);
  return true;
}

// The program a process runs, "" when its link cannot be read (another
// user's process).
std::string exe_path(const std::string& proc) {
  char buf[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable still names the process it runs.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

std::string process_name(const std::string& proc, const std::string& exe) {
  if (!exe.empty()) return exe.substr(exe.rfind('/') + 1);
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (comm) std::getline(comm, name);
  return name;
}

}  // namespace

std::optional<std::vector<std::string>> ListProcessNames() {
  std::vector<std::string> names;
  const bool listed = for_each_process([&](const std::string& proc) {
    std::string name = process_name(proc, exe_path(proc));
    if (!name.empty()) names.push_back(std::move(name));
  });
  if (!listed) return std::nullopt;
  return names;
}

std::optional<std::vector<std::filesystem::path>> ListProcessRoots(const std::string& program) {
  std::vector<std::filesystem::path> roots;
  const bool listed = for_each_process([&](const std::string& proc) {
    const std::string exe = exe_path(proc);
    if (process_name(proc, exe) != program) return;
    std::ifstream env(proc + "/environ", std::ios::binary);
    if (env) {
      std::string root = "/var/lib/kovex";  // the programs' own default
      for (std::string kv; std::getline(env, kv, '\0');)
        if (kv.rfind("KOVEX_ROOT=", 0) == 0 && kv.size() > 11) root = kv.substr(11);
      roots.emplace_back(root);
    }
    const std::string installed = "/Program Files/Tessavolt/bin/";
    if (const size_t at = exe.find(installed); at != std::string::npos) roots.emplace_back(exe.substr(0, at));
  });
  if (!listed) return std::nullopt;
  return roots;
}

}  // namespace kovexctl
