/*
 * A per-thread count of live holds decides whether the sink drops a line, so holds can nest while
 * other threads keep logging.
 */
#include "server/host/held_back_lines.h"

namespace kovex::host {

namespace {
thread_local int t_held = 0;
}  // namespace

HeldBackLines::HeldBackLines(bool hold) : hold_(hold) {
  if (hold_) ++t_held;
}

HeldBackLines::~HeldBackLines() {
  if (hold_) --t_held;
}

bool lines_held_back() { return t_held > 0; }

void HoldBackSink::log(const spdlog::details::log_msg& msg) {
  if (lines_held_back() || !inner_->should_log(msg.level)) return;
  inner_->log(msg);
}

}  // namespace kovex::host
