#pragma once
// Text helpers for identifiers that come from the driver, the operating system
// and the request handlers.
#include <string>
#include <string_view>
#include <vector>

// Appends to `out` the maximal runs of `text` that hold none of the characters
// of `delims`, in order (no empty tokens); when there is no token at all (empty
// text, or delimiters only) the whole text is appended once instead. `out` is
// not emptied first. The text is read up to its first NUL character.
void split_string(std::string_view text, std::string_view delims, std::vector<std::string>& out);

// Removes from the end of `text` every character that is in `set`; a text made
// only of such characters becomes empty.
void rtrim(std::string& text, std::string_view set);

// A copy of `text` without trailing blanks, tabs, carriage returns and line feeds.
std::string rtrim_whitespace(std::string_view text);
