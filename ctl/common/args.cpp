/*
 * Turns argument texts into checked values and completion candidates, without printing anything.
 * Integer parsing lies at the bottom; range and list expansion build on it, and the attribute
 * checks build on the lists. Failures travel upwards as the error side of a Parsed or as a
 * non-empty string, and the first failure ends the work. There are two families of range readers
 * with different rules: the ParseRanged functions bound only the end of a range, while the Expand
 * functions hold each ID within min and max.
 */
#include "ctl/common/args.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "ctl/kxoutput/output.h"

namespace kovexctl {

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool has_digit(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "a-b" with digits only around one dash.
bool split_range(const std::string& s, std::string& a, std::string& b) {
  // Splits at the first dash and demands digits on both sides. "1-2-3" leaves "2-3" on the right
  // and "-5" leaves nothing on the left, so neither is a range. Both outputs are overwritten once
  // a dash is found, even when the result is false.
  const size_t dash = s.find('-');
  if (dash == std::string::npos) return false;
  a = s.substr(0, dash);
  b = s.substr(dash + 1);
  return all_digits(a) && all_digits(b);
}

std::string range_error(int64_t min, int64_t max, const std::string& text) {
  return fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text);
}

template <typename T>
void add_unique(std::vector<T>& out, std::set<T>& seen, T v) {
  // The set answers whether a value was seen, while the vector keeps the order of first
  // appearance.
  if (seen.insert(v).second) out.push_back(v);
}

}  // namespace

// Takes one optional sign and then digits only, so an empty text, a lone "-" or a space is invalid
// syntax. The error quotes the text as given, sign included.
Parsed<int64_t> ParseSignedInt(const std::string& text, int bits) {
  std::string digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  if (!all_digits(digits)) {
    return Parsed<int64_t>::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  // The magnitude is compared with 2^(bits-1) in 128 bits, which leaves room for the asymmetric
  // ends. With 32 bits the limit is 2147483648: "-2147483648" passes, "2147483648" does not.
  // Stopping as soon as the limit is passed keeps a very long digit string from overflowing v.
  const __int128 limit = (static_cast<__int128>(1) << (bits - 1));
  __int128 v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > limit) break;
  }
  if ((!neg && v >= limit) || (neg && v > limit)) {
    return Parsed<int64_t>::Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  return static_cast<int64_t>(neg ? -v : v);
}

// Accepts no sign at all, so "+5" is invalid syntax here although ParseSignedInt takes it. With 32
// bits, "4294967295" passes and "4294967296" is out of range; the test inside the loop also keeps
// v from overflowing.
Parsed<uint64_t> ParseUnsignedInt(const std::string& text, int bits) {
  if (!all_digits(text)) {
    return Parsed<uint64_t>::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << bits;
  unsigned __int128 v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v >= limit) {
      return Parsed<uint64_t>::Fail(fmt::format("parsing \"{}\": value out of range", text));
    }
  }
  return static_cast<uint64_t>(v);
}

Parsed<std::vector<int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& texts,
                                                  int64_t range_max) {
  using R = Parsed<std::vector<int32_t>>;
  std::vector<int32_t> out;
  std::set<int32_t> seen;
  for (const std::string& t : texts) {
    std::string a, b;
    if (split_range(t, a, b)) {
      auto lo = ParseSignedInt(a, 32);
      auto hi = ParseSignedInt(b, 32);
      if (!lo || !hi) return R::Fail(t);
      // This test comes before the loop so that a huge range is refused rather than expanded: with
      // range_max 31, "0-2000000000" fails at once. A reversed range such as "5-3" passes it and
      // adds no IDs.
      if (*lo <= *hi && *hi > range_max) return R::Fail(range_error(0, range_max, t));
      // The 64-bit counter can step past the largest 32-bit end; an int32_t counter would overflow
      // there.
      for (int64_t v = *lo; v <= *hi; ++v) add_unique(out, seen, static_cast<int32_t>(v));
      continue;
    }
    if (!has_digit(t)) return R::Fail(t);
    // Texts that are not ranges go through the signed parser, so "-5" yields -5 here, while the
    // unsigned variant below refuses it.
    auto v = ParseSignedInt(t, 32);
    if (!v) return R::Fail(t);
    add_unique(out, seen, static_cast<int32_t>(*v));
  }
  return out;
}

// Finds ranges by searching inside the text, unlike the signed variant, which needs digits right
// up to both ends. A text with one digits-dash-digits match and exactly two digit runs counts as a
// range, so "x0-2" reads as 0 to 2. "0-2-5" has three runs, falls through to the single-number
// path and is refused there.
Parsed<std::vector<uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& texts,
                                                    int64_t range_max) {
  using R = Parsed<std::vector<uint32_t>>;
  static const std::regex range_re(R"((\d+)-(\d+))");
  static const std::regex run_re(R"(\d+)");
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (const std::string& t : texts) {
    std::smatch m;
    const auto runs = std::distance(std::sregex_iterator(t.begin(), t.end(), run_re),
                                    std::sregex_iterator());
    if (std::regex_search(t, m, range_re) && runs == 2) {
      auto lo = ParseUnsignedInt(m[1].str(), 32);
      auto hi = ParseUnsignedInt(m[2].str(), 32);
      if (!lo || !hi) return R::Fail(t);
      if (*lo <= *hi && static_cast<int64_t>(*hi) > range_max) {
        return R::Fail(range_error(0, range_max, t));
      }
      for (uint64_t v = *lo; v <= *hi; ++v) add_unique(out, seen, static_cast<uint32_t>(v));
      continue;
    }
    if (!has_digit(t)) return R::Fail(t);
    auto v = ParseUnsignedInt(t, 32);
    if (!v) return R::Fail(t);
    add_unique(out, seen, static_cast<uint32_t>(*v));
  }
  return out;
}

Parsed<uint32_t> RangedAtoi(const std::string& text, uint32_t min, uint32_t max) {
  // Read as signed 64 bits so that "-1" or "4294967298" still parses and gets the range message
  // with its number. Narrowed to 32 bits too early, the second would become 2.
  auto v = ParseSignedInt(text, 64);
  if (!v) return Parsed<uint32_t>::Fail(v.error());
  // Compared as the number read, so that neither a negative number nor one
  // past 32 bits can wrap into the range.
  if (*v < static_cast<int64_t>(min) || *v > static_cast<int64_t>(max)) {
    return Parsed<uint32_t>::Fail(
        fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, *v));
  }
  return static_cast<uint32_t>(*v);
}

Parsed<std::vector<uint32_t>> ExpandRangeId(const std::string& text, uint32_t min, uint32_t max) {
  using R = Parsed<std::vector<uint32_t>>;
  std::string a, b;
  if (split_range(text, a, b)) {
    auto lo = ParseUnsignedInt(a, 32);
    auto hi = ParseUnsignedInt(b, 32);
    // Stricter than the ParseRanged functions: a reversed range is an error here, and both ends
    // are checked. A successful result therefore holds at least one ID, and its size is bounded by
    // max - min + 1.
    if (!lo || !hi || *hi < *lo || *lo < min || *hi > max) {
      return R::Fail(range_error(min, max, text));
    }
    std::vector<uint32_t> out;
    for (uint64_t v = *lo; v <= *hi; ++v) out.push_back(static_cast<uint32_t>(v));
    return out;
  }
  auto v = RangedAtoi(text, min, max);
  if (!v) return R::Fail(v.error());
  return std::vector<uint32_t>{*v};
}

Parsed<std::vector<uint32_t>> ExpandRangeIdList(const std::string& text, uint32_t min,
                                                uint32_t max) {
  std::vector<uint32_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // An empty item is not skipped: "0,,2", a trailing comma and an empty text all reach
    // ExpandRangeId with "" and fail as invalid syntax.
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
    auto ids = ExpandRangeId(item, min, max);
    if (!ids) return ids;
    // Repeats stay, so "0-2,1" gives 0, 1, 2, 1. ExpandRangeIdListArgs is the one that drops them.
    out.insert(out.end(), ids->begin(), ids->end());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Parsed<std::vector<uint32_t>> ExpandRangeIdListArgs(const std::vector<std::string>& texts,
                                                    uint32_t min, uint32_t max) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  // One set of seen IDs spans all the texts, so "0-2" followed by "1,3" gives 0, 1, 2, 3.
  for (const std::string& t : texts) {
    auto ids = ExpandRangeIdList(t, min, max);
    if (!ids) return ids;
    for (uint32_t id : *ids) add_unique(out, seen, id);
  }
  return out;
}

namespace {
// An ID list: items of digits or digits-digits, separated by commas.
bool is_id_list(const std::string& s) {
  static const std::regex re(R"(^\d+(-\d+)?(,\d+(-\d+)?)*$)");
  return std::regex_match(s, re);
}
}  // namespace

// Tries the prefixes in order and expands at the first one that is followed by nothing but an ID
// list. A text that fits no prefix comes back unchanged as the only element, but one that fits and
// has an ID outside min..max is an error.
Parsed<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& prefixes,
                                                const std::string& text, uint32_t min,
                                                uint32_t max) {
  using R = Parsed<std::vector<std::string>>;
  for (const std::string& p : prefixes) {
    if (text.rfind(p, 0) != 0 || !is_id_list(text.substr(p.size()))) continue;
    // The cut is made at the first digit of the whole text, which is the end of the prefix as long
    // as the prefix holds no digit. For "/dev/nvme0-2,5" the head is "/dev/nvme" and the list is
    // "0-2,5". IDs are printed anew from their numbers, so "/dev/nvme07" becomes "/dev/nvme7".
    size_t lead = 0;
    while (lead < text.size() && !std::isdigit(static_cast<unsigned char>(text[lead]))) ++lead;
    auto ids = ExpandRangeIdList(text.substr(lead), min, max);
    if (!ids) return R::Fail(ids.error());
    std::vector<std::string> out;
    for (uint32_t id : *ids) out.push_back(text.substr(0, lead) + std::to_string(id));
    return out;
  }
  return std::vector<std::string>{text};
}

std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const Args& args) {
  for (const std::string& a : args) {
    const bool ok = std::any_of(prefixes.begin(), prefixes.end(),
                                [&](const std::string& p) { return a.rfind(p, 0) == 0; });
    if (!ok) return fmt::format("Invalid prefix: {} (Expects: {})", a, GoList(prefixes));
  }
  return {};
}

// An empty string means the count is accepted, here and in the two checks below.
std::string MinArgs(const Args& args, size_t n) {
  if (args.size() >= n) return {};
  return fmt::format("Requires at least {} argument(s)", n);
}

std::string ExactArgs(const Args& args, size_t n) {
  if (args.size() == n) return {};
  return fmt::format("Requires exactly {} argument(s)", n);
}

std::string NoArgs(const Args& args) { return args.empty() ? std::string() : "Requires no argument"; }

bool IsValidVal(const std::string& arg, const std::string& accepted) {
  static const std::regex span(R"(^(\d+)\.\.\.(\d+)$)");
  std::smatch m;
  if (std::regex_match(accepted, m, span)) {
    // The shape is checked first because the list expansion would also take a signed number: "+1"
    // would otherwise pass for "0...3". With that span "0-2,3" is accepted and "2-4" is not.
    if (!is_id_list(arg)) return false;
    auto lo = ParseUnsignedInt(m[1].str(), 32);
    auto hi = ParseUnsignedInt(m[2].str(), 32);
    if (!lo || !hi) return false;
    return ExpandRangeIdList(arg, static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi)).ok();
  }
  return arg == accepted;
}

// Needs at least two arguments, the attribute and its value, so the count has to be checked
// beforehand. Placeholders such as "<DG_ID>" must have been replaced through ReplaceExistIDs,
// since IsValidVal would compare them as plain text and refuse a real ID.
std::string CheckValidAttr(const AttrTable& table, const Args& args) {
  const std::string& attr = args.at(0);
  const std::string& val = args.at(1);
  auto it = table.find(attr);
  if (it == table.end()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : table) names.push_back(k);
    return fmt::format("Unknown attribute: {} (Expects: {})", attr, GoList(names));
  }
  for (const std::string& acc : it->second) {
    if (IsValidVal(val, acc)) return {};
  }
  return fmt::format("Invalid {} value: {} (Expects: {})", attr, val, GoList(it->second));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string s = "\n<Attribute> <Value>:";
  for (const auto& [attr, values] : table) {
    s += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        s += "  " + attr + ": " + values[i] + "\n";
      } else {
        // Further values are indented to stand under the first: two leading spaces plus ": " make
        // 4, so an attribute of 5 letters gives 9 spaces.
        s += std::string(attr.size() + 4, ' ') + values[i] + "\n";
      }
    }
  }
  return s;
}

// Works by position: the first argument completes to attribute names, the second to the values of
// the attribute already given. An unknown attribute or a third argument gets no candidates.
Completion CompleteValidAttr(const AttrTable& table, const Args& args,
                             const std::string& to_complete) {
  Completion c;
  if (args.empty()) {
    for (const auto& [k, v] : table) {
      if (to_complete.empty() || k.rfind(to_complete, 0) == 0) c.candidates.push_back(k);
    }
    c.directive = kCompNoFile;
    return c;
  }
  auto it = table.find(args[0]);
  if (args.size() == 1 && it != table.end()) {
    if (to_complete.empty()) {
      c.candidates = it->second;
      c.directive = kCompNoFile;
    } else {
      c.candidates = GetAllMatchedPrefix(it->second, to_complete);
      c.directive = kCompNoSpace;
    }
    return c;
  }
  c.directive = kCompNoFile;
  return c;
}

namespace {
void replace_placeholder(std::vector<std::string>& list, const std::string& placeholder,
                         const std::vector<std::string>& ids) {
  for (size_t i = 0; i < list.size();) {
    if (list[i] == placeholder) {
      // The last element fills the gap and the IDs go to the end, so order is not kept: "<DG_ID>",
      // "none" with IDs 0 and 1 becomes "none", "0", "1". With no live IDs the placeholder simply
      // disappears. Only its first occurrence in a list is replaced.
      list[i] = list.back();
      list.pop_back();
      list.insert(list.end(), ids.begin(), ids.end());
      // The appended IDs are real values; do not look at them again.
      return;
    }
    ++i;
  }
}
}  // namespace

void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
  for (auto& [attr, values] : table) {
    replace_placeholder(values, "<DG_ID>", dg_ids);
    replace_placeholder(values, "<PD_ID>", pd_ids);
  }
}

// Each argument removes at most one equal candidate, and arguments that match none are ignored.
// The last candidate moves into the gap, so removing "b" from a, b, c, d leaves a, d, c. The list
// is taken by value, which leaves the caller's own unchanged.
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const Args& args) {
  for (const std::string& a : args) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] == a) {
        candidates[i] = candidates.back();
        candidates.pop_back();
        break;
      }
    }
  }
  return candidates;
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // Matches only at position 0; an empty prefix keeps every candidate.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

// Looks only at how the text begins, in lower case; what follows the prefix is not examined here.
bool IsValidGUID(const std::string& text) {
  return text.rfind("nqn.", 0) == 0 || text.rfind("t10.", 0) == 0 || text.rfind("naa.", 0) == 0;
}

}  // namespace kovexctl

namespace kovexctl {

Completion CompleteRemaining(const std::vector<std::string>& all, const Args& given,
                             const std::string& to_complete) {
  Completion c;
  const std::vector<std::string> left = RemoveExistArgs(all, given);
  // Counts what is left before filtering by the typed text. With 0, 1 and 10 left and "1" typed,
  // two candidates match but the count is 3, so the result is kCompNoFile.
  c.directive = left.size() <= 1 ? kCompNoSpace : kCompNoFile;
  c.candidates = GetAllMatchedPrefix(left, to_complete);
  return c;
}

}  // namespace kovexctl
