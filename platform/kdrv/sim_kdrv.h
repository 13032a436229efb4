#pragma once
// The product's kernel driver, simulated: its private requests answered
// byte for byte, instance ids, the controllers it holds, block drives,
// drive groups and their virtual drives, doorbell forwarding, the DMA arena
// and PCI configuration space, a request journal and fault knobs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kdrv/dg_io.h"
#include "platform/kdrv/dma_arena.h"
#include "platform/kdrv/nbd_server.h"
#include "platform/kdrv/opal_responder.h"
#include "platform/kdrv/pci_config.h"
#include "platform/nvme/block_store.h"
#include "platform/nvme/nvme_controller.h"

namespace kxsim {

// Windows error values the driver answers with (the table tests rely on).
namespace kdrv_err {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidFunction = 1;    // unknown or unused code
inline constexpr uint32_t kGenFailure = 31;        // injected failures by default
inline constexpr uint32_t kInvalidParameter = 87;  // short buffer, bad field
inline constexpr uint32_t kAlreadyExists = 183;    // DG or VD exists
inline constexpr uint32_t kIoDevice = 1117;        // media transfer failed
inline constexpr uint32_t kDeviceNotConnected = 1167;  // drive removed
inline constexpr uint32_t kNotFound = 1168;        // no such id, NQN, PDO, DG, VD, mapping
inline constexpr uint32_t kNoSystemResources = 1450;  // ids exhausted
}  // namespace kdrv_err

// Outcome of one request. `pending` answers ERROR_IO_PENDING first and
// delivers `error` on completion; `delay` holds the completion back.
struct KdrvReply {
  uint32_t error = 0;
  uint32_t bytes = 0;
  bool pending = false;
  std::chrono::microseconds delay{0};
};

struct KdrvJournalEntry {
  uint32_t code;
  uint32_t inner;  // inner code of an envelope, else 0
  std::vector<uint8_t> input;
  uint32_t out_len;
  uint32_t error;
};

struct KdrvVd {
  uint32_t key = 0;
  uint32_t dg = 0;
  uint32_t vd = 0;
  uint64_t block_offset = 0;
  uint64_t block_count = 0;
  uint32_t healthy = 0;
  uint32_t queue_depth = 0;
  uint32_t raid56_word = 0;
  std::string nqn, model, serial, firmware;
  std::array<uint8_t, 16> nguid{};
  std::array<uint8_t, 8> eui64{};
  uint8_t qd_order = 0;
  uint8_t redundant = 0;
  uint8_t host_queues = 0;
  bool resumed = false;
  bool resume_healthy = false;
  std::vector<uint8_t> request;  // the 392 bytes as sent
  // The volume on the group's queues: what the disk and the NBD export serve.
  std::shared_ptr<VdVolume> store;
};

struct KdrvDg {
  uint64_t blocks = 0;
  uint32_t resets = 0;
  std::map<uint32_t, KdrvVd> vds;  // by VD id
};

enum class InstanceKind { Free, Pci, Blk, FakeId };

struct KdrvInstance {
  InstanceKind kind = InstanceKind::Free;
  std::string nqn;       // Pci
  std::string pdo_name;  // Blk
  std::shared_ptr<NvmeController> ctrl;  // Pci: the controller; Blk: the block queue engine
  uint32_t dg = 0xFFFFFFFF;
  bool dblfw_on = false;
  uint32_t dblfw_queues = 0;
  uint32_t dblfw_dg = 0;
  bool disabled = false;
  uint32_t resets = 0;
};

// Injected failure of one request code.
struct KdrvFault {
  uint32_t code = 0;   // an envelope's inner code counts too
  int count = 1;       // how many requests it fails; -1: all
  uint32_t error = kdrv_err::kGenFailure;
  bool pending = false;  // answer pending, then fail
};

// A controller the machine gives the driver. Only product-bound ones answer
// queries.
struct KdrvControllerSpec {
  std::shared_ptr<NvmeController> ctrl;
  uint32_t bar0_slot = 0;
  bool product_bound = false;
  bool force_dblfwd = false;
  std::shared_ptr<OpalResponder> opal;  // null: the no-locking responder
};

// A disk that a block drive can be built on (found by its PDO name).
struct KdrvBlockDisk {
  std::shared_ptr<BlockStore> store;
};

class SimKdrv {
 public:
  struct Options {
    std::string version = "1.0.0-sim";
    uint32_t cpu_count = 16;
    uint32_t instance_pool = 32;  // ids 0 .. pool-1
    // Controllers poll their I/O queues on threads of their own once the
    // driver has made them (off: tests call poll_once themselves).
    bool start_pollers = false;
    // Folder of the virtual drives' NBD exports (dg<G>-vd<V>.sock); empty: none.
    std::string nbd_dir;
    // How long a virtual drive's request waits for the GPU's answer.
    std::chrono::milliseconds io_timeout{30000};
  };
  // What the driver tells the machine around it. Called without the
  // driver's lock held; events arrive on the driver's event thread.
  struct Hooks {
    std::function<std::optional<KdrvBlockDisk>(const std::string& pdo_name)> find_disk_by_pdo;
    std::function<void(const KdrvVd&)> vd_created;
    std::function<void(const KdrvVd&)> vd_destroyed;
    // `blank_pad` blanks follow the NQN before its terminating zero.
    std::function<void(int32_t code, const std::string& nqn, size_t blank_pad)> device_event;
  };

  SimKdrv(std::shared_ptr<DmaArena> arena, Options opts);
  ~SimKdrv();
  SimKdrv(const SimKdrv&) = delete;
  SimKdrv& operator=(const SimKdrv&) = delete;

  void set_hooks(Hooks hooks);
  // One request on the interface handle: input and output as the server
  // passed them. Never blocks on anything but the media.
  KdrvReply ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len);

  // --- Machine set-up ---
  void add_controller(const KdrvControllerSpec& plan);
  // A driver switch of the controller with this NQN (true: product driver).
  // Going to the inbox driver releases its instance.
  void set_product_bound(const std::string& nqn, bool bound);
  bool product_bound(const std::string& nqn) const;
  std::shared_ptr<NvmeController> controller(const std::string& nqn) const;
  std::vector<std::string> controller_nqns() const;
  // The instance id of a taken-over controller, -1 while it has none.
  int32_t kernel_id(const std::string& nqn) const;
  DmaArena& arena() { return *arena_; }
  std::shared_ptr<DmaArena> arena_ptr() { return arena_; }
  PciConfigSpace& pci() { return pci_; }

  // --- Control and fault knobs ---
  void inject_fault(const KdrvFault& f);
  void clear_faults();
  // The next `n` queries of this NQN answer capacity 0 (coming up).
  void set_coming_up(const std::string& nqn, int n);
  void set_request_delay(uint32_t code, std::chrono::microseconds d);
  void set_instance_pool(uint32_t n);
  // IOCTL_MAP_ADDR of preallocated block `entry` fails (-1: none).
  void fail_map_at_block(int entry);
  void set_cpu_count(uint32_t n);
  // The security-protocol responder of a controller (null: no locking feature).
  void set_opal_responder(const std::string& nqn, std::shared_ptr<OpalResponder> r);
  // Queues an event for the controller with this NQN (added 0, removed 1,
  // reset 2, error 3), delivered on the event thread.
  void raise_event(int32_t code, const std::string& nqn, size_t blank_pad = 0);
  // Pull: the controller disappears (surprise removal) with its forced
  // kernel memory; a product-bound one raises "removed". Return: it comes
  // back; a product-bound one raises "added" and must be queried again.
  void pull(const std::string& nqn);
  void reinsert(const std::string& nqn);
  // Waits until every queued event has been delivered.
  void drain_events();

  // --- State for tests and the shell tool ---
  std::vector<KdrvJournalEntry> journal() const;
  void clear_journal();
  KdrvInstance instance(uint32_t id) const;
  std::optional<KdrvDg> dg(uint32_t id) const;
  std::optional<KdrvVd> vd(uint32_t key) const;
  bool forcekmem(const std::string& nqn) const;
  // The data path of a group and of a virtual drive (key DG << 16 | VD).
  std::shared_ptr<DgQueues> dg_queues(uint32_t dg) const;
  std::shared_ptr<VdVolume> volume(uint32_t key) const;
  std::string nbd_socket(uint32_t dg, uint32_t vd) const;  // "" without NBD exports
  const std::shared_ptr<KernPagePool>& kern_pool() const { return kern_pool_; }
  std::optional<int32_t> pd_dg_id(const std::string& nqn) const;
  std::string version() const { return opts_.version; }
  uint32_t cpu_count() const;

 private:
  struct Ctrl {
    KdrvControllerSpec plan;
    std::string nqn;
    int coming_up = 0;
    int32_t kernel_id = -1;
  };

  KdrvReply dispatch(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len);
  KdrvReply envelope(uint32_t inner, const uint8_t* p, uint32_t len);
  KdrvReply blk_create(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len);
  KdrvReply internal_io(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len);
  int32_t alloc_id_locked();
  void release_instance_locked(uint32_t id);
  void create_queues_locked(uint32_t id, NvmeController& c, uint32_t nq, uint32_t qlen_exp);
  void queue_event(int32_t code, const std::string& nqn, size_t blank_pad = 0);
  void event_loop();

  std::shared_ptr<DmaArena> arena_;
  Options opts_;
  PciConfigSpace pci_;
  std::shared_ptr<KernPagePool> kern_pool_;

  mutable std::mutex mu_;
  Hooks hooks_;
  std::map<std::string, Ctrl> ctrls_;  // by NQN
  std::array<KdrvInstance, 32> inst_{};
  std::array<std::optional<KdrvDg>, 4> dgs_{};
  std::array<std::shared_ptr<DgQueues>, 4> dg_queues_{};
  std::map<uint32_t, std::shared_ptr<NbdExport>> exports_;  // by VD key
  std::set<std::string> forcekmem_;
  std::map<std::string, int32_t> pd_dg_;
  std::vector<KdrvFault> faults_;
  std::map<uint32_t, std::chrono::microseconds> delays_;
  int fail_map_entry_ = -1;
  std::deque<KdrvJournalEntry> journal_;

  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  struct PendingEvent {
    int32_t code;
    std::string nqn;
    size_t blank_pad;
  };
  std::deque<PendingEvent> events_;
  bool ev_busy_ = false;
  bool ev_stop_ = false;
  std::thread ev_thread_;
};

}  // namespace kxsim
