// The CPU build of module gpu_layer: the same source, compiled by the host compiler.
#include "server/gpu/device/gpu_layer.cu"
