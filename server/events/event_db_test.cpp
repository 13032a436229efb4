#include "server/events/event_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/win/sim.h"
#include "server/events/events_test_util.h"

namespace {

using kovex::test::LogCapture;
using kovex::test::RawDb;
using kovex::test::ScopedClock;
using kovex::test::TempDir;

constexpr uint64_t kAll = UINT64_MAX;

class EventDBTest : public ::testing::Test {
 protected:
  std::shared_ptr<KovexEventDB> open_db() { return KovexEventDB::open(db_path(), catalogue_path()); }
  std::string db_path() const { return dir.path("event.db"); }
  std::string catalogue_path() const { return dir.path("en-us.json"); }

  std::vector<EventRecord> list(uint64_t start = 0, uint64_t end = kAll, int32_t severity = 0) {
    std::vector<EventRecord> out;
    EXPECT_EQ(db->list_events(start, end, severity, out), 0);
    return out;
  }
  static std::vector<uint64_t> ids(const std::vector<EventRecord>& records) {
    std::vector<uint64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
  // Rows written straight into the table in one transaction (fast set-up).
  void insert_rows(int n, int64_t first_epoch, int severity = 10) {
    RawDb raw(db_path());
    raw.exec("BEGIN");
    for (int i = 0; i < n; ++i)
      raw.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
               "VALUES (" + std::to_string(first_epoch + i) + ", " + std::to_string(severity) +
               ", 0, 10009, '{\"pd_id\":\"" + std::to_string(i) + "\"}')");
    raw.exec("COMMIT");
  }

  TempDir dir;
  LogCapture log;
  ScopedClock clock{1700000000};
  std::shared_ptr<KovexEventDB> db;
  void SetUp() override {
    kxsim::set_root(dir.str());  // the catalogue is read through the platform
    db = open_db();
    ASSERT_TRUE(db);
  }
};

TEST_F(EventDBTest, RecordedEventListsBackWithItsMessage) {
  ASSERT_EQ(db->add_event(10009, {{"pd_id", "3"}}), 0);
  EXPECT_TRUE(log.has(spdlog::level::info, "Physical Drive 3 has been hot-plugged."));

  auto events = list();
  ASSERT_EQ(events.size(), 1u);
  const EventRecord& e = events[0];
  EXPECT_EQ(e.id, 1u);
  EXPECT_EQ(e.epoch, 1700000000u);
  EXPECT_EQ(e.severity, 10u);
  EXPECT_EQ(e.message_version, 0u);
  EXPECT_EQ(e.event_type, 10009);
  EXPECT_EQ(e.event_keys, (EventKeys{{"pd_id", "3"}}));
  // A reader renders the stored keys with the catalogue entry of the type.
  const auto& entity = db->catalogue_by_key().at("tv.raid.pd.hot_plugged");
  EXPECT_EQ(entity.code(), 10009u);
  EXPECT_EQ(expand_event_message(entity.messages().at(std::to_string(e.message_version)), e.event_keys),
            "Physical Drive 3 has been hot-plugged.");

  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT event_keys FROM events_v2"), R"({"pd_id":"3"})");
}

TEST_F(EventDBTest, KeysAreStoredSortedAndCompact) {
  ASSERT_EQ(db->add_event(30002, {{"vd_id", "1"}, {"dg_id", "0"}}), 0);
  EXPECT_TRUE(log.has(spdlog::level::info, "Virtual Drive 1 for Drive Group 0 has been created successfully."));
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT event_keys FROM events_v2"), R"({"dg_id":"0","vd_id":"1"})");
}

TEST_F(EventDBTest, LogsAtTheLevelOfTheTypesSeverity) {
  const std::pair<uint64_t, spdlog::level::level_enum> cases[] = {
      {10004, spdlog::level::info},  {10010, spdlog::level::warn}, {10001, spdlog::level::err},
      {20000, spdlog::level::err},   {0, spdlog::level::info}};
  for (const auto& [code, level] : cases) {
    LogCapture one;
    ASSERT_EQ(db->add_event(code, {{"pd_id", "1"}, {"dg_id", "2"}, {"st_old", "online"}}), 0);
    auto lines = one.lines();
    ASSERT_EQ(lines.size(), 1u) << code;
    EXPECT_EQ(lines[0].level, level) << code;
  }
  // Code 0, the legacy type, has the empty template.
  EXPECT_EQ(db->count_events(), 5);
}

TEST_F(EventDBTest, UnknownCodeIsRefusedAndNotStored) {
  EXPECT_EQ(db->add_event(99999, {{"pd_id", "1"}}), -2);
  EXPECT_TRUE(log.has(spdlog::level::err, "Event type 99999 not found. Event will NOT be logged."));
  // A state without an event (a hot spare) maps to -1 and is refused the same way.
  EXPECT_EQ(db->add_event(pd_state_event_code(kxapi::PDS_HOTSPARE), {{"pd_id", "1"}}), -2);
  EXPECT_TRUE(log.has(spdlog::level::err, "Event type -1 not found. Event will NOT be logged."));
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDBTest, SeverityAndTimeFilters) {
  // ids 1..5: (epoch, code) with severities info, warning, critical, fatal, info.
  const std::pair<int64_t, uint64_t> rows[] = {
      {100, 10004}, {200, 10010}, {300, 10001}, {300, 20000}, {400, 10009}};
  for (const auto& [epoch, code] : rows) {
    clock.set(epoch);
    ASSERT_EQ(db->add_event(code, {{"pd_id", "0"}, {"dg_id", "0"}, {"st_old", "x"}}), 0);
  }
  const struct {
    uint64_t start, end;
    int32_t severity;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, kAll, 0, {1, 2, 3, 4, 5}},
      {0, kAll, 10, {1, 2, 3, 4, 5}},
      {0, kAll, 15, {2, 3, 4}},
      {0, kAll, 20, {2, 3, 4}},
      {0, kAll, 40, {3, 4}},
      {0, kAll, 50, {4}},
      {0, kAll, 51, {}},
      {200, 300, 0, {2, 3, 4}},  // both bounds included
      {300, 300, 0, {3, 4}},
      {201, 299, 0, {}},
      {301, 200, 0, {}},  // start after end
      {0, 0, 0, {}},
      {350, kAll, 0, {5}},
      {uint64_t{1} << 63, kAll, 0, {}},
      {0, 250, 20, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " sev " << c.severity);
    std::vector<EventRecord> out{EventRecord{}};  // emptied by the call
    ASSERT_EQ(db->list_events(c.start, c.end, c.severity, out), 0);
    EXPECT_EQ(ids(out), c.want);
  }
  auto all = list();
  EXPECT_EQ(all[3].severity, 50u);
  EXPECT_EQ(all[3].event_type, 20000);
  EXPECT_EQ(all[1].epoch, 200u);
}

TEST_F(EventDBTest, CountFollowsInsertsAndPurges) {
  EXPECT_EQ(db->count_events(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db->add_event(10007, {{"pd_id", std::to_string(i)}}), 0);
  EXPECT_EQ(db->count_events(), 3);
  insert_rows(10, 5);
  EXPECT_EQ(db->count_events(), 13);
  ASSERT_EQ(db->purge_events(0, 0), 0);
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDBTest, PurgeByCountKeepsNewestByEpochThenId) {
  // ids 1..8 with epochs that tie: the higher id is the newer of a tie.
  const int64_t epochs[] = {50, 10, 50, 20, 40, 40, 30, 50};
  for (int64_t e : epochs) {
    clock.set(e);
    ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  }
  ASSERT_EQ(db->purge_events(0, 5), 0);
  EXPECT_EQ(ids(list()), (std::vector<uint64_t>{1, 3, 5, 6, 8}));
  ASSERT_EQ(db->purge_events(0, 2), 0);
  EXPECT_EQ(ids(list()), (std::vector<uint64_t>{3, 8}));
  ASSERT_EQ(db->purge_events(0, 5), 0);  // fewer rows than kept: nothing goes
  EXPECT_EQ(db->count_events(), 2);
  ASSERT_EQ(db->purge_events(0, 0), 0);
  EXPECT_EQ(db->count_events(), 0);
  // Ids are never reused after a purge.
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  EXPECT_EQ(ids(list()), (std::vector<uint64_t>{9}));
}

TEST_F(EventDBTest, PurgeByEpoch) {
  insert_rows(10, 100);  // ids 1..10, epochs 100..109
  ASSERT_EQ(db->purge_events(105, -1), 0);  // strictly older goes
  EXPECT_EQ(ids(list()), (std::vector<uint64_t>{6, 7, 8, 9, 10}));
  ASSERT_EQ(db->purge_events(-5, -1), 0);  // no date limit
  EXPECT_EQ(db->count_events(), 5);
  ASSERT_EQ(db->purge_events(108, 1), 0);  // epoch first, then the count
  EXPECT_EQ(ids(list()), (std::vector<uint64_t>{10}));
  ASSERT_EQ(db->purge_events(1000, 5), 0);  // a future epoch empties it
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDBTest, RetentionTrimsToNewest1000) {
  insert_rows(2345, 1000);
  ASSERT_EQ(db->count_events(), 2345);
  // What the worker does when the log holds more than 1000 rows.
  ASSERT_EQ(db->purge_events(0, -1), 0);
  ASSERT_EQ(db->count_events(), 1000);
  auto events = list();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().id, 1346u);
  EXPECT_EQ(events.back().id, 2345u);
  ASSERT_EQ(db->purge_events(0, -7), 0);  // any negative count keeps 1000
  EXPECT_EQ(db->count_events(), 1000);
  ASSERT_EQ(db->purge_events(0, 1000), 0);
  EXPECT_EQ(db->count_events(), 1000);
}

TEST_F(EventDBTest, ValuesRoundTripExactly) {
  const EventKeys keys = {
      {"quote", "say \"hi\" 'there'"},
      {"backslash", "C:\\Program Files\\Tessavolt\\ \\\" \\\\"},
      {"newline", "line one\nline two\r\n\ttabbed"},
      {"utf8", "Größe 日本語 ✓ 🚀"},
      {"control", std::string("nul\0byte \x01\x1f", 11)},
      {"empty", ""},
      {"json", R"({"a":[1,2],"b":"c"})"},
      {"placeholder", "${pd_id}"},
      {"sql", "x'); DROP TABLE events_v2; --"},
      {"key with \"quote\" and ü", "v"},
  };
  ASSERT_EQ(db->add_event(10007, keys), 0);
  auto events = list();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_keys, keys);
  EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDBTest, InvalidUtf8IsReplacedNotDropped) {
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "ab\xff" "cd"}}), 0);
  auto events = list();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_keys.at("pd_id"), "ab\xEF\xBF\xBD" "cd");
}

TEST_F(EventDBTest, ValuesStoredByOthersAreDecoded) {
  RawDb raw(db_path());
  raw.exec(R"(INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)
              VALUES (5, 10, 0, 10007, '{"n":5,"b":true,"z":null,"s":"a\"b\\c\u00e9","o":{"x":"y"}}'))");
  auto events = list();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_keys,
            (EventKeys{{"n", "5"}, {"b", "true"}, {"z", "null"}, {"s", "a\"b\\c\xC3\xA9"}, {"o", R"({"x":"y"})"}}));
}

// Number columns are read from their text with automatic base: a hexadecimal
// text that another writer left in a column reads as its value.
TEST_F(EventDBTest, NumberColumnsAreReadWithAutomaticBase) {
  RawDb raw(db_path());
  raw.exec(R"(INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)
              VALUES (7, '0x14', '0x2', '0x2711', '{}'))");
  ASSERT_EQ(raw.scalar("SELECT typeof(severity) FROM events_v2"), "text");
  auto events = list();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].epoch, 7u);
  EXPECT_EQ(events[0].severity, 20u);
  EXPECT_EQ(events[0].message_version, 2u);
  EXPECT_EQ(events[0].event_type, 10001);
}

TEST_F(EventDBTest, UnreadableKeysStopTheListing) {
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  RawDb raw(db_path());
  raw.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
           "VALUES (1700000000, 10, 0, 10007, 'not json')");
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "3"}}), 0);
  std::vector<EventRecord> out;
  EXPECT_EQ(db->list_events(0, kAll, 0, out), -4);
  EXPECT_EQ(ids(out), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(log.has(spdlog::level::err, "Parse event keys failed: "));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to list events: "));
  // The log stays usable.
  EXPECT_EQ(db->count_events(), 3);
}

TEST_F(EventDBTest, SqliteFailuresComeBackAsNegativeCodes) {
  RawDb raw(db_path());
  raw.exec("DROP TABLE events_v2");
  EXPECT_EQ(db->add_event(10007, {{"pd_id", "1"}}), -SQLITE_ERROR);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to insert event: no such table: events_v2"));
  std::vector<EventRecord> out;
  EXPECT_EQ(db->list_events(0, kAll, 0, out), -SQLITE_ERROR);
  EXPECT_EQ(db->count_events(), -SQLITE_ERROR);
  EXPECT_EQ(db->purge_events(10, 5), -SQLITE_ERROR);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to purge events: no such table: events_v2"));
}

// --- creation, catalogue and migration ---

class EventDBOpenTest : public ::testing::Test {
 protected:
  std::string db_path() const { return dir.path("event.db"); }
  std::string catalogue_path() const { return dir.path("en-us.json"); }
  void SetUp() override { kxsim::set_root(dir.str()); }  // the catalogue is read through the platform
  TempDir dir;
  LogCapture log;
  ScopedClock clock{1700000000};
};

TEST_F(EventDBOpenTest, BrokenReplacementCatalogueUsesBuiltIn) {
  std::ofstream(catalogue_path()) << "{ \"tv.raid.pd.created\": { \"code\": 10007, ";
  auto db = KovexEventDB::open(db_path(), catalogue_path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.has(spdlog::level::err, "Parsing L10N json file failed: "));
  EXPECT_EQ(db->catalogue_by_code().size(), 74u);
  EXPECT_EQ(db->catalogue_by_key().size(), 74u);
  EXPECT_EQ(db->add_event(10009, {{"pd_id", "4"}}), 0);
  EXPECT_TRUE(log.has(spdlog::level::info, "Physical Drive 4 has been hot-plugged."));
}

TEST_F(EventDBOpenTest, ReplacementCatalogueVersionIsRecorded) {
  std::ofstream(catalogue_path())
      << R"({"tv.raid.pd.hot_plugged": {"code": 10009, "severity": "warning",
             "messages": {"0": "old ${pd_id}", "2": "PD ${pd_id} plugged"}}})";
  auto db = KovexEventDB::open(db_path(), catalogue_path());
  ASSERT_TRUE(db);
  ASSERT_EQ(db->catalogue_by_code().size(), 1u);
  EXPECT_EQ(db->add_event(10009, {{"pd_id", "4"}}), 0);
  EXPECT_TRUE(log.has(spdlog::level::warn, "PD 4 plugged"));
  EXPECT_EQ(db->add_event(10010, {{"pd_id", "4"}}), -2);  // not in the replacement
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, kAll, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message_version, 2u);
  EXPECT_EQ(out[0].severity, 20u);
}

TEST_F(EventDBOpenTest, CreatesTheTableOnceAndKeepsRowsAcrossOpens) {
  {
    auto db = KovexEventDB::open(db_path(), catalogue_path());
    ASSERT_TRUE(db);
    EXPECT_TRUE(log.has(spdlog::level::info, "Creating new events_v2 table ..."));
    EXPECT_TRUE(log.has(spdlog::level::info, "Created new events_v2 table"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "No legacy table 'events' found"));
    ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  }
  LogCapture again;
  auto db = KovexEventDB::open(db_path(), catalogue_path());
  ASSERT_TRUE(db);
  EXPECT_FALSE(again.has(spdlog::level::info, "Creating new"));
  EXPECT_EQ(db->count_events(), 1);
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'events_v2'"),
            "CREATE TABLE events_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, epoch INTEGER UNSIGNED NOT NULL, "
            "severity INTEGER UNSIGNED NOT NULL, message_version INTEGER UNSIGNED NOT NULL, "
            "event_type INTEGER UNSIGNED NOT NULL, event_keys TEXT)");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), "0");
}

TEST_F(EventDBOpenTest, UnopenableDatabaseGivesNoLog) {
  EXPECT_FALSE(KovexEventDB::open(dir.path("no/such/folder/event.db"), catalogue_path()));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to open event database: 14"));
  std::ofstream(dir.path("garbage.db")) << std::string(4096, 'x');
  EXPECT_FALSE(KovexEventDB::open(dir.path("garbage.db"), catalogue_path()));
  EXPECT_TRUE(log.has(spdlog::level::err, "Table check failed: file is not a database"));
}

void make_legacy(RawDb& raw) {
  raw.exec("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
           "component_id INTEGER, detail TEXT)");
  raw.exec(R"(INSERT INTO events VALUES
      (1600000000, 20, 'pd', 3, 'PD3 went "offline"'),
      (1600000001, 40, 'dg', 0, 'line\one' || char(10) || 'Größe'),
      (1600000002, 10, NULL, NULL, NULL),
      (1600000003, 50, 'vd', 7, 'last'))");
}

TEST_F(EventDBOpenTest, MigratesLegacyTableAndLeavesIt) {
  {
    RawDb raw(db_path());
    make_legacy(raw);
  }
  auto db = KovexEventDB::open(db_path(), catalogue_path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.has(spdlog::level::info, "Migrating data from table events ..."));
  EXPECT_TRUE(log.has(spdlog::level::info, "Migration completed"));
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, kAll, 0, out), 0);
  ASSERT_EQ(out.size(), 4u);
  const struct {
    uint64_t epoch;
    uint32_t severity;
    EventKeys keys;
  } want[] = {
      {1600000000, 20, {{"component_type", "pd"}, {"component_id", "3"}, {"detail", "PD3 went \"offline\""}}},
      {1600000001, 40, {{"component_type", "dg"}, {"component_id", "0"}, {"detail", "line\\one\nGröße"}}},
      {1600000002, 10, {{"component_type", ""}, {"component_id", ""}, {"detail", ""}}},
      {1600000003, 50, {{"component_type", "vd"}, {"component_id", "7"}, {"detail", "last"}}},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].id, i + 1);
    EXPECT_EQ(out[i].epoch, want[i].epoch);
    EXPECT_EQ(out[i].severity, want[i].severity);
    EXPECT_EQ(out[i].message_version, 0u);
    EXPECT_EQ(out[i].event_type, 0);
    EXPECT_EQ(out[i].event_keys, want[i].keys);
  }
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM events"), "4");
  // New events follow the migrated ones.
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  ASSERT_EQ(db->list_events(0, kAll, 0, out), 0);
  EXPECT_EQ(out.back().id, 5u);
  // A later start does not migrate again.
  db.reset();
  db = KovexEventDB::open(db_path(), catalogue_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 5);
}

// A legacy row that events_v2 refuses does not keep the log shut: every other
// row comes over, the refused one stays in the legacy table and is named, and
// the next start finds events_v2 and migrates nothing again.
TEST_F(EventDBOpenTest, ARowThatCannotBeCopiedStaysInTheLegacyTable) {
  {
    RawDb raw(db_path());
    make_legacy(raw);
    raw.exec("UPDATE events SET epoch = NULL WHERE rowid = 3");  // epoch is NOT NULL in events_v2
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    LogCapture run;
    auto db = KovexEventDB::open(db_path(), catalogue_path());
    ASSERT_TRUE(db);
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, kAll, 0, out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].event_keys.at("detail"), "last");
    EXPECT_EQ(run.has(spdlog::level::info, "Migrating data from table events ..."), start == 0);
    if (start == 0) {
      EXPECT_TRUE(run.has(spdlog::level::info, "Created new events_v2 table"));
      EXPECT_TRUE(run.has(spdlog::level::err,
                          "Failed to migrate event: NOT NULL constraint failed: events_v2.epoch (row 3 of table "
                          "events stays there)"));
      EXPECT_TRUE(run.has(spdlog::level::warn, "Migration completed: 3 events copied, 1 stay in table events (rows 3)"));
    }
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar("SELECT group_concat(quote(epoch)) FROM events"), "1600000000,1600000001,NULL,1600000003");
  }
}

// A legacy table that cannot be read at all is kept as it is.
TEST_F(EventDBOpenTest, ALegacyTableWithOtherColumnsIsKeptAsItIs) {
  {
    RawDb raw(db_path());
    raw.exec("CREATE TABLE events (epoch INTEGER, message TEXT)");
    raw.exec("INSERT INTO events VALUES (1, 'x')");
  }
  auto db = KovexEventDB::open(db_path(), catalogue_path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to migrate data: no such column"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Migration incomplete: 0 events copied; the others stay in table events"));
  EXPECT_EQ(db->count_events(), 0);
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM events"), "1");
}

// --- the process-wide instance ---

TEST(EventDBInstance, CreatedOnceRetriedAfterFailure) {
  TempDir dir;
  LogCapture log;
  KovexEventDB::set_paths(dir.path("missing/event.db"), dir.path("en-us.json"));
  EXPECT_FALSE(KovexEventDB::instance());
  std::filesystem::create_directory(dir.path("missing"));
  auto a = KovexEventDB::instance();
  ASSERT_TRUE(a);
  EXPECT_EQ(KovexEventDB::instance(), a);

  // Threads asking at once all get the one instance.
  KovexEventDB::release_instance();
  std::vector<std::shared_ptr<KovexEventDB>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = KovexEventDB::instance(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  EXPECT_NE(got[0], a);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);

  // A user that holds a copy keeps the log past its release.
  KovexEventDB::release_instance();
  got.clear();
  EXPECT_EQ(a->add_event(10007, {{"pd_id", "1"}}), 0);
  EXPECT_EQ(a->count_events(), 1);
  a.reset();
  KovexEventDB::set_paths("", "");
}

TEST(EventDBInstance, DefaultPathsLieUnderTheRoot) {
  TempDir dir;
  LogCapture log;
  kxsim::set_root(dir.path("root"));
  const std::string install = dir.path("root") + "/Program Files/Tessavolt";
  std::filesystem::create_directories(install + "/conf");
  std::filesystem::create_directories(install + "/l10n");
  std::ofstream(install + "/l10n/en-us.json")
      << R"({"tv.raid.only": {"code": 1, "severity": "info", "messages": {"0": "x"}}})";
  KovexEventDB::set_paths("", "");
  auto db = KovexEventDB::instance();
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(install + "/conf/event.db"));
  EXPECT_EQ(db->catalogue_by_code().size(), 1u);
  KovexEventDB::release_instance();
}

// --- threads share the one connection ---

TEST_F(EventDBTest, ThreadsRecordListAndPurgeTogether) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (db->add_event(10007, {{"pd_id", std::to_string(t * 100 + i)}}) != 0) ++failures;
    });
  threads.emplace_back([&] {
    std::vector<EventRecord> out;
    for (int i = 0; i < 20; ++i) {
      if (db->list_events(0, kAll, 0, out) != 0) ++failures;
      if (db->count_events() < 0) ++failures;
      if (db->purge_events(0, 10000) != 0) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db->count_events(), kThreads * kEach);
  std::set<std::string> seen;
  for (const auto& r : list()) seen.insert(r.event_keys.at("pd_id"));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
