// The box tables of the list and describe commands.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace kovexctl {

struct TableColumn {
  std::string heading;   // upper-cased when drawn; '_' becomes a space
  bool numeric = false;  // numeric cells are aligned right
};
using TableRow = std::vector<std::string>;

// A cell longer than `limit` characters is broken at spaces into lines of at
// most `limit` (a longer word keeps a line of its own); 0 means no limit.
// With more than three rows the first heading shows the row count.
std::string RenderTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                        size_t limit, bool row_lines = false);
void PrintTable(std::ostream& out, const std::vector<TableColumn>& columns,
                const std::vector<TableRow>& rows, size_t limit, bool row_lines = false);

// Display width of UTF-8 text, one column per code point.
size_t TextWidth(const std::string& s);
// The word wrapping of a cell.
std::vector<std::string> WrapCell(const std::string& text, size_t limit);

}  // namespace kovexctl
