/*
 * Converts text between UTF-8 (or another code page) and UTF-16 in two calls to the Windows
 * converter: the first only measures, the second fills a string of exactly that size. Empty input
 * and a failed measurement both give an empty string, so callers cannot tell them apart.
 */
#include "server/os/os_text.h"

std::u16string to_wstring(std::string_view text, UINT code_page) {
  if (text.empty()) return {};
  // The length is passed explicitly because a string_view need not be zero-terminated; the count
  // then includes no terminator.
  int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  // With an explicit length, zeros inside the input are converted too, so the cut is made here:
  // "a\0b" becomes "a".
  if (auto z = out.find(u'\0'); z != std::u16string::npos) out.resize(z);
  return out;
}

std::string to_string(std::u16string_view text, UINT code_page) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  // Same cut as in to_wstring, so both directions end at the first zero.
  if (auto z = out.find('\0'); z != std::string::npos) out.resize(z);
  return out;
}
