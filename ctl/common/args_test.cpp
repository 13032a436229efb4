#include "ctl/common/args.h"

#include <gtest/gtest.h>

#include "ctl/common/dates.h"
#include "ctl/common/sizeparse.h"

namespace kovexctl {
namespace {

using U = std::vector<uint32_t>;
using I = std::vector<int32_t>;

TEST(RangedIds, SignedListsKeepFirstPlaceAndReportTheBadText) {
  struct Case {
    std::vector<std::string> in;
    int64_t max;
    bool ok;
    I ids;
    std::string error;
  } cases[] = {
      {{"0-3", "2"}, 3, true, {0, 1, 2, 3}, ""},
      {{"3-1"}, 3, true, {}, ""},
      {{"1a"}, 3, false, {}, "1a"},
      {{"abc"}, 3, false, {}, "abc"},
      {{"-1"}, 3, true, {-1}, ""},
      {{"+2", "2"}, 3, true, {2}, ""},
      {{"5"}, 3, true, {5}, ""},  // a single ID past the limit may be an MD group
      {{"99999999999"}, 3, false, {}, "99999999999"},
      // A range never expands past the IDs that can exist.
      {{"0-2147483647"}, 3, false, {}, "Invalid ID range: Min=0, Max=3, Input=0-2147483647"},
      {{"0-5"}, 5, true, {0, 1, 2, 3, 4, 5}, ""},
      {{"2-9"}, 7, false, {}, "Invalid ID range: Min=0, Max=7, Input=2-9"},
  };
  for (const auto& c : cases) {
    auto r = ParseRangedStr2Int32(c.in, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.in[0];
    if (c.ok) {
      EXPECT_EQ(*r, c.ids) << c.in[0];
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RangedIds, UnsignedListsFindARangeInsideTheText) {
  EXPECT_EQ(*ParseRangedStr2Uint32({"x1-2"}, 7), (U{1, 2}));
  EXPECT_EQ(ParseRangedStr2Uint32({"1-2-3"}, 7).error(), "1-2-3");
  EXPECT_EQ(ParseRangedStr2Uint32({"-1"}, 7).error(), "-1");
  EXPECT_EQ(*ParseRangedStr2Uint32({"5", "1", "5"}, 7), (U{5, 1}));
  EXPECT_EQ(ParseRangedStr2Uint32({"0-4294967295"}, 7).error(),
            "Invalid ID range: Min=0, Max=7, Input=0-4294967295");
}

TEST(RangedIds, ExpandWithinBounds) {
  EXPECT_EQ(*ExpandRangeIdList("0-2,2", 0, 31), (U{0, 1, 2, 2}));
  EXPECT_EQ(*ExpandRangeIdListArgs({"0-2", "2"}, 0, 31), (U{0, 1, 2}));
  EXPECT_EQ(ExpandRangeId("5-40", 0, 31).error(), "Invalid ID range: Min=0, Max=31, Input=5-40");
  EXPECT_EQ(ExpandRangeId("40", 0, 31).error(), "Out of range: Min=0, Max=31, Input=40");
  EXPECT_EQ(ExpandRangeId("-1", 0, 31).error(), "Out of range: Min=0, Max=31, Input=-1");
  // A number past 32 bits does not wrap into the range.
  EXPECT_EQ(ExpandRangeId("4294967296", 0, 31).error(),
            "Out of range: Min=0, Max=31, Input=4294967296");
  EXPECT_EQ(ExpandRangeIdList("1,,2", 0, 31).error(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ExpandRangeId("x", 0, 31).error(), "parsing \"x\": invalid syntax");
}

TEST(RangedIds, ExpandRangeArgOnlyForAPrefixFollowedByAnIdList) {
  const std::vector<std::string> p = {"/dev/nvme"};
  EXPECT_EQ(*ExpandRangeArg(p, "/dev/nvme1,3-4", 0, 127),
            (std::vector<std::string>{"/dev/nvme1", "/dev/nvme3", "/dev/nvme4"}));
  EXPECT_EQ(*ExpandRangeArg(p, "/dev/nvme0n1", 0, 127), (std::vector<std::string>{"/dev/nvme0n1"}));
  EXPECT_EQ(*ExpandRangeArg(p, "nqn.x", 0, 127), (std::vector<std::string>{"nqn.x"}));
  EXPECT_EQ(ExpandRangeArg(p, "/dev/nvme128", 0, 127).error(),
            "Out of range: Min=0, Max=127, Input=128");
}

TEST(ArgumentChecks, PrefixesCountsAndGuids) {
  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/nvme"}, {"nqn.a", "/dev/xyz"}),
            "Invalid prefix: /dev/xyz (Expects: [nqn. /dev/nvme])");
  EXPECT_EQ(CheckValidPrefix({"nqn."}, {"NQN.a"}), "Invalid prefix: NQN.a (Expects: [nqn.])");
  EXPECT_EQ(CheckValidPrefix({"nqn."}, {"nqn.a"}), "");
  EXPECT_EQ(MinArgs({}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(ExactArgs({"a"}, 2), "Requires exactly 2 argument(s)");
  EXPECT_EQ(NoArgs({"a"}), "Requires no argument");
  EXPECT_TRUE(IsValidGUID("t10.x"));
  EXPECT_FALSE(IsValidGUID("eui.x"));
}

TEST(AttributeTables, ValuesHelpAndCompletion) {
  EXPECT_TRUE(IsValidVal("1-2", "0...3"));
  EXPECT_FALSE(IsValidVal("1-5", "0...3"));
  EXPECT_FALSE(IsValidVal("1, 2", "0...3"));
  EXPECT_TRUE(IsValidVal("4", "4"));

  AttrTable t = {{"hotspare", {"none", "global", "<DG_ID>"}}, {"locating", {"start", "stop"}}};
  EXPECT_EQ(CheckValidAttr(t, {"locating", "go"}),
            "Invalid locating value: go (Expects: [start stop])");
  EXPECT_EQ(CheckValidAttr(t, {"colour", "x"}), "Unknown attribute: colour (Expects: [hotspare locating])");
  EXPECT_EQ(CheckValidAttr(t, {"locating", "stop"}), "");
  EXPECT_EQ(GenerateValidAttrStr({{"locating", {"start", "stop"}}}),
            "\n<Attribute> <Value>:\n  locating: start\n            stop\n");

  ReplaceExistIDs(t, {"0", "1"}, {});
  EXPECT_EQ(t["hotspare"], (std::vector<std::string>{"none", "global", "0", "1"}));

  auto c = CompleteValidAttr(t, {}, "lo");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"locating"}));
  EXPECT_EQ(c.directive, kCompNoFile);
  c = CompleteValidAttr(t, {"locating"}, "st");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(c.directive, kCompNoSpace);
  c = CompleteValidAttr(t, {"locating", "start"}, "");
  EXPECT_TRUE(c.candidates.empty());

  EXPECT_EQ(RemoveExistArgs({"0", "1", "2"}, {"0"}), (std::vector<std::string>{"2", "1"}));
  c = CompleteRemaining({"0", "1"}, {"0"}, "");
  EXPECT_EQ(c.directive, kCompNoSpace);
  c = CompleteRemaining({"0", "1", "2"}, {}, "1");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"1"}));
  EXPECT_EQ(c.directive, kCompNoFile);
}

TEST(SizeTexts, DecimalAndBinaryUnits) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t bytes;
    std::string error;
  } cases[] = {
      {"10G", true, 10000000000ULL, ""},
      {"10 GB", true, 10000000000ULL, ""},
      {"10gb", true, 10000000000ULL, ""},
      {"1.5T", true, 1500000000000ULL, ""},
      {"100MiB", true, 104857600ULL, ""},
      {"100MB", true, 100000000ULL, ""},
      {"1,000", true, 1000, ""},
      {"0", true, 0, ""},
      {"0.5k", true, 500, ""},
      {"16EiB", false, 0, "too large: 16EiB"},
      {"1e3", false, 0, "unhandled size name: e3"},
      {"x", false, 0, "parsing \"\": invalid syntax"},
      {"1.2.3", false, 0, "parsing \"1.2.3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseSizeText(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes) << c.in;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

TEST(Dates, OnlyCalendarDatesAndExactShape) {
  EXPECT_EQ(*ParseUTCDateTime("2024-03-05 06:07:09"), 1709618829);
  EXPECT_EQ(*ParseUTCDateTime("2024-02-29 00:00:00"), 1709164800);
  for (const char* bad : {"2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-00-10 00:00:00",
                          "2024-04-31 00:00:00", "2024-01-01", "2024-01-01 24:00:00",
                          "2024-01-01 00:00:00.5", "2024-1-01 00:00:00", "2024-01-01T00:00:00"}) {
    EXPECT_FALSE(ParseUTCDateTime(bad).ok()) << bad;
  }
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
  EXPECT_FALSE(IsValidDate(1900, 2, 29));
  EXPECT_FALSE(IsValidDate(2022, 13, 1));
  EXPECT_FALSE(IsValidDate(2022, 5, 0));
}

TEST(Dates, LocalTexts) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(TimeToString(0), "");
  EXPECT_EQ(TimeToString(1709618829), "2024-03-05 06:07:09 +0000 UTC");
  EXPECT_EQ(LocalTimeText(0), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(OneYearBefore(1709618829), 1709618829 - 366 * 86400);  // across 29 February
}

}  // namespace
}  // namespace kovexctl
