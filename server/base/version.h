#pragma once
// The server's version: the build's version text, its packed 64-bit form and
// the product family name.
//
// Packed version: major in bits 40-47, minor 32-39, patch 16-31, build 0-15;
// bits 48-63 are 0, so packed values compare in version order.
#include <cstdint>
#include <string>
#include <string_view>

// The build's version text, e.g. "1.2.5-85.3f2a9c1.standard": major.minor.patch,
// a hyphen, the build number and the build's suffix (commit tag and edition).
const char* kovex_version_string();

// The packed form of the build's version text, or -1 when the text does not parse.
int64_t parse_running_version();

// The packed form of a version text of the shape above, or -1 when it does not
// parse. A build number above 65535 is taken as 65535 (with a warning).
int64_t parse_version_text(std::string_view text);

// Packs the four numbers; a part out of range is a bug check (the process ends
// with status 999).
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build" of a packed version, e.g. "1.2.5-85".
std::string version_to_string(uint64_t packed);

// "Tessavolt".
const char* product_family_name();
