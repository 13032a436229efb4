#pragma once
// A simulated NVMe controller with one namespace: identify data, SMART log,
// features, a register window and I/O queues in DMA memory, processed
// against a backing store, with fault knobs for tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/mem_bus.h"
#include "platform/nvme/block_store.h"
#include "platform/nvme/phys_memory.h"

namespace kxsim {

struct NvmeControllerConfig {
  // Identity (Identify Controller / Namespace).
  uint16_t vid = 0x1dcb;
  uint16_t ssvid = 0x1dcb;
  std::string serial = "SIM0000000000001";
  std::string model = "Kovex Sim NVMe SSD";
  std::string firmware = "1.0.0";
  std::string subnqn;  // empty: the controller reports no SUBNQN
  uint32_t version = 0x00010400;
  uint16_t oacs = 0;
  uint16_t oncs = 0x000C;  // Dataset Management and Write Zeroes
  bool vwc_present = true;
  uint32_t nn = 1;
  uint8_t dlfeat = 1;  // deallocated blocks read as zeroes
  std::vector<uint8_t> lba_formats{9, 12};  // LBADS of each format
  uint8_t flbas = 0;                         // active format index (bits 0-3)
  uint64_t ns_bytes = 1ull << 30;            // namespace size
  uint64_t reserved_tail = 64ull << 20;      // hidden from the driver's capacity
  // Limits the driver reports for it.
  uint32_t mdts_pages = 256;
  uint16_t mpsmin = 0;
  uint16_t qlen_exp = 10;  // log2 of the maximum queue entries
  int32_t io_queues = 65;
  uint32_t timeout_ms = 8000;
  uint8_t dstrd = 0;
  uint32_t nsid = 1;
  // Feature 6 at power-on (1: volatile write cache enabled).
  uint32_t vwc_feature = 1;
  // Keep writes in a volatile cache until a flush (only with vwc_present and
  // feature 6 enabled); off by default so that a write is on the medium when
  // it completes.
  bool emulate_write_cache = false;
  // SMART / health log.
  uint16_t temperature_k = 308;
  uint8_t critical_warning = 0;
  uint8_t available_spare = 100;
  uint8_t spare_threshold = 10;
  uint8_t percentage_used = 0;

  uint32_t lba_shift() const;
  // The NQN hosts know the controller by: SUBNQN without trailing blanks, or,
  // when that is empty or VER is 0, the one made up from the PCI vendor ids,
  // serial and model ("nqn.2014.08.org.nvmexpress:" + "%04x%04x" + SN + MN).
  std::string identity_nqn() const;
};

// Knobs for the pass-through answers (see nvme_passthrough.h).
struct PassthroughFaults {
  bool vid_zero = false;
  bool nn_zero = false;
  bool bad_header = false;
  bool identify_fails = false;
  bool bad_data_offset = false;
  // A SMART read blocks this long (0: no hang); clear_smart_hang() ends it.
  std::chrono::milliseconds smart_hang{0};
};

// Latency: the command runs at once and completes `latency` later.
// CompleteAfter: it runs (moves its data) and completes only `latency` after
// it was fetched; a reset, disable or removal of the controller before then
// drops it, as a controller that is stopped ends what it had in hand.
enum class NvmeFaultKind { MediaError, TransferError, NoCompletion, Latency, CompleteAfter };

struct NvmeFault {
  NvmeFaultKind kind = NvmeFaultKind::MediaError;
  uint16_t qid = 0;  // 0: any queue
  uint8_t opcode = 0xFF;  // 0xFF: any opcode
  uint64_t lba_first = 0;
  uint64_t lba_last = ~0ull;
  int remaining = -1;  // commands it still hits; -1: no limit
  std::chrono::microseconds latency{0};
};

struct NvmeIoQueue {
  uint16_t qid = 0;
  uint64_t sq_phys = 0;
  uint64_t cq_phys = 0;
  uint32_t depth = 0;
};

struct NvmeStats {
  uint64_t commands = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t flushes = 0;
  uint64_t write_zeroes = 0;
  uint64_t dsm = 0;
  uint64_t errors = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t unflushed_blocks = 0;
};

class NvmeController final : bus::Server {
 public:
  NvmeController(NvmeControllerConfig config, std::shared_ptr<BlockStore> store);
  ~NvmeController();
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  const NvmeControllerConfig& config() const { return cfg_; }
  uint32_t lba_shift() const { return lba_shift_; }
  uint64_t ns_bytes() const { return cfg_.ns_bytes; }
  uint64_t ns_blocks() const { return cfg_.ns_bytes >> lba_shift_; }
  // Capacity the driver reports, in 512-byte sectors (namespace less the tail).
  uint64_t driver_capacity_sectors() const;

  // --- Admin side (pass-through and driver queries) ---
  void identify_controller(uint8_t out[4096]) const;
  void identify_namespace(uint32_t nsid, uint8_t out[4096]) const;
  void smart_log(uint8_t out[512]) const;
  bool get_feature(uint8_t fid, uint32_t cdw11, uint32_t* value) const;
  bool set_feature(uint8_t fid, uint32_t value);
  void set_temperature(uint16_t kelvin);
  void set_critical_warning(uint8_t bits);
  void set_available_spare(uint8_t pct);
  void set_percentage_used(uint8_t pct);
  PassthroughFaults passthrough_faults() const;
  void set_passthrough_faults(const PassthroughFaults& f);
  // Blocks for the configured SMART hang, or until clear_smart_hang().
  void wait_smart_hang();
  void clear_smart_hang();

  // --- Register window and queues ---
  // The BAR0 window (registers at 0, doorbells from 0x1000) in DMA memory.
  void attach_registers(uint8_t* bar0, size_t len);
  uint32_t doorbell_stride() const { return 4u << cfg_.dstrd; }
  // (Re)creates the I/O queues: every queue starts empty with phase 1.
  void create_io_queues(PhysMemory* mem, const std::vector<NvmeIoQueue>& queues);
  void delete_io_queues();
  size_t io_queue_count() const;
  // Doorbells are read from the register window, or from a forwarding page
  // (stride 4: SQ tail of queue q at 8q, CQ head at 8q + 4) for the first
  // `queues` queues.
  void set_forwarding_page(uint8_t* page, uint32_t queues);
  void clear_forwarding_page();
  bool forwarding() const;
  // Processes every queue once: fetches new submissions, runs them, posts
  // due completions. Returns the number of commands fetched. A completion
  // posted is notified on the memory bus at its queue's ring.
  size_t poll_once();
  // Serving: a doorbell store notified on the memory bus (the writer's
  // bus::notify) is processed by the writer's thread itself, as part of its
  // notify, unless another is processing the queues already (it then looks
  // again before it stops). A thread of the controller's own posts what has
  // a time (a held completion falls due) and takes over what the writer
  // could not do.
  void start_poller();
  void stop_poller();
  bool poller_asleep() const { return doorbells_.sleeping(); }

  // --- Faults ---
  void add_io_fault(const NvmeFault& f);
  void clear_io_faults();
  // Surprise removal: registers read all ones, no command completes, every
  // transfer fails. Reinsertion restores the registers; queues must be
  // created again by a reset.
  void set_removed(bool removed);
  bool removed() const { return removed_.load(); }
  // A crash of the host at this instant: while frozen the controller fetches,
  // runs and completes nothing and its medium takes no write and answers no
  // read, so nothing the host does after the instant lands. Thawing it lets
  // the rest of the host's tear-down run on as if the drive had stayed away.
  void set_frozen(bool frozen);
  bool frozen() const { return frozen_.load(); }

  // --- Media ---
  // Byte-addressed access to the namespace (the driver's internal I/O).
  // false when out of range, removed or on a host I/O failure.
  bool read_bytes(uint64_t off, void* buf, size_t len);
  bool write_bytes(uint64_t off, const void* buf, size_t len);
  bool flush();
  bool deallocate_all();
  // Loses every write the volatile cache holds (power loss).
  void drop_write_cache();
  NvmeStats stats() const;

 private:
  struct Queue {
    NvmeIoQueue setup;
    uint8_t* sq = nullptr;
    uint8_t* cq = nullptr;
    uint32_t sq_head = 0;
    uint32_t cq_tail = 0;
    uint32_t cq_head = 0;
    uint8_t phase = 1;
  };
  struct Completion {
    uint16_t qid;
    uint16_t cid;
    uint16_t sq_head;
    uint16_t status;
    uint32_t dw0;
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> deferred;  // the entry of a command still to run when due
  };

  volatile uint32_t* sq_doorbell(uint16_t qid) const;
  volatile uint32_t* cq_doorbell(uint16_t qid) const;
  void write_registers_locked();
  void fill_ones_locked();
  // `deferred`: a command fetched earlier whose work was put off (counted
  // and matched against the faults then).
  uint16_t execute_locked(Queue& q, const uint8_t* sqe, std::optional<NvmeFault>* hit, bool deferred = false);
  const NvmeFault* match_fault_locked(uint16_t qid, uint8_t opcode, uint64_t slba, uint64_t nlb);
  bool post_completion_locked(Queue& q, const Completion& c);
  // The doorbells served, after a change of queues or pages.
  void watch_doorbells_locked();
  static constexpr uint64_t kSqDoorbell = 0, kCqDoorbell = 1;  // what a served address is
  void serve(uint64_t cookie) override;
  void serve_elsewhere(uint64_t cookie) override;
  // poll_once's work. With `left_large`, a command moving much data stops
  // its queue there, and *left_large says so.
  size_t poll_locked(bool* left_large = nullptr);
  // Reads the completion heads and posts the held completions that are due and fit.
  void post_held_locked(std::chrono::steady_clock::time_point now);
  // Bytes a read, write or write-zeroes entry covers (0 for others).
  size_t data_bytes(const uint8_t* sqe) const;
  // When the poller must look again without a doorbell: a held completion's
  // time, past or not (none while one waits for room in a full queue).
  std::chrono::steady_clock::time_point next_due_locked() const;
  bool media_read_locked(uint64_t off, uint8_t* dst, size_t len);
  bool media_write_locked(uint64_t off, const uint8_t* src, size_t len, bool fua = false);
  bool destage_locked();
  void invalidate_cache_locked(uint64_t first_lba, uint64_t count);
  bool cache_active_locked() const;
  uint16_t transfer_locked(uint64_t prp1, uint64_t prp2, uint64_t off, size_t len, bool to_host, bool fua);
  uint16_t dsm_locked(const uint8_t* sqe, uint64_t prp1, uint64_t prp2);

  NvmeControllerConfig cfg_;
  uint32_t lba_shift_;
  std::shared_ptr<BlockStore> store_;

  mutable std::mutex mu_;
  uint32_t vwc_value_;
  PassthroughFaults pt_faults_;
  std::condition_variable hang_cv_;
  uint64_t hang_epoch_ = 0;
  uint8_t* bar0_ = nullptr;
  size_t bar0_len_ = 0;
  PhysMemory* mem_ = nullptr;
  std::map<uint16_t, Queue> queues_;
  uint8_t* fwd_page_ = nullptr;
  uint32_t fwd_queues_ = 0;
  std::deque<Completion> pending_;
  bool waiting_room_ = false;  // the first of pending_ is due but its queue is full
  std::vector<NvmeFault> faults_;
  std::map<uint64_t, std::vector<uint8_t>> wcache_;  // LBA -> block
  NvmeStats stats_;
  std::atomic<bool> removed_{false};
  std::atomic<bool> frozen_{false};

  // The poller's own wakes (the doorbells are served, see serve()).
  bus::Waker doorbells_;
  std::vector<const void*> served_;
  bool serving_on_ = false;            // the poller runs: doorbells are served
  std::atomic<bool> processing_{false};  // a poll_locked() is under way ...
  std::atomic<bool> again_{false};       // ... and a doorbell came meanwhile
  std::atomic<bool> holding_{false};     // completions are held back (pending_)
  std::thread poller_;
  std::atomic<bool> poller_stop_{false};
};

}  // namespace kxsim
