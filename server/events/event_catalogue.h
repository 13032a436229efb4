#pragma once
// The event catalogue: every event type the server can record, with its code,
// dotted key, severity and message templates by version. One JSON document is
// built into the server (the text of l10n/en-us.json in this directory); a file
// of the same form in the install folder replaces it as a whole.
#include <cstdint>
#include <map>
#include <string>

#include "kovexapi.pb.h"

// The values of one event by placeholder name ("pd_id" -> "3").
using EventKeys = std::map<std::string, std::string>;

// One event type as the event log records it.
struct EventType {
  int32_t severity = 10;  // kxapi::EventSeverity number
  uint64_t version = 0;   // highest message version of the type
  std::string message;    // template of that version
};

// "info" 10, "warning" 20, "error" 30, "critical" 40, "fatal" 50 (exact,
// case-sensitive); any other text 10.
int32_t parse_event_severity(const std::string& text);

// Replaces every ${name} of `tmpl` by its value in `keys`, or by "???" when
// `keys` lacks it. Values are inserted literally, never scanned again.
std::string expand_event_message(const std::string& tmpl, const EventKeys& keys);

// Event code of a drive reaching `state` (kxapi::PhysicalDriveState), or -1.
int pd_state_event_code(int state);
// Event code of a drive group reaching `state` (kxapi::DriveGroupState), or -1.
int dg_state_event_code(int state);

namespace kovex {

// A loaded catalogue: by code for recording, by key for management clients.
struct EventCatalogue {
  std::map<uint64_t, EventType> by_code;
  std::map<std::string, kxapi::EventJsonEntity> by_key;
};

// The catalogue compiled into the server.
const std::string& builtin_event_catalogue();

// Parses a catalogue text. On failure returns false with the reason in
// `error` and leaves `out` as it was.
bool parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error);

// The catalogue the event log runs with: the file at `replacement_path` (a
// path as the platform names it, read with read_file) when it can be read and
// parsed, else the built-in one. False only when neither parses.
bool load_event_catalogue(const std::string& replacement_path, EventCatalogue& out);

}  // namespace kovex
