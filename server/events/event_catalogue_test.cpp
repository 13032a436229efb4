/*
 * Checks the built-in catalogue against a hand-written table of types, and the parser, the
 * template expansion, the state mappings and the loader against small literal cases. The built-in
 * tests parse the compiled-in text through builtin(), then compare codes, severities and
 * placeholders with kTypes. The loader tests point the simulated platform at a temporary directory
 * and capture the log before loading, because both the chosen catalogue and the logged message are
 * part of what they verify.
 */
#include "server/events/event_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "platform/win/sim.h"
#include "server/events/events_test_util.h"

namespace {

using kovex::EventCatalogue;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If parsing
// fails the caller gets an empty catalogue and fails at its own size check or lookup.
EventCatalogue builtin() {
  EventCatalogue cat;
  std::string error;
  EXPECT_TRUE(kovex::parse_event_catalogue(kovex::builtin_event_catalogue(), cat, error)) << error;
  return cat;
}

// Collects the names found in a template. Being a set, the result ignores their order and repeats,
// so a template may use one key twice.
std::set<std::string> placeholders(const std::string& tmpl) {
  std::set<std::string> out;
  // The pattern asks for at least one character between the braces, so "${}" is skipped, just as
  // expand_event_message treats it as plain text.
  static const std::regex re(R"(\$\{([^}]+)\})");
  for (auto it = std::sregex_iterator(tmpl.begin(), tmpl.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

// `keys` is the exact set of placeholder names in the type's template. A type without placeholders
// has an empty set.
struct TypeRow {
  uint64_t code;
  const char* key;
  const char* severity;
  std::set<std::string> keys;
};

// Every type of the built-in catalogue with the keys its recorders supply.
const std::vector<TypeRow> kTypes = {
    {0, "tv.raid.legacy", "info", {}},
    {10000, "tv.raid.pd.state_unconfigured_bad", "warning", {"pd_id", "st_old"}},
    {10001, "tv.raid.pd.state_failed", "critical", {"pd_id", "st_old"}},
    {10002, "tv.raid.pd.state_offline", "warning", {"pd_id", "st_old"}},
    {10003, "tv.raid.pd.state_missing", "critical", {"pd_id", "st_old"}},
    {10004, "tv.raid.pd.state_online", "info", {"pd_id", "st_old"}},
    {10005, "tv.raid.pd.state_rebuild", "info", {"pd_id", "st_old"}},
    {10006, "tv.raid.pd.state_unconfigured_good", "info", {"pd_id", "st_old"}},
    {10007, "tv.raid.pd.created", "info", {"pd_id"}},
    {10008, "tv.raid.pd.deleted", "info", {"pd_id"}},
    {10009, "tv.raid.pd.hot_plugged", "info", {"pd_id"}},
    {10010, "tv.raid.pd.hot_removed", "warning", {"pd_id"}},
    {10011, "tv.raid.pd.smart_temperature_warning", "warning", {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
    {10012, "tv.raid.pd.smart_temperature_critical", "critical", {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
    {10013, "tv.raid.pd.smart_falls_below_spare_threshold", "critical", {"avail_spare", "pd_id", "spare_thresh", "error_code"}},
    {10014, "tv.raid.pd.smart_degraded", "critical", {"pd_id", "error_code"}},
    {10015, "tv.raid.pd.smart_read_only", "critical", {"pd_id", "error_code"}},
    {10016, "tv.raid.pd.smart_backup_device_failed", "critical", {"pd_id", "error_code"}},
    {10017, "tv.raid.pd.smart_persistent_memory_region_read_only", "critical", {"pd_id", "error_code"}},
    {10018, "tv.raid.pd.smart_wearout_warning", "warning", {"pd_id", "wearout", "threshold_wearout"}},
    {10019, "tv.raid.pd.smart_wearout_critical", "critical", {"pd_id", "wearout", "threshold_wearout"}},
    {20000, "tv.raid.dg.state_failed", "fatal", {"dg_id", "st_old"}},
    {20001, "tv.raid.dg.state_offline", "critical", {"dg_id", "st_old"}},
    {20002, "tv.raid.dg.state_degraded", "critical", {"dg_id", "st_old"}},
    {20003, "tv.raid.dg.state_rescue", "warning", {"dg_id", "st_old"}},
    {20004, "tv.raid.dg.state_partially_degraded", "warning", {"dg_id", "st_old"}},
    {20005, "tv.raid.dg.state_optimal", "info", {"dg_id", "st_old"}},
    {20006, "tv.raid.dg.state_recovery", "info", {"dg_id", "st_old"}},
    {20007, "tv.raid.dg.state_init", "info", {"dg_id", "st_old"}},
    {20008, "tv.raid.dg.state_resync", "info", {"dg_id", "st_old"}},
    {20009, "tv.raid.dg.created", "info", {"dg_id"}},
    {20010, "tv.raid.dg.deleted", "info", {"dg_id"}},
    {20011, "tv.raid.dg.cc_aborted_manually", "info", {"dg_id"}},
    {20012, "tv.raid.dg.cc_aborted_dg_deletion", "info", {"dg_id"}},
    {20013, "tv.raid.dg.cc_aborted_cx_migration", "info", {"dg_id", "cx_old", "cx_new"}},
    {20014, "tv.raid.dg.cc_aborted_dg_inactive", "info", {"dg_id", "dg_st"}},
    {20015, "tv.raid.dg.cc_completed_manual", "info", {"dg_id"}},
    {20016, "tv.raid.dg.cc_completed_scheduled", "info", {"dg_id"}},
    {20017, "tv.raid.dg.cc_started_manual", "info", {"dg_id"}},
    {20018, "tv.raid.dg.cc_started_scheduled", "info", {"dg_id"}},
    {20019, "tv.raid.dg.cc_inconsist_fixed", "info", {"dg_id", "dg_inters"}},
    {20020, "tv.raid.dg.cc_inconsist_found", "critical", {"dg_id", "dg_inters"}},
    {20021, "tv.raid.dg.cc_aborted_stop_on_error", "critical", {"dg_id"}},
    {20022, "tv.raid.dg.cc_aborted_inconsist", "critical", {"dg_id"}},
    {20023, "tv.raid.dg.jr_started", "info", {"dg_id"}},
    {20024, "tv.raid.dg.jr_done", "info", {"dg_id", "replaynr"}},
    {20025, "tv.raid.dg.jr_waited", "critical", {"dg_id", "pd_ids"}},
    {20026, "tv.raid.dg.jr_corrupted", "critical", {"dg_id"}},
    {20027, "tv.raid.dg.1_2_x_cc_start", "info", {"dg_id"}},
    {20028, "tv.raid.dg.1_2_x_inconsist_fixed", "info", {"dg_id", "dg_offset"}},
    {20029, "tv.raid.dg.1_2_x_inconsist_found", "critical", {"dg_id", "dg_offset"}},
    {20030, "tv.raid.dg.1_2_x_cc_completed", "info", {"dg_id"}},
    {20035, "tv.raid.dg.set_readonly", "info", {"dg_id"}},
    {20036, "tv.raid.dg.unset_readonly", "info", {"dg_id"}},
    {30000, "tv.raid.vd.inconsist_fixed", "info", {"vd_id", "dg_id", "vd_offsets"}},
    {30001, "tv.raid.vd.inconsist_found", "critical", {"vd_id", "dg_id", "vd_offsets"}},
    {30002, "tv.raid.vd.created", "info", {"vd_id", "dg_id"}},
    {30003, "tv.raid.vd.deleted", "info", {"vd_id", "dg_id"}},
    {30004, "tv.raid.vd.stripe_cache_deleted", "info", {"vd_id", "dg_id"}},
    {30005, "tv.raid.vd.stripe_cache_created", "info", {"vd_id", "dg_id"}},
    {30006, "tv.raid.vd.1_2_x_inconsist_fixed", "info", {"dg_id", "dg_offset", "vd_id", "vd_offset"}},
    {30007, "tv.raid.vd.1_2_x_inconsist_found", "critical", {"dg_id", "dg_offset", "vd_id", "vd_offset"}},
    {40001, "tv.raid.ctlr.temperature_over_gpu_max", "warning", {"ctlr_id", "curr_temp", "threshold_temp"}},
    {40002, "tv.raid.ctlr.temperature_over_mem_max", "warning", {"ctlr_id", "curr_temp", "threshold_temp"}},
    {40003, "tv.raid.ctlr.temperature_over_slowdown", "warning", {"ctlr_id", "curr_temp"}},
    {40004, "tv.raid.ctlr.temperature_over_shutdown", "critical", {"ctlr_id", "curr_temp"}},
    {40005, "tv.raid.ctlr.throttle_application_clock_setting", "warning", {"ctlr_id", "error_code"}},
    {40006, "tv.raid.ctlr.throttle_display_clock_setting", "warning", {"ctlr_id", "error_code"}},
    {40007, "tv.raid.ctlr.throttle_hw_power_brake_slowdown", "warning", {"ctlr_id", "error_code"}},
    {40008, "tv.raid.ctlr.throttle_hw_slowdown", "warning", {"ctlr_id", "error_code"}},
    {40009, "tv.raid.ctlr.throttle_hw_thermal_slowdown", "warning", {"ctlr_id", "curr_temp", "error_code"}},
    {40010, "tv.raid.ctlr.throttle_sw_power_brake_slowdown", "warning", {"ctlr_id", "error_code"}},
    {40011, "tv.raid.ctlr.throttle_sw_thermal_slowdown", "warning", {"ctlr_id", "curr_temp", "error_code"}},
    {40012, "tv.raid.ctlr.throttle_sync_boost", "warning", {"ctlr_id", "error_code"}},
};

TEST(EventCatalogue, BuiltInHoldsEveryTypeWithItsKeys) {
  EventCatalogue cat = builtin();
  // Equal sizes of both tables also show that no two types share a code, since a repeated code
  // would overwrite an entry of by_code and leave it smaller than by_key.
  ASSERT_EQ(cat.by_code.size(), 74u);
  ASSERT_EQ(cat.by_key.size(), 74u);
  // Together with the lookup of every row below, this makes the comparison complete: a type added
  // to the catalogue but not to kTypes fails on the counts.
  ASSERT_EQ(kTypes.size(), 74u);
  for (const TypeRow& row : kTypes) {
    SCOPED_TRACE(row.key);
    // Fatal, because at() on the next line would throw for a missing key and end the test without
    // naming the cause.
    ASSERT_TRUE(cat.by_key.count(row.key));
    const kxapi::EventJsonEntity& e = cat.by_key.at(row.key);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.severity(), row.severity);
    // Built-in types have one message each, under version "0". A second version of a template
    // means changing this check and the version check below.
    ASSERT_EQ(e.messages_size(), 1);
    ASSERT_TRUE(e.messages().count("0"));
    const EventType& t = cat.by_code.at(row.code);
    EXPECT_EQ(t.version, 0u);
    // The expected number comes from the function the parser itself uses, so this only shows that
    // the row's word was applied. The numbers themselves are checked in SeverityWords.
    EXPECT_EQ(t.severity, parse_event_severity(row.severity));
    EXPECT_EQ(t.message, e.messages().at("0"));
    EXPECT_EQ(placeholders(t.message), row.keys);
  }
  // Code 0 has an empty template, so its recorded text is empty whatever keys are given.
  EXPECT_EQ(cat.by_code.at(0).message, "");
}

// The members the server does not read are there as the catalogue gives
// them: the once mark on the SMART types that report a condition once, and a
// description on two types.
TEST(EventCatalogue, BuiltInMembersTheServerDoesNotRead) {
  // Reads the raw JSON, because parse_event_catalogue keeps only code, severity and messages and
  // the other members are lost in its result.
  const nlohmann::json doc = nlohmann::json::parse(kovex::builtin_event_catalogue());
  std::set<uint64_t> once;
  size_t described = 0;
  for (const auto& [key, entry] : doc.items()) {
    SCOPED_TRACE(key);
    if (entry.contains("once_event")) {
      // A mark that is present must be true, so writing false instead of leaving the member out
      // fails here.
      EXPECT_EQ(entry.at("once_event"), true);
      once.insert(entry.at("code").get<uint64_t>());
    }
    if (entry.contains("description")) {
      ASSERT_TRUE(entry.at("description").is_string());
      EXPECT_FALSE(entry.at("description").get<std::string>().empty());
      ++described;
    }
  }
  // The whole set is compared, so a missing mark and an extra one both fail. The temperature types
  // 10011 and 10012 carry none.
  EXPECT_EQ(once, (std::set<uint64_t>{10013, 10014, 10015, 10016, 10017, 10018, 10019}));
  EXPECT_EQ(described, 2u);
}

// Pins the exact wording of a sample of templates. The table test compares placeholder names only
// and would not notice a changed sentence.
TEST(EventCatalogue, BuiltInTemplatesOfRecordedTypes) {
  EventCatalogue cat = builtin();
  const std::pair<uint64_t, const char*> cases[] = {
      {10000, "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
      {10006, "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."},
      {20004, "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},
      {10007, "Physical Drive ${pd_id} has been successfully created."},
      {10009, "Physical Drive ${pd_id} has been hot-plugged."},
      {10010, "Physical Drive ${pd_id} has been hot-removed."},
      {20010, "Drive Group ${dg_id} has been deleted."},
      {30002, "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
      {20014, "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."},
      {20021, "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."},
      {20029, "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
      {30007, "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {40001, "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."},
  };
  // The code is printed on failure, since the texts alone may not show which row is wrong.
  for (const auto& [code, text] : cases) EXPECT_EQ(cat.by_code.at(code).message, text) << code;
}

// An unknown word gives the same 10 as "info", so the rows with other capitals, with an empty text
// and with a shortened word show that matching is exact: a looser match would turn "WARNING" or
// "warn" into 20.
TEST(EventCatalogue, SeverityWords) {
  const std::pair<const char*, int32_t> cases[] = {
      {"info", 10}, {"warning", 20}, {"error", 30}, {"critical", 40}, {"fatal", 50},
      {"Info", 10}, {"WARNING", 10}, {"", 10}, {"warn", 10}};
  for (const auto& [word, number] : cases) EXPECT_EQ(parse_event_severity(word), number) << word;
}

TEST(EventCatalogue, Expansion) {
  const struct {
    const char* tmpl;
    EventKeys keys;
    const char* want;
  } cases[] = {
      {"DG${dg_id} CC has started.", {{"dg_id", "3"}}, "DG3 CC has started."},
      {"DG${dg_id} CC has started.", {}, "DG??? CC has started."},
      // A value is inserted literally, never expanded again.
      {"PD ${pd_id}", {{"pd_id", "${pd_id}"}}, "PD ${pd_id}"},
      {"a ${} b ${x}", {{"x", "1"}}, "a ${} b 1"},
      {"open ${pd_id and more", {{"pd_id", "1"}}, "open ${pd_id and more"},
      {"$pd_id {pd_id} $", {{"pd_id", "1"}}, "$pd_id {pd_id} $"},
      {"${a}${b}${a}", {{"a", "x"}, {"b", ""}}, "xx"},
      {"${a${b}", {{"a${b", "odd"}}, "odd"},
      {"", {{"a", "x"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_event_message(c.tmpl, c.keys), c.want) << c.tmpl;
}

TEST(EventCatalogue, StateCodes) {
  // Besides the named states the table holds 99, a number outside the named ones, which must give
  // -1 like the two states that record no event.
  const std::pair<int, int> pd[] = {
      {kxapi::PDS_UNKNOWN, -1}, {kxapi::PDS_ONLINE, 10004}, {kxapi::PDS_HOTSPARE, -1},
      {kxapi::PDS_FAILED, 10001}, {kxapi::PDS_OFFLINE, 10002}, {kxapi::PDS_REBUILD, 10005},
      {kxapi::PDS_MISSING, 10003}, {kxapi::PDS_UNCONFIGURED_GOOD, 10006},
      {kxapi::PDS_UNCONFIGURED_BAD, 10000}, {99, -1}};
  for (const auto& [state, code] : pd) EXPECT_EQ(pd_state_event_code(state), code) << state;
  // The same for drive groups, with 10 as the number that is no known state.
  const std::pair<int, int> dg[] = {
      {kxapi::DGS_UNKNOWN, -1}, {kxapi::DGS_OFFLINE, 20001}, {kxapi::DGS_OPTIMAL, 20005},
      {kxapi::DGS_DEGRADED, 20002}, {kxapi::DGS_PARTIALLY_DEGRADED, 20004},
      {kxapi::DGS_RECOVERY, 20006}, {kxapi::DGS_FAILED, 20000}, {kxapi::DGS_INIT, 20007},
      {kxapi::DGS_RESYNC, 20008}, {kxapi::DGS_RESCUE, 20003}, {10, -1}};
  for (const auto& [state, code] : dg) EXPECT_EQ(dg_state_event_code(state), code) << state;
  // Every code a state maps to names a catalogue type of the matching state.
  EventCatalogue cat = builtin();
  // The tables above compare numbers with numbers. These two lookups tie a sample of them to the
  // catalogue's keys, so a consistent renumbering of just one side is noticed.
  EXPECT_EQ(cat.by_key.at("tv.raid.pd.state_online").code(), 10004u);
  EXPECT_EQ(cat.by_key.at("tv.raid.dg.state_rescue").code(), 20003u);
}

TEST(EventCatalogue, MessageVersions) {
  EventCatalogue cat;
  std::string error;
  // The members once_event and description are included to show that a catalogue with members the
  // parser does not use is still accepted.
  ASSERT_TRUE(kovex::parse_event_catalogue(
      R"({"tv.raid.pd.x": {"code": 7, "severity": "error",
          "messages": {"0": "old ${pd_id}", "2": "new ${pd_id}"}, "once_event": true, "description": "d"}})",
      cat, error))
      << error;
  // Versions 0 and 2 leave a gap, which is allowed: the highest number present wins and its
  // template is the one recorded.
  EXPECT_EQ(cat.by_code.at(7).version, 2u);
  EXPECT_EQ(cat.by_code.at(7).message, "new ${pd_id}");
  EXPECT_EQ(cat.by_code.at(7).severity, 30);
  const auto& msgs = cat.by_key.at("tv.raid.pd.x").messages();
  // by_code keeps the newest template only, while the entity in by_key keeps every version.
  EXPECT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs.at("0"), "old ${pd_id}");
  EXPECT_EQ(msgs.at("2"), "new ${pd_id}");

  // Versions are canonical decimal in the entity: "00" is "0", "01" is "1".
  ASSERT_TRUE(kovex::parse_event_catalogue(
      R"({"k": {"code": 1, "severity": "info", "messages": {"00": "z", "1": "a"}},
          "l": {"code": 2, "severity": "odd", "messages": {"01": "b", "2": "c"}}})",
      cat, error))
      << error;
  // "k" has "00" and "1". The first is stored under "0", and the highest version, 1, is spelled
  // exactly "1", so its template is found.
  EXPECT_EQ(cat.by_key.at("k").messages().at("0"), "z");
  EXPECT_EQ(cat.by_code.at(1).message, "a");
  EXPECT_EQ(cat.by_key.at("l").messages().at("1"), "b");
  // "l" spells version 1 as "01", which is harmless because the highest version is 2 and is
  // spelled "2". The same spelling as the highest version is refused in the malformed cases.
  EXPECT_EQ(cat.by_code.at(2).version, 2u);
  EXPECT_EQ(cat.by_code.at(2).message, "c");
  // An unknown severity word does not reject the entry: recording uses 10, while the entity keeps
  // the word as written.
  EXPECT_EQ(cat.by_code.at(2).severity, 10);
  EXPECT_EQ(cat.by_key.at("l").severity(), "odd");
}

TEST(EventCatalogue, RejectsMalformedCatalogues) {
  // Each text breaks one rule: a document that is not an object, a missing, empty or wrongly typed
  // member, a version that is not plain digits, or broken syntax. 99999999999999999999 has only
  // digits but exceeds the 64-bit maximum of 18446744073709551615. "01" alone fails because the
  // template is looked up under "1".
  const char* bad[] = {
      "",
      "[1, 2]",
      "{\"k\": 5}",
      R"({"k": {"code": 1, "severity": "info", "messages": {"01": "only leading zero"}}})",
      R"({"k": {"code": 1, "severity": "info", "messages": {}}})",
      R"({"k": {"code": 1, "severity": "info"}})",
      R"({"k": {"severity": "info", "messages": {"0": ""}}})",
      R"({"k": {"code": "1", "severity": "info", "messages": {"0": ""}}})",
      R"({"k": {"code": 1.5, "severity": "info", "messages": {"0": ""}}})",
      R"({"k": {"code": -1, "severity": "info", "messages": {"0": ""}}})",
      R"({"k": {"code": 1, "severity": 10, "messages": {"0": ""}}})",
      R"({"k": {"code": 1, "severity": "info", "messages": {"v1": ""}}})",
      R"({"k": {"code": 1, "severity": "info", "messages": {"-1": ""}}})",
      R"({"k": {"code": 1, "severity": "info", "messages": {"0": 5}}})",
      R"({"k": {"code": 1, "severity": "info", "messages": {"99999999999999999999": ""}}})",
      "{\"k\": {\"code\": 1, \"severity\": \"info\", \"messages\": {\"0\": \"\"}} // comment\n}",
      R"({"k": {"code": 1, "severity": "info", "messages": {"0": ""}})",
  };
  for (const char* text : bad) {
    EventCatalogue cat;
    // A marker entry put in before parsing. If it is still the only one afterwards, the failed
    // parse neither cleared the output nor added to it.
    cat.by_code[42] = EventType{};
    std::string error;
    EXPECT_FALSE(kovex::parse_event_catalogue(text, cat, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(cat.by_code.size(), 1u) << "output changed for " << text;
  }
}

TEST(EventCatalogue, LoadPrefersReplacementFile) {
  kovex::test::TempDir dir;
  // The simulated platform resolves paths under this root, so it has to be set before the first
  // load.
  kxsim::set_root(dir.str());  // read through the platform
  // Created before the load so that the message written during it is captured.
  kovex::test::LogCapture log;
  EventCatalogue cat;
  // No file: the built-in catalogue, with a note.
  ASSERT_TRUE(kovex::load_event_catalogue(dir.path("missing.json"), cat));
  // 74 is the size of the built-in catalogue, which tells it apart from the one-entry files used
  // below.
  EXPECT_EQ(cat.by_code.size(), 74u);
  EXPECT_TRUE(log.has(spdlog::level::info, "No L10N file found, using built-in EN-US"));

  const std::string file = dir.path("en-us.json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the loader reads it.
  std::ofstream(file) << R"({"tv.raid.only": {"code": 5, "severity": "fatal", "messages": {"3": "t"}}})";
  ASSERT_TRUE(kovex::load_event_catalogue(file, cat));
  // `cat` still held the 74 built-in types before this load. A size of 1 shows that the file
  // replaces the catalogue as a whole and is not merged into it.
  ASSERT_EQ(cat.by_code.size(), 1u);
  EXPECT_EQ(cat.by_code.at(5).severity, 50);
  EXPECT_EQ(cat.by_code.at(5).version, 3u);

  // A path as the platform names it.
  std::filesystem::create_directories(dir.path("Program Files/l10n"));
  std::ofstream(dir.path("Program Files/l10n/x.json"))
      << R"({"tv.raid.other": {"code": 6, "severity": "info", "messages": {"0": "u"}}})";
  // The drive letter and backslashes lead to the file just written under the root, which works
  // only if the loader reads through the platform layer. Opening the text as a host path would
  // miss the file and give the 74 built-in types.
  ASSERT_TRUE(kovex::load_event_catalogue("C:\\Program Files\\l10n\\x.json", cat));
  ASSERT_EQ(cat.by_code.size(), 1u);
  // Code 6 exists only in this second file, so finding it rules out a result left over from the
  // load before.
  EXPECT_TRUE(cat.by_code.count(6));
}

TEST(EventCatalogue, BrokenReplacementFallsBackToBuiltIn) {
  kovex::test::TempDir dir;
  kxsim::set_root(dir.str());
  kovex::test::LogCapture log;
  const std::string file = dir.path("en-us.json");
  // The text stops in the middle of an object. The file can be read but not parsed, which takes
  // the loader down another branch than a missing file does.
  std::ofstream(file) << R"({"tv.raid.pd.created": {"code": 10007, "severity": "info", )";
  EventCatalogue cat;
  // Loading still succeeds, because it fails only when the built-in text cannot be parsed either.
  ASSERT_TRUE(kovex::load_event_catalogue(file, cat));
  EXPECT_EQ(cat.by_code.size(), 74u);
  // The expected text stops after the colon, because what follows is the JSON library's own
  // wording. The error level sets this case apart from a missing file, which is only noted as
  // information.
  EXPECT_TRUE(log.has(spdlog::level::err, "Parsing L10N json file failed: "));
}

}  // namespace
