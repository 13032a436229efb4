// The real neighbours behind the core's interfaces: server/gpu, the LED
// manager and the consistency-check manager.
#include <spdlog/spdlog.h>

#include "platform/cuda/cuda_api.h"
#include "platform/nvml/nvml_decls.h"
#include "server/drive/cpu_platform.h"
#include "server/gpu/gpu_diag.h"
#include "server/host/core_links.h"
#include "server/led/led_config.h"

// ---- server/gpu ----------------------------------------------------------------------------

KovexGpuEngine::~KovexGpuEngine() {
  // Shuts NVML down only if this engine's own initialization succeeded, so the two calls stay
  // paired. An engine that was never asked for a GPU has nothing to close.
  if (nvml_ready_) nvmlShutdown();
}

int KovexGpuEngine::select_gpu_ordinal() {
  // NVML is initialized on the first call and once per engine. A failure is remembered too: later
  // calls return -1 without another attempt.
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
  // The leading :: picks the free function of the same name. Without it the method would call
  // itself without end. The other forwarding methods named like their free function use the same
  // form.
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
  // The free function takes the parts of the DMA space one by one, so they are unpacked here; dma
  // must outlive the call, as it is only borrowed.
  return ::init_gpu_device_resources(dma.dma_pool(), dma.addr_offs(), dma.bar1_values());
}

void KovexGpuEngine::free_gpu_paddr_tbls() { ::free_gpu_paddr_tbls(); }

GpuGeneration KovexGpuEngine::launch_gpu_kernel(GPUDevice& gpu, std::unique_lock<std::mutex>& lock,
                                                std::condition_variable& wake, std::condition_variable& ack,
                                                GpuKickState& kick, const DMAAddr& ipc_addr, uint32_t cpunr,
                                                uint32_t queue_arg, const std::set<int>& dirty) {
  // The lock, both condition variables and the kick state go through by reference and stay the
  // caller's. The CPU number and the queue argument change from unsigned to int, so they must fit
  // the signed range.
  return ::launch_gpu_kernel(gpu, lock, wake, ack, kick, ipc_addr, static_cast<int>(cpunr),
                             static_cast<int>(queue_arg), dirty);
}

void KovexGpuEngine::get_gpu_assert_info() { ::get_gpu_assert_info(); }

// Gives a caller the size for the buffer it hands to dump_gpu_diag().
size_t KovexGpuEngine::gpu_diag_size() const { return kGpuDiagDumpBytes; }

int KovexGpuEngine::dump_gpu_diag(uint8_t* buffer, size_t size) { return ::dump_gpu_diag(buffer, size); }

// ---- the LED manager -------------------------------------------------------------------------

namespace {

// Presents the LED manager through the core's interface by plain forwarding and keeps no state but
// the shared pointer. Each method dereferences m_ without a test, so the adapter must be built
// with a non-null manager; kovex_led_manager() sees to that.
class LedAdapter final : public CoreLedManager {
 public:
  explicit LedAdapter(std::shared_ptr<KovexLedManager> m) : m_(std::move(m)) {}
  void probe_led_bdf(uint64_t slot_address, int32_t slot) override { m_->probe_led_bdf(slot_address, slot); }
  int get_led_slot(uint64_t slot_address, int32_t* slot) override { return m_->get_led_slot(slot_address, slot); }
  void update_pd_led(const LedTarget& t) override { m_->update_pd_led(t); }
  void locate_pd_led(const LedTarget& t) override { m_->locate_pd_led(t); }
  void remove_pd_led(const LedTarget& t) override { m_->remove_pd_led(t); }
  int read_led_config(kxapi::LedConfig& conf) override { return m_->read_led_config(conf); }
  void set_led_config(const kxapi::LedConfig& conf) override { m_->set_led_config(conf); }
  void clear_led_config() override { m_->clear_led_config(); }
  bool is_configured() const override { return m_->is_configured(); }
  void set_pd_led_pattern(const LedTarget& t, kxapi::LedPattern p) override { m_->set_pd_led_pattern(t, p); }

 private:
  std::shared_ptr<KovexLedManager> m_;
};

// ---- the consistency-check manager -----------------------------------------------------------

class CCAdapter final : public CoreCCManager {
 public:
  // The pointer must not be null, which kovex_cc_manager() checks before building the adapter. The
  // core's interface carries modes and policies as plain uint32_t, so this class converts them to
  // and from the kxapi enums.
  explicit CCAdapter(std::shared_ptr<CCManager> m) : m_(std::move(m)) {}
  std::optional<RunningCCCheck> running_check() override { return m_->running_check(); }
  void clear_dg_cc_error(uint32_t dg_id) override { m_->clear_dg_cc_error(dg_id); }
  bool schedule_tick(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu) override {
    return m_->schedule_tick(dgs, ipc, gpu);
  }
  void save_task() override { m_->save_task(); }
  bool has_dg_cc_error(uint32_t dg_id) const override { return m_->has_dg_cc_error(dg_id); }
  int64_t next_schedule_epoch() const override { return m_->next_schedule_epoch(); }
  uint32_t schedule_mode() const override { return static_cast<uint32_t>(m_->schedule_mode()); }
  uint64_t base_epoch() const override { return m_->base_epoch(); }
  uint32_t policy() const override { return static_cast<uint32_t>(m_->policy()); }
  std::set<uint32_t> excluded_dgs() const override { return m_->excluded_dgs(); }
  kxapi::CCTask cur_task() const override { return m_->cur_task(); }
  void set_schedule_mode(uint32_t mode, uint64_t base) override {
    // The cast keeps the number as it is, so the core's mode numbers have to be those of
    // CCScheduleMode. The policy casts below follow the same rule.
    m_->set_schedule_mode(static_cast<kxapi::CCScheduleMode>(mode), base);
  }
  void set_policy(uint32_t policy) override { m_->set_policy(static_cast<kxapi::CCPolicy>(policy)); }
  void set_excluded_dgs(const std::set<uint32_t>& dg_ids) override { m_->set_excluded_dgs(dg_ids); }
  int start_manual_task(const std::set<uint32_t>& dg_ids, uint32_t policy, const DriveGroupMap& dgs) override {
    return m_->start_manual_task(dg_ids, static_cast<kxapi::CCPolicy>(policy), dgs);
  }
  int stop_current_task() override { return m_->stop_current_task(); }

 private:
  std::shared_ptr<CCManager> m_;
};

}  // namespace

std::shared_ptr<CoreLedManager> kovex_led_manager(std::shared_ptr<KovexHandle> kernel) {
  // The machine selection's processor condition reads the brand string of
  // the processor detection, which the LED layer cannot include.
  kovex::set_led_cpu_brand_reader(cpu_brand_string);
  auto m = KovexLedManager::instance(std::move(kernel));
  // Null is passed on as null, so a caller can test the result; an adapter around a null manager
  // would fail only at its first method call.
  if (!m) return nullptr;
  return std::make_shared<LedAdapter>(std::move(m));
}

std::shared_ptr<CoreCCManager> kovex_cc_manager(std::shared_ptr<CCManager> manager) {
  // As with the LED manager, no adapter is made around a null pointer.
  if (!manager) return nullptr;
  return std::make_shared<CCAdapter>(std::move(manager));
}

void set_cc_config_source(std::shared_ptr<KovexConfig> config) {
  // The lambda holds its own reference to config, which keeps the configuration alive as long as
  // this source is installed. The pointer it returns shares that ownership but points at the
  // cc_conf inside: nothing is copied, changes made through it land in the configuration, and the
  // last release frees the whole configuration, not cc_conf alone.
  CCManager::set_config_source([config]() -> std::shared_ptr<kxapi::CCConfig> {
    if (!config) return nullptr;
    // cc_conf stays where it is for the life of the configuration.
    return std::shared_ptr<kxapi::CCConfig>(config, config->rec().mutable_cc_conf());
  });
}

KovexServiceLinks default_service_links() {
  KovexServiceLinks links;
  // Building the engine does not touch NVML; that waits for the first select_gpu_ordinal().
  links.gpu_engine = std::make_shared<KovexGpuEngine>();
  // The function is stored here, not called, so obtaining the links creates no LED manager. The
  // consistency-check link is deferred in the same way by its lambda.
  links.led_manager = kovex_led_manager;
  links.cc_manager = [] { return kovex_cc_manager(CCManager::instance()); };
  return links;
}
