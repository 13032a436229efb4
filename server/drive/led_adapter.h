#pragma once
// The LED manager as the storage model takes it. The server core wraps the
// process-wide KovexLedManager once and hands the result to the drive factory.
#include <memory>

#include "server/drive/drive_links.h"
#include "server/led/led_manager.h"

std::shared_ptr<DriveLedManager> drive_led_manager(std::shared_ptr<KovexLedManager> leds);
