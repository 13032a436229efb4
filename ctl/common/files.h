// Files that matter are replaced whole: a temporary file in the same folder,
// flushed to the disk, then renamed over the old one, so a reader sees the
// old file or the new one and never a part of either.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "ctl/kxoutput/status.h"

namespace kovexctl {

// Writes `bytes` to `file` with permission bits `mode`; the folder must
// exist. The error names the step and the file ("rename <file>: ...").
Err WriteFileAtomic(const std::filesystem::path& file, const std::string& bytes, mode_t mode);

}  // namespace kovexctl
