// KovexService::init: from constructed to active, in a fixed order. Every
// resource is registered in `cleaner` the moment it is acquired, so a failure
// part-way undoes exactly what exists, the newest first.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/base/task_group.h"
#include "server/drive/drive_factory.h"
#include "server/drive/gpu_adapters.h"
#include "server/drive/model_enums.h"
#include "server/host/kovex_service.h"
#include "server/host/server_options.h"
#include "server/opal/opal_sed.h"
#include "server/os/discovery.h"
#include "server/os/kdrv.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"

namespace {

// The serial number of the product-bound NVMe controller with this kernel
// instance, as the driver reports it; "" when none has it.
std::string serial_of_instance(const std::shared_ptr<KovexHandle>& kernel, uint32_t kernel_id) {
  // The driver is queried by NQN and not by instance, so each listed controller is tried until one
  // answers with the wanted kernel_id. A path whose details or query fail is passed over, and the
  // search goes on.
  PathSet paths;
  if (kovex_os_nvme_list(paths, true) < 0) return {};
  for (const auto& path : paths) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    if (kovex_os_nvme_get_info(path, nqn, model, serial, firmware, &size, transport) < 0) continue;
    KdrvNvmeQueryReq req{};
    if (kdrv_pci_nvme_query(kernel, nqn, &req) == 0 && req.kernel_id == kernel_id)
      return kdrv_field_text(req.serial, sizeof(req.serial));
  }
  return {};
}

// Sorted keys of a protocol-buffer map, which has no order of its own.
template <class Map>
std::vector<int32_t> sorted_keys(const Map& m) {
  // Callers walk these keys in ascending order, so drives, groups and VDs come up in the same
  // order at each start. The vector is also a snapshot that later changes to the map do not
  // disturb.
  std::vector<int32_t> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

int KovexService::init(bool caller_holds_lock) {
  // service_mutex is not recursive: a caller that already holds it must pass true. The lock then
  // stays deferred, owns nothing and leaves the mutex held on return.
  std::unique_lock<std::mutex> lock(service_mutex, std::defer_lock);
  if (!caller_holds_lock) lock.lock();
  // Declared after the lock: on a failure the service's cleaner runs before
  // the mutex is given back.
  ShutdownCleaner rollback;
  rollback.add([this] { cleaner->run(); });
  return init_locked(rollback);
}

// Runs on a task thread while init's thread holds service_mutex and waits, so it must not take
// that mutex itself.
int KovexService::init_pd_task(const kxapi::PhysicalDriveConfig& rec, std::mutex& bring_up_lock) {
  // The slow part (waiting for the controller) runs in parallel for all drives.
  std::shared_ptr<KovexPhysicalDrive> pd = create_physical_drive(kernel, drive_dma, drive_gpu, led_manager, ipc_page, rec);
  // A null object fails the whole init, whereas a configured drive that is absent still yields an
  // object, in state PDS_MISSING, and counts as success.
  if (!pd) {
    spdlog::error("Failed to initialize PD{}", rec.pd_id());
    return -kovex::KX_EIO;
  }
  // From here the tasks take turns, because min_io_queues and pds are shared between them and
  // service_mutex does not order them against each other.
  std::lock_guard g(bring_up_lock);
  // Starting from 65, present drives with 128 and 32 queues leave 32. A missing drive has no say
  // in the minimum.
  if (pd->state != kxapi::PDS_MISSING) min_io_queues = std::min(min_io_queues, pd->nrq);
  pd->check_metadata(config->rec().config_epoch(), config->rec().uuid_high(), config->rec().uuid_low());
  if (pd->state == kxapi::PDS_MISSING && pd->pd_type == kxapi::PDT_NVME_PCI && (pd->flags & kxapi::PDF_USED)) {
    spdlog::info("PD{} is missing during init, light missing LED", pd->pd_id);
    if (led_manager) led_manager->set_pd_led_pattern(pd->get_led_target(), kxapi::LP_MISSING);
  }
  // Missing drives go in as well: the group loop in init_locked fails on a member whose guid is
  // not in pds.
  pds.emplace(pd->guid, pd);
  return 0;
}

int KovexService::init_locked(ShutdownCleaner& rollback) {
  if (ready) {
    // Here `cleaner` holds the resources of the running service; without this clear, a second init
    // would tear them down.
    rollback.clear();
    return -kovex::KX_EALREADY;
  }

  event_db = KovexEventDB::instance();
  if (!event_db) {
    spdlog::error("Failed to initialize event DB");
    return -kovex::KX_EINVAL;
  }
  // The trailing numbers count the registrations. They run from the highest down, so the event DB
  // is released last.
  cleaner->add([this] { event_db.reset(); });  // 1

  set_cc_config_source(config);
  cc_manager = links_.cc_manager ? links_.cc_manager() : nullptr;
  if (!cc_manager) {
    spdlog::error("Failed to initialize CC manager");
    return -kovex::KX_EINVAL;
  }
  // The storage model reaches the notifier, the options and the
  // consistency check through links of its own.
  DriveModelLinks model_links;
  // The link holds its own reference to the notifier, not a pointer to the service. With a null
  // notifier a notification does nothing.
  model_links.notify = [n = notifier](const std::vector<kxapiv2::ResourceType>& types) {
    if (n) n->Notify(std::span<const kxapiv2::ResourceType>(types.data(), types.size()));
  };
  model_links.server_option = [](const std::string& key) { return KovexServerConfig().get_bool(key); };
  model_links.cc = cc_manager;
  set_drive_model_links(std::move(model_links));
  // The links hold a second reference to the consistency-check manager, so both must be dropped
  // before the service has let go of it.
  cleaner->add([this] {  // 2
    set_drive_model_links({});
    cc_manager.reset();
  });

  // The GPU's driver model and scheduling: a change needs a reboot first.
  int ordinal = -1;
  {
    KovexServerConfig options;
    const bool tcc = options.get_bool("tcc");
    const bool hags = options.get_bool("hags");
    // Without an engine the ordinal stays -1 and init ends here, which is why the later uses of
    // links_.gpu_engine need no null test.
    ordinal = links_.gpu_engine ? links_.gpu_engine->select_gpu_ordinal() : -1;
    if (ordinal < 0) {
      spdlog::error("Failed to get GPU device");
      return -kovex::KX_EINVAL;
    }
    // tcc takes precedence: when both options are on, the scheduling mode is not touched.
    if (tcc) {
      bool reboot = false;
      if (!links_.gpu_engine->ensure_tcc_mode(ordinal, &reboot)) return -kovex::KX_EINVAL;
      if (reboot) tcc_switch_pending = true;
    } else if (hags) {
      bool changed = false;
      ensure_hw_sched_mode(&changed);
      if (changed) hags_switch_pending = true;
    }
    // A pending reboot ends init as an error, but the flags stay raised, so the status calls can
    // still tell the reason.
    if (tcc_switch_pending || hags_switch_pending) return -kovex::KX_EINVAL;
  }

  gpu = links_.gpu_engine->create_device(kernel, ordinal);
  if (!gpu) {
    spdlog::error("Failed to get GPU device");
    return -kovex::KX_EINVAL;
  }
  drive_gpu = drive_gpu_device(gpu);
  cleaner->add([this] {  // 3
    drive_gpu.reset();
    gpu.reset();
  });

  dma = links_.gpu_engine->create_dma_space(kernel, gpu);
  if (!dma) {
    spdlog::error("Failed to setup host DMA memory");
    return -kovex::KX_ENOMEM;
  }
  drive_dma = drive_dma_space(dma);
  // ipc_page points into memory of the DMA space, so it is cleared before that space is let go.
  // Step 5 runs earlier and frees the address tables while the space still exists.
  cleaner->add([this] {  // 4
    ipc_page = nullptr;
    drive_dma.reset();
    dma.reset();
  });

  if (links_.gpu_engine->init_gpu_device_resources(*dma) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return -kovex::KX_ENOMEM;
  }
  cleaner->add([engine = links_.gpu_engine] { engine->free_gpu_paddr_tbls(); });  // 5

  ipc_addr = dma->get_ipc_page();
  ipc_page = reinterpret_cast<IPCPage*>(static_cast<uintptr_t>(ipc_addr.host));
  if (!ipc_page) {
    spdlog::error("Failed to setup host DMA memory");
    return -kovex::KX_ENOMEM;
  }
  // Cleared before the drives and groups below are given this pointer, so none of them sees old
  // contents. The zero fill alone would leave 0 as the background group, hence the separate store
  // of -1.
  std::memset(static_cast<void*>(ipc_page), 0, sizeof(IPCPage));
  ipc_store(ipc_page->bg_dg_id, int16_t{-1});  // no background pass

  // Locked member drives are opened with their stored keys as they come up.
  install_opal_sed_support([k = kernel](uint32_t kernel_id) { return serial_of_instance(k, kernel_id); });
  cleaner->add([] { remove_opal_sed_support(); });  // 6

  if (led_manager) {
    // With no stored LED configuration, or with auto_import, the one read through the manager
    // replaces the record. If that read fails, nothing is applied, not even a stored one.
    if (!config->rec().has_led_conf() || config->rec().led_conf().auto_import()) {
      kxapi::LedConfig led;
      if (led_manager->read_led_config(led) == 0) {
        led_manager->set_led_config(led);
        config->set_led_config(led);  // written by the commit below
      }
    } else {
      led_manager->set_led_config(config->rec().led_conf());
    }
  }

  kovex::Clock::get().sleep_for(std::chrono::seconds(1));

  // Every configured drive, in parallel.
  {
    TaskGroup tasks;
    std::mutex bring_up_lock;
    int start_error = 0;
    auto& pd_map = *config->rec().mutable_pd_map_v3();
    for (int32_t id : sorted_keys(pd_map)) {
      kxapi::PhysicalDriveConfig& rec = pd_map[id];
      // The key must be set before the lambda below captures its own copy of the record, or the
      // task would bring the drive up without it.
      rec.set_sed_key(config->get_sed_key(rec.guid(), 0));
      try {
        tasks.add([this, rec, &bring_up_lock] { return init_pd_task(rec, bring_up_lock); });
      } catch (const std::exception& e) {
        spdlog::error("PD{}: cannot start its bring-up: {}", rec.pd_id(), e.what());
        start_error = -kovex::KX_ENOMEM;
        break;
      }
    }
    // Waits even when a task could not be started, since those already running use bring_up_lock,
    // a local of this block. A task's error takes precedence over the start error.
    int rc = tasks.wait();
    if (rc == 0) rc = start_error;
    if (rc < 0) {
      spdlog::error("Initialize failed: some PD got error: {}", rc);
      return rc;
    }
  }
  for (auto& [guid, pd] : pds) config->update_physical_drive(*pd);

  // The drive groups and their virtual drives, from the stored records.
  for (int32_t id : sorted_keys(config->rec().dg_map())) {
    // A copy, so that update_drive_group further down can change the stored record without
    // affecting what this pass reads.
    const kxapi::DriveGroupConfig rec = config->rec().dg_map().at(id);
    const auto& slots = rec.physical_drives_map();
    // Slot positions must run from 0 without gaps: three slots at 0, 1 and 3 give a vector of 3,
    // and position 3 fails with -KX_EIO.
    std::vector<std::shared_ptr<KovexPhysicalDrive>> members(slots.size());
    for (int32_t pos : sorted_keys(slots)) {
      const std::string& guid = slots.at(pos);
      auto it = pds.find(guid);
      if (it == pds.end() || pos < 0 || static_cast<size_t>(pos) >= members.size()) {
        spdlog::error("Device not found: guid = {}", guid);
        return -kovex::KX_EIO;
      }
      spdlog::debug("Found disk[{}] with SubNQN: {}", pos, guid);
      members[pos] = it->second;
    }
    std::shared_ptr<KovexDriveGroup> dg =
        create_dg(rec.dg_id(), rec.mode(), rec.block_num(), members, ipc_page, kernel, rec.flags(), rec.uuid(),
                  rec.sync_pos(), rec.init_type(), rec.rebuild_speed());
    dg->set_rebuild_speed(rec.rebuild_speed());
    const int rc = dg->start(drive_dma);
    if (rc < 0) {
      spdlog::error("Failed to create DG{}: {}", rec.dg_id(), rc);
      return rc;
    }
    // Read after start, so a state that start changed counts. pds_to_arm is a set, which keeps a
    // drive from being queued twice.
    for (const auto& m : dg->members)
      if (m && pd_is_in_use(m->state)) pds_to_arm.insert(m);
    // A group's VD ids run from 0 without gaps; an edited record that breaks
    // that still gets every VD it holds, in id order.
    for (int32_t vd_id : sorted_keys(rec.virtual_drives_map())) {
      const kxapi::VirtualDriveConfig& vrec = rec.virtual_drives_map().at(vd_id);
      KovexVirtualDrive* vd = create_vd(*dg, vrec);
      // Only noted here, because the cache VD may belong to a group with a higher id that does not
      // exist yet. A negative value means no cache.
      if (vd && vrec.cache_dg_vd_id() >= 0) cached_vds[vrec.cache_dg_vd_id()] = vd;
    }
    config->update_drive_group(*dg);
    dgs.emplace(dg->dg_id, dg);
  }

  // The stripe-cache links, both ways.
  for (auto& [key, user] : cached_vds) {
    // The key is taken apart as vd_key built it: 131073 is (2 << 16) | 1, so DG 2, VD 1. If either
    // is not found, the user VD simply gets no cache link.
    auto dg = dgs.find(key >> 16);
    if (dg == dgs.end()) continue;
    KovexVirtualDrive* cache = dg->second->find_vd(key & 0xFFFF);
    if (!cache) continue;
    user->cache_vd = cache;
    cache->cached_vd = user;
    vd_caches[vd_key(user->dg_id, user->vd_id)] = cache;
  }

  // No GPU thread runs yet, so this commit cannot restart one. Its result is not checked: a failed
  // save does not stop the start, and the worker's next pass tries it again.
  commit_config();
  spare_manager.load_from_config(config->rec(), pds);

  {
    // Set before the thread exists: a kick returns at once while gpu_running is false, and a new
    // active period must not inherit an abandoned kick or an old assertion.
    std::lock_guard g(gpu_mutex);
    gpu_running = true;
    gpu_kick = GpuKickState{};
    gpu_kick.drain = [this] { take_reports_while_draining(); };
    kick_abandoned_ = false;
    ipc_store(ipc_page->gpu_assert, 0u);
    ipc_store(ipc_page->assert_reported, uint8_t{0});
  }
  try {
    gpu_thread = std::thread([this] { gpu_thread_main(); });
  } catch (const std::exception& e) {
    spdlog::error("Failed to start the GPU thread: {}", e.what());
    std::lock_guard g(gpu_mutex);
    // Lowered again so that no kick waits for a thread that never started.
    gpu_running = false;
    return -kovex::KX_ENOMEM;
  }
  // Raised before the thread starts, because the worker reads it before each pass and could
  // otherwise end at once.
  worker_running = true;
  try {
    worker_thread = std::thread([this] { worker_thread_main(); });
  } catch (const std::exception& e) {
    spdlog::error("Failed to start the worker thread: {}", e.what());
    worker_running = false;
    // The GPU thread is already running and uses the IPC page and the DMA space, so it must be
    // ended and joined before the rollback releases them.
    kick_gpu_thread(true);
    gpu_thread.join();
    return -kovex::KX_ENOMEM;
  }

  // The kick waits for the GPU thread's answer with service_mutex still held. With no group there
  // is nothing to launch yet.
  if (!dgs.empty()) kick_gpu_thread(false);

  // Clears the rollback only; `cleaner` keeps its steps for shutdown. `ready` goes up last because
  // some calls read it without the mutex.
  rollback.clear();
  ready = true;
  return 0;
}
