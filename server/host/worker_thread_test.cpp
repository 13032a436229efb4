// The worker thread's passes: what the GPU reports through the shared page,
// initialisation and rebuild progress, hot-spare replacement, the event log's
// length and the service mutex it waits for. The tests play the GPU.
#include <sqlite3.h>

#include <thread>

#include "server/drive/model_enums.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/host/core_test_support.h"

using namespace core_test;

namespace {

// Six drives of 1 GiB and one of 256 MiB.
const char* kSevenDrives = R"(
system: {processors: 8}
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 1GiB, pci: "0000:3b:00.0", driver: product}
  - {name: n1, nqn: "nqn.test:n1", size: 1GiB, pci: "0000:3c:00.0", driver: product}
  - {name: n2, nqn: "nqn.test:n2", size: 1GiB, pci: "0000:3d:00.0", driver: product}
  - {name: n3, nqn: "nqn.test:n3", size: 1GiB, pci: "0000:3e:00.0", driver: product}
  - {name: n4, nqn: "nqn.test:n4", size: 1GiB, pci: "0000:3f:00.0", driver: product}
  - {name: n5, nqn: "nqn.test:n5", size: 1GiB, pci: "0000:40:00.0", driver: product}
  - {name: n6, nqn: "nqn.test:n6", size: 256MiB, pci: "0000:41:00.0", driver: product}
gpu: {multiprocessors: 10}
)";

class WorkerTest : public CoreTest {
 protected:
  uint32_t inst(int i) { return static_cast<uint32_t>(pd(nqn(i)).kernel_id); }
  void gpu_reports(int i, uint32_t condition) { ipc_store(svc_->ipc_page->pd_state[inst(i)], condition); }
  void background(int16_t dg, uint64_t pos, uint64_t end) {
    ipc_store(svc_->ipc_page->bg_pos, pos);
    ipc_store(svc_->ipc_page->bg_end, end);
    ipc_store(svc_->ipc_page->bg_dg_id, dg);
  }
  uint64_t epoch() {
    std::lock_guard g(svc_->service_mutex);
    return config_->rec().config_epoch();
  }
  KovexDriveGroup& dg(int id) { return *svc_->dgs.at(id); }
  // RAID1 over n0 and n1, started.
  KovexService& mirror() {
    boot(kSevenDrives);
    add_pd(0, nqn(0));
    add_pd(1, nqn(1));
    add_dg(0, kxapi::DGM_RAID1, {0, 1});
    seed();
    return start();
  }
  // RAID5 over n0-n2; `spares` are global hot spares.
  void raid5_with_spares(std::vector<int> spares) {
    for (int i = 0; i < 3; ++i) add_pd(i, nqn(i));
    for (int s : spares) {
      add_pd(s, nqn(s));
      add_global_spare(s);
    }
    // 256 MiB a member: more than the small drive holds.
    add_dg(0, kxapi::DGM_RAID5, {0, 1, 2}, 131072);
    add_vd(0, 0, 0, 1024);
  }
};

TEST_F(WorkerTest, ADriveTheGpuReportsFailedIsReplacedByASpareWithACommitForEachAndOneKick) {
  boot(kSevenDrives);
  raid5_with_spares({3});
  seed();
  KovexService& s = start();
  ASSERT_EQ(pd(nqn(3)).state, kxapi::PDS_HOTSPARE);
  const uint64_t epoch0 = epoch(), kicks0 = req_version();
  const int launches0 = engine_->launches.load();
  const uint32_t instance = inst(1);
  auto& n1 = dynamic_cast<NVMePCIDrive&>(pd(nqn(1)));
  ASSERT_NE(n1.doorbell_map.physical, 0u);
  gpu_reports(1, kPDConditionFailed);
  gate_->run(2);

  // Failed, then swapped out of its group: a bad drive of no group.
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_UNCONFIGURED_BAD);
  EXPECT_EQ(pd(nqn(1)).dg_id, -1);
  EXPECT_NE(pd(nqn(1)).flags & kxapi::PDF_ERROR, 0u);
  EXPECT_EQ(logged("DG0/PD1(Inst:" + std::to_string(instance) + ") failed reported by GPU"), 1u);
  EXPECT_EQ(logged("DG0: replace failed PD1 with PD3"), 1u);
  EXPECT_EQ(dg(0).members.at(1).get(), &pd(nqn(3)));
  EXPECT_EQ(pd(nqn(3)).state, kxapi::PDS_REBUILD);
  EXPECT_EQ(dg(0).state, kxapi::DGS_RECOVERY);
  // One kick; a commit for the failure, one for the replacement (before the
  // kick, which the spare is armed for) and the one of the generation.
  EXPECT_EQ(req_version(), kicks0 + 1);
  EXPECT_EQ(engine_->launches.load(), launches0 + 1);
  EXPECT_EQ(epoch(), epoch0 + 3);
  // The spare was armed and the failed member's doorbell let go, with that generation.
  EXPECT_TRUE(s.pds_to_arm.empty());
  EXPECT_TRUE(s.pds_to_unmap.empty());
  EXPECT_EQ(n1.doorbell_map.physical, 0u);
  const auto saved = saved_config();
  EXPECT_TRUE(saved.hotspares().empty() || saved.hotspares().at(-1).pd_guids().empty());
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(1), nqn(3));
  EXPECT_EQ(saved.pd_map_v3().at(3).dg_id(), 0);
  // Not in use any more: the next pass does not act on it again.
  gate_->run(1);
  EXPECT_EQ(req_version(), kicks0 + 1);
  EXPECT_EQ(logged("failed reported by GPU"), 1u);
}

TEST_F(WorkerTest, ADriveTheGpuReportsMissingIsHotRemoved) {
  mirror();
  const uint64_t kicks0 = req_version();
  const uint32_t instance = inst(0);
  auto& n0 = dynamic_cast<NVMePCIDrive&>(pd(nqn(0)));
  ASSERT_NE(n0.doorbell_map.physical, 0u);
  gpu_reports(0, kPDConditionMissing);
  gate_->run(1);
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_MISSING);
  EXPECT_EQ(logged("PD0(Inst:" + std::to_string(instance) + "): hot-removed"), 1u);
  EXPECT_EQ(dg(0).state, kxapi::DGS_DEGRADED);
  EXPECT_EQ(req_version(), kicks0 + 1);
  // Its record says it holds nothing, committed before the kick; its doorbell
  // went with the generation that kick ended.
  const auto saved = saved_config().pd_map_v3().at(0);
  EXPECT_EQ(saved.dg_id(), 0);
  EXPECT_NE(saved.flags() & kxapi::PDF_DEGRADED, 0u);
  EXPECT_EQ(saved.rebuild_pos(), 0u);
  EXPECT_EQ(n0.doorbell_map.physical, 0u);
}

TEST_F(WorkerTest, InitialisationProgressIsFollowedUntilItsEnd) {
  boot(kSevenDrives);
  add_pd(0, nqn(0));
  add_pd(1, nqn(1));
  auto& g = add_dg(0, kxapi::DGM_RAID1, {0, 1}, 65536, kxapi::DGF_INIT);
  g.set_sync_pos(0);
  g.set_init_type(kxapi::DGIT_FOREGROUND);
  seed();
  start();
  ASSERT_EQ(dg(0).state, kxapi::DGS_INIT);
  const uint64_t kicks0 = req_version();
  const int dg_changes = listener_->count(kxapiv2::KOVEX_DG);
  background(0, 100, 1000);
  gate_->run(1);
  EXPECT_EQ(dg(0).sync_pos, 100u);
  EXPECT_EQ(listener_->count(kxapiv2::KOVEX_DG), dg_changes + 1);
  EXPECT_EQ(req_version(), kicks0);
  EXPECT_EQ(logged("DG0: init 100/1000"), 1u);

  background(0, 1000, 1000);
  gate_->run(1);
  EXPECT_EQ(dg(0).state, kxapi::DGS_OPTIMAL);
  EXPECT_EQ(dg(0).flags & kxapi::DGF_INIT, 0u);
  EXPECT_EQ(req_version(), kicks0 + 1);
  EXPECT_EQ(saved_config().dg_map().at(0).flags() & kxapi::DGF_INIT, 0u);
}

TEST_F(WorkerTest, RebuildProgressReachesTheDrivesItNamesAndEndsTheRebuild) {
  boot(kSevenDrives);
  add_pd(0, nqn(0));
  add_pd(1, nqn(1), -1, kxapi::PDF_DEGRADED).set_rebuild_pos(0);
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  (*config_->rec().mutable_pd_map_v3())[1].set_flags(kxapi::PDF_USED | kxapi::PDF_DEGRADED);
  seed();
  KovexService& s = start();
  ASSERT_EQ(pd(nqn(1)).state, kxapi::PDS_REBUILD);
  ASSERT_EQ(dg(0).state, kxapi::DGS_RECOVERY);
  const uint64_t kicks0 = req_version();
  ipc_store(s.ipc_page->rebuild_inst[0], static_cast<uint8_t>(inst(1)));
  ipc_store(s.ipc_page->rebuild_inst[1], uint8_t{31});
  ipc_store(s.ipc_page->rebuild_count, 2);
  const int pd_changes = listener_->count(kxapiv2::KOVEX_PD);
  background(0, 4096, 8192);
  gate_->run(1);
  EXPECT_EQ(pd(nqn(1)).rebuild_pos, 4096u);
  EXPECT_EQ(logged("PDInst31: failed to get rebuild pd"), 1u);
  EXPECT_GE(listener_->count(kxapiv2::KOVEX_PD), pd_changes + 1);
  EXPECT_EQ(req_version(), kicks0);

  background(0, 8192, 8192);
  gate_->run(1);
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_ONLINE);
  EXPECT_EQ(dg(0).state, kxapi::DGS_OPTIMAL);
  EXPECT_EQ(req_version(), kicks0 + 1);
  EXPECT_EQ(saved_config().pd_map_v3().at(1).flags() & kxapi::PDF_DEGRADED, 0u);
}

TEST_F(WorkerTest, TheEventLogIsTrimmedToTheNewestThousandOnEveryEighthPass) {
  boot(kSevenDrives);
  KovexService& s = start();
  // 1001 rows in one transaction, beside the log's own connection.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "event.db").c_str(), &db), SQLITE_OK);
  std::string sql = "BEGIN;";
  for (int i = 0; i < 1001; ++i)
    sql += "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)"
           " VALUES (1700000000, 10, 1, 10009, '{\"pd_id\":\"1\"}');";
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_GT(s.event_db->count_events(), 1000);
  gate_->run(7);  // passes 1-7
  EXPECT_GT(s.event_db->count_events(), 1000);
  gate_->run(1);  // pass 8
  EXPECT_EQ(s.event_db->count_events(), 1000);
}

TEST_F(WorkerTest, ABusyServiceMutexDelaysTheChecksByAtMostThreeSeconds) {
  KovexService& s = mirror();
  gate_->run(1);
  gpu_reports(0, kPDConditionFailed);
  std::unique_lock held(s.service_mutex);
  clock_->advance(std::chrono::seconds(2));
  gate_->run(1);  // skips its checks
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_ONLINE);
  clock_->advance(std::chrono::seconds(2));
  std::thread pass([&] { gate_->run(1); });  // waits for the mutex
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_ONLINE);
  held.unlock();
  pass.join();
  std::lock_guard g(s.service_mutex);
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_FAILED);
}

// ---- hot spares ----------------------------------------------------------------------------

TEST_F(WorkerTest, TheSpareFirstInGuidOrderIsTakenAndTheOtherStays) {
  boot(kSevenDrives);
  raid5_with_spares({4, 3});
  seed();
  start();
  gpu_reports(0, kPDConditionFailed);
  gate_->run(1);
  EXPECT_EQ(dg(0).members.at(0).get(), &pd(nqn(3)));
  EXPECT_EQ(pd(nqn(4)).state, kxapi::PDS_HOTSPARE);
  const auto saved = saved_config();
  ASSERT_EQ(saved.hotspares().at(-1).pd_guids_size(), 1);
  EXPECT_EQ(saved.hotspares().at(-1).pd_guids(0), nqn(4));
}

TEST_F(WorkerTest, AGroupsOwnListIsUsedEvenWhenItsOnlySpareIsTooSmall) {
  boot(kSevenDrives);
  raid5_with_spares({3});
  add_pd(6, nqn(6));
  (*config_->rec().mutable_hotspares())[0].add_pd_guids(nqn(6));
  seed();
  start();
  gpu_reports(0, kPDConditionFailed);
  gate_->run(1);
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_FAILED);
  EXPECT_EQ(dg(0).members.at(0).get(), &pd(nqn(0)));
  EXPECT_EQ(logged("replace failed"), 0u);
  EXPECT_EQ(pd(nqn(3)).state, kxapi::PDS_HOTSPARE);
}

TEST_F(WorkerTest, TwoFailedMembersAndOneSpareTheFirstInPositionOrderGetsIt) {
  boot(kSevenDrives);
  for (int i = 0; i < 4; ++i) add_pd(i, nqn(i));
  add_pd(5, nqn(5));
  add_global_spare(5);
  add_dg(0, kxapi::DGM_RAID6, {0, 1, 2, 3});
  seed();
  start();
  gpu_reports(2, kPDConditionFailed);
  gpu_reports(1, kPDConditionFailed);
  gate_->run(1);
  EXPECT_EQ(dg(0).members.at(1).get(), &pd(nqn(5)));
  EXPECT_EQ(dg(0).members.at(2).get(), &pd(nqn(2)));
  EXPECT_EQ(pd(nqn(2)).state, kxapi::PDS_FAILED);
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_UNCONFIGURED_BAD);
}

TEST_F(WorkerTest, ASpareThatIsMissingIsNeverChosen) {
  boot(kSevenDrives);
  raid5_with_spares({3});
  seed();
  ASSERT_EQ(machine_->pull("n3"), "");
  start();
  ASSERT_EQ(pd(nqn(3)).state, kxapi::PDS_MISSING);
  gpu_reports(0, kPDConditionFailed);
  gate_->run(1);
  EXPECT_EQ(logged("replace failed"), 0u);
  EXPECT_EQ(dg(0).state, kxapi::DGS_DEGRADED);
}

}  // namespace

namespace {

// The SMART worker paced fast (and let go at once when a read hangs) for one
// test; the defaults again afterwards.
struct FastSmart {
  FastSmart() {
    NVMePCIDrive::set_smart_tick(std::chrono::milliseconds(1));
    NVMePCIDrive::set_smart_stop_wait(std::chrono::milliseconds(20));
  }
  ~FastSmart() {
    NVMePCIDrive::set_smart_tick(std::chrono::milliseconds(1000));
    NVMePCIDrive::set_smart_stop_wait(std::chrono::milliseconds(2000));
  }
};

class WorkerMirrorTest : public WorkerTest {
 protected:
  // The count of the pass the next gate_->run(1) lets run (the worker waits
  // after a pass, before it counts it).
  uint64_t next_pass() { return svc_->pass_count.load() + 1; }
  // Changes the drive while its SMART worker starts no read and has none
  // under way; the count of reads started before the change.
  uint64_t change_under_paused_smart(NVMePCIDrive& d, const std::function<void()>& change) {
    d.pause_smart();
    EXPECT_TRUE(wait_until([&] { return d.smart_reads_done() == d.smart_reads_started(); }));
    change();
    const uint64_t started = d.smart_reads_started();
    d.resume_smart();
    return started;
  }
  fs::path conf() const { return root_ / "Program Files" / "Tessavolt" / "conf" / "kovex.conf"; }
};

// A pass whose save fails says so once and saves again in each next pass,
// changed or not, until a save succeeds. The failed commit of a change kicks
// the GPU, as a failed commit does, and so does the change; a retry kicks
// only when it takes drives offline. The save's own failure lines come when
// it starts to fail and then at most once a minute.
TEST_F(WorkerMirrorTest, AFailedSaveIsMadeAgainInTheNextPass) {
  mirror();
  fs::remove(conf());
  fs::create_directories(conf() / "blocked");
  const uint64_t kicks0 = req_version();
  gpu_reports(0, kPDConditionMissing);
  gate_->run(1);
  EXPECT_EQ(pd(nqn(0)).state, kxapi::PDS_MISSING);
  EXPECT_EQ(req_version(), kicks0 + 2);
  EXPECT_EQ(logged("worker thread: the configuration could not be saved; trying again in the next pass"), 1u);
  const size_t failure_lines = logged("Failed to write config to file");
  EXPECT_GE(failure_lines, 1u);
  const uint64_t saves = epoch();
  for (int i = 0; i < 5; ++i) {
    clock_->advance(std::chrono::seconds(10));
    gate_->run(1);
  }
  EXPECT_EQ(epoch(), saves + 5);
  EXPECT_EQ(req_version(), kicks0 + 2);
  EXPECT_EQ(logged("could not be saved; trying again"), 1u);
  EXPECT_EQ(logged("Failed to write config to file"), failure_lines);  // held back within the minute
  clock_->advance(std::chrono::seconds(11));
  gate_->run(1);
  EXPECT_EQ(logged("Failed to write config to file"), failure_lines + 1);  // a minute on: said again
  clock_->advance(std::chrono::seconds(10));
  gate_->run(1);
  EXPECT_EQ(logged("Failed to write config to file"), failure_lines + 1);

  fs::remove_all(conf());
  gate_->run(1);
  EXPECT_EQ(logged("worker thread: the configuration is saved again"), 1u);
  EXPECT_EQ(saved_config().config_epoch(), epoch());
  gate_->run(1);  // saved: nothing more to do
  EXPECT_EQ(saved_config().config_epoch(), saves + 8);
  EXPECT_EQ(req_version(), kicks0 + 2);
}

// A retried save that fails takes the drives whose internal I/O failed
// offline, and the pass kicks so that the GPU runs without them.
TEST_F(WorkerMirrorTest, ARetriedSaveThatTakesADriveOfflineKicks) {
  mirror();
  fs::remove(conf());
  fs::create_directories(conf() / "blocked");
  {
    std::lock_guard g(svc_->service_mutex);
    EXPECT_LT(svc_->commit_config(), 0);  // a request's commit, which kicks itself
    pd(nqn(1)).io_error = 1;              // then a transfer to n1 fails
  }
  const uint64_t kicks0 = req_version();
  gate_->run(1);
  EXPECT_EQ(pd(nqn(1)).state, kxapi::PDS_OFFLINE);
  EXPECT_EQ(req_version(), kicks0 + 1);
  std::lock_guard g(svc_->service_mutex);
  EXPECT_EQ(svc_->ipc_page->dg_active[0].members[1].state, kxapi::PDS_OFFLINE);
  fs::remove_all(conf());
}

// A request whose save failed is saved by the worker's next pass, with no
// kick: the request already published its change.
TEST_F(WorkerMirrorTest, ARequestsFailedSaveIsMadeAgainByTheNextPass) {
  mirror();
  fs::remove(conf());
  fs::create_directories(conf() / "blocked");
  {
    std::lock_guard g(svc_->service_mutex);
    EXPECT_LT(svc_->commit_config(), 0);
  }
  fs::remove_all(conf());
  const uint64_t kicks0 = req_version();
  gate_->run(1);
  EXPECT_EQ(logged("worker thread: the configuration is saved again"), 1u);
  EXPECT_EQ(saved_config().config_epoch(), epoch());
  EXPECT_EQ(req_version(), kicks0);
}

// SMART data is taken over in the passes whose count is a multiple of 32,
// never in between. The passes start once a read begun after the change
// has ended: the SMART worker reads on its own time, which passes do not
// wait for (so the change is made while it is paused).
TEST_F(WorkerMirrorTest, SmartDataIsTakenOverEveryThirtySecondPass) {
  FastSmart fast;
  mirror();
  auto& n0 = dynamic_cast<NVMePCIDrive&>(pd(nqn(0)));
  const uint64_t started = change_under_paused_smart(n0, [&] { machine_->controller("n0")->set_percentage_used(7); });
  ASSERT_TRUE(wait_until([&] { return n0.smart_reads_done() > started; }));  // a read begun after the change, done
  uint64_t seen_in = 0;
  for (int i = 0; i < 32 && seen_in == 0; ++i) {
    const uint64_t pass = next_pass();
    gate_->run(1);
    std::lock_guard g(svc_->service_mutex);
    if (pd(nqn(0)).smart.smart_log[5] == 7) seen_in = pass;
  }
  ASSERT_NE(seen_in, 0u);
  EXPECT_EQ(seen_in % 32, 0u);
}

// A SMART read that stays unanswered for more than a minute takes the drive
// away in the next polling pass, with one kick; the generation it asks for
// makes the one commit. The passes start once a read begun after the fault
// (so one that hangs) is under way: the SMART worker starts reads on its own
// time, which passes do not wait for (so the fault is set while it is paused).
TEST_F(WorkerMirrorTest, AHungSmartReadTakesTheDriveAwayWithOneCommitAndOneKick) {
  FastSmart fast;
  mirror();
  auto& n0 = dynamic_cast<NVMePCIDrive&>(pd(nqn(0)));
  ASSERT_NE(n0.doorbell_map.physical, 0u);
  kxsim::PassthroughFaults f = machine_->controller("n0")->passthrough_faults();
  f.smart_hang = std::chrono::minutes(10);
  const uint64_t started = change_under_paused_smart(n0, [&] { machine_->controller("n0")->set_passthrough_faults(f); });
  ASSERT_TRUE(wait_until([&] { return n0.smart_reads_started() > started; }));  // begun after the fault: it hangs
  uint64_t removed_in = 0;
  for (int i = 0; i < 2 * 32 + 3 && removed_in == 0; ++i) {
    const uint64_t pass = next_pass(), kicks = req_version(), saves = epoch();
    clock_->advance(std::chrono::seconds(30));
    gate_->run(1);
    std::lock_guard g(svc_->service_mutex);
    if (pd(nqn(0)).state != kxapi::PDS_MISSING) continue;
    removed_in = pass;
    EXPECT_EQ(req_version(), kicks + 1);
    EXPECT_EQ(config_->rec().config_epoch(), saves + 1);  // the generation's
    EXPECT_EQ(saved_config().pd_map_v3().at(0).flags() & kxapi::PDF_DEGRADED, kxapi::PDF_DEGRADED);
    EXPECT_EQ(svc_->dgs.at(0)->state, kxapi::DGS_DEGRADED);
    EXPECT_EQ(n0.doorbell_map.physical, 0u);  // given back as the generation that could ring it ended
  }
  ASSERT_NE(removed_in, 0u);
  EXPECT_EQ(removed_in % 32, 0u);
  EXPECT_EQ(logged("PD0: Failed to update S.M.A.R.T. (timedout)"), 1u);
  machine_->controller("n0")->clear_smart_hang();
}

// A drive the GPU reports missing whose hot-remove fails stays as it is and
// is reported again in every pass; nothing is committed or kicked.
TEST_F(WorkerTest, AMissingDriveWhoseHotRemoveFailsIsReportedInEveryPass) {
  boot(kSevenDrives);
  add_pd(0, "kovex.fake:a");
  add_pd(1, "kovex.fake:b");
  add_dg(0, kxapi::DGM_RAID1, {0, 1});
  for (int id : {0, 1}) (*config_->rec().mutable_pd_map_v3())[id].set_pd_type(kxapi::PDT_FAKE);
  seed();
  start();
  KovexPhysicalDrive& a = pd("kovex.fake:a");
  ASSERT_TRUE(pd_is_in_use(a.state));
  const uint32_t instance = static_cast<uint32_t>(a.kernel_id);
  ASSERT_LT(instance, kMaxDriveInstances);
  const uint64_t kicks0 = req_version(), saves0 = epoch();
  ipc_store(svc_->ipc_page->pd_state[instance], kPDConditionMissing);
  gate_->run(2);
  const std::string in = "(Inst:" + std::to_string(instance) + ")";
  EXPECT_EQ(logged("DG0/PD0" + in + " missing reported by GPU"), 2u);
  EXPECT_EQ(logged("PD0" + in + ": hot-remove failed: -129"), 2u);
  EXPECT_TRUE(pd_is_in_use(a.state));
  EXPECT_EQ(req_version(), kicks0);
  EXPECT_EQ(epoch(), saves0);
  EXPECT_TRUE(svc_->pds_to_unmap.empty());
}

}  // namespace
