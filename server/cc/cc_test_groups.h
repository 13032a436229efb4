#pragma once
// Drive groups of bare member drives for the consistency check's tests and
// benchmark: no device, no driver, states set by the test.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovexapi.pb.h"
#include "server/base/errors.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive.h"

namespace cc_test {

// A member drive without a device.
class BareDrive : public KovexPhysicalDrive {
 public:
  explicit BareDrive(int pd_id) : KovexPhysicalDrive(nullptr, nullptr, nullptr, nullptr, nullptr, config(pd_id)) {}
  DMAAddr get_doorbell() override { return {}; }
  int get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  int dealloc() override { return 0; }
  int get_vwc(uint8_t* on) override {
    *on = 0;
    return 0;
  }
  int set_vwc(uint8_t) override { return 0; }
  int internal_io(KdrvInternalIoReq&) override { return -kovex::KX_EIO; }
  int hot_plug() override { return 0; }
  int hot_remove() override { return 0; }

 private:
  static kxapi::PhysicalDriveConfig config(int pd_id) {
    kxapi::PhysicalDriveConfig c;
    c.set_pd_id(pd_id);
    c.set_dg_id(-1);
    c.set_guid("guid-" + std::to_string(pd_id));
    c.set_pd_type(kxapi::PDT_FAKE);
    return c;
  }
};

// A group of `members` online bare drives in `state`; its state is set, not
// derived (a publication to the GPU derives it: optimal).
inline std::shared_ptr<KovexDriveGroup> make_dg(uint32_t dg_id, uint32_t mode, int members,
                                                uint32_t state = kxapi::DGS_OPTIMAL, IPCPage* ipc = nullptr,
                                                uint64_t block_num = 1 << 20) {
  std::vector<std::shared_ptr<KovexPhysicalDrive>> pds;
  for (int i = 0; i < members; ++i) {
    auto pd = std::make_shared<BareDrive>(static_cast<int>(dg_id) * 8 + i);
    pd->state = kxapi::PDS_ONLINE;
    pd->kernel_id = static_cast<int32_t>(dg_id) * 8 + i;
    pds.push_back(std::move(pd));
  }
  auto dg = std::make_shared<KovexDriveGroup>(dg_id, mode, block_num, std::move(pds), ipc, nullptr, 0,
                                              0x1000 + dg_id, KOVEX_NO_POS, 0);
  dg->state = state;
  return dg;
}

// Adds a virtual drive of `blocks` blocks at `offset`.
inline void add_vd(KovexDriveGroup& dg, int vd_id, uint64_t offset, uint64_t blocks) {
  kxapi::VirtualDriveConfig c;
  c.set_dg_id(static_cast<int32_t>(dg.dg_id));
  c.set_vd_id(vd_id);
  c.set_block_offset(offset);
  c.set_block_num(blocks);
  dg.vds.emplace(vd_id, KovexVirtualDrive(&dg, c));
}

}  // namespace cc_test
