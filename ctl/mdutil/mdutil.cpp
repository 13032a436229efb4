#include "ctl/mdutil/mdutil.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ctl/common/text.h"

namespace kovexctl {

namespace {

class SystemMdSource final : public MdSource {
 public:
  explicit SystemMdSource(std::filesystem::path file) : file_(std::move(file)) {}

  Err LoadMDConfig(kxapi::MDConfig* out) override {
    out->Clear();
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return std::nullopt;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return PlainErr(fmt::format("open {}: permission denied", file_.string()));
    std::stringstream buf;
    buf << in.rdbuf();
    if (!out->ParseFromString(buf.str())) {
      return PlainErr(fmt::format("{}: cannot decode the MD configuration", file_.string()));
    }
    return std::nullopt;
  }

  Parsed<MD> GetMDInfoByUUID(const std::string&) override {
    return Parsed<MD>::Fail("failed to get MD id");
  }
  Parsed<std::string> GetNvmeDevicePath(const std::string& nqn) override {
    return Parsed<std::string>::Fail(fmt::format("subnqn {} not found", nqn));
  }
  std::string ArrayDevicePath(const std::string&) override { return {}; }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<MdSource> NewSystemMdSource(std::filesystem::path config_file) {
  return std::make_shared<SystemMdSource>(std::move(config_file));
}

std::string GetPDState(MdSource& md, const kxapi::MDDriveGroup& group, const std::string& nqn) {
  auto path = md.GetNvmeDevicePath(nqn);
  if (!path) return "MISSING";
  for (const auto& [vd_id, vd] : group.vds()) {
    auto info = md.GetMDInfoByUUID(vd.md_uuid());
    if (!info) return "MISSING";
    auto it = info->DeviceState.find(*path);
    const std::string st = it == info->DeviceState.end() ? "OFFLINE" : it->second;
    std::string state;
    if (st.empty()) {
      state = "MISSING";
    } else if (st == "spare") {
      state = "HOTSPARE";
    } else if (st == "faulty" || st == "blocked") {
      state = "FAILED";
    } else if (st == "in_sync" || st == "writemostly") {
      state = "ONLINE";
    } else if (st == "rebuild") {
      state = "REBUILD";
    } else if (st == "OFFLINE") {
      state = "OFFLINE";
    } else {
      state = "UNKNOWN";
    }
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

std::string GetDGState(MdSource& md, const kxapi::MDDriveGroup& group) {
  bool rebuilding = false;
  int down = 0;
  for (const auto& [pd_id, guid] : group.pds()) {
    const std::string st = GetPDState(md, group, TrimSpace(guid));
    if (st == "REBUILD") {
      rebuilding = true;
    } else if (st != "ONLINE") {
      ++down;
    }
  }
  if (rebuilding) return "REBUILD";
  if (down == 0) return "OPTIMAL";
  if (down < group.pds_size()) return "DEGRADED";
  return "OFFLINE";
}

std::string ArrayStateText(MdSource& md, const std::string& uuid) {
  auto info = md.GetMDInfoByUUID(uuid);
  if (!info) return "OFFLINE";
  if (info->State == "REBUILD") return fmt::format("REBUILD ({:2.2f}%)", info->SyncStatus);
  return info->State;
}

}  // namespace kovexctl
