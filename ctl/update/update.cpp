/*
 * Keeps systemd drop-ins in step with /etc/fstab, so that mounts on virtual drives are bound to
 * kovex.service. The pre-run step reads the table and leaves the matching mount points in a state
 * object shared with the run step, which relies on that list and never reads the table itself. The
 * run step first removes the tool's drop-ins for units no longer listed, then writes one for each
 * listed mount, and reloads systemd last. A failed reload is returned as the error, but the file
 * changes stay.
 */
#include "ctl/update/update.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/common/files.h"
#include "ctl/common/linux.h"
#include "ctl/common/process.h"
#include "ctl/common/text.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"

namespace kovexctl {

namespace {

namespace fs = std::filesystem;

// The drop-in the tool writes, byte for byte: only files with exactly this
// content are the tool's to remove.
constexpr const char kDropIn[] = "[Unit]\nBindsTo=kovex.service\nAfter=kovex.service\n";
constexpr const char kMountDropInSuffix[] = ".mount.d";

struct UpdateState {
  std::vector<std::string> depended;  // mount points on the product's virtual drives
};

// A file that cannot be opened reads as empty, which never equals kDropIn, so a folder without
// override.conf is passed over.
std::string read_all(const fs::path& p, bool* ok) {
  std::ifstream in(p, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::unique_ptr<Command> new_mount_dependency_cmd() {
  // Both closures below hold this pointer, so the list lives as long as either of them.
  auto st = std::make_shared<UpdateState>();
  auto c = NewCommand("mount_dependency", {}, "mount_dependency", "Update mount dependency systemd config files",
                      "Update mount dependency systemd config files");
  c->state = st;
  // Every failure here returns before anything on the host has been changed.
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = NoArgs(args); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    // The error names the table as the program gives it, not where the root folder put it.
    auto text = ReadFileText(ctx.settings.linux_path("/etc/fstab"), "/etc/fstab");
    if (!text) return FailCommand(ctx, cmd, PlainErr(text.error()));
    // Without this, a second run of the same command object would list each mount point twice.
    st->depended.clear();
    for (const FstabEntry& e : ParseFstab(*text)) {
      auto dev = GetFSTABDevName(ctx.settings, e.device);
      // An entry that yields no device name is skipped and does not fail the command.
      if (!dev) continue;
      std::string name = *dev;
      // A device-mapper volume is judged by the drive behind it: dm-3 backed by kvd2 passes the
      // next test as kvd2.
      if (name.rfind("dm", 0) == 0) name = GetStripecacheBackendDev(ctx.settings, name);
      if (name.rfind("kvd", 0) == 0) st->depended.push_back(e.mount_point);
    }
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    const fs::path units = ctx.settings.linux_path("/etc/systemd/system");
    // Holds escaped unit names, not paths, since that is the form the folder names on disk have.
    std::set<std::string> wanted;
    for (const auto& mp : st->depended) wanted.insert(SystemdEscapePath(mp));

    std::vector<std::string> removed;
    std::error_code ec;
    std::vector<fs::path> folders;
    // The folders are collected before any is deleted, so the iteration never runs over a
    // directory that is changing. If the units folder is missing, ec is set and the loop body does
    // not run.
    for (fs::directory_iterator it(units, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The strict comparison leaves out a folder named just ".mount.d", which would have an empty
      // unit name. For "data-vol1.mount.d", 17 characters, the suffix is compared from position 9.
      if (name.size() > sizeof kMountDropInSuffix - 1 &&
          name.compare(name.size() - (sizeof kMountDropInSuffix - 1), std::string::npos, kMountDropInSuffix) == 0) {
        folders.push_back(it->path());
      }
    }
    // Directory order is unspecified; sorting makes the order of the reported removals repeatable.
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) {
      const fs::path file = folder / "override.conf";
      bool ok = false;
      if (read_all(file, &ok) != kDropIn) continue;  // not the tool's
      const std::string name = folder.filename().string();
      const std::string unit = name.substr(0, name.size() - (sizeof kMountDropInSuffix - 1));
      if (wanted.count(unit)) continue;
      // Turns the unit name back into a path for the report: old\x2dmount becomes /old-mount.
      removed.push_back(SystemdUnescapePath(unit));
      fs::remove(file, ec);
      // Removes the folder only if it is now empty, so other drop-ins for the same mount survive.
      fs::remove(folder, ec);
    }
    for (const auto& mp : st->depended) {
      const fs::path folder = units / (SystemdEscapePath(mp) + kMountDropInSuffix);
      // create_directories returns true only when it made the folder, so the mode of an existing
      // one is left alone. Setting it explicitly makes it independent of the umask.
      if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms(0755), ec);
      (void)WriteFileAtomic(folder / "override.conf", kDropIn, 0644);
    }

    // Runs after all file changes so that systemd loads the final set, and also when nothing was
    // added or removed.
    ProgramRun reload = RunProgram(ctx.settings.systemctl, {"daemon-reload"}, true);
    Err err;
    if (!reload.ok) err = PlainErr(reload.error);
    Json result;
    Json added = Json::array(), gone = Json::array();
    for (const auto& mp : st->depended) added.push_back(mp);
    for (const auto& mp : removed) gone.push_back(mp);
    result["DependedMountPoints"] = st->depended.empty() ? Json(nullptr) : added;
    result["RemovedDependencies"] = removed.empty() ? Json(nullptr) : gone;
    OutputCommandResult(ctx, cmd, err, &result, [&ctx, &cmd, st, removed] {
      for (const auto& mp : st->depended) {
        PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("Added mount point: {}", mp));
      }
      for (const auto& mp : removed) {
        PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("Removed mount point: {}", mp));
      }
    });
    return err;
  };
  c->complete = [](Ctx&, Command&, const Args&, const std::string&) {
    Completion comp;
    // The command takes no arguments, so completion offers a single empty candidate.
    comp.candidates = {""};
    comp.directive = kCompNoSpace;
    return comp;
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewUpdateCmd() {
  auto c = NewCommand("update", {"u", "up"}, "update", "Update system config", "Update system config");
  c->example =
      "  # Update systemd mount point dependency\n"
      "    kovexctl update mount_dependency\n";
  c->persistent_pre_run = CommonCheck;
  c->add(new_mount_dependency_cmd());
  return c;
}

}  // namespace kovexctl
