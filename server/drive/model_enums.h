#pragma once
// Texts of the storage model's enumerations (kxapi numbers), the parsers of
// the few texts that requests and configuration files carry, and three state
// predicates. Every function is a pure function of its argument.
#include <cstdint>
#include <string>
#include <string_view>

// parse_event_severity belongs to the event catalogue; it is declared there.
#include "server/events/event_catalogue.h"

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
std::string led_pattern_name(int pattern);      // "normal" .. "missing", "unknown"
std::string led_state_name(int state);          // "OFF", "ON", "BLINK", "UNKNOWN"
std::string led_type_name(int type);            // "PWR", "ATTN", "UNKNOWN"

// "NORMAL" 0 .. "MISSING" 6, case ignored; anything else 0.
int parse_led_pattern(std::string_view text);
// "on"/"ON"/"On" 1, "blink"/"BLINK"/"Blink" 2; anything else 0.
int parse_led_state(std::string_view text);
// "PWR" 0, "ATTN" 1, case ignored; anything else 2 (LT_UNKNOWN).
int parse_led_type(std::string_view text);
// Lower-cased, then "offline" 1, "online" 2, "bad" 3, "good" 4; else 0.
int parse_pd_marker(std::string_view text);
