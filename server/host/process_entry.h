#pragma once
// Process entry of kovex_server: the command words, the logging set-up and
// the console Ctrl handler.
//
//   kovex_server                 service dispatcher (started by the manager)
//   kovex_server install         install the service KovexServer
//   kovex_server uninstall       delete it
//   kovex_server -v              print the build version
//   kovex_server debug           run as a console program (port 50056)
//   kovex_server -p <port>       service dispatcher, RPC on <port>
#include "platform/win/win32.h"

// Opens logs\kovex_server.stdout.log, appends a dated banner and makes it the
// process's standard output handle. Runs once, before wmain.
void redirect_stdout_to_log();
// Closes that file at process end (when it was opened).
void close_stdout_log();

int wmain(int argc, WCHAR** argv);

BOOL console_ctrl_handler(DWORD ctrl_type);
