// Progress dots while a long server call runs: one "." a second on standard
// error, drawn only when standard output is a terminal, so that a script
// reading standard output (JSON) sees nothing of them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kovexctl {

struct Ctx;

class ProgressDots {
 public:
  ProgressDots(Ctx& ctx, bool quiet);
  ~ProgressDots();
  // Stops the dots; no dot follows once it returns. Ends a line of dots.
  void Stop();

 private:
  Ctx& ctx_;
  bool draw_;
  bool stop_ = false;
  bool drawn_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread worker_;
};

}  // namespace kovexctl
