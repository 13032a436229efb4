/*
 * Builds the command that swaps a physical drive for a new device. The pre-run step checks both
 * arguments and fills a shared state object; the run step turns that state into one server request
 * and reports the outcome, so it relies on pre-run having succeeded.
 */
#include "ctl/replace/replace.h"

#include "ctl/cli/context.h"
#include "ctl/common/args.h"
#include "ctl/kxapi/client.h"
#include "ctl/kxoutput/output.h"
#include "ctl/kxutils/gate.h"

namespace kovexctl {

namespace {

// The beginnings a new device's name may have, in the order messages list them.
const std::vector<std::string> kNewDevicePrefixes = {"/dev/nvme", "/dev/sd", "kovex.blk:", "t10.",
                                                     "naa.",      "nqn.",    "uuid.",      "eui."};

// Written by pre_run and read by run; both lambdas share ownership, so it lives at least as long
// as they do.
struct ReplaceState {
  int32_t old_pd = 0;
  std::string new_dev;
};

std::unique_ptr<Command> new_pd_cmd() {
  auto st = std::make_shared<ReplaceState>();
  auto c = NewCommand("physical_drive", {"pd"}, "physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>",
                      "Replace a physical drive", "Replace a physical drive");
  c->state = st;
  c->example =
      "  # Replace PD0 with /dev/nvme1\n"
      "    kovexctl replace physical_drive 0 /dev/nvme1\n";
  c->pre_run = [st](Ctx& ctx, Command& cmd, const Args& args) -> Err {
    // The argument count is checked first because args[0] and args[1] are read below without a
    // test of their own.
    if (auto m = ExactArgs(args, 2); !m.empty()) return FailCommand(ctx, cmd, SyntaxError("{}", m));
    auto id = ParseSignedInt(args[0], 32);
    if (!id) return FailCommand(ctx, cmd, SyntaxError("Specified incorrect PD ID format: {}", id.error()));
    if (auto m = CheckValidPrefix(kNewDevicePrefixes, {args[1]}); !m.empty()) {
      return FailCommand(ctx, cmd, SyntaxError("{}", m));
    }
    // Stored after all checks have passed, so a refused command leaves the state untouched. The
    // parse was limited to 32 bits, which the cast relies on.
    st->old_pd = static_cast<int32_t>(*id);
    st->new_dev = args[1];
    return std::nullopt;
  };
  c->run = [st](Ctx& ctx, Command& cmd, const Args&) -> Err {
    kxapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(st->old_pd);
    req.set_new_dev_id(st->new_dev);  // as typed: the server resolves it
    return CallAndReport(ctx, cmd, &KovexAPIClient::PhysicalDriveReplace, req);
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> NewReplaceCmd() {
  auto c = NewCommand("replace", {"rep"}, "replace", "Replace a RAID component", "Replace RAID component.");
  c->example =
      "  # Replace a physical drive.\n"
      "    kovexctl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>\n";
  c->persistent_pre_run = CommonCheck;
  c->add(new_pd_cmd());
  return c;
}

}  // namespace kovexctl
