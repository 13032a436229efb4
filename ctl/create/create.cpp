/*
 * Turns the create subcommands into server requests. Each builder makes one state object that the
 * flags write into and that pre_run and run share: pre_run checks the arguments and fills the
 * state, and run copies it into a request, sends it with Call and reports the reply. So run relies
 * on a pre_run that succeeded. Errors that end a command go out through FailCommand; results go
 * through OutputCommandResult, which takes a JSON value and a function that prints the text form.
 * NewCreateCmd hangs the builders' commands under one parent.
 */
#include "ctl/create/create.h"

#include <glob.h>

#include <algorithm>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/common/text.h"
#include "ctl/common/sizeparse.h"
#include "ctl/create/progress.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"

namespace kovexctl {

namespace {

// Prefixes that pre_run hands to CheckValidPrefix for the device arguments. The last entry, once
// the C++ escapes are read, is \\?\scsi#disk&ven_nvme, the start of a Windows device path.
const std::vector<std::string> kDevicePrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.",
                                                  "\\\\?\\scsi#disk&ven_nvme"};
// 104857600 bytes. The test in pre_run is a strict less-than, so exactly this size is accepted and
// 104857599 is refused.
constexpr uint64_t kMinRestrictedSize = 100ULL * 1024 * 1024;

// A device path names a file of the machine: below the root folder.
std::string escape_glob(const std::string& s) {
  // Puts a backslash before each glob character, so that a root folder such as /tmp/a[1] becomes
  // /tmp/a\[1\] and matches only itself.
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// True only when exactly one path matches; no match and two matches both give false. Only the root
// is escaped, so wildcards in the pattern still work.
bool matches_one_file(const Ctx& ctx, const std::string& pattern) {
  const std::string full = escape_glob(ctx.settings.root.string()) + pattern;
  glob_t g{};
  const int rc = ::glob(full.c_str(), 0, nullptr, &g);
  const bool one = rc == 0 && g.gl_pathc == 1;
  ::globfree(&g);
  return one;
}

// ---- create physical_drive ----

struct PdState {
  bool dblfwd = false;
  bool quiet = false;
  std::string size;
  std::vector<std::string> devices;
  // Runs parallel to devices: one entry for each device, in the same order.
  std::vector<int32_t> ids;
  // Bytes parsed from size; 0 when the flag was not given.
  uint64_t restricted = 0;
};

std::unique_ptr<Command> new_pd_cmd() {
  // The flags keep raw pointers into this object. The command's state member and the lambdas share
  // ownership, so it lives as long as the command can use it.
  auto st = std::make_shared<PdState>();
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive <nqn or devpath>...",
                      "Create a physical drive", "Create a physical drive.");
  c->state = st;
  c->example =
      "  # Create a PD by NVMe qualified name\n"
      "    kovexctl create physical_drive nqn.2020-05.com.tessavolt.example:nvm-subsys-sn-xxx\n"
      "\n"
      "  # Create a PD by device path\n"
      "    kovexctl create physical_drive "
      "\"\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#"
      "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"\n"
      "\n"
      "  # Create two PDs, one by name and one by path\n"
      "    kovexctl create physical_drive nqn.2020-05.com.tessavolt.example:nvm-subsys-sn-xxx "
      "/dev/nvme1";
  c->flags.push_back(BoolFlag("dblfwd", 'f', &st->dblfwd, "Door Bell Forwarding"));
  c->flags.push_back(BoolFlag("quiet", 'q', &st->quiet, "Disable printing of dots"));
  Flag size = TextFlag("size", 's', &st->size, "", "specify restricted size for pd");
  size.hidden = true;
  c->flags.push_back(size);

  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    if (auto m = CheckValidPrefix(kDevicePrefixes, args); !m.empty()) {
      return FailCommand(ctx, cmd, SyntaxError("{}", m));
    }
    // The results of an earlier parse are dropped before the lists are filled again; otherwise a
    // second run of the same command would add to them.
    st->restricted = 0;
    st->devices.clear();
    st->ids.clear();
    if (!st->size.empty()) {
      auto bytes = ParseSizeText(st->size);
      if (!bytes || *bytes < kMinRestrictedSize) {
        return FailCommand(ctx, cmd, SyntaxError("Size is not valid"));
      }
      st->restricted = *bytes;
    }
    for (const std::string& a : args) {
      // One argument can expand to several devices, so the lists below grow by device and not by
      // argument.
      auto expanded = ExpandRangeArg({"/dev/nvme"}, a, 0, 127);
      if (!expanded) return FailCommand(ctx, cmd, SyntaxError("{}", expanded.error()));
      for (const std::string& dev : *expanded) {
        // Only these two kinds are looked up as files here. The nqn., uuid. and Windows forms go
        // to the server without this check.
        if ((dev.rfind("/dev/nvme", 0) == 0 || dev.rfind("/dev/sd", 0) == 0) &&
            !matches_one_file(ctx, dev)) {
          return FailCommand(ctx, cmd, GeneralError("Device does not exist: {}", dev));
        }
        st->devices.push_back(dev);
        // No PD ID can be chosen on the command line; each device is sent with -1.
        st->ids.push_back(-1);
      }
    }
    return std::nullopt;
  };

  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::PhysicalDriveCreateRequest req;
    for (const auto& d : st->devices) req.add_nvme_devs(d);
    req.set_door_bell_forward(st->dblfwd);
    req.set_replace(false);
    for (int32_t id : st->ids) req.add_pd_ids(id);
    req.set_restricted_size(st->restricted);
    kxapi::PhysicalDriveCreateReply rep;
    Err err;
    {
      // The inner scope ends the dots, and their line, before anything below prints a result.
      ProgressDots dots(ctx, st->quiet);
      err = Call(ctx, &KovexAPIClient::PhysicalDriveCreate, req, &rep);
    }
    if (err) return FailCommand(ctx, cmd, err);

    Json result = Json::array();
    bool any_failed = false;
    for (const auto& pd : rep.pds()) {
      Json r;
      r["RequestedDevice"] = pd.reqname();
      r["ErrorCode"] = pd.code();
      r["ErrorMessage"] = pd.error_message();
      r["PdId"] = pd.pd_id();
      result.push_back(r);
      any_failed = any_failed || pd.code() != 0;
    }
    // One failed drive is enough for a partial error, yet the result still lists the drives that
    // were created.
    if (any_failed) err = CommandPartialError("Failed to create some PD(s)");
    OutputCommandResult(ctx, cmd, err, &result, [&ctx, &cmd, rep] {
      for (const auto& pd : rep.pds()) {
        if (pd.code() != 0) {
          PrintCommandResult(ctx, cmd, StatusErr(static_cast<uint32_t>(pd.code()), pd.error_message()),
                             pd.reqname());
          continue;
        }
        // Shows the identifier once if the drive was asked for by it. Otherwise a request for
        // /dev/nvme1 that became PD3 with identifier G prints as PD3 (/dev/nvme1: G).
        const std::string what =
            pd.guid() == pd.reqname() ? pd.guid() : pd.reqname() + ": " + pd.guid();
        PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("PD{} ({})", pd.pd_id(), what));
      }
    });
    return err;
  };

  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    return CompleteRemaining(GetAvailableNVMes(ctx), args, cur);
  };
  return c;
}

// ---- create drive_group ----

struct DgState {
  bool background = false;
  bool force_clean = false;
  bool foreground = false;
  bool quiet = false;
  kxapi::DriveGroupMode mode = kxapi::DGM_UNKNOWN;
  std::vector<uint32_t> ids;
};

// The single list of mode names: both the parser and the completion read it, so a mode added here
// reaches both.
const std::vector<std::pair<std::string, kxapi::DriveGroupMode>>& mode_names() {
  static const std::vector<std::pair<std::string, kxapi::DriveGroupMode>> m = {
      {"RAID0", kxapi::DGM_RAID0},   {"RAID1", kxapi::DGM_RAID1}, {"RAID10", kxapi::DGM_RAID10},
      {"RAID5", kxapi::DGM_RAID5},   {"RAID6", kxapi::DGM_RAID6},
  };
  return m;
}

// The five names in upper case or all in lower case.
bool ModeStr2DriveGroupMode(const std::string& s, kxapi::DriveGroupMode* mode) {
  for (const auto& [name, m] : mode_names()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Mixed case is not matched: RAID5 and raid5 are found, Raid5 is not. Without a match *mode
    // keeps its old value.
    if (s == name || s == lower) {
      *mode = m;
      return true;
    }
  }
  return false;
}

std::unique_ptr<Command> new_dg_cmd() {
  auto st = std::make_shared<DgState>();
  auto c = NewCommand("drive_group", {"dg"}, "drive_group <Mode> <PD_ID>...",
                      "Create a drive group", "Create a drive group.");
  c->state = st;
  c->example =
      "  # Create a RAID10 drive group of PD0 and PD1\n"
      "    kovexctl create drive_group RAID10 0 1\n"
      "\n"
      "  # Create a RAID5 drive group of PD0, PD1, PD2 and PD5\n"
      "    kovexctl create drive_group RAID5 0 1 2 5\n"
      "    kovexctl create drive_group RAID5 0-2 5\n"
      "\n"
      "  Mode:\n"
      "    RAID0, RAID1, RAID10, RAID5, RAID6";
  c->flags.push_back(BoolFlag("background-init", 'b', &st->background, "Background initialization"));
  c->flags.push_back(BoolFlag("force-clean", 'f', &st->force_clean, "Ignore initialization(Danger)"));
  c->flags.push_back(
      BoolFlag("foreground-init", 'z', &st->foreground, "Foreground initialization(Write Zeros)"));
  c->flags.push_back(BoolFlag("quiet", 'q', &st->quiet, "Disable printing of dots"));

  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    if (!ModeStr2DriveGroupMode(args[0], &st->mode)) {
      return FailCommand(ctx, cmd, SyntaxError("Unsupported DG mode {}", args[0]));
    }
    // Each set flag counts as 1, so -b with -z gives 2 and is refused, while no flag gives 0 and
    // leads to DGIT_DEFAULT in run.
    if (int(st->background) + int(st->foreground) + int(st->force_clean) > 1) {
      return FailCommand(ctx, cmd, SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
    }
    // The mode is skipped and the rest are IDs or ranges: RAID5 0-2 5 gives the IDs 0, 1, 2 and 5.
    auto ids = ExpandRangeIdListArgs(Args(args.begin() + 1, args.end()), 0, kMaxPDId);
    if (!ids) return FailCommand(ctx, cmd, SyntaxError("Specified PD ID incorrect: {}", ids.error()));
    st->ids = *ids;
    return std::nullopt;
  };

  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::DriveGroupCreateRequest req;
    for (uint32_t id : st->ids) req.add_pd_ids(id);
    req.set_mode(st->mode);
    req.set_description("");
    // At most one of the three is set after pre_run, so the order of these tests does not matter.
    req.set_init_type(st->background    ? kxapi::DGIT_BACKGROUND
                      : st->foreground  ? kxapi::DGIT_FOREGROUND
                      : st->force_clean ? kxapi::DGIT_FORCE_CLEAN
                                        : kxapi::DGIT_DEFAULT);
    kxapi::DriveGroupCreateReply rep;
    Err err;
    {
      ProgressDots dots(ctx, st->quiet);
      err = Call(ctx, &KovexAPIClient::DriveGroupCreate, req, &rep);
    }
    if (err) return FailCommand(ctx, cmd, err);
    Json result;
    result["DgId"] = static_cast<uint32_t>(rep.dg_id());
    OutputCommandResult(ctx, cmd, std::nullopt, &result, [&ctx, &cmd, id = rep.dg_id()] {
      PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("DG{}", id));
    });
    return std::nullopt;
  };

  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    // The first argument is completed from the mode names, in upper case only although the parser
    // takes lower case too. Later arguments are PD IDs, so the mode is cut off before they are
    // compared.
    if (args.empty()) {
      Completion comp;
      comp.directive = kCompNoFile;
      for (const auto& [name, m] : mode_names()) {
        if (name.rfind(cur, 0) == 0) comp.candidates.push_back(name);
      }
      return comp;
    }
    return CompleteRemaining(GetExistPDIDs(ctx), Args(args.begin() + 1, args.end()), cur);
  };
  return c;
}

// ---- create virtual_drive ----

struct VdState {
  bool force_clean = false;
  int32_t dg_id = 0;
  uint64_t size = 0;
  // True when no size was given. size is then sent as 0, so this flag is what sets the request
  // apart from a zero size, which pre_run refuses.
  bool all_size = false;
};

std::unique_ptr<Command> new_vd_cmd() {
  auto st = std::make_shared<VdState>();
  auto c = NewCommand("virtual_drive", {"vd"}, "virtual_drive <DG_ID> [size]",
                      "Create a virtual drive", "Create a virtual drive.");
  c->state = st;
  c->example =
      "  # Create a virtual drive from all the free space of DG0\n"
      "    kovexctl create virtual_drive 0\n"
      "\n"
      "  # Create a 500GB virtual drive from DG0\n"
      "    kovexctl create virtual_drive 0 500GB";
  c->flags.push_back(BoolFlag("force-clean", 'f', &st->force_clean, "Ignore initialization"));

  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto dg = ParseSignedInt(args[0], 32);
    if (!dg) return FailCommand(ctx, cmd, SyntaxError("Specified DG ID incorrect format: {}", dg.error()));
    st->dg_id = static_cast<int32_t>(*dg);
    st->all_size = args.size() == 1;
    st->size = 0;
    if (!st->all_size) {
      auto size = ParseSizeText(args[1]);
      if (!size) {
        return FailCommand(ctx, cmd, SyntaxError("Specified VD size in incorrect format: {}", size.error()));
      }
      if (*size == 0) return FailCommand(ctx, cmd, UnavailableError("Can not create zero size VD"));
      st->size = *size;
    }
    return std::nullopt;
  };

  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::VirtualDriveCreateRequest req;
    req.set_name("");
    req.set_dg_id(st->dg_id);
    req.set_size(st->size);
    req.set_all_size(st->all_size);
    req.set_force_clean(st->force_clean);
    kxapi::VirtualDriveCreateReply rep;
    if (Err err = Call(ctx, &KovexAPIClient::VirtualDriveCreate, req, &rep)) {
      return FailCommand(ctx, cmd, err);
    }
    Json result;
    // The group ID comes from the arguments and the VD ID from the reply, as the request does not
    // name one.
    result["DgId"] = static_cast<uint32_t>(st->dg_id);
    result["VdId"] = static_cast<uint32_t>(rep.vd_id());
    OutputCommandResult(ctx, cmd, std::nullopt, &result,
                        [&ctx, &cmd, dg = st->dg_id, vd = rep.vd_id()] {
                          PrintCommandResult(ctx, cmd, std::nullopt,
                                             fmt::format("DG{}/VD{}", dg, vd));
                        });
    return std::nullopt;
  };

  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    Completion comp;
    comp.directive = kCompNoFile;
    // Only the group is completed. A size is free text, so later arguments get no candidates.
    if (args.empty()) comp.candidates = GetAllMatchedPrefix(GetExistDGIDs(ctx), cur);
    return comp;
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewCreateCmd() {
  auto c = NewCommand("create", {"c", "cre", "crt"}, "create", "Create a RAID component",
                      "Create a RAID component.");
  c->example =
      "  # Create a physical drive from an NVMe qualified name\n"
      "    kovexctl create physical_drive nqn.2020-05.com.tessavolt.example:nvm-subsys-sn-xxx\n"
      "\n"
      "  # Create a RAID0 drive group of PD0 and PD1\n"
      "    kovexctl create drive_group RAID0 0 1\n"
      "\n"
      "  # Create a 10GB virtual drive from DG0\n"
      "    kovexctl create virtual_drive 0 10G";
  c->persistent_pre_run = CommonCheck;
  c->add(new_pd_cmd());
  c->add(new_dg_cmd());
  c->add(new_vd_cmd());
  return c;
}

}  // namespace kovexctl
