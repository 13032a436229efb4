/*
 * Builds the `set`, `start` and `stop` command trees for consistency checks and turns their words
 * into management requests. Each factory returns a parent command that owns one
 * `consistency_check` child. The child's pre_run checks the arguments, and its run fills a request
 * and hands it to CallAndReport with the client method to call. The run handlers index arguments
 * on the strength of those checks, so pre_run has to come first. For `start`, pre_run also leaves
 * its parsed values in a shared StartState that run reads.
 */
#include "ctl/cc/cc.h"

#include <utility>

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/common/dates.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"

namespace kovexctl {

namespace {

constexpr const char* kPoliciesHelp =
    "  Policies:\n"
    "\t- stop_on_error\n"
    "\t- auto_fix";

// One accepted schedule word with the mode sent for it. takes_date also fixes the argument count:
// 4 with a start date and hour, 2 without.
struct ModeWord {
  const char* word;
  kxapi::CCScheduleMode mode;
  bool takes_date;
};
constexpr ModeWord kModes[] = {
    {"off", kxapi::CCS_OFF, false},       {"continuously", kxapi::CCS_CONTINUOUSLY, false},
    {"hourly", kxapi::CCS_HOURLY, true},  {"daily", kxapi::CCS_DAILY, true},
    {"weekly", kxapi::CCS_WEEKLY, true},  {"monthly", kxapi::CCS_MONTHLY, true},
};

// stop_on_error or auto_fix, compared exactly.
bool policy_word(const std::string& w, kxapi::CCPolicy* p) {
  if (w == "stop_on_error") {
    *p = kxapi::CCP_STOP_ON_ERROR;
    return true;
  }
  if (w == "auto_fix") {
    *p = kxapi::CCP_AUTO_FIX;
    return true;
  }
  // *p is left as it was for an unknown word, so callers must test the result before using it.
  return false;
}

// The arguments of `set consistency_check schedule_mode`: the mode and, for
// the periodic modes, the local start date and hour.
Err parse_scheduled_mode(const Args& args, kxapi::CCScheduleMode* mode, uint64_t* base) {
  // args[0] is the setting's name and args[1] the mode. Reading args[1] unchecked relies on
  // pre_run having required at least two arguments.
  const ModeWord* m = nullptr;
  for (const ModeWord& w : kModes) {
    if (args[1] == w.word) m = &w;
  }
  if (!m) return SyntaxError("Unknown schedule_mode value: {}", args[1]);
  *mode = m->mode;
  *base = 0;
  // The count is exact in both cases, so `off 2022/05/05 12` is refused instead of having its date
  // silently dropped. Modes without a date send a base of 0.
  if (!m->takes_date) {
    if (args.size() != 2) return SyntaxError("Need exactly 2 arguments");
    return std::nullopt;
  }
  if (args.size() != 4) return SyntaxError("Need exactly 4 arguments");
  auto date = ParseSlashDate(args[2]);
  if (!date) return SyntaxError("{}", date.error());
  // Parsed as signed so that -1 reaches the range check and gets the same message as 24. For
  // `daily 2022/05/05 12` the hour is 12, and the base becomes the epoch of that local day at that
  // hour.
  auto hour = ParseSignedInt(args[3], 32);
  if (!hour || *hour < 0 || *hour > 23) return SyntaxError("Invalid hour: {}", args[3]);
  // A day past the month's end would roll over into the next month.
  if (!IsValidDate(date->year, date->month, date->day)) return SyntaxError("Invalid date: {}", args[2]);
  *base = static_cast<uint64_t>(
      LocalMidnight(date->year, date->month, date->day, static_cast<int>(*hour)));
  return std::nullopt;
}

// Dispatches on the setting's name. Every branch returns, either through FailCommand before
// anything is sent or with the result of its one request.
Err set_cc_run(Ctx& ctx, Command& cmd, const Args& args) {
  const std::string& what = args[0];
  if (what == "schedule_mode") {
    kxapi::CCSetScheduleModeRequest req;
    kxapi::CCScheduleMode mode = kxapi::CCS_OFF;
    uint64_t base = 0;
    // Err holds a value only on failure, so this branch is the failing one; on success mode and
    // base are both set.
    if (Err e = parse_scheduled_mode(args, &mode, &base)) return FailCommand(ctx, cmd, e);
    req.set_mode(mode);
    req.set_base_epoch(base);
    return CallAndReport(ctx, cmd, &KovexAPIClient::CCSetScheduleMode, req);
  }
  if (what == "policy") {
    if (args.size() != 2) return FailCommand(ctx, cmd, SyntaxError("Need exactly 2 arguments"));
    kxapi::CCPolicy policy = kxapi::CCP_NONE;
    if (!policy_word(args[1], &policy)) {
      return FailCommand(ctx, cmd, SyntaxError("Unknown consistency check policy: {}", args[1]));
    }
    kxapi::CCSetPolicyRequest req;
    req.set_policy(policy);
    return CallAndReport(ctx, cmd, &KovexAPIClient::CCSetPolicy, req);
  }
  if (what == "excluded_dgs") {
    kxapi::CCSetExcludedDGsRequest req;
    // `none` counts only as the sole argument and sends a request with an empty list. In `none 1`
    // it is passed to the ID parser like any other word.
    if (!(args.size() == 2 && args[1] == "none")) {
      // Skips the setting's name; the remaining words are expanded to group IDs bounded by 0 and
      // kMaxDGId.
      auto ids = ExpandRangeIdListArgs(Args(args.begin() + 1, args.end()), 0, kMaxDGId);
      if (!ids) return FailCommand(ctx, cmd, PlainErr(ids.error()));
      for (uint32_t id : *ids) req.add_dg_ids(id);
    }
    return CallAndReport(ctx, cmd, &KovexAPIClient::CCSetExcludedDGs, req);
  }
  return FailCommand(ctx, cmd, SyntaxError("Unknown consistency check config: {}", what));
}

// Offers candidates for the first argument only. Once one is present the list stays empty, and
// kCompNoFile is set in both cases.
Completion offer_first(const std::vector<std::string>& words, const Args& args, const std::string& cur) {
  Completion comp;
  comp.directive = kCompNoFile;
  if (args.empty()) comp.candidates = GetAllMatchedPrefix(words, cur);
  return comp;
}

// Carries values from flag parsing and pre_run to run: policy is the raw flag text, parsed its
// checked form.
struct StartState {
  std::string policy;
  std::vector<uint32_t> dg_ids;
  kxapi::CCPolicy parsed = kxapi::CCP_NONE;
};

}  // namespace

std::unique_ptr<Command> NewSetCmd() {
  auto c = NewCommand("set", {}, "set", "Set the config value of a component",
                      "Set the config value of a component.");
  c->example =
      "\n  # Set the schedule_mode of consistency check to daily starting from 2022/05/05 12:00\n"
      "    kovexctl set consistency_check schedule_mode daily 2022/05/05 12";
  c->persistent_pre_run = CommonCheck;
  auto cc = NewCommand("consistency_check", {"cc"}, "consistency_check <schedule_mode|policy|excluded_dgs>",
                       "Set consistency check config value", "Set consistency check config value");
  cc->example = std::string(
                    "  # Set the schedule_mode of consistency check to daily starting from yyyy/mm/dd hh\n"
                    "    kovexctl set consistency_check schedule_mode daily 2022/05/01 13\n"
                    "\n"
                    "  # Set the policy of consistency check to stop_on_error\n"
                    "    kovexctl set consistency_check policy stop_on_error\n"
                    "\n"
                    "  # Excluded DG0, DG1 from consistency check\n"
                    "    kovexctl set consistency_check excluded_dgs 0 1\n"
                    "\n"
                    "  Schedule Modes:\n"
                    "\t- off\n"
                    "\t- continuously\n"
                    "\t- hourly\n"
                    "\t- daily\n"
                    "\t- weekly\n"
                    "\t- monthly\n"
                    "\n") +
                kPoliciesHelp;
  // The least any setting needs is its name and one value; the stricter counts depend on the
  // setting and are checked in run.
  cc->pre_run = [](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = MinArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    return std::nullopt;
  };
  cc->run = set_cc_run;
  cc->complete = [](Ctx&, Command&, const Args& args, const std::string& cur) {
    return offer_first({"schedule_mode", "policy", "excluded_dgs"}, args, cur);
  };
  c->add(std::move(cc));
  return c;
}

std::unique_ptr<Command> NewStartCmd() {
  auto c = NewCommand("start", {}, "start", "Start a task of a component", "Start a task of a component.");
  c->example =
      "\n  # Start a manual consistency check\n"
      "    kovexctl start consistency_check manual_task";
  c->persistent_pre_run = CommonCheck;
  // Shared because the flag keeps a raw pointer into it and both lambdas use it after this
  // function has returned. The command and the lambdas each hold a reference, which keeps that
  // pointer valid.
  auto st = std::make_shared<StartState>();
  auto cc = NewCommand("consistency_check", {"cc"}, "consistency_check manual_task",
                       "Start consistency check manually", "Start consistency check manually");
  cc->state = st;
  cc->example = std::string(
                    "  # Start CC on DGs 2,3 with policy auto_fix\n"
                    "    kovexctl start consistency_check manual_task -p auto_fix 2 3\n"
                    "\n") +
                kPoliciesHelp;
  cc->flags.push_back(TextFlag("policy", 'p', &st->policy, "", "Specify CC policy"));
  cc->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (args.empty()) return FailCommand(ctx, cmd, SyntaxError("Requires at least {} argument(s)", 1));
    if (args[0] != "manual_task") return FailCommand(ctx, cmd, SyntaxError("only manual_task supported"));
    // Words after `manual_task` are group IDs: `manual_task -p auto_fix 2 3` leaves 2 and 3 here.
    // With no words after it, the parser is given an empty list.
    auto ids = ExpandRangeIdListArgs(Args(args.begin() + 1, args.end()), 0, kMaxDGId);
    if (!ids) return FailCommand(ctx, cmd, SyntaxError("Invalid DG IDs: {}", ids.error()));
    st->dg_ids = *ids;
    // Without -p the policy text is empty and CCP_NONE is what gets sent. A non-empty word must
    // match exactly, or the command fails before run.
    st->parsed = kxapi::CCP_NONE;
    if (!st->policy.empty() && !policy_word(st->policy, &st->parsed)) {
      return FailCommand(ctx, cmd, SyntaxError("Unknown consistency check policy: {}", st->policy));
    }
    return std::nullopt;
  };
  // Ignores its arguments, since pre_run has already put the checked IDs and policy in st.
  cc->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::CCStartManualTaskRequest req;
    for (uint32_t id : st->dg_ids) req.add_dg_ids(id);
    req.set_policy(st->parsed);
    return CallAndReport(ctx, cmd, &KovexAPIClient::CCStartManualTask, req);
  };
  cc->complete = [](Ctx&, Command&, const Args& args, const std::string& cur) {
    return offer_first({"manual_task"}, args, cur);
  };
  c->add(std::move(cc));
  return c;
}

std::unique_ptr<Command> NewStopCmd() {
  auto c = NewCommand("stop", {}, "stop", "Stop the current task of a component",
                      "Stop the current task of a component.");
  c->example =
      "\n  # Stop the current consistency check task\n"
      "    kovexctl stop consistency_check current_task";
  c->persistent_pre_run = CommonCheck;
  auto cc = NewCommand("consistency_check", {"cc"}, "consistency_check current_task",
                       "Stop current consistency check task", "Stop current consistency check task");
  cc->example =
      "  # Stop current CC task\n"
      "     kovexctl stop consistency_check current_task";
  // Exactly one argument is required before args[0] is read. The word only confirms the target;
  // run sends an empty message that names no task.
  cc->pre_run = [](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    if (auto m = ExactArgs(args, 1); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    if (args[0] != "current_task") {
      return FailCommand(ctx, cmd, SyntaxError("Unknown task: {} (only current_task can be stopped)", args[0]));
    }
    return std::nullopt;
  };
  cc->run = [](Ctx& ctx, Command& cmd, const Args&) -> Err {
    return CallAndReport(ctx, cmd, &KovexAPIClient::CCStopCurrentTask, kxapi::Void());
  };
  c->add(std::move(cc));
  return c;
}

}  // namespace kovexctl
