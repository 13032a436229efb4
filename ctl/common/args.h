// The rules every command applies to its arguments: ID lists with ranges,
// argument counts, device-name prefixes, attribute tables and completion
// candidates. None of these print; each gives a value or an error text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ctl/cli/command.h"

namespace kovexctl {

// A value or the text of the error that refused it.
template <typename T>
class Parsed {
 public:
  Parsed(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  static Parsed Fail(std::string text) { return Parsed(Error{std::move(text)}); }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  struct Error {
    std::string text;
  };
  explicit Parsed(Error e) : v_(std::move(e)) {}
  std::variant<T, Error> v_;
};

// Object limits: the ranges of IDs that exist at all.
inline constexpr int32_t kMaxPDId = 31;
inline constexpr int32_t kMaxDGId = 3;
inline constexpr int32_t kMaxVDId = 7;

// IDs and ranges ("0-3", "5") as the list commands read them, repeats removed.
// A range (digits, a dash, digits) whose end lies past `range_max` is refused
// with the range text of ExpandRangeId, so that a range never expands past the
// IDs that can exist; a single ID is not bounded (the server, or the MD
// configuration, decides about it). Otherwise the error text is the bad
// argument itself.
Parsed<std::vector<int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& texts,
                                                  int64_t range_max);
Parsed<std::vector<uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& texts,
                                                    int64_t range_max);

// One number within min..max: "Out of range: Min=%d, Max=%d, Input=%d".
Parsed<uint32_t> RangedAtoi(const std::string& text, uint32_t min, uint32_t max);
// One item: a number or a range a-b within min..max.
Parsed<std::vector<uint32_t>> ExpandRangeId(const std::string& text, uint32_t min, uint32_t max);
// Items separated by commas, in order, repeats kept.
Parsed<std::vector<uint32_t>> ExpandRangeIdList(const std::string& text, uint32_t min,
                                                uint32_t max);
// Every text's ID list, in order, repeats removed (first place kept).
Parsed<std::vector<uint32_t>> ExpandRangeIdListArgs(const std::vector<std::string>& texts,
                                                    uint32_t min, uint32_t max);
// "/dev/nvme0-2,5" gives /dev/nvme0, /dev/nvme1, /dev/nvme2, /dev/nvme5; a text
// that is not a prefix followed by an ID list stays as it is.
Parsed<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& prefixes,
                                                const std::string& text, uint32_t min,
                                                uint32_t max);

// Empty, or "Invalid prefix: %s (Expects: %v)" for the first argument without one.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const Args& args);
std::string MinArgs(const Args& args, size_t n);
std::string ExactArgs(const Args& args, size_t n);
std::string NoArgs(const Args& args);

// Attribute tables: attribute name to accepted values. "N...M" accepts an ID
// list within N..M; "<DG_ID>" and "<PD_ID>" stand for the live IDs.
using AttrTable = std::map<std::string, std::vector<std::string>>;
bool IsValidVal(const std::string& arg, const std::string& accepted);
std::string CheckValidAttr(const AttrTable& table, const Args& args);
std::string GenerateValidAttrStr(const AttrTable& table);
Completion CompleteValidAttr(const AttrTable& table, const Args& args,
                             const std::string& to_complete);
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const Args& args);
std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& prefix);
bool IsValidGUID(const std::string& text);

// A decimal integer of `bits` signed bits, as Go's strconv.ParseInt reads it;
// the error text quotes the argument and names the kind of failure.
Parsed<int64_t> ParseSignedInt(const std::string& text, int bits);
Parsed<uint64_t> ParseUnsignedInt(const std::string& text, int bits);

}  // namespace kovexctl

namespace kovexctl {

// Candidates of live IDs (or paths) for a command's arguments: those not given
// yet that begin with the text being completed. No space after a single
// completion when at most one candidate is left before the prefix filter.
Completion CompleteRemaining(const std::vector<std::string>& all, const Args& given,
                             const std::string& to_complete);

}  // namespace kovexctl
