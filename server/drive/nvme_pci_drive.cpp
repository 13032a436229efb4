/*
 * Runs one NVMe drive on the PCI bus, found by its NQN. The constructor binds it to the driver,
 * starts a paused SMART thread and calls init_drive, which queries and checks the controller,
 * fills in the drive's fields and finally lets the thread read. A drive that fails on the way is
 * kept as missing; hot_plug runs init_drive again and hot_remove goes back to missing. The thread
 * and the drive share only the SmartWorker, under its mutex, and update_smart collects the results
 * there. Doorbells are either forwarded by the driver or mapped directly, depending on dblfwd.
 */
#include "server/drive/nvme_pci_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/base/strings.h"
#include "server/drive/cpu_platform.h"
#include "server/drive/model_enums.h"
#include "server/os/device_bytes.h"
#include "server/os/discovery.h"
#include "server/os/driver_bind.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"
#include "server/os/pci_config.h"

namespace {
// Atomic because each worker thread reads it while a setter may run on another thread.
std::atomic<int64_t> smart_tick_ms{1000};
std::atomic<int64_t> smart_stop_wait_ms{2000};
// At the default tick of 1000 ms this gives one read about every 32 seconds.
constexpr uint32_t kSmartReadEvery = 32;   // wake-ups
constexpr uint32_t kSmartHangSeconds = 60;

// Cut to 32 bits. Callers only subtract two such values, and unsigned subtraction stays right
// across a wrap.
uint32_t steady_seconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   kovex::Clock::get().steady_now().time_since_epoch())
                                   .count());
}
}  // namespace

// The SMART worker's state. The thread holds its own reference, so a worker
// stuck in a read that the drive never answers can be left behind safely.
struct NVMePCIDrive::SmartWorker {
  // Guards the changing fields below, which the worker thread and the drive's methods both use.
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
  uint32_t pd_id = 0;
  std::string devpath;
  bool read_pending = false;
  uint32_t pending_since = 0;  // steady-clock seconds at the start of the read
  uint64_t reads_started = 0;
  uint64_t reads_done = 0;     // answered or failed
  // Starts paused, so that the thread reads nothing before init_drive has found a working drive
  // and its path.
  uint8_t paused = 1;
  uint8_t running = 0;
  // Set by the thread as its last act. stop_smart_worker waits for it with a time limit, which
  // std::thread::join alone does not offer.
  bool ended = false;
  SmartSnapshot buffer;  // smart_valid is the new-data flag

  static void run(std::shared_ptr<SmartWorker> w);
};

// Holds the mutex except during a read and while sleeping, so the drive's methods can get in at
// exactly those times.
void NVMePCIDrive::SmartWorker::run(std::shared_ptr<SmartWorker> w) {
  spdlog::debug("PD{}: SMART worker thread started", w->pd_id);
  std::unique_lock lock(w->mutex);
  uint8_t tick = 0;
  for (;;) {
    if (!w->running) {
      spdlog::debug("PD{}: SMART worker thread ended", w->pd_id);
      w->ended = true;
      w->cv.notify_all();
      return;
    }
    // tick wraps from 255 to 0, and since 256 is a multiple of 32 the rhythm is kept. A turn
    // missed while paused is not made up: resumed at tick 1, the thread first reads at tick 32.
    if (!w->paused && tick % kSmartReadEvery == 0) {
      w->read_pending = true;
      w->pending_since = steady_seconds();
      ++w->reads_started;
      // Copied while locked, because resume_smart may change devpath during the read.
      const std::string path = w->devpath;
      // The read may hang. With the mutex held, update_smart could not notice the hang, and
      // pausing or stopping would block as well.
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", w->pd_id);
      uint8_t log[512] = {};
      const int err = nvme_get_smart_log(path, log);
      spdlog::trace("PD{}: Got SMART log: err={}", w->pd_id, err);
      lock.lock();
      w->read_pending = false;
      w->pending_since = 0;
      ++w->reads_done;
      // A failed read, or one that ends after a stop, leaves the previous snapshot alone but still
      // counts as done.
      if (w->running && err == 0) {
        std::memcpy(w->buffer.smart_log, log, sizeof(log));
        w->buffer.temperature = smart_log_temperature(log);
        w->buffer.smart_valid = 1;
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(smart_tick_ms.load());
    // Only a stop ends the sleep early. Pausing and resuming do not wake the thread, and a
    // spurious wake-up does not advance tick.
    w->cv.wait_until(lock, until, [&] { return !w->running; });
    ++tick;
  }
}

void NVMePCIDrive::set_smart_tick(std::chrono::milliseconds tick) { smart_tick_ms = tick.count(); }
void NVMePCIDrive::set_smart_stop_wait(std::chrono::milliseconds wait) { smart_stop_wait_ms = wait.count(); }

NVMePCIDrive::NVMePCIDrive(std::shared_ptr<KovexHandle> kernel_, std::shared_ptr<DriveDMASpace> dma_space_,
                           std::shared_ptr<DriveGPUDevice> gpu_, std::shared_ptr<DriveLedManager> led_manager_,
                           IPCPage* ipc_, const kxapi::PhysicalDriveConfig& config)
    : KovexPhysicalDrive(std::move(kernel_), std::move(dma_space_), std::move(gpu_), std::move(led_manager_),
                         ipc_, config) {
  // The first match wins: the drive's own flag, then the server-wide option, then the option for
  // Xeon machines. Only the flag also forces host memory.
  if (flags & kxapi::PDF_DBLFWD) {
    spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id);
    dblfwd = 1;
    host_memory_forced = 1;
  } else if (drive_server_option("all_auto_dblfwd")) {
    spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id);
    dblfwd = 1;
  } else if (brand_is_xeon(cpu_brand_string()) && drive_server_option("intel_auto_dblfwd")) {
    spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
    dblfwd = 1;
  }

  // The second lookup, for the product-driven controller, runs only if the first fails, as it
  // would for a drive that is already bound. init_drive repeats it after the binding.
  if (find_nvme_devpath_by_nqn(guid, devpath, false) != 0) find_nvme_devpath_by_nqn(guid, devpath, true);

  // After this return smart_ stays null, which is why the SMART methods test it before use.
  if (bind_to_kovex(guid) != 0) {
    refresh_state(PD_REFRESH_MISSING);
    return;
  }
  if (host_memory_forced) kdrv_forcekmem_set(kernel, guid);

  // Must come before init_drive, whose last step resumes the worker; without a worker that call
  // does nothing.
  start_smart_worker();

  nsid = -1;
  // A failed init_drive has already marked the drive missing, so construction carries on and the
  // object remains.
  if (init_drive(0) != 0) spdlog::error("{}: init_drive failed", guid);

  if (unlock_sed() != 0) {
    spdlog::error("{}: SED unlock failed", guid);
    refresh_state(PD_REFRESH_MISSING);
  } else {
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid, pd_state_name(state),
                 nrq, qlen, lba_shift, timeout_ms);
  }
}

NVMePCIDrive::~NVMePCIDrive() {
  // The driver is asked to drop the forwarding only for a drive that is present and has an
  // instance number.
  if (state != kxapi::PDS_MISSING && dblfwd && kernel_id >= 0) kdrv_dblfw_clear(kernel, kernel_id);
  // A mapping that outlived a removal is given back as well: the unmap is
  // queued and carried out by the GPU thread.
  if (doorbell_map.physical != 0 && gpu) gpu->queue_unmap_host_mem(doorbell_map.physical, 4096);
  if (led_manager) led_manager->remove_pd_led(get_led_target());
  stop_smart_worker();
  pd_handle.reset();
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

void NVMePCIDrive::start_smart_worker() {
  smart_ = std::make_shared<SmartWorker>();
  smart_->pd_id = pd_id;
  // Held until the thread object is stored, so the new thread waits at its own lock and sees
  // complete state. pd_id is set earlier because the thread logs it before locking.
  std::lock_guard g(smart_->mutex);
  smart_->devpath = devpath;
  smart_->paused = 1;
  smart_->running = 1;
  smart_->thread = std::thread(SmartWorker::run, smart_);
}

void NVMePCIDrive::stop_smart_worker() {
  if (!smart_) return;
  std::unique_lock lock(smart_->mutex);
  if (smart_->running) {
    smart_->running = 0;
    smart_->cv.notify_all();
  }
  // Bounded: a read the drive never answers must not hold up the caller,
  // who holds the service mutex.
  const bool ended = smart_->cv.wait_for(lock, std::chrono::milliseconds(smart_stop_wait_ms.load()),
                                         [&] { return smart_->ended; });
  // The reset below may free the worker together with its mutex, so the lock has to be released
  // first.
  lock.unlock();
  if (ended) {
    smart_->thread.join();
  } else {
    spdlog::warn("PD{}: SMART worker still in a read; left to end on its own", pd_id);
    // Destroying a joinable std::thread ends the process, hence the detach. Once the read returns,
    // the thread sees running at 0, leaves its loop and drops the last reference.
    smart_->thread.detach();
  }
  smart_.reset();
}

uint64_t NVMePCIDrive::smart_reads_started() {
  if (!smart_) return 0;
  std::lock_guard g(smart_->mutex);
  return smart_->reads_started;
}

uint64_t NVMePCIDrive::smart_reads_done() {
  if (!smart_) return 0;
  std::lock_guard g(smart_->mutex);
  return smart_->reads_done;
}

// Prevents the next read but does not wait for one already under way, whose result is still
// stored.
void NVMePCIDrive::pause_smart() {
  if (!smart_) return;
  std::lock_guard g(smart_->mutex);
  smart_->paused = 1;
}

void NVMePCIDrive::resume_smart() {
  if (!smart_) return;
  std::lock_guard g(smart_->mutex);
  // The path can change when the drive is bound or plugged in again, so the worker gets the
  // current one each time.
  smart_->devpath = devpath;
  smart_->paused = 0;
}

// Common exit for failures in init_drive: forgets the query results, so that map_doorbell finds no
// address to map, then unbinds the drive and marks it missing.
void NVMePCIDrive::init_failed() {
  std::memset(&query, 0, sizeof(query));
  // The path of the product-driven controller, which the constructor may not
  // have known before the binding.
  std::string path;
  if (find_nvme_devpath_by_nqn(guid, path, true) == 0) devpath = path;
  unbind_devpath(guid, devpath);
  refresh_state(PD_REFRESH_MISSING);
}

// mode is handed on to refresh_state: 0 from the constructor, 1 from hot_plug. The drive's
// capacity and queue fields are assigned only after all the checks on the query have passed.
int NVMePCIDrive::init_drive(int mode) {
  std::memset(&query, 0, sizeof(query));
  if (!kdrv_set_text(query.nqn, sizeof(query.nqn), guid, true)) {
    spdlog::error("nvme {} failed to query info", guid);
    init_failed();
    return -kovex::KX_EINVAL;
  }
  // One try per second, at least 20. A timeout_ms of 30500 gives (30500 + 999) / 1000 = 31 tries,
  // while 15000 gives 15 and is raised to 20.
  const uint32_t attempts = std::max<uint32_t>(20, (timeout_ms + 999) / 1000);
  int rc = -kovex::KX_EIO;
  for (uint32_t i = 0; i < attempts; ++i) {
    // Each try works on a fresh copy, so a failed call cannot leave half-filled data in query.
    KdrvNvmeQueryReq io = query;
    rc = kdrv_pci_nvme_query(kernel, &io);
    if (rc == 0) {
      query = io;
      break;
    }
    sleep_sec(1);
  }
  if (rc != 0) {
    spdlog::error("nvme {} failed to query info", guid);
    init_failed();
    return rc;
  }
  int check = 0;
  // The first failing check decides the message. mdts counts pages, and an mpsmin of 0 stands for
  // 4 KiB pages, so 32 pages are 128 KiB.
  if (query.mdts < 32) {
    spdlog::error("nvme {} has too small MDTS: {} pages", guid, query.mdts);
    check = -kovex::KX_EINVAL;
  } else if (query.mpsmin != 0) {
    spdlog::error("nvme {} MPSMIN is not zero({})", guid, query.mpsmin);
    check = -kovex::KX_EINVAL;
  } else if (query.qlen < 8) {
    spdlog::error("nvme {} has too small queue len: {}", guid, query.qlen);
    check = -kovex::KX_EINVAL;
  } else if (query.nr_io_queues < 4) {
    spdlog::error("nvme {} supports too few I/O queues: {}", guid, query.nr_io_queues);
    check = -kovex::KX_EINVAL;
  } else if (query.lba_shift != 9 && query.lba_shift != 12) {
    spdlog::error("nvme {} LBA shift not supported: {}", guid, query.lba_shift);
    check = -kovex::KX_EINVAL;
  } else if (query.kernel_id >= kMaxDriveInstances || query.nr_io_queues > static_cast<int32_t>(KOVEX_PD_QP_COUNT)) {
    // The instance and queue count index the shared page and the queue-pair table.
    spdlog::error("nvme {} instance {} or {} I/O queues out of range", guid, query.kernel_id, query.nr_io_queues);
    check = -kovex::KX_EINVAL;
  }
  if (check != 0) {
    init_failed();
    return check;
  }

  PciAddress slot = 0;
  // Not finding the slot costs only the LED assignment, so the drive is still brought up.
  rc = get_slot_bdf_by_nqn(guid, &slot, true);
  if (rc != 0) {
    spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid, rc);
  } else {
    slot_address = slot;
    spdlog::info("PD{} guid: {} slot bdf: {}", pd_id, guid, format_bdf(slot_address));
    if (led_manager) {
      led_manager->probe_led_bdf(slot_address, -1);
      led_manager->get_led_slot(slot_address, &led_slot);
    }
  }

  find_nvme_devpath_by_nqn(guid, devpath, true);

  if (pd_handle) {
    spdlog::debug("Release unexpectedly existing pd handle");
    pd_handle.reset();
  }
  if (drive_server_option("hold_pd_handle")) {
    pd_handle = open_device_handle(devpath);
    if (!pd_handle) {
      spdlog::error("PD{}: failed to open {}", pd_id, devpath);
      init_failed();
      return -kovex::KX_EIO;
    }
  }

  PciAddress ctrl = 0;
  if (get_bdf_by_nqn(guid, &ctrl, true) == 0) ctrl_address = ctrl;
  // Other methods take a negative kernel_id to mean that the driver has no instance for this
  // drive, so it is set only after the range check.
  kernel_id = static_cast<int32_t>(query.kernel_id);

  model = sanitize_utf8(kdrv_field_text(query.model, sizeof(query.model)));
  serial = sanitize_utf8(rtrim_whitespace(kdrv_field_text(query.serial, sizeof(query.serial))));

  usable_sectors = query.capacity;
  // A restriction of 0 means none, and one larger than the drive is ignored.
  if (restricted_nr_sects != 0 && restricted_nr_sects <= usable_sectors) usable_sectors = restricted_nr_sects;
  // Rounds down to a multiple of 8 sectors, so 1003 becomes 1000. The metadata begins right behind
  // these sectors and thus stays aligned to 4096 bytes.
  usable_sectors &= ~7ull;
  nrq = static_cast<uint32_t>(query.nr_io_queues);
  // The check above guarantees at least 8, so the result lies between 8 and 15.
  qlen = std::min<uint32_t>(query.qlen, 15);
  lba_shift = query.lba_shift;
  timeout_ms = query.timeout_ms;
  nsid = static_cast<int32_t>(query.nsid);

  // The driver can switch forwarding on but not off: a 0 here leaves the constructor's choice in
  // place.
  if (query.forced_dblfwd) {
    dblfwd = 1;
    host_memory_forced = 1;
    spdlog::info("PD{} forced doorbell forward by driver", pd_id);
  }

  refresh_state(mode);

  // Cleared first, so that a failed query leaves no capabilities over from an earlier drive.
  caps = 0;
  nvme_get_caps(devpath, &caps);

  uint8_t log[512] = {};
  // Read directly once, because the worker's own first result may be many ticks away. A failure is
  // logged and does not stop the start.
  if (nvme_get_smart_log(devpath, log) < 0) {
    spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id);
  } else {
    std::memcpy(smart.smart_log, log, sizeof(log));
    smart.temperature = smart_log_temperature(log);
    smart.smart_valid = 1;
    spdlog::trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
                  pd_id, smart.temperature, log[0], log[3], log[4], log[5]);
  }

  // Has to follow nvme_get_caps, since set_vwc works from caps.
  if (flags & kxapi::PDF_VWC_OFF) set_vwc(0);
  resume_smart();
  return 0;
}

// Success also covers a drive without a configured key, one that lacks the feature and one that is
// not locked. Other failures are returned, and the constructor then marks the drive missing.
int NVMePCIDrive::unlock_sed() {
  if (sed_key.empty()) return 0;
  if (kernel_id < 0) return -kovex::KX_ENODEV;
  bool locked = false;
  int rc = sed_is_locked(kernel, static_cast<uint32_t>(kernel_id), &locked);
  if (rc == -KX_E_NO_FEATURE) return 0;
  if (rc != 0) return rc;
  if (locked) {
    spdlog::debug("instance {} is locked", kernel_id);
    rc = sed_unlock(kernel, static_cast<uint32_t>(kernel_id), sed_key);
    if (rc != 0) return rc;
    spdlog::debug("Unlock ({})-({}) successfully", kernel_id, "");
  }
  return 0;
}

// Without forwarding, the result has a physical address of 0 until map_doorbell has succeeded.
DMAAddr NVMePCIDrive::get_doorbell() {
  if (dblfwd) {
    if (!dma_space || kernel_id < 0) return DMAAddr{};
    return dma_space->get_dblfw_page(static_cast<uint32_t>(kernel_id));
  }
  return doorbell_map;
}

int NVMePCIDrive::get_doorbell_stride() { return dblfwd ? 4 : query.dbl_stride; }

void NVMePCIDrive::map_doorbell() {
  if (dblfwd) {
    if (dg_id < 0 || dg_id > 3) {
      spdlog::error("PD{} incorrect DG id: {}", pd_id, dg_id);
      refresh_state(PD_REFRESH_MISSING);
      return;
    }
    KdrvDblfwSetupReq req{static_cast<uint32_t>(kernel_id), nrq, static_cast<uint32_t>(dg_id)};
    // The sign test comes first, so a request built from a negative kernel_id is never sent.
    if (kernel_id < 0 || kdrv_dblfw_setup(kernel, req) != 0) {
      spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id, errno);
      refresh_state(PD_REFRESH_MISSING);
    }
    return;
  }
  // Repeated calls keep the existing mapping. bar0_phys is 0 when no query has succeeded.
  if (doorbell_map.physical != 0 || query.bar0_phys == 0) return;
  spdlog::debug("PD{}: mapping doorbell address", pd_id);
  // NVMe doorbell registers begin 4096 bytes into BAR0. At a stride of 4 bytes, one page holds the
  // doorbells of 512 queue pairs.
  doorbell_map = gpu ? gpu->map_host_mem(query.bar0_phys + 4096, 4096, false) : DMAAddr{};
  spdlog::debug("PD{}: mapped doorbell address", pd_id);
  if (doorbell_map.physical == 0) refresh_state(PD_REFRESH_MISSING);
}

void NVMePCIDrive::unmap_doorbell() {
  if (dblfwd) {
    kdrv_dblfw_clear(kernel, query.kernel_id);
    return;
  }
  if (doorbell_map.physical == 0) return;
  spdlog::debug("PD{}: unmapping doorbell address", pd_id);
  if (gpu) gpu->queue_unmap_host_mem(doorbell_map.physical, 4096);
  // Cleared at once although the unmap is only queued, so that neither a second call nor the
  // destructor queues it again.
  doorbell_map = DMAAddr{};
  spdlog::debug("PD{}: unmapped doorbell address", pd_id);
}

void NVMePCIDrive::update_led() {
  if (!led_manager) return;
  if (flags & kxapi::PDF_LOCATING)
    led_manager->locate_pd_led(get_led_target());
  else
    led_manager->update_pd_led(get_led_target());
}

int NVMePCIDrive::reset_device() {
  // Keeps the worker from starting a read during the reset. SMART reads and forwarding come back
  // only after the reset has succeeded.
  pause_smart();
  if (dblfwd) kdrv_dblfw_clear(kernel, static_cast<uint32_t>(kernel_id));
  const int rc = kdrv_pci_nvme_reset(kernel, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(kernel_id));
  if (rc != 0) {
    spdlog::error("Failed to reset PD{}", pd_id);
    return rc;
  }
  if (doorbell_map.physical == 0 && dblfwd) {
    KdrvDblfwSetupReq req{static_cast<uint32_t>(kernel_id), nrq, static_cast<uint32_t>(dg_id)};
    kdrv_dblfw_setup(kernel, req);
  }
  resume_smart();
  return 0;
}

// Leaves SMART reads paused even on success; reset_device or init_drive turns them on again.
int NVMePCIDrive::disable_device() {
  pause_smart();
  if (dblfwd) kdrv_dblfw_clear(kernel, static_cast<uint32_t>(kernel_id));
  const int rc = kdrv_pci_nvme_ctrler_disable(kernel, static_cast<uint32_t>(kernel_id));
  if (rc != 0) {
    spdlog::error("Failed to disable PD{}", pd_id);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id);
  if (state == kxapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return -kovex::KX_ENODEV;
  }
  // caps is 0 when its query gave nothing, so such a drive counts as unsupported too.
  if (!(caps & NVME_CAP_DEALLOC_ZEROES)) {
    spdlog::debug("PD{} does not support dealloc", pd_id);
    return -KX_E_NOT_SUPPORTED;
  }
  const int rc = kdrv_pci_nvme_dealloc(kernel, static_cast<uint32_t>(kernel_id));
  if (rc != 0) {
    spdlog::error("Failed to dealloc PD{}", pd_id);
    return rc;
  }
  spdlog::debug("Dealloc PD{} done", pd_id);
  return 0;
}

int NVMePCIDrive::get_vwc(uint8_t* enabled) { return nvme_vwc_get(caps, enabled); }

int NVMePCIDrive::set_vwc(uint8_t enable) { return nvme_vwc_set(caps, enable); }

// Fills in the drive's two numbers itself; the caller sets the rest of the request. A failed
// transfer sets io_error, which is not cleared here, while a missing instance number does not
// touch it.
int NVMePCIDrive::internal_io(KdrvInternalIoReq& req) {
  if (kernel_id < 0) {
    spdlog::error("Failed to do internal IO to PD{}: {}", pd_id, -kovex::KX_ENODEV);
    return -kovex::KX_ENODEV;
  }
  req.pd_id = pd_id;
  req.kernel_id = static_cast<uint32_t>(kernel_id);
  const int rc = kdrv_pci_internal_io(kernel, req, reinterpret_cast<void*>(req.buf));
  if (rc != 0) {
    io_error = 1;
    spdlog::error("Failed to do internal IO to PD{}: {}", pd_id, rc);
  }
  return rc;
}

// Returns true only if a hung read made it remove the drive.
bool NVMePCIDrive::update_smart() {
  spdlog::trace("PD{}: Check SMART", pd_id);
  if (!pd_state_has_metadata(state) || !smart_) return false;
  {
    std::lock_guard g(smart_->mutex);
    if (!smart_->read_pending) {
      if (smart_->buffer.smart_valid) {
        smart = smart_->buffer;
        // Marks the snapshot as taken, so each result is copied once; the drive's own copy keeps
        // its valid flag.
        smart_->buffer.smart_valid = 0;
      }
      return false;
    }
    // A read begun at second 100 is still tolerated at 160 and counts as hung from 161.
    if (steady_seconds() - smart_->pending_since <= kSmartHangSeconds) return false;
  }
  spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
  hot_remove();
  return true;
}

int NVMePCIDrive::hot_plug() {
  if (state != kxapi::PDS_MISSING) {
    spdlog::debug("PD{} hotplugged in state {}", pd_id, pd_state_name(state));
    return -kovex::KX_EALREADY;
  }
  const int rc = init_drive(1);
  if (rc != 0) {
    spdlog::error("{}: init_drive failed: {}", guid, rc);
    return rc;
  }
  spdlog::info("PD{} hotplugged, state {}", pd_id, pd_state_name(state));
  return 0;
}

int NVMePCIDrive::hot_remove() {
  if (state == kxapi::PDS_MISSING) {
    spdlog::warn("PD{} hotremoved in missing state {}", pd_id, pd_state_name(state));
    return -kovex::KX_EALREADY;
  }
  pd_handle.reset();
  refresh_state(PD_REFRESH_MISSING);
  // From now on internal_io and unlock_sed have no instance to address, until a successful
  // init_drive assigns a new one.
  kernel_id = -1;
  return 0;
}
