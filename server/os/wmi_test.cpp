// System facts over WMI, against the simulated machine's WMI classes.
#include "server/os/wmi.h"

#include <gtest/gtest.h>

#include "server/os/os_test_env.h"

using kovex_os_test::LogCapture;
using kovex_os_test::SimRootTest;

namespace {

// Gives each test a simulated system with known vendor, model, version and BIOS texts; tests
// replace single classes where they need other data.
class WmiTest : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    kxsim::wmi_set_system("Tessavolt", "KX 2U", "Rev B", "2.3.1");
  }
};

// The four known names must reach three different classes, while other names pass through as
// properties. "SYS_VENDOR" has its own value here to show that the mapping is case-sensitive.
TEST_F(WmiTest, FactsMapToClassesAndProperties) {
  kxsim::wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystem",
                       {{{"Manufacturer", std::string("Tessavolt")},
                         {"Model", std::string("KX 2U")},
                         {"Name", std::string("HOST-7")},
                         {"SYS_VENDOR", std::string("by its own name")}}});
  struct Case {
    const char* fact;
    const char* value;
  } cases[] = {
      {"sys_vendor", "Tessavolt"},         {"product_name", "KX 2U"},
      {"product_version", "Rev B"},        {"bios_version", "2.3.1"},
      {"Name", "HOST-7"},                  {"SYS_VENDOR", "by its own name"},
  };
  for (const auto& c : cases) {
    std::string v;
    EXPECT_EQ(get_sysinfo(v, c.fact), 0) << c.fact;
    EXPECT_EQ(v, c.value) << c.fact;
  }
}

// Separates three outcomes that all return 0: a null value empties the output, no instance leaves
// it alone, and several instances leave the last value.
TEST_F(WmiTest, NullNoInstanceAndSeveralInstances) {
  kxsim::wmi_set_class("ROOT\\CIMV2", "Win32_BIOS", {{{"SMBIOSBIOSVersion", std::monostate{}}}});
  std::string v = "old";
  EXPECT_EQ(get_sysinfo(v, "bios_version"), 0);
  EXPECT_EQ(v, "");  // null reads as empty

  kxsim::wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystemProduct", {});
  v = "untouched";
  EXPECT_EQ(get_sysinfo(v, "product_version"), 0);
  EXPECT_EQ(v, "untouched");

  // The integer in the middle reads as empty and is then overwritten by "last", so a value of
  // another type does not stop the walk.
  kxsim::wmi_set_class("ROOT\\CIMV2", "Win32_ComputerSystem",
                       {{{"Model", std::string("first")}}, {{"Model", int64_t{5}}},
                        {{"Model", std::string("last")}}});
  EXPECT_EQ(get_sysinfo(v, "product_name"), 0);
  EXPECT_EQ(v, "last");
}

// Makes each stage fail in turn and checks the return value, the log text and that the caller's
// value is unchanged.
TEST_F(WmiTest, FailuresAtEachStep) {
  LogCapture log;
  std::string v = "kept";
  // A namespace that does not exist fails in ConnectServer, with no injected error needed.
  EXPECT_EQ(wmi_query_property(u"ROOT\\NOWHERE", u"Model", "Win32_ComputerSystem", v), -1);
  EXPECT_TRUE(log.contains("Could not connect. Error code = 0x8004100e"));
  EXPECT_EQ(v, "kept");

  struct Step {
    const char* fn;
    const char* text;
  } steps[] = {
      {"CoInitializeEx", "Failed to initialize COM library. Error code = 0x80004005"},
      {"CoCreateInstance", "Failed to create IWbemLocator object. Error code = 0x80004005"},
      {"ConnectServer", "Could not connect. Error code = 0x80004005"},
      {"CoSetProxyBlanket", "Could not set proxy blanket. Error code = 0x80004005"},
      {"ExecQuery", "Query for Win32_ComputerSystem failed. Error code = 0x80004005"},
  };
  for (const auto& s : steps) {
    log.clear();
    // Only the next call of the named function fails, so the stages before it run normally and
    // those after it are not reached.
    kxsim::fail_next(s.fn, 1, static_cast<uint32_t>(E_FAIL));
    EXPECT_EQ(get_sysinfo(v, "sys_vendor"), -1) << s.fn;
    EXPECT_TRUE(log.contains(s.text)) << s.fn;
    // get_sysinfo adds its own line on top of the one from the failing stage.
    EXPECT_TRUE(log.contains("Failed to get sysinfo sys_vendor error: ")) << s.fn;
    EXPECT_EQ(v, "kept");
  }
}

TEST_F(WmiTest, RepeatedQueriesKeepSucceeding) {
  // COM takes the process's security set-up once; every later query must
  // still work (the LED choice asks two facts in a row).
  for (int i = 0; i < 4; ++i) {
    std::string vendor, model;
    ASSERT_EQ(get_sysinfo(vendor, "sys_vendor"), 0) << i;
    ASSERT_EQ(get_sysinfo(model, "product_name"), 0) << i;
    EXPECT_EQ(vendor, "Tessavolt");
    EXPECT_EQ(model, "KX 2U");
  }
  // The flag lasts for the whole process, so an earlier test may already have made the call; the
  // count is then 0, hence at most one.
  EXPECT_LE(kxsim::call_count("CoInitializeSecurity"), 1u);
}

}  // namespace
