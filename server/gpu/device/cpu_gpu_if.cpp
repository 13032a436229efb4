// The CPU build of module gpu_if: the same source, compiled by the host compiler.
#include "server/gpu/device/gpu_if.cu"
