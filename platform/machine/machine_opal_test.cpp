// Self-encrypting drives on the simulated machine, booted from a machine file.
#include <gtest/gtest.h>

#include "platform/kdrv/kdrv_abi.h"
#include "platform/kdrv/kdrv_test_util.h"
#include "platform/machine/control_socket.h"
#include "platform/machine/machine.h"
#include "platform/machine/machine_test_util.h"

namespace kxsim {
namespace {

using namespace kxsim::test;
using namespace kxsim::kdrv;

// A self-encrypting drive: the driver's security-protocol requests reach
// its Opal responder, its medium refuses transfers while locked, and the
// control socket locks it again, sets faults and shows the journal.
TEST(MachineTest, SelfEncryptingDrive) {
  TempRoot r;
  std::string err;
  auto plan = parse_machine(R"(
driver: {poll_threads: false}
drives:
  - {name: n0, nqn: "nqn.test:n0", size: 256MiB, driver: product, serial: SERIAL-A,
     opal: {admin1_password: kovex-test-key, first_session: 0x4000}}
  - {name: n1, nqn: "nqn.test:n1", size: 256MiB, driver: product}
)", &err);
  ASSERT_TRUE(plan) << err;
  auto m = Machine::boot(*plan, r.path, &err);
  ASSERT_TRUE(m) << err;
  auto opal = m->opal("n0");
  ASSERT_TRUE(opal);
  EXPECT_FALSE(m->opal("n1"));
  EXPECT_EQ(opal->config().admin1_pin, opal_pin_from_password("kovex-test-key", "SERIAL-A"));
  EXPECT_EQ(opal->config().first_tper_session, 0x4000u);

  HANDLE h = open_path(interface_paths(kKovexInterfaceGuid)[0], FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto discovery = [&](const std::string& nqn) {
    Bytes q(kNvmeQueryReqSize, 0), qo(kNvmeQueryReqSize, 0);
    put_str(q, query::kNqn, nqn);
    EXPECT_EQ(kdrv_call(h, IOCTL_PCI_NVME_QUERY, q, &qo), 0u);
    Bytes rv(kOpalRecvReqSize, 0), out(2048, 0);
    put<uint32_t>(rv, 0, get<uint32_t>(qo, query::kKernelId));
    rv[4] = 1;
    put<uint16_t>(rv, 6, 1);
    EXPECT_EQ(kdrv_call(h, IOCTL_OPAL_RECV, rv, &out), 0u);
    return out;
  };
  auto get_be16 = [](const Bytes& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); };
  // Level-0 discovery through the driver: TPer, then Locking with
  // LockingEnabled and Locked set, then Opal 2.0.
  Bytes d = discovery("nqn.test:n0");
  EXPECT_EQ(get_be16(d, 48), 0x0001);
  EXPECT_EQ(get_be16(d, 64), 0x0002);
  EXPECT_EQ(d[68] & 0x06, 0x06);
  EXPECT_EQ(get_be16(d, 80), 0x0203);
  EXPECT_EQ(get_be16(discovery("nqn.test:n1"), 64), 0x0000);  // no Locking feature
  CloseHandle(h);

  // A locked medium refuses the controller's transfers; an open one serves them.
  uint8_t b[4096] = {};
  EXPECT_FALSE(m->controller("n0")->read_bytes(0, b, sizeof b));
  EXPECT_TRUE(m->controller("n1")->read_bytes(0, b, sizeof b));
  opal->set_global_range_locked(false, false);
  EXPECT_TRUE(m->controller("n0")->read_bytes(0, b, sizeof b));

  std::string sock = r.path + "/run/kxsim.sock";
  auto call = [&](nlohmann::json req) {
    req["cmd"] = "opal";
    auto rep = control_call(sock, req, &err);
    EXPECT_TRUE(rep.is_object()) << err;
    return rep;
  };
  auto list = control_call(sock, {{"cmd", "list"}}, &err);
  EXPECT_EQ(list["drives"][0]["sed"], "unlocked");
  EXPECT_FALSE(list["drives"][1].contains("sed"));

  // Locked again as after a power cycle.
  EXPECT_TRUE(call({{"drive", "n0"}, {"action", "lock"}})["ok"].get<bool>());
  EXPECT_FALSE(m->controller("n0")->read_bytes(0, b, sizeof b));
  auto st = call({{"drive", "n0"}, {"action", "state"}});
  EXPECT_TRUE(st["read_locked"].get<bool>());
  EXPECT_TRUE(st["write_locked"].get<bool>());
  EXPECT_FALSE(st["session_open"].get<bool>());

  // The journal holds the discovery made through the driver, and is cleared on request.
  auto j = call({{"drive", "nqn.test:n0"}, {"action", "journal"}, {"clear", true}});
  ASSERT_EQ(j["journal"].size(), 1u);
  EXPECT_EQ(j["journal"][0]["call"], "Discovery");
  EXPECT_EQ(j["journal"][0]["status"], 0);
  EXPECT_TRUE(call({{"drive", "n0"}, {"action", "journal"}})["journal"].empty());

  // Faults replace what was set before.
  EXPECT_TRUE(call({{"drive", "n0"}, {"action", "faults"}, {"refuse_set", true}, {"session_status", 1},
                    {"fail_recvs", -1}, {"truncate_answer", "set"}, {"truncate_to", 40u}})["ok"].get<bool>());
  NvmeOpalFaults f = opal->faults();
  EXPECT_TRUE(f.refuse_set);
  EXPECT_EQ(f.session_status, std::optional<uint8_t>(1));
  EXPECT_EQ(f.fail_recvs, -1);
  EXPECT_EQ(f.truncate_answer, std::optional<OpalCall>(OpalCall::Set));
  EXPECT_EQ(f.truncate_to, 40u);
  EXPECT_TRUE(call({{"drive", "n0"}, {"action", "faults"}, {"set_status", 0x3F}})["ok"].get<bool>());
  f = opal->faults();
  EXPECT_FALSE(f.refuse_set);
  EXPECT_FALSE(f.session_status);
  EXPECT_EQ(f.fail_recvs, 0);
  EXPECT_EQ(f.set_status, std::optional<uint8_t>(0x3F));

  // Refusals name what is wrong and change nothing.
  struct Bad {
    nlohmann::json req;
    const char* want;
  } bad[] = {
      {{{"drive", "n9"}, {"action", "lock"}}, "no drive n9"},
      {{{"drive", "n1"}, {"action", "lock"}}, "not a self-encrypting drive"},
      {{{"drive", "n0"}, {"action", "fly"}}, "opal action: lock, state, journal or faults"},
      {{{"drive", "n0"}, {"action", "faults"}, {"session_status", 256}}, "session_status is a TCG status"},
      {{{"drive", "n0"}, {"action", "faults"}, {"fail_sends", "many"}}, "fail_sends is a count"},
      {{{"drive", "n0"}, {"action", "faults"}, {"refuse_set", 1}}, "refuse_set is true or false"},
      {{{"drive", "n0"}, {"action", "faults"}, {"oversize_answer", "get"}}, "oversize_answer names discovery"},
      {{{"drive", "n0"}, {"action", "journal"}, {"clear", "yes"}}, "clear is true or false"},
      {{{"drive", "n0"}, {"action", "faults"}, {"truncate_to", -4}}, "truncate_to is a byte count"},
  };
  for (const auto& c : bad) {
    auto rep = call(c.req);
    EXPECT_FALSE(rep["ok"].get<bool>()) << c.req.dump();
    EXPECT_NE(rep.value("error", std::string()).find(c.want), std::string::npos) << rep.dump();
  }
  EXPECT_EQ(opal->faults().set_status, std::optional<uint8_t>(0x3F));
}

}  // namespace
}  // namespace kxsim
