#pragma once
// Host reader of the device printf records (printf_record.h).
#include <cstdint>
#include <string>

namespace kovex {

enum class PrintfDecode {
  ok,          // `line` holds the record's text
  overflow,    // the writer ran out of room: `line` is "Printf buffer overflow"
  bad_magic,   // not a record: stop reading
  bad_offset,  // format offset 256 or more: stop reading
  corrupt,     // an argument or the format runs past the record: `line` ends with
               // "Corrupt printf buffer data - aborting"; stop reading
};

// Decodes one 256-byte record. Nothing outside the record is read, and no
// flag, width or conversion taken from it reaches the formatter unchecked:
// a conversion this reader does not accept is printed as its text. With
// `prefix` the line starts "[block, thread]: ".
PrintfDecode decode_printf_record(const uint8_t* record, bool prefix, std::string& line);

}  // namespace kovex
