#include "server/events/event_db.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "server/base/clock.h"
#include "server/base/errors.h"
#include "server/base/process.h"
#include "platform/win/win32.h"
#include "server/os/os_files.h"

namespace {

using nlohmann::json;

// Holds the connection's own (recursive) mutex, so that a statement's steps
// and the error text read after them belong together.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : m_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(m_); }
  ~ConnectionLock() { sqlite3_mutex_leave(m_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

// One use of a cached statement: prepared on first use, run under the
// connection's mutex, reset and unbound when the use ends.
class CachedUse {
 public:
  CachedUse(sqlite3* db, sqlite3_stmt*& slot, const std::string& sql) : lock_(db) {
    if (!slot && sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &slot,
                                    nullptr) != SQLITE_OK)
      slot = nullptr;
    st_ = slot;
    rc_ = st_ ? SQLITE_OK : sqlite3_errcode(db);
  }
  ~CachedUse() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  CachedUse(const CachedUse&) = delete;
  CachedUse& operator=(const CachedUse&) = delete;
  sqlite3_stmt* get() const { return st_; }
  // SQLITE_OK, or the result code of the failed preparation.
  int prepare_rc() const { return rc_; }

 private:
  ConnectionLock lock_;  // released after the reset above
  sqlite3_stmt* st_;
  int rc_;
};

// A statement used once; finalized when it goes out of scope.
class OneShot {
 public:
  OneShot(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~OneShot() { sqlite3_finalize(stmt_); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Number of tables named `name`; -(SQLite code) on failure.
int count_tables(sqlite3* db, const char* name) {
  OneShot q(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!q.ok()) return -sqlite3_errcode(db);
  sqlite3_bind_text(q.get(), 1, name, -1, SQLITE_STATIC);
  int rc = sqlite3_step(q.get());
  if (rc != SQLITE_ROW) return -rc;
  return sqlite3_column_int(q.get(), 0);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Event keys as stored: a compact JSON object of text values, keys ascending.
// Bytes that are not UTF-8 become U+FFFD rather than losing the whole event.
std::string keys_to_json(const EventKeys& keys) {
  json j = json::object();
  for (const auto& [k, v] : keys) j[k] = v;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A stored value back as the text that was recorded.
std::string json_value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* column_text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// A number column read back from its text with automatic base (decimal
// unless it starts with 0x or 0), as rows written by others may hold it.
uint64_t column_unsigned(sqlite3_stmt* st, int col) { return std::strtoull(column_text(st, col), nullptr, 0); }
int64_t column_signed(sqlite3_stmt* st, int col) { return std::strtoll(column_text(st, col), nullptr, 0); }

// What the copy of the legacy rows did: rows copied, rowids of the rows
// that could not be, and whether the walk ended before the last row.
struct Migration {
  int64_t copied = 0;
  std::vector<int64_t> left;
  bool incomplete = false;
};

// Copies the legacy rows into events_v2 one by one. The legacy table is only
// read: a row that cannot be copied stays there, and so do the rows a failed
// walk never reached.
Migration migrate_legacy_rows(sqlite3* db) {
  Migration m;
  auto unreadable = [&] {
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
    m.incomplete = true;
    return m;
  };
  OneShot sel(db, "SELECT rowid, epoch, severity, component_type, component_id, detail FROM events");
  if (!sel.ok()) return unreadable();
  const std::string insert_sql = std::string("INSERT INTO ") + kEventTableName +
                                 " (epoch, severity, message_version, event_type, event_keys)"
                                 " VALUES (?1, ?2, 0, 0, ?3)";
  OneShot ins(db, insert_sql.c_str());
  if (!ins.ok()) return unreadable();
  int rc;
  while ((rc = sqlite3_step(sel.get())) == SQLITE_ROW) {
    const int64_t rowid = sqlite3_column_int64(sel.get(), 0);
    EventKeys keys{{"component_type", column_text(sel.get(), 3)},
                   {"component_id", column_text(sel.get(), 4)},
                   {"detail", column_text(sel.get(), 5)}};
    const std::string text = keys_to_json(keys);
    // Epoch and severity go over as stored; a value the new table refuses
    // (NULL epoch) keeps its row where it is instead of being invented.
    sqlite3_bind_value(ins.get(), 1, sqlite3_column_value(sel.get(), 1));
    sqlite3_bind_value(ins.get(), 2, sqlite3_column_value(sel.get(), 2));
    sqlite3_bind_text(ins.get(), 3, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(ins.get()) == SQLITE_DONE) {
      ++m.copied;
    } else {
      spdlog::error("Failed to migrate event: {} (row {} of table events stays there)", sqlite3_errmsg(db), rowid);
      m.left.push_back(rowid);
    }
    sqlite3_reset(ins.get());
  }
  if (rc != SQLITE_DONE) return unreadable();
  return m;
}

// The rowids of a list, for the log.
std::string row_list(const std::vector<int64_t>& rows) {
  std::string out;
  for (int64_t r : rows) out += (out.empty() ? "" : ", ") + std::to_string(r);
  return out;
}

// The name the file system knows a fixed path by: SQLite opens its file by
// name itself. Empty when it cannot be made.
std::string file_system_name(const std::string& path) {
  std::string full(MAX_PATH, '\0');
  DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

// The process-wide singleton lock; a test without a process scope gets a
// lock of its own.
std::unique_lock<std::recursive_mutex> lock_singletons() {
  static std::recursive_mutex without_process;
  return std::unique_lock(singleton_lock ? *singleton_lock : without_process);
}

struct InstanceState {
  std::shared_ptr<KovexEventDB> db;
  std::string db_path;
  std::string catalogue_path;
};

// Guarded by lock_singletons().
InstanceState& instance_state() {
  static InstanceState s;
  return s;
}

}  // namespace

int create_events_table(sqlite3* db) {
  spdlog::info("Creating new {} table ...", kEventTableName);
  const std::string create_sql = std::string("CREATE TABLE IF NOT EXISTS ") + kEventTableName +
                                 " (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                 " epoch INTEGER UNSIGNED NOT NULL,"
                                 " severity INTEGER UNSIGNED NOT NULL,"
                                 " message_version INTEGER UNSIGNED NOT NULL,"
                                 " event_type INTEGER UNSIGNED NOT NULL,"
                                 " event_keys TEXT)";
  if (!exec(db, create_sql.c_str())) {
    std::printf("Failed to create events_v2 table: %s", sqlite3_errmsg(db));
    std::fflush(stdout);
    return -1;
  }
  spdlog::info("Created new {} table", kEventTableName);

  int legacy = count_tables(db, "events");
  if (legacy < 0) {
    spdlog::error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return -1;
  }
  if (legacy == 0) {
    spdlog::debug("No legacy table 'events' found");
    return 0;
  }
  // The table is there from here on, so no later start migrates again: what
  // cannot be copied now stays in the legacy table, and the log opens.
  spdlog::info("Migrating data from table events ...");
  // One transaction for speed; the rows that fail are skipped inside it.
  const bool batched = exec(db, "BEGIN IMMEDIATE");
  Migration m = migrate_legacy_rows(db);
  if (batched && !exec(db, "COMMIT")) {
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
    exec(db, "ROLLBACK");
    m.copied = 0;
    m.incomplete = true;
  }
  if (m.left.empty() && !m.incomplete) {
    spdlog::info("Migration completed");
  } else if (m.incomplete) {
    spdlog::warn("Migration incomplete: {} events copied; the others stay in table events{}", m.copied,
                 m.left.empty() ? "" : " (among them rows " + row_list(m.left) + ")");
  } else {
    spdlog::warn("Migration completed: {} events copied, {} stay in table events (rows {})", m.copied,
                 m.left.size(), row_list(m.left));
  }
  return 0;
}

KovexEventDB::KovexEventDB(sqlite3* db, kovex::EventCatalogue catalogue)
    : db_(db), catalogue_(std::move(catalogue)) {}

KovexEventDB::~KovexEventDB() {
  for (sqlite3_stmt* st : {insert_, list_, count_, purge_older_, purge_all_, purge_keep_})
    sqlite3_finalize(st);
  sqlite3_close(db_);
}

std::shared_ptr<KovexEventDB> KovexEventDB::open(const std::string& db_path,
                                                 const std::string& catalogue_path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to open event database: {}", rc);
    sqlite3_close(db);
    return nullptr;
  }
  int tables = count_tables(db, kEventTableName);
  if (tables < 0) {
    spdlog::error("Table check failed: {}", sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  if (tables == 0 && create_events_table(db) < 0) {
    sqlite3_close(db);
    return nullptr;
  }
  kovex::EventCatalogue catalogue;
  if (!kovex::load_event_catalogue(catalogue_path, catalogue)) {
    sqlite3_close(db);
    return nullptr;
  }
  return std::shared_ptr<KovexEventDB>(new KovexEventDB(db, std::move(catalogue)));
}

namespace {
// The catalogue file in effect; call under lock_singletons().
std::string catalogue_path_locked() {
  const InstanceState& s = instance_state();
  return s.catalogue_path.empty() ? kEventCataloguePath : s.catalogue_path;
}
}  // namespace

std::shared_ptr<KovexEventDB> KovexEventDB::instance() {
  auto lock = lock_singletons();
  InstanceState& s = instance_state();
  if (s.db) return s.db;
  const std::string db_path =
      s.db_path.empty() ? file_system_name(get_event_db_path()) : s.db_path;
  s.db = open(db_path, catalogue_path_locked());
  if (s.db && process_cleaner) process_cleaner->add([] { release_instance(); });
  return s.db;
}

std::shared_ptr<KovexEventDB> KovexEventDB::opened() {
  auto lock = lock_singletons();
  return instance_state().db;
}

bool KovexEventDB::load_catalogue(kovex::EventCatalogue& out) {
  std::string path;
  {
    auto lock = lock_singletons();
    path = catalogue_path_locked();
  }
  return kovex::load_event_catalogue(path, out);
}

void KovexEventDB::set_paths(const std::string& db_path, const std::string& catalogue_path) {
  auto lock = lock_singletons();
  instance_state().db_path = db_path;
  instance_state().catalogue_path = catalogue_path;
}

void KovexEventDB::release_instance() {
  std::shared_ptr<KovexEventDB> last;
  {
    auto lock = lock_singletons();
    last = std::move(instance_state().db);
  }
  // `last` closes the database here, outside the lock, if no user holds it.
}

int KovexEventDB::add_event(uint64_t code, const EventKeys& keys) {
  auto it = catalogue_.by_code.find(code);
  if (it == catalogue_.by_code.end()) {
    // Signed, so that a state without an event reads -1.
    spdlog::error("Event type {} not found. Event will NOT be logged.", static_cast<int64_t>(code));
    return -kovex::KX_ENOENT;
  }
  const EventType& type = it->second;
  const std::string message = expand_event_message(type.message, keys);
  switch (type.severity) {
    case 10: spdlog::info("{}", message); break;
    case 20: spdlog::warn("{}", message); break;
    case 30:
    case 40:
    case 50: spdlog::error("{}", message); break;
    default: spdlog::debug("{}", message); break;
  }
  const std::string text = keys_to_json(keys);
  const int64_t epoch = kovex::epoch_seconds();

  static const std::string sql = std::string("INSERT INTO ") + kEventTableName +
                                 " (epoch, severity, message_version, event_type, event_keys)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5)";
  CachedUse use(db_, insert_, sql);
  sqlite3_stmt* st = use.get();
  int rc = use.prepare_rc();
  if (st) {
    sqlite3_bind_int64(st, 1, epoch);
    sqlite3_bind_int64(st, 2, type.severity);
    sqlite3_bind_int64(st, 3, static_cast<int64_t>(type.version));
    sqlite3_bind_int64(st, 4, static_cast<int64_t>(code));
    sqlite3_bind_text(st, 5, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    rc = sqlite3_step(st);
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to insert event: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int KovexEventDB::list_events(uint64_t start_epoch, uint64_t end_epoch, int32_t min_severity,
                              std::vector<EventRecord>& events) {
  events.clear();
  static const std::string sql =
      std::string("SELECT id, epoch, severity, message_version, event_type, event_keys FROM ") +
      kEventTableName + " WHERE severity >= ?1 AND epoch >= ?2 AND epoch <= ?3";
  // Stored epochs are signed 64-bit; a bound past that range means "no bound".
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  CachedUse use(db_, list_, sql);
  sqlite3_stmt* st = use.get();
  int rc = use.prepare_rc();
  if (st) {
    sqlite3_bind_int64(st, 1, min_severity);
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(std::min(start_epoch, kMax)));
    sqlite3_bind_int64(st, 3, static_cast<int64_t>(std::min(end_epoch, kMax)));
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      EventRecord r;
      r.id = column_unsigned(st, 0);
      r.epoch = column_unsigned(st, 1);
      r.severity = static_cast<uint32_t>(column_unsigned(st, 2));
      r.message_version = static_cast<uint32_t>(column_unsigned(st, 3));
      r.event_type = static_cast<int32_t>(column_signed(st, 4));
      const char* keys = column_text(st, 5);
      const size_t keys_len = static_cast<size_t>(sqlite3_column_bytes(st, 5));
      try {
        const json doc = json::parse(keys, keys + keys_len);
        if (!doc.is_object()) throw std::runtime_error("event keys are not a JSON object");
        for (const auto& [k, v] : doc.items()) r.event_keys[k] = json_value_text(v);
      } catch (const std::exception& e) {
        spdlog::error("Parse event keys failed: {}", e.what());
        rc = SQLITE_ABORT;
        break;
      }
      events.push_back(std::move(r));
    }
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to list events: {}",
                  rc == SQLITE_ABORT ? sqlite3_errstr(SQLITE_ABORT) : sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int KovexEventDB::count_events() {
  static const std::string sql = std::string("SELECT COUNT(*) FROM ") + kEventTableName;
  CachedUse use(db_, count_, sql);
  int rc = use.get() ? sqlite3_step(use.get()) : use.prepare_rc();
  if (rc != SQLITE_ROW) {
    spdlog::error("Failed to count events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return static_cast<int32_t>(sqlite3_column_int64(use.get(), 0));
}

// Runs one deletion of a purge, binding `value` to ?1 when the statement has it.
int KovexEventDB::purge_step(sqlite3_stmt*& slot, const std::string& sql, int64_t value) {
  CachedUse use(db_, slot, sql);
  int rc = use.prepare_rc();
  if (use.get()) {
    if (sqlite3_bind_parameter_count(use.get()) > 0) sqlite3_bind_int64(use.get(), 1, value);
    rc = sqlite3_step(use.get());
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int KovexEventDB::purge_events(int64_t older_than_epoch, int32_t keep) {
  static const std::string older_sql =
      std::string("DELETE FROM ") + kEventTableName + " WHERE epoch < ?1";
  static const std::string all_sql = std::string("DELETE FROM ") + kEventTableName;
  static const std::string keep_sql = std::string("DELETE FROM ") + kEventTableName +
                                      " WHERE id NOT IN (SELECT id FROM " + kEventTableName +
                                      " ORDER BY epoch DESC, id DESC LIMIT ?1)";
  if (older_than_epoch > 0) {
    int rc = purge_step(purge_older_, older_sql, older_than_epoch);
    if (rc < 0) return rc;
  }
  // The first deletion stays done when the second fails.
  if (keep == 0) return purge_step(purge_all_, all_sql, 0);
  return purge_step(purge_keep_, keep_sql, keep > 0 ? keep : 1000);
}
