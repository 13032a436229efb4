/*
 * Keeps the state of a member drive and publishes it to the page shared with the GPU kernels.
 * Marking, binding, unbinding and finishing a rebuild change flags and rebuild_pos first and then
 * call refresh_state, which derives the state, writes the page, and on a change updates the LED
 * and the event log. The page's state word is written from both sides, so a store there must not
 * lose a failure that the kernels reported. Page entries and queue pairs are indexed by kernel_id,
 * so neither is touched while the drive has no valid instance. Device work goes through virtual
 * methods of the drive kinds.
 */
#include "server/drive/physical_drive.h"

#include <spdlog/spdlog.h>

#include "server/base/errors.h"
#include "server/drive/member_trust.h"
#include "server/drive/model_enums.h"
#include "server/events/event_db.h"
#include "server/gpu/ipc.h"
#include "server/os/device_bytes.h"
#include "server/os/discovery.h"
#include "server/os/nvme_identity.h"

// The temperature is a little-endian 16-bit value in kelvin at bytes 1 and 2, and zero means not
// reported. Bytes 0x36 0x01 give 310, so the result is 37 degrees Celsius.
int16_t smart_log_temperature(const uint8_t* log) {
  const int kelvin = log[1] | (log[2] << 8);
  if (kelvin == 0) return SMART_TEMPERATURE_UNKNOWN;
  return static_cast<int16_t>(kelvin - 273);
}

// Only copies the record and the shared services; no device is contacted here. ipc is a plain
// pointer that the drive does not own, and it may be null.
KovexPhysicalDrive::KovexPhysicalDrive(std::shared_ptr<KovexHandle> kernel_,
                                       std::shared_ptr<DriveDMASpace> dma_space_,
                                       std::shared_ptr<DriveGPUDevice> gpu_,
                                       std::shared_ptr<DriveLedManager> led_manager_, IPCPage* ipc_,
                                       const kxapi::PhysicalDriveConfig& config)
    : kernel(std::move(kernel_)),
      dma_space(std::move(dma_space_)),
      gpu(std::move(gpu_)),
      led_manager(std::move(led_manager_)),
      event_db(KovexEventDB::opened()),
      ipc(ipc_),
      pd_type(config.pd_type()),
      guid(config.guid()),
      dg_id(config.dg_id()),
      pd_id(static_cast<uint32_t>(config.pd_id())),
      flags(config.flags()),
      rebuild_pos(config.rebuild_pos()),
      sed_key(config.sed_key()),
      timeout_ms(config.timeout_ms()),
      uuid(config.uuid()),
      restricted_nr_sects(config.restricted_nr_sects()) {
  // Doorbell forwarding is a choice only for PCI controllers, so the flag is dropped for other
  // kinds whatever the record says.
  if (pd_type != kxapi::PDT_NVME_PCI) flags &= ~static_cast<uint32_t>(kxapi::PDF_DBLFWD);
}

KovexPhysicalDrive::~KovexPhysicalDrive() = default;

namespace {
// Tests: runs between the look at a drive's condition word and the store.
std::function<void(uint32_t&)> g_condition_probe;
}  // namespace

// The probe serves all drives of the process. It receives the word itself, so it can write a
// report into it as a kernel would; an empty function removes it.
void KovexPhysicalDrive::set_condition_probe(std::function<void(uint32_t&)> probe) {
  g_condition_probe = std::move(probe);
}

// Does nothing without a page or while kernel_id is out of range, as it is at -1 for a drive
// without an instance.
void KovexPhysicalDrive::write_ipc_state() {
  if (!ipc || kernel_id < 0 || kernel_id >= static_cast<int32_t>(kMaxDriveInstances)) return;
  uint32_t& word = ipc->pd_state[kernel_id];
  uint32_t now = ipc_load(word);
  if (g_condition_probe) g_condition_probe(word);
  // A failure or removal the kernels reported and nobody has taken yet stays
  // while the drive is still in use here: overwriting it would let the next
  // generation trust a member that missed writes. Its consumer (the worker
  // or the GPU thread) fails or removes the drive, and writes again. The
  // store is a swap against what was looked at: a report that comes between
  // the look and the store is seen, not overwritten.
  for (;;) {
    // A report counts as unread only if this drive wrote this instance's word before and the value
    // has changed since. After a move to another instance, the word may hold a former owner's
    // value, which must not block the first store.
    const bool unread = ipc_written_inst_ == kernel_id && now != ipc_written_state_ &&
                        (now == kPDConditionFailed || now == kPDConditionMissing);
    // This tests the new state: once the consumer has failed or removed the drive, it is no longer
    // in use and the store goes through.
    if (unread && pd_is_in_use(state)) break;
    // A failed swap loads the current word into `now`, so the next round judges the new value; a
    // spurious failure merely repeats the round.
    if (std::atomic_ref<uint32_t>(word).compare_exchange_weak(now, static_cast<uint32_t>(state),
                                                              std::memory_order_relaxed)) {
      ipc_written_inst_ = kernel_id;
      ipc_written_state_ = static_cast<uint32_t>(state);
      break;
    }
  }
  // Stored even when the state word was left alone.
  ipc_store(ipc->rebuild_pos[kernel_id], rebuild_pos);
}

void KovexPhysicalDrive::write_ipc_rebuild_pos(uint64_t pos) {
  if (!ipc || kernel_id < 0 || kernel_id >= static_cast<int32_t>(kMaxDriveInstances)) return;
  ipc_store(ipc->rebuild_pos[kernel_id], pos);
}

// Returns 0 for no change, 1 for a change that leaves the drive in or out of use as before, 2 when
// it came into use and 3 when it went out of use. A missing drive stays missing through
// PD_REFRESH_DERIVE; only PD_REFRESH_RETURNED lifts that.
int KovexPhysicalDrive::refresh_state(int mode) {
  const int32_t old_state = state;
  if (mode == PD_REFRESH_MISSING) {
    state = kxapi::PDS_MISSING;
  } else if (mode == PD_REFRESH_RETURNED) {
    state = kxapi::PDS_UNKNOWN;
    // The drive comes back into use: an internal-I/O failure of its former
    // life must not take it offline at the next configuration save.
    io_error = 0;
  }
  if (state != kxapi::PDS_MISSING) state = derive_pd_state(flags);
  // Written even if the state is the same, since callers may have changed rebuild_pos.
  write_ipc_state();

  int change = 0;
  if (state != old_state) {
    const bool was_used = pd_is_in_use(old_state);
    const bool is_used = pd_is_in_use(state);
    change = (was_used == is_used) ? 1 : (is_used ? 2 : 3);
    update_led();
    // A state without a catalogue code (hotspare: -1) is named by the event
    // log as an unknown type and not recorded.
    if (event_db) {
      event_db->add_event(static_cast<uint64_t>(pd_state_event_code(state)),
                          {{"pd_id", std::to_string(pd_id)}, {"st_old", pd_state_name(old_state)}});
    }
  }
  if (state == kxapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
  drive_notify({kxapiv2::KOVEX_PD});
  return change;
}

// A negative result means nothing was changed: -1 if the drive is already as the marker asks, -2
// for an unknown marker. Otherwise the result is that of refresh_state.
int KovexPhysicalDrive::set_marker(int marker) {
  switch (marker) {
    case kxapi::PDM_OFFLINE:
      if (flags & kxapi::PDF_DISABLED) return -1;
      rebuild_pos = 0;
      flags |= kxapi::PDF_DISABLED;
      break;
    case kxapi::PDM_ONLINE:
      if (!(flags & kxapi::PDF_DISABLED)) return -1;
      flags &= ~static_cast<uint32_t>(kxapi::PDF_DISABLED);
      // Back in use: a failed transfer from before the offline mark is history.
      io_error = 0;
      break;
    case kxapi::PDM_BAD:
      if (flags & kxapi::PDF_ERROR) return -1;
      // Looks at the state before the error flag changes it. PDM_GOOD clears only the error, so a
      // drive that was online remains degraded until finish_rebuild or unbind_from_dg clears that
      // too.
      if (state == kxapi::PDS_ONLINE) flags |= kxapi::PDF_DEGRADED;
      rebuild_pos = 0;
      flags |= kxapi::PDF_ERROR;
      break;
    case kxapi::PDM_GOOD:
      if (!(flags & kxapi::PDF_ERROR)) return -1;
      flags &= ~static_cast<uint32_t>(kxapi::PDF_ERROR);
      break;
    default:
      return -2;
  }
  return refresh_state(PD_REFRESH_DERIVE);
}

// With `rebuild` zero, a degraded flag and position that are already there stay as they are.
int KovexPhysicalDrive::bind_to_dg(int dg, uint8_t rebuild) {
  dg_id = dg;
  flags |= kxapi::PDF_USED;
  if (rebuild) {
    rebuild_pos = 0;
    flags |= kxapi::PDF_DEGRADED;
  }
  return refresh_state(PD_REFRESH_DERIVE);
}

// The error and disabled flags survive, so a bad drive does not become usable by leaving its
// group.
int KovexPhysicalDrive::unbind_from_dg() {
  flags &= ~static_cast<uint32_t>(kxapi::PDF_USED | kxapi::PDF_DEGRADED);
  dg_id = -1;
  rebuild_pos = 0;
  return refresh_state(PD_REFRESH_DERIVE);
}

int KovexPhysicalDrive::finish_rebuild() {
  rebuild_pos = KOVEX_NO_POS;
  // refresh_state stores the state word before the position. Without this earlier store, the
  // kernels could see the new state with the old rebuild position.
  write_ipc_rebuild_pos(KOVEX_NO_POS);
  flags &= ~static_cast<uint32_t>(kxapi::PDF_DEGRADED);
  return refresh_state(PD_REFRESH_DERIVE);
}

// Progress that arrives after the drive has left the rebuild state is logged and dropped, so it
// cannot overwrite a position that was reset meanwhile.
void KovexPhysicalDrive::update_rebuild_progress(uint64_t pos) {
  if (state != kxapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", pd_state_name(state));
    return;
  }
  rebuild_pos = pos;
  write_ipc_rebuild_pos(pos);
  drive_notify({kxapiv2::KOVEX_PD});
}

// Changes only the flags and position of an unused drive; the state and the page follow at the
// next refresh_state. Returns whether the drive was in use and thus left alone.
bool KovexPhysicalDrive::mark_degraded_if_unused() {
  const bool used = pd_is_in_use(state);
  if (!used) {
    flags |= kxapi::PDF_DEGRADED;
    rebuild_pos = 0;
  }
  return used;
}

namespace {

// The texts are format strings resolved at run time: `failed` takes the PD id and the error,
// `start` and `done` the id, and `missing` nothing.
struct DeviceOpTexts {
  const char* start;
  const char* missing;
  const char* failed;
  const char* done;
};
constexpr DeviceOpTexts kResetTexts{"Resetting PD{}", "Cannot reset missing PD", "Failed to reset PD{}: {}",
                                    "Reset PD{} done"};
constexpr DeviceOpTexts kDisableTexts{"Disabling PD{}", "Cannot disable missing PD", "Failed to disable PD{}: {}",
                                      "Disable PD{} done"};

// Reset and disable: the device operation, again at once while it answers
// busy, three calls at most; a failure takes the drive out of service.
template <typename Op>
int device_operation(KovexPhysicalDrive& d, Op op, const DeviceOpTexts& t) {
  spdlog::debug(fmt::runtime(t.start), d.pd_id);
  if (d.state == kxapi::PDS_MISSING) {
    spdlog::debug(t.missing);
    // A missing drive counts as success, so callers can reset a whole set without sorting it
    // first.
    return 0;
  }
  int rc = 0;
  for (int i = 0; i < 3; ++i) {
    rc = op();
    if (rc != -kovex::KX_EBUSY) break;
  }
  if (rc != 0) {
    spdlog::error(fmt::runtime(t.failed), d.pd_id, rc);
    // The caller gets the error of the operation; the result of the removal is not passed on.
    d.hot_remove();
    return rc;
  }
  spdlog::debug(fmt::runtime(t.done), d.pd_id);
  // The operation may bring the write cache back on, so a cache that was switched off is switched
  // off again.
  if (d.flags & kxapi::PDF_VWC_OFF) d.set_vwc(0);
  return 0;
}

}  // namespace

int KovexPhysicalDrive::reset() {
  return device_operation(*this, [this] { return reset_device(); }, kResetTexts);
}

int KovexPhysicalDrive::disable() {
  return device_operation(*this, [this] { return disable_device(); }, kDisableTexts);
}

int KovexPhysicalDrive::nvme_vwc_get(uint64_t caps, uint8_t* enabled) {
  *enabled = 0;
  // A drive without a write cache reports it as off and succeeds, whereas nvme_vwc_set refuses
  // such a drive.
  if (!(caps & NVME_CAP_VWC)) return 0;
  bool on = false;
  const int rc = nvme_get_vwc(devpath, &on);
  if (rc != 0) {
    spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  *enabled = on ? 1 : 0;
  return 0;
}

int KovexPhysicalDrive::nvme_vwc_set(uint64_t caps, uint8_t enable) {
  if (!(caps & NVME_CAP_VWC)) return -KX_E_NOT_SUPPORTED;
  const int rc = nvme_set_vwc(devpath, enable != 0);
  if (rc != 0) {
    spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  // The flag follows only after the device accepted the setting, so it never records a change that
  // failed.
  if (enable)
    flags &= ~static_cast<uint32_t>(kxapi::PDF_VWC_OFF);
  else
    flags |= kxapi::PDF_VWC_OFF;
  return 0;
}

// Sent through the kind's own internal_io, so a kind without this operation answers with an error.
// No buffer is passed.
int KovexPhysicalDrive::flush() {
  KdrvInternalIoReq req{};
  req.op = KDRV_IO_FLUSH;
  req.buf = 0;
  req.offset = 0;
  req.len = 4096;
  return internal_io(req);
}

LedTarget KovexPhysicalDrive::get_led_target() const {
  LedTarget t;
  t.slot_bdf = slot_address;
  t.device_bdf = ctrl_address;
  t.device_path = devpath;
  t.pd_state = state;
  return t;
}

// Returns -1 whenever the node is not known. The leading :: is needed because this method hides
// the global function of the same name.
int KovexPhysicalDrive::get_numa_node() const {
  if (pd_type != kxapi::PDT_NVME_PCI || !pd_state_has_metadata(state)) return -1;
  int node = -1;
  if (::get_numa_node(devpath, &node) != 0) return -1;
  return node;
}

// Sets up every I/O queue pair of the drive again and adds their table indexes to `dirty`, keeping
// what is already in it.
void KovexPhysicalDrive::reset_qps(std::set<int>& dirty) {
  if (state == kxapi::PDS_MISSING) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  if (!dma_space) return;
  if (kernel_id < 0 || kernel_id >= static_cast<int32_t>(kMaxDriveInstances) || nrq > KOVEX_PD_QP_COUNT) {
    // The instance and queue count index the queue-pair table.
    spdlog::error("PD{}: cannot set up queues: instance {} with {} queues out of range", pd_id, kernel_id,
                  nrq);
    return;
  }
  const DMAAddr doorbell = get_doorbell();
  const uint32_t stride = static_cast<uint32_t>(get_doorbell_stride());
  // Queue 0 is the admin queue in NVMe, so I/O queues start at 1. Each instance owns
  // KOVEX_PD_QP_COUNT slots in a row and q - 1 is the slot within them; a larger nrq would run
  // into the next instance's slots.
  for (uint32_t q = 1; q <= nrq; ++q) {
    const DMAAddr sq = dma_space->get_sq_mem(static_cast<uint32_t>(kernel_id), q, host_memory_forced != 0);
    const DMAAddr cq = dma_space->get_cq_mem(static_cast<uint32_t>(kernel_id), q, host_memory_forced != 0);
    const uint32_t index = static_cast<uint32_t>(kernel_id) * KOVEX_PD_QP_COUNT + q - 1;
    dma_space->init_qp(index, static_cast<uint16_t>(q), stride, doorbell, sq, cq, QP_KIND_PD);
    dirty.insert(static_cast<int>(index));
    // Submission and completion doorbells alternate. With stride 4, queue 3 has them at byte
    // offsets 24 and 28. These offsets serve the log line only; init_qp receives the base and the
    // stride.
    const uint64_t sq_off = 2ull * q * stride;
    const uint64_t cq_off = (2ull * q + 1) * stride;
    spdlog::debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
                  kernel_id, q, doorbell.host + sq_off, doorbell.device + sq_off, doorbell.host + cq_off,
                  doorbell.device + cq_off, cq.physical);
  }
}
