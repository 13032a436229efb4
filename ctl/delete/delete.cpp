#include "ctl/delete/delete.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewDeleteCmd() {
  using K = Flag::Kind;
  return NewStubFamily({
      "delete",
      {"d", "del"},
      "Delete KOVEX component",
      "Delete RAID component.",
      true,
      {
          {"drive_group", {"dg"}, "drive_group <DG_ID>...", "Delete a drive group", {}},
          {"physical_drive", {"pd"}, "physical_drive <PD_ID>...", "Delete a physical drive", {}},
          {"virtual_drive", {"vd"}, "virtual_drive <DG_ID> <VD_ID>...", "Delete a virtual drive",
           {{"force", 'f', K::Bool, "", "Delete VD forcibly"}}},
          {"config", {"conf"}, "config <config_name>", "Delete a global config", {}},
          {"event", {"ev"}, "event", "Delete event entries",
           {{"date", 'd', K::Text, "", "Delete event entries before the date."},
            {"entries", 'e', K::Int32, "-1", "Keep the latest number of entries."}}},
      },
  });
}

}  // namespace kovexctl
