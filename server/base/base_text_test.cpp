/*
 * Table-driven checks of the splitting and trimming helpers and of packing, parsing and printing
 * version numbers. Each table row is one input with its expected output, and failures print the
 * input. The death tests run the failing call in a child process, because an out-of-range version
 * part ends the process instead of returning an error.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "server/base/strings.h"
#include "server/base/version.h"

namespace {

using Tokens = std::vector<std::string>;

TEST(SplitString, Tokens) {
  struct Case {
    std::string text, delims;
    Tokens expected;
  };
  // The row with the NUL passes an explicit length of 6, since a plain literal would already end
  // at the NUL. With no delimiters at all, the whole text is one token.
  const Case cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {",,", ",", {",,"}},  // no token: the whole text once
      {"", ",", {""}},
      {"a b\tc", " \t", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
      {"0x2e 0x10;7", " ;", {"0x2e", "0x10", "7"}},
      {std::string("a,b\0,c", 6), ",", {"a", "b"}},  // read up to the first NUL
      {"a,b", "", {"a,b"}},
  };
  for (const auto& tc : cases) {
    Tokens out;
    split_string(tc.text, tc.delims, out);
    EXPECT_EQ(out, tc.expected) << "text '" << tc.text << "'";
  }
}

TEST(SplitString, AppendsWithoutEmptyingTheList) {
  Tokens out{"x"};
  split_string("a,b", ",", out);
  EXPECT_EQ(out, (Tokens{"x", "a", "b"}));
}

TEST(Rtrim, RemovesOnlyTrailingCharactersOfTheSet) {
  struct Case {
    std::string text, set, expected;
  };
  // The \xff row covers bytes that are negative where char is signed; they must be converted to
  // unsigned before they index a table.
  const Case cases[] = {
      {"nqn.2021-01.com.x  ", " ", "nqn.2021-01.com.x"},
      {"a b  ", " ", "a b"},
      {"   ", " ", ""},
      {"", " ", ""},
      {"abc\t", " ", "abc\t"},
      {"xxyxy", "xy", ""},
      {"ab\xff\xff", "\xff", "ab"},
  };
  for (const auto& tc : cases) {
    std::string s = tc.text;
    rtrim(s, tc.set);
    EXPECT_EQ(s, tc.expected) << "text '" << tc.text << "'";
  }
}

TEST(Rtrim, WhitespaceVariantLeavesTheInputAlone) {
  const std::string in = "serial 42 \t \r\n";
  EXPECT_EQ(rtrim_whitespace(in), "serial 42");
  EXPECT_EQ(in, "serial 42 \t \r\n");
  EXPECT_EQ(rtrim_whitespace(" \r\n"), "");
  EXPECT_EQ(rtrim_whitespace("a\r\nb"), "a\r\nb");
}

TEST(Version, TextsPackAndPrint) {
  struct Case {
    const char* text;
    int64_t packed;
    const char* printed;
  };
  // Major and minor take 8 bits each, patch and build 16 each. So 1.2.5-85 is 1<<40 | 2<<32 |
  // 5<<16 | 0x55 = 0x10200050055. A build number in a text is capped at 65535, so 70000 becomes
  // 0xFFFF.
  const Case cases[] = {
      {"1.2.5-85.g1a2b3c.standard", 0x10200050055, "1.2.5-85"},
      {"1.2.5-85", 0x10200050055, "1.2.5-85"},
      {"0.0.0-0", 0, "0.0.0-0"},
      {"255.255.65535-65535", 0xFFFFFFFFFFFF, "255.255.65535-65535"},
      // The build is the digits after the last hyphen that a digit follows.
      {"1.2.5-rc1-7.x-y", 0x10200050007, "1.2.5-7"},
      {"1.2.5-70000.x", 0x1020005FFFF, "1.2.5-65535"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parse_version_text(tc.text), tc.packed) << tc.text;
    EXPECT_EQ(version_to_string(static_cast<uint64_t>(tc.packed)), tc.printed) << tc.text;
  }
  // These lack a build or patch number, start with a letter, or have no digit after the hyphen. A
  // packed version uses 48 bits and is never negative, so -1 cannot be mistaken for one.
  for (const char* bad : {"1.2.5", "1.2-5", "v1.2.5-85", "1.2.5-x", ""}) {
    EXPECT_EQ(parse_version_text(bad), -1) << bad;
  }
}

TEST(Version, PackedValuesCompareInVersionOrder) {
  EXPECT_LT(pack_version(1, 2, 5, 85), pack_version(1, 2, 6, 0));
  // The tightest case: 0x1FFFFFFFFFF is just one below 0x20000000000.
  EXPECT_LT(pack_version(1, 255, 65535, 65535), pack_version(2, 0, 0, 0));
  EXPECT_EQ(pack_version(1, 2, 5, 85), 0x10200050055u);
}

TEST(Version, RunningVersionIsTheBuildText) {
  int64_t packed = parse_running_version();
  ASSERT_GT(packed, 0);
  std::string text = kovex_version_string();
  // rfind with position 0 is a prefix test. The added dot keeps build 85 from matching a text with
  // build 850.
  EXPECT_EQ(text.rfind(version_to_string(static_cast<uint64_t>(packed)) + ".", 0), 0u) << text;
  EXPECT_STREQ(product_family_name(), "Tessavolt");
}

// Death tests match against the child's stderr, so the log must go there. Calling this inside the
// tested statement registers the logger name in the child only.
void log_to_stderr() { spdlog::set_default_logger(spdlog::stderr_logger_mt("bugcheck")); }

TEST(VersionDeathTest, OutOfRangePartEndsTheProcess) {
  struct Case {
    uint64_t major, minor, patch, build;
    const char* line;
  };
  const Case cases[] = {
      {256, 0, 0, 0, "BUGCHECK FAILED: kovex_version : 35"},
      {1, 256, 0, 0, "BUGCHECK FAILED: kovex_version : 36"},
      {1, 2, 65536, 0, "BUGCHECK FAILED: kovex_version : 37"},
      {1, 2, 5, 65536, "BUGCHECK FAILED: kovex_version : 38"},
  };
  for (const auto& tc : cases) {
    // The exit status keeps only its low 8 bits, so 999 arrives as 231.
    EXPECT_EXIT(
        {
          log_to_stderr();
          pack_version(tc.major, tc.minor, tc.patch, tc.build);
        },
        ::testing::ExitedWithCode(999 & 0xFF), tc.line);
  }
  // A text whose major number is too large ends the process the same way.
  EXPECT_EXIT(
      {
        log_to_stderr();
        parse_version_text("256.0.0-1");
      },
      ::testing::ExitedWithCode(999 & 0xFF), "kovex_version : 35");
}

}  // namespace
