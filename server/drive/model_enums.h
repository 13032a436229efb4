#pragma once
// Texts of the storage model's enumerations (kxapi numbers), the parsers of
// the few texts that requests and configuration files carry, and three state
// predicates. Every function is a pure function of its argument.
#include <cstdint>
#include <string>
#include <string_view>

// parse_event_severity belongs to the event catalogue; it is declared there.
#include "server/events/event_catalogue.h"
// The LED enumerations' texts and parsers are the LED manager's.
#include "server/led/led_names.h"
using kovex::led_pattern_name;
using kovex::led_state_name;
using kovex::led_type_name;
using kovex::parse_led_pattern;
using kovex::parse_led_state;
using kovex::parse_led_type;

// DGS_OPTIMAL, DEGRADED, PARTIALLY_DEGRADED, RECOVERY, INIT, RESYNC, RESCUE.
bool dg_state_is_active(int state);
// PDS_ONLINE or PDS_REBUILD.
bool pd_is_in_use(int state);
// PDS_ONLINE, HOTSPARE, REBUILD or UNCONFIGURED_GOOD: the drive carries the
// on-drive metadata.
bool pd_state_has_metadata(int state);

std::string raid_level_name(int mode);          // "RAID0" .. "RAID6", "UNKNOWN"
std::string dg_state_name(int state);           // "offline" .. "rescue", "unknown"
std::string pd_state_name(int state);           // "online" .. "unconfigured bad", "unknown"
std::string pd_type_name(int type);             // "NVME_PCI" .. "NVME_FABRIC_NS", "UNKNOWN"
std::string rebuild_speed_name(int speed);      // "low", "normal", "high", "(null)"

// Lower-cased, then "offline" 1, "online" 2, "bad" 3, "good" 4; else 0.
int parse_pd_marker(std::string_view text);
