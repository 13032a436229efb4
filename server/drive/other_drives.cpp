#include "server/drive/other_drives.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "server/base/errors.h"
#include "server/drive/drive_factory.h"
#include "server/drive/model_enums.h"
#include "server/os/device_bytes.h"
#include "server/os/discovery.h"
#include "server/os/nvme_identity.h"
#include "server/os/os_files.h"

uint64_t blk_usable_sectors(uint64_t bytes, uint64_t restricted) {
  uint64_t sectors = bytes > BLK_DRIVE_META_BYTES ? (bytes - BLK_DRIVE_META_BYTES) / 512 : 0;
  if (restricted != 0 && restricted <= sectors) sectors = restricted;
  return sectors & ~7ull;
}

// ---- the block kinds' shared slots ---------------------------------------------------

KovexBlockDrive::~KovexBlockDrive() {
  if (state != kxapi::PDS_MISSING && kernel_id >= 0) kdrv_blk_destroy(kernel, static_cast<uint32_t>(kernel_id));
  if (pd_type == kxapi::PDT_SCSI && led_manager) led_manager->remove_pd_led(get_led_target());
  spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

DMAAddr KovexBlockDrive::get_doorbell() {
  if (!dma_space || kernel_id < 0) return DMAAddr{};
  return dma_space->get_dblfw_page(static_cast<uint32_t>(kernel_id));
}

int KovexBlockDrive::reset_device() {
  const int rc = kdrv_blk_reset(kernel, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(kernel_id));
  if (rc != 0) {
    spdlog::error("Failed to reset PD{}", pd_id);
    return rc;
  }
  return 0;
}

int KovexBlockDrive::internal_io(KdrvInternalIoReq& req) {
  if (req.op != KDRV_IO_READ && req.op != KDRV_IO_WRITE) {
    spdlog::error("Unknown internal req type {}", req.op);
    return -1;
  }
  const int rc = dev_rw(devpath, reinterpret_cast<void*>(req.buf), req.offset, req.len, req.op == KDRV_IO_READ);
  if (rc != 0) {
    spdlog::error("PD{}: Failed to do internal IO: {}", pd_id, rc);
    return rc;
  }
  return 0;
}

int KovexBlockDrive::hot_remove() {
  if (state == kxapi::PDS_MISSING) {
    spdlog::warn("PD{}/{} hotremoved in missing state", pd_id, devpath);
    return -kovex::KX_EALREADY;
  }
  refresh_state(PD_REFRESH_MISSING);
  release_blk();
  return 0;
}

void KovexBlockDrive::release_blk() {
  if (kernel_id >= 0) kdrv_blk_destroy(kernel, static_cast<uint32_t>(kernel_id));
  kernel_id = -1;
  std::memset(&blk_req, 0, sizeof(blk_req));
}

int KovexBlockDrive::register_blk() {
  std::memset(&blk_req, 0, sizeof(blk_req));
  int rc = kdrv_blk_req_fill(blk_req, devpath, BLK_DRIVE_QUEUES);
  if (rc == 0) rc = kdrv_blk_create(kernel, &blk_req);
  return rc;
}

void KovexBlockDrive::clear_geometry() {
  kernel_id = -1;
  nrq = qlen = 0;
  lba_shift = 0;
  usable_sectors = 0;
}

int KovexBlockDrive::bring_up(uint64_t size, int mode, bool driver_error) {
  if (size <= BLK_DRIVE_MIN_BYTES) {
    spdlog::error("PD{} size too small: {}", pd_id, size);
    refresh_state(PD_REFRESH_MISSING);
    return -kovex::KX_EINVAL;
  }
  const int rc = register_blk();
  if (rc != 0) {
    refresh_state(PD_REFRESH_MISSING);
    return driver_error ? rc : -kovex::KX_EINVAL;
  }
  kernel_id = static_cast<int32_t>(blk_req.kernel_id);
  usable_sectors = blk_usable_sectors(size, restricted_nr_sects);
  nrq = BLK_DRIVE_QUEUES;
  qlen = BLK_DRIVE_QLEN;
  lba_shift = BLK_DRIVE_LBA_SHIFT;
  refresh_state(mode);
  return 0;
}

// ---- SCSI ----------------------------------------------------------------------------------

SCSIDrive::~SCSIDrive() = default;

void SCSIDrive::update_led() {
  if (!led_manager) return;
  if (flags & kxapi::PDF_LOCATING)
    led_manager->locate_pd_led(get_led_target());
  else
    led_manager->update_pd_led(get_led_target());
}

int SCSIDrive::get_vwc(uint8_t* enabled) {
  *enabled = 0;
  return 0;
}

int init_scsi_drive(SCSIDrive& d, int mode) {
  std::string path, wwid, model;
  uint64_t size = 0;
  uint8_t devflags = 0;
  if (find_scsi_devpath_by_wwid(d.guid, path) != 0 || scsi_get_dev_info(path, wwid, model, &size, &devflags) != 0) {
    d.refresh_state(PD_REFRESH_MISSING);
    return -kovex::KX_EINVAL;
  }
  d.devpath = path;
  d.model = sanitize_utf8(model);
  d.rotational = devflags ? 1 : 0;
  return d.bring_up(size, mode, false);
}

int SCSIDrive::hot_plug() {
  release_blk();
  const int rc = init_scsi_drive(*this, PD_REFRESH_RETURNED);
  if (rc != 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, pd_state_name(state));
  return 0;
}

// ---- generic block device ----------------------------------------------------------------

BlockDeviceDrive::~BlockDeviceDrive() = default;

int init_generic_blk_drive(BlockDeviceDrive& d, int mode) {
  d.clear_geometry();
  d.devpath = d.guid.size() > KOVEX_ID_BLK.size() ? d.guid.substr(KOVEX_ID_BLK.size()) : std::string();
  if (check_blk_device_path(d.devpath) != 0) {
    d.refresh_state(PD_REFRESH_MISSING);
    return -kovex::KX_EINVAL;
  }
  const uint32_t attempts = std::max<uint32_t>(1, (d.timeout_ms + 999) / 1000);
  uint64_t size = 0;
  for (uint32_t i = 0; i < attempts; ++i) {
    size = 0;
    if (get_dev_size(d.devpath, &size) == 0 && size != 0) break;
    size = 0;
    sleep_sec(1);
  }
  if (size == 0) {
    d.refresh_state(PD_REFRESH_MISSING);
    return -kovex::KX_EINVAL;
  }
  d.model = "KOVEX_Generic_Blk";
  return d.bring_up(size, mode, false);
}

int BlockDeviceDrive::hot_plug() {
  release_blk();
  const int rc = init_generic_blk_drive(*this, PD_REFRESH_RETURNED);
  if (rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid, devpath,
               pd_state_name(state), nrq, qlen);
  return 0;
}

// ---- NVMe namespace reached through Windows ---------------------------------------------

NVMeFabricDrive::~NVMeFabricDrive() = default;

int init_fabric_drive(NVMeFabricDrive& d, int mode) {
  d.clear_geometry();
  OsNvmeInventory inv;
  int rc = list_os_nvme_subsystems(inv);
  if (rc != 0) {
    d.refresh_state(PD_REFRESH_MISSING);
    return rc;
  }
  const OsNvmeSubsystem* sub = nullptr;
  const OsNvmeNamespace* ns = find_namespace_by_wwid(inv, d.guid, &sub);
  if (!ns) {
    // Not present (yet): the drive stays missing until it appears.
    d.refresh_state(PD_REFRESH_MISSING);
    return 0;
  }
  d.devpath = ns->dev_path;
  d.ns_id = ns->nsid;
  d.model = sub->model;
  spdlog::debug("blk dev: {}", d.devpath);
  rc = d.bring_up(ns->size, mode, true);
  if (rc != 0) return rc;
  d.caps = 0;
  nvme_get_caps(d.devpath, &d.caps);
  if (d.flags & kxapi::PDF_VWC_OFF) d.set_vwc(0);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id);
  if (state == kxapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return 0;
  }
  if (!(caps & NVME_CAP_DEALLOC_ZEROES)) {
    spdlog::debug("PD{} does not support dealloc", pd_id);
    return -KX_E_NOT_SUPPORTED;
  }
  const int rc = nvme_dealloc_all(devpath);
  if (rc < 0) return rc;
  spdlog::debug("Dealloc PD{} done", pd_id);
  return 0;
}

int NVMeFabricDrive::get_vwc(uint8_t* enabled) { return nvme_vwc_get(caps, enabled); }

int NVMeFabricDrive::set_vwc(uint8_t enable) { return nvme_vwc_set(caps, enable); }

int NVMeFabricDrive::hot_plug() {
  release_blk();
  const int rc = init_fabric_drive(*this, PD_REFRESH_RETURNED);
  if (rc < 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, pd_state_name(state));
  return 0;
}

// ---- fake drive ------------------------------------------------------------------------------

FakeDrive::FakeDrive(std::shared_ptr<KovexHandle> kernel_, std::shared_ptr<DriveDMASpace> dma_space_,
                     std::shared_ptr<DriveGPUDevice> gpu_, std::shared_ptr<DriveLedManager> led_manager_,
                     IPCPage* ipc_, const kxapi::PhysicalDriveConfig& config)
    : KovexPhysicalDrive(std::move(kernel_), std::move(dma_space_), std::move(gpu_), std::move(led_manager_),
                         ipc_, config) {
  const int id = kdrv_alloc_id(kernel);
  if (id < 0) {
    refresh_state(PD_REFRESH_MISSING);
    return;
  }
  kernel_id = id;
  devpath = "kovexdev:fake" + std::to_string(pd_id);
  model = "KOVEX_Fake_PD";
  if (restricted_nr_sects >= 1 && restricted_nr_sects <= FAKE_DRIVE_SECTORS)
    usable_sectors = restricted_nr_sects & ~7ull;
  else
    usable_sectors = FAKE_DRIVE_SECTORS;
  nrq = BLK_DRIVE_QUEUES;
  qlen = BLK_DRIVE_QLEN;
  lba_shift = BLK_DRIVE_LBA_SHIFT;
  refresh_state(PD_REFRESH_DERIVE);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid, pd_state_name(state), nrq, qlen);
}

FakeDrive::~FakeDrive() {
  if (state != kxapi::PDS_MISSING && kernel_id >= 0) {
    kdrv_free_id(kernel, static_cast<uint32_t>(kernel_id));
    spdlog::info("PD{} destroyed", pd_id);
  }
}

DMAAddr FakeDrive::get_doorbell() {
  if (!dma_space || kernel_id < 0) return DMAAddr{};
  return dma_space->get_dblfw_page(static_cast<uint32_t>(kernel_id));
}

int FakeDrive::dealloc() {
  spdlog::debug("PD{} supports fake dealloc", pd_id);
  return 0;
}

int FakeDrive::get_vwc(uint8_t* enabled) {
  *enabled = 0;
  return 0;
}
