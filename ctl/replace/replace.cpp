#include "ctl/replace/replace.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewReplaceCmd() {
  return NewStubFamily({
      "replace",
      {"rep"},
      "Replace a RAID component",
      "Replace RAID component.",
      true,
      {
          {"physical_drive", {"pd"}, "physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>",
           "Replace a physical drive", {}},
      },
  });
}

}  // namespace kovexctl
