#include "ctl/icreate/icreate.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewICreateCmd() {
  using K = Flag::Kind;
  return NewStubFamily({
      "icreate",
      {"ic", "icre", "icrt"},
      "Create a RAID component in interactive mode",
      "Create a RAID component in interactive mode.",
      true,
      {
          {"physical_drive", {"pd"}, "physical_drive", "Create physical drives with interactive mode",
           {{"dblfwd", 'f', K::Bool, "", "Door Bell Forwarding"},
            {"numa-node", 'n', K::Int32, "-1", "Filter available NVMe drives by NUMA node"}}},
          {"drive_group", {"dg"}, "drive_group", "Create a drive group with interactive mode", {}},
          {"virtual_drive", {"vd"}, "virtual_drive", "Create a virtual drive with interactive mode", {}},
      },
  });
}

}  // namespace kovexctl
