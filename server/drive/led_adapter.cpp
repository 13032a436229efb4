/*
 * Passes the LED calls of the DriveLedManager interface unchanged to a KovexLedManager, which the
 * wrapper keeps alive through its shared pointer.
 */
#include "server/drive/led_adapter.h"

namespace {

class LedManagerLink final : public DriveLedManager {
 public:
  explicit LedManagerLink(std::shared_ptr<KovexLedManager> leds) : leds_(std::move(leds)) {}
  void probe_led_bdf(uint64_t slot_address, int32_t slot) override { leds_->probe_led_bdf(slot_address, slot); }
  int get_led_slot(uint64_t slot_address, int32_t* slot) override { return leds_->get_led_slot(slot_address, slot); }
  void update_pd_led(const LedTarget& target) override { leds_->update_pd_led(target); }
  void locate_pd_led(const LedTarget& target) override { leds_->locate_pd_led(target); }
  void remove_pd_led(const LedTarget& target) override { leds_->remove_pd_led(target); }

 private:
  std::shared_ptr<KovexLedManager> leds_;
};

}  // namespace

// Null in gives null out, so the caller can see that there is no LED manager instead of holding a
// wrapper with nothing behind it.
std::shared_ptr<DriveLedManager> drive_led_manager(std::shared_ptr<KovexLedManager> leds) {
  if (!leds) return nullptr;
  return std::make_shared<LedManagerLink>(std::move(leds));
}
