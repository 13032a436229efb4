/*
 * Splits text into tokens and trims trailing characters, working on single bytes.
 */
#include "server/base/strings.h"

#include <array>

void split_string(std::string_view text, std::string_view delims, std::vector<std::string>& out) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  size_t found = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(delims, pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(delims, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    ++found;
    // Stops on the delimiter, which the next search skips along with any that follow it.
    pos = end;
  }
  if (found == 0) out.emplace_back(text);
}

void rtrim(std::string& text, std::string_view set) {
  std::array<bool, 256> marked{};
  // Indexing by unsigned char keeps bytes above 127 inside the 256-entry table.
  for (unsigned char c : set) marked[c] = true;
  size_t n = text.size();
  while (n > 0 && marked[static_cast<unsigned char>(text[n - 1])]) --n;
  text.resize(n);
}

std::string rtrim_whitespace(std::string_view text) {
  std::string s(text);
  rtrim(s, " \t\r\n");
  return s;
}
