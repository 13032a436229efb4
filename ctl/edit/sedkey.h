// The key file of `edit config sed file`: one "<GUID>, <KEY>" a line.
#pragma once

#include <string>

#include "ctl/kxoutput/status.h"
#include "kovexapi.pb.h"

namespace kovexctl {

// Adds the file's keys to `config` (each under locking range 0; a later line
// for a GUID replaces an earlier one). Lines end in a line feed, a carriage
// return before it is dropped, blank lines are skipped. The GUID and the key
// are split at the line's one comma; blanks around the GUID, around the comma
// and at the line's ends are dropped, blanks inside a key are part of it. The
// first bad line ends the reading with an error that names its number and
// never its text (it holds a key); nothing of the file is added then. A file
// that cannot be read gives the runtime's "open <file>: <reason>"; the
// format errors name no file: the caller adds it.
Err ReadSedKey(const std::string& file, kxapi::SedConfig* config);

}  // namespace kovexctl
