// The binding through a real channel: the readiness guard's texts and their
// precedence, the calls that take no lock, and the target methods.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "server/handlers/handlers_test_util.h"

using namespace handlers_test;
using Stub = kxapi::KovexAPI::Stub;
using kovex_os_test::LogCapture;

namespace {

class HandlerBaseTest : public HandlerTest {};

// Walks the guard through combinations of its three flags and, in each state, also makes calls
// that must succeed regardless.
TEST_F(HandlerBaseTest, GuardTextsInTheirOrder) {
  start(kMachine, /*ready=*/true);
  // The cases below compare the answers with these same constants, so they would still pass if a
  // text were edited. The fixed lengths catch an edit that changes the size.
  EXPECT_EQ(std::string(kTccPendingText).size(), 93u);
  EXPECT_EQ(std::string(kHagsPendingText).size(), 113u);
  // The first row has both switches set and expects the TCC text, which proves their order. The
  // rows with a switch pending and ready true prove that a switch outranks readiness; only the
  // last row lets the call through.
  struct Case {
    bool tcc, hags, ready;
    std::string text;  // empty: the call goes through
  } cases[] = {
      {true, true, true, kTccPendingText},   {true, false, false, kTccPendingText},
      {false, true, true, kHagsPendingText}, {false, true, false, kHagsPendingText},
      {false, false, false, kNotActivatedText}, {false, false, true, ""},
  };
  for (const auto& c : cases) {
    // The running server reads these flags afresh on each request, so one server serves all the
    // cases without a restart.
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
    // EventJson answers OK even when it has no catalogue to send, so the status alone would not
    // show that the map was filled.
    EXPECT_FALSE(ej.eventjson_map().empty());
    // ServiceStatus reports the flags as they stand.
    kxapi::ServiceStatusReply ss;
    ASSERT_TRUE(call(&Stub::ServiceStatus, kxapi::ServiceStatusRequest(), ss).ok());
    EXPECT_EQ(ss.service_ready(), c.ready);
    EXPECT_TRUE(ss.controller_available());
    // The two switches are joined with OR here and ready plays no part: the row with all three
    // flags false expects no reboot.
    EXPECT_EQ(ss.need_reboot(), c.tcc || c.hags);
  }
}

// Every method the guard guards, each refused with the guard's three texts in
// their order, unlogged and changing nothing; the methods left out of the
// table are exactly those the guard does not guard.
TEST_F(HandlerBaseTest, EveryGuardedMethodRefusesWhileTheServiceIsNotActive) {
  // The service stays not ready for the whole test, so clearing both switches leaves the readiness
  // text as the one to expect.
  start(kMachine, /*ready=*/false);
  // Wraps one RPC so that methods with different request and reply types fit in one table and are
  // called the same way.
  struct Method {
    const char* name;
    std::function<grpc::Status()> call;
  };
  // A method called with an empty request (the guard comes before any check of it).
  auto guarded = [this]<class Req, class Rep>(const char* name, grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rep*)) {
    // The pointer fn is captured by value because the closure outlives this call. Each run makes a
    // fresh reply, so nothing carries over between the flag states.
    return Method{name, [this, fn] {
                    Rep rep;
                    return call(fn, Req(), rep);
                  }};
  };
  const std::vector<Method> methods = {
      guarded("PhysicalDriveCreate", &Stub::PhysicalDriveCreate),
      guarded("PhysicalDriveList", &Stub::PhysicalDriveList),
      guarded("PhysicalDriveListID", &Stub::PhysicalDriveListID),
      guarded("PhysicalDriveDescribe", &Stub::PhysicalDriveDescribe),
      guarded("PhysicalDriveDelete", &Stub::PhysicalDriveDelete),
      guarded("PhysicalDriveReplace", &Stub::PhysicalDriveReplace),
      guarded("PhysicalDriveEdit", &Stub::PhysicalDriveEdit),
      guarded("DriveGroupCreate", &Stub::DriveGroupCreate),
      guarded("DriveGroupEdit", &Stub::DriveGroupEdit),
      guarded("DriveGroupList", &Stub::DriveGroupList),
      guarded("DriveGroupListID", &Stub::DriveGroupListID),
      guarded("DriveGroupDescribe", &Stub::DriveGroupDescribe),
      guarded("DriveGroupDelete", &Stub::DriveGroupDelete),
      guarded("VirtualDriveCreate", &Stub::VirtualDriveCreate),
      guarded("VirtualDriveEdit", &Stub::VirtualDriveEdit),
      guarded("VirtualDriveList", &Stub::VirtualDriveList),
      guarded("VirtualDriveListID", &Stub::VirtualDriveListID),
      guarded("VirtualDriveDescribe", &Stub::VirtualDriveDescribe),
      guarded("VirtualDriveDelete", &Stub::VirtualDriveDelete),
      guarded("ConfigEdit", &Stub::ConfigEdit),
      guarded("ConfigDescribe", &Stub::ConfigDescribe),
      guarded("ConfigDelete", &Stub::ConfigDelete),
      guarded("EventList", &Stub::EventList),
      guarded("EventDelete", &Stub::EventDelete),
      guarded("CCSetScheduleMode", &Stub::CCSetScheduleMode),
      guarded("CCSetPolicy", &Stub::CCSetPolicy),
      guarded("CCSetExcludedDGs", &Stub::CCSetExcludedDGs),
      guarded("CCDescribe", &Stub::CCDescribe),
      guarded("CCStartManualTask", &Stub::CCStartManualTask),
      guarded("CCStopCurrentTask", &Stub::CCStopCurrentTask),
  };
  // Stops the test at once if a row is added or dropped without updating the count.
  ASSERT_EQ(methods.size(), 30u);
  const std::set<std::string> unguarded = {
      "Version", "Ping", "ServiceStatus", "NVMeDriveList", "NVMeDriveListPath", "SCSIDriveList", "EventJson",
      "NVMeoFTargetCreate", "NVMeoFTargetDelete", "RemoteTargetConnect", "RemoteTargetDisconnect",
      "RemoteTargetList", "NVMeoFTargetExport", "NVMeoFTargetUnexport", "NVMeoFTargetList", "NVMeoFTargetDescribe"};
  // The method list comes from the descriptor of the compiled proto file, not from a list kept by
  // hand. A method newly added to the service is therefore seen here without editing the loop.
  const auto* service = kxapi::VersionRequest::descriptor()->file()->FindServiceByName("KovexAPI");
  ASSERT_TRUE(service);
  std::set<std::string> in_table;
  for (const Method& m : methods) in_table.insert(m.name);
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string name = service->method(i)->name();
    // The two memberships must differ, so each method has to be in exactly one of the sets. A new
    // method in neither gives false against false and fails under its name, which forces a choice;
    // one listed in both gives true against true and fails too.
    EXPECT_NE(in_table.count(name) != 0, unguarded.count(name) != 0) << name;
  }

  struct Flags {
    bool tcc, hags;
    const char* text;
  } const flags[] = {{true, true, kTccPendingText}, {false, true, kHagsPendingText}, {false, false, kNotActivatedText}};
  // The file's bytes are taken before the first refused call and compared at the end, so a guarded
  // method that rewrote the configuration before its guard would show up.
  const std::string config_before = [&] {
    std::string bytes;
    read_file(get_config_path(), bytes, false);
    return bytes;
  }();
  // Three flag states times 30 methods make 90 calls, each expected to be refused.
  for (const Flags& f : flags) {
    svc->tcc_switch_pending = f.tcc;
    svc->hags_switch_pending = f.hags;
    for (const Method& m : methods) {
      SCOPED_TRACE(std::string(m.name) + " / " + f.text);
      // A new capture for each call keeps the count below to what this one method logged.
      LogCapture log;
      const grpc::Status st = m.call();
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(st.error_message(), f.text);
      EXPECT_EQ(log.count(kNotActivatedText), 0u);  // the guard's refusals are not logged
    }
  }
  svc->tcc_switch_pending = false;
  svc->hags_switch_pending = false;
  // Both counters cover all the calls above, so a single method that did its work ahead of the
  // guard would break the zero.
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(kicks(), 0);
  std::string config_after;
  read_file(get_config_path(), config_after, false);
  EXPECT_EQ(config_after, config_before);
}

// Holds the service mutex in the test's own thread and shows which calls still answer. It fails if
// someone adds the lock to one of the status calls, which clients could then no longer use during
// a long request.
TEST_F(HandlerBaseTest, UnlockedCallsAnswerWhileTheMutexIsHeld) {
  start(kMachine);
  order_with_service = false;
  // Handlers run on the server's threads, so one that locks this mutex blocks there while the test
  // thread goes on.
  std::unique_lock hold(svc->service_mutex);
  kxapi::PingRequest ping;
  ping.set_seed(0);
  kxapi::PingReply pong;
  // The deadline turns a handler that wrongly waits for the mutex into a failed check after two
  // seconds; without it the test would hang, since the mutex is released only further down.
  ASSERT_TRUE(call(&Stub::Ping, ping, pong, std::chrono::seconds(2)).ok());
  // Seed 0 XOR the handshake value is the value itself, which makes the expected answer exact.
  EXPECT_EQ(pong.seed(), kPingHandshakeValue);
  // A second ping with the answer gives back the first seed.
  ping.set_seed(pong.seed());
  ASSERT_TRUE(call(&Stub::Ping, ping, pong, std::chrono::seconds(2)).ok());
  EXPECT_EQ(pong.seed(), 0u);

  kxapi::VersionReply ver;
  ASSERT_TRUE(call(&Stub::Version, kxapi::VersionRequest(), ver, std::chrono::seconds(2)).ok());
  // A match at position 0 tests only the beginning, so the version string may carry a suffix after
  // it.
  EXPECT_EQ(ver.server_version().rfind("1.2.5-85", 0), 0u) << ver.server_version();
  EXPECT_FALSE(ver.kmod_version().empty());
  // The uuid halves come from the loaded configuration, which Version reads without the mutex.
  // Moving that read under the lock would make the call above time out.
  EXPECT_EQ(ver.uuid_low(), 0x1111u);
  EXPECT_EQ(ver.uuid_high(), 0x2222u);
  EXPECT_EQ(ver.gpu_type(), 20);
  EXPECT_EQ(ver.product_line(), "Tessavolt");

  kxapi::ServiceStatusReply ss;
  EXPECT_TRUE(call(&Stub::ServiceStatus, kxapi::ServiceStatusRequest(), ss, std::chrono::seconds(2)).ok());
  kxapi::RemoteTargetListReply rl;
  // The refusal must arrive as UNIMPLEMENTED, not DEADLINE_EXCEEDED, which shows that target
  // methods do not wait for the mutex either.
  EXPECT_EQ(call(&Stub::RemoteTargetList, kxapi::RemoteTargetListRequest(), rl, std::chrono::seconds(2)).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // A guarded call waits for the mutex.
  kxapi::PhysicalDriveListIDReply ids;
  // The service is ready, so only the held mutex can keep this call from answering. A short
  // deadline is enough because its expiry is the expected result.
  EXPECT_EQ(call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids,
                 std::chrono::milliseconds(300))
                .error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // The release has to come before the last call. Its success shows that the timeout came from the
  // mutex and not from a refusal by the guard.
  hold.unlock();
  EXPECT_TRUE(call(&Stub::PhysicalDriveListID, kxapi::PhysicalDriveListIDRequest(), ids).ok());
}

// A driver that gives no version must not fail the call: the rest of the reply is still filled in.
TEST_F(HandlerBaseTest, VersionWithoutAnAnsweringDriver) {
  start(kMachine);
  kxsim::KdrvFault silent;  // the driver answers no version request
  silent.code = IOCTL_GET_VERSION;
  silent.count = -1;
  // The fault goes in after start, so it affects the version request made by the RPC and not the
  // start itself.
  m().driver().inject_fault(silent);
  kxapi::VersionReply ver;
  ASSERT_TRUE(call(&Stub::Version, kxapi::VersionRequest(), ver).ok());
  // The handler sets this field only when the query returns 0, so it keeps the empty default of a
  // protobuf string.
  EXPECT_TRUE(ver.kmod_version().empty());
  EXPECT_EQ(ver.gpu_type(), 20);
}

// Calls each of the nine target methods once and expects the same code and text from all of them.
TEST_F(HandlerBaseTest, TargetMethodsAreNotSupported) {
  start(kMachine);
  const std::string text = "Feature not supported for Windows";
  // The statuses are gathered first and checked in one loop. Each call sits in its own block
  // because the reply types differ while the name r is reused.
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
    // The text is spelled out in the test, not taken from the server code, so a change of wording
    // there fails here.
    EXPECT_EQ(st.error_message(), text);
  }
}

}  // namespace
