// kovex_server: the management service. The simulated machine comes up first,
// then the standard output goes to its log, then the process entry runs.
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win/win32.h"
#include "server/handlers/kovex_handlers.h"
#include "server/host/process_entry.h"
#include "server/host/run_server.h"
#include "server/host/standin_core.h"

namespace {

// What the host cannot make itself: the live configuration, the notifier, the
// core, the resource-change service and the RPC bindings. STAND-IN parts until
// KovexConfig, ResourceUpdateNotifier, KovexService, KovexAPIV2Service and the
// KovexAPI binding land; the OS-layer parts are the assembly's defaults.
class ServerParts final : public ServerAssembly {
 public:
  bool load_config() override { return true; }
  std::vector<std::string> configured_pd_guids() override { return {}; }
  void create_notifier() override {}
  std::shared_ptr<ServiceCore> create_service(std::shared_ptr<KovexHandle>, uint32_t) override {
    return std::make_shared<StandinServiceCore>();
  }
  std::unique_ptr<grpc::Service> create_v2_service(std::shared_ptr<ServiceCore>) override { return nullptr; }
  void register_services(grpc::ServerBuilder& builder, ServiceCore&, grpc::Service* v2) override {
    // Service KovexAPI: the request handlers, here over an empty core
    // (STAND-IN until KovexService is the core created above).
    api_ = std::make_unique<KovexRequestHandlers>(std::make_shared<KovexService>(nullptr, nullptr));
    builder.RegisterService(api_.get());
  }

 private:
  std::unique_ptr<KovexRequestHandlers> api_;  // outlives the RPC server
};

}  // namespace

int main(int argc, char** argv) {
  // The simulated machine stands where the Windows host would; a bad machine
  // file is logged there, and the server then finds no devices.
  kxsim::boot_machine_from_env();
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
