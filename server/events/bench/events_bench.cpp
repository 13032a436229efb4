// Event log benchmarks. Each case is compared with the bare SQLite work it
// stands on, measured in the same run on the same file system with the same
// connection settings: recording against a prepared INSERT loop, listing
// against the same SELECT without decoding, purging against the same DELETE.
// Ratio counters are "our time per operation / the reference's".
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "server/events/event_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// Directory that main creates under the system's temporary path before the benchmarks run and
// removes after them. fresh_db places its databases here.
std::string g_dir;
// Per-operation reference times in seconds, set by the reference cases,
// which are registered (and so run) first.
std::atomic<double> g_ref_insert_1{0}, g_ref_insert_4{0}, g_ref_select{0}, g_ref_purge{0};
// One-thread add_event time, kept so that the four-thread case can show how recording scales. Like
// the reference times it stays 0 until its case has run.
std::atomic<double> g_add_event_1{0};

// The statement names no id, so the table assigns it. The five parameters are bound by position,
// in the order of the column list.
const char* kInsertSql =
    "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
const char* kSelectSql =
    "SELECT id, epoch, severity, message_version, event_type, event_keys FROM events_v2 "
    "WHERE severity >= ?1 AND epoch >= ?2 AND epoch <= ?3";
// Keeps the ?1 newest rows. The id breaks ties between rows of equal epoch, so which rows survive
// is well defined.
const char* kPurgeSql =
    "DELETE FROM events_v2 WHERE id NOT IN "
    "(SELECT id FROM events_v2 ORDER BY epoch DESC, id DESC LIMIT ?1)";

// Accepts SQLITE_ROW and SQLITE_DONE besides SQLITE_OK, so one helper serves exec, prepare and
// step alike. The text comes from the connection's latest error, so call it before any other call
// on `db`.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A database file holding an empty events_v2, made by the event log itself,
// and a raw connection to it with the event log's settings.
sqlite3* fresh_db(const std::string& name, std::shared_ptr<KovexEventDB>* log = nullptr) {
  const std::string path = g_dir + "/" + name;
  // The library may call a benchmark function several times while it looks for an iteration count,
  // so a file left by an earlier call has to go first.
  std::filesystem::remove(path);
  auto db = KovexEventDB::open(path, g_dir + "/no-catalogue.json");
  if (!db) throw std::runtime_error("cannot open " + path);
  // Without `log` this function's handle on the event log ends at return, and the caller works
  // through the raw connection alone.
  if (log) *log = db;
  sqlite3* raw = nullptr;
  // FULLMUTEX puts the connection in serialized mode. BM_BareSqliteInsert shares it between
  // threads and takes its mutex, which sqlite3_db_mutex returns as null in the other threading
  // modes.
  check(sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
        raw, "open");
  return raw;
}

// Fills the table with `n` rows (epochs ascending, severities 10 and 20 in
// turn) in one transaction.
void fill(sqlite3* raw, int n) {
  // The old rows go in the same transaction that adds the new ones, so a refill ends with exactly
  // `n` rows and costs one commit instead of one per row.
  check(sqlite3_exec(raw, "BEGIN; DELETE FROM events_v2;", nullptr, nullptr, nullptr), raw, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(raw, kInsertSql, -1, &st, nullptr), raw, "prepare");
  for (int i = 0; i < n; ++i) {
    const std::string keys = "{\"pd_id\":\"" + std::to_string(i % 32) + "\"}";
    sqlite3_bind_int64(st, 1, 1700000000 + i);
    // Odd rows get severity 20: of 2000 rows, 1000 pass a filter of severity >= 20, the count both
    // listing cases insist on.
    sqlite3_bind_int64(st, 2, i % 2 ? 20 : 10);
    sqlite3_bind_int64(st, 3, 0);
    sqlite3_bind_int64(st, 4, i % 2 ? 10010 : 10009);
    // SQLITE_TRANSIENT makes SQLite copy the text, since `keys` dies at the end of the iteration.
    sqlite3_bind_text(st, 5, keys.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), raw, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
}

// A reference of 0 means its case did not run, for instance because a filter left it out. The
// counter is then omitted, which also avoids dividing by zero.
void set_ratio(benchmark::State& state, const char* name, double ours, double ref) {
  if (ref > 0) state.counters[name] = ours / ref;
}

// Times the loop on thread 0 and returns seconds per operation over all threads.
template <typename Body>
double timed_loop(benchmark::State& state, Body body) {
  // Other threads may wait for thread 0's set-up after reading t0, so in the threaded cases
  // callers use only thread 0's result.
  auto t0 = Clock::now();
  for (auto _ : state) body();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetItemsProcessed(state.iterations());
  // iterations() counts one thread's share. With 4 threads doing 1000 iterations each in 2 s, the
  // result is 2 / 4000 = 0.5 ms per operation.
  return secs / static_cast<double>(state.iterations() * state.threads());
}

// --- recording ---

sqlite3* g_bare_insert_db = nullptr;
sqlite3_stmt* g_bare_insert_stmt = nullptr;

// Threads share one connection and one prepared statement. Thread 0 makes them before the loop and
// releases them after it.
void BM_BareSqliteInsert(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_bare_insert_db = fresh_db(state.threads() == 1 ? "bare1.db" : "bare4.db");
    check(sqlite3_prepare_v2(g_bare_insert_db, kInsertSql, -1, &g_bare_insert_stmt, nullptr),
          g_bare_insert_db, "prepare");
  }
  // Google Benchmark starts the threads' loops together, after thread 0's set-up.
  double per_op = timed_loop(state, [] {
    sqlite3_mutex* m = sqlite3_db_mutex(g_bare_insert_db);
    // Binding, stepping and resetting are separate calls on a shared statement, so the mutex is
    // held across all of them to keep threads from mixing their steps. It is recursive, so SQLite
    // can take it again inside these calls.
    sqlite3_mutex_enter(m);
    sqlite3_bind_int64(g_bare_insert_stmt, 1, 1700000000);
    sqlite3_bind_int64(g_bare_insert_stmt, 2, 10);
    sqlite3_bind_int64(g_bare_insert_stmt, 3, 0);
    sqlite3_bind_int64(g_bare_insert_stmt, 4, 10009);
    sqlite3_bind_text(g_bare_insert_stmt, 5, "{\"pd_id\":\"3\"}", -1, SQLITE_STATIC);
    // No transaction is open, so each step commits its own row, unlike the inserts in fill.
    int rc = sqlite3_step(g_bare_insert_stmt);
    sqlite3_reset(g_bare_insert_stmt);
    sqlite3_mutex_leave(m);
    if (rc != SQLITE_DONE) std::abort();
  });
  if (state.thread_index() == 0) {
    (state.threads() == 1 ? g_ref_insert_1 : g_ref_insert_4) = per_op;
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(g_bare_insert_stmt);
    sqlite3_close(g_bare_insert_db);
  }
}

std::shared_ptr<KovexEventDB> g_add_db;

void BM_AddEvent(benchmark::State& state) {
  // Only the event log is measured here, so the raw connection is closed at once.
  if (state.thread_index() == 0) sqlite3_close(fresh_db("add.db", &g_add_db));
  double per_op = timed_loop(state, [] {
    if (g_add_db->add_event(10009, {{"pd_id", "3"}}) != 0) std::abort();
  });
  if (state.thread_index() == 0) {
    if (state.threads() == 1) {
      // The one-thread run is registered before the four-thread run, which divides by this value.
      g_add_event_1 = per_op;
      set_ratio(state, "ratio_vs_bare_insert", per_op, g_ref_insert_1);
    } else {
      set_ratio(state, "ratio_vs_bare_insert_4_threads", per_op, g_ref_insert_4);
      set_ratio(state, "ratio_vs_add_event_1_thread", per_op, g_add_event_1);
    }
    state.counters["us_per_event"] = per_op * 1e6;
    g_add_db.reset();
  }
}

// --- listing 1000 of 2000 rows by severity ---

void BM_BareSqliteSelect1000(benchmark::State& state) {
  sqlite3* raw = fresh_db("list_bare.db");
  fill(raw, 2000);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(raw, kSelectSql, -1, &st, nullptr), raw, "prepare");
  double per_op = timed_loop(state, [&] {
    sqlite3_bind_int64(st, 1, 20);
    sqlite3_bind_int64(st, 2, 0);
    sqlite3_bind_int64(st, 3, INT64_MAX);
    size_t rows = 0, bytes = 0;
    // Reading each column and copying the keys text makes the reference pay for fetching the data,
    // not just for finding the rows. The copy is also needed because the text pointer is valid
    // only until the next step.
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 5; ++c) benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
      std::string keys(reinterpret_cast<const char*>(sqlite3_column_text(st, 5)));
      bytes += keys.size();
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != 1000) std::abort();
    benchmark::DoNotOptimize(bytes);
  });
  g_ref_select = per_op;
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

void BM_ListEvents1000(benchmark::State& state) {
  std::shared_ptr<KovexEventDB> db;
  sqlite3* raw = fresh_db("list.db", &db);
  fill(raw, 2000);
  sqlite3_close(raw);
  std::vector<EventRecord> out;
  double per_op = timed_loop(state, [&] {
    // `out` is reused between iterations, so the size check also fails if a listing adds to the
    // previous rows instead of replacing them.
    if (db->list_events(0, UINT64_MAX, 20, out) != 0 || out.size() != 1000) std::abort();
  });
  set_ratio(state, "ratio_vs_bare_select", per_op, g_ref_select);
  state.counters["ms_per_list"] = per_op * 1e3;
}

// --- purging 2000 rows down to 1000 ---

template <typename Purge>
double purge_loop(benchmark::State& state, sqlite3* raw, Purge purge) {
  // The benchmark's own pause does not affect this sum, so the clock is read right around purge()
  // to keep the refill out of the returned time.
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill(raw, 2000);
    state.ResumeTiming();
    auto t0 = Clock::now();
    purge();
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return secs / static_cast<double>(state.iterations());
}

void BM_BareSqlitePurge2000To1000(benchmark::State& state) {
  sqlite3* raw = fresh_db("purge_bare.db");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(raw, kPurgeSql, -1, &st, nullptr), raw, "prepare");
  g_ref_purge = purge_loop(state, raw, [&] {
    sqlite3_bind_int64(st, 1, 1000);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

void BM_PurgeEvents2000To1000(benchmark::State& state) {
  std::shared_ptr<KovexEventDB> db;
  // The raw connection stays open because it refills the table before each purge. Its commit ends
  // before the event log's connection starts deleting.
  sqlite3* raw = fresh_db("purge.db", &db);
  double per_op = purge_loop(state, raw, [&] {
    if (db->purge_events(0, 1000) != 0) std::abort();
  });
  // Checked once after the loop, so the count costs no measured time.
  if (db->count_events() != 1000) std::abort();
  set_ratio(state, "ratio_vs_bare_purge", per_op, g_ref_purge);
  set_ratio(state, "ratio_vs_bare_insert", per_op, g_ref_insert_1);
  state.counters["ms_per_purge"] = per_op * 1e3;
  sqlite3_close(raw);
}

}  // namespace

// Real time is used because waiting for the mutex or the disk takes no CPU time but is part of the
// cost of an insert.
BENCHMARK(BM_BareSqliteInsert)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AddEvent)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareSqliteSelect1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListEvents1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSqlitePurge2000To1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PurgeEvents2000To1000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // The event log logs every event it records: format it, write it nowhere.
  auto logger = std::make_shared<spdlog::logger>("kovex_server", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);

  std::string tmpl = (std::filesystem::temp_directory_path() / "kovex-events-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name only after
  // this call.
  if (!mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
