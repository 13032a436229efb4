#include "ctl/cli/context.h"
#include "ctl/restore/machine.h"
#include "platform/machine/control_socket.h"
#include "platform/machine/machine.h"

namespace kovexctl {

namespace {

class SimulatedMachine final : public RestoreMachine {
 public:
  explicit SimulatedMachine(std::shared_ptr<kxsim::Machine> m) : machine_(std::move(m)) {}

 private:
  std::shared_ptr<kxsim::Machine> machine_;
};

}  // namespace

Parsed<std::shared_ptr<RestoreMachine>> BootRestoreMachine(const Settings& settings) {
  using R = Parsed<std::shared_ptr<RestoreMachine>>;
  std::string err;
  // The machine the root's server ran on, whatever KOVEX_MACHINE says now:
  // another one would not have these drives.
  std::optional<kxsim::MachineSpec> plan = kxsim::recorded_machine(settings.root.string(), &err);
  if (!plan) return R::Fail(err);
  kxsim::Machine::Options opts;
  opts.serve_control_socket = false;  // the server's machine serves it; this one is the tool's
  opts.keep_images = true;            // the drives are read, never made or resized
  auto m = kxsim::Machine::boot(*plan, settings.root.string(), &err, opts);
  if (!m) return R::Fail(err);
  return std::shared_ptr<RestoreMachine>(std::make_shared<SimulatedMachine>(std::move(m)));
}

bool RestoreMachineInUse(const Settings& settings) {
  return kxsim::control_socket_answers(settings.machine_socket().string());
}

}  // namespace kovexctl
