// The real neighbours behind the core's interfaces: server/gpu, the LED
// manager, and the consistency-check stand-in until its manager lands.
#include <spdlog/spdlog.h>

#include "platform/cuda/cuda_api.h"
#include "platform/nvml/nvml_decls.h"
#include "server/gpu/gpu_diag.h"
#include "server/host/core_led_bridge.h"
#include "server/host/core_links.h"
#include "server/host/core_standins.h"

// ---- server/gpu ----------------------------------------------------------------------------

KovexGpuEngine::~KovexGpuEngine() {
  if (nvml_ready_) nvmlShutdown();
}

int KovexGpuEngine::select_gpu_ordinal() {
  std::call_once(nvml_once_, [this] {
    nvml_ready_ = nvmlInit() == NVML_SUCCESS;
    if (!nvml_ready_) spdlog::error("Failed to initialize NVML");
  });
  if (!nvml_ready_) return -1;
  // The kernels are built for compute capability 8.9 only: the first such GPU.
  for (int ordinal = 0; ordinal < 64; ++ordinal) {
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) break;
    if (prop.major == 8 && prop.minor == 9) return ordinal;
  }
  spdlog::error("No GPU of compute capability 8.9 found");
  return -1;
}

bool KovexGpuEngine::ensure_tcc_mode(int ordinal, bool* reboot_needed) {
  return ::ensure_tcc_mode(ordinal, reboot_needed);
}

std::shared_ptr<GPUDevice> KovexGpuEngine::create_device(std::shared_ptr<KovexHandle> kernel, int ordinal) {
  return GPUDevice::create(std::move(kernel), ordinal);
}

std::shared_ptr<DMASpace> KovexGpuEngine::create_dma_space(std::shared_ptr<KovexHandle> kernel,
                                                           std::shared_ptr<GPUDevice> gpu) {
  return DMASpace::create(std::move(kernel), std::move(gpu));
}

int KovexGpuEngine::init_gpu_device_resources(DMASpace& dma) {
  return ::init_gpu_device_resources(dma.dma_pool(), dma.addr_offs(), dma.bar1_values());
}

void KovexGpuEngine::free_gpu_paddr_tbls() { ::free_gpu_paddr_tbls(); }

GpuGeneration KovexGpuEngine::launch_gpu_kernel(GPUDevice& gpu, std::unique_lock<std::mutex>& lock,
                                                std::condition_variable& wake, std::condition_variable& ack,
                                                GpuKickState& kick, const DMAAddr& ipc_addr, uint32_t cpunr,
                                                uint32_t queue_arg, const std::set<int>& dirty) {
  return ::launch_gpu_kernel(gpu, lock, wake, ack, kick, ipc_addr, static_cast<int>(cpunr),
                             static_cast<int>(queue_arg), dirty);
}

void KovexGpuEngine::get_gpu_assert_info() { ::get_gpu_assert_info(); }

size_t KovexGpuEngine::gpu_diag_size() const { return kGpuDiagDumpBytes; }

int KovexGpuEngine::dump_gpu_diag(uint8_t* buffer, size_t size) { return ::dump_gpu_diag(buffer, size); }

// ---- the LED manager -------------------------------------------------------------------------

namespace {

class LedAdapter final : public CoreLedManager {
 public:
  explicit LedAdapter(std::shared_ptr<KovexLedManager> m) : m_(std::move(m)) {}
  void probe_led_bdf(uint64_t slot_address, int32_t slot) override {
    kovex::host_led::probe_led_bdf(*m_, slot_address, slot);
  }
  int get_led_slot(uint64_t slot_address, int32_t* slot) override {
    return kovex::host_led::get_led_slot(*m_, slot_address, slot);
  }
  void update_pd_led(const LedTarget& t) override { kovex::host_led::update_pd_led(*m_, t); }
  void locate_pd_led(const LedTarget& t) override { kovex::host_led::locate_pd_led(*m_, t); }
  void remove_pd_led(const LedTarget& t) override { kovex::host_led::remove_pd_led(*m_, t); }
  int read_led_config(kxapi::LedConfig& conf) override { return kovex::host_led::read_led_config(*m_, conf); }
  void set_led_config(const kxapi::LedConfig& conf) override { kovex::host_led::set_led_config(*m_, conf); }
  void set_pd_led_pattern(const LedTarget& t, kxapi::LedPattern p) override {
    kovex::host_led::set_pd_led_pattern(*m_, t, p);
  }

 private:
  std::shared_ptr<KovexLedManager> m_;
};

}  // namespace

std::shared_ptr<CoreLedManager> kovex_led_manager(std::shared_ptr<KovexHandle> kernel) {
  auto m = kovex::host_led::instance(std::move(kernel));
  if (!m) return nullptr;
  return std::make_shared<LedAdapter>(std::move(m));
}

KovexServiceLinks default_service_links() {
  KovexServiceLinks links;
  links.gpu_engine = std::make_shared<KovexGpuEngine>();
  links.led_manager = kovex_led_manager;
  links.cc_manager = []() -> std::shared_ptr<CoreCCManager> { return StandinCCManager::instance(); };
  return links;
}
