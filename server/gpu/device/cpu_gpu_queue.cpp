// The CPU build of module gpu_queue: the same source, compiled by the host compiler.
#include "server/gpu/device/gpu_queue.cu"
