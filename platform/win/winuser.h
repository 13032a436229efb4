#pragma once
// Windows, message loops and console control events.
//
// A window belongs to the thread that created it; GetMessage on that thread
// returns its posted messages and, before them, runs the window procedure for
// messages that other threads sent (SendMessage waits for that), as Windows
// does. Device and power notifications reach windows that way.
//
// Console control: SetConsoleCtrlHandler handlers run on a new thread for each
// event, the last added first, until one returns TRUE. SIGINT raises
// CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP CTRL_CLOSE_EVENT and SIGTERM
// CTRL_SHUTDOWN_EVENT (kxsim::inject_console_event raises any). After a close,
// logoff or shutdown event the process ends once the handlers have returned;
// after Ctrl-C or Ctrl-Break only when no handler returned TRUE.
#include "platform/win/win32.h"

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
struct POINT {
  LONG x;
  LONG y;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define WS_OVERLAPPED 0x00000000u
#define WS_THICKFRAME 0x00040000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define CW_USEDEFAULT (static_cast<int>(0x80000000u))
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))
#define PM_NOREMOVE 0x0u
#define PM_REMOVE 0x1u

ATOM RegisterClassW(const WNDCLASSW* wc);
ATOM RegisterClassA(const WNDCLASSA* wc);
BOOL UnregisterClassW(LPCWSTR name, HINSTANCE inst);
HWND CreateWindowExW(DWORD ex_style, LPCWSTR cls, LPCWSTR title, DWORD style, int x, int y, int w, int h,
                     HWND parent, HMENU menu, HINSTANCE inst, LPVOID param);
HWND CreateWindowExA(DWORD ex_style, LPCSTR cls, LPCSTR title, DWORD style, int x, int y, int w, int h,
                     HWND parent, HMENU menu, HINSTANCE inst, LPVOID param);
#define CreateWindowW(cls, title, style, x, y, w, h, parent, menu, inst, param) \
  CreateWindowExW(0, cls, title, style, x, y, w, h, parent, menu, inst, param)
#define CreateWindowA(cls, title, style, x, y, w, h, parent, menu, inst, param) \
  CreateWindowExA(0, cls, title, style, x, y, w, h, parent, menu, inst, param)
// Runs WM_DESTROY on the window and forgets it.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// Returns 0 on WM_QUIT, -1 on failure (an invalid window), else nonzero.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max);
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wp, LPARAM lp);
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void PostQuitMessage(int code);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
HMODULE GetModuleHandleW(LPCWSTR name);
HMODULE GetModuleHandleA(LPCSTR name);

// ---- console ------------------------------------------------------------------
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u
using PHANDLER_ROUTINE = BOOL (*)(DWORD);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
