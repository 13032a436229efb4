// The GPU thread, the only thread that launches kernel generations, and the
// kick by which every other thread asks it for the next one (or to end).
//
// The GPU thread holds gpu_mutex except while it waits. It reads and changes
// the drive model only between waking for a kick and acknowledging it, while
// the kicker holds service_mutex and waits; so the model needs no other lock.
#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "server/base/errors.h"
#include "server/base/task_group.h"
#include "server/drive/member_trust.h"
#include "server/drive/model_enums.h"
#include "server/host/kovex_service.h"
#include "server/os/kdrv.h"

int KovexService::kick_gpu_thread(bool shutdown) {
  std::unique_lock lock(gpu_mutex);
  if (!gpu_running) return 0;
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (gpu_kick.parked || kick_abandoned_) {
    spdlog::error("kick gpu thread: the GPU thread no longer runs generations");
    return -kovex::KX_EIO;
  }
  if (shutdown) gpu_running = false;
  const uint64_t version = ipc_load(ipc_page->req_version) + 1;
  ipc_store(ipc_page->req_version, version);
  gpu_wake.notify_all();
  // The acknowledgement of this very kick: a spurious wake-up or an earlier
  // broadcast does not count.
  const bool answered = gpu_ack.wait_for(lock, links_.kick_timeout, [&] {
    return gpu_kick.acked_version >= version || gpu_kick.parked;
  });
  if (!answered) {
    // The thread is stuck outside every wait we know of. From now on it must
    // not touch the drive model, which we are about to hand back; the GPU
    // counts as failed, so an orderly stop is refused.
    kick_abandoned_ = true;
    if (ipc_load(ipc_page->gpu_assert) == 0) ipc_store(ipc_page->gpu_assert, kGpuAssertGridsStuck);
    spdlog::error("kick gpu thread: no acknowledgement within {} ms", links_.kick_timeout.count());
    return -kovex::KX_ETIMEDOUT;
  }
  if (gpu_kick.acked_version < version) {
    spdlog::error("kick gpu thread: the GPU thread parked after a GPU assertion");
    return -kovex::KX_EIO;
  }

  // Kernel-side groups of deleted drive groups go now that the GPU runs without them.
  for (int32_t id : dgs_to_destroy) kdrv_dg_destroy(kernel, static_cast<uint32_t>(id));
  dgs_to_destroy.clear();

  if (!shutdown) {
    for (auto& [dg_id, dg] : dgs) {
      const bool active = dg_state_is_active(dg->state);
      for (auto& [vd_id, vd] : dg->vds) {
        if (active) {
          if (vd.started)
            vd.resume();
          else
            vd.start();
        } else if (vd.started) {
          vd.stop();
        }
      }
    }
    for (auto& [key, user] : cached_vds) {
      auto it = vd_caches.find(vd_key(user->dg_id, user->vd_id));
      if (it == vd_caches.end() || !it->second) continue;
      if (user->started && it->second->started) user->setup_stripe_cache(false);
    }
  }
  spdlog::debug("kick gpu thread End");
  return 0;
}

void KovexService::gpu_thread_main() {
  on_gpu_thread_ = true;
  spdlog::info("gpu thread: started");
  gpu->select_device();
  std::set<int> dirty;  // queue-pair records changed since the last launch
  std::unique_lock lock(gpu_mutex);
  for (;;) {
    if (!gpu_running) {
      gpu_kick.acked_version = ipc_load(ipc_page->req_version);
      gpu_ack.notify_all();
      spdlog::info("gpu thread: exited");
      return;
    }
    const uint64_t req = ipc_load(ipc_page->req_version);
    const uint64_t cur = ipc_load(ipc_page->cur_version);
    // After a parked launch, or once a kicker gave up on us, no generation
    // runs again and the drive model is not ours to touch.
    const bool out_of_service = gpu_kick.parked || kick_abandoned_;
    if (cur == req || out_of_service) {
      if (!out_of_service) {
        spdlog::debug("gpu thread: ipc version {}={}, waiting...", req, cur);
        gpu->unmap_queued_host_mem();  // no kernel runs now
      }
      gpu_wake.wait(lock);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", cur, req);

    // What the last generation reported about its members is taken before the
    // next one is published: a kick that comes before the worker's pass must
    // not put a member the kernels lost back into use.
    check_gpu_reported_pds();
    // Every group's slot as the model has it now, into the configuration
    // and committed; the drives a failed save took offline leave with this
    // generation.
    auto publish_and_commit = [this] {
      auto publish = [this] {
        for (auto& [dg_id, dg] : dgs) {
          dg->publish_to_gpu();
          config->update_drive_group(*dg);
        }
      };
      publish();
      bool offlined = false;
      commit_config_impl(&offlined);
      if (offlined) publish();
    };
    publish_and_commit();

    // Groups that come in with this generation. Groups that leave service
    // with it (failed, offline) have their queues reset in take_slots: no
    // generation fetches what the driver queued for those, so the driver
    // holds it, to answer it when their virtual drives stop.
    std::vector<std::shared_ptr<KovexDriveGroup>> newly_active;
    for (uint32_t i = 0; i < kMaxDGs; ++i) {
      if (ipc_page->dg_active[i].member_count != 0 || ipc_page->dg_pending[i].member_count == 0) continue;
      auto it = dgs.find(static_cast<int32_t>(i));
      if (it != dgs.end()) newly_active.push_back(it->second);
    }
    // The slots this generation runs on, and what the file holds of them:
    // the members whose loss it holds (nothing the kernels do with them waits
    // for a record), and the groups that start without a member it still
    // trusts (the commit failed: their writes wait until it is on record).
    // A group that leaves service here (also on the second publication after
    // a member lost in arming) has its queues reset first.
    auto take_slots = [this] {
      for (uint32_t i = 0; i < kMaxDGs; ++i) {
        if (ipc_page->dg_active[i].member_count == 0 || ipc_page->dg_pending[i].member_count != 0) continue;
        auto it = dgs.find(static_cast<int32_t>(i));
        if (it != dgs.end()) it->second->reset();
      }
      std::memcpy(static_cast<void*>(ipc_page->dg_active), ipc_page->dg_pending, sizeof(ipc_page->dg_pending));
      const kxapi::KovexConfig* saved = save_pending_ ? recorded_config() : &config->rec();
      gpu_kick.loss_recorded_at_launch = saved ? loss_on_record(*ipc_page, *saved) : 0;
      gpu_kick.holes_unrecorded_at_launch = holes_off_record(*ipc_page, saved);
    };
    take_slots();
    ipc_store(ipc_page->cur_version, req);

    dirty.clear();
    for (auto& dg : newly_active) {
      dg->reset();
      init_dg_qps(*dg, *drive_dma, dirty);
    }
    newly_active.clear();

    // Only a member in use is armed for the kernels: one that is offline,
    // failed or missing when its turn comes (it returned offline, say) is
    // not rung by them, and a missing or offline one gives back what it had
    // mapped. A drive that goes missing on the way (its controller could not
    // be disabled or reset) leaves this generation before it starts, with
    // its loss on record, and gives its doorbell back after it.
    std::vector<std::shared_ptr<KovexPhysicalDrive>> armed;
    for (auto& pd : pds_to_arm) {
      // A drive deleted (or replaced) since it was queued has given its
      // instance back: its queue records would land on another drive's.
      auto live = pds.find(pd->guid);
      if (live == pds.end() || live->second != pd) {
        spdlog::debug("PD{}: no longer in the model, its GPU queues are not set up", pd->pd_id);
        continue;
      }
      if (!pd_is_in_use(pd->state)) {
        spdlog::debug("PD{}: not in use ({}), its GPU queues are not set up", pd->pd_id, pd_state_name(pd->state));
        if (pd->state == kxapi::PDS_MISSING || pd->state == kxapi::PDS_OFFLINE) queue_unmap(pd);
        continue;
      }
      // Queued to give its doorbell back when it left (a re-plug of a drive
      // that was there, say): given back now, while no kernel runs, and
      // mapped afresh below. Left queued, the unmapping after the launch
      // would take the mapping this generation rings.
      auto queued = std::find(pds_to_unmap.begin(), pds_to_unmap.end(), pd);
      if (queued != pds_to_unmap.end()) {
        pd->unmap_doorbell();
        pds_to_unmap.erase(queued);
      }
      armed.push_back(pd);
    }
    pds_to_arm.clear();
    {
      TaskGroup tasks;
      std::mutex arming_lock;
      for (auto& pd : armed) {
        try {
          tasks.add([pd, &dirty, &arming_lock] {
            pd->disable();
            if (pd->state != kxapi::PDS_MISSING) pd->map_doorbell();
            if (pd->state != kxapi::PDS_MISSING) pd->reset();
            std::lock_guard g(arming_lock);
            pd->reset_qps(dirty);  // nothing for a drive that went missing
            return 0;
          });
        } catch (const std::exception& e) {
          spdlog::error("PD{}: cannot set up its GPU queues: {}", pd->pd_id, e.what());
        }
      }
      tasks.wait();
    }
    bool lost_in_arming = false;
    for (auto& pd : armed) {
      if (pd->state != kxapi::PDS_MISSING) continue;
      queue_unmap(pd);
      lost_in_arming = true;
    }
    if (lost_in_arming) {
      publish_and_commit();
      take_slots();
    }

    spdlog::debug("gpu thread: launch gpu kernel");
    const GpuGeneration gen = links_.gpu_engine->launch_gpu_kernel(
        *gpu, lock, gpu_wake, gpu_ack, gpu_kick, ipc_addr, cpu_count, min_io_queues, dirty);
    spdlog::debug("gpu thread: gpu kernel exited");
    if (gen == GpuGeneration::parked || kick_abandoned_) continue;  // kernels may still run: touch nothing

    for (auto& [dg_id, dg] : dgs) {
      if (dg->flush_vwc() != 0)
        vwc_flush_failed.insert(dg_id);
      else
        vwc_flush_failed.erase(dg_id);
    }
    for (auto& pd : pds_to_unmap) pd->unmap_doorbell();
    pds_to_unmap.clear();
    gpu->unmap_queued_host_mem();
  }
}

void KovexService::take_reports_while_draining() {
  // The kicker gave up on us: the model is not ours to touch any more.
  if (kick_abandoned_) return;
  check_gpu_reported_pds();
}
