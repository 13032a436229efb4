/*
 * Builds the list command and its five subcommands. Each subcommand keeps its flag values in a
 * shared options object; pre_run checks the input and prepares what the request needs, then run
 * gathers rows, sorts them and hands them to output_rows. Physical drives, drive groups and
 * virtual drives come from two sources, the server for group IDs up to kMaxDGId and the MD
 * configuration for higher ones, merged into one row type. The order matters, since run relies on
 * the ID lists, flags and time window that pre_run derives.
 */
#include "ctl/list/list.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/common/text.h"
#include "ctl/common/dates.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxoutput/size.h"
#include "ctl/kxoutput/state.h"
#include "ctl/kxoutput/table.h"
#include "ctl/kxutils/events.h"
#include "ctl/kxutils/gate.h"
#include "ctl/mdutil/mdutil.h"

namespace kovexctl {

namespace {

Err no_args(Ctx& ctx, Command& cmd, const Args& args) {
  // NoArgs gives an empty string when the arguments are acceptable. Its message is passed as a
  // value for "{}", so braces inside it are not read as format fields.
  if (auto m = NoArgs(args); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
  return std::nullopt;
}

// "STATE (12.00% in-progress)", "STATE (pending)" or "STATE".
std::string state_cell(const std::string& state, const std::string& progress,
                       const std::string& status, bool status_alone) {
  if (!progress.empty()) return state + " (" + progress + " " + status + ")";
  // Physical drives pass false for status_alone, so their status shows only next to a progress;
  // drive groups pass true and show it either way.
  if (status_alone && !status.empty()) return state + " (" + status + ")";
  return state;
}

// The highest ID a range may reach: the object limit, or a higher MD ID.
template <typename Map>
int64_t range_limit(int64_t limit, const Map& md_ids) {
  // With a limit of 3 and MD groups 5 and 9 the result is 9; an empty map leaves the limit as it
  // was.
  for (const auto& [id, v] : md_ids) limit = std::max<int64_t>(limit, id);
  return limit;
}

// The report of a listing: the rows in the envelope, or in the default
// format `print` (or the text saying that nothing can be listed).
template <typename Row, typename ToJson, typename Print>
Err output_rows(Ctx& ctx, Command& cmd, const std::vector<Row>& rows, const char* none,
                ToJson to_json, Print print) {
  // The JSON rows are built whatever the format, and the callback serves the default format. An
  // empty listing writes its text to the error stream, so the output stream gets no rows, and it
  // still counts as success.
  Json result = Json::array();
  for (const auto& r : rows) result.push_back(to_json(r));
  OutputCommandResult(ctx, cmd, std::nullopt, &result, [&] {
    if (rows.empty()) {
      ctx.err() << none;
      return;
    }
    print();
  });
  return std::nullopt;
}

// The IDs of --dg-id: those up to 3 go to the server, higher ones name MD
// groups. A range may reach the highest MD group.
Err read_dg_ids(Ctx& ctx, Command& cmd, const std::vector<std::string>& texts,
                const kxapi::MDConfig& md, std::vector<int32_t>* server, std::set<int32_t>* md_ids) {
  auto ids = ParseRangedStr2Int32(texts, range_limit(kMaxDGId, md.dg_map()));
  if (!ids) {
    return FailCommand(ctx, cmd, SyntaxError("Specified DG ID in incorrect format: {}", ids.error()));
  }
  for (int32_t id : *ids) {
    // With kMaxDGId at 3, IDs 2 and 5 put 2 into server and 5 into md_ids. Both containers are
    // only added to, so the callers clear them first; the set also drops repeated MD IDs.
    if (id <= kMaxDGId) {
      server->push_back(id);
    } else {
      md_ids->insert(id);
    }
  }
  return std::nullopt;
}

// ---- list nvme_drive ----

struct NvmeRow {
  // run fills this struct by position, so the order of the fields must match the push_back there;
  // two swapped strings would still compile.
  std::string DevPath, Model, Serial, NQN;
  int32_t Nsid = 0;
  uint64_t Capacity = 0;
  std::string Numa, Address;
};

std::unique_ptr<Command> new_nvme_cmd() {
  auto numa = std::make_shared<int32_t>(-1);
  auto c = NewCommand("nvme_drive", {"nd"}, "nvme_drive", "List NVMe drives", "List NVMe drives");
  // The flag below holds a bare pointer into this object, so the command keeps a shared owner in
  // state; the run lambda holds another.
  c->state = numa;
  c->flags.push_back(Int32Flag("numa-node", 'n', numa.get(), -1, "Filter by numa node"));
  c->pre_run = no_args;
  c->run = [numa](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::NVMeDriveListReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::NVMeDriveList, kxapi::NVMeDriveListRequest(), &rep)) {
      return FailCommand(ctx, cmd, e);
    }
    std::vector<NvmeRow> rows;
    for (const auto& d : rep.nvme_drives()) {
      if (d.binded()) continue;
      // A negative numa_node, such as the default -1, turns the filter off; 0 is a real node and
      // does filter.
      if (*numa >= 0 && d.numa_node() != *numa) continue;
      rows.push_back({d.dev_path(), TrimRight(d.model()), TrimRight(d.serial()),
                      TrimRight(d.nqn()), d.nsid(), d.capacity(), NumaNodeStr(d.numa_node()),
                      d.address()});
    }
    // Paths compare as text, so "/dev/nvme10n1" comes before "/dev/nvme2n1"; equal paths keep the
    // order of the reply.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const NvmeRow& a, const NvmeRow& b) { return a.DevPath < b.DevPath; });
    return output_rows(
        ctx, cmd, rows, "No NVMe drives can be listed\n",
        [](const NvmeRow& r) {
          return Json{{"DevPath", r.DevPath}, {"Model", r.Model}, {"Serial", r.Serial},
                      {"NQN", r.NQN},         {"Nsid", r.Nsid},   {"Capacity", r.Capacity},
                      {"Numa", r.Numa},       {"Address", r.Address}};
        },
        [&] {
          size_t limit = 0;
          std::vector<TableRow> t;
          for (const auto& r : rows) {
            // The longest NQN sets the wrap limit of the whole table, so an NQN stays on one line
            // while a longer model text is broken at spaces. Bytes are never fewer than
            // characters, so the limit cannot be too small; if no row has an NQN it stays 0, which
            // means no wrapping.
            limit = std::max(limit, r.NQN.size());
            t.push_back({r.DevPath, r.Model, r.NQN, std::to_string(r.Nsid), SizeText(r.Capacity),
                         r.Numa, r.Address});
          }
          PrintTable(ctx.out(),
                     {{"Device Path"}, {"Model"}, {"NQN/WWID"}, {"NSID", true}, {"Capacity"},
                      {"Numa Node"}, {"Address"}},
                     t, limit);
        });
  };
  return c;
}

// ---- list physical_drive ----

struct PdOptions {
  int32_t DgId = -1;
  // Not a flag of its own: pre_run sets it to true and clears it when a group or --free narrows
  // the request.
  bool All = true;
  bool Free = false;
  bool Locating = false;
  int32_t NumaNode = -1;
};

// Server rows are filled by position and MD rows by field name, so a change in the order of the
// fields must be carried over to the server's push_back.
struct PdRow {
  uint32_t PdId = 0;
  std::string DgId, Devpath, Guid, Model, Serial;
  uint64_t Capacity = 0;
  std::string SlotId, State, Progress, Status, Numa;
};

std::unique_ptr<Command> new_pd_cmd() {
  auto o = std::make_shared<PdOptions>();
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive", "List physical drives",
                      "List physical drives");
  c->state = o;
  c->example =
      "  # List all physical drives\n"
      "    kovexctl list physical_drive\n"
      "\n"
      "  # List the physical drives that belong to no drive group\n"
      "    kovexctl list physical_drive --free\n"
      "\n"
      "  # List the physical drives of DG0\n"
      "    kovexctl list physical_drive --dg-id=0\n"
      "\n"
      "  # List the locating physical drives\n"
      "    kovexctl list physical_drive --locating";
  c->flags.push_back(Int32Flag("dg-id", 'd', &o->DgId, -1, "Filter result by drive group ID"));
  c->flags.push_back(Int32Flag("numa-node", 'n', &o->NumaNode, -1, "Filter by numa node"));
  c->flags.push_back(BoolFlag("free", 'f', &o->Free, "List unused PDs"));
  c->flags.push_back(BoolFlag("locating", 'l', &o->Locating, "List locating PDs"));

  c->pre_run = [o](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (Err e = no_args(ctx, cmd, args)) return e;
    o->All = true;
    // A free drive belongs to no group, so the two filters contradict each other and are refused
    // before a request is sent.
    if (o->Free && o->DgId != -1) {
      return FailCommand(ctx, cmd, SyntaxError("Cannot specify DG when listing free PDs"));
    }
    if (o->DgId != -1 || o->Free) o->All = false;
    return std::nullopt;
  };

  c->run = [o](Ctx& ctx, Command& cmd, const Args&) -> Err {
    std::vector<PdRow> rows;
    // The unset value -1 passes this test too, so the server is asked for no particular group as
    // well as for 0 to 3; a higher ID is looked up only in the MD configuration.
    if (o->DgId <= kMaxDGId) {
      kxapi::PhysicalDriveListRequest req;
      req.set_dg_id(o->DgId);
      req.set_all(o->All);
      req.set_free(o->Free);
      kxapi::PhysicalDriveListReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::PhysicalDriveList, req, &rep)) return FailCommand(ctx, cmd, e);
      for (const auto& pd : rep.physical_drives()) {
        // The request carries the group and free filters, while the locating and NUMA filters are
        // applied here to the reply.
        if (o->Locating && !pd.is_locating()) continue;
        if (o->NumaNode >= 0 && pd.numa_node() != o->NumaNode) continue;
        const StateTexts st = GetPDAState(pd);
        rows.push_back({pd.pd_id(),
                        pd.dg_id() == -1 ? "N/A" : std::to_string(pd.dg_id()),
                        pd.devpath(),
                        TrimRight(pd.guid()),
                        TrimRight(pd.model()),
                        TrimRight(pd.serial()),
                        pd.sector_num() * kSectorBytes,
                        pd.slot_id() == -1 ? "N/A" : std::to_string(pd.slot_id()),
                        st.state,
                        st.progress,
                        st.status,
                        NumaNodeStr(pd.numa_node())});
      }
    }
    // MD drives are left out with --free and --locating. With a server group such as --dg-id=2
    // this block still runs, and the group filter in the loop drops the drives of other groups.
    if (!o->Free && !o->Locating) {
      kxapi::MDConfig md;
      // LoadMDConfig yields a true value on failure. Here that ends the whole listing, unlike in
      // the drive group and virtual drive listings, which go on with the server's rows.
      if (ctx.md->LoadMDConfig(&md)) return FailCommand(ctx, cmd, GeneralError("Failed to load MD config"));
      // Only an ID above kMaxDGId can be judged missing from this map, since lower ones belong to
      // the server. The ID is positive at this point, so the cast keeps its value.
      if (o->DgId > kMaxDGId && !md.dg_map().contains(static_cast<uint32_t>(o->DgId))) {
        return FailCommand(ctx, cmd, NonExistError("DG{} not found", o->DgId));
      }
      for (const auto& [id, pd] : md.pd_map()) {
        if (o->DgId != -1 && pd.dg_id() != o->DgId) continue;
        auto dev = ctx.md->GetNvmeDevicePath(TrimSpace(pd.guid()));
        // The map has unsigned keys, so a group of -1 is looked up as 4294967295. The result is
        // compared with end() before grp->second is used.
        auto grp = md.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
        // Serial, Progress, Status and Numa keep their empty defaults; without a progress,
        // state_cell prints the state alone.
        PdRow r;
        r.PdId = id;
        r.DgId = pd.dg_id() == -1 ? "N/A" : std::to_string(pd.dg_id());
        r.Devpath = dev ? *dev : std::string();
        r.Guid = TrimSpace(pd.guid());
        r.Model = TrimRight(pd.model());
        r.Capacity = pd.capacity();
        r.SlotId = pd.slot_id();
        // A drive whose group is missing from the file is missing itself.
        r.State = grp == md.dg_map().end() ? "MISSING" : GetPDState(*ctx.md, grp->second, r.Guid);
        rows.push_back(r);
      }
    }
    // Server and MD drives are merged by ID; on equal IDs the server's row comes first, because it
    // was added first and the sort is stable.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PdRow& a, const PdRow& b) { return a.PdId < b.PdId; });
    return output_rows(
        ctx, cmd, rows, "No PDs can be listed\n",
        [](const PdRow& r) {
          return Json{{"PdId", r.PdId},         {"DgId", r.DgId},     {"Devpath", r.Devpath},
                      {"Guid", r.Guid},         {"Model", r.Model},   {"Serial", r.Serial},
                      {"Capacity", r.Capacity}, {"SlotId", r.SlotId}, {"State", r.State},
                      {"Progress", r.Progress}, {"Status", r.Status}, {"Numa", r.Numa}};
        },
        [&] {
          size_t limit = 0;
          std::vector<TableRow> t;
          for (const auto& r : rows) {
            // As in the NVMe table, the longest identifier sets the wrap limit, so the NQN/WWID
            // column is not broken.
            limit = std::max(limit, r.Guid.size());
            t.push_back({std::to_string(r.PdId), r.DgId, r.Devpath, r.Guid, r.Model,
                         SizeText(r.Capacity), r.SlotId, r.Numa,
                         state_cell(r.State, r.Progress, r.Status, false)});
          }
          PrintTable(ctx.out(),
                     {{"PD ID", true}, {"DG ID"}, {"Device Path"}, {"NQN/WWID"}, {"Model"},
                      {"Capacity"}, {"Slot ID"}, {"Numa Node"}, {"State"}},
                     t, limit);
        });
  };
  return c;
}

// ---- list drive_group ----

struct DgOptions {
  std::vector<std::string> flag;  // --dg-id texts
  bool all = true;
  // Filled by pre_run through read_dg_ids: IDs up to kMaxDGId go here for the request, higher ones
  // go to md_ids for the filter on the MD configuration.
  std::vector<int32_t> server_ids;
  std::set<int32_t> md_ids;
};

// Both sources fill this struct by position, so a new or moved field must be changed in both
// push_back calls of run.
struct DgRow {
  int32_t DgId = 0;
  std::string Mode;
  int32_t VdNum = 0;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
};

std::unique_ptr<Command> new_dg_cmd() {
  auto o = std::make_shared<DgOptions>();
  auto c = NewCommand("drive_group", {"dg"}, "drive_group", "List drive groups",
                      "List drive groups");
  c->state = o;
  c->example =
      "  # List all drive groups\n"
      "    kovexctl list drive_group\n"
      "\n"
      "  # List DG0\n"
      "    kovexctl list drive_group --dg-id=0";
  c->flags.push_back(TextListFlag("dg-id", 'd', &o->flag, "Filter result by drive group ID"));

  c->pre_run = [o](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (Err e = no_args(ctx, cmd, args)) return e;
    // The ID lists are emptied before parsing, because read_dg_ids appends; without a --dg-id they
    // stay empty and all alone selects everything.
    o->all = o->flag.empty();
    o->server_ids.clear();
    o->md_ids.clear();
    if (o->all) return std::nullopt;
    kxapi::MDConfig md;
    ctx.md->LoadMDConfig(&md);  // unreadable: no MD group to reach
    return read_dg_ids(ctx, cmd, o->flag, md, &o->server_ids, &o->md_ids);
  };

  c->run = [o](Ctx& ctx, Command& cmd, const Args&) -> Err {
    std::vector<DgRow> rows;
    // When only MD groups are named, the server is not asked: an ID of 5 leaves server_ids empty
    // and all false.
    if (o->all || !o->server_ids.empty()) {
      kxapi::DriveGroupListRequest req;
      for (int32_t id : o->server_ids) req.add_dg_ids(id);
      req.set_all(o->all);
      kxapi::DriveGroupListReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::DriveGroupList, req, &rep)) return FailCommand(ctx, cmd, e);
      for (const auto& dg : rep.drive_groups()) {
        const StateTexts st = GetDGAState(dg);
        // The server counts in blocks; multiplying by kBlockBytes gives bytes, the unit that the
        // JSON rows carry, while the table passes them through SizeText.
        rows.push_back({dg.dg_id(), DGModeName(dg.mode()), dg.vd_num(),
                        dg.block_num() * kBlockBytes, dg.free_block_num() * kBlockBytes,
                        dg.used_block_num() * kBlockBytes, st.state, st.progress, st.status});
      }
    }
    kxapi::MDConfig md;
    // An unreadable MD configuration is not an error here; the listing then holds the server's
    // groups only.
    if (!ctx.md->LoadMDConfig(&md)) {
      for (const auto& [id, g] : md.dg_map()) {
        // If only server groups were named, md_ids is empty and this skips each MD group.
        if (!o->all && !o->md_ids.count(static_cast<int32_t>(id))) continue;
        // An MD group is shown as fully used: Free is 0 and Used equals the capacity. Progress and
        // status are empty, so the cell shows the bare state.
        rows.push_back({static_cast<int32_t>(id), g.mode(), g.vds_size(), g.capacity(), 0,
                        g.capacity(), GetDGState(*ctx.md, g), "", ""});
      }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DgRow& a, const DgRow& b) { return a.DgId < b.DgId; });
    return output_rows(
        ctx, cmd, rows, "No DGs can be listed\n",
        [](const DgRow& r) {
          return Json{{"DgId", r.DgId},         {"Mode", r.Mode},         {"VdNum", r.VdNum},
                      {"Capacity", r.Capacity}, {"Free", r.Free},         {"Used", r.Used},
                      {"State", r.State},       {"Progress", r.Progress}, {"Status", r.Status}};
        },
        [&] {
          std::vector<TableRow> t;
          for (const auto& r : rows) {
            t.push_back({std::to_string(r.DgId), r.Mode, std::to_string(r.VdNum),
                         SizeText(r.Capacity), SizeText(r.Free), SizeText(r.Used),
                         state_cell(r.State, r.Progress, r.Status, true)});
          }
          PrintTable(ctx.out(),
                     {{"DG ID", true}, {"Mode"}, {"VD Num", true}, {"Capacity"}, {"Free"},
                      {"Used"}, {"State"}},
                     t, 0);
        });
  };
  return c;
}

// ---- list virtual_drive ----

struct VdOptions {
  std::vector<std::string> dg_flag, vd_flag;
  bool all = true;
  // An empty vd_ids means no filter by virtual drive, while an empty server_dgs must be read
  // together with dg_flag: it can mean that no group was named or that only MD groups were.
  std::vector<int32_t> server_dgs, vd_ids;
  std::set<int32_t> md_dgs;
};

// Filled by position from both sources, so the order of the fields is part of what run relies on.
struct VdRow {
  int32_t VdId = 0, DgId = 0;
  uint64_t Size = 0;
  std::string DevPath, State;
  bool Exported = false;
};

std::unique_ptr<Command> new_vd_cmd() {
  auto o = std::make_shared<VdOptions>();
  auto c = NewCommand("virtual_drive", {"vd"}, "virtual_drive", "List virtual drives",
                      "List virtual drives");
  c->state = o;
  c->example =
      "  # List all virtual drives\n"
      "    kovexctl list virtual_drive\n"
      "\n"
      "  # List the virtual drives of DG0\n"
      "    kovexctl list virtual_drive --dg-id=0\n"
      "\n"
      "  # List VD0, VD1, VD2 and VD5 of DG0\n"
      "    kovexctl list virtual_drive --dg-id=0 --vd-id=0-2,5";
  c->flags.push_back(TextListFlag("dg-id", 'd', &o->dg_flag, "List VDs of certain DG IDs"));
  c->flags.push_back(TextListFlag("vd-id", 'v', &o->vd_flag, "List certain VD IDs"));

  c->pre_run = [o](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (Err e = no_args(ctx, cmd, args)) return e;
    o->server_dgs.clear();
    o->vd_ids.clear();
    o->md_dgs.clear();
    kxapi::MDConfig md;
    // Loaded even without --dg-id, because the upper limit of a --vd-id range depends on it too.
    // The result is ignored: a failed load is left to the limits kMaxDGId and kMaxVDId and
    // whatever md holds.
    ctx.md->LoadMDConfig(&md);
    if (!o->dg_flag.empty()) {
      if (Err e = read_dg_ids(ctx, cmd, o->dg_flag, md, &o->server_dgs, &o->md_dgs)) return e;
    }
    if (!o->vd_flag.empty()) {
      int64_t limit = kMaxVDId;
      // The limit is carried from group to group and only grows, so it ends at the highest ID
      // found in any MD group, or at kMaxVDId if that is higher.
      for (const auto& [gid, g] : md.dg_map()) limit = range_limit(limit, g.vds());
      auto ids = ParseRangedStr2Int32(o->vd_flag, limit);
      if (!ids) {
        return FailCommand(ctx, cmd, SyntaxError("Specified VD ID in incorrect format: {}", ids.error()));
      }
      o->vd_ids = *ids;
    }
    // Either flag alone makes the request selective; --vd-id without --dg-id sends the IDs with
    // all set to false and no group.
    o->all = o->dg_flag.empty() && o->vd_flag.empty();
    return std::nullopt;
  };

  c->run = [o](Ctx& ctx, Command& cmd, const Args&) -> Err {
    std::vector<VdRow> rows;
    // Without --dg-id both sources are searched. With --dg-id=0,5 the server is asked for group 0
    // and the MD configuration is searched for group 5.
    const bool no_dg = o->dg_flag.empty();
    if (no_dg || !o->server_dgs.empty()) {
      kxapi::VirtualDriveListRequest req;
      for (int32_t id : o->server_dgs) req.add_dg_ids(id);
      for (int32_t id : o->vd_ids) req.add_vd_ids(id);
      req.set_all(o->all);
      kxapi::VirtualDriveListReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::VirtualDriveList, req, &rep)) return FailCommand(ctx, cmd, e);
      for (const auto& vd : rep.virtual_drives()) {
        // The state of a virtual drive is named through the drive group enumeration, so both
        // listings share the same names.
        rows.push_back({vd.vd_id(), vd.dg_id(), vd.block_num() * kBlockBytes, vd.dev_path(),
                        DGStateName(vd.state()), vd.exported()});
      }
    }
    if (no_dg || !o->md_dgs.empty()) {
      kxapi::MDConfig md;
      if (!ctx.md->LoadMDConfig(&md)) {
        for (const auto& [gid, g] : md.dg_map()) {
          if (!no_dg && !o->md_dgs.count(static_cast<int32_t>(gid))) continue;
          for (const auto& [vid, v] : g.vds()) {
            // The request already carries vd_ids for the server's drives; MD drives have to be
            // matched here. For --vd-id=0-2,5 an MD drive 3 is skipped.
            if (!o->vd_ids.empty() &&
                std::find(o->vd_ids.begin(), o->vd_ids.end(), vid) == o->vd_ids.end()) {
              continue;
            }
            // MD drives take their path and state from the array's UUID, and Exported is fixed to
            // false, which the table prints as "No".
            rows.push_back({vid, static_cast<int32_t>(gid), v.capacity(),
                            ctx.md->ArrayDevicePath(v.md_uuid()),
                            ArrayStateText(*ctx.md, v.md_uuid()), false});
          }
        }
      }
    }
    // Only the group decides the order; drives of one group stay in the order in which they were
    // added.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const VdRow& a, const VdRow& b) { return a.DgId < b.DgId; });
    return output_rows(
        ctx, cmd, rows, "No VDs can be listed\n",
        [](const VdRow& r) {
          return Json{{"VdId", r.VdId},       {"DgId", r.DgId},   {"Size", r.Size},
                      {"DevPath", r.DevPath}, {"State", r.State}, {"Exported", r.Exported}};
        },
        [&] {
          std::vector<TableRow> t;
          for (const auto& r : rows) {
            t.push_back({std::to_string(r.VdId), std::to_string(r.DgId), SizeText(r.Size),
                         r.DevPath, r.State, r.Exported ? "Yes" : "No"});
          }
          PrintTable(ctx.out(),
                     {{"VD ID", true}, {"DG ID", true}, {"Size"}, {"Device Path"}, {"State"},
                      {"Exported"}},
                     t, 0);
        });
  };
  return c;
}

// ---- list event ----

struct EventOptions {
  std::string severity, start, end, output;
  // The window in seconds since the epoch that pre_run works out from start and end; run sends it
  // to the server as it stands.
  int64_t StartTime = 0, EndTime = 0;
  kxapi::EventSeverity Severity = kxapi::EVS_ALL;
};

// The levels go in steps of ten, and a value between them, such as 25, gives UNKNOWN instead of
// failing the listing.
std::string severity_name(int s) {
  switch (s) {
    case 10: return "INFO";
    case 20: return "WARNING";
    case 30: return "ERROR";
    case 40: return "CRITICAL";
    case 50: return "FATAL";
    default: return "UNKNOWN";
  }
}

std::unique_ptr<Command> new_event_cmd() {
  auto o = std::make_shared<EventOptions>();
  auto c = NewCommand("event", {"ev"}, "event", "List events", "List events");
  c->state = o;
  c->example =
      "  # List all events\n"
      "    kovexctl list event\n"
      "\n"
      "  # List the events of a UTC time window\n"
      "    kovexctl list event --start-time \"2022-05-01 00:00:00\" --end-time \"2022-05-02 00:00:00\"\n"
      "\n"
      "  # List the events of severity WARN or higher\n"
      "    kovexctl list event -s WARN";
  c->flags.push_back(TextFlag("severity", 's', &o->severity, "",
                              "Filter events by severity, severity levels: Fatal, Critical, Warning, Info"));
  const std::string time_help = "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"";
  c->flags.push_back(TextFlag("start-time", 0, &o->start, "", time_help));
  c->flags.push_back(TextFlag("end-time", 0, &o->end, "", time_help));
  c->flags.push_back(TextFlag("output", 'o', &o->output, "", "Output to a file"));

  c->pre_run = [o](Ctx& ctx, Command& cmd, const Args&) -> Err {
    if (!o->output.empty()) {
      // Creating the file here with mode 0600 keeps a new file private to its owner, which the
      // stream below could not ask for; a file that already exists keeps its mode. It also
      // provides errno for the message.
      const int fd = ::open(o->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        return FailCommand(ctx, cmd, PlainErr(fmt::format("open {}: {}", o->output, ErrnoText(errno))));
      }
      ::close(fd);
      // ctx.out_file owns the stream and ctx.io.out only points to it, so the owner must stay in
      // place while the command writes.
      ctx.out_file = std::make_unique<std::ofstream>(o->output, std::ios::out | std::ios::trunc);
      ctx.io.out = ctx.out_file.get();
    }
    std::string sev = o->severity;
    // Lower-casing a copy makes the match ignore case, while the error message still shows the
    // text as the user typed it.
    std::transform(sev.begin(), sev.end(), sev.begin(), ::tolower);
    if (sev.empty()) {
      o->Severity = kxapi::EVS_ALL;
    } else if (sev == "info") {
      o->Severity = kxapi::EVS_INFO;
    } else if (sev == "warn" || sev == "warning") {
      o->Severity = kxapi::EVS_WARN;
    } else if (sev == "critical") {
      o->Severity = kxapi::EVS_CRITICAL;
    } else if (sev == "fatal") {
      o->Severity = kxapi::EVS_FATAL;
    } else {
      return FailCommand(ctx, cmd, SyntaxError("Unknown severity: {}", o->severity));
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Both ends get defaults first, the past year up to now, and the loop below replaces an end
    // only if its flag was given. With just --start-time the window therefore still ends now.
    o->StartTime = OneYearBefore(now);
    o->EndTime = now;
    for (auto [text, target] : {std::pair{&o->start, &o->StartTime}, {&o->end, &o->EndTime}}) {
      if (text->empty()) continue;
      auto t = ParseUTCDateTime(*text);
      if (!t) {
        return FailCommand(ctx, cmd,
                    SyntaxError("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n", *text));
      }
      *target = *t;
    }
    return std::nullopt;
  };

  c->run = [o](Ctx& ctx, Command& cmd, const Args&) -> Err {
    std::map<std::string, KovexEvent> catalogue;
    // The catalogue is loaded before the request, so a listing without a readable catalogue fails
    // without asking the server, in the JSON format too.
    if (Err e = GetEventL10nMap(ctx.settings.event_catalogue(), &catalogue)) {
      ctx.err() << "Get Event List failed: " << e->message << "\n";
      return FailCommand(ctx, cmd, e);
    }
    kxapi::EventListRequest req;
    req.set_starttime(static_cast<uint64_t>(o->StartTime));
    req.set_endtime(static_cast<uint64_t>(o->EndTime));
    req.set_severity(o->Severity);
    kxapi::EventListReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::EventList, req, &rep)) return FailCommand(ctx, cmd, e);

    struct Row {
      uint64_t Id, Epoch;
      std::string Severity;
      uint64_t MessageVersion, EventType;
      std::string Message;
    };
    std::vector<Row> rows;
    for (const auto& ev : rep.event_list()) {
      const std::map<std::string, std::string> keys(ev.event_keys().begin(), ev.event_keys().end());
      std::string text;
      // Type 0 has no catalogue entry and takes its text from the "detail" key. Type 7 with
      // message version 2 looks up entry "7" and in it message "2"; if either is missing, the text
      // stays empty and the row is still listed.
      if (ev.event_type() != 0) {
        auto entry = catalogue.find(std::to_string(ev.event_type()));
        if (entry != catalogue.end()) {
          auto msg = entry->second.messages.find(std::to_string(ev.message_version()));
          if (msg != entry->second.messages.end()) text = ParseAndReplace(msg->second, keys);
        }
      } else if (auto d = keys.find("detail"); d != keys.end()) {
        text = d->second;
      }
      const std::string sev = severity_name(ev.severity());
      // Message holds the finished line, time and severity included, so the JSON rows and the
      // default output show the same text.
      rows.push_back({ev.id(), ev.epoch(), sev, ev.message_version(), ev.event_type(),
                      fmt::format("[{}][{}] {}", LocalTimeText(static_cast<int64_t>(ev.epoch())),
                                  sev, text)});
    }
    // Events of the same epoch are ordered by ID, which keeps the output the same from one run to
    // the next.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
    });
    return output_rows(
        ctx, cmd, rows, "No events can be listed\n",
        [](const Row& r) {
          return Json{{"Id", r.Id},
                      {"Epoch", r.Epoch},
                      {"Severity", r.Severity},
                      {"MessageVersion", r.MessageVersion},
                      {"EventType", r.EventType},
                      {"Message", r.Message}};
        },
        [&] {
          // Events are printed as plain lines instead of a table; ctx.out() is used so that
          // --output can redirect them.
          for (const auto& r : rows) ctx.out() << r.Message << "\n";
        });
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewListCmd() {
  auto c = NewCommand("list", {"l", "ls"}, "list", "List RAID component", "List RAID components.");
  c->example =
      "  # List all NVMe drives that can be created as PD.\n"
      "    kovexctl list nvme_drive\n"
      "\n"
      "  # List all physical drives.\n"
      "    kovexctl list physical_drive\n"
      "\n"
      "  # List all drive groups.\n"
      "    kovexctl list drive_group\n"
      "\n"
      "  # List all virtual drives.\n"
      "    kovexctl list virtual_drive\n"
      "\n"
      "  # List all event.\n"
      "    kovexctl list event";
  // Set on the parent so that it covers the subcommands added below. CommonCheck calls the root's
  // own step itself, which has to stay so for the root's preparation to happen before the server
  // is contacted.
  c->persistent_pre_run = CommonCheck;
  c->add(new_nvme_cmd());
  c->add(new_pd_cmd());
  c->add(new_dg_cmd());
  c->add(new_vd_cmd());
  c->add(new_event_cmd());
  return c;
}

}  // namespace kovexctl
