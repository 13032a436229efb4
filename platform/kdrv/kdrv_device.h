#pragma once
// The driver's device objects as the seam reaches them: the interface the
// server opens for its private requests, and the root-enumerated virtual
// NVMe adapter (which only needs to open).
#include <memory>

#include "platform/kdrv/sim_kdrv.h"
#include "platform/win/sim_device.h"

namespace kxsim {

// {952826E2-F467-4F78-BB22-A3EFC86C4A1D}: the driver's device-interface class.
inline constexpr GUID kKovexInterfaceGuid = {0x952826e2, 0xf467, 0x4f78, {0xbb, 0x22, 0xa3, 0xef, 0xc8, 0x6c, 0x4a, 0x1d}};
// {9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}: the GUID of its custom events.
inline constexpr GUID kKovexDeviceEventGuid = {0x9d2104ef, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};
inline constexpr char kVirtualNvmeMatchingId[] = "ROOT\\KOVEXLABS\\VIRTUAL-NVME";

class KdrvInterfaceDevice : public Device {
 public:
  explicit KdrvInterfaceDevice(std::shared_ptr<SimKdrv> drv) : drv_(std::move(drv)) {}
  IoResult ioctl(IoRequest& r) override;
  std::string describe() const override { return "kovex kernel driver"; }
  const std::shared_ptr<SimKdrv>& driver() const { return drv_; }

 private:
  std::shared_ptr<SimKdrv> drv_;
};

class VirtualNvmeDevice : public Device {
 public:
  std::string describe() const override { return "kovex virtual NVMe adapter"; }
};

}  // namespace kxsim
