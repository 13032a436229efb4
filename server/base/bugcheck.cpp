/*
 * Logs the failed check and flushes it before std::exit ends the process.
 */
#include "server/base/bugcheck.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

void kovex_bugcheck(const char* what, int check) {
  spdlog::error("BUGCHECK FAILED: {} : {}", what, check);
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::exit(999);
}
