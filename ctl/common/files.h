// Files that matter are replaced whole: a temporary file in the same folder,
// flushed to the disk, then renamed over the old one, so a reader sees the
// old file or the new one and never a part of either.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "ctl/common/args.h"
#include "ctl/kxoutput/status.h"

namespace kovexctl {

// Writes `bytes` to `file` with permission bits `mode`; the folder must
// exist. The error names the step and the file ("rename <file>: ...").
Err WriteFileAtomic(const std::filesystem::path& file, const std::string& bytes, mode_t mode);

// The whole of `file`. A failure reads as the tool's runtime words it:
// "open <file>: no such file or directory", "read <file>: is a directory",
// with `shown` in place of the file's path when given.
Parsed<std::string> ReadFileText(const std::filesystem::path& file, const std::string& shown = {});

}  // namespace kovexctl
