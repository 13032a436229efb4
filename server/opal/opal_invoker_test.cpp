/*
 * Checks the transport against a simulated device that records what reaches it. The fixture
 * registers the device under a path and opens one handle, which most tests lend to an invoker; the
 * recorded requests, captured pass-through records and close count are then compared with what the
 * invoker should have sent. The cases cover a transport that is not open, immediate and pending
 * completion, handle ownership, and the exact bytes of the driver, ATA and SCSI requests.
 */
#include "server/opal/opal_invoker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win/sim_device.h"
#include "server/opal/opal_test_util.h"
#include "server/os/kdrv.h"

namespace {

using namespace opal_test;

// Records every request and answers with a fixed pattern.
class RecordingDevice : public kxsim::Device {
 public:
  struct Seen {
    DWORD code;
    Bytes in;
    DWORD out_len;
  };
  kxsim::IoResult ioctl(kxsim::IoRequest& r) override {
    std::lock_guard lk(mu);
    const auto* in = static_cast<const uint8_t*>(r.in);
    // The input is copied because the caller's request buffer is gone by the time a test looks at
    // it.
    seen.push_back({r.code, Bytes(in, in + r.in_len), r.out_len});
    // Captured before the reply is written: the pass-through calls use one buffer for input and
    // output, so the pattern below could otherwise overwrite the fields under test.
    if (r.code == IOCTL_ATA_PASS_THROUGH_DIRECT) std::memcpy(&ata, r.in, sizeof(ata));
    if (r.code == IOCTL_SCSI_PASS_THROUGH_DIRECT) std::memcpy(&scsi, r.in, sizeof(scsi));
    // A refused request is still recorded above, but its output buffer is left untouched.
    if (error) return kxsim::IoResult::fail(error);
    // Byte i of the reply is 0xA0 + i, so a test can tell from one late byte that the whole buffer
    // was filled: byte 7 is 0xA7.
    for (DWORD i = 0; i < r.out_len; ++i) static_cast<uint8_t*>(r.out)[i] = uint8_t(0xA0 + i);
    return kxsim::IoResult::done(r.out_len);
  }
  void close(kxsim::OpenInfo&) override { ++closes; }
  std::mutex mu;
  std::vector<Seen> seen;
  DWORD error = 0;
  int closes = 0;
  OpalAtaPassThroughDirect ata{};
  OpalScsiPassThroughDirect scsi{};
};

struct OpalInvokerTest : ::testing::Test {
  const std::string path = "\\\\.\\OpalInvokerTest";
  std::shared_ptr<RecordingDevice> dev = std::make_shared<RecordingDevice>();
  std::shared_ptr<KovexHandle> handle;

  void SetUp() override {
    // The path has to be registered before CreateFileA can find the device.
    kxsim::register_device_path(path, dev);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_TRUE(is_valid_handle(h));
    handle = std::make_shared<KovexWinHandle>(h);
  }
  void TearDown() override {
    kxsim::clear_io_faults(dev);
    handle.reset();
    kxsim::unregister_device_path(path);
  }
};

TEST_F(OpalInvokerTest, NotOpenSendsNothing) {
  // Two ways to be without a device: no holder at all, and a holder around an invalid handle. In
  // both, the constructor leaves opened_ false.
  for (auto h : {std::shared_ptr<KovexHandle>(), std::shared_ptr<KovexHandle>(std::make_shared<KovexWinHandle>(
                                                     INVALID_HANDLE_VALUE))}) {
    COpalWinInvoker inv(h);
    EXPECT_FALSE(inv.opened());
    uint8_t buf[16] = {};
    EXPECT_EQ(inv.opal_send(3, buf, sizeof buf, 1, 0x7FE), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(inv.opal_recv(3, buf, sizeof buf, 1, 0x7FE), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(inv.ata_trusted_send(buf, sizeof buf, 1, 0x7FE), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(inv.scsi_security_in(buf, sizeof buf, 1, 0x7FE), ERROR_DEVICE_NOT_CONNECTED);
    // Called directly, this skips the opened_ check of the slots and is refused by the handle
    // check instead.
    EXPECT_EQ(inv.device_io_control(IOCTL_OPAL_SEND, buf, 16, nullptr, 0), ERROR_DEVICE_NOT_CONNECTED);
  }
  EXPECT_TRUE(dev->seen.empty());
}

// Immediate, pending then success, pending then failure, immediate failure.
TEST_F(OpalInvokerTest, RequestResults) {
  // device_error is what the device itself answers, while fault changes how the request completes
  // on the way. The last case combines them: the request pends, and the device's own error must
  // come back through the wait.
  struct Case {
    const char* what;
    std::optional<kxsim::IoFault::Mode> fault;
    DWORD device_error;
    DWORD expect;
  } cases[] = {
      {"completes at once", std::nullopt, 0, 0},
      {"pending, then success", kxsim::IoFault::Mode::pend_then_pass, 0, 0},
      {"pending, then failure", kxsim::IoFault::Mode::pend_then_fail, 0, ERROR_IO_DEVICE},
      {"refused at once", std::nullopt, ERROR_NOT_FOUND, ERROR_NOT_FOUND},
      {"pending, then the device refuses", kxsim::IoFault::Mode::pend_then_pass, ERROR_INVALID_PARAMETER,
       ERROR_INVALID_PARAMETER},
  };
  COpalWinInvoker inv(handle);
  ASSERT_TRUE(inv.opened());
  for (const auto& c : cases) {
    // Faults and device error carry over on the shared device, so each case starts by resetting
    // both.
    kxsim::clear_io_faults(dev);
    dev->error = c.device_error;
    if (c.fault) {
      kxsim::IoFault f;
      f.mode = *c.fault;
      // Two uses, one for the send and one for the receive below.
      f.count = 2;
      f.error = ERROR_IO_DEVICE;
      f.delay = std::chrono::milliseconds(5);
      kxsim::add_io_fault(dev, f);
    }
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(inv.opal_send(3, payload, 5, 1, 0x07FE), c.expect) << c.what;
    uint8_t out[8] = {};
    EXPECT_EQ(inv.opal_recv(3, out, 8, 1, 0x07FE), c.expect) << c.what;
    if (c.expect == 0) {
      EXPECT_EQ(out[7], 0xA7) << c.what;
    }
  }
  // What reached the driver for the first case: the two request layouts.
  ASSERT_GE(dev->seen.size(), 2u);
  EXPECT_EQ(dev->seen[0].code, IOCTL_OPAL_SEND);
  // Instance 3, protocol 1, a zero byte, ComID 0x07FE low byte first, payload length 5, the
  // payload, then four zero bytes.
  EXPECT_EQ(to_hex(dev->seen[0].in), to_hex(hex("03000000 01 00 FE07 05000000 0102030405 00000000")));
  EXPECT_EQ(dev->seen[0].out_len, 0u);
  EXPECT_EQ(dev->seen[1].code, IOCTL_OPAL_RECV);
  EXPECT_EQ(to_hex(dev->seen[1].in), to_hex(hex("03000000 01 00 FE07 0000000000000000")));
  EXPECT_EQ(dev->seen[1].out_len, 8u);
}

TEST_F(OpalInvokerTest, CloseLeavesABorrowedHandleOpen) {
  {
    COpalWinInvoker inv(handle);
    inv.close();
    uint8_t b[4] = {};
    EXPECT_EQ(inv.opal_send(0, b, 4, 1, 1), ERROR_DEVICE_NOT_CONNECTED);
    // Reopening only marks the object open again, since the lent handle was never released. The
    // send that follows proves the handle still works.
    EXPECT_EQ(inv.open(), 0u);
    EXPECT_EQ(inv.opal_send(0, b, 4, 1, 1), 0u);
  }
  // Checked after the block, so that the destructor's close() is covered as well as the explicit
  // one.
  EXPECT_EQ(dev->closes, 0);
  COpalWinInvoker other(handle);
  uint8_t b[4] = {};
  EXPECT_EQ(other.opal_recv(0, b, 4, 1, 1), 0u);
}

TEST_F(OpalInvokerTest, OwnHandleByPathIsClosedOnce) {
  {
    COpalWinInvoker inv(path);
    EXPECT_TRUE(inv.opened());
    uint8_t b[4] = {};
    EXPECT_EQ(inv.opal_recv(0, b, 4, 1, 1), 0u);
    inv.close();
    EXPECT_EQ(inv.opal_recv(0, b, 4, 1, 1), ERROR_DEVICE_NOT_CONNECTED);
  }
  // The explicit close() drops the handle, so the destructor finds nothing left to release. The
  // fixture's own handle to the same device is still open here and adds nothing to the count.
  EXPECT_EQ(dev->closes, 1);
  COpalWinInvoker missing(std::string("\\\\.\\NoSuchOpalDevice"));
  EXPECT_FALSE(missing.opened());
  // The path is kept after a failed open, so a second call tries again and reports the error,
  // which the constructor could not return.
  EXPECT_NE(missing.open(), 0u);
}

TEST_F(OpalInvokerTest, PassThroughRecords) {
  COpalWinInvoker inv(handle);
  uint8_t data[1024] = {};
  EXPECT_EQ(inv.ata_trusted_send(data, 1024, 1, 0x07FE), 0u);
  EXPECT_EQ(dev->ata.Length, 48);
  EXPECT_EQ(dev->ata.AtaFlags, kAtaFlagsDataOut);
  EXPECT_EQ(dev->ata.TargetId, 1);
  EXPECT_EQ(dev->ata.DataTransferLength, 1024u);
  EXPECT_EQ(dev->ata.TimeOutValue, 3u);
  EXPECT_EQ(dev->ata.DataBuffer, data);
  // Protocol 1 in Features, count 1024 / 512 = 2, LBA low 0, ComID 0x07FE as FE then 07, Device 0,
  // and the send command 5E.
  EXPECT_EQ(to_hex(dev->ata.CurrentTaskFile, 8), "01 02 00 FE 07 00 5E 00");
  EXPECT_EQ(inv.ata_trusted_recv(data, 512, 1, 0x07FE), 0u);
  EXPECT_EQ(dev->ata.AtaFlags, kAtaFlagsDataIn);
  EXPECT_EQ(dev->ata.CurrentTaskFile[1], 1);
  EXPECT_EQ(dev->ata.CurrentTaskFile[6], 0x5C);

  EXPECT_EQ(inv.scsi_security_out(data, 1024, 1, 0x07FE), 0u);
  // The whole block is sent, not just the 56-byte record, because the sense area lies behind it.
  EXPECT_EQ(dev->seen.back().in.size(), kScsiPassThroughBlock);
  EXPECT_EQ(dev->scsi.Length, 56);
  EXPECT_EQ(dev->scsi.TargetId, 1);
  EXPECT_EQ(dev->scsi.CdbLength, 12);
  EXPECT_EQ(dev->scsi.SenseInfoLength, 64);
  EXPECT_EQ(dev->scsi.SenseInfoOffset, 60u);
  EXPECT_EQ(dev->scsi.DataIn, kScsiDataOut);
  EXPECT_EQ(dev->scsi.DataTransferLength, 1024u);
  EXPECT_EQ(dev->scsi.DataBuffer, data);
  // Opcode, protocol, ComID as 07 FE, two zero bytes, then the length 1024 as 00 00 04 00 with the
  // high byte first.
  EXPECT_EQ(to_hex(dev->scsi.Cdb, 12), "B5 01 07 FE 00 00 00 00 04 00 00 00");
  EXPECT_EQ(inv.scsi_security_in(data, 512, 1, 0x07FE), 0u);
  EXPECT_EQ(dev->scsi.DataIn, kScsiDataIn);
  EXPECT_EQ(dev->scsi.Cdb[0], 0xA2);
}

}  // namespace
