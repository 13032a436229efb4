/*
 * Trims blanks from text and turns an errno value into a message; each function hands back a new
 * string.
 */
#include "ctl/common/text.h"

#include <cctype>
#include <cstring>

namespace kovexctl {

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The unsigned char step is needed: tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace kovexctl
