/*
 * Checks and sends the deletions of the tool. For each subcommand pre_run parses the arguments
 * into a shared state object and run builds or sends the request from it, so run needs a pre_run
 * that succeeded. Deletions by ID end in report_ids, which splits the requested IDs into those
 * that failed and the rest, and returns a partial error if one failed. Drive groups are deleted by
 * the server up to kMaxDGId and by DeleteDG above it; the physical and virtual drive commands
 * refuse drives of that second kind. Config and event deletions report through CallAndReport.
 */
#include "ctl/delete/delete.h"

#include <algorithm>
#include <string>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/common/dates.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"
#include "ctl/mdutil/mdutil.h"

namespace kovexctl {

namespace {

// The word that confirms the deletion of every stored key.
constexpr const char* kDeleteAllKeysWord = "VOZYKUKOIYTLAITP";

// The highest IDs the delete commands take: the server's groups and drives
// and the first IDs of the MD ones.
constexpr uint32_t kMaxDeleteDGId = 4;
// Lets the ID ranges reach past kMaxPDId, so that pre_run of the physical drive command can answer
// with its own message about imported drives rather than a range error.
constexpr uint32_t kMaxDeletePDId = 33;

std::vector<FailedIdStatus> failed_list(
    const google::protobuf::RepeatedPtrField<kxapi::FailedIDStatus>& failed) {
  std::vector<FailedIdStatus> out;
  for (const auto& f : failed) out.push_back({f.id(), f.code(), f.error_message()});
  return out;
}

// Success is worked out by removal: requested IDs minus the failed ones. With IDs 0, 1, 2 and a
// failure for 1, the result is 0 and 2. An ID that the server does not mention thus counts as
// deleted. The failures are put back into the protobuf type because FilterFailedIds takes that;
// only the ID is filled in.
std::vector<uint32_t> successful(const std::vector<uint32_t>& ids, const std::vector<FailedIdStatus>& failed) {
  google::protobuf::RepeatedPtrField<kxapi::FailedIDStatus> f;
  for (const auto& e : failed) f.Add()->set_id(e.Id);
  return FilterFailedIds(ids, f);
}

// The report of a command on several IDs.
Err report_ids(Ctx& ctx, Command& cmd, const std::vector<uint32_t>& ids,
               const std::vector<FailedIdStatus>& failed, const char* ok_key, const char* failed_key,
               Json result, const char* partial, const std::function<std::string(uint32_t)>& name) {
  // The caller's result is taken by value and may already hold keys, such as DgId for virtual
  // drives; the two lists are added to it.
  const std::vector<uint32_t> ok = successful(ids, failed);
  result[ok_key] = IdListJson(ok, false);
  result[failed_key] = FailedIdsJson(failed, false);
  Err err;
  if (!failed.empty()) err = CommandPartialError("{}", partial);
  // The lists and the name function are captured by value, so the printer does not depend on the
  // caller's arguments, some of which are temporaries.
  OutputCommandResult(ctx, cmd, err, &result,
                      [&ctx, &cmd, ok, failed, name] { PrintIdResults(ctx, cmd, ok, failed, name); });
  return err;
}

struct IdsState {
  std::vector<uint32_t> ids;
};

std::unique_ptr<Command> new_dg_cmd() {
  auto st = std::make_shared<IdsState>();
  auto c = NewCommand("drive_group", {"dg"}, "drive_group <DG_ID>...", "Delete a drive group",
                      "Delete a drive group");
  c->state = st;
  c->example =
      "  # Delete DG0\n"
      "    kovexctl delete drive_group 0\n"
      "\n"
      "  # Delete DG0,1,2 and 5\n"
      "    kovexctl delete drive_group 0-2 5";
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    // The limit is above kMaxDGId, so IDs of MD groups pass here; run sorts the two kinds apart.
    auto ids = ExpandRangeIdListArgs(args, 0, kMaxDeleteDGId);
    if (!ids) return FailCommand(ctx, cmd, SyntaxError("Specified DG ID incorrect: {}", ids.error()));
    st->ids = *ids;
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::DriveGroupDeleteRequest req;
    for (uint32_t id : st->ids) {
      // Server groups only; the IDs left out here are picked up by the second loop, which skips
      // the ones sent now.
      if (id <= static_cast<uint32_t>(kMaxDGId)) req.add_dg_ids(id);
    }
    std::vector<FailedIdStatus> failed;
    // With nothing but MD groups the request would be empty, so the server is not called at all.
    // If the call itself fails, the command ends before an MD group is touched. Single failures in
    // the reply do not stop the second loop.
    if (req.dg_ids_size() > 0) {
      kxapi::DriveGroupDeleteReply rep;
      if (Err e = Call(ctx, &KovexAPIClient::DriveGroupDelete, req, &rep)) return FailCommand(ctx, cmd, e);
      failed = failed_list(rep.failed_dgs());
    }
    // The MD groups go only once the server has taken its part.
    for (uint32_t id : st->ids) {
      if (id <= static_cast<uint32_t>(kMaxDGId)) continue;
      if (Err e = DeleteDG(*ctx.md, id)) {
        // A failed MD deletion becomes a record like the server's, and the loop goes on with the
        // next ID.
        const auto [code, message] = ExtractCodeMessage(e);
        failed.push_back({id, code, message});
      }
    }
    return report_ids(ctx, cmd, st->ids, failed, "SuccessfulDgIds", "FailedDgIds", Json::object(),
                      "Failed to delete some DGs.", [](uint32_t id) { return fmt::format("DG{}", id); });
  };
  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    return CompleteRemaining(GetExistDGIDs(ctx), args, cur);
  };
  return c;
}

std::unique_ptr<Command> new_pd_cmd() {
  auto st = std::make_shared<IdsState>();
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive <PD_ID>...", "Delete a physical drive",
                      "Delete a physical drive");
  c->state = st;
  c->example =
      "  # Delete PD0\n"
      "    kovexctl delete physical_drive 0\n"
      "\n"
      "  # Delete PD0, 1, 2 and 5\n"
      "    kovexctl delete physical_drive 0-2 5";
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto ids = ExpandRangeIdListArgs(args, 0, kMaxDeletePDId);
    if (!ids) {
      return FailCommand(ctx, cmd, SyntaxError("Specified PD ID in incorrect format: {}", ids.error()));
    }
    // The offending IDs are collected first, so one message names them all, and a list that mixes
    // both kinds deletes nothing.
    std::vector<std::string> imported;
    for (uint32_t id : *ids) {
      if (id > static_cast<uint32_t>(kMaxPDId)) imported.push_back(std::to_string(id));
    }
    if (!imported.empty()) {
      return FailCommand(ctx, cmd,
                         GeneralError("Cannot delete imported bootable PD: {}, please delete the DG directly.",
                                      fmt::join(imported, ",")));
    }
    st->ids = *ids;
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::PhysicalDriveDeleteRequest req;
    for (uint32_t id : st->ids) req.add_pd_ids(id);
    req.set_replace(false);
    kxapi::PhysicalDriveDeleteReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::PhysicalDriveDelete, req, &rep)) return FailCommand(ctx, cmd, e);
    return report_ids(ctx, cmd, st->ids, failed_list(rep.failed_pds()), "SuccessfulPdIds", "FailedPdIds",
                      Json::object(), "Failed to delete some PDs.",
                      [](uint32_t id) { return fmt::format("PD{}", id); });
  };
  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    return CompleteRemaining(GetExistPDIDs(ctx), args, cur);
  };
  return c;
}

struct VdState {
  bool force = false;
  uint32_t dg_id = 0;
  std::vector<uint32_t> vd_ids;
};

std::unique_ptr<Command> new_vd_cmd() {
  auto st = std::make_shared<VdState>();
  auto c = NewCommand("virtual_drive", {"vd"}, "virtual_drive <DG_ID> <VD_ID>...", "Delete a virtual drive",
                      "Delete a virtual drive");
  c->state = st;
  c->example =
      "  # Delete VD0 in DG0\n"
      "    kovexctl delete virtual_drive 0 0\n"
      "\n"
      "  # Delete VD0,1,2 and 5 in DG0\n"
      "    kovexctl delete virtual_drive 0 0-2 5";
  c->flags.push_back(BoolFlag("force", 'f', &st->force, "Delete VD forcibly"));
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto dg = ParseSignedInt(args[0], 4);
    if (!dg) return FailCommand(ctx, cmd, SyntaxError("Specified DG ID incorrect format: {}", dg.error()));
    // A group above the server's range is refused here, before the VD IDs are even parsed.
    if (*dg > kMaxDGId) {
      return FailCommand(ctx, cmd, GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
    }
    st->dg_id = static_cast<uint32_t>(static_cast<int32_t>(*dg));
    // From the second argument on come IDs and ranges: 0 0-2 5 means VDs 0, 1, 2 and 5 of DG0. The
    // sort below turns that into 5, 2, 1, 0 for the request.
    auto vds = ParseRangedStr2Uint32(Args(args.begin() + 1, args.end()), kMaxVDId);
    if (!vds) return FailCommand(ctx, cmd, SyntaxError("Specified VD ID in incorrect format: {}", vds.error()));
    st->vd_ids = *vds;
    // Only a group's last virtual drive can go: the highest first.
    std::sort(st->vd_ids.begin(), st->vd_ids.end(), std::greater<>());
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(st->dg_id);
    for (uint32_t id : st->vd_ids) req.add_vd_ids(id);
    req.set_force(st->force);
    kxapi::VirtualDriveDeleteReply rep;
    if (Err e = Call(ctx, &KovexAPIClient::VirtualDriveDelete, req, &rep)) return FailCommand(ctx, cmd, e);
    Json result;
    result["DgId"] = st->dg_id;
    const uint32_t dg = st->dg_id;
    return report_ids(ctx, cmd, st->vd_ids, failed_list(rep.failed_vds()), "SuccessfulVdIds", "FailedVdIds",
                      result, "Failed to delete some VDs.",
                      [dg](uint32_t id) { return fmt::format("DG{}/VD{}", dg, id); });
  };
  c->complete = [](Ctx& ctx, Command&, const Args& args, const std::string& cur) {
    const std::vector<std::string> dgs = GetExistDGIDs(ctx);
    if (args.empty()) {
      Completion comp;
      comp.directive = kCompNoFile;
      comp.candidates = GetAllMatchedPrefix(dgs, cur);
      return comp;
    }
    // VDs can only be listed for a group that exists; for an unknown one no candidates are
    // offered.
    if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end()) {
      Completion none;
      none.directive = kCompNoSpace;
      return none;
    }
    auto dg = ParseUnsignedInt(args[0], 32);
    return CompleteRemaining(GetExistVDIDs(ctx, static_cast<uint32_t>(*dg)), Args(args.begin() + 1, args.end()),
                             cur);
  };
  return c;
}

// The request itself is the state: pre_run builds it in full and run only sends it.
struct ConfigState {
  kxapi::ConfigDeleteRequest req;
};

std::unique_ptr<Command> new_config_cmd() {
  auto st = std::make_shared<ConfigState>();
  auto c = NewCommand("config", {"conf"}, "config <config_name>", "Delete a global config",
                      "Delete a global config");
  c->state = st;
  c->example =
      "  # Delete a SED key\n"
      "    kovexctl delete config sed <GUID>\n"
      "  # Delete all SED key\n"
      "    kovexctl delete config sed all";
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    // Starts from an empty request, so that a type, GUID or flag from an earlier parse cannot stay
    // in it.
    st->req.Clear();
    // led takes no further argument, sed needs exactly one: a GUID or the word all.
    if (args[0] == "led") {
      if (auto m = ExactArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
      st->req.set_type(kxapi::CT_LED);
      return std::nullopt;
    }
    if (args[0] != "sed") return FailCommand(ctx, cmd, SyntaxError("Config not found: {}", args[0]));
    if (auto m = ExactArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    st->req.set_type(kxapi::CT_SED);
    kxapi::SedDeleteRequest* sed = st->req.mutable_sed_req();
    if (args[1] == "all") {
      // Prompts go to standard error: standard output keeps the envelope alone.
      ctx.err() << "Do you really want to delete all SED key?\n"
                << "Repeat " << kDeleteAllKeysWord << " to continue: ";
      // The prompt has no newline at its end, so it is flushed to be on screen before the read
      // waits.
      ctx.err().flush();
      std::string line;
      // At end of input the line stays empty, fails to match and deletes nothing.
      std::getline(*ctx.io.in, line);
      const size_t b = line.find_first_not_of("\r\n");
      const size_t e = line.find_last_not_of("\r\n");
      // Strips line-end characters at both ends, such as the carriage return that getline leaves
      // from a CRLF ending. A line with nothing else has no first position and becomes empty.
      // Blanks are kept, so the word followed by a space is refused.
      line = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
      if (line != kDeleteAllKeysWord) {
        return FailCommand(ctx, cmd, SyntaxError("Input text does not match {}", kDeleteAllKeysWord));
      }
      // The request for all keys carries this flag and no GUID; the one for a single key carries
      // the GUID and leaves the flags unset.
      sed->set_flags(1);
      return std::nullopt;
    }
    if (!IsValidGUID(args[1])) return FailCommand(ctx, cmd, SyntaxError("Invalid GUID: {}", args[1]));
    sed->set_guid(args[1]);
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    return CallAndReport(ctx, cmd, &KovexAPIClient::ConfigDelete, st->req);
  };
  return c;
}

struct EventState {
  std::string date;
  // -1 stands for not given, 0 keeps no entries.
  int32_t entries = -1;
  // Start of the given day in local time; 0 without a date.
  int64_t epoch = 0;
};

std::unique_ptr<Command> new_event_cmd() {
  auto st = std::make_shared<EventState>();
  auto c = NewCommand("event", {"ev"}, "event", "Delete event entries", "Delete event entries");
  c->state = st;
  c->example =
      "  # Keep the latest 1000 entries and delete all others.\n"
      "    kovexctl delete event -e 1000\n"
      "  # Delete the event entries order than 2022/05/20\n"
      "    kovexctl delete event -d 2022/05/20\n"
      "  # Delete all events\n"
      "    kovexctl delete event -e 0";
  c->flags.push_back(TextFlag("date", 'd', &st->date, "", "Delete event entries before the date."));
  c->flags.push_back(Int32Flag("entries", 'e', &st->entries, -1, "Keep the latest number of entries."));
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    // -1 passes here, as it is the flag's default; it is caught below if there is no date either.
    if (st->entries < -1) {
      return FailCommand(ctx, cmd, SyntaxError("Argument 'max_entries' cannot be negative"));
    }
    st->epoch = 0;
    if (!st->date.empty()) {
      // The same checks as the consistency-check dates: a month or day out of
      // range is refused rather than carried into the next month or year.
      auto d = ParseSlashDate(st->date);
      if (!d) return FailCommand(ctx, cmd, SyntaxError("{}", d.error()));
      if (!IsValidDate(d->year, d->month, d->day)) {
        return FailCommand(ctx, cmd, SyntaxError("Invalid date: {}", st->date));
      }
      st->epoch = LocalMidnight(d->year, d->month, d->day);
    } else if (st->entries == -1) {
      return FailCommand(ctx, cmd, SyntaxError("Requires at least {} argument(s)", 1));
    }
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::EventDeleteRequest req;
    // Both limits are sent as they are, so a date and a number of entries can be combined; the
    // unset one goes out as 0 or -1.
    req.set_epoch(st->epoch);
    req.set_entries(st->entries);
    return CallAndReport(ctx, cmd, &KovexAPIClient::EventDelete, req);
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewDeleteCmd() {
  auto c = NewCommand("delete", {"d", "del"}, "delete", "Delete KOVEX component", "Delete RAID component.");
  c->example =
      "  # Delete a physical drive.\n"
      "    kovexctl delete physical_drive <PD_ID>\n"
      "\n"
      "  # Delete a drive group.\n"
      "    kovexctl delete drive_group <DG_ID>\n"
      "\n"
      "  # Delete a virtual drive.\n"
      "    kovexctl delete virtual_drive <DG_ID> <VD_ID>...\n"
      "\n"
      "  # Delete LED config\n"
      "    kovexctl delete config led\n"
      "\n"
      "  # Delete Event\n"
      "    kovexctl delete event [flags]";
  c->persistent_pre_run = CommonCheck;
  c->add(new_dg_cmd());
  c->add(new_pd_cmd());
  c->add(new_vd_cmd());
  c->add(new_config_cmd());
  c->add(new_event_cmd());
  return c;
}

}  // namespace kovexctl
