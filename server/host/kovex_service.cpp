#include "server/host/kovex_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <set>

#include "server/base/clock.h"
#include "server/drive/member_trust.h"
#include "server/host/held_back_lines.h"

namespace {
constexpr auto kSaveFailureLogPeriod = std::chrono::minutes(1);
}  // namespace

thread_local bool KovexService::on_gpu_thread_ = false;

KovexService::KovexService(std::shared_ptr<KovexHandle> kernel_, std::shared_ptr<KovexConfig> config_,
                           std::shared_ptr<ResourceUpdateNotifier> notifier_, uint32_t cpu_count_, KovexServiceLinks links)
    : cleaner(std::make_unique<ShutdownCleaner>()),
      kernel(std::move(kernel_)),
      config(std::move(config_)),
      notifier(std::move(notifier_)),
      cpu_count(cpu_count_),
      links_(std::move(links)) {
  if (links_.led_manager) led_manager = links_.led_manager(kernel);
  // Until the first save the file holds what it was loaded with: a member
  // it already holds lost keeps no write waiting when saves fail from the start.
  if (config) recorded_ = config->rec();
}

KovexService::~KovexService() {
  // Whatever init acquired and no shutdown released (an init that failed
  // after its threads could not start, or a test): undone now.
  cleaner.reset();
}

int KovexService::commit_config() {
  bool offlined = false;
  return commit_config_impl(&offlined);
}

int KovexService::commit_config_impl(bool* offlined, bool kick_on_failure) {
  *offlined = false;
  ++commit_attempts_;
  // A save that keeps failing logs its failure when it starts and then at
  // most once a minute; it is tried again all the same.
  const auto now = kovex::Clock::get().steady_now();
  std::optional<kovex::host::HeldBackLines> quiet;
  if (save_pending_ && now - save_failure_logged_ < kSaveFailureLogPeriod) quiet.emplace();
  lower_unjustified_losses();
  bool file_saved = false;
  int rc = config->save(&pds, &file_saved);
  if (!file_saved && !quiet) save_failure_logged_ = now;
  quiet.reset();
  const bool failed = rc < 0;
  // A drive whose copy could not be written because its internal I/O failed
  // goes offline. That loss is saved at once, while the file can be written:
  // a commit that answers saved has every member loss it saw on record.
  std::set<const KovexPhysicalDrive*> handled;
  while (rc < 0) {
    bool taken_offline = false;
    for (auto& [guid, pd] : pds) {
      if (!pd->io_error || !handled.insert(pd.get()).second) continue;
      spdlog::error("Failed to internal IO to PD{}; mark offline", pd->pd_id);
      taken_offline = pd->set_marker(kxapi::PDM_OFFLINE) >= 0 || taken_offline;
      queue_unmap(pd);
      config->update_physical_drive(*pd);
      *offlined = true;
    }
    if (!file_saved || !taken_offline) break;
    rc = config->save(&pds, &file_saved);
  }
  save_pending_ = !file_saved;
  if (file_saved) {
    recorded_ = config->rec();
    confirm_recorded_losses();
  }
  // The GPU must run without the drives just taken offline. On the GPU
  // thread the caller publishes the groups again instead: it cannot wait
  // for its own acknowledgement.
  if (failed && kick_on_failure && !on_gpu_thread_) kick_gpu_thread(false);
  if (notifier) notifier->Notify({kxapiv2::KOVEX_PD, kxapiv2::KOVEX_DG, kxapiv2::KOVEX_VD, kxapiv2::KOVEX_CC});
  // Negative only when the configuration file was not written: callers (and
  // the GPU's view of which member losses are on record) read 0 as "this
  // change is saved". A drive copy that failed is not the file.
  return file_saved ? 0 : rc;
}

void KovexService::confirm_recorded_losses() {
  if (!ipc_page) return;
  // The file just written holds these members as holding nothing: the
  // writes the kernels hold until their loss is on record may be answered.
  // Released: the kernels see the file written before the bit. Lowered only
  // by a commit whose record trusts the member again (lower_unjustified_losses).
  const uint32_t bits = loss_on_record(*ipc_page, config->rec());
  if (bits) std::atomic_ref<uint32_t>(ipc_page->loss_recorded).fetch_or(bits, std::memory_order_release);
  // The groups that started without members the file now holds lost.
  const uint32_t off = holes_off_record(*ipc_page, &config->rec());
  std::atomic_ref<uint32_t>(ipc_page->holes_unrecorded).fetch_and(off, std::memory_order_release);
}

void KovexService::lower_unjustified_losses() {
  if (!ipc_page) return;
  // A member the record about to be written no longer holds as holding
  // nothing (its rebuild position saved, say) loses its bit before the file
  // trusts it; a loss the kernels reported while the bit was still up is
  // taken into this record, since a write may have been answered on it.
  const uint32_t keep = loss_on_record(*ipc_page, config->rec());
  const uint32_t was = std::atomic_ref<uint32_t>(ipc_page->loss_recorded).fetch_and(keep, std::memory_order_seq_cst);
  if (!(was & ~keep)) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  take_gpu_reports(was & ~keep, false);
}

const kxapi::KovexConfig* KovexService::recorded_config() const {
  return recorded_ ? &*recorded_ : nullptr;
}

void KovexService::queue_unmap(const std::shared_ptr<KovexPhysicalDrive>& pd) {
  if (std::find(pds_to_unmap.begin(), pds_to_unmap.end(), pd) == pds_to_unmap.end()) pds_to_unmap.push_back(pd);
}

KovexDriveGroup* KovexService::group_of(const KovexPhysicalDrive& pd) {
  if (pd.dg_id < 0) return nullptr;
  auto it = dgs.find(pd.dg_id);
  return it == dgs.end() ? nullptr : it->second.get();
}
