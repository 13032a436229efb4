#pragma once
// KovexService: the server core. One per process, created by the run function
// and shared with the resource-change service. It owns the in-memory drive
// model (physical drives, drive groups, hot spares), the GPU objects, the
// managers it uses, the worker thread and the GPU thread, and the locks that
// order all of them.
//
//   kovex_service.cpp           construction, commit_config
//   kovex_service_init.cpp      init: start-up in its fixed order
//   kovex_service_shutdown.cpp  prepare_shutdown, shutdown
//   gpu_thread.cpp              kick_gpu_thread and the GPU thread
//   worker_thread.cpp           the worker thread and its periodic checks
//   hot_spare.cpp               replacement of failed members by hot spares
//   diag_report.cpp             the diagnostic report after a GPU assertion
//   hotplug.cpp                 drive hot-plug and disk-event handlers
//   resource_facts.cpp          the facts of the managed-resources snapshot
//   core_links.h                the neighbours as the core uses them, with
//                               their adapters in core_adapters.cpp
//
// Locks: service_mutex before gpu_mutex, never the other way. Every field is
// read and changed under service_mutex, except the GPU-thread group (under
// gpu_mutex). The GPU thread never takes service_mutex: it touches the drive
// model only while a kicker that holds service_mutex waits for it.
//
// The request handlers (server/handlers), the binding of service KovexAPI,
// build on this class: they hold
// service_mutex for their whole call, answer as not ready while `ready` is
// false, change the model, then commit_config and kick_gpu_thread(false).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovexapi.pb.h"
#include "server/base/shutdown_cleaner.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/events/event_db.h"
#include "server/host/core_links.h"
#include "server/host/kovex_config.h"
#include "server/host/service_core.h"
#include "server/resource/managed_resources.h"
#include "server/resource/resource_update_notifier.h"
#include "server/os/kovex_handle.h"

// The key of a virtual drive: its DG id shifted left by 16, or-ed with its VD id.
inline constexpr int32_t vd_key(int32_t dg_id, int32_t vd_id) { return (dg_id << 16) | vd_id; }

class KovexService : public ServiceCore, public ManagedResourcesProvider {
 public:
  // Sets every field to its initial value; starts nothing and touches no
  // device. The LED manager is the process-wide one for `kernel`.
  KovexService(std::shared_ptr<KovexHandle> kernel, std::shared_ptr<KovexConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, uint32_t cpu_count,
               KovexServiceLinks links = default_service_links());
  // Runs what is left in `cleaner`. Both threads must have been joined.
  ~KovexService() override;
  KovexService(const KovexService&) = delete;
  KovexService& operator=(const KovexService&) = delete;

  // ---- life cycle ------------------------------------------------------------------------
  // 0; -103 when already active; -22, -12, -5 or a drive group's error.
  int init(bool caller_holds_lock) override;
  // False while a GPU assertion demands a forced shutdown or a VD is busy.
  bool prepare_shutdown() override;
  // True when no thread of the service runs any more (also for a service
  // that was never active); false when it stopped nothing because of a GPU
  // assertion or the GPU thread did not answer, so it must not be destroyed.
  bool shutdown() override;

  // ---- what ends nearly every change of the drive model (service_mutex held) ------------
  // Saves the configuration to its file and to every eligible drive; on a
  // failed save takes the drives whose internal I/O failed offline (and
  // saves that too) and, unless called on the GPU thread, kicks the GPU
  // thread for a restart; then publishes one change of PDs, DGs, VDs and the
  // consistency check. Negative only when the configuration file was not
  // written; a failed drive copy alone returns 0.
  int commit_config();
  // Asks the GPU thread for a new kernel generation (false) or to end (true)
  // and waits for its acknowledgement. 0; also 0 when no GPU thread runs;
  // -5 when the GPU thread has parked after a GPU assertion; -138 when it did
  // not answer within the kick's time limit (the GPU then counts as failed).
  int kick_gpu_thread(bool shutdown) override;

  // ---- the resource-change snapshot ----------------------------------------------------
  // A copy of the drive model under service_mutex (also while inactive).
  ManagedResourceFacts managed_resource_facts() override;

  // ---- device events ----------------------------------------------------------------------
  void handle_disk_added(const std::string& path) override;
  void handle_disk_removed(const std::string& path) override;
  void handle_nvme_subsys_added(const std::string& identity) override;
  // With service_mutex held; true when the GPU must learn of the change.
  bool handle_pd_added(const std::string& guid, bool from_driver_event) override;
  bool handle_pd_removed(const std::string& guid) override;

  // ---- the worker thread's checks (service_mutex held) ---------------------------------
  // Each returns true when it changed the drive model; each change but a
  // drive the SMART poll took away is committed as it is made (the kick's
  // generation commits that one). The pass then kicks the GPU thread.
  // The kernels' unread reports about members in use, taken (member_trust.h):
  // a failed member is marked bad and its group republished, a missing one
  // hot-removed; each committed. Also taken by the GPU thread before each
  // generation and while one drains, by every arrival and removal, and by
  // the stop once the last generation has drained.
  bool check_gpu_reported_pds();
  bool check_background_progress();
  bool replace_failed_pds_with_spares();
  bool run_cc_schedule();
  bool poll_pd_smart();
  // One pass of the worker thread without its sleep (the checks under
  // service_mutex when it can be had, then the diagnostic report).
  void worker_pass();
  // The diagnostic report of a GPU assertion, once per assertion; without
  // service_mutex.
  void handle_gpu_assertion();

  // A drive that left use (removed, offlined, found missing, lost to the
  // GPU) gives its doorbell back once the generation that may still ring it
  // has ended: queued for that, once.
  void queue_unmap(const std::shared_ptr<KovexPhysicalDrive>& pd);

  // ---- fields, under service_mutex --------------------------------------------------------
  std::mutex service_mutex;
  // Written under service_mutex by init and shutdown only; Version, Ping and
  // ServiceStatus read them without it.
  std::atomic<bool> tcc_switch_pending{false};   // init switched the GPU to TCC; a reboot is needed
  std::atomic<bool> ready{false};                // active: between a successful init and shutdown
  std::atomic<bool> hags_switch_pending{false};  // init turned hardware GPU scheduling on; a reboot is needed
  std::unique_ptr<ShutdownCleaner> cleaner;  // releases what init acquired
  PhysicalDriveMap pds;              // by guid
  DriveGroupMap dgs;                 // by DG id
  HotspareManager spare_manager;
  std::shared_ptr<CoreLedManager> led_manager;
  std::shared_ptr<KovexHandle> kernel;
  std::shared_ptr<KovexConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  // The same two as the drive model takes them.
  std::shared_ptr<DriveGPUDevice> drive_gpu;
  std::shared_ptr<DriveDMASpace> drive_dma;
  uint32_t cpu_count = 0;            // at most 128
  uint32_t min_io_queues = 65;       // smallest I/O queue count of the present drives
  DMAAddr ipc_addr{};
  IPCPage* ipc_page = nullptr;
  std::set<std::shared_ptr<KovexPhysicalDrive>> pds_to_arm;       // GPU queues set up before the next launch, once each
  std::vector<std::shared_ptr<KovexPhysicalDrive>> pds_to_unmap;  // doorbells unmapped after the generation
  std::map<int32_t, KovexVirtualDrive*> cached_vds;  // cache VD's key -> the VD it serves
  std::map<int32_t, KovexVirtualDrive*> vd_caches;   // user VD's key -> its cache VD
  std::shared_ptr<KovexEventDB> event_db;
  std::shared_ptr<CoreCCManager> cc_manager;
  // Kernel-side drive groups to destroy once the GPU runs without them
  // (appended by the group delete, emptied by the next kick).
  std::vector<int32_t> dgs_to_destroy;
  // New virtual drives whose disk, when it next arrives, loses its partition
  // layout / gets write-back caching; by VD key (vd_key), so that a VD of one
  // group never takes the mark of another group's VD with the same id.
  std::set<int32_t> vd_layout_clear_pending;
  std::set<int32_t> vd_write_back_pending;

  // ---- the GPU-thread group, under gpu_mutex ----------------------------------------------
  std::thread gpu_thread;
  bool gpu_running = false;
  std::mutex gpu_mutex;
  std::condition_variable gpu_wake;
  std::condition_variable gpu_ack;
  GpuKickState gpu_kick;
  // Groups whose member caches could not be flushed when the last generation
  // ended; their DGF_DIRTY stays at shutdown.
  std::set<int32_t> vwc_flush_failed;

  // ---- the worker thread ------------------------------------------------------------------
  std::thread worker_thread;
  std::atomic<bool> worker_running{false};  // written under service_mutex, read by the worker before each pass
  std::atomic<uint64_t> pass_count{0};      // written by the worker only

 protected:
  std::mutex& core_mutex() override { return service_mutex; }
  bool core_ready() override { return ready; }

 private:
  void gpu_thread_main();
  void worker_thread_main();
  // The checks of one pass, under service_mutex.
  void run_checks();
  // commit_config's body; *offlined tells whether drives were taken offline,
  // `kick_on_failure` whether that kicks the GPU thread (never on the GPU thread).
  int commit_config_impl(bool* offlined, bool kick_on_failure = true);
  // The drive bring-up task of init for one stored record.
  int init_pd_task(const kxapi::PhysicalDriveConfig& rec, std::mutex& bring_up_lock);
  // init's body under service_mutex; `rollback` runs `cleaner` unless cleared.
  int init_locked(ShutdownCleaner& rollback);
  // GPU thread: the GPU is treated as failed (no further generation).
  bool kick_abandoned_locked() const { return kick_abandoned_; }

  // True on the GPU thread: a commit made there never kicks it.
  static thread_local bool on_gpu_thread_;

  KovexServiceLinks links_;
  // The GPU thread, while a generation drains (a kicker holds service_mutex
  // and waits): the kernels' reports are taken, so that writes they hold
  // until a loss is on record are answered and the drain can end.
  void take_reports_while_draining();
  // The group of a member, or null (also for a group the model has not got).
  KovexDriveGroup* group_of(const KovexPhysicalDrive& pd);
  // After a commit whose file was written: raises the loss-recorded bits the
  // saved configuration allows (member_trust.h).
  void confirm_recorded_losses();
  // Before a commit writes the file: lowers the loss-recorded bits its
  // record no longer allows and takes those members' unread reports.
  void lower_unjustified_losses();
  // The kernels' unread reports about the members at `instances` (bit per
  // kernel instance), each copied into the record and, with `commit`,
  // committed. True when a member left use.
  bool take_gpu_reports(uint32_t instances, bool commit);
  // The configuration as the file holds it (as loaded, then as the last
  // save that succeeded wrote it).
  const kxapi::KovexConfig* recorded_config() const;

  // Worker: when a pass last ran its checks (seconds of the steady clock).
  std::chrono::steady_clock::time_point last_checks_{};
  // The last commit, whoever made it, could not save the configuration: the
  // worker's next pass commits again, changed or not.
  std::atomic<bool> save_pending_{false};
  // What the last save that succeeded wrote.
  std::optional<kxapi::KovexConfig> recorded_;
  // Commits tried so far (a pass that tried none retries a failed save).
  uint64_t commit_attempts_ = 0;
  // When a failing save last logged its failure: while the failure lasts it
  // is logged at most once a minute.
  std::chrono::steady_clock::time_point save_failure_logged_{};
  // Under gpu_mutex: a kick gave up waiting; the GPU thread must not touch
  // the drive model any more.
  bool kick_abandoned_ = false;
};

// Scrambles (or unscrambles) `buf` in place with Marsaglia's xorshift64
// (13, 7, 17) key stream started from `seed`: whole 8-byte words little-endian,
// the 1-7 bytes left over with the next output's bytes from the most
// significant down.
void xorshift_scramble(uint8_t* buf, uint64_t len, uint64_t seed);
