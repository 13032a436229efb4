#pragma once
// How a simulated controller reaches host memory by bus address. The DMA
// arena of the simulated kernel driver implements it; the controllers know
// nothing else of the driver.
#include <cstddef>
#include <cstdint>

namespace kxsim {

class PhysMemory {
 public:
  virtual ~PhysMemory() = default;
  // Host address of [phys, phys + len) when the range lies inside one mapped
  // region, else nullptr (a DMA to it is a data-transfer error).
  virtual uint8_t* translate(uint64_t phys, size_t len) = 0;
};

}  // namespace kxsim
