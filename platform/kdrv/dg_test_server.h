/*
 * One worker thread scans the submission doorbells of queues 1 upward, runs each new entry against
 * an in-memory disk and posts the completion before it takes the next entry. Ring positions, the
 * phase and the per-queue counts are shared with the calling threads under one mutex, which a scan
 * holds from its first queue to its last. A reset zeroes the shared memory and these positions
 * together, since both sides must start again from slot 0. The worker sleeps only after a scan
 * that found nothing.
 */
#pragma once
// For the driver's tests: a host thread that serves a drive group's queues
// the way the GPU kernels do (fetch, run against memory, answer with phase
// tags, a notify of the ring on the memory bus), so the driver side and the
// NBD export are tested without the engine.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bus/mem_bus.h"
#include "platform/kdrv/dma_arena.h"
#include "platform/kdrv/kdrv_abi.h"
#include "platform/nvme/nvme_defs.h"

namespace kxsim::test {

class GroupServer {
 public:
  GroupServer(std::shared_ptr<DmaArena> arena, uint32_t dg, uint32_t queues, uint64_t blocks)
      : arena_(std::move(arena)), dg_(dg), queues_(queues), disk_(blocks * 4096, 0) {}
  ~GroupServer() { stop(); }

  // Fresh queues, as the host's set-up after a group reset leaves them.
  void reset() {
    // Holding the lock keeps the worker from fetching out of rings that are half cleared.
    std::lock_guard lk(mu_);
    std::memset(doorbells(), 0, 4096);
    for (uint32_t q = 1; q <= queues_; ++q) {
      std::memset(arena_->host(arena_->prealloc_phys(kdrv::prealloc::dg_sq(dg_, q))), 0, 64 * 1024);
      std::memset(arena_->host(arena_->prealloc_phys(kdrv::prealloc::dg_cq(dg_, q))), 0, 16 * 1024);
    }
    // Queue ids start at 1, so element 0 stays unused. The totals of commands, flushes and opcodes
    // carry on across a reset.
    state_.assign(queues_ + 1, Q{});
    per_queue_.assign(queues_ + 1, 0);
  }
  void start() {
    if (thread_.joinable()) return;
    // Ring positions are left alone, so a stop followed by a start goes on at the entry where the
    // worker left off.
    stop_ = false;
    for (uint32_t q = 1; q <= queues_; ++q) doorbell_.watch(doorbells() + 8 * q);
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    // The flag is set before the wake, so a worker roused from its sleep finds it and leaves. A
    // scan already under way is finished first.
    stop_ = true;
    doorbell_.wake();
    if (thread_.joinable()) thread_.join();
    doorbell_.unwatch_all();
  }
  std::vector<uint8_t>& disk() { return disk_; }
  uint64_t commands() const { return commands_; }
  // Commands answered on queue q (1 ...).
  uint64_t commands_on(uint32_t q) {
    std::lock_guard lk(mu_);
    return q < per_queue_.size() ? per_queue_[q] : 0;
  }
  // Answers go without the notify of their ring (as a GPU whose interrupt is lost).
  void set_quiet(bool quiet) { quiet_ = quiet; }
  uint8_t* ring(uint32_t q) { return arena_->host(arena_->prealloc_phys(kdrv::prealloc::dg_cq(dg_, q))); }
  uint64_t flushes() const { return flushes_; }
  std::vector<uint8_t> last_opcodes() {
    std::lock_guard lk(mu_);
    return ops_;
  }

 private:
  struct Q {
    // head is the next submission slot to fetch, tail the next completion slot to fill. They
    // belong to different rings.
    uint32_t head = 0, tail = 0;
    // Starts at 1 because a cleared ring reads as phase 0, which makes the first lap's entries
    // look new.
    uint8_t phase = 1;
  };
  uint8_t* doorbells() { return arena_->host(arena_->prealloc_phys(kdrv::prealloc::kDgDoorbellFirst + dg_)); }
  static uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint64_t rd64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Two pages fit in the two PRP fields; with more, prp2 names a list that starts at the second
  // page. For n = 5 and i = 3 the address is read at prp2 + 16.
  uint64_t page_of(uint64_t prp1, uint64_t prp2, uint32_t n, uint32_t i) {
    if (i == 0) return prp1;
    if (n == 2) return prp2;
    return rd64(arena_->host(prp2) + 8 * (i - 1));
  }
  uint16_t run(const uint8_t* e) {
    uint8_t op = e[0];
    uint64_t prp1 = rd64(e + 24), prp2 = rd64(e + 32);
    uint64_t slba = rd64(e + 40);
    // The count field is zero-based: 7 means 8 blocks.
    uint32_t nlb = (rd32(e + 48) & 0xFFFF) + 1;
    ops_.push_back(op);
    ++commands_;
    switch (op) {
      case nvme::kOpFlush:
        ++flushes_;
        return 0;
      case nvme::kOpRead:
      case nvme::kOpWrite:
      case nvme::kOpWriteZeroes:
        // The range is checked before any block is touched, so a command running past the end
        // changes nothing.
        if ((slba + nlb) * 4096 > disk_.size()) return 0x4080;
        for (uint32_t i = 0; i < nlb; ++i) {
          uint8_t* d = disk_.data() + (slba + i) * 4096;
          if (op == nvme::kOpWriteZeroes) {
            std::memset(d, 0, 4096);
            continue;
          }
          // A page that does not translate ends the command here, with the blocks before it
          // already copied.
          uint8_t* h = arena_->translate(page_of(prp1, prp2, nlb, i), 4096);
          if (!h) return 0x0004;
          if (op == nvme::kOpRead)
            std::memcpy(h, d, 4096);
          else
            std::memcpy(d, h, 4096);
        }
        return 0;
      case nvme::kOpDatasetMgmt: {
        // The range count is zero-based too. Each range takes 16 bytes, its length at byte 4 and
        // its first block at byte 8.
        uint32_t nr = (rd32(e + 40) & 0xFF) + 1;
        const uint8_t* r = arena_->host(prp1);
        for (uint32_t k = 0; k < nr; ++k) {
          uint64_t b = rd64(r + 16 * k + 8);
          uint32_t n = rd32(r + 16 * k + 4);
          if ((b + n) * 4096 > disk_.size()) return 0x4080;
          std::memset(disk_.data() + b * 4096, 0xDD, uint64_t(n) * 4096);  // "deallocated": any content
        }
        return 0;
      }
      default:
        return 0x4001;
    }
  }
  void loop() {
    while (!stop_) {
      // Taken before the doorbells are read, so a ring that arrives during the scan is not slept
      // through.
      const uint64_t seen = doorbell_.epoch();
      bool any = false;
      {
        std::lock_guard lk(mu_);
        // Covers a start without an earlier reset.
        if (state_.empty()) state_.assign(queues_ + 1, Q{});
        if (per_queue_.empty()) per_queue_.assign(queues_ + 1, 0);
        for (uint32_t q = 1; q <= queues_; ++q) {
          Q& s = state_[q];
          auto* sq_db = reinterpret_cast<uint32_t*>(doorbells() + 8 * q);
          uint32_t tail = __atomic_load_n(sq_db, __ATOMIC_ACQUIRE);
          uint8_t* sq = arena_->host(arena_->prealloc_phys(kdrv::prealloc::dg_sq(dg_, q)));
          uint8_t* cq = arena_->host(arena_->prealloc_phys(kdrv::prealloc::dg_cq(dg_, q)));
          // A tail outside the 1024-entry ring is ignored, as head could never reach it.
          while (s.head != tail && tail < 1024) {
            const uint8_t* e = sq + s.head * 64;
            uint16_t cid = static_cast<uint16_t>(rd32(e) >> 16);
            uint16_t st = run(e);
            s.head = (s.head + 1) % 1024;
            uint8_t* c = cq + s.tail * 16;
            // The head reported is already past this entry: after slot 1023 it is 0.
            uint32_t dw2 = s.head | (q << 16);
            std::memcpy(c + 8, &dw2, 4);
            // The phase bit is what tells the reader the entry is there, so this word goes last,
            // with release order after the one above. Command 5 in phase 1 with status 0x4080
            // gives 0x81010005.
            __atomic_store_n(reinterpret_cast<uint32_t*>(c + 12),
                             uint32_t(cid) | (uint32_t(s.phase) << 16) | (uint32_t(st) << 17), __ATOMIC_RELEASE);
            s.tail = (s.tail + 1) % 1024;
            // Each lap flips the phase, so entries left from the previous lap do not pass for new
            // ones.
            if (s.tail == 0) s.phase ^= 1;
            ++per_queue_[q];
            if (!quiet_) bus::notify(cq);
            any = true;
          }
        }
      }
      if (!any) doorbell_.wait(seen);
    }
  }

  std::shared_ptr<DmaArena> arena_;
  uint32_t dg_, queues_;
  std::vector<uint8_t> disk_;
  std::mutex mu_;
  std::vector<Q> state_;
  std::vector<uint64_t> per_queue_;
  std::atomic<bool> quiet_{false};
  std::vector<uint8_t> ops_;
  std::atomic<uint64_t> commands_{0}, flushes_{0};
  std::atomic<bool> stop_{false};
  bus::Waker doorbell_;
  std::thread thread_;
};

}  // namespace kxsim::test
