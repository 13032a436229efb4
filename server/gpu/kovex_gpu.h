#pragma once
// The GPU engine, host side.
//   gpu_device.h   GPUDevice: selection, NVML, host-memory mapping, event list
//   dma_space.h    DMASpace: the driver's DMA pools and preallocated blocks
//   queue_pairs.h  the host queue-pair table and init_qp
//   ipc.h          the page shared with the driver and the kernels
//   gpu_launch.h   device set-up, kernel generations and their watch, the kick handshake
//   gpu_diag.h     device printf records and the diagnostic dump
#include "server/gpu/dma_space.h"
#include "server/gpu/gpu_device.h"
#include "server/gpu/gpu_diag.h"
#include "server/gpu/gpu_launch.h"
#include "server/gpu/ipc.h"
#include "server/gpu/queue_pairs.h"
