#include "ctl/icreate/icreate.h"

#include <map>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/common/sizeparse.h"
#include "ctl/common/text.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxoutput/size.h"
#include "ctl/kxutils/gate.h"
#include "ctl/prompt/prompt.h"

namespace kovexctl {

namespace {

constexpr size_t kMenuPageSize = 12;

// RAID mode names as the menu lists them (sorted as texts).
const std::map<std::string, kxapi::DriveGroupMode>& mode_map() {
  static const std::map<std::string, kxapi::DriveGroupMode> m = {
      {"RAID0", kxapi::DGM_RAID0},   {"RAID1", kxapi::DGM_RAID1}, {"RAID10", kxapi::DGM_RAID10},
      {"RAID5", kxapi::DGM_RAID5},   {"RAID6", kxapi::DGM_RAID6},
  };
  return m;
}

Err canceled(Ctx& ctx, Command& cmd) { return PrintOperationCanceled(ctx, cmd, "operation canceled"); }

// A menu's own report of its failure, on standard error with the prompts.
void menu_line(Ctx& ctx, const std::string& text) { ctx.err() << text << "\n"; }

// ---- icreate physical_drive ----

struct PdState {
  bool dblfwd = false;
  int32_t numa = -1;
};

Parsed<std::vector<std::string>> SelectNVMeDrives(Ctx& ctx, const PdState& st, Err* call_err) {
  using R = Parsed<std::vector<std::string>>;
  kxapi::NVMeDriveListReply rep;
  if (Err e = Call(ctx, &KovexAPIClient::NVMeDriveList, kxapi::NVMeDriveListRequest(), &rep)) {
    *call_err = e;
    return R::Fail(e->message);
  }
  std::vector<std::string> options, nqns;
  for (const auto& d : rep.nvme_drives()) {
    if (d.binded() || (st.numa != -1 && d.numa_node() != st.numa)) continue;
    options.push_back(fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                                  NumaNodeStr(d.numa_node()), d.dev_path(), d.nqn(), TrimRight(d.model()),
                                  SizeTextIEC(d.capacity())));
    nqns.push_back(d.nqn());
  }
  if (options.empty()) {
    *call_err = CanceledError("No available NVMe drives");
    return R::Fail((*call_err)->message);
  }
  auto chosen = SelectMany(ctx, "Choose one or more NVMe devices:", options, kMenuPageSize);
  if (!chosen) {
    *call_err = PlainErr(chosen.error());
    return R::Fail(chosen.error());
  }
  std::vector<std::string> out;
  for (size_t i : *chosen) out.push_back(nqns[i]);
  return out;
}

std::unique_ptr<Command> new_pd_cmd() {
  auto st = std::make_shared<PdState>();
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive", "Create physical drives with interactive mode",
                      "Create physical drives with interactive mode");
  c->state = st;
  c->flags.push_back(BoolFlag("dblfwd", 'f', &st->dblfwd, "Door Bell Forwarding"));
  c->flags.push_back(Int32Flag("numa-node", 'n', &st->numa, -1, "Filter available NVMe drives by NUMA node"));
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    Err err;
    auto nqns = SelectNVMeDrives(ctx, *st, &err);
    if (!nqns) return PrintCommandResult(ctx, cmd, err, "");
    if (nqns->empty()) return canceled(ctx, cmd);
    auto yes = Confirm(ctx, "Create new physical drive now?");
    if (!yes) return PrintCommandResult(ctx, cmd, PlainErr(yes.error()), "");
    if (!*yes) return canceled(ctx, cmd);

    kxapi::PhysicalDriveCreateRequest req;
    for (const auto& n : *nqns) {
      req.add_nvme_devs(n);
      req.add_pd_ids(-1);
    }
    req.set_door_bell_forward(st->dblfwd);
    req.set_replace(false);
    kxapi::PhysicalDriveCreateReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::PhysicalDriveCreate, req, &rep)) {
      return PrintCommandResult(ctx, cmd, e, "");
    }
    bool any_failed = false;
    for (const auto& pd : rep.pds()) {
      if (pd.code() != 0) {
        any_failed = true;
        PrintCommandResult(ctx, cmd, StatusErr(static_cast<uint32_t>(pd.code()), pd.error_message()), pd.guid());
      } else {
        PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("PD{} ({})", pd.pd_id(), pd.guid()));
      }
    }
    if (any_failed) return PrintCommandResult(ctx, cmd, CommandPartialError("Failed to create some PDs"), "");
    return std::nullopt;
  };
  return c;
}

// ---- icreate drive_group ----

Parsed<std::string> SelectRAIDMode(Ctx& ctx) {
  std::vector<std::string> names;
  for (const auto& [name, mode] : mode_map()) names.push_back(name);
  auto i = SelectOne(ctx, "Drive group RAID mode:", names, 0);
  if (!i) {
    menu_line(ctx, i.error());
    return Parsed<std::string>::Fail(i.error());
  }
  return names[*i];
}

Parsed<std::vector<uint32_t>> SelectPhysicalDrives(Ctx& ctx, Err* err) {
  using R = Parsed<std::vector<uint32_t>>;
  kxapi::PhysicalDriveListRequest req;
  req.set_dg_id(-1);
  req.set_all(false);
  req.set_free(true);
  kxapi::PhysicalDriveListReply rep;
  if (Err e = Call(ctx, &KovexAPIClient::PhysicalDriveList, req, &rep)) {
    ctx.err() << fmt::format("List physical drive failed: {}\n", e->message);
    *err = e;
    return R::Fail(e->message);
  }
  std::vector<std::string> options;
  std::vector<uint32_t> ids;
  for (const auto& pd : rep.physical_drives()) {
    options.push_back(fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(), pd.guid(),
                                  TrimRight(pd.model()), SizeText(pd.sector_num() * kSectorBytes)));
    ids.push_back(pd.pd_id());
  }
  auto chosen = SelectMany(ctx, "Choose one or more physical drives:", options, kMenuPageSize);
  if (!chosen) {
    menu_line(ctx, chosen.error());
    *err = PlainErr(chosen.error());
    return R::Fail(chosen.error());
  }
  std::vector<uint32_t> out;
  for (size_t i : *chosen) out.push_back(ids[i]);
  return out;
}

std::unique_ptr<Command> new_dg_cmd() {
  auto c = NewCommand("drive_group", {"dg"}, "drive_group", "Create a drive group with interactive mode",
                      "Create a drive group with interactive mode");
  c->run = [](Ctx& ctx, Command& cmd, const Args&) -> Err {
    auto mode = SelectRAIDMode(ctx);
    if (!mode) return PrintCommandResult(ctx, cmd, PlainErr(mode.error()), "");
    Err err;
    auto pds = SelectPhysicalDrives(ctx, &err);
    if (!pds) return PrintCommandResult(ctx, cmd, err, "");
    // Nothing chosen is asked and sent like any choice: the server refuses it.
    auto yes = Confirm(ctx, "Create new drive group now?");
    if (!yes) menu_line(ctx, yes.error());
    if (!yes || !*yes) return canceled(ctx, cmd);

    kxapi::DriveGroupCreateRequest req;
    for (uint32_t id : *pds) req.add_pd_ids(id);
    req.set_mode(mode_map().at(*mode));
    req.set_description("");
    req.set_init_type(kxapi::DGIT_DEFAULT);
    kxapi::DriveGroupCreateReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::DriveGroupCreate, req, &rep)) return PrintCommandResult(ctx, cmd, e, "");
    PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("DG{}", rep.dg_id()));
    return std::nullopt;
  };
  return c;
}

// ---- icreate virtual_drive ----

Parsed<kxapi::DriveGroupAbstract> SelectDriveGroup(Ctx& ctx) {
  using R = Parsed<kxapi::DriveGroupAbstract>;
  kxapi::DriveGroupListRequest req;
  req.set_all(true);
  kxapi::DriveGroupListReply rep;
  if (Err e = Call(ctx, &KovexAPIClient::DriveGroupList, req, &rep)) {
    ctx.err() << "List drive group failed: " << e->message << "\n";
    return R::Fail(e->message);
  }
  std::vector<std::string> options;
  for (const auto& dg : rep.drive_groups()) {
    options.push_back(fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}", dg.dg_id(),
                                  kxapi::DriveGroupMode_Name(dg.mode()), dg.vd_num(),
                                  SizeText(dg.block_num() * kBlockBytes), SizeText(dg.free_block_num() * kBlockBytes),
                                  SizeText(dg.used_block_num() * kBlockBytes)));
  }
  auto i = SelectOne(ctx, "Select drive group:", options, 0);
  if (!i) {
    menu_line(ctx, i.error());
    return R::Fail(i.error());
  }
  ctx.err() << "{" << options[*i] << " " << *i << "}";
  return rep.drive_groups(static_cast<int>(*i));
}

Parsed<uint64_t> AskVirtualDriveSize(Ctx& ctx, uint64_t free_bytes) {
  using R = Parsed<uint64_t>;
  auto answer = Input(ctx, fmt::format("Virtual drive size (default: {}):", free_bytes));
  if (!answer) return R::Fail(answer.error());
  const std::string text = TrimSpace(*answer);
  if (text.empty()) return free_bytes;
  auto size = ParseSizeText(text);
  if (!size) return R::Fail(size.error());
  if (*size == 0) return R::Fail("VD size MUST greater than 0");
  return *size;
}

std::unique_ptr<Command> new_vd_cmd() {
  auto c = NewCommand("virtual_drive", {"vd"}, "virtual_drive", "Create a virtual drive with interactive mode",
                      "Create a virtual drive with interactive mode");
  c->run = [](Ctx& ctx, Command& cmd, const Args&) -> Err {
    auto dg = SelectDriveGroup(ctx);
    if (!dg) return PrintSyntaxError(ctx, cmd, "{}", dg.error());
    const std::string in_dg = fmt::format("in DG{}", dg->dg_id());
    auto size = AskVirtualDriveSize(ctx, dg->free_block_num() * kBlockBytes);
    if (!size) return PrintCommandResult(ctx, cmd, PlainErr(size.error()), in_dg);
    auto yes = Confirm(ctx, "Create new virtual drive now?");
    if (!yes) menu_line(ctx, yes.error());
    if (!yes || !*yes) return canceled(ctx, cmd);

    kxapi::VirtualDriveCreateRequest req;
    req.set_name("");
    req.set_dg_id(dg->dg_id());
    req.set_size(*size);  // the default is the free size itself, not the all-size switch
    req.set_all_size(false);
    req.set_force_clean(false);
    kxapi::VirtualDriveCreateReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::VirtualDriveCreate, req, &rep)) {
      return PrintCommandResult(ctx, cmd, e, in_dg);
    }
    PrintCommandResult(ctx, cmd, std::nullopt, fmt::format("VD{} in DG{}", rep.vd_id(), dg->dg_id()));
    return std::nullopt;
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewICreateCmd() {
  auto c = NewCommand("icreate", {"ic", "icre", "icrt"}, "icreate", "Create a RAID component in interactive mode",
                      "Create a RAID component in interactive mode.");
  c->example =
      "  # create physical drive\n"
      "    kovexctl icreate physical_drive\n"
      "\n"
      "  # create a drive group\n"
      "    kovexctl icreate drive_group\n"
      "\n"
      "  # create a virtual drive\n"
      "    kovexctl icreate virtual_drive";
  c->persistent_pre_run = CommonCheck;
  c->add(new_pd_cmd());
  c->add(new_dg_cmd());
  c->add(new_vd_cmd());
  return c;
}

}  // namespace kovexctl
