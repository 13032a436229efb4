/*
 * Runs a worker thread that prints dots until Stop wakes and joins it; mu_ guards stop_, and the
 * destructor calls Stop, so leaving a scope ends the dots.
 */
#include "ctl/create/progress.h"

#include "ctl/cli/context.h"

namespace kovexctl {

ProgressDots::ProgressDots(Ctx& ctx, bool quiet) : ctx_(ctx), draw_(!quiet && ctx.io.out_is_tty) {
  worker_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mu_);
    while (!cv_.wait_for(lk, ctx_.settings.dot_interval, [this] { return stop_; })) {
      if (draw_) {
        ctx_.err() << "." << std::flush;
        drawn_ = true;
      }
    }
  });
}

ProgressDots::~ProgressDots() { Stop(); }

void ProgressDots::Stop() {
  // A second call finds the thread already joined and returns.
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
  // The result lines share standard error with the dots.
  if (drawn_) ctx_.err() << "\n";
}

}  // namespace kovexctl
