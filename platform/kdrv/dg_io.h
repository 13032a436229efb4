#pragma once
// The driver's side of the drive-group queues: the GPU kernels serve each
// drive group's NVMe I/O queues (64-byte submission entries, 16-byte
// completions with phase tags, 1024 entries a queue) and the driver submits
// the virtual drives' I/O there. Data is bounced through pages of the
// kernel pool named by PRPs. A submission is notified on the memory bus at
// its doorbell. The answers of a completion ring are taken, and their
// callers told, by the thread that notifies the ring (the GPU's interrupt,
// served where it is raised, see bus::Server); the queues' poller sleeps
// until a held command can go out, the queues are armed or they end.
//
// Queue memory is the preallocated blocks of the group (entries dg_sq/dg_cq
// of kdrv_abi.h) and its doorbell page (stride 4: SQ tail of queue q at 8q,
// CQ head at 8q + 4), as the host's init_dg_qps sets them up.
//
// Life of a group's queues: created unarmed when the group is created (their
// commands fail as not ready until a first group reset); a group reset
// (which precedes the host's fresh queue set-up) quiesces them:
// completions already posted are taken, commands the GPU has not fetched
// are held; the next virtual-drive create or resume (which follows the
// kernel launch) arms them from empty queues and submits the held commands
// again. So a command is answered exactly once across kernel generations.
//
// The rule: every command the queues accept is answered, and within the
// members' time-out (plus the host's stop of a member that never answers),
// whatever happens to its group or its virtual drive: by the GPU while a
// generation serves the group, by the driver when none will. The events:
//
//   event                              who answers what the group holds
//   ---------------------------------  ----------------------------------------
//   generation replaced (group stays)  the draining kernels what they fetched;
//                                        the next generation the rest, from
//                                        the queue positions they saved
//   group newly active (reset)         held, then given to the new queues at
//                                        the arm that follows the launch
//   group leaves service (failed,      the host resets it once the generation
//     offline: no generation serves)     that served it ended, so all is held;
//                                        its drives' stop fails that (below)
//   virtual drive destroyed (the       close(): its held commands fail as
//     group left service, deleted,       aborted at once, and all its old
//     stopped)                           volume submits later; those on the
//                                        rings of a group a generation serves
//                                        are the GPU's (their pages may be in
//                                        a member's hands)
//   group destroyed (deleted, stop)    shutdown(): everything outstanding
//   member never answers               the kernels at its command's time-out,
//                                        once the host has stopped it
//   write that lost a member           the kernels once the loss is on record,
//                                        else an error at the time-out
//   GPU asserted (kernels parked)      nobody yet: execute() gives the caller
//                                        up at the driver's own time-out and
//                                        keeps the pages the GPU may still use
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bus/mem_bus.h"
#include "platform/kdrv/dma_arena.h"
#include "platform/nvme/block_store.h"

namespace kxsim {

// The kernel pool's pages, handed out for bounce buffers and PRP lists.
class KernPagePool {
 public:
  explicit KernPagePool(std::shared_ptr<DmaArena> arena);
  // n pages; waits until they are free or `wait` has passed (false then).
  bool alloc(size_t n, std::vector<uint64_t>* pages, std::chrono::milliseconds wait);
  void free(const std::vector<uint64_t>& pages);
  void free_one(uint64_t page);
  size_t capacity() const { return total_; }
  size_t available() const;
  uint8_t* host(uint64_t phys) const { return arena_->host(phys); }

 private:
  std::shared_ptr<DmaArena> arena_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> free_;
  size_t total_ = 0;
};

// NVMe status of a command the driver gave up before the GPU answered it
// (generic "Command Abort Requested"), and of a driver-side refusal.
inline constexpr uint16_t kDgStatusAborted = 0x0007;
inline constexpr uint16_t kDgStatusInternal = 0x0006;
// A group whose queues no host has set up yet (no group reset since it was
// created: no kernel generation can be serving it): "Namespace Not Ready".
inline constexpr uint16_t kDgStatusNotReady = 0x0082;
// What execute() answers when the time-out passed first: not an NVMe status
// (those have 15 bits). The command's pages then belong to the driver until
// the GPU answers it.
inline constexpr uint16_t kDgStatusTimedOut = 0xFFFF;

// One command on a group queue. `pages` are the data pages (4 KiB each,
// kernel pool); with more than two the driver adds a PRP list page.
struct DgCommand {
  uint8_t opcode = 0;
  uint64_t slba = 0;     // group block
  uint32_t blocks = 0;   // 4 KiB blocks (NLB + 1); 0 for a flush
  uint32_t cdw10 = 0, cdw11 = 0;  // Dataset Management: range count, attributes
  bool fua = false;
  uint64_t owner = 0;  // the virtual drive's volume that gave it (VdVolume::id), 0: none
  std::vector<uint64_t> pages;
  // Once, on the thread that notified the answer's ring, the poller or the caller.
  std::function<void(uint16_t status)> done;
};

class DgQueues final : public std::enable_shared_from_this<DgQueues>, bus::Server {
 public:
  struct Options {
    uint32_t queues = 16;  // queues 1..queues are used (the driver's processor count, at most 128)
    std::chrono::milliseconds timeout{30000};
  };
  DgQueues(std::shared_ptr<DmaArena> arena, std::shared_ptr<KernPagePool> pool, uint32_t dg, Options opts);
  ~DgQueues();
  DgQueues(const DgQueues&) = delete;
  DgQueues& operator=(const DgQueues&) = delete;

  uint32_t dg() const { return dg_; }
  const std::shared_ptr<KernPagePool>& pool() const { return pool_; }
  std::chrono::milliseconds timeout() const { return opts_.timeout; }

  // Queues the command (held while the queues are not armed). The pages stay
  // the caller's; a PRP list page is the driver's own.
  void submit(std::shared_ptr<DgCommand> cmd);
  // The same, waiting for the answer; a command not answered within the
  // time-out is given up (its pages are left to the driver until it is).
  uint16_t execute(const std::shared_ptr<DgCommand>& cmd);

  void quiesce();  // group reset
  void arm();      // virtual drive created or resumed: the GPU serves fresh queues
  void shutdown(); // group destroyed: everything outstanding fails
  // The virtual drive of `owner` is gone: its held commands fail as aborted,
  // and so does every command of it submitted from now on.
  void close(uint64_t owner);
  bool armed() const;
  uint64_t outstanding() const;

 private:
  struct Slot {
    std::shared_ptr<DgCommand> cmd;
    uint64_t list_page = 0;
  };
  struct Queue {
    std::mutex mu;
    uint16_t qid = 0;
    uint8_t* sq = nullptr;
    uint8_t* cq = nullptr;
    volatile uint32_t* sq_db = nullptr;
    volatile uint32_t* cq_db = nullptr;
    uint32_t sq_tail = 0, sq_head = 0, cq_head = 0;
    uint8_t phase = 1;
    std::vector<Slot> slots;          // by command id
    std::vector<uint16_t> free_cids;
    uint32_t busy = 0;
  };

  bool submit_locked(Queue& q, const std::shared_ptr<DgCommand>& cmd);
  size_t submit_queue();  // where a new command goes first
  size_t reap(Queue& q, std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>>& done);
  void reset_queue_locked(Queue& q);
  void poll_loop();
  void serve(uint64_t) override;  // a completion ring notified
  // Takes the answers of every queue and tells their callers; one thread
  // reaps at a time, and it looks again when another came meanwhile (that
  // one then leaves without waiting, unless `wait`).
  size_t take_answers(bool wait);
  void finish(std::vector<std::pair<std::shared_ptr<DgCommand>, uint16_t>>& done);

  std::shared_ptr<DmaArena> arena_;
  std::shared_ptr<KernPagePool> pool_;
  uint32_t dg_;
  Options opts_;
  std::vector<std::unique_ptr<Queue>> queues_;

  std::mutex reap_mu_;            // see take_answers
  std::atomic<bool> again_{false};  // an answer was notified while another thread reaped
  std::vector<const void*> served_;  // the completion rings

  mutable std::mutex mu_;  // armed_, held_, stop_
  bus::Waker wake_;        // the poller: held commands, arming, the end
  bool armed_ = false;
  bool stop_ = false;
  bool set_up_ = false;  // a group reset has been seen
  std::deque<std::shared_ptr<DgCommand>> held_;
  std::vector<uint64_t> closed_;  // owners whose virtual drive is gone
  std::atomic<uint64_t> next_queue_{0};  // round robin where the processor is not known
  std::atomic<uint64_t> outstanding_{0};
  std::thread poller_;
};

// A virtual drive: a range of a group's blocks, reached through its queues.
// As a BlockStore it serves byte ranges (the disk Windows sees, the NBD
// export); unaligned ends are read, merged and written back.
class VdVolume final : public BlockStore {
 public:
  VdVolume(std::shared_ptr<DgQueues> q, uint64_t block_offset, uint64_t blocks);

  uint64_t size() const override { return blocks_ * 4096; }
  uint64_t blocks() const { return blocks_; }
  bool read(uint64_t off, void* buf, size_t len) override;
  bool write(uint64_t off, const void* buf, size_t len) override;
  bool discard(uint64_t off, uint64_t len) override;  // Dataset Management, deallocate
  bool sync() override;                                 // Flush
  bool write_zeroes(uint64_t off, uint64_t len);

  // Whole blocks through caller-provided kernel-pool pages (the NBD path):
  // `pages` hold blocks [block, block + pages.size()) of the volume.
  // Commands are cut at kMaxCommandBlocks. `done` gets the first failing status.
  static constexpr uint32_t kMaxCommandBlocks = 256;  // 1 MiB
  void submit_rw(bool write, uint64_t block, const std::vector<uint64_t>& pages, bool fua,
                 std::function<void(uint16_t)> done);
  void submit_simple(uint8_t opcode, uint64_t block, uint64_t count, std::function<void(uint16_t)> done);
  const std::shared_ptr<DgQueues>& queues() const { return q_; }
  // The id its commands carry as their owner.
  uint64_t id() const { return id_; }
  // The virtual drive is destroyed: what it has held and all it submits from
  // now on fail (DgQueues::close).
  void close() { q_->close(id_); }

 private:
  bool rw(bool write, uint64_t off, uint8_t* buf, size_t len);
  uint16_t run(uint8_t opcode, uint64_t block, uint64_t count);

  std::shared_ptr<DgQueues> q_;
  uint64_t id_;
  uint64_t offset_;
  uint64_t blocks_;
  std::mutex rmw_mu_;  // unaligned writes: read, merge, write
};

}  // namespace kxsim
