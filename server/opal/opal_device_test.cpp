// The unlock against the simulated machine: the kernel driver routes the
// security-protocol requests to the controller's Opal responder, whose media
// stays unreadable while its global range is locked.
#include "server/opal/opal_device.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/kdrv/kdrv_device.h"
#include "platform/kdrv/opal_responder.h"
#include "platform/kdrv/sim_kdrv.h"
#include "platform/nvme/opal_responder.h"
#include "platform/win/sim_device.h"
#include "server/base/manual_clock.h"
#include "server/opal/opal_sed.h"
#include "server/opal/opal_test_util.h"
#include "server/os/kdrv.h"
#include "server/os/os_files.h"
#include "spdlog/sinks/ostream_sink.h"
#include "spdlog/spdlog.h"

namespace {

using namespace opal_test;
using kxsim::OpalCall;

const std::string kNqn = "nqn.2024-01.com.example:sed-a";
const std::string kKey = "kovex-test-key";
// PBKDF2-HMAC-SHA1(kKey, "SERIAL-A" blank-padded to 20 bytes, 75000, 32).
const std::string kPinHex = "2afaa8cc0a6acbd8076f1aefb2be388ccbe2c28aacbe7365ea894b12b1a0a6cc";

// Everything logged while it lives.
struct LogCapture {
  std::ostringstream out;
  // Initialised before the constructor body runs, so it holds the logger that was in place before
  // the swap.
  std::shared_ptr<spdlog::logger> saved = spdlog::default_logger();
  LogCapture() {
    auto l = std::make_shared<spdlog::logger>("opal_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    // Trace level lets every message through, so a test that searches for a leaked key sees the
    // low levels too.
    l->set_level(spdlog::level::trace);
    l->set_pattern("%l %v");
    spdlog::set_default_logger(l);
  }
  // The old logger is back before the members are destroyed, so nothing logs by default into a
  // stream that is gone.
  ~LogCapture() { spdlog::set_default_logger(saved); }
  std::string text() const { return out.str(); }
};

// Reduces the drive's journal to the order of its calls, which tests compare as a whole: a
// missing, extra or misplaced command fails them.
std::vector<OpalCall> calls(const kxsim::NvmeOpalResponder& r) {
  std::vector<OpalCall> v;
  for (const auto& e : r.journal()) v.push_back(e.call);
  return v;
}

// One simulated locked drive per test, reached through a real handle to a registered device path,
// so the code under test takes its normal route through the driver. The tests steer the drive
// through opal and watch the result through its journal and the media.
struct OpalSimDrive : ::testing::Test {
  const std::string path = "\\\\.\\KovexOpalSimDriver";
  std::shared_ptr<kovex::ManualClock> clock = std::make_shared<kovex::ManualClock>();
  std::shared_ptr<kxsim::SimKdrv> drv;
  std::shared_ptr<kxsim::NvmeOpalResponder> opal;
  std::shared_ptr<kxsim::NvmeController> ctrl;
  std::shared_ptr<kxsim::KdrvInterfaceDevice> dev;
  std::shared_ptr<KovexHandle> handle;
  uint32_t kernel_id = 0;
  std::string serial;

  void SetUp() override {
    // The manual clock must be in place before the first exchange: its waits then advance
    // simulated time, which a test can measure exactly.
    kovex::Clock::set(clock);
    kxsim::ArenaLayout layout;
    layout.bar0_slots = 1;
    auto arena = kxsim::DmaArena::create(layout);
    ASSERT_TRUE(arena);
    drv = std::make_shared<kxsim::SimKdrv>(arena, kxsim::SimKdrv::Options{});
    kxsim::NvmeOpalConfig oc;
    // The drive's PIN is the derived challenge, not the password, so an unlock succeeds only if
    // salt, iteration count and length all match on the host side.
    oc.admin1_pin = hex(kPinHex);
    opal = std::make_shared<kxsim::NvmeOpalResponder>(oc);
    kxsim::NvmeControllerConfig cc;
    cc.subnqn = kNqn;
    cc.serial = "SERIAL-A";
    cc.ns_bytes = 256ull << 20;
    cc.io_queues = 1;
    // The same responder object gates the media here and answers the security commands below, so a
    // Set accepted there makes the reads work.
    ctrl = std::make_shared<kxsim::NvmeController>(
        cc, kxsim::make_opal_gated_store(kxsim::make_null_store(cc.ns_bytes), opal));
    drv->add_controller({ctrl, 0, true, false, kxsim::make_nvme_opal_responder(opal)});
    dev = std::make_shared<kxsim::KdrvInterfaceDevice>(drv);
    kxsim::register_device_path(path, dev);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_TRUE(is_valid_handle(h));
    handle = std::make_shared<KovexWinHandle>(h);
    // The query supplies what the device class needs: the driver's id for the drive, and the
    // serial number for the salt.
    KdrvNvmeQueryReq q{};
    ASSERT_EQ(kdrv_pci_nvme_query(handle, kNqn, &q), 0);
    kernel_id = q.kernel_id;
    // Takes the whole fixed-size field with its padding, not a C string, so the salt code has to
    // cope with the form the drive reports.
    serial.assign(q.serial, sizeof q.serial);  // as the drive reports it
    // Journals start empty, so the tests compare only the calls they cause themselves.
    opal->clear_journal();
  }
  void TearDown() override {
    // The installed serial lookup may refer to locals of the test body, so it must not outlive the
    // test.
    remove_opal_sed_support();
    kxsim::clear_io_faults(dev);
    // The fixture's handle is released before its path is unregistered and the driver let go.
    handle.reset();
    kxsim::unregister_device_path(path);
    drv.reset();
    kovex::Clock::set(nullptr);
  }
  // Reads the first 4096 bytes through the gated store; this shows the real lock state,
  // independent of the status the host was told.
  bool media_readable() {
    uint8_t b[4096];
    return ctrl->read_bytes(0, b, sizeof b);
  }
  void configure(const std::function<void(kxsim::NvmeOpalConfig&)>& fn) {
    auto c = opal->config();
    fn(c);
    opal->set_config(c);
  }
  // Starts from default faults each time, so a call replaces the earlier faults instead of adding
  // to them.
  void fault(const std::function<void(kxsim::NvmeOpalFaults&)>& fn) {
    kxsim::NvmeOpalFaults f;
    fn(f);
    opal->set_faults(f);
  }
  // Runs the full sequence on a new device object, so no status is left over from an earlier
  // attempt. It expects a locked drive: a test that has unlocked it must lock it again first.
  DWORD unlock(const std::string& key, uint32_t* status = nullptr) {
    CKovexOpalDevice d(handle, kernel_id, 10, serial);
    EXPECT_EQ(d.discovery0(), 0u);
    EXPECT_TRUE(d.is_locked());
    DWORD rc = d.unlock_global_range(key);
    if (status) *status = d.last_status();
    return rc;
  }
};

TEST_F(OpalSimDrive, DiscoveryDecidesLocked) {
  using Cfg = kxsim::NvmeOpalConfig;
  // Each row changes the drive's configuration and names the SSC, ComID and decision expected.
  // Without a Locking descriptor the flags stay 0 and the answer is not locked; an SSC code that
  // keep_feature does not know leaves both SSC and ComID at 0.
  struct Case {
    const char* what;
    std::function<void(Cfg&)> set;
    uint16_t ssc;
    uint16_t comid;
    bool locked;
  } cases[] = {
      {"Opal 2.0, locked", [](Cfg&) {}, 0x0203, 0x07FE, true},
      {"Opal 1.0 and 2.0: the 2.0 descriptor's ComID",
       [](Cfg& c) { c.sscs = {{0x0200, 0x1000, 1}, {0x0203, 0x07FE, 1}}; }, 0x0203, 0x07FE, true},
      {"Enterprise", [](Cfg& c) { c.sscs = {{0x0100, 0x0800, 1}}; }, 0x0100, 0x0800, true},
      {"Opal 1.0 with geometry and data store", [](Cfg& c) { c.sscs = {{0x0200, 0x1000, 1}}, c.geometry = c.datastore = true; },
       0x0200, 0x1000, true},
      {"locking enabled, not locked", [](Cfg& c) { c.read_locked = c.write_locked = false; }, 0x0203, 0x07FE, false},
      {"read-locked only", [](Cfg& c) { c.write_locked = false; }, 0x0203, 0x07FE, true},
      {"locking not enabled", [](Cfg& c) { c.locking_enabled = false; }, 0x0203, 0x07FE, false},
      {"no Locking feature", [](Cfg& c) { c.locking = false; }, 0x0203, 0x07FE, false},
      {"Pyrite only", [](Cfg& c) { c.sscs = {{0x0302, 0x07FE, 1}}; }, 0, 0, false},
      {"no SSC at all", [](Cfg& c) { c.sscs.clear(); }, 0, 0, false},
  };
  // Every case starts from this copy, so one row's changes do not reach the next.
  const Cfg base = opal->config();
  for (const auto& c : cases) {
    Cfg cfg = base;
    c.set(cfg);
    opal->set_config(cfg);
    CKovexOpalDevice d(handle, kernel_id, 10, serial);
    // Discovery is not a method call and carries no TCG status, so the initial FAIL is what a new
    // object shows.
    EXPECT_EQ(d.last_status(), kOpalStatusFail) << c.what;
    ASSERT_EQ(d.discovery0(), 0u) << c.what;
    EXPECT_EQ(d.ssc_code(), c.ssc) << c.what;
    EXPECT_EQ(d.base_comid(), c.comid) << c.what;
    EXPECT_EQ(d.is_locked(), c.locked) << c.what;
  }
}

TEST_F(OpalSimDrive, RightKeyUnlocksTheMedia) {
  EXPECT_FALSE(media_readable());
  auto t0 = clock->steady_now();
  uint32_t status = 0;
  EXPECT_EQ(unlock(kKey, &status), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(clock->steady_now() - t0, std::chrono::milliseconds(150));  // three exchanges
  EXPECT_TRUE(media_readable());
  EXPECT_FALSE(opal->session_open());
  // The order is the point: the Set comes inside the session, and the session is closed after it.
  EXPECT_EQ(calls(*opal), (std::vector<OpalCall>{OpalCall::Discovery, OpalCall::StartSession, OpalCall::Set,
                                                 OpalCall::EndOfSession}));
  // The StartSession frame as the drive received it.
  auto j = opal->journal();
  // The 56 bytes skipped are the packet headers (20 + 24 + 12); the next 91 are the method call.
  // In it 84 00000101 is host session 257, 01 the write flag, and D0 20 introduces the 32
  // challenge bytes.
  EXPECT_EQ(to_hex(Bytes(j[1].frame.begin() + 56, j[1].frame.begin() + 56 + 91)),
            to_hex(hex("F8 A8 00000000000000FF A8 000000000000FF02 F0 84 00000101 A8 0000020500000002 01"
                       " F2 00 D0 20 " + kPinHex + " F3 F2 03 A8 0000000900010001 F3 F1 F9 F0 00 00 00 F1")));
  // The drive chose this number in its session answer; finding it in the Set and the end of
  // session shows that the host read it and passed it on.
  EXPECT_EQ(j[2].tper_session, 0x1001u);
  EXPECT_EQ(j[2].host_session, 257u);
  EXPECT_EQ(j[3].tper_session, 0x1001u);
}

// Refusals, wrong statuses and malformed answers: what the unlock returns,
// the status it leaves, which calls reach the drive, and that the media
// stays locked.
TEST_F(OpalSimDrive, FailedUnlocks) {
  using F = kxsim::NvmeOpalFaults;
  // The two expected traces: a session that never became usable stops after StartSession, while
  // any outcome of the Set is followed by the end of the session.
  const std::vector<OpalCall> no_set{OpalCall::Discovery, OpalCall::StartSession};
  const std::vector<OpalCall> all{OpalCall::Discovery, OpalCall::StartSession, OpalCall::Set, OpalCall::EndOfSession};
  // Result and status are checked apart because they can differ: a session number that is too wide
  // comes with status 0 but still fails, and a send that fails leaves the initial 0x3F since no
  // answer was read.
  struct Case {
    const char* what;
    std::string key;
    std::function<void(F&)> set;
    DWORD result;
    uint32_t status;
    std::vector<OpalCall> calls;
    bool unlocked = false;  // the drive carried the Set out, its answer was lost
  } cases[] = {
      {"wrong key", "not-the-key", [](F&) {}, kOpalSessionRefused, 0x01, no_set},
      {"empty key: no challenge", "", [](F&) {}, kOpalSessionRefused, 0x01, no_set},
      {"session answered SP_BUSY", kKey, [](F& f) { f.session_status = 0x03; }, kOpalSessionRefused, 0x03, no_set},
      {"refused Set ends the session", kKey, [](F& f) { f.refuse_set = true; }, kOpalSetRefused, 0x01, all},
      {"Set answered FAIL", kKey, [](F& f) { f.set_status = 0x3F; }, kOpalSetRefused, 0x3F, all},
      {"SyncSession oversized", kKey, [](F& f) { f.oversize_answer = OpalCall::StartSession; }, kOpalSessionRefused,
       0x3F, no_set},
      {"SyncSession truncated", kKey,
       [](F& f) {
         f.truncate_answer = OpalCall::StartSession;
         f.truncate_to = 70;
       },
       kOpalSessionRefused, 0x3F, no_set},
      {"Set answer truncated", kKey,
       [](F& f) {
         // Only the answer is cut, after the drive has acted: the host reports a refused Set
         // although the media is already readable.
         f.truncate_answer = OpalCall::Set;
         f.truncate_to = 60;
       },
       kOpalSetRefused, 0x3F, all, true},
      {"Set answer oversized", kKey, [](F& f) { f.oversize_answer = OpalCall::Set; }, kOpalSetRefused, 0x3F, all,
       true},
      {"TPer session number too wide", kKey, [](F& f) { f.wide_session_number = true; }, kOpalBadSessionNumber, 0,
       no_set},
      {"StartSession not delivered", kKey, [](F& f) { f.fail_sends = 1; }, kxsim::kdrv_err::kIoDevice, 0x3F,
       {OpalCall::Discovery}},
  };
  for (const auto& c : cases) {
    fault(c.set);
    opal->clear_journal();
    uint32_t status = 0;
    EXPECT_EQ(unlock(c.key, &status), c.result) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(calls(*opal), c.calls) << c.what;
    EXPECT_EQ(media_readable(), c.unlocked) << c.what;
    // A session whose answer the host could not read stays open on the
    // drive until it times out.
    opal->set_faults({});
    opal->expire_sessions();
    // Some cases leave the range unlocked, and unlock expects to find it locked.
    opal->set_global_range_locked(true, true);
  }
}

TEST_F(OpalSimDrive, NoSerialNoChallengeNothingSent) {
  // The constructor without a serial leaves the device with no salt; discovery still works, as it
  // needs none.
  CKovexOpalDevice d(handle, kernel_id, 10);
  ASSERT_EQ(d.discovery0(), 0u);
  opal->clear_journal();
  LogCapture log;
  EXPECT_EQ(d.unlock_global_range(kKey), kOpalKeyDerivationFailed);
  EXPECT_TRUE(opal->journal().empty());  // no StartSession, with zeros or otherwise
  EXPECT_NE(log.text().find("no drive serial number"), std::string::npos);
  // The error message must name the cause without repeating the key.
  EXPECT_EQ(log.text().find(kKey), std::string::npos);
}

TEST_F(OpalSimDrive, TransportFailuresComeBackUnchanged) {
  // Discovery that fails at once, and one that pends and then fails.
  fault([](kxsim::NvmeOpalFaults& f) { f.fail_recvs = 1; });
  CKovexOpalDevice d(handle, kernel_id, 10, serial);
  EXPECT_EQ(d.discovery0(), kxsim::kdrv_err::kIoDevice);
  opal->set_faults({});
  // This fault sits in the driver, by control code, and not in the drive's responder, so the error
  // can be chosen and can arrive after the request has pended.
  kxsim::KdrvFault kf;
  kf.code = IOCTL_OPAL_RECV;
  kf.error = ERROR_DEVICE_REMOVED;
  kf.pending = true;
  drv->inject_fault(kf);
  EXPECT_EQ(d.discovery0(), ERROR_DEVICE_REMOVED);
  drv->clear_faults();
  // A drive the driver does not hold.
  CKovexOpalDevice other(handle, kernel_id + 1, 10, serial);
  // An id the driver does not know fails in the driver, before any drive is asked.
  EXPECT_EQ(other.discovery0(), kxsim::kdrv_err::kNotFound);
  // The SyncSession's receive fails: no Set, no end of session.
  ASSERT_EQ(d.discovery0(), 0u);
  // Cleared after the discovery, so the trace expected below starts with StartSession.
  opal->clear_journal();
  kf.pending = false;
  kf.error = ERROR_IO_DEVICE;
  kf.code = IOCTL_OPAL_RECV;
  drv->inject_fault(kf);
  // Only receives are made to fail, so the StartSession frame still reaches the drive; the error
  // ends the unlock before its answer is parsed.
  EXPECT_EQ(d.unlock_global_range(kKey), ERROR_IO_DEVICE);
  drv->clear_faults();
  EXPECT_EQ(calls(*opal), (std::vector<OpalCall>{OpalCall::StartSession}));
  EXPECT_FALSE(media_readable());
}

// The OS layer's wrappers, served by the Opal stack as the drive calls them.
TEST_F(OpalSimDrive, OsWrappersUnlockAndLogTheStatus) {
  std::vector<uint32_t> asked;
  // Stands in for the lookup of serial numbers and records each id asked for; any other drive
  // would get an empty serial and so no salt.
  install_opal_sed_support([&](uint32_t id) {
    asked.push_back(id);
    return id == kernel_id ? serial : std::string();
  });
  LogCapture log;
  bool locked = false;
  EXPECT_EQ(sed_is_locked(handle, kernel_id, &locked), 0);
  EXPECT_TRUE(locked);

  EXPECT_EQ(sed_unlock(handle, kernel_id, "wrong-key"), -13);
  // The first number is the unlock's result, 1380 for a refused session, and the second the TCG
  // status; the wrapper itself returns only -13.
  EXPECT_NE(log.text().find("UnlockGlobalRange failed(1380) (1)"), std::string::npos) << log.text();
  EXPECT_FALSE(media_readable());

  EXPECT_EQ(sed_unlock(handle, kernel_id, kKey), 0);
  EXPECT_TRUE(media_readable());
  EXPECT_EQ(sed_is_locked(handle, kernel_id, &locked), 0);
  EXPECT_FALSE(locked);
  EXPECT_EQ(sed_unlock(handle, kernel_id, kKey), 0);  // not locked: left alone
  EXPECT_EQ(asked, std::vector<uint32_t>(5, kernel_id));  // one device per wrapper call

  // Neither key, nor the challenge derived from it, is ever logged.
  const std::string text = log.text();
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("wrong-key"), std::string::npos);
  // These are the first four bytes of the derived challenge, looked for in both letter cases since
  // a hex dump could use either.
  EXPECT_EQ(text.find("2AFAA8CC"), std::string::npos);
  EXPECT_EQ(text.find("2afaa8cc"), std::string::npos);

  // Refused Set through the wrapper: logged with its status.
  opal->set_global_range_locked(true, true);
  fault([](kxsim::NvmeOpalFaults& f) { f.refuse_set = true; });
  EXPECT_EQ(sed_unlock(handle, kernel_id, kKey), -13);
  EXPECT_NE(log.text().find("UnlockGlobalRange failed(1359) (1)"), std::string::npos);
  // The refused Set did not keep the host from closing its session.
  EXPECT_FALSE(opal->session_open());

  // Discovery that fails.
  fault([](kxsim::NvmeOpalFaults& f) { f.fail_recvs = 1; });
  // A failed discovery is reported as an error and not as an unlocked drive; 1117 in the log is
  // the transport's code, unchanged.
  EXPECT_EQ(sed_is_locked(handle, kernel_id, &locked), -13);
  EXPECT_NE(log.text().find("Try SED Discovery0 failed(1117)"), std::string::npos);
}

}  // namespace
