#pragma once
// The GPU engine's objects as the storage model takes them: the DMA space with
// the process-wide host queue-pair table behind it, and the GPU device's
// mappings. The server core wraps its DMASpace and GPUDevice once and hands
// the results to the drive factory and the drive groups.
#include <memory>

#include "server/drive/drive_links.h"
#include "server/gpu/dma_space.h"
#include "server/gpu/gpu_device.h"

std::shared_ptr<DriveDMASpace> drive_dma_space(std::shared_ptr<DMASpace> dma);
std::shared_ptr<DriveGPUDevice> drive_gpu_device(std::shared_ptr<GPUDevice> gpu);
