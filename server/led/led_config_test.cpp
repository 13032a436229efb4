// The led_conf folder: which file fits the machine (vendor list, default and
// product files, family folders with their index), and reading LED files.
#include "server/led/led_config.h"

#include <gtest/gtest.h>

#include "platform/win/sim.h"
#include "server/led/led_test_util.h"

using namespace led_test;

namespace {

// Each key is a folder under led_conf, its list the maker texts it serves. SetUp makes no folder
// for the second one, so a maker can be listed and still find no file.
constexpr const char* kVendors = R"(
vendors:
  dell: ["Dell Inc."]
  tessavolt: [Tessavolt, "Tessavolt Labs"]
)";

// Its values differ from those of kR750, and it sets vendor and reset_pattern_before_set, which
// kR750 leaves out. A test that reads both files can therefore tell which one each field came
// from.
constexpr const char* kDellDefault = R"(
vendor: Dell Inc.
product: PowerEdge
enabled_cmd: ipmitool raw 0x30 0xce
init_all_led: true
slot_id_offset: 0
use_conf_addr: false
use_conf_pattern: false
led_bdf: [0x650000, 0x650100]
reset_pattern_before_set: Locate
)";

// Covers the special readings: a key without a value, hexadecimal and octal numbers, a led_bdf
// entry with a domain above its low 24 bits (0x1660000 is domain 1, address 0x660000), and an attn
// map without blink.
constexpr const char* kR750 = R"(
product: PowerEdge R750
enabled_cmd:
init_all_led: false
slot_id_offset: 0x10
use_conf_addr: true
use_conf_pattern: false
led_bdf: [0x1660000]
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0300, on: 0x40}
)";

// Fixture with a vendor list and one default file in place; each test adds its product files or
// family folders. Tests write through put_conf with paths relative to led_conf, while the code
// under test reports the Windows path that pf builds, so expectations on paths and log lines go
// through pf.
class LedFiles : public LedTest {
 protected:
  void SetUp() override {
    LedTest::SetUp();
    put_conf("vendor.yaml", kVendors);
    put_conf("dell/default.yaml", kDellDefault);
  }
  // The last argument is the BIOS version, which an index.yaml can test with bios_version;
  // FamilyFolderIndex sets its own value there.
  void system(const std::string& maker, const std::string& model) { kxsim::wmi_set_system(maker, model, "1.0", "2.1"); }
  std::string pf(const std::string& rel) const { return "C:\\Program Files\\Tessavolt\\led_conf\\" + rel; }
  // Runs the whole reading, default file first and product file over it, with a new manager for
  // each call.
  int read(kxapi::LedConfig& c) { return KovexLedManager(handle_).read_led_config(c); }
};

TEST_F(LedFiles, ProductFileOverridesTheVendorDefault) {
  put_conf("dell/R750.yaml", kR750);
  put_conf("dell/R650.yaml", "product: R650\n");
  // The file name has to occur in the model, not equal it: R750 is found inside "PowerEdge
  // R750xs", R650 is not.
  system("Dell Inc.", "PowerEdge R750xs");
  LogCapture log;
  kxapi::LedConfig c;
  ASSERT_EQ(read(c), 0);
  EXPECT_TRUE(log.contains("info: Read Dell Inc. default LED config"));
  EXPECT_TRUE(log.contains("info: Read product LED config: " + pf("dell\\R750.yaml")));
  EXPECT_TRUE(c.auto_import());
  // The product file's values, and the empty value for a key it leaves out.
  EXPECT_EQ(c.vendor(), "");
  EXPECT_EQ(c.product(), "PowerEdge R750");
  // A key with nothing after it is a YAML null, which reads as the text "null" and so replaces the
  // command of the default file.
  EXPECT_EQ(c.enabled_cmd(), "null");
  EXPECT_FALSE(c.init_all_led());
  EXPECT_EQ(c.slot_id_offset(), 16u);
  // A scalar missing from the later file is reset, not inherited: the default file's Locate gives
  // way to "no".
  EXPECT_EQ(c.reset_pattern_before_set(), "no");
  // Lists appended: the default file's first.
  EXPECT_EQ(std::vector<uint32_t>(c.led_bdf().begin(), c.led_bdf().end()),
            (std::vector<uint32_t>{0x650000, 0x650100, 0x660000}));
  // Runs parallel to led_bdf, one domain for each address: 0x1660000 >> 24 is 1, and the two
  // entries of the default file have domain 0.
  EXPECT_EQ(std::vector<uint32_t>(c.led_domain().begin(), c.led_domain().end()), (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(c.pwr_state().at(kxapi::LS_BLINK), 2u);
  EXPECT_EQ(c.attn_state().at(kxapi::LS_OFF), 0xC0u);  // 0300 is octal
  EXPECT_EQ(c.attn_state().at(kxapi::LS_BLINK), 0u);   // missing
  // Both files turn use_conf_pattern off, so no pattern is stored.
  EXPECT_TRUE(c.pattern().empty());
  // Keys missing from the product file are named; the default file's are not.
  EXPECT_TRUE(log.contains("warning: Missing LED config key \"vendor\""));
  EXPECT_TRUE(log.contains("warning: Missing LED config key \"[led_state][attn][blink]\""));
  EXPECT_TRUE(log.contains("warning: Missing LED config key \"reset_pattern_before_set\""));
  // special_pattern is optional: neither file has it, and its absence is not worth a warning.
  EXPECT_FALSE(log.contains("Missing LED config key \"special_pattern\""));
}

TEST_F(LedFiles, SelectionOutcomes) {
  put_conf("dell/R750.yaml", kR750);
  put_conf("dell/notes.txt", "not an LED file");
  // One machine and the result of both selections: default_rc for the default file, product_rc for
  // the product file, whose path is given relative to led_conf.
  struct Case {
    const char* maker;
    const char* model;
    int default_rc;
    int product_rc;
    const char* product;
  } cases[] = {
      {"Dell Inc.", "PowerEdge R750", 0, 0, "dell\\R750.yaml"},
      {"Dell Inc.", "PowerEdge R650", 0, -2, ""},
      {"Dell", "PowerEdge R750", -2, -2, ""},  // manufacturer compared exactly
      {"Tessavolt Labs", "KX", -2, -2, ""},    // listed, but it has no folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.maker) + " " + c.model);
    system(c.maker, c.model);
    std::string path;
    EXPECT_EQ(select_led_config(handle_, path, true), c.default_rc);
    if (c.default_rc == 0) {
      EXPECT_EQ(path, pf("dell\\default.yaml"));
    }
    // Without this the path of the default file would still be there, and the check below could
    // not show that a failed selection leaves path empty.
    path.clear();
    EXPECT_EQ(select_led_config(handle_, path, false), c.product_rc);
    EXPECT_EQ(path, c.product_rc == 0 ? pf(c.product) : "");
  }
  // With only the default file found, the reading succeeds with it.
  system("Dell Inc.", "PowerEdge R650");
  // The product selection gives -2 for this model, as the table shows, yet the reading as a whole
  // returns 0.
  kxapi::LedConfig c;
  EXPECT_EQ(read(c), 0);
  EXPECT_EQ(c.vendor(), "Dell Inc.");
  EXPECT_EQ(c.reset_pattern_before_set(), "Locate");
  // Neither file: the selection's error.
  system("Acme", "X1");
  LogCapture log;
  kxapi::LedConfig none;
  EXPECT_EQ(read(none), -2);
  EXPECT_TRUE(log.contains("info: Not a LED supported vendor \"Acme\""));
  // auto_import is set by reading a file, so a record for which no file was found keeps it off.
  EXPECT_FALSE(none.auto_import());
}

TEST_F(LedFiles, BrokenFolderAndVendorList) {
  system("Dell Inc.", "PowerEdge R750");
  std::string path;
  {
    LogCapture log;
    put_conf("vendor.yaml", "vendors: {dell: Dell Inc.}\n");  // not a list
    EXPECT_EQ(select_led_config(handle_, path, true), -5);
    EXPECT_TRUE(log.contains("error: Failed to parse " + pf("vendor.yaml") + ": "));
  }
  {
    LogCapture log;
    // The list is never closed, so the parser itself fails. The case above is valid YAML with a
    // value of the wrong type; both end in -5.
    put_conf("vendor.yaml", "vendors: [unclosed\n");
    EXPECT_EQ(lookup_led_vendor("Dell Inc.", path), -5);
  }
  {
    LogCapture log;
    // With the whole folder gone the result is -2, nothing fits, and not -5, which is kept for a
    // vendor.yaml that exists but cannot be read.
    std::filesystem::remove_all(conf_dir());
    EXPECT_EQ(select_led_config(handle_, path, false), -2);
    EXPECT_TRUE(log.contains("info: Missing vendor list in " + pf("")));
  }
  // A WMI failure reading the maker is -1.
  kxsim::fail_next("ExecQuery", 1, 0x80041001u);
  // led_conf is already removed here, so -1 instead of -2 also shows that the maker is read before
  // the vendor list is looked for.
  EXPECT_EQ(select_led_config(handle_, path, true), -1);
}

// Entries are tried in the order of the file, and the first whose conditions all hold names the
// LED file. Conditions are regular expressions: "PowerEdge R7.0" matches R760 through its dot, and
// the bios expression, 2\..* once YAML has removed one backslash, accepts 2.1 but not 1.9.
TEST_F(LedFiles, FamilyFolderIndex) {
  boot_machine(machine_yaml("Dell Inc.", "PowerEdge R760", "") );
  put_conf("dell/R7/index.yaml", R"(
index:
  r760-gold:
    sysinfo: {product_name: "PowerEdge R7.0", bios_version: "2\\..*"}
    cpu_gen: ".*Gold.*"
  r760-xcc:
    cpu_sku: xcc
  r760-any:
    sysinfo: {sys_vendor: "Dell Inc\\."}
)");
  // The family folder comes first in the listing and decides, though R760.yaml would match.
  put_conf("dell/R760.yaml", "product: R760\n");
  struct Case {
    const char* brand;
    const char* bios;
    const char* file;
  } cases[] = {
      {"Intel(R) Xeon(R) Gold 6430", "2.1", "r760-gold"},
      {"Intel(R) Xeon(R) Gold 6430", "1.9", "r760-any"},  // bios fails the first entry
      {"AMD EPYC 9354", "2.1", "r760-any"},               // die class "none", not xcc
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string brand = c.brand;
    // The reader stays installed after this round of the loop, so it captures its own copy of the
    // text.
    kovex::set_led_cpu_brand_reader([brand] { return brand; });
    kxsim::wmi_set_system("Dell Inc.", "PowerEdge R760", "1.0", c.bios);
    std::string path;
    EXPECT_EQ(select_led_config(handle_, path, false), 0);
    EXPECT_EQ(path, pf(std::string("dell\\R7\\") + c.file + ".yaml"));
  }
  // A die class of xcc picks the second entry.
  pci().add_function(make_pci_address(0, 0xff, 0x1e, 3), 0x8086, 0x3258, 0x088000);
  // This register value turns the die class from "none" to xcc. The brand of the last case is
  // still installed, so the first entry keeps failing on cpu_gen and the second is now reached
  // before r760-any.
  pci().poke(make_pci_address(0, 0xff, 0x1e, 3), 0x94, {0xC0});
  std::string path;
  EXPECT_EQ(select_led_config(handle_, path, false), 0);
  EXPECT_EQ(path, pf("dell\\R7\\r760-xcc.yaml"));
  // Whether the named file exists is learnt only when it is read.
  kxapi::LedConfig c;
  // The default file exists and is readable, but that does not help: a product file that was
  // selected and cannot be read fails the whole reading, unlike a selection that finds none.
  EXPECT_EQ(KovexLedManager(handle_).read_led_config(c), -5);
}

// The last two rows hold the same two entries in opposite order. Entries are checked as they are
// reached, so an empty one after the match is not noticed, while one before it ends the search
// with -22. The unclosed "(" is valid YAML but no valid expression, hence -5.
TEST_F(LedFiles, IndexErrors) {
  system("Dell Inc.", "PowerEdge R760");
  struct Case {
    const char* what;
    const char* index;  // nullptr: no index.yaml
    int rc;
    const char* log;
  } cases[] = {
      {"no index", nullptr, -2, "warning: Missing index.yaml in "},
      {"no index key", "entries: {}\n", -22, "warning: Invalid index.yaml header format in "},
      {"index not a map", "index: [a, b]\n", -22, "warning: Invalid index.yaml index format in "},
      {"empty conditions", "index:\n  a: {}\n", -22, "warning: Invalid index.yaml attribute format in "},
      {"null conditions", "index:\n  a:\n", -22, "warning: Invalid index.yaml attribute format in "},
      {"nothing fits", "index:\n  a: {sysinfo: {product_name: R650}}\n", -2, "warning: No matched LED config in "},
      {"bad expression", "index:\n  a: {sysinfo: {product_name: \"(\"}}\n", -5, "error: Failed to parse "},
      {"fitting entry before an empty one", "index:\n  a: {cpu_sku: none}\n  b: {}\n", 0, ""},
      {"an empty entry before a fitting one", "index:\n  b: {}\n  a: {cpu_sku: none}\n", -22, "attribute format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each row with an empty family folder; otherwise the index.yaml of the row before
    // would still be there.
    std::filesystem::remove_all(conf_dir() + "/dell/R7");
    std::filesystem::create_directories(conf_dir() + "/dell/R7");
    if (c.index) put_conf("dell/R7/index.yaml", c.index);
    LogCapture log;
    std::string path;
    EXPECT_EQ(select_led_config(handle_, path, false), c.rc);
    // An empty text means the row expects no particular message.
    if (*c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

TEST_F(LedFiles, ShippedTreeFitsTheDefaultSimulatedMachine) {
  // SetUp has already written its own files; they must go so that only the shipped tree decides.
  std::filesystem::remove_all(conf_dir());
  install_shipped_conf();
  const kxsim::MachineSpec def = kxsim::default_machine();
  system(def.maker, def.model);
  LogCapture log;
  kxapi::LedConfig c;
  ASSERT_EQ(read(c), 0);
  EXPECT_TRUE(log.contains("info: Read Tessavolt default LED config"));
  EXPECT_TRUE(log.contains("info: Read product LED config: " + pf("tessavolt\\KX Simulated Server.yaml")));
  // So the shipped product file has to hold each key whose absence the loader reports; adding such
  // a key to the loader means adding it to that file too.
  EXPECT_FALSE(log.contains("Missing LED config key"));
  EXPECT_EQ(c.product(), "KX Simulated Server");
  ASSERT_EQ(c.led_bdf_size(), 4);
  // Every bay of the default machine is listed, with the machine's slot numbers.
  for (int i = 0; i < 4; ++i) {
    const auto& d = def.drives[static_cast<size_t>(i)];
    // An address holds bus, device and function in one byte each: 0x650100 is 65:01.0. This is not
    // the packed form of PCI, where device and function share a byte.
    EXPECT_EQ(fmt::format("0000:{:02x}:{:02x}.{:x}", c.led_bdf(i) >> 16, (c.led_bdf(i) >> 8) & 0xFF, c.led_bdf(i) & 0xFF),
              d.bridge);
    // The position in led_bdf is the bay number, so the order of the list matters: bay i has slot
    // i + slot_id_offset.
    EXPECT_EQ(static_cast<uint32_t>(i) + c.slot_id_offset(), d.slot);
  }
  EXPECT_EQ(c.pattern_size(), 6);
  EXPECT_EQ(c.special_pattern().at(kxapi::LP_LOCATE).pattern_steps_size(), 2);
  std::string problems;
  EXPECT_EQ(validate_led_config(c, &problems), 0) << problems;

  // Another Tessavolt model gets the vendor default alone.
  system(def.maker, "KX Other");
  kxapi::LedConfig d;
  ASSERT_EQ(read(d), 0);
  // The default file lists no bays, so a model without a product file gets a readable config with
  // no LED addresses.
  EXPECT_EQ(d.led_bdf_size(), 0);
  EXPECT_EQ(d.product(), "");
}

// Tests load_led_yaml alone: the file lies in a folder that no vendor entry names and is passed by
// its path, so the selection plays no part.
class LedFileLoad : public LedFiles {
 protected:
  // Overwrites the same file on each call but reads over what c already holds, so two calls with
  // one record act like a default file followed by a product file.
  int load(const std::string& yaml, kxapi::LedConfig& c, bool is_default = false) {
    put_conf("t/file.yaml", yaml);
    return load_led_yaml(c, pf("t\\file.yaml"), is_default);
  }
};

TEST_F(LedFileLoad, KeysAndSwitches) {
  kxapi::LedConfig c;
  ASSERT_EQ(load(R"(
vendor: Tessavolt
enabled_cmd: ~
led_bdf: [0x650000, 0x1003a0100]
use_conf_addr: false
use_conf_pattern: true
led_state: {pwr: {off: 3}}
led_pattern:
  normal: {pwr: On, attn: ON}
  failure: {pwr: oN, attn: Blink}
  locate: {pwr: blink}
)", c), 0);
  EXPECT_EQ(c.enabled_cmd(), "null");
  EXPECT_EQ(c.led_bdf(0), 0x650000u);
  EXPECT_EQ(c.led_domain(0), 0u);
  // The low 24 bits are the address and the rest is the domain: 0x1003a0100 gives 0x3a0100 and
  // 0x100. The entry needs more than 32 bits, so it must be read into a wider type before it is
  // split.
  EXPECT_EQ(c.led_bdf(1), 0x3a0100u);
  EXPECT_EQ(c.led_domain(1), 0x100u);
  EXPECT_TRUE(c.pwr_state().empty());  // use_conf_addr is off
  // With the switch on, all six patterns are stored although the file names only three.
  ASSERT_EQ(c.pattern_size(), 6);
  EXPECT_EQ(c.pattern().at(kxapi::LP_NORMAL).pwr(), kxapi::LS_ON);
  EXPECT_EQ(c.pattern().at(kxapi::LP_NORMAL).attn(), kxapi::LS_ON);
  // "oN" is not an accepted spelling, unlike on, On and ON, and an unknown state becomes off
  // instead of an error.
  EXPECT_EQ(c.pattern().at(kxapi::LP_FAILURE).pwr(), kxapi::LS_OFF);
  EXPECT_EQ(c.pattern().at(kxapi::LP_FAILURE).attn(), kxapi::LS_BLINK);
  EXPECT_EQ(c.pattern().at(kxapi::LP_LOCATE).pwr(), kxapi::LS_BLINK);
  EXPECT_EQ(c.pattern().at(kxapi::LP_LOCATE).attn(), kxapi::LS_OFF);
  // A pattern that the file does not name is stored with its indicators off.
  EXPECT_EQ(c.pattern().at(kxapi::LP_MISSING).pwr(), kxapi::LS_OFF);
}

// In each wrong-type row product stands before the bad value and survives, because keys read
// before the error are not rolled back. The last row fails while the text is parsed, before a key
// is read, so product stays empty.
TEST_F(LedFileLoad, WrongTypesFailAndKeepWhatWasRead) {
  struct Case {
    const char* yaml;
    const char* expect_product;
  } cases[] = {
      {"product: P\nslot_id_offset: -1\n", "P"},  // a minus sign for an unsigned key
      {"product: P\ninit_all_led: perhaps\n", "P"},
      {"product: P\nled_bdf: [0x10, x]\n", "P"},
      {"product: P\nspecial_pattern: {locate: [{pwr: [on, soon]}]}\n", "P"},
      {"product: [P\n", ""},  // not YAML
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    LogCapture log;
    kxapi::LedConfig conf;
    EXPECT_EQ(load(c.yaml, conf), -5);
    EXPECT_TRUE(log.contains("error: Failed to parse " + pf("t\\file.yaml") + ": "));
    EXPECT_EQ(conf.product(), c.expect_product);
  }
  LogCapture log;
  kxapi::LedConfig conf;
  EXPECT_EQ(load_led_yaml(conf, pf("t\\missing.yaml"), false), -5);
  EXPECT_TRUE(log.contains("error: Failed to parse " + pf("t\\missing.yaml")));
}

// A text the record cannot carry (a Latin-1 byte) is left out, as if the key
// were absent, with a line naming the file and the key; the other keys of the
// file are read and the record stays one that saves and parses back.
TEST_F(LedFileLoad, TextsThatAreNotUtf8AreLeftOut) {
  struct Case {
    const char* key;
    std::string absent;  // what the field holds without the key
  } cases[] = {{"vendor", ""}, {"product", ""}, {"enabled_cmd", ""}, {"reset_pattern_before_set", "no"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    LogCapture log;
    kxapi::LedConfig conf;
    // For the product key this shows that rejected text does not leave the earlier value standing:
    // the field becomes empty, as it does for a file without the key.
    conf.set_product("from the default file");
    const std::string yaml = std::string(c.key) + ": Caf\xe9 Server\nslot_id_offset: 7\nled_bdf: [0x650000]\n";
    ASSERT_EQ(load(yaml, conf), 0);
    EXPECT_TRUE(log.contains("error: LED config " + pf("t\\file.yaml") + ": the text of key \"" + c.key +
                             "\" is not UTF-8; left out"));
    // The YAML keys equal the field names of the record, so one loop can check all four text
    // fields by name.
    const auto* field = conf.GetDescriptor()->FindFieldByName(c.key);
    EXPECT_EQ(conf.GetReflection()->GetString(conf, field), c.absent);
    EXPECT_EQ(conf.slot_id_offset(), 7u);
    EXPECT_EQ(conf.led_bdf_size(), 1);
    kxapi::LedConfig back;
    EXPECT_TRUE(back.ParseFromString(conf.SerializeAsString()));
  }
  // UTF-8 beyond ASCII is kept as it is.
  kxapi::LedConfig conf;
  ASSERT_EQ(load("product: Caf\xc3\xa9 Server\n", conf), 0);
  EXPECT_EQ(conf.product(), "Caf\xc3\xa9 Server");
}

// Durations are rounded up to steps of 125 ms, and the rounded sum may reach 1000 but not pass it.
// In the rejected row 300 and 700 add up to exactly 1000, but round to 375 and 750, which is 1125.
TEST_F(LedFileLoad, SpecialPatterns) {
  struct Case {
    const char* what;
    const char* yaml;
    int key;                    // -1: no entry expected
    std::vector<uint32_t> ms;   // stored durations
    const char* warning;
  } cases[] = {
      {"two hertz", "locate: [{pwr: [on, 250]}, {pwr: [off, 250]}]", kxapi::LP_LOCATE, {250, 250}, ""},
      {"rounded up", "Locate: [{attn: [on, 130]}]", kxapi::LP_LOCATE, {250}, ""},
      {"exactly one second", "LOCATE: [{pwr: [on, 500]}, {pwr: [off, 250]}, {attn: [on, 250]}]", kxapi::LP_LOCATE,
       {500, 250, 250}, ""},
      {"eight slots", "rebuild: [{pwr: [on, 125]}, {pwr: [off, 125]}, {pwr: [on, 125]}, {pwr: [off, 125]},"
                      " {pwr: [on, 125]}, {pwr: [off, 125]}, {pwr: [on, 125]}, {pwr: [off, 125]}]",
       kxapi::LP_REBUILD, {125, 125, 125, 125, 125, 125, 125, 125}, ""},
      {"longer than a second", "locate: [{pwr: [on, 300]}, {pwr: [off, 700]}]", -1, {},
       "warning: \"locate\" special pattern period exceed 1000ms"},
      {"one state, no duration", "locate: [{pwr: on}]", -1, {},
       "warning: Unmatched arg number of \"locate\" special pattern step0"},
      {"two indicators in one step", "locate: [{pwr: [on, 250], attn: [on, 250]}]", -1, {},
       "warning: Unknown format of \"locate\" special pattern"},
      {"negative duration", "locate: [{pwr: [on, -500]}]", -1, {},
       "warning: \"locate\" special pattern step0 has a negative duration"},
      {"zero is kept", "failure: [{attn: [on, 0]}]", kxapi::LP_FAILURE, {0}, ""},
      {"not a pattern name", "sparkle: [{pwr: [blink, 125]}]", kxapi::LP_NORMAL, {125}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    kxapi::LedConfig conf;
    // A dropped pattern is only a warning, so the load returns 0 in the failing rows as well.
    ASSERT_EQ(load(std::string("special_pattern:\n  ") + c.yaml + "\n", conf), 0);
    if (c.key < 0) {
      EXPECT_EQ(conf.special_pattern_size(), 0);
      EXPECT_TRUE(log.contains(c.warning));
      continue;
    }
    ASSERT_EQ(conf.special_pattern_size(), 1);
    const auto& steps = conf.special_pattern().at(c.key).pattern_steps();
    std::vector<uint32_t> ms;
    for (const auto& s : steps) ms.push_back(s.ms());
    EXPECT_EQ(ms, c.ms);
  }
  // Step types and states.
  kxapi::LedConfig conf;
  ASSERT_EQ(load("special_pattern:\n  hotspare: [{ATTN: [Blink, 125]}, {led: [ON, 125]}]\n", conf), 0);
  const auto& s = conf.special_pattern().at(kxapi::LP_HOTSPARE).pattern_steps();
  EXPECT_EQ(s[0].type(), kxapi::LT_ATTN);
  EXPECT_EQ(s[0].stat(), kxapi::LS_BLINK);
  // An unknown indicator name does not drop the pattern: the step is kept with its state, under
  // type LT_UNKNOWN.
  EXPECT_EQ(s[1].type(), kxapi::LT_UNKNOWN);
  EXPECT_EQ(s[1].stat(), kxapi::LS_ON);
  // A later file replaces an entry key by key; others stay.
  ASSERT_EQ(load("special_pattern:\n  hotspare: [{pwr: [on, 500]}]\n  locate: [{pwr: [on, 125]}]\n", conf), 0);
  EXPECT_EQ(conf.special_pattern().at(kxapi::LP_HOTSPARE).pattern_steps_size(), 1);
  EXPECT_EQ(conf.special_pattern_size(), 2);
}

}  // namespace
