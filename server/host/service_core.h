#pragma once
// What the host needs of the server core: the run function starts and stops
// it, the control handlers ask it whether a stop may proceed, and the
// device-event intake hands it device events. KovexService implements it.
#include <cstdint>
#include <mutex>
#include <string>

// Codes of the kernel driver's custom device event.
inline constexpr int32_t KOVEX_PD_EVENT_ADDED = 0;
inline constexpr int32_t KOVEX_PD_EVENT_REMOVED = 1;
inline constexpr int32_t KOVEX_PD_EVENT_RESET = 2;
inline constexpr int32_t KOVEX_PD_EVENT_ERROR = 3;

class ServiceCore {
 public:
  virtual ~ServiceCore() = default;

  // Brings the core from constructed to active; 0, or a negative error after
  // which the core stays inactive (request handlers answer as not ready).
  virtual int init(bool caller_holds_lock) = 0;
  // True when a stop may proceed; false while a GPU assertion demands a forced
  // shutdown or a virtual drive is busy.
  virtual bool prepare_shutdown() = 0;
  // Deactivates the core. Returns true when none of its threads runs any more
  // (also for a core that was never active); false when it refused to stop (a
  // GPU assertion) and its threads still run, so it must not be destroyed.
  virtual bool shutdown() = 0;

  // Device events; each takes the service mutex itself and does nothing while
  // the core is not ready.
  virtual void handle_disk_added(const std::string& path) = 0;
  virtual void handle_disk_removed(const std::string& path) = 0;
  virtual void handle_nvme_subsys_added(const std::string& identity) = 0;

  // The kernel driver's custom event for the drive `nqn`: trailing blanks of
  // the NQN are dropped; under the service mutex and only while ready, code 0
  // hot-plugs and code 1 hot-removes the drive (a change the GPU must learn of
  // kicks the GPU thread, still under the mutex); codes 2 and 3 are only logged.
  void handle_pd_event(int32_t code, std::string nqn);

 protected:
  // The primitives handle_pd_event is made of.
  virtual std::mutex& core_mutex() = 0;          // the service mutex
  virtual bool core_ready() = 0;                 // read under core_mutex()
  // Both called with the service mutex held; true when the GPU must learn of the change.
  virtual bool handle_pd_added(const std::string& guid, bool from_driver_event) = 0;
  virtual bool handle_pd_removed(const std::string& guid) = 0;
  // 0, or negative when the GPU thread did not acknowledge.
  virtual int kick_gpu_thread(bool shutdown) = 0;
};
