#pragma once
// Local calendar fields of the server's time zone, internal to server/cc.
#include <cstdint>
#include <ctime>

namespace cc_time {

// `epoch` (seconds since 1970) broken into local fields.
std::tm local_fields(int64_t epoch);
// Local fields back to seconds; out-of-range fields carry over (hour 24 is the
// next day) and the C library decides the daylight-saving offset.
int64_t from_local_fields(std::tm tm);
// Both times show the same local date, hour and minute.
bool same_local_minute(int64_t a, int64_t b);

}  // namespace cc_time
