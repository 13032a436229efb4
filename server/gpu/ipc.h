#pragma once
// The page shared by the server, the kernel driver and the GPU kernels, as
// the host sees it. The layout is the device code's (server/gpu/device/ipc_page.h);
// the host reads and writes its words as single 8/16/32/64-bit accesses, since
// the kernels and the driver change them at any time.
#include <atomic>
#include <cstdint>

#include "server/gpu/device/ipc_page.h"

// The host's value of IPCPage::gpu_assert when the device stopped answering:
// the grids did not leave a generation in time. Anything nonzero counts as an
// assertion everywhere (the watch, the diagnostic report, the stop refusal).
inline constexpr uint32_t kGpuAssertGridsStuck = 0x80000001u;

template <class T>
inline T ipc_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <class T>
inline void ipc_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The GPU has asserted (or been treated as asserted), or the assertion has
// been handled: no generation may run any more.
inline bool gpu_asserted(const IPCPage& page) {
  return ipc_load(page.gpu_assert) != 0 || ipc_load(page.assert_reported) != 0;
}
