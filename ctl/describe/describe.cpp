/*
 * Shows one object or setting in detail, as a JSON value or as text. Where a command takes an
 * argument, pre_run stores the parsed ID or type in a shared value and run reads it. For groups
 * and drives the ID decides the source: up to kMaxDGId or kMaxPDId the server is asked, above that
 * the MD configuration is loaded through ctx.md. Both branches fill the same result struct, and
 * one block after them builds the output, so fields that a source does not set keep their
 * defaults. Config and consistency check come from the server alone and are formatted from the
 * reply.
 */
#include "ctl/describe/describe.h"

#include <map>

#include "ctl/common/args.h"
#include "ctl/common/text.h"
#include "ctl/common/dates.h"
#include "ctl/describe/ledconf.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxoutput/size.h"
#include "ctl/kxoutput/state.h"
#include "ctl/kxoutput/table.h"
#include "ctl/kxutils/gate.h"
#include "ctl/mdutil/mdutil.h"

namespace kovexctl {

// Writes a 128-bit counter, given as two 64-bit halves, in decimal. The digits come out lowest
// first as remainders of 10, so each goes in at the front. With low 5 and high 1 the value is 2^64
// + 5, written as 18446744073709551621.
std::string BigIntToString(uint64_t low, uint64_t high) {
  // The high half is widened before the shift; shifting a 64-bit value by 64 would be undefined.
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // Zero would skip the loop and leave the string empty.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

namespace {

// One line of a key/value view: the label left-justified in 20 characters.
std::string kv(const std::string& label, const std::string& value) {
  // Labels are padded, not cut: one longer than 20 characters would push its value to the right.
  return fmt::format("{:<20}{}\n", label, value);
}

std::string state_cell(const std::string& state, const std::string& progress,
                       const std::string& status) {
  // Without a progress text the state stands alone; otherwise state A, progress 40% and status B
  // give A (40% B).
  if (progress.empty()) return state;
  return state + " (" + progress + " " + status + ")";
}

Json attrs_json(const std::map<std::string, std::string>& attrs) {
  // An empty map becomes null, not {}, in the JSON.
  if (attrs.empty()) return nullptr;
  Json j = Json::object();
  for (const auto& [k, v] : attrs) j[k] = v;
  return j;
}

std::string attrs_lines(const std::map<std::string, std::string>& attrs) {
  std::string s = "Attributes:\n";
  // Without attributes the heading is still printed. The 20 blanks line the entries up with the
  // value column of kv.
  for (const auto& [k, v] : attrs) s += std::string(20, ' ') + k + " = " + v + "\n";
  return s;
}

// An empty list becomes null, which readers of the JSON have to expect beside an array.
template <typename T>
Json list_or_null(const std::vector<T>& v) {
  return v.empty() ? Json(nullptr) : Json(v);
}

// ---- describe drive_group ----

struct DgResult {
  // The defaults matter: an MD group sets neither Free, Progress, Status nor Attrs, so these show
  // as 0 or empty.
  int32_t DgId = 0;
  std::string Mode;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
  std::vector<int32_t> PdIds;
  int32_t NumOfVds = 0;
  std::map<std::string, std::string> Attrs;
};

std::unique_ptr<Command> new_dg_cmd() {
  auto dg_id = std::make_shared<int32_t>(0);
  auto c = NewCommand("drive_group", {"dg"}, "drive_group <DG_ID>", "Describe drive group information",
                      "Describe drive group information");
  c->state = dg_id;
  c->example = "  # Describe DG0\n    kovexctl describe dg 0";
  c->pre_run = [dg_id](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = ExactArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto v = ParseSignedInt(args[0], 4);
    if (!v) return FailCommand(ctx, cmd, SyntaxError("Specified DG ID incorrect format: {}", v.error()));
    *dg_id = static_cast<int32_t>(*v);
    return std::nullopt;
  };
  c->run = [dg_id](Ctx& ctx, Command& cmd, const Args&) -> Err {
    DgResult r;
    if (*dg_id <= kMaxDGId) {
      kxapi::DriveGroupDescribeRequest req;
      req.set_dg_id(*dg_id);
      kxapi::DriveGroupDescribeReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::DriveGroupDescribe, req, &rep)) return FailCommand(ctx, cmd, e);
      const auto& dg = rep.drive_group();
      r.DgId = dg.dg_id();
      r.Mode = DGModeName(dg.mode());
      // Rescue mode is tested first, so a group with both flags set shows only (Rescue).
      if (dg.is_rescue_mode_enabled()) {
        r.Mode += " (Rescue)";
      } else if (dg.is_readonly_mode_enabled()) {
        r.Mode += " (Read-Only)";
      }
      // The server counts in blocks; the results hold bytes, as SizeTextWithBytes and the MD
      // branch use them.
      r.Capacity = dg.block_num() * kBlockBytes;
      r.Free = dg.free_block_num() * kBlockBytes;
      r.Used = dg.used_block_num() * kBlockBytes;
      const StateTexts st = GetDGIState(dg);
      r.State = st.state;
      r.Progress = st.progress;
      r.Status = st.status;
      r.PdIds.assign(dg.pd_ids().begin(), dg.pd_ids().end());
      r.NumOfVds = dg.vd_num();
      r.Attrs = {dg.attrs().begin(), dg.attrs().end()};
    } else {
      kxapi::MDConfig md;
      // The iterator starts at the end, and only a successful load replaces it. So a failed load
      // and a missing group are both reported as a group that does not exist.
      auto it = md.dg_map().end();
      if (!ctx.md->LoadMDConfig(&md)) it = md.dg_map().find(static_cast<uint32_t>(*dg_id));
      if (it == md.dg_map().end()) {
        // Reported for the object only: there is no record to show.
        return PrintCommandResult(ctx, cmd, PlainErr(fmt::format("DG{} does not exist", *dg_id)),
                                  fmt::format("DG{}", *dg_id));
      }
      const auto& g = it->second;
      r.DgId = *dg_id;
      r.Mode = g.mode();
      // An MD group is shown as fully used; Free keeps its 0.
      r.Capacity = r.Used = g.capacity();
      // An MD group has only a state: Progress stays empty, so state_cell prints it without
      // brackets.
      r.State = GetDGState(*ctx.md, g);
      for (const auto& [pd, guid] : g.pds()) r.PdIds.push_back(pd);
      r.NumOfVds = g.vds_size();
    }
    Json j;
    j["DgId"] = r.DgId;
    j["Mode"] = r.Mode;
    j["Capacity"] = r.Capacity;
    j["Free"] = r.Free;
    j["Used"] = r.Used;
    j["State"] = r.State;
    j["Progress"] = r.Progress;
    j["Status"] = r.Status;
    j["PdIds"] = list_or_null(r.PdIds);
    j["NumOfVds"] = r.NumOfVds;
    j["Attrs"] = attrs_json(r.Attrs);
    // The result is copied into the lambda, so the text form does not depend on this function's
    // locals.
    OutputCommandResult(ctx, cmd, std::nullopt, &j, [&ctx, r] {
      ctx.out() << kv("DG ID:", std::to_string(r.DgId)) << kv("Mode:", r.Mode)
                << kv("Capacity:", SizeTextWithBytes(r.Capacity))
                << kv("Free Space:", SizeTextWithBytes(r.Free))
                << kv("Used Space:", SizeTextWithBytes(r.Used))
                << kv("State:", state_cell(r.State, r.Progress, r.Status))
                << kv("PD IDs:", GoList(r.PdIds)) << kv("Number of VDs:", std::to_string(r.NumOfVds))
                << attrs_lines(r.Attrs);
    });
    return std::nullopt;
  };
  return c;
}

// ---- describe virtual_drive ----

struct ExportedRow {
  int32_t Port = 0;
  std::string TransportType, Address, Interface, AddressFamily, ServiceId;
};

struct VdResult {
  int32_t VdId = 0, DgId = 0;
  // Description and Exported stay empty for a virtual drive of an MD group.
  std::string Model, NQN, DevicePath;
  uint64_t Size = 0;
  std::string State, Description;
  std::vector<ExportedRow> Exported;
};

std::unique_ptr<Command> new_vd_cmd() {
  auto ids = std::make_shared<std::pair<int32_t, int32_t>>();
  auto c = NewCommand("virtual_drive", {"vd"}, "virtual_drive <DG_ID> <VD_ID>",
                      "Describe virtual drive information", "Describe virtual drive information");
  c->state = ids;
  c->example = "\n  # Describe VD1 from DG0\n    kovexctl describe vd 0 1";
  c->pre_run = [ids](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = ExactArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto dg = ParseSignedInt(args[0], 32);
    if (!dg) return FailCommand(ctx, cmd, SyntaxError("Specified DG ID incorrect format: {}", dg.error()));
    auto vd = ParseSignedInt(args[1], 32);
    if (!vd) return FailCommand(ctx, cmd, SyntaxError("Specified VD ID incorrect format: {}", vd.error()));
    *ids = {static_cast<int32_t>(*dg), static_cast<int32_t>(*vd)};
    return std::nullopt;
  };
  c->run = [ids](Ctx& ctx, Command& cmd, const Args&) -> Err {
    const auto [dg_id, vd_id] = *ids;
    VdResult r;
    if (dg_id <= kMaxDGId) {
      kxapi::VirtualDriveDescribeRequest req;
      req.set_dg_id(dg_id);
      req.set_vd_id(vd_id);
      kxapi::VirtualDriveDescribeReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::VirtualDriveDescribe, req, &rep)) {
        return FailCommand(ctx, cmd, e);
      }
      const auto& vd = rep.virtual_drive();
      r.VdId = vd.vd_id();
      r.DgId = vd.dg_id();
      r.Model = vd.model();
      r.NQN = vd.nqn();
      r.DevicePath = vd.dev_path();
      r.Size = vd.block_num() * kBlockBytes;
      r.State = DGStateName(vd.state());
      r.Description = vd.description();
      // Flattens each target: address and interface sit in the nested iface_ip message. The values
      // are given by position and so must follow the field order of ExportedRow.
      for (const auto& t : vd.exported_targets()) {
        r.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(),
                              t.iface_ip().interface(), t.addr_fam(), t.srvc_id()});
      }
    } else {
      kxapi::MDConfig md;
      // A failed load, like a missing group, is reported as a group that does not exist. Here the
      // command ends through FailCommand, where the drive group and physical drive views print the
      // message for the object instead.
      if (ctx.md->LoadMDConfig(&md)) {
        return FailCommand(ctx, cmd, NonExistError("DG{} does not exist", dg_id));
      }
      auto g = md.dg_map().find(static_cast<uint32_t>(dg_id));
      if (g == md.dg_map().end()) return FailCommand(ctx, cmd, NonExistError("DG{} does not exist", dg_id));
      // VD IDs are looked up inside their group, as each group has its own map.
      auto v = g->second.vds().find(vd_id);
      if (v == g->second.vds().end()) {
        return FailCommand(ctx, cmd, NonExistError("VD{} does not exist", vd_id));
      }
      r.VdId = vd_id;
      r.DgId = dg_id;
      // State and device path come from ctx.md by the array's UUID, not from the configuration
      // record, which gives just the UUID and the capacity.
      r.State = ArrayStateText(*ctx.md, v->second.md_uuid());
      r.DevicePath = ctx.md->ArrayDevicePath(v->second.md_uuid());
      r.Model = "KOVEX MD";
      // The NQN is built from a fixed prefix and the array's UUID.
      r.NQN = std::string(kVirtualDriveNqnPrefix) + v->second.md_uuid();
      r.Size = v->second.capacity();
    }
    Json j;
    j["VdId"] = r.VdId;
    j["DgId"] = r.DgId;
    j["Model"] = r.Model;
    j["NQN"] = r.NQN;
    j["DevicePath"] = r.DevicePath;
    j["Size"] = r.Size;
    j["State"] = r.State;
    j["Description"] = r.Description;
    // Stays an empty array without targets, unlike the lists that go through list_or_null.
    j["Exported"] = Json::array();
    for (const auto& e : r.Exported) {
      j["Exported"].push_back({{"Port", e.Port},
                               {"TransportType", e.TransportType},
                               {"Address", e.Address},
                               {"Interface", e.Interface},
                               {"AddressFamily", e.AddressFamily},
                               {"ServiceId", e.ServiceId}});
    }
    OutputCommandResult(ctx, cmd, std::nullopt, &j, [&ctx, r] {
      ctx.out() << kv("DG ID:", std::to_string(r.DgId)) << kv("VD ID:", std::to_string(r.VdId))
                << kv("Model:", r.Model) << kv("NQN:", r.NQN) << kv("DevicePath:", r.DevicePath)
                << kv("Size:", SizeTextWithBytes(r.Size)) << kv("State:", r.State)
                << kv("Description:", r.Description);
      // Without targets the label and [] share one line; otherwise the label stands alone and a
      // table follows.
      if (r.Exported.empty()) {
        ctx.out() << kv("Exported:", "[]");
        return;
      }
      ctx.out() << "Exported:\n";
      std::vector<TableRow> rows;
      for (const auto& e : r.Exported) {
        rows.push_back({std::to_string(e.Port), e.TransportType, e.Address, e.Interface,
                        e.AddressFamily, e.ServiceId});
      }
      PrintTable(ctx.out(),
                 {{"Port", true}, {"Transport Type"}, {"Address"}, {"Interface"},
                  {"Address Family"}, {"Service Id"}},
                 rows, 0);
    });
    return std::nullopt;
  };
  return c;
}

// ---- describe physical_drive ----

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Turns the log into pairs of label and text. The order of this list is the order of both outputs;
// a map would sort it by label. Counters that come as a low and a high half go through
// BigIntToString, the single ones through to_string, and percentages get a sign. The temperature
// is taken in degrees Celsius and shown in Kelvin too by adding 273: 27 gives 27°C (300 Kelvin).
KeyValues parseSMARTLog(const kxapi::NVMeSMARTLog& s) {
  auto pct = [](uint32_t v) { return std::to_string(v) + "%"; };
  return {
      {"Critical Warning", std::to_string(s.critical_warning())},
      {"Composite Temperature",
       fmt::format("{}°C ({} Kelvin)", s.temperature(), s.temperature() + 273)},
      {"Available Spare", pct(s.available_spare())},
      {"Available Spare Threshold", pct(s.spare_thresh())},
      {"Percentage Used", pct(s.percent_used())},
      {"Endurance Group Critical Warning Summary",
       std::to_string(s.endurance_group_critical_warning_summary())},
      {"Data Units Read", BigIntToString(s.data_units_read_low(), s.data_units_read_high())},
      {"Data Units Written", BigIntToString(s.data_units_written_low(), s.data_units_written_high())},
      {"Host Read Commands", BigIntToString(s.host_reads_low(), s.host_reads_high())},
      {"Host Write Commands", BigIntToString(s.host_writes_low(), s.host_writes_high())},
      {"Controller Busy Time",
       BigIntToString(s.controller_busy_time_low(), s.controller_busy_time_high())},
      {"Power Cycles", BigIntToString(s.power_cycles_low(), s.power_cycles_high())},
      {"Power On Hours", BigIntToString(s.power_on_hours_low(), s.power_on_hours_high())},
      {"Unsafe Shutdown", BigIntToString(s.unsafe_shutdown_low(), s.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", BigIntToString(s.media_errors_low(), s.media_errors_high())},
      {"Number of Error Information Log Entries",
       BigIntToString(s.number_of_error_log_entries_low(), s.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", std::to_string(s.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time",
       std::to_string(s.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count",
       std::to_string(s.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count",
       std::to_string(s.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", std::to_string(s.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", std::to_string(s.thermal_temperature_2_total_time())},
  };
}

// Filled from the server or from the MD configuration. Serial, Progress, Status, Attributes and
// NumaNode are set by the server branch alone and stay empty for the other.
struct PdResult {
  int32_t SlotId = 0, DgId = 0, PdId = 0;
  std::string GUID, Model, Serial;
  uint64_t Capacity = 0;
  std::string State, Progress, Status, DevicePath;
  std::map<std::string, std::string> Attributes;
  std::string NumaNode;
  // Has no value for drives read from the MD configuration; that is written as null in the JSON,
  // while a log from the server is an array.
  std::optional<KeyValues> SMARTLog;
};

std::unique_ptr<Command> new_pd_cmd() {
  auto pd_id = std::make_shared<int32_t>(0);
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive <PD_ID>", "Describe physical drive",
                      "Describe physical drive");
  c->state = pd_id;
  c->example = "  # Describe PD0\n    kovexctl describe pd 0";
  c->pre_run = [pd_id](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = ExactArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto v = ParseSignedInt(args[0], 33);
    if (!v) return FailCommand(ctx, cmd, SyntaxError("Specified PD ID incorrect format: {}", v.error()));
    *pd_id = static_cast<int32_t>(static_cast<uint32_t>(*v));  // its low 32 bits
    return std::nullopt;
  };
  c->run = [pd_id](Ctx& ctx, Command& cmd, const Args&) -> Err {
    PdResult r;
    // The ID is signed here: 4294967295 has become -1 in pre_run, so it takes the server branch,
    // not the MD one.
    if (*pd_id <= kMaxPDId) {
      kxapi::PhysicalDriveDescribeRequest req;
      req.set_pd_id(*pd_id);
      kxapi::PhysicalDriveDescribeReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::PhysicalDriveDescribe, req, &rep)) {
        return FailCommand(ctx, cmd, e);
      }
      const auto& pd = rep.physical_drive();
      r.SlotId = pd.slot_id();
      r.DgId = pd.dg_id();
      r.PdId = pd.pd_id();
      r.GUID = pd.guid();
      // Only trailing blanks go; blanks inside a model name stay.
      r.Model = TrimRight(pd.model());
      r.Serial = TrimRight(pd.serial());
      // A physical drive's size is counted in sectors, with a factor of its own: kSectorBytes, not
      // kBlockBytes.
      r.Capacity = pd.sector_num() * kSectorBytes;
      const StateTexts st = GetPDIState(pd);
      r.State = st.state;
      r.Progress = st.progress;
      r.Status = st.status;
      r.DevicePath = pd.devpath();
      r.NumaNode = NumaNodeStr(pd.numa_node());
      r.Attributes = {pd.attrs().begin(), pd.attrs().end()};
      r.SMARTLog = parseSMARTLog(pd.smart_log());
    } else {
      kxapi::MDConfig md;
      // Same pattern as for drive groups: the iterator moves off the end only after a good load,
      // so a failed load also reads as a missing drive.
      auto it = md.pd_map().end();
      if (!ctx.md->LoadMDConfig(&md)) it = md.pd_map().find(static_cast<uint32_t>(*pd_id));
      if (it == md.pd_map().end()) {
        return PrintCommandResult(ctx, cmd, PlainErr(fmt::format("PD{} does not exist", *pd_id)),
                                  fmt::format("PD{}", *pd_id));
      }
      const auto& pd = it->second;
      // Trimmed before use, because the GUID is also the key for the state and device path lookups
      // below.
      r.GUID = TrimSpace(pd.guid());
      r.DgId = pd.dg_id();
      r.PdId = *pd_id;
      r.Model = TrimRight(pd.model());
      r.Capacity = pd.capacity();
      // A drive can be recorded without its group being there; it then shows as MISSING, and
      // GetPDState, which needs the group, is not called.
      auto grp = md.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
      r.State = grp == md.dg_map().end() ? "MISSING" : GetPDState(*ctx.md, grp->second, r.GUID);
      auto dev = ctx.md->GetNvmeDevicePath(r.GUID);
      // A path that is not found is no error; the field is left empty.
      r.DevicePath = dev ? *dev : std::string();
      // -1 and not the default 0, which would read as slot 0.
      r.SlotId = -1;
    }
    Json j;
    j["SlotId"] = r.SlotId;
    j["DgId"] = r.DgId;
    j["PdId"] = r.PdId;
    j["GUID"] = r.GUID;
    j["Model"] = r.Model;
    j["Serial"] = r.Serial;
    j["Capacity"] = r.Capacity;
    j["State"] = r.State;
    j["Progress"] = r.Progress;
    j["Status"] = r.Status;
    j["DevicePath"] = r.DevicePath;
    j["Attributes"] = attrs_json(r.Attributes);
    j["NumaNode"] = r.NumaNode;
    if (r.SMARTLog) {
      j["SMARTLog"] = Json::array();
      // An array of Key and Value objects keeps the order of the list, which a JSON object would
      // not promise.
      for (const auto& [k, v] : *r.SMARTLog) j["SMARTLog"].push_back({{"Key", k}, {"Value", v}});
    } else {
      j["SMARTLog"] = nullptr;
    }
    OutputCommandResult(ctx, cmd, std::nullopt, &j, [&ctx, r] {
      ctx.out() << kv("PD ID:", std::to_string(r.PdId)) << kv("DG ID:", std::to_string(r.DgId))
                << kv("Slot ID:", std::to_string(r.SlotId)) << kv("GUID:", r.GUID)
                << kv("Model:", r.Model) << kv("Serial:", r.Serial)
                << kv("Capacity:", SizeText(r.Capacity))
                << kv("State:", state_cell(r.State, r.Progress, r.Status))
                << kv("Device Path:", r.DevicePath) << kv("Numa Node:", r.NumaNode)
                << attrs_lines(r.Attributes) << "SMART Log:\n";
      // The heading is printed in any case; the lines follow only if there is a log.
      if (r.SMARTLog) {
        for (const auto& [k, v] : *r.SMARTLog) {
          // The empty first field writes 20 blanks, so the log lines start at kv's value column;
          // labels then take 40 characters.
          ctx.out() << fmt::format("{:>20}{:<40} : {:<30}\n", "", k, v);
        }
      }
    });
    return std::nullopt;
  };
  return c;
}

// ---- describe config ----

std::unique_ptr<Command> new_config_cmd() {
  auto type = std::make_shared<kxapi::ConfigType>(kxapi::CT_LED);
  auto c = NewCommand("config", {"conf"}, "config <config_name>", "Describe config information",
                      "Describe config information");
  c->state = type;
  c->example =
      "  # Describe LED config\n    kovexctl describe config led\n"
      "  # Describe SED key\n    kovexctl describe config sed\n";
  c->pre_run = [type](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    if (args[0] == "led") {
      *type = kxapi::CT_LED;
    } else if (args[0] == "sed") {
      *type = kxapi::CT_SED;
    } else {
      // Unknown names are refused here, so run sees just the two types.
      return FailCommand(ctx, cmd, NonExistError("Unknown config: {}", args[0]));
    }
    return std::nullopt;
  };
  c->run = [type](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::ConfigDescribeRequest req;
    req.set_type(*type);
    kxapi::ConfigDescribeReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::ConfigDescribe, req, &rep)) return FailCommand(ctx, cmd, e);
    // The type that was asked for also tells which part of the reply is read: led_conf for LED,
    // sed_reply otherwise.
    if (*type == kxapi::CT_LED) {
      const Json j = LedConfJson(rep.led_conf());
      OutputCommandResult(ctx, cmd, std::nullopt, &j, [&ctx, led = rep.led_conf()] {
        const std::string yaml = LedConfYaml(led);
        // An empty text prints nothing, not even the newline.
        if (!yaml.empty()) ctx.err() << yaml << "\n";
      });
      return std::nullopt;
    }
    const auto& sed = rep.sed_reply();
    Json j = Json::object();
    // Without keys the guids member is left out altogether, so the JSON is {}.
    if (sed.guids_size() > 0) j["guids"] = Json(std::vector<std::string>(sed.guids().begin(), sed.guids().end()));
    OutputCommandResult(ctx, cmd, std::nullopt, &j, [&ctx, sed] {
      ctx.out() << fmt::format("Totally {} SED keys.\n", sed.guids_size());
      if (sed.guids_size() == 0) return;
      ctx.out() << "Device GUIDs:\n";
      for (const auto& g : sed.guids()) ctx.out() << "    " << g << "\n";
    });
    return std::nullopt;
  };
  return c;
}

// ---- describe consistency_check ----

std::string scheduleModeToString(int m) {
  // The index is the schedule number, so the order of the names is fixed; 3 gives daily. The range
  // test keeps other values off the array and gives an empty text.
  static const char* const kNames[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  return m >= 0 && m <= 5 ? kNames[m] : "";
}

std::string policyToString(int p) {
  // Other values, 0 included, give an empty text.
  if (p == 1) return "stop_on_error";
  if (p == 2) return "auto_fix";
  return "";
}

// The order of the tests matters. Aborted wins over whatever the times say. Then no times at all
// means pending, a start without an end means checking, and what is left counts as completed. The
// percentage is the current position over the end position: 25 of 200 gives 12.50%.
std::string sub_task_status(const kxapi::CCSubTask& s) {
  if (s.aborted()) return "Aborted";
  if (s.started_epoch() == 0 && s.end_epoch() == 0) return "Pending";
  if (s.started_epoch() > 0 && s.end_epoch() == 0) {
    return fmt::format("Checking (progress: {:.2f}%)",
                       static_cast<double>(s.cur_pos()) * 100 / static_cast<double>(s.end_pos()));
  }
  return "Completed";
}

std::unique_ptr<Command> new_cc_cmd() {
  // Has no state and no pre_run, as run uses nothing from the arguments.
  auto c = NewCommand("consistency_check", {"cc"}, "consistency_check",
                      "Describe consistency check information",
                      "Describe consistency check information");
  c->example = "  # Describe consistency check information\n    kovexctl describe cc";
  c->run = [](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::CCDescribeReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::CCDescribe, kxapi::Void(), &rep)) return FailCommand(ctx, cmd, e);
    const auto& task = rep.cur_task();
    Json j;
    // The schedule mode and policy are written as names here, while the task's own policy below
    // stays a number.
    j["ScheduleMode"] = scheduleModeToString(rep.schedule_mode());
    j["ScheduleBaseTime"] = rep.schedule_base_epoch();
    j["ExcludedDgs"] = rep.excluded_dgs_size() == 0
                           ? Json(nullptr)
                           : Json(std::vector<uint32_t>(rep.excluded_dgs().begin(),
                                                        rep.excluded_dgs().end()));
    j["Policy"] = policyToString(rep.cc_policy());
    j["NextScheduleTime"] = rep.next_schedule_epoch();
    Json t;
    t["Running"] = task.running();
    t["StartedEpoch"] = task.started_epoch();
    t["EndEpoch"] = task.end_epoch();
    t["Policy"] = static_cast<int>(task.policy());
    t["CurIdx"] = task.cur_idx();
    if (task.sub_tasks_size() == 0) {
      t["SubTasks"] = nullptr;
    } else {
      t["SubTasks"] = Json::array();
      for (const auto& s : task.sub_tasks()) {
        t["SubTasks"].push_back({{"DgId", s.dg_id()},
                                 {"CurPos", s.cur_pos()},
                                 {"EndPos", s.end_pos()},
                                 {"StartedEpoch", s.started_epoch()},
                                 {"EndEpoch", s.end_epoch()},
                                 {"Aborted", s.aborted()}});
      }
    }
    // The task goes into the JSON even when none is running, with Running set to false; the text
    // form leaves it out then.
    j["CurrentTask"] = t;
    OutputCommandResult(ctx, cmd, std::nullopt, &j, [&ctx, rep] {
      const std::vector<uint32_t> excluded(rep.excluded_dgs().begin(), rep.excluded_dgs().end());
      ctx.out() << kv("Schedule Mode:", scheduleModeToString(rep.schedule_mode()))
                << kv("Schedule Base:", TimeToString(rep.schedule_base_epoch()))
                << kv("Excluded DGs:", GoList(excluded))
                << kv("Policy:", policyToString(rep.cc_policy()))
                << kv("Next Schedule:", TimeToString(rep.next_schedule_epoch()));
      // Read again from the captured copy; the task reference outside belongs to the local reply.
      const auto& task = rep.cur_task();
      if (!task.running()) return;
      ctx.out() << kv("Current Task:", fmt::format("{} DG(s)", task.sub_tasks_size()));
      const std::string indent(20, ' ');
      for (const auto& s : task.sub_tasks()) {
        ctx.out() << indent << fmt::format("-DG{}: {}\n", s.dg_id(), sub_task_status(s))
                  << indent << "\tStart Time: " << TimeToString(s.started_epoch()) << "\n"
                  << indent << "\tEnd Time: " << TimeToString(s.end_epoch()) << "\n";
      }
    });
    return std::nullopt;
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewDescribeCmd() {
  auto c = NewCommand("describe", {"desc"}, "describe", "Show details of a RAID component",
                      "Show details of a RAID component");
  c->example =
      "  # Show details of DG0 information\n"
      "    kovexctl describe drive_group 0\n"
      "\n"
      "  # Show details of PD0 information.\n"
      "    kovexctl describe physical_drive 0\n"
      "\n"
      "  # Show details LED config information.\n"
      "    kovexctl describe config led%s\n"
      "\n"
      "  # Show detail information of VD1 from DG0\n"
      "    kovexctl describe virtual_drive 0 1\n"
      "\n"
      "  # Show CC configs and status\n"
      "    kovexctl describe consistency_check";
  c->persistent_pre_run = CommonCheck;
  c->add(new_dg_cmd());
  c->add(new_vd_cmd());
  c->add(new_pd_cmd());
  c->add(new_config_cmd());
  c->add(new_cc_cmd());
  return c;
}

}  // namespace kovexctl
