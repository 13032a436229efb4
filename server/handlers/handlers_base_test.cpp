// The binding through a real channel: the readiness guard's texts and their
// precedence, the calls that take no lock, and the target methods.
#include <gtest/gtest.h>

#include <thread>

#include "server/handlers/handlers_test_util.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;

namespace {

class HandlerBaseTest : public HandlerTest {};

TEST_F(HandlerBaseTest, GuardTextsInTheirOrder) {
  start(kMachine, /*ready=*/true);
  EXPECT_EQ(std::string(kTccPendingText).size(), 93u);
  EXPECT_EQ(std::string(kHagsPendingText).size(), 113u);
  struct Case {
    bool tcc, hags, ready;
    std::string text;  // empty: the call goes through
  } cases[] = {
      {true, true, true, kTccPendingText},   {true, false, false, kTccPendingText},
      {false, true, true, kHagsPendingText}, {false, true, false, kHagsPendingText},
      {false, false, false, kNotActivatedText}, {false, false, true, ""},
  };
  for (const auto& c : cases) {
    svc->tcc_switch_pending = c.tcc;
    svc->hags_switch_pending = c.hags;
    svc->ready = c.ready;
    kxapi::PhysicalDriveListIDReply ids;
    auto st = call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids);
    if (c.text.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(st.error_message(), c.text);
    }
    // The inventory and the catalogue take the mutex but not the tests.
    kxapi::NVMeDriveListReply nv;
    EXPECT_TRUE(call(&Stub::NVMeDriveList, kxapi::NVMeDriveListRequest(), nv).ok());
    kxapi::EventJsonReply ej;
    EXPECT_TRUE(call(&Stub::EventJson, kxapi::EventJsonRequest(), ej).ok());
    EXPECT_FALSE(ej.eventjson_map().empty());
    // ServiceStatus reports the flags as they stand.
    kxapi::ServiceStatusReply ss;
    ASSERT_TRUE(call(&Stub::ServiceStatus, kxapi::ServiceStatusRequest(), ss).ok());
    EXPECT_EQ(ss.service_ready(), c.ready);
    EXPECT_TRUE(ss.controller_available());
    EXPECT_EQ(ss.need_reboot(), c.tcc || c.hags);
  }
}

TEST_F(HandlerBaseTest, EveryGuardedMethodRefusesBeforeStartUp) {
  start(kMachine, /*ready=*/false);
  kxapi::Void v;
  kxapi::CCDescribeReply ccd;
  kxapi::EventListReply el;
  kxapi::ConfigDescribeReply cd;
  kxapi::PhysicalDriveListReply pl;
  kxapi::PhysicalDriveDescribeReply pd;
  std::vector<grpc::Status> got = {
      call(&Stub::CCDescribe, v, ccd),
      call(&Stub::CCStopCurrentTask, v, v),
      call(&Stub::EventList, kxapi::EventListRequest(), el),
      call(&Stub::ConfigDescribe, kxapi::ConfigDescribeRequest(), cd),
      call(&Stub::PhysicalDriveList, kxapi::PhysicalDriveListRequest(), pl),
      call(&Stub::PhysicalDriveDescribe, kxapi::PhysicalDriveDescribeRequest(), pd),
  };
  for (const auto& st : got) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), kNotActivatedText);
  }
  EXPECT_EQ(commits(), 0);
}

TEST_F(HandlerBaseTest, UnlockedCallsAnswerWhileTheMutexIsHeld) {
  start(kMachine);
  order_with_service = false;
  std::unique_lock hold(svc->service_mutex);
  kxapi::PingRequest ping;
  ping.set_seed(0);
  kxapi::PingReply pong;
  ASSERT_TRUE(call(&Stub::Ping, ping, pong, std::chrono::seconds(2)).ok());
  EXPECT_EQ(pong.seed(), kPingHandshakeValue);
  // A second ping with the answer gives back the first seed.
  ping.set_seed(pong.seed());
  ASSERT_TRUE(call(&Stub::Ping, ping, pong, std::chrono::seconds(2)).ok());
  EXPECT_EQ(pong.seed(), 0u);

  kxapi::VersionReply ver;
  ASSERT_TRUE(call(&Stub::Version, kxapi::VersionRequest(), ver, std::chrono::seconds(2)).ok());
  EXPECT_EQ(ver.server_version().rfind("1.2.5-85", 0), 0u) << ver.server_version();
  EXPECT_FALSE(ver.kmod_version().empty());
  EXPECT_EQ(ver.uuid_low(), 0x1111u);
  EXPECT_EQ(ver.uuid_high(), 0x2222u);
  EXPECT_EQ(ver.gpu_type(), 20);
  EXPECT_EQ(ver.product_line(), "Tessavolt");

  kxapi::ServiceStatusReply ss;
  EXPECT_TRUE(call(&Stub::ServiceStatus, kxapi::ServiceStatusRequest(), ss, std::chrono::seconds(2)).ok());
  kxapi::RemoteTargetListReply rl;
  EXPECT_EQ(call(&Stub::RemoteTargetList, kxapi::RemoteTargetListRequest(), rl, std::chrono::seconds(2)).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // A guarded call waits for the mutex.
  kxapi::PhysicalDriveListIDReply ids;
  EXPECT_EQ(call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids,
                 std::chrono::milliseconds(300))
                .error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  hold.unlock();
  EXPECT_TRUE(call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids).ok());
}

TEST_F(HandlerBaseTest, VersionWithoutAnAnsweringDriver) {
  start(kMachine);
  kxsim::KdrvFault silent;  // the driver answers no version request
  silent.code = IOCTL_GET_VERSION;
  silent.count = -1;
  m().driver().inject_fault(silent);
  kxapi::VersionReply ver;
  ASSERT_TRUE(call(&Stub::Version, kxapi::VersionRequest(), ver).ok());
  EXPECT_TRUE(ver.kmod_version().empty());
  EXPECT_EQ(ver.gpu_type(), 20);
}

TEST_F(HandlerBaseTest, TargetMethodsAreNotSupported) {
  start(kMachine);
  const std::string text = "Feature not supported for Windows";
  std::vector<grpc::Status> got;
  {
    kxapi::NVMeoFTargetCreateReply r;
    got.push_back(call(&Stub::NVMeoFTargetCreate, kxapi::NVMeoFTargetCreateRequest(), r));
  }
  {
    kxapi::NVMeoFTargetDeleteReply r;
    got.push_back(call(&Stub::NVMeoFTargetDelete, kxapi::NVMeoFTargetDeleteRequest(), r));
  }
  {
    kxapi::NVMeoFTargetExportReply r;
    got.push_back(call(&Stub::NVMeoFTargetExport, kxapi::NVMeoFTargetExportRequest(), r));
  }
  {
    kxapi::NVMeoFTargetUnexportReply r;
    got.push_back(call(&Stub::NVMeoFTargetUnexport, kxapi::NVMeoFTargetUnexportRequest(), r));
  }
  {
    kxapi::NVMeoFTargetListReply r;
    got.push_back(call(&Stub::NVMeoFTargetList, kxapi::NVMeoFTargetListRequest(), r));
  }
  {
    kxapi::NVMeoFTargetDescribeReply r;
    got.push_back(call(&Stub::NVMeoFTargetDescribe, kxapi::NVMeoFTargetDescribeRequest(), r));
  }
  {
    kxapi::RemoteTargetConnectReply r;
    got.push_back(call(&Stub::RemoteTargetConnect, kxapi::RemoteTargetConnectRequest(), r));
  }
  {
    kxapi::RemoteTargetDisconnectReply r;
    got.push_back(call(&Stub::RemoteTargetDisconnect, kxapi::RemoteTargetDisconnectRequest(), r));
  }
  {
    kxapi::RemoteTargetListReply r;
    got.push_back(call(&Stub::RemoteTargetList, kxapi::RemoteTargetListRequest(), r));
  }
  for (const auto& st : got) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), text);
  }
}

}  // namespace
