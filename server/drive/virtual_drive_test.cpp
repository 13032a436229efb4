// Virtual drives: identity checks and block bookkeeping, EUI-64 and NGUID,
// queue limits, the stripe-cache texts, and on the simulated machine groups of
// every RAID level created, started, their VDs presented as disks, stopped and
// destroyed.
#include "server/drive/virtual_drive.h"

#include <gtest/gtest.h>

#include "platform/kdrv/dg_test_server.h"
#include "server/drive/drive_factory.h"
#include "server/drive/drive_group.h"
#include "server/drive/drive_test_util.h"
#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/os/os_files.h"
#include "server/os/os_test_env.h"

using namespace drive_test;
using kovex_os_test::LogCapture;

namespace {

// Builds a record that create_vd accepts for an empty group 0 when the offset is 0, so a test can
// spoil one field at a time. Tests on another group must set dg_id themselves. The serial is also
// the tail of the NQN, and two VDs left on the default serial share both; create_vd does not
// refuse that.
kxapi::VirtualDriveConfig vd_config(int vd_id, uint64_t offset, uint64_t blocks,
                                    const std::string& serial = "00000000000000FF") {
  kxapi::VirtualDriveConfig c;
  c.set_dg_id(0);
  c.set_vd_id(vd_id);
  c.set_block_offset(offset);
  c.set_block_num(blocks);
  c.set_nqn("nqn.2024-01.com.tessavolt:SER0001:" + serial);
  c.set_model("SER0001");
  c.set_serial(serial);
  c.set_fw_rev("0.01");
  c.set_uuid(42);
  return c;
}

// Calls the group constructor directly with null pointers instead of going through create_dg, so
// these tests need no driver or booted machine. The block total is the argument as given, not
// derived from the members, which keeps the bookkeeping numbers round.
std::unique_ptr<KovexDriveGroup> memory_group(uint32_t mode = kxapi::DGM_RAID5, int n = 3, uint64_t blocks = 1000) {
  std::vector<std::shared_ptr<KovexPhysicalDrive>> m;
  for (int i = 0; i < n; ++i) {
    auto d = test_drive(i);
    d->bind_to_dg(0, 0);
    m.push_back(d);
  }
  auto dg = std::make_unique<KovexDriveGroup>(0, mode, blocks, m, nullptr, nullptr, 0, 1, KOVEX_NO_POS,
                                              kxapi::RBS_HIGH);
  // The state is worked out from the bound members, so this has to follow the binding and the
  // construction.
  dg->update_state();
  return dg;
}

// Each case starts from an acceptable record and changes one field, so a refusal can be pinned on
// that field. The length cases sit one past the limit or at zero, for example 223 characters for
// an NQN that may have 222.
TEST(VirtualDrive, CreateChecksTheRecord) {
  auto dg = memory_group();
  struct Case {
    std::function<void(kxapi::VirtualDriveConfig&)> change;
    const char* log;
  } cases[] = {
      {[](auto& c) { c.set_nqn(std::string(223, 'q')); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_nqn(""); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_model(""); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_model(std::string(41, 'm')); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_serial(std::string(21, '1')); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_fw_rev("123456789"); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_fw_rev(""); }, "error: create_vd: Invalid nvme name size"},
      {[](auto& c) { c.set_block_offset(1); }, "error: DG0: VD0 block offset 1 != 0"},
      {[](auto& c) { c.set_serial("XYZ"); }, "error: DG0: VD0 serial \"XYZ\" is not a hexadecimal number"},
      {[](auto& c) { c.set_serial("12345678901234567"); }, "is not a hexadecimal number"},  // over 64 bits
      {[](auto& c) { c.set_block_num(1001); }, "error: DG0: VD0 size 1001 blocks does not fit the 1000 free blocks"},
      {[](auto& c) { c.set_block_num(0); }, "does not fit"},
      {[](auto& c) { c.set_vd_id(8); }, "error: DG0: VD id 8 out of range"},
  };
  for (const auto& c : cases) {
    auto cfg = vd_config(0, 0, 100);
    c.change(cfg);
    LogCapture log;
    EXPECT_EQ(create_vd(*dg, cfg), nullptr) << c.log;
    // The expected text is matched as a substring, so a case may list just the telling part of the
    // message.
    EXPECT_TRUE(log.contains(c.log)) << c.log;
    // A refused record must leave the group untouched: no blocks taken and no half-made VD in the
    // map.
    EXPECT_EQ(dg->free_block_num, 1000u);
    EXPECT_EQ(dg->used_block_num, 0u);
    EXPECT_TRUE(dg->vds.empty());
  }
  // The longest identities still fit.
  auto cfg = vd_config(0, 0, 100, "ABCDEF0123456789");
  // These values sit exactly on the upper limits. The serial has 16 characters although 20 are
  // allowed, because 16 significant hex digits are all that 64 bits can hold.
  cfg.set_nqn(std::string(222, 'q'));
  cfg.set_model(std::string(40, 'm'));
  cfg.set_fw_rev("12345678");
  EXPECT_NE(create_vd(*dg, cfg), nullptr);
}

// VDs are packed from block 0 without gaps, so each new offset must equal the used count. With
// 1000 blocks, VDs of 100 and 50 leave 850 free and 150 used; deleting the second gives 900 and
// 100.
TEST(VirtualDrive, BlocksMoveFromFreeToUsedAndBack) {
  auto dg = memory_group();
  KovexVirtualDrive* vd0 = create_vd(*dg, vd_config(0, 0, 100));
  ASSERT_TRUE(vd0);
  EXPECT_EQ(vd0->key, 0);
  KovexVirtualDrive* vd1 = create_vd(*dg, vd_config(1, 100, 50));
  ASSERT_TRUE(vd1);
  EXPECT_EQ(dg->free_block_num, 850u);
  EXPECT_EQ(dg->used_block_num, 150u);
  EXPECT_EQ(dg->last_vd_id, 1);
  EXPECT_EQ(vd1->key, 1);
  // Offset 150 matches the used count and 10 blocks would fit, so the duplicate id is the sole
  // ground for refusal. The lookup that follows shows that the first VD 1 was not replaced.
  EXPECT_EQ(create_vd(*dg, vd_config(1, 150, 10)), nullptr);  // id in use
  EXPECT_EQ(dg->find_vd(1), vd1);
  EXPECT_EQ(dg->find_vd(2), nullptr);
  // A VD covers its offset up to but not including offset plus size: VD 0 holds 0 to 99 and VD 1
  // holds 100 to 149. A block past the last VD yields null.
  EXPECT_EQ(dg->find_vd_by_block(99), vd0);
  EXPECT_EQ(dg->find_vd_by_block(100), vd1);
  EXPECT_EQ(dg->find_vd_by_block(149), vd1);
  EXPECT_EQ(dg->find_vd_by_block(250), nullptr);
  // An unknown id gives -1 from delete, stop and the busy test alike, which callers can tell from
  // 0 for success or idle.
  EXPECT_EQ(dg->delete_vd(5), -1);
  EXPECT_EQ(dg->stop_vd(5), -1);
  EXPECT_EQ(dg->is_vd_busy(5), -1);
  EXPECT_EQ(dg->is_vd_busy(1), 0);  // not started
  EXPECT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(dg->free_block_num, 900u);
  EXPECT_EQ(dg->used_block_num, 100u);
  // The last id falls back to the highest VD left, not to an empty mark.
  EXPECT_EQ(dg->last_vd_id, 0);
  // A group with a VD is not destroyed.
  LogCapture log;
  // The refusal shows just in the log and in the members still being held, as the call's result is
  // not looked at here.
  dg->destroy();
  EXPECT_EQ(dg->members.size(), 3u);
  EXPECT_TRUE(log.contains("error: DG0: Deleting DG which contains VD"));
}

TEST(VirtualDrive, Identity) {
  auto dg = memory_group();
  KovexVirtualDrive* vd = create_vd(*dg, vd_config(0, 0, 100, "00000000000000FF"));
  ASSERT_TRUE(vd);
  // The EUI-64 is three fixed bytes followed by the low 40 bits of the serial, most significant
  // byte first, so serial 0xFF ends in 00 00 00 00 FF.
  EXPECT_EQ(vd->get_eui64(), (std::array<uint8_t, 8>{0x65, 0xA1, 0xD3, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(vd->get_nguid(), (std::array<uint8_t, 16>{0x00, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0x65, 0xA1, 0xD3, 0, 0, 0,
                                                      0, 0xFF}));
  KovexVirtualDrive* vd1 = create_vd(*dg, vd_config(1, 100, 100, "0123456789ABCDEF"));
  EXPECT_EQ(vd1->serial_value(), 0x0123456789ABCDEFull);
  EXPECT_EQ(vd1->get_eui64(), (std::array<uint8_t, 8>{0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  // The NGUID is four fixed bytes, the upper 24 bits of the serial widened to four bytes, then the
  // whole EUI-64. Serial 0123456789ABCDEF splits into 012345 and 6789ABCDEF. Serials that differ
  // just in their upper 24 bits therefore share an EUI-64 but not an NGUID.
  EXPECT_EQ(vd1->get_nguid(), (std::array<uint8_t, 16>{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45, 0x65, 0xA1,
                                                       0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(parse_vd_serial("  1fz"), 0x1Fu);  // leading blanks skipped, stops at the first non-hex character
  // Sixteen F digits are the largest value that fits; one digit more is refused rather than
  // clipped or wrapped.
  EXPECT_EQ(parse_vd_serial("FFFFFFFFFFFFFFFF"), ~0ull);
  EXPECT_EQ(parse_vd_serial("10000000000000000"), std::nullopt);
  // A sign is refused. C conversions such as strtoull would accept it and wrap -1 to the largest
  // 64-bit value.
  EXPECT_EQ(parse_vd_serial("-1"), std::nullopt);
  EXPECT_EQ(parse_vd_serial(""), std::nullopt);
}

// The depth is 124 per data member on RAID5/6, capped at 2040; 128 per member on RAID0 and RAID10,
// capped at 2048; and a flat 128 on RAID1. The order is the floor of log2 of the depth, minus 2.
// RAID6 with 6 members has 4 data members: depth 496, order 8 - 2 = 6, word 3. RAID5 with 18
// members would reach 17 * 124 = 2108 and is cut to 2040.
TEST(VirtualDrive, QueueLimits) {
  struct Case {
    uint32_t mode, members, parity;
    uint32_t depth;
    uint8_t order;
    uint32_t word;
  } cases[] = {
      {kxapi::DGM_RAID5, 3, 1, 248, 5, 1},    {kxapi::DGM_RAID5, 18, 1, 2040, 8, 16},
      {kxapi::DGM_RAID6, 6, 2, 496, 6, 3},    {kxapi::DGM_RAID5, 17, 1, 1984, 8, 15},
      {kxapi::DGM_RAID0, 4, 0, 512, 7, 0},    {kxapi::DGM_RAID10, 32, 0, 2048, 9, 0},
      {kxapi::DGM_RAID0, 1, 0, 128, 5, 0},    {kxapi::DGM_RAID0, 3, 0, 384, 6, 0},
      {kxapi::DGM_RAID0, 15, 0, 1920, 8, 0},  {kxapi::DGM_RAID10, 16, 0, 2048, 9, 0},
      {kxapi::DGM_RAID1, 2, 0, 128, 5, 0},    {kxapi::DGM_RAID1, 5, 0, 128, 5, 0},
  };
  for (const auto& c : cases) {
    VdQueueLimits l = vd_queue_limits(c.mode, c.members, c.parity);
    EXPECT_EQ(l.depth, c.depth) << c.mode << "/" << c.members;
    EXPECT_EQ(l.order, c.order) << c.mode << "/" << c.members;
    EXPECT_EQ(l.raid56_word, c.word) << c.mode << "/" << c.members;
  }
}

// The pair is linked by hand in both directions and the started and mapped marks are set directly,
// so the texts and return codes are tested without a driver. The dmsetup answers come from canned
// command results.
TEST(VirtualDrive, StripeCacheTexts) {
  kxsim::reset();
  auto dg = memory_group();
  KovexVirtualDrive* cached = create_vd(*dg, vd_config(0, 0, 100));
  KovexVirtualDrive* cache = create_vd(*dg, vd_config(1, 100, 100));
  cached->cache_vd = cache;
  cache->cached_vd = cached;
  EXPECT_EQ(cache->get_display_path(false), "= Stripe Cache =");
  // The cached VD is neither started nor mapped yet, so there is no path to show.
  EXPECT_EQ(cached->get_display_path(true), "");
  cached->started = 1;
  cached->cache_mapped = 1;
  EXPECT_EQ(cached->get_display_path(true), "/dev/mapper/dg0vd0");
  // The cache's state shows through when it is not optimal.
  EXPECT_EQ(cached->get_state(), kxapi::DGS_OPTIMAL);
  // A status line holds start, length, target name and then the target's own numbers. Progress is
  // the sixth field over the fifth, so 300 of 400 gives 0.75. A total of 0 is refused with -22,
  // since it cannot serve as a divisor, and so is a line with too few fields.
  struct Case {
    const char* output;
    int rc;
    float progress;
    const char* log;
  } cases[] = {
      {"0 209715200 stripecache 2 400 300\n", 0, 0.75f, nullptr},
      {"a b c", -22, 0, "debug: Failed to parse progress string"},
      {"0 1 stripecache 2 0 5", -22, 0, "debug: Failed to parse total dirty blocks"},
  };
  for (const auto& c : cases) {
    kxsim::set_command_result("dmsetup status", {0, c.output, 0, std::chrono::milliseconds(0)});
    float p = -1;
    LogCapture log;
    EXPECT_EQ(cached->check_flush_progress(p), c.rc) << c.output;
    // The progress value is compared just on success; on an error callers should go by the return
    // code.
    if (c.rc == 0) EXPECT_FLOAT_EQ(p, c.progress);
    if (c.log) EXPECT_TRUE(log.contains(c.log));
  }
  float p = 0;
  EXPECT_EQ(cache->check_flush_progress(p), 0);  // no cache of its own: done
  EXPECT_FLOAT_EQ(p, 1.0f);
  // Not flushed yet: try again later; flushed: the removal this build lacks.
  kxsim::set_command_result("dmsetup status", {0, "0 1 stripecache 2 400 300", 0, std::chrono::milliseconds(0)});
  // With wait set, removal first asks for the flush progress and turns back with -11 while it is
  // below 1, still handing the fraction to the caller.
  EXPECT_EQ(cached->remove_stripe_cache(true, &p), -11);
  EXPECT_FLOAT_EQ(p, 0.75f);
  // Without wait the flush check is skipped, so the call gets as far as the removal itself, and
  // the progress pointer may be null.
  EXPECT_EQ(cached->remove_stripe_cache(false, nullptr), -130);
  // The mapped mark stays set after a failed removal, so the VD still counts as mapped for later
  // calls.
  EXPECT_EQ(cached->cache_mapped, 1);
  // Without the device-mapper tool the busy test reports busy, the flush fails.
  kxsim::reset();
  // When the open count cannot be read the answer is busy, so a caller does not tear down a device
  // that may be in use.
  EXPECT_EQ(cached->check_open(), -16);
  EXPECT_EQ(cache->check_open(), 0);  // not started
  EXPECT_LT(cached->start_cache_flush(), 0);
  cached->cache_mapped = 0;
  // With nothing mapped there is nothing to remove, which counts as success even with wait set.
  EXPECT_EQ(cached->remove_stripe_cache(true, nullptr), 0);
  EXPECT_EQ(cached->setup_stripe_cache(false), -22);  // the cache VD is not started
  // The tool's answer is read as an open count, with blanks and the newline around it tolerated: 0
  // is idle, 2 is busy.
  kxsim::set_command_result("dmsetup info", {0, " 0\n", 0, std::chrono::milliseconds(0)});
  cached->cache_mapped = 1;
  EXPECT_EQ(cached->check_open(), 0);
  kxsim::set_command_result("dmsetup info", {0, "2\n", 0, std::chrono::milliseconds(0)});
  EXPECT_EQ(cached->check_open(), -16);
  // Canned command results are state shared by the whole simulator, so they are dropped before the
  // next test runs.
  kxsim::reset();
}

// Five NVMe drives of equal size, of which nz alone has dlfeat 0, meaning it does not promise
// zeroes from deallocated blocks. That one difference decides whether a new group can skip its
// initialisation. The NQNs must keep the form that drives() builds from the names.
const char* kGroupMachine = R"(
system: {processors: 8, maker: TestMaker, model: TestModel}
driver: {poll_threads: false}
drives:
  - {name: p0, nqn: "nqn.test:p0", size: 256MiB, pci: "0000:3d:00.0", driver: product}
  - {name: p1, nqn: "nqn.test:p1", size: 256MiB, pci: "0000:3e:00.0", driver: product}
  - {name: p2, nqn: "nqn.test:p2", size: 256MiB, pci: "0000:3f:00.0", driver: product}
  - {name: p3, nqn: "nqn.test:p3", size: 256MiB, pci: "0000:40:00.0", driver: product}
  - {name: nz, nqn: "nqn.test:nz", size: 256MiB, pci: "0000:41:00.0", driver: product, dlfeat: 0}
  - {name: sys, kind: sata, size: 1GiB, system_disk: true}
)";

// Boots the simulated machine above and gives the tests real drive objects and groups on it, made
// through the same factory calls with a kernel handle. A test picks drives by name, binds them
// into a group with new_group and then starts the group before its VDs.
class GroupMachineTest : public DriveMachineTest {
 protected:
  void SetUp() override {
    // Names MachineTest rather than the direct base, so this fixture boots its own drive list in
    // place of any set-up DriveMachineTest may have.
    MachineTest::SetUp();
    boot_drives(kGroupMachine);
  }
  // Ids follow the position in the list, not the name. The state check uses EXPECT because
  // googletest's ASSERT macros need a function returning void.
  std::vector<std::shared_ptr<KovexPhysicalDrive>> drives(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<KovexPhysicalDrive>> out;
    int id = 0;
    for (const auto& n : names) {
      auto cfg = pd_config(id++, "nqn.test:" + n, kxapi::PDT_NVME_PCI);
      auto pd = create_physical_drive(kernel_, dma_, gpu_, nullptr, page_.ipc(), cfg);
      EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD) << n;
      out.push_back(pd);
    }
    return out;
  }
  // What the configuration's add_drive_group gives a new group.
  std::unique_ptr<KovexDriveGroup> new_group(uint32_t dg_id, uint32_t mode,
                                             std::vector<std::shared_ptr<KovexPhysicalDrive>> members) {
    uint64_t b = ~0ull;
    // The smallest member sets the share of each. Usable sectors are 512 bytes, so eight of them
    // make one 4 KiB block.
    for (const auto& m : members) b = std::min(b, m->usable_sectors / 8);
    const uint64_t n = members.size();
    // With four members of b blocks: RAID0 gives 4b, RAID1 b, RAID10 2b, RAID5 3b and RAID6 2b.
    // RAID10 halves before it multiplies, so an odd block on each member is dropped: b = 5 gives
    // 8, not 10.
    uint64_t blocks = mode == kxapi::DGM_RAID0    ? n * b
                      : mode == kxapi::DGM_RAID1  ? b
                      : mode == kxapi::DGM_RAID10 ? n * (b / 2)
                      : mode == kxapi::DGM_RAID5  ? (n - 1) * b
                                                  : (n - 2) * b;
    // RAID0 has no redundant data to bring in line, so it gets neither the initialise flag nor a
    // sync position. The other levels start their initialisation at block 0.
    uint32_t flags = kxapi::DGF_SKIP_HEAD_STRIPE | (mode == kxapi::DGM_RAID0 ? 0 : kxapi::DGF_INIT);
    uint64_t sync = mode == kxapi::DGM_RAID0 ? KOVEX_NO_POS : 0;
    // Binding comes first, because the list is moved into create_dg on the next statement.
    for (const auto& m : members) m->bind_to_dg(static_cast<int>(dg_id), 0);
    return create_dg(dg_id, mode, blocks, std::move(members), page_.ipc(), kernel_, flags, 100 + dg_id, sync,
                     kxapi::DGIT_DEFAULT, kxapi::RBS_HIGH, DgOrigin::created);
  }
};

// Takes each level through its whole life in the order the objects need: group start, queue
// set-up, group reset, VDs, then all of it backwards. The levels reuse the same drives, so one
// level that fails to release them would break the next.
TEST_F(GroupMachineTest, EveryRaidLevelLivesAndDies) {
  struct Level {
    uint32_t mode;
    std::vector<std::string> members;
  } levels[] = {
      {kxapi::DGM_RAID0, {"p0"}},
      {kxapi::DGM_RAID1, {"p0", "p1"}},
      {kxapi::DGM_RAID10, {"p0", "p1", "p2", "p3"}},
      {kxapi::DGM_RAID5, {"p0", "p1", "p2"}},
      {kxapi::DGM_RAID6, {"p0", "p1", "p2", "p3"}},
  };
  for (const auto& level : levels) {
    SCOPED_TRACE(raid_level_name(level.mode));
    // This list keeps its own references, so the drives can still be examined after destroy has
    // emptied the group's list.
    auto members = drives(level.members);
    auto dg = new_group(1, level.mode, members);
    // Solid-state members that read deallocated blocks as zeroes: no initialisation.
    EXPECT_EQ(dg->flags & kxapi::DGF_INIT, 0u);
    // For the redundant levels new_group asked for initialisation from block 0, so it is create_dg
    // that cleared the flag and the position after deallocating the members.
    EXPECT_EQ(dg->sync_pos, KOVEX_NO_POS);
    EXPECT_EQ(dg->state, kxapi::DGS_OPTIMAL);
    ASSERT_EQ(dg->start(), 0);
    ASSERT_TRUE(m().driver().dg(1));
    EXPECT_EQ(m().driver().dg(1)->blocks, dg->block_num);
    std::set<int> dirty;
    init_dg_qps(*dg, *dma_, dirty);
    for (const auto& pd : dg->members) {
      pd->map_doorbell();
      pd->reset_qps(dirty);
    }
    // The set holds 128 entries for the group and 65 for each member, for example 323 with three
    // members. As a set drops duplicates, the exact size also shows that no two queues share an
    // entry.
    EXPECT_EQ(dirty.size(), 128 + 65 * dg->members.size());
    EXPECT_EQ(dg->reset(), 0);
    EXPECT_EQ(m().driver().dg(1)->resets, 1u);
    // No kernels run here: a host thread serves the group's queues in their place.
    kxsim::test::GroupServer kernels(m().arena(), 1, m().driver().cpu_count(), dg->block_num);
    kernels.reset();
    kernels.start();

    // Two virtual drives, as the configuration lays them out.
    std::vector<KovexVirtualDrive*> vds;
    for (int id = 0; id < 2; ++id) {
      // The result counts 4 KiB blocks, so 16 MiB is 4096 of them before alignment.
      const uint64_t blocks = dg->align_vd_size(16ull << 20);
      // Reading the used count on each pass places the second VD right behind the first, as
      // create_vd demands.
      auto cfg = vd_config(id, dg->used_block_num, blocks, dg->make_vd_serial(id, blocks));
      cfg.set_dg_id(1);
      KovexVirtualDrive* vd = create_vd(*dg, cfg);
      ASSERT_TRUE(vd);
      ASSERT_EQ(vd->start(), 0);
      EXPECT_EQ(vd->start(), 0);  // already started
      vds.push_back(vd);
    }
    EXPECT_EQ(m().virtual_drives().size(), 2u);
    // The driver knows a VD by its key: DG1/VD1 is 1 << 16 | 1 = 65537.
    auto kv = m().driver().vd((1 << 16) | 1);
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->block_offset, vds[1]->block_offset);
    EXPECT_EQ(kv->block_count, vds[1]->block_num);
    EXPECT_EQ(kv->healthy, 1u);
    const VdQueueLimits limits =
        vd_queue_limits(level.mode, static_cast<uint32_t>(level.members.size()), dg->parity_count);
    EXPECT_EQ(kv->queue_depth, limits.depth);
    EXPECT_EQ(kv->qd_order, limits.order);
    EXPECT_EQ(kv->redundant, level.mode == kxapi::DGM_RAID0 ? 0 : 1);
    EXPECT_EQ(kv->host_queues, 1);
    EXPECT_EQ(kv->nguid, vds[1]->get_nguid());
    EXPECT_EQ(kv->eui64, vds[1]->get_eui64());
    // The model goes out padded with blanks, the NQN zero-terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->request.data()) + 291, 40), "SER0001" + std::string(33, ' '));
    // The fields lie back to back: the NQN at 68 with room for 222 characters and a terminator
    // ends at 291, the 40-byte model ends at 331, and 20 bytes remain before the firmware at 351.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->request.data()) + 351, 8), "0.01    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->request.data()) + 68), vds[1]->nqn);
    // Windows shows each VD as a disk, found by its NQN.
    for (auto* vd : vds) {
      const std::string path = vd->get_dev_path();
      EXPECT_EQ(path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << path;
      // The read buffer starts with other contents than the pattern, so a read that moves nothing
      // cannot pass.
      std::vector<uint8_t> data(4096, 0x5A), back(4096, 0);
      ASSERT_EQ(dev_rw(path, data.data(), 4096, data.size(), false), 0);
      ASSERT_EQ(dev_rw(path, back.data(), 4096, back.size(), true), 0);
      EXPECT_EQ(back, data);
      // get_dev_path is const and looks the path up without keeping it; this call stores it in
      // dev_path.
      vd->refresh_dev_path();
      EXPECT_EQ(vd->dev_path, path);
      EXPECT_EQ(vd->get_display_path(true), path);
    }
    // Resume after a new GPU generation: the key, healthy bit 32.
    EXPECT_EQ(vds[0]->resume(), 0);
    EXPECT_TRUE(m().driver().vd(1 << 16)->resumed);
    EXPECT_TRUE(m().driver().vd(1 << 16)->resume_healthy);

    // VDs go in the reverse order of creation, so the used blocks shrink from the end. Both must
    // be gone before destroy, which refuses a group that still holds a VD.
    for (int id = 1; id >= 0; --id) {
      EXPECT_EQ(dg->stop_vd(id), 0);
      EXPECT_EQ(dg->stop_vd(id), 0);  // not started any more
      EXPECT_EQ(dg->delete_vd(id), 0);
    }
    EXPECT_TRUE(m().virtual_drives().empty());
    EXPECT_EQ(dg->stop(), 0);
    EXPECT_FALSE(m().driver().dg(1));
    dg->destroy();
    EXPECT_TRUE(dg->members.empty());
    for (const auto& pd : members) {
      // Members must come back unbound and unconfigured, since the next level builds its group
      // from the same drives.
      EXPECT_EQ(pd->dg_id, -1);
      EXPECT_EQ(pd->state, kxapi::PDS_UNCONFIGURED_GOOD);
    }
    EXPECT_EQ(page_.bytes[1152 + 288 + 4], 0);
  }
}

TEST_F(GroupMachineTest, DeallocationOnlyForNewGroupsOfZeroReadingMembers) {
  // Restored from the configuration: never deallocated, it initialises.
  auto members = drives({"p0", "p1", "p2"});
  for (const auto& pd : members) pd->bind_to_dg(0, 0);
  // The journal is emptied before each create_dg so that the count covers that one creation.
  m().driver().clear_journal();
  auto restored = create_dg(0, kxapi::DGM_RAID5, 1000, members, page_.ipc(), kernel_, kxapi::DGF_INIT, 1, 0,
                            kxapi::DGIT_DEFAULT, kxapi::RBS_HIGH, DgOrigin::restored);
  EXPECT_EQ(journal_count(IOCTL_PCI_NVME_DEALLOC), 0u);
  // The restored group also gains the dirty flag, which the caller did not pass.
  EXPECT_EQ(restored->flags, static_cast<uint32_t>(kxapi::DGF_INIT | kxapi::DGF_DIRTY));
  EXPECT_EQ(restored->sync_pos, 0u);
  EXPECT_EQ(restored->state, kxapi::DGS_INIT);
  // The group and then the list let go of the drives before the same ones are created again below.
  restored.reset();
  members.clear();
  // A member that does not read deallocated blocks as zeroes: the group initialises.
  auto mixed = drives({"p0", "p1", "nz"});
  EXPECT_FALSE(std::dynamic_pointer_cast<NVMePCIDrive>(mixed[2])->caps & 0x4);
  m().driver().clear_journal();
  auto dg = new_group(0, kxapi::DGM_RAID5, mixed);
  // Two of the three members could be deallocated, yet none is: the ability of the whole group is
  // settled before the first request goes out.
  EXPECT_EQ(journal_count(IOCTL_PCI_NVME_DEALLOC), 0u);
  EXPECT_TRUE(dg->flags & kxapi::DGF_INIT);
  EXPECT_EQ(dg->state, kxapi::DGS_INIT);
  dg.reset();
  // A member that is not online: the deallocation fails and the group initialises.
  auto three = drives({"p0", "p1", "p2"});
  // The drive is marked missing before the group is made, so create_dg meets it already offline.
  three[1]->refresh_state(PD_REFRESH_MISSING);
  m().driver().clear_journal();
  auto partial = new_group(0, kxapi::DGM_RAID5, three);
  // The two members that are online do receive the request. The group still initialises, because
  // one member's blocks are not known to read as zero.
  EXPECT_EQ(journal_count(IOCTL_PCI_NVME_DEALLOC), 2u);
  EXPECT_TRUE(partial->flags & kxapi::DGF_INIT);
  EXPECT_EQ(partial->flags & kxapi::DGF_ZERO_INIT, 0u);
  EXPECT_EQ(partial->state, kxapi::DGS_OFFLINE);
}

TEST_F(GroupMachineTest, StartSkipsAndHealthyWords) {
  auto dg = new_group(0, kxapi::DGM_RAID5, drives({"p0", "p1", "p2"}));
  ASSERT_EQ(dg->start(), 0);
  auto cfg = vd_config(0, dg->used_block_num, dg->align_vd_size(8 << 20));
  KovexVirtualDrive* vd = create_vd(*dg, cfg);
  ASSERT_TRUE(vd);
  // While the members are zeroed the VD waits.
  dg->flags |= kxapi::DGF_ZERO_INIT;
  LogCapture log;
  // A skipped start also returns 0, so a caller that needs to know whether the disk exists must
  // look at started.
  EXPECT_EQ(vd->start(), 0);
  EXPECT_EQ(vd->started, 0);
  EXPECT_TRUE(log.contains("info: DG0: Skip start VD0 in state optimal(ZERO)"));
  dg->flags &= ~static_cast<uint32_t>(kxapi::DGF_ZERO_INIT);
  // Resync: started healthy, resumed without the healthy bit.
  dg->flags |= kxapi::DGF_RESYNC;
  // The resync state is derived from the flag, so it appears after this call and not when the flag
  // is set.
  dg->update_state();
  ASSERT_EQ(dg->state, kxapi::DGS_RESYNC);
  ASSERT_EQ(vd->start(), 0);
  EXPECT_EQ(m().driver().vd(0)->healthy, 1u);
  // Start reports the VD healthy during a resync, while resume in the same state does not; the two
  // words are chosen separately.
  EXPECT_EQ(vd->resume(), 0);
  EXPECT_TRUE(m().driver().vd(0)->resumed);
  EXPECT_FALSE(m().driver().vd(0)->resume_healthy);
  // An inactive group neither starts nor resumes its VDs.
  dg->state = kxapi::DGS_OFFLINE;
  EXPECT_EQ(vd->resume(), 0);
  EXPECT_TRUE(log.contains("warning: DG0: Cannot resume VD0 in state offline"));
  // This just logs; the VD stays started, as the stop further down relies on.
  vd->warn_if_running();
  EXPECT_TRUE(log.contains("error: DG0: Destroying running VD0!!!!!!!!!!!!!!!!"));
  // A driver that refuses: the VD stays as it was.
  dg->state = kxapi::DGS_OPTIMAL;
  // The fault is used up by one request, so the second stop below goes through. Keeping started at
  // 1 after the failure is what makes that retry possible, as a VD not started is skipped.
  m().driver().inject_fault({IOCTL_VD_DESTROY, 1});
  EXPECT_NE(vd->stop(), 0);
  EXPECT_EQ(vd->started, 1);
  EXPECT_EQ(vd->stop(), 0);
  m().driver().inject_fault({IOCTL_VD_CREATE, 1});
  EXPECT_NE(vd->start(), 0);
  EXPECT_EQ(vd->started, 0);
  EXPECT_EQ(dg->stop(), 0);
  m().driver().inject_fault({IOCTL_DG_CREATE, 1});
  EXPECT_NE(dg->start(), 0);
}

// Uses group 2 so that a group id mistaken for 0 or for the VD id shows up in the disk lookup and
// the log text.
TEST_F(GroupMachineTest, DiskSetUpAndReadOnlyMode) {
  EventLogScope events;
  auto dg = new_group(2, kxapi::DGM_RAID1, drives({"p0", "p1"}));
  ASSERT_EQ(dg->start(), 0);
  ASSERT_EQ(dg->reset(), 0);
  // No kernels run here: a host thread serves the group's queues in their place.
  kxsim::test::GroupServer kernels(m().arena(), 2, m().driver().cpu_count(), dg->block_num);
  // The host thread must be serving before the disk set-up, because deleting the layout writes
  // through the group's queues.
  kernels.reset();
  kernels.start();
  auto cfg = vd_config(0, dg->used_block_num, dg->align_vd_size(8 << 20));
  cfg.set_dg_id(2);
  KovexVirtualDrive* vd = create_vd(*dg, cfg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->start(), 0);
  auto disk = m().vd_disk(2, 0);
  ASSERT_TRUE(disk);
  vd->clear_disk_layout();
  vd->enable_disk_write_back();
  EXPECT_EQ(disk->state().layout_deletions, 1u);
  EXPECT_TRUE(disk->state().cache_info_set);
  EXPECT_TRUE(disk->state().write_cache_enabled);
  EXPECT_TRUE(disk->state().read_cache_enabled);
  // Drops what the start and the disk set-up may have recorded, so the later check concerns the
  // read-only switch alone.
  events.clear();
  EXPECT_EQ(dg->set_readonly(true), 0);
  EXPECT_TRUE(dg->flags & kxapi::DGF_READONLY);
  // The switch is made on the group but reaches the Windows disk of its VD; bit 2 is the disk's
  // read-only attribute.
  EXPECT_TRUE(disk->state().attributes & 2);
  EXPECT_EQ(dg->set_readonly(false), 0);
  EXPECT_FALSE(dg->flags & kxapi::DGF_READONLY);
  EXPECT_FALSE(disk->state().attributes & 2);
  // The read-only types stay in the catalogue for events stored earlier;
  // nothing records them.
  EXPECT_TRUE(events.events().empty());
  // A disk Windows does not show: the set-up is logged and skipped.
  EXPECT_EQ(vd->stop(), 0);
  LogCapture log;
  vd->clear_disk_layout();
  EXPECT_TRUE(log.contains("debug: failed to open devpath[N/A] for DG2/VD0"));
}

}  // namespace
