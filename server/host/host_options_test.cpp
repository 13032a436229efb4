/*
 * Exercises the configuration reader at two levels. The grammar and the boolean rule get in-memory
 * input, while KovexServerConfig reads a real file below the per-test root. Parsed entries end up
 * in one flat map whose names join section and key with a hyphen, and the grammar cases compare
 * that whole map. The object reads its file while it is constructed, so a test writes the file,
 * and starts any log capture, first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "host_test_support.h"
#include "server/host/server_options.h"

namespace {

using Flat = std::map<std::string, std::string>;

// Starts from an empty map, so the comparison covers the complete result and an entry that should
// have been dropped fails the case as well.
Flat parsed(const std::string& text) {
  Flat out;
  KeyValueConfig::parse_text(text, out);
  return out;
}

TEST(OptionsGrammar, Lines) {
  struct Case {
    const char* name;
    std::string text;
    Flat expected;
  };
  // The section may be empty: tcc=false ahead of any header becomes -tcc, and both [] and a lone
  // bracket lead to the same form. Only the first equals sign splits a line, so root_ca=a=b= gives
  // the value a=b=.
  const Case cases[] = {
      {"blanks removed everywhere", "[ global ]\n t c c = F AL SE \n", {{"global-tcc", "FALSE"}}},
      {"key before any header", "tcc=false\n[global]\nhags=1", {{"-tcc", "false"}, {"global-hags", "1"}}},
      {"first occurrence wins", "[global]\ntcc=false\ntcc=true\n", {{"global-tcc", "false"}}},
      {"same key in two sections", "[a]\nk=1\n[b]\nk=2\n", {{"a-k", "1"}, {"b-k", "2"}}},
      {"comments and junk", "# tcc=false\n[global]\n=true\nnoequals\n  \t \n#x=1\n", {}},
      {"value keeps further equals", "[global]\nroot_ca=a=b=\n", {{"global-root_ca", "a=b="}}},
      {"empty value", "[global]\ntcc=\n", {{"global-tcc", ""}}},
      {"CRLF and no final line break", "[global]\r\ntcc=false\r\nhags=false", {{"global-tcc", "false"}, {"global-hags", "false"}}},
      {"empty section header", "[]\nk=v\n", {{"-k", "v"}}},
      {"case of names kept", "[Global]\nTcc=false\n", {{"Global-Tcc", "false"}}},
      {"a lone bracket is no header", "[\nk=v\n", {{"-k", "v"}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(parsed(tc.text), tc.expected) << tc.name;
}

TEST(OptionsGrammar, BooleanValues) {
  struct Case {
    const char* value;
    bool expected;
  };
  // The whole value has to match: truee and 01 are false although they begin with, or count as, an
  // accepted value.
  const Case cases[] = {{"true", true}, {"True", true}, {"TRUE", true}, {"1", true},  {"yes", false},
                        {"on", false},  {"2", false},   {"", false},     {"01", false}, {"truee", false}};
  for (const auto& tc : cases) {
    KeyValueConfig kv(OptionTable{{"global", {{"x", tc.value}}}});
    EXPECT_EQ(kv.get_bool("global", "x"), tc.expected) << "'" << tc.value << "'";
  }
  // A missing key reads as false, just like an unrecognised value, so a caller of get_bool cannot
  // tell the two apart.
  KeyValueConfig kv(OptionTable{});
  EXPECT_FALSE(kv.get_bool("global", "absent"));
}

class OptionsFile : public host_test::HostTest {
 protected:
  void write(const std::string& text) {
    auto dir = root_ / "Program Files" / "Tessavolt" / "conf";
    std::filesystem::create_directories(dir);
    // Opening truncates, so a second write replaces the earlier text. The temporary stream closes
    // at the end of the statement, which puts the text on disk before a reader is built.
    std::ofstream(dir / "kovexserver.conf", std::ios::binary) << text;
  }
};

TEST_F(OptionsFile, NoFileKeepsTheDefaults) {
  host_test::LogCapture log;
  KovexServerConfig cfg;
  EXPECT_TRUE(cfg.get_bool("tcc"));
  EXPECT_TRUE(cfg.get_bool("hags"));
  EXPECT_TRUE(cfg.get_bool("hold_pd_handle"));
  EXPECT_FALSE(cfg.get_bool("all_auto_dblfwd"));
  EXPECT_FALSE(cfg.get_bool("intel_auto_dblfwd"));
  EXPECT_FALSE(cfg.get_bool("enable_ssl"));
  EXPECT_TRUE(log.contains("debug [KovexServerConfig] fail to load config"));
}

TEST_F(OptionsFile, FileOverridesAndIsReadAnewEachTime) {
  write("[global]\ntcc = FALSE\nall_auto_dblfwd=1\nnew_key=true\n");
  KovexServerConfig first;
  EXPECT_FALSE(first.get_bool("tcc"));
  EXPECT_TRUE(first.get_bool("all_auto_dblfwd"));
  EXPECT_TRUE(first.get_bool("hags"));  // default kept
  EXPECT_TRUE(first.get_bool("new_key"));
  write("[global]\ntcc=true\n");
  EXPECT_TRUE(KovexServerConfig().get_bool("tcc"));
  EXPECT_FALSE(first.get_bool("tcc"));  // a reader keeps what it read
}

TEST_F(OptionsFile, UnsupportedFeaturesAreReportedWhenSet) {
  host_test::LogCapture log;
  // A value of its own per run: each option and value is reported once a process.
  const std::string key = "/etc/kovex/ssl/" + root_.filename().string() + ".key";
  write("[global]\nenable_ssl=true\nserver_key=" + key + "\nroot_ca=/etc/kovex/ssl/ca.crt\n"
        "target_ctlr_id=0\ntcc=false\n");
  KovexServerConfig cfg;
  EXPECT_TRUE(cfg.get_bool("enable_ssl"));  // stored as read, yet nothing uses it
  EXPECT_TRUE(log.contains("warning [KovexServerConfig] option server_key = " + key +
                           " is not supported by this server and has no effect"));
  // Values equal to the defaults change nothing and say nothing.
  EXPECT_FALSE(log.contains("option root_ca"));
  EXPECT_FALSE(log.contains("option target_ctlr_id"));
  EXPECT_FALSE(log.contains("option tcc"));
  // Each reader reads the file again; the warning is given once.
  KovexServerConfig again;
  EXPECT_EQ(log.count("option server_key = " + key), 1u);
  // The value true is the same in every run, so an earlier run in the same process may have used
  // up the single report; hence at most one instead of exactly one.
  EXPECT_LE(log.count("option enable_ssl = true is not supported"), 1u);
}

}  // namespace
