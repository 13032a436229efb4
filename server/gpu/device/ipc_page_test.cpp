// The shared page as the server, the kernel driver and the kernels agree on
// it: every field at its byte offset with its width.
#include <gtest/gtest.h>

#include "server/gpu/device/ipc_page.h"

namespace {

// One row of the comparison: offset and size come from the compiler's layout of IPCPage, the
// expect_ pair from numbers written out by hand.
struct Field {
  const char* name;
  size_t offset, size, expect_offset, expect_size;
};

// The sizeof operand is unevaluated, so no page object is needed, and an array counts whole:
// pd_state gives 32 * 4 = 128 bytes, which from 2320 ends at 2448, where rebuild_pos starts.
#define FIELD(f, off, len) Field{#f, offsetof(IPCPage, f), sizeof(IPCPage::f), off, len}

TEST(IPCPageLayout, EveryFieldAtItsOffsetWithItsWidth) {
  const Field fields[] = {
      FIELD(dg_active, 0, 4 * 288),           FIELD(dg_pending, 1152, 4 * 288),
      FIELD(req_version, 2304, 8),            FIELD(cur_version, 2312, 8),
      FIELD(pd_state, 2320, 32 * 4),          FIELD(rebuild_pos, 2448, 32 * 8),
      FIELD(rebuild_inst, 2704, 32),          FIELD(bg_pos, 2736, 8),
      FIELD(bg_end, 2744, 8),                 FIELD(bg_dg_id, 2752, 2),
      FIELD(cc_event_pending, 2754, 2),       FIELD(rebuild_count, 2756, 4),
      FIELD(hb_primary, 2760, 108 * 4),       FIELD(hb_secondary, 3192, 128 * 4),
      FIELD(primary_block_flag, 3704, 18),    FIELD(secondary_warp_flag, 3722, 128),
      FIELD(primary_blocks, 3852, 4),         FIELD(dma_err_count, 3856, 32 * 4),
      FIELD(gpu_assert, 3984, 4),             FIELD(assert_reported, 3988, 1),
      FIELD(fence_wanted, 3992, 4),           FIELD(fenced, 3996, 4),
      FIELD(loss_recorded, 4000, 4),
  };
  // EXPECT lets the loop go on after a mismatch, so one run names each listed field that a changed
  // width has shifted.
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, f.expect_offset) << f.name;
    EXPECT_EQ(f.size, f.expect_size) << f.name;
  }
  // Covers the tail too: loss_recorded, the last row, ends at byte 4004.
  EXPECT_EQ(sizeof(IPCPage), 4096u);
}

}  // namespace
