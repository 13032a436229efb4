/*
 * Passes each request to the driver and answers at once, or marks it pending and lets a detached
 * thread wait out any delay and complete it.
 */
#include "platform/kdrv/kdrv_device.h"

#include <thread>

#include "platform/win/sim.h"

namespace kxsim {

IoResult KdrvInterfaceDevice::ioctl(IoRequest& r) {
  KdrvReply rep = drv_->ioctl(r.code, r.in, r.in_len, r.out, r.out_len);
  if (!rep.pending && rep.delay.count() == 0) return rep.error ? IoResult::fail(rep.error) : IoResult::done(rep.bytes);
  // Answered later, as a request in flight.
  auto c = r.pend();
  // Captured by copy, because this call returns before the thread finishes.
  std::thread([c, rep] {
    if (rep.delay.count() > 0) sim_sleep(rep.delay);
    c->complete(rep.error, rep.error ? 0 : rep.bytes);
  }).detach();
  return IoResult::pending();
}

}  // namespace kxsim
