#pragma once
// The server's event log: one SQLite database with the table events_v2 and the
// event catalogue. Rows keep an event's keys, not its text; the text is
// rendered from the catalogue when shown.
//
// One connection serves every thread (SQLite's serialized mode): each call is
// one statement (a purge two), run whole, without a lock of our own.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kovexapi.pb.h"
#include "server/events/event_catalogue.h"

struct sqlite3;
struct sqlite3_stmt;

// The table every statement names.
inline constexpr const char* kEventTableName = "events_v2";
// The replacement catalogue installed with the product.
inline constexpr const char* kEventCataloguePath = "C:/Program Files/Tessavolt/l10n/en-us.json";

// One row read back.
struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;  // seconds since 1970-01-01 00:00:00 UTC
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;  // 0: a row taken over from the legacy table
  EventKeys event_keys;
};

class KovexEventDB {
 public:
  // The process-wide event log, created on first use; empty when the database
  // cannot be opened or prepared (the next call tries again).
  static std::shared_ptr<KovexEventDB> instance();

  // The process-wide event log when it is open; never opens one. What the
  // drive model and the consistency-check manager take a copy of when they
  // are made: the service opens the log before it makes any of them.
  static std::shared_ptr<KovexEventDB> opened();

  // Files that instance() opens when it next creates the log: the database as
  // the host file system names it, the catalogue as the platform does (read
  // with read_file); an empty text keeps the default (conf\event.db and
  // l10n\en-us.json of the install folder).
  static void set_paths(const std::string& db_path, const std::string& catalogue_path);

  // The catalogue instance() loads with the log: its file as set_paths names
  // it (the install folder's by default), else the built-in one. False only
  // when neither parses.
  static bool load_catalogue(kovex::EventCatalogue& out);

  // Drops the process-wide pointer; users holding a copy keep the log open.
  static void release_instance();

  // An event log on the given files (named as set_paths names them), apart
  // from the process-wide one.
  static std::shared_ptr<KovexEventDB> open(const std::string& db_path,
                                            const std::string& catalogue_path);

  ~KovexEventDB();
  KovexEventDB(const KovexEventDB&) = delete;
  KovexEventDB& operator=(const KovexEventDB&) = delete;

  // Records one event of type `code` now. 0; -2 unknown code; -(SQLite code).
  int add_event(uint64_t code, const EventKeys& keys);

  // The rows with severity >= min_severity and start_epoch <= epoch <= end_epoch,
  // in table order, into `events` (emptied first). 0 or -(SQLite code).
  int list_events(uint64_t start_epoch, uint64_t end_epoch, int32_t min_severity,
                  std::vector<EventRecord>& events);

  // Number of rows, or -(SQLite code).
  int count_events();

  // Deletes the rows older than `older_than_epoch` when it is > 0, then keeps
  // the newest `keep` rows by epoch then id (0: none, negative: 1000).
  // 0 or -(SQLite code).
  int purge_events(int64_t older_than_epoch, int32_t keep);

  // The catalogue, fixed for the life of the log.
  const std::map<uint64_t, EventType>& catalogue_by_code() const { return catalogue_.by_code; }
  const std::map<std::string, kxapi::EventJsonEntity>& catalogue_by_key() const {
    return catalogue_.by_key;
  }

 private:
  KovexEventDB(sqlite3* db, kovex::EventCatalogue catalogue);

  int purge_step(sqlite3_stmt*& slot, const std::string& sql, int64_t value);

  sqlite3* db_;
  kovex::EventCatalogue catalogue_;
  // Statements prepared on first use, each used under the connection's mutex.
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* list_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* purge_older_ = nullptr;
  sqlite3_stmt* purge_all_ = nullptr;
  sqlite3_stmt* purge_keep_ = nullptr;
};

// Creates events_v2 on an open connection and takes over the rows of a legacy
// table `events`, once: the legacy table is only read, and a row that cannot
// be copied stays there, named in the log. 0; -1 when the table cannot be
// made or the legacy table cannot be looked for.
int create_events_table(sqlite3* db);
