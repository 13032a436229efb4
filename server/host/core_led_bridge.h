#pragma once
// KovexLedManager's calls for the LED adapter of core_adapters.cpp.
//
// REPLACE: the storage model still defines its own LedTarget (the same
// members as server/led's), so no file can see both the drives' interfaces
// and the LED manager's header. This bridge is compiled beside the LED
// manager alone; the adapter sees only these declarations. When
// drive_links.h takes LedTarget from server/led/led_target.h, the adapter
// calls KovexLedManager directly and this bridge goes.
#include <cstdint>
#include <memory>

#include "kovexapi.pb.h"
#include "server/os/kovex_handle.h"

struct LedTarget;
class KovexLedManager;

namespace kovex::host_led {

std::shared_ptr<KovexLedManager> instance(std::shared_ptr<KovexHandle> kernel);
int read_led_config(KovexLedManager& m, kxapi::LedConfig& conf);
void set_led_config(KovexLedManager& m, const kxapi::LedConfig& conf);
void set_pd_led_pattern(KovexLedManager& m, const LedTarget& target, kxapi::LedPattern pattern);
void update_pd_led(KovexLedManager& m, const LedTarget& target);
void locate_pd_led(KovexLedManager& m, const LedTarget& target);
void remove_pd_led(KovexLedManager& m, const LedTarget& target);
void probe_led_bdf(KovexLedManager& m, uint64_t slot_address, int32_t slot);
int get_led_slot(KovexLedManager& m, uint64_t slot_address, int32_t* slot);

}  // namespace kovex::host_led
