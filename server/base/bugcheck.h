#pragma once
// A broken invariant that the server cannot run on: logs
// "BUGCHECK FAILED: <what> : <check>" and ends the process with status 999.
[[noreturn]] void kovex_bugcheck(const char* what, int check);

#define KOVEX_BUGCHECK(cond, what, check) \
  do {                                    \
    if (!(cond)) kovex_bugcheck(what, check); \
  } while (0)
