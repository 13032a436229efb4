#pragma once
// Identifiers of the drive model and of the configuration.
//
// Unique id of a physical drive, drive group or virtual drive (64 bits):
//   bits 22-63  milliseconds since unique_id_epoch()
//   bits 14-21  0
//   bits  6-13  eight random bits
//   bits  0- 5  the kind (UID_KIND_*)
// Consecutive ids never share a millisecond.
#include <cstdint>
#include <string>

inline constexpr uint32_t UID_KIND_PD = 0;
inline constexpr uint32_t UID_KIND_DG = 1;
inline constexpr uint32_t UID_KIND_VD = 2;

// Seconds since 1970-01-01 00:00 UTC of local midnight at the start of
// 1 January 2021, taken as standard time; computed once.
int64_t unique_id_epoch();

// A new unique id of the given kind. Serialised by a mutex of its own, which
// may be taken while the service mutex or singleton_lock is held.
uint64_t make_unique_id(uint32_t kind);

// A random number from 2^61 to 2^62, both included (one half of a
// configuration's identity).
uint64_t make_random_id();

// The 36-character identity text of a configuration: the bytes of `low` from
// least to most significant, then those of `high`, in lower-case hex, with
// hyphens after the 4th, 6th, 8th and 10th byte.
std::string uuid_string(uint64_t low, uint64_t high);
