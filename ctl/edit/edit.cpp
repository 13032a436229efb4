#include "ctl/edit/edit.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewEditCmd() {
  return NewStubFamily({
      "edit",
      {"e"},
      "Edit a KOVEX component settings",
      "Edit a KOVEX component setting.",
      true,
      {
          {"config", {"conf"}, "config <config_name> <value>", "Edit a global config", {}},
          {"drive_group", {"dg"}, "drive_group <DG_ID> <Attribute> <Value>",
           "Edit drive group setting", {}},
          {"physical_drive", {"pd"}, "physical_drive <PD_ID> <Attribute> <Value>",
           "Edit physical drive setting", {}},
      },
  });
}

}  // namespace kovexctl
