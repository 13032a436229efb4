// See core_led_bridge.h: compiled with the LED manager's header alone.
#include "server/host/core_led_bridge.h"

#include "server/led/led_manager.h"

namespace kovex::host_led {

// Offers the LED manager's methods as free functions that take the manager as their first
// argument, so a caller can use it without seeing its class definition. A caller gets the manager
// from instance() and passes it to the others.
std::shared_ptr<KovexLedManager> instance(std::shared_ptr<KovexHandle> kernel) {
  return KovexLedManager::instance(std::move(kernel));
}
// The manager is taken by reference here and below, so a null pointer from instance() has to be
// ruled out before dereferencing it.
int read_led_config(KovexLedManager& m, kxapi::LedConfig& conf) { return m.read_led_config(conf); }
void set_led_config(KovexLedManager& m, const kxapi::LedConfig& conf) { m.set_led_config(conf); }
void set_pd_led_pattern(KovexLedManager& m, const LedTarget& t, kxapi::LedPattern p) { m.set_pd_led_pattern(t, p); }
void update_pd_led(KovexLedManager& m, const LedTarget& t) { m.update_pd_led(t); }
void locate_pd_led(KovexLedManager& m, const LedTarget& t) { m.locate_pd_led(t); }
void remove_pd_led(KovexLedManager& m, const LedTarget& t) { m.remove_pd_led(t); }
void probe_led_bdf(KovexLedManager& m, uint64_t slot_address, int32_t slot) { m.probe_led_bdf(slot_address, slot); }
int get_led_slot(KovexLedManager& m, uint64_t slot_address, int32_t* slot) {
  return m.get_led_slot(slot_address, slot);
}

}  // namespace kovex::host_led
