/*
 * Fills the settings from the environment and sets up the state of one run; an empty KOVEX_ROOT
 * counts as unset.
 */
#include "ctl/cli/context.h"

#include <cstdlib>

#include "ctl/kxapi/client.h"
#include "ctl/kxlog/kxlog.h"
#include "ctl/mdutil/mdutil.h"

#ifndef KOVEXCTL_BUILD_MODE
#define KOVEXCTL_BUILD_MODE "release"
#endif

namespace kovexctl {

Settings Settings::FromEnvironment() {
  Settings s;
  const char* root = std::getenv("KOVEX_ROOT");
  s.root = root && *root ? std::filesystem::path(root) : std::filesystem::path("/var/lib/kovex");
  s.list_processes = ListProcessNames;
  s.list_server_roots = ListProcessRoots;
  s.build_mode = KOVEXCTL_BUILD_MODE;
  if (const char* m = std::getenv("KOVEX_MACHINE")) s.machine_file = m;
  return s;
}

// md is made from the settings member, as settings_in is moved from by then; settings must stay
// declared before md.
Ctx::Ctx(Io io_in, Settings settings_in, std::vector<std::string> argv_in)
    : io(io_in),
      settings(std::move(settings_in)),
      argv(std::move(argv_in)),
      api(std::make_unique<ApiConnection>()),
      md(NewSystemMdSource(settings)) {}

// Defined here because unique_ptr needs complete types to destroy its objects.
Ctx::~Ctx() = default;

}  // namespace kovexctl
