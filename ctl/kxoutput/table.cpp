/*
 * Draws rows of text as a box table. RenderTable first settles the headings, then breaks the cells
 * into lines with WrapCell and takes the widest line of a column as its width; it draws only after
 * that, since borders and padding need the final widths. Widths count characters through
 * TextWidth, not bytes, because borders and cells may hold multi-byte UTF-8. PrintTable writes the
 * finished string to a stream.
 */
#include "ctl/kxoutput/table.h"

#include <algorithm>
#include <cctype>

namespace kovexctl {

size_t TextWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so the three bytes of
    // "─" count as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

// Gives at least one line: an empty text yields one empty line, and "a\n" yields "a" and an empty
// line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string heading_text(const std::string& h) {
  std::string s = h;
  for (char& c : s) {
    c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string pad(const std::string& text, size_t width, bool right) {
  const size_t w = TextWidth(text);
  // The comparison guards the subtraction, because size_t would wrap round for a text wider than
  // the column.
  const std::string fill(width > w ? width - w : 0, ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

std::vector<std::string> WrapCell(const std::string& text, size_t limit) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(text)) {
    if (limit == 0 || TextWidth(line) <= limit) {
      out.push_back(line);
      continue;
    }
    std::string cur;
    size_t pos = 0;
    // Words are joined while they fit. With limit 7, "aa bbb cccc" gives "aa bbb" (2 + 1 + 3 = 6);
    // adding "cccc" would make 11, so it starts a new line. Runs of spaces shrink to one because
    // empty words are skipped.
    while (pos <= line.size()) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      std::string word = line.substr(pos, sp - pos);
      pos = sp + 1;
      if (word.empty()) continue;
      if (cur.empty()) {
        cur = word;
      } else if (TextWidth(cur) + 1 + TextWidth(word) <= limit) {
        cur += ' ';
        cur += word;
      } else {
        out.push_back(cur);
        cur = word;
      }
    }
    out.push_back(cur);
  }
  return out;
}

std::string RenderTable(const std::vector<TableColumn>& columns, const std::vector<TableRow>& rows,
                        size_t limit, bool row_lines) {
  const size_t ncol = columns.size();
  std::vector<std::string> headings;
  for (const auto& c : columns) headings.push_back(heading_text(c.heading));
  // The count must be added before the widths are measured, or the heading could outgrow its
  // column; four rows turn "PD ID" into "PD ID (4)".
  if (rows.size() > 3 && !headings.empty()) {
    headings[0] += " (" + std::to_string(rows.size()) + ")";
  }

  // Each row becomes lines of cells; widths follow the widest line.
  std::vector<std::vector<std::vector<std::string>>> cells(rows.size());
  std::vector<size_t> width(ncol, 0);
  for (size_t c = 0; c < ncol; ++c) width[c] = TextWidth(headings[c]);
  for (size_t r = 0; r < rows.size(); ++r) {
    cells[r].resize(ncol);
    for (size_t c = 0; c < ncol; ++c) {
      // A row shorter than the column list gets empty cells; entries beyond the last column are
      // not drawn.
      const std::string text = c < rows[r].size() ? rows[r][c] : std::string();
      cells[r][c] = WrapCell(text, limit);
      for (const auto& l : cells[r][c]) width[c] = std::max(width[c], TextWidth(l));
    }
  }

  auto rule = [&](const char* left, const char* mid, const char* right) {
    std::string s = left;
    for (size_t c = 0; c < ncol; ++c) {
      if (c) s += mid;
      // The 2 covers the space that the line lambda puts on either side of a cell.
      s += repeat("─", width[c] + 2);
    }
    return s + right + "\n";
  };
  auto line = [&](const std::vector<std::string>& texts, bool header) {
    std::string s = "│";
    for (size_t c = 0; c < ncol; ++c) {
      const bool right = !header && columns[c].numeric;
      s += " " + pad(texts[c], width[c], right) + " │";
    }
    return s + "\n";
  };

  std::string out = rule("┌", "┬", "┐");
  out += line(headings, true);
  out += rule("├", "┼", "┤");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r && row_lines) out += rule("├", "┼", "┤");
    size_t nlines = 1;
    for (size_t c = 0; c < ncol; ++c) nlines = std::max(nlines, cells[r][c].size());
    for (size_t l = 0; l < nlines; ++l) {
      std::vector<std::string> texts(ncol);
      for (size_t c = 0; c < ncol; ++c) {
        if (l < cells[r][c].size()) texts[c] = cells[r][c][l];
      }
      out += line(texts, false);
    }
  }
  out += rule("└", "┴", "┘");
  return out;
}

void PrintTable(std::ostream& out, const std::vector<TableColumn>& columns,
                const std::vector<TableRow>& rows, size_t limit, bool row_lines) {
  out << RenderTable(columns, rows, limit, row_lines);
}

}  // namespace kovexctl
