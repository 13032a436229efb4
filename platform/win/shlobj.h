#pragma once
// Shell folders. The Program Files folder is "C:\Program Files", which the
// path map puts at $KOVEX_ROOT/Program Files.
#include "platform/win/win32.h"

#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_COMMON_APPDATA 0x0023
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
