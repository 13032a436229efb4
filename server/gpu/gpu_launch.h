#pragma once
// Running the device code: the one-time set-up of the device's copies of the
// DMA description and the queue-pair table, and kernel generations with their
// watch. The GPU thread and the kick that asks it for a generation belong to
// the server core; this is what they call.
//
// The kick handshake. The core holds the GPU mutex, a wake condition (kicks
// signal it) and an acknowledgement condition; GpuKickState travels with them
// under the same mutex. A kick raises IPCPage::req_version (to v, say),
// signals the wake condition and waits with wait_gpu_ack(v): the generation
// acknowledges once its kernels run or its launch failed, by setting
// acked_version to the version it was prepared for and broadcasting. A GPU
// thread that has parked (after a GPU assertion, or because a generation's
// grids did not end) never acknowledges again; it sets `parked`, broadcasts
// once and waits on the wake condition from then on, so it holds the GPU
// mutex no longer than any kick does, and wait_gpu_ack returns at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "server/gpu/device/gpu_layer.h"
#include "server/gpu/dma_space.h"
#include "server/gpu/gpu_device.h"
#include "server/gpu/ipc.h"

// Guarded by the GPU mutex.
struct GpuKickState {
  uint64_t acked_version = 0;  // the request version of the last acknowledged generation
  bool parked = false;         // the GPU thread no longer launches or acknowledges
  bool unpark = false;         // set (and the wake condition signalled) to let a parked launch return
  uint64_t watch_passes = 0;   // half-second checks made so far
  // IPCPage::loss_recorded at the next launch: the members of its groups
  // whose loss the stored configuration already holds.
  uint32_t loss_recorded_at_launch = 0;
  // IPCPage::holes_unrecorded at the next launch: the groups whose slot has
  // a hole the stored configuration still trusts.
  uint32_t holes_unrecorded_at_launch = 0;
  // Run again and again while a generation's grids drain (the kicker holds
  // the server core's lock and waits): the core takes the kernels' reports
  // and commits them, so that writes held until a loss is on record are
  // answered and the grids can leave. Empty: nothing to do.
  std::function<void()> drain;
};

enum class GpuAck { acked, parked, timed_out };

// The kicker's wait for the acknowledgement of request version `version`,
// with `lock` holding the GPU mutex. Gives up after `limit` (real time).
GpuAck wait_gpu_ack(std::unique_lock<std::mutex>& lock, std::condition_variable& ack, const GpuKickState& kick,
                    uint64_t version, std::chrono::milliseconds limit);

// The longest a generation's grids may take to leave after the request
// version changed; past it the device counts as asserted.
inline constexpr std::chrono::seconds kGpuGridExitTimeout{30};
// The watch's period.
inline constexpr std::chrono::milliseconds kGpuWatchPeriod{500};

// Copies the pool description, the address offsets, the host queue-pair
// table, the pool nodes' page-address tables and the BAR1 values to the
// device and runs the set-up kernel; 0, -5 (a copy failed) or -12 (a device
// allocation failed). Once, at start-up.
int init_gpu_device_resources(const KOVEX_DMA_Pool& pool, const AddrOffsets& offs, const Bar1Values& bar1);
// Frees the device copies of the page-address tables (shutdown).
void free_gpu_paddr_tbls();

// Copies the host queue-pair records named in `dirty` (0-2591), one by one,
// to the device; 0 or -5. The set is not cleared.
int update_nvme_qps(const std::set<int>& dirty);

// Carve-out 100 and `dyn_smem` bytes of dynamic shared memory for kernel k;
// 0 or the CUDA error.
int set_kernel_shared_mem_attrs(kovex::GpuKernel k, int dyn_smem, const char* name);

// Primary blocks of a generation on a GPU with this many multiprocessors:
// min(multiprocessors - 4, 18), 0 when not positive.
int gpu_primary_blocks(int multiprocessors);

enum class GpuGeneration {
  not_launched,  // nothing runs (refused, no active group, a launch failed); the thread may idle
  ended,         // the generation ran and both grids have left
  parked,        // parked, then released through GpuKickState::unpark; grids may still run:
                 // touch no queue, doorbell or mapping and launch nothing more
};

// One kernel generation for the active drive-group slots of the page whose
// DMAAddr is `ipc_addr` (the core has set cur_version = req_version): pushes
// the changed queue-pair records, launches the set-up kernels and both
// grids, acknowledges, and watches every half second (stalled warps, thermal
// clock cap, DMA errors) until the request version changes; then lets the
// grids end. Called by the GPU thread with `lock` holding the GPU mutex,
// which it releases only while waiting on `wake`.
GpuGeneration launch_gpu_kernel(GPUDevice& gpu, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                std::condition_variable& ack, GpuKickState& kick, const DMAAddr& ipc_addr, int cpunr,
                                int queue_arg, const std::set<int>& dirty);

// Stall report: every warp of the P primary blocks and the 4 secondary
// blocks whose heartbeat word is 0 gets `now` (seconds); one that has not
// answered for 3 s, 10..60 s in steps of 10, 600..3000 s in steps of 600 or
// a multiple of 3600 s is logged. True when any word was nonzero.
bool check_gpu_heartbeats(IPCPage* page, uint32_t now, int primary_blocks);

// The clock cap of the thermal check (MHz, 2160 at start, only lowered).
uint32_t gpu_clock_cap();
void reset_gpu_clock_cap();  // tests
