#pragma once
// Text conversion between the UTF-8 texts the server keeps and the UTF-16
// texts of the wide Windows calls.
#include <string>
#include <string_view>

#include "platform/win/win32.h"

// The whole input converted; the result ends at its first zero character.
std::u16string to_wstring(std::string_view text, UINT code_page = CP_UTF8);
std::string to_string(std::u16string_view text, UINT code_page = CP_UTF8);
