#pragma once
// Device printf and fatal errors, for device code (warp-uniform points).
#include "server/gpu/device/gpu_symbols.h"

template <class... A>
SIMT_FN void gpu_printf_args(const char* fmt, A... a) {
  gpu_printf::Arg args[sizeof...(A) + 1] = {gpu_printf::arg_of(a)...};
  cuPrintf(fmt, args, static_cast<int>(sizeof...(A)));
}

// Writes the message, then raises the assertion flag. The caller stops
// issuing I/O and parks (a persistent warp) or ends (a set-up kernel); the
// device never traps, so the host can still read the records and the pools.
#define GPU_FATAL(code, ...)          \
  do {                                \
    gpu_printf_args(__VA_ARGS__);     \
    gpu_die(code);                    \
  } while (0)

