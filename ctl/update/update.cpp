#include "ctl/update/update.h"

#include "ctl/cli/stub.h"

namespace kovexctl {

std::unique_ptr<Command> NewUpdateCmd() {
  return NewStubFamily({
      "update",
      {"u", "up"},
      "Update system config",
      "Update system config",
      true,
      {
          {"mount_dependency", {}, "mount_dependency",
           "Update mount dependency systemd config files", {}},
      },
  });
}

}  // namespace kovexctl
