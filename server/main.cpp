// kovex_server: the management service. The standard output goes to its log,
// then the process entry runs; the simulated machine comes up as the run
// function starts.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win/win32.h"
#include "server/handlers/kovex_handlers.h"
#include "server/host/kovex_assembly.h"
#include "server/host/process_entry.h"
#include "server/host/run_server.h"

namespace {

// Service KovexAPI is served by the request handlers over the server core;
// KovexAPIV2 as the core's assembly registers it.
class ServerParts final : public KovexServerAssembly {
 public:
  void register_services(grpc::ServerBuilder& builder, ServiceCore& core, grpc::Service* v2) override {
    if (auto svc = this->core()) {
      api_ = std::make_unique<KovexRequestHandlers>(std::move(svc));
      builder.RegisterService(api_.get());
    }
    KovexServerAssembly::register_services(builder, core, v2);
  }
  // The handlers hold the core: they go with the RPC server, before the core stops.
  void after_rpc_shutdown() override { api_.reset(); }
  // The simulated machine stands where the Windows host would. It comes up
  // only for a run (not for -v, install or uninstall), and never over a
  // machine still running on the same root. A bad machine file is logged
  // there, and the server then finds no devices.
  bool start_platform() override {
    bool in_use = false;
    if (kxsim::boot_machine_from_env(&in_use) || !in_use) return true;
    spdlog::error("Failed to start: the simulated machine of this root is in use by another server");
    return false;
  }

 private:
  std::unique_ptr<KovexRequestHandlers> api_;
};

}  // namespace

int main(int argc, char** argv) {
  redirect_stdout_to_log();
  set_server_assembly(std::make_unique<ServerParts>());

  std::vector<std::u16string> wide;
  for (int i = 0; i < argc; ++i) {
    int n = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
    std::u16string w(n > 0 ? n : 1, u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, w.data(), n);
    w.resize(w.size() - 1);  // the terminator
    wide.push_back(std::move(w));
  }
  std::vector<WCHAR*> wargv;
  for (auto& w : wide) wargv.push_back(w.data());
  wargv.push_back(nullptr);
  int status = wmain(argc, wargv.data());
  // Down before the seam's own statics go at exit.
  kxsim::shutdown_machine();
  return status;
}
