// The CPU build of module flush_dma: the same source, compiled by the host compiler.
#include "server/gpu/device/flush_dma.cu"
