// The machine restore config works on. Its device calls (windowslib.h) reach
// the platform's devices: on this build the simulated machine of the root
// folder, which the tool boots in its own process: the machine the root's
// server last ran on, as the root records it, with the drive images as they
// are (a machine whose drives do not match its images is refused, so nothing
// is created or resized). The machine keeps its drivers' bindings under the
// root, so a controller the tool moves stays moved for the next start of the
// server.
#pragma once

#include <memory>

#include "ctl/common/args.h"

namespace kovexctl {

struct Settings;

class RestoreMachine {
 public:
  virtual ~RestoreMachine() = default;
};

// Boots the root's machine; the error says why it cannot be ("no simulated
// machine under <root> ...", a drive whose image is missing or of another size).
Parsed<std::shared_ptr<RestoreMachine>> BootRestoreMachine(const Settings& settings);
// True while the root's machine runs in a server (its control socket answers).
bool RestoreMachineInUse(const Settings& settings);

}  // namespace kovexctl
