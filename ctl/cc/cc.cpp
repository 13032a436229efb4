#include "ctl/cc/cc.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewSetCmd() {
  return NewStubFamily({
      "set",
      {},
      "Set the config value of a component",
      "Set the config value of a component.",
      true,
      {
          {"consistency_check", {"cc"}, "consistency_check <schedule_mode|policy|excluded_dgs>",
           "Set consistency check config value", {}},
      },
  });
}

std::unique_ptr<Command> NewStartCmd() {
  using K = Flag::Kind;
  return NewStubFamily({
      "start",
      {},
      "Start a task of a component",
      "Start a task of a component.",
      true,
      {
          {"consistency_check", {"cc"}, "consistency_check manual_task",
           "Start consistency check manually",
           {{"policy", 'p', K::Text, "", "Specify CC policy"}}},
      },
  });
}

std::unique_ptr<Command> NewStopCmd() {
  return NewStubFamily({
      "stop",
      {},
      "Stop the current task of a component",
      "Stop the current task of a component.",
      true,
      {
          {"consistency_check", {"cc"}, "consistency_check current_task",
           "Stop current consistency check task", {}},
      },
  });
}

}  // namespace kovexctl
