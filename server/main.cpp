// kovex_server: the management service. The simulated machine comes up first,
// then the standard output goes to its log, then the process entry runs.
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

// Service KovexAPI is served by the request handlers, for now over their own
// STAND-IN core (never ready: guarded calls answer 14) until they are built
// on KovexService; KovexAPIV2 as the core registers it.
class ServerParts final : public KovexServerAssembly {
 public:
  void register_services(grpc::ServerBuilder& builder, ServiceCore&, grpc::Service* v2) override {
    api_ = std::make_unique<KovexRequestHandlers>(std::make_shared<KovexService>(nullptr, config_));
    builder.RegisterService(api_.get());
    if (v2) builder.RegisterService(v2);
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
