/*
 * Pins the exact text that users and scripts see: result lines, JSON envelopes, sizes, drive and
 * group states, and tables. The report tests build a small command tree and capture both streams
 * in string streams. The others call the formatting functions directly on chosen values, many of
 * them at the edge where a rule changes.
 */
#include "ctl/kxoutput/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ctl/cli/command.h"
#include "ctl/cli/context.h"
#include "ctl/kxoutput/size.h"
#include "ctl/kxoutput/state.h"
#include "ctl/kxoutput/table.h"

namespace kovexctl {
namespace {

// The root owns the commands; the raw pointers stay valid as long as the tree lives.
struct Tree {
  std::unique_ptr<Command> root = NewCommand("kovexctl", {}, "kovexctl", "");
  Command* create;
  Command* pd;
  Command* cc;
  Command* version;
  Tree() {
    create = root->add(NewCommand("create", {}, "create", ""));
    pd = create->add(NewCommand("physical_drive", {}, "physical_drive", ""));
    // The third argument differs from the name here, so the expected "consistency check" shows
    // that the line uses the name.
    cc = create->add(NewCommand("consistency_check", {}, "x", ""));
    version = root->add(NewCommand("version", {}, "version", ""));
  }
};

TEST(ResultLines, NamesAndOutcomes) {
  Tree t;
  EXPECT_EQ(ResultLine(*t.pd, std::nullopt, ""), "Create physical drive successfully.\n");
  EXPECT_EQ(ResultLine(*t.version, std::nullopt, ""), "Kovexctl version successfully.\n");
  EXPECT_EQ(ResultLine(*t.cc, StatusErr(9, "no <b> & co"), "DG0/VD1"),
            "Create consistency check DG0/VD1 failed: no <b> & co\n");
  // An empty message still leaves the space after the colon.
  EXPECT_EQ(ResultLine(*t.pd, PlainErr(""), ""), "Create physical drive failed: \n");
  auto four = NewCommand("a_b_c_d_e", {}, "", "");
  t.create->add(std::move(four));
  EXPECT_EQ(ResultComponentType(*t.create->children.back()), "a b c d_e");
  auto ic = NewCommand("icreate", {}, "", "");
  Command* icp = t.root->add(std::move(ic))->add(NewCommand("virtual_drive", {}, "", ""));
  EXPECT_EQ(ResultCommandText(*icp), "Icreate");
  // The root has no parent to name, so the text is empty.
  EXPECT_EQ(ResultCommandText(*t.root), "");
}

TEST(ResultLines, EnvelopeForFailuresAndEscapes) {
  Tree t;
  std::ostringstream out, err;
  Io io;
  io.out = &out;
  io.err = &err;
  Ctx ctx(io, Settings{}, {"kovexctl"});
  ctx.format = "json";
  // No result is passed, so the envelope must show null; the message is escaped there but stays
  // plain in the result line.
  OutputCommandResult(ctx, *t.pd, StatusErr(3, "a <b> & c"));
  EXPECT_EQ(err.str(), "Create physical drive failed: a <b> & c\n");
  EXPECT_EQ(out.str(),
            "{\n    \"ErrorCode\": 3,\n    \"ErrorMessage\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "    \"Result\": null\n}\n");
  // Emptied so that the next comparison sees the second envelope alone.
  out.str("");
  // An empty array is a result and prints as [], unlike the null of a missing one.
  Json r = Json::array();
  bool printed = false;
  OutputCommandResult(ctx, *t.pd, std::nullopt, &r, [&] { printed = true; });
  EXPECT_FALSE(printed);  // JSON replaces the printer
  EXPECT_EQ(out.str(), "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");
  ctx.format = "default";
  out.str("");
  OutputCommandResult(ctx, *t.pd, std::nullopt, &r, [&] { printed = true; });
  EXPECT_TRUE(printed);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(EnvelopeJson(Json("x\xE2\x80\xA8y")), "\"x\\u2028y\"");
}

TEST(Sizes, DecimalAndBinary) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},         {9, "9 B"},          {10, "10 B"},
               {999, "999 B"},     {1000, "1.0 kB"},    {1500, "1.5 kB"},
               {9960, "10 kB"},    {999999, "1000 kB"}, {123456789, "123 MB"},
               {1000000, "1.0 MB"}, {1000000000000ULL, "1.0 TB"},
               {18446744073709551615ULL, "18 EB"}};
  // 9960 is 9.96 kB, rounds to 10.0 and so loses its decimal. 999999 rounds to 1000 but keeps kB,
  // since the unit is chosen before rounding. 123456789 gives 123.5, then the decimal is cut.
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(SizeTextIEC(1536), "1.5 KiB");
  EXPECT_EQ(SizeTextIEC(10737418240ULL), "10 GiB");
  // The byte count is added from 1000 up, so 999 stays bare.
  EXPECT_EQ(SizeTextWithBytes(999), "999 B");
  EXPECT_EQ(SizeTextWithBytes(1500), "1.5 kB (1500 B)");
}

TEST(States, DrivesAndGroups) {
  EXPECT_EQ(TransformState("PDS_UNCONFIGURED_GOOD"), "UNCONFIGURED_GOOD");
  EXPECT_EQ(DGModeName(kxapi::DGM_RAID5), "RAID5");
  // 77 is no declared state, so the number itself is the text.
  EXPECT_EQ(DGStateName(77), "77");

  kxapi::PhysicalDriveAbstract pd;
  pd.set_state(kxapi::PDS_REBUILD);
  // 150 of 400 is the 37.50% expected for each group state below.
  pd.set_rebuild_cur_pos(150);
  pd.set_rebuild_end_pos(400);
  pd.set_dg_id(1);
  pd.set_rebuilding_dg_id(1);
  struct Case {
    kxapi::DriveGroupState dg;
    const char* status;
  } cases[] = {{kxapi::DGS_RECOVERY, "in-progress"}, {kxapi::DGS_FAILED, "failed"},
               {kxapi::DGS_RESCUE, "failed"},        {kxapi::DGS_RESYNC, "pending"},
               {kxapi::DGS_DEGRADED, "in-progress"}};
  for (const auto& c : cases) {
    pd.set_dg_state(c.dg);
    const StateTexts s = GetPDAState(pd);
    EXPECT_EQ(s.state, "REBUILD");
    EXPECT_EQ(s.progress, "37.50%");
    EXPECT_EQ(s.status, c.status);
  }
  pd.set_dg_state(kxapi::DGS_RECOVERY);
  // The drive's group is 1 but group 2 is rebuilding, so recovery waits.
  pd.set_rebuilding_dg_id(2);
  EXPECT_EQ(GetPDAState(pd).status, "pending");
  pd.set_rebuild_cur_pos(0);
  EXPECT_EQ(GetPDAState(pd).progress, "0.00%");
  // Now 0 / 0, which prints as NaN instead of failing.
  pd.set_rebuild_end_pos(0);
  EXPECT_EQ(GetPDAState(pd).progress, "NaN%");
  // Only a rebuilding drive shows progress; the positions still set are ignored.
  pd.set_state(kxapi::PDS_ONLINE);
  EXPECT_EQ(GetPDAState(pd).progress, "");

  kxapi::DriveGroupAbstract dg;
  dg.set_state(kxapi::DGS_OPTIMAL);
  dg.set_cc_running(true);
  // Both flags share one pair of brackets, in the order cc, then !.
  dg.set_cc_error(true);
  StateTexts s = GetDGAState(dg);
  EXPECT_EQ(s.state, "OPTIMAL(cc!)");
  EXPECT_EQ(s.progress, "");
  EXPECT_EQ(s.status, "");
  dg.set_cc_running(false);
  dg.set_state(kxapi::DGS_DEGRADED);
  EXPECT_EQ(GetDGAState(dg).state, "DEGRADED(!)");
  dg.set_cc_error(false);
  dg.set_state(kxapi::DGS_INIT);
  dg.set_sync_cur_pos(12);
  dg.set_sync_end_pos(100);
  dg.set_dg_id(0);
  dg.set_rebuilding_dg_id(0);
  s = GetDGAState(dg);
  EXPECT_EQ(s.progress, "12.00%");
  EXPECT_EQ(s.status, "in-progress");
  dg.set_state(kxapi::DGS_RECOVERY);
  // Group 0 no longer matches the rebuilding ID. Recovery shows no progress although the sync
  // positions are still 12 and 100.
  dg.set_rebuilding_dg_id(-1);
  s = GetDGAState(dg);
  EXPECT_EQ(s.progress, "");
  EXPECT_EQ(s.status, "pending");
}

TEST(Tables, LayoutCountAndWrapping) {
  const std::vector<TableColumn> cols = {{"PD ID", true}, {"Model"}, {"nqn_wwid"}};
  std::vector<TableRow> rows = {{"0", "A", "x"}, {"10", "Bb", "y"}};
  // Headings turn to upper case with underscores as spaces, and the column marked true is aligned
  // right. Two rows bring no count; four rows add "(4)" to the first heading.
  EXPECT_EQ(RenderTable(cols, rows, 0),
            "┌───────┬───────┬──────────┐\n"
            "│ PD ID │ MODEL │ NQN WWID │\n"
            "├───────┼───────┼──────────┤\n"
            "│     0 │ A     │ x        │\n"
            "│    10 │ Bb    │ y        │\n"
            "└───────┴───────┴──────────┘\n");
  rows.push_back({"2", "C", "z"});
  rows.push_back({"3", "D", "w"});
  EXPECT_NE(RenderTable(cols, rows, 0).find("│ PD ID (4) │"), std::string::npos);
  // "one two" is exactly seven wide and still fits on one line.
  EXPECT_EQ(WrapCell("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  // A word longer than the width is kept whole, not split.
  EXPECT_EQ(WrapCell("averyveryverylongword x", 5),
            (std::vector<std::string>{"averyveryverylongword", "x"}));
  EXPECT_EQ(WrapCell("short", 0), (std::vector<std::string>{"short"}));
  // The degree sign takes two bytes but one column.
  EXPECT_EQ(TextWidth("20°C"), 4u);
}

}  // namespace
}  // namespace kovexctl
