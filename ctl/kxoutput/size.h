// Size texts: byte counts in decimal units (kB, MB, ...) or binary ones.
#pragma once

#include <cstdint>
#include <string>

namespace kovexctl {

// 0 B, 999 B, 1.5 kB, 123 MB, 1000 kB (for 999999).
std::string SizeText(uint64_t bytes);
// The same with powers of 1024: 1.5 KiB, 10 GiB.
std::string SizeTextIEC(uint64_t bytes);
// The size text followed by " (N B)" from 1000 bytes up, as describe prints it.
std::string SizeTextWithBytes(uint64_t bytes);

inline constexpr uint64_t kSectorBytes = 512;
inline constexpr uint64_t kBlockBytes = 4096;

}  // namespace kovexctl
