/*
 * Builds the edit command and its subcommands for drive groups, physical drives and the global
 * configuration. Each subcommand works in two stages: pre_run checks the arguments and stores the
 * outcome in a shared state object, and run builds its requests from that state alone, so run
 * depends on a successful pre_run before it. Attribute tables drive validation, the help text and
 * shell completion together for the two drive commands. A drive group edit is one request, whereas
 * a physical drive edit sends one per drive and can succeed in part.
 */
#include "ctl/edit/edit.h"

#include <string>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/edit/sedkey.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"
#include "ctl/prompt/prompt.h"

namespace kovexctl {

namespace {

// The same table feeds the help text, the check in pre_run and the completion, so a new attribute
// or value added here reaches all three. It is built on first use and shared afterwards.
const AttrTable& dg_attrs() {
  static const AttrTable t = {
      {"rebuild_speed", {"low", "normal", "high"}},
      {"locating", {"start", "stop"}},
      {"rescue_mode", {"on"}},
      {"marker", {"forced_online"}},
  };
  return t;
}

// "<DG_ID>" is a placeholder that suits the help text; input is checked against the copy made by
// live_pd_attrs instead.
const AttrTable& pd_attrs() {
  static const AttrTable t = {
      {"marker", {"offline", "online", "bad", "good"}},
      {"hotspare", {"none", "global", "<DG_ID>"}},
      {"locating", {"start", "stop"}},
  };
  return t;
}

// The physical-drive table with the live drive-group IDs in place of "<DG_ID>".
AttrTable live_pd_attrs(Ctx& ctx) {
  // Works on a copy, since the shared table must keep its placeholder for later calls.
  AttrTable t = pd_attrs();
  ReplaceExistIDs(t, GetExistDGIDs(ctx), {});
  return t;
}

Completion complete_id_then_attr(const std::vector<std::string>& ids, const AttrTable& table, const Args& args,
                                 const std::string& cur) {
  if (args.empty()) {
    Completion comp;
    comp.directive = kCompNoFile;
    comp.candidates = GetAllMatchedPrefix(ids, cur);
    return comp;
  }
  // The ID is dropped because the table knows only attributes and values: for the words "0 marker"
  // the lookup sees just "marker". The branch above guarantees that there is a first word to skip.
  return CompleteValidAttr(table, Args(args.begin() + 1, args.end()), cur);
}

struct DgState {
  int32_t dg_id = 0;
  std::string attr, val;
};

std::unique_ptr<Command> new_dg_cmd() {
  // The command and both lambdas share ownership, so the state lives as long as any of them and
  // carries values from pre_run to run.
  auto st = std::make_shared<DgState>();
  auto c = NewCommand("drive_group", {"dg"}, "drive_group <DG_ID> <Attribute> <Value>",
                      "Edit drive group setting", "Edit drive group setting");
  c->state = st;
  c->example =
      "  # Adjust DG0 rebuild speed to high\n"
      "    kovexctl edit dg 0 rebuild_speed high\n" +
      GenerateValidAttrStr(dg_attrs());
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    // The count is checked first because the lines below index args[0] to args[2] directly.
    if (auto m = ExactArgs(args, 3); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    // Asking for a 32-bit number is what lets the cast to int32_t below keep its value. Whether
    // the group exists is not checked here.
    auto id = ParseSignedInt(args[0], 32);
    if (!id) return FailCommand(ctx, cmd, SyntaxError("Specified DG ID incorrect format: {}", id.error()));
    if (auto m = CheckValidAttr(dg_attrs(), {args[1], args[2]}); !m.empty()) {
      return FailCommand(ctx, cmd, SyntaxError("{}", m));
    }
    st->dg_id = static_cast<int32_t>(*id);
    st->attr = args[1];
    st->val = args[2];
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::DriveGroupEditRequest req;
    req.set_dg_id(st->dg_id);
    req.set_attr(st->attr);
    req.set_val(st->val);
    return CallAndReport(ctx, cmd, &KovexAPIClient::DriveGroupEdit, req);
  };
  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    return complete_id_then_attr(GetExistDGIDs(ctx), dg_attrs(), args, cur);
  };
  return c;
}

// One attribute and one value apply to all the listed drives. For a hotspare given by group
// numbers, val holds them joined by commas.
struct PdState {
  std::vector<uint32_t> pd_ids;
  std::string attr, val;
};

std::unique_ptr<Command> new_pd_cmd() {
  auto st = std::make_shared<PdState>();
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive <PD_ID> <Attribute> <Value>",
                      "Edit physical drive setting", "Edit physical drive setting");
  c->state = st;
  c->example =
      "  # Manually mark PD0 state to offline\n"
      "    kovexctl edit pd 0 marker offline\n"
      "\n"
      "  # Manually mark PD0 a bad drive\n"
      "    kovexctl edit pd 0 marker bad\n"
      "\n"
      "  # Set PD0 as a global hostspare\n"
      "    kovexctl edit pd 0 hotspare global\n"
      "\n"
      "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n"
      "    kovexctl edit pd 0 hotspare 0-1 2\n"
      "\n"
      "  # Start locating PD0\n"
      "    kovexctl edit pd 0 locating start\n" +
      GenerateValidAttrStr(pd_attrs());
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    // Only a minimum is required, because a hotspare may be followed by several group lists.
    if (auto m = MinArgs(args, 3); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto ids = ExpandRangeIdList(args[0], 0, kMaxPDId);
    if (!ids) return FailCommand(ctx, cmd, SyntaxError("Specified PD ID incorrect format: {}", ids.error()));
    const AttrTable table = live_pd_attrs(ctx);
    st->pd_ids = *ids;
    st->attr = args[1];
    st->val = args[2];
    // Only hotspare can take group numbers, so other attributes get an artificial failure that
    // sends them down the word path; its empty message is never shown. "hotspare global" gets
    // there too, as it is no number list. "hotspare 0-1 2" expands to 0, 1 and 2.
    auto dgs = args[1] == "hotspare" ? ExpandRangeIdListArgs(Args(args.begin() + 2, args.end()), 0, kMaxDGId)
                                     : Parsed<std::vector<uint32_t>>::Fail("");
    if (!dgs) {
      // A word (none, global, ...): checked as typed, further words ignored.
      if (auto m = CheckValidAttr(table, {args[1], args[2]}); !m.empty()) {
        return FailCommand(ctx, cmd, SyntaxError("{}", m));
      }
      return std::nullopt;
    }
    std::vector<std::string> texts;
    // The table lists single group IDs, so each number is checked alone. One rejected group fails
    // the whole command before any drive has been edited.
    for (uint32_t id : *dgs) {
      texts.push_back(std::to_string(id));
      if (auto m = CheckValidAttr(table, {args[1], texts.back()}); !m.empty()) {
        return FailCommand(ctx, cmd, SyntaxError("{}", m));
      }
    }
    // Replaces the raw first word stored above, so "0-1 2" is sent as "0,1,2".
    st->val = fmt::format("{}", fmt::join(texts, ","));
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    std::vector<uint32_t> ok;
    std::vector<FailedIdStatus> failed;
    // A failed drive does not stop the loop; its code and message are kept and the remaining
    // drives are still tried.
    for (uint32_t id : st->pd_ids) {
      kxapi::PhysicalDriveEditRequest req;
      req.set_pd_id(static_cast<int32_t>(id));
      req.set_attr(st->attr);
      req.set_val(st->val);
      kxapi::PhysicalDriveEditReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::PhysicalDriveEdit, req, &rep)) {
        const auto [code, message] = ExtractCodeMessage(e);
        failed.push_back({id, code, message});
      } else {
        ok.push_back(id);
      }
    }
    Json result;
    result["SuccessfulPdIds"] = IdListJson(ok, true);
    result["FailedPdIds"] = FailedIdsJson(failed, true);
    Err err;
    // One failure is enough for an error result, yet both lists are still output, so the user can
    // see which drives were changed.
    if (!failed.empty()) err = CommandPartialError("Failed to edit some PDs.");
    OutputCommandResult(ctx, cmd, err, &result, [&ctx, &cmd, ok, failed] {
      PrintIdResults(ctx, cmd, ok, failed, [](uint32_t id) { return fmt::format("PD{}", id); });
    });
    return err;
  };
  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    // While the drive ID itself is being completed the table goes unused, so the static one is
    // passed and the lookup of live groups is skipped.
    return complete_id_then_attr(GetExistPDIDs(ctx), args.empty() ? pd_attrs() : live_pd_attrs(ctx), args, cur);
  };
  return c;
}

// Holds the whole request, keys included, from pre_run until run has sent it.
struct ConfigState {
  kxapi::ConfigEditRequest req;
};

std::unique_ptr<Command> new_config_cmd() {
  auto st = std::make_shared<ConfigState>();
  auto c = NewCommand("config", {"conf"}, "config <config_name> <value>", "Edit a global config",
                      "Edit a global config");
  c->state = st;
  c->example =
      "  # Add single SED key for <NQN/WWID>\n"
      "    kovexctl edit config sed <NQN/WWID>\n"
      "\n"
      "  # Import batched SED NQN/WWID,KEY from file\n"
      "    kovexctl edit config sed file <filename>\n"
      "    file content format:\n"
      "    <NQN1/WWID1>, <KEY1>\n"
      "    <NQN1/WWID1>, <KEY2>\n"
      "    ...\n"
      "    <NQNn/WWIDn>, <KEYn>";
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    if (args[0] != "sed") return FailCommand(ctx, cmd, NonExistError("Unknown config:  {}", args[0]));
    // The second count check comes after the name check, so an unknown config name is reported as
    // such even when nothing follows it.
    if (auto m = MinArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    // Drops whatever an earlier pre_run left, so keys from two invocations cannot mix. The sed
    // pointer below points into this request, which owns it.
    st->req.Clear();
    st->req.set_type(kxapi::CT_SED);
    kxapi::SedConfig* sed = st->req.mutable_sed_conf();
    // The word "file" selects the import form and is therefore never tried as a GUID.
    if (args[1] == "file") {
      if (auto m = ExactArgs(args, 3); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
      if (Err e = ReadSedKey(args[2], sed)) {
        return FailCommand(ctx, cmd, SyntaxError("{}: {}", e->message, args[2]));
      }
      return std::nullopt;
    }
    // A key typed as a further argument is refused; it has to be entered at the prompt.
    if (auto m = ExactArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    if (!IsValidGUID(args[1])) return FailCommand(ctx, cmd, GeneralError("Invalid GUID: {}", args[1]));
    // The prompt goes to the error stream, which keeps it out of the normal output, and is flushed
    // because it has no newline.
    ctx.err() << "Enter Key: ";
    ctx.err().flush();
    auto key = ReadSecretLine(ctx.io.in_fd);
    if (!key) return FailCommand(ctx, cmd, SyntaxError("Failed to read key"));
    (*(*sed->mutable_key_map())[args[1]].mutable_range_key())[0] = *key;
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    // The error is held in a local so that the request can be cleared after failure as well as
    // success. Running again needs a new pre_run.
    Err err = CallAndReport(ctx, cmd, &KovexAPIClient::ConfigEdit, st->req);
    st->req.Clear();  // the keys are not kept past their request
    return err;
  };
  return c;
}

}  // namespace

// The parent gets no run of its own; it sets CommonCheck once and takes ownership of the three
// subcommands.
std::unique_ptr<Command> NewEditCmd() {
  auto c = NewCommand("edit", {"e"}, "edit", "Edit a KOVEX component settings", "Edit a KOVEX component setting.");
  c->example =
      "  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])\n"
      "    kovexctl edit dg 0 rebuild_speed high\n"
      "\n"
      "  # Manually mark PD0 state to offline\n"
      "    kovexctl edit pd 0 marker offline\n"
      "\n"
      "  # Manually mark PD0 a bad drive\n"
      "    kovexctl edit pd 0 marker bad\n"
      "\n"
      "  # Set PD0 as a global hostspare\n"
      "    kovexctl edit pd 0 hotspare global\n"
      "\n"
      "  # Set PD0 as the hotspare for DG0 and DG1\n"
      "    kovexctl edit pd 0 hotspare 0,1\n"
      "\n"
      "  # Import LED config\n"
      "    kovexctl edit config led led.yaml";
  c->persistent_pre_run = CommonCheck;
  c->add(new_config_cmd());
  c->add(new_dg_cmd());
  c->add(new_pd_cmd());
  return c;
}

}  // namespace kovexctl
