#pragma once
// LED management: the drive-bay LEDs.
//   led_manager.h   KovexLedManager, the process-wide manager and its lighter thread
//   led_target.h    LedTarget, how a drive names its bay
//   led_config.h    the led_conf files and the choice of file for this machine
//   led_validate.h  checks of a configuration record; special-pattern slots
//   led_hw.h        PCI register read-modify-write, IPMI through WMI
//   led_names.h     texts and parsers of the LED enumerations
#include "server/led/led_config.h"
#include "server/led/led_hw.h"
#include "server/led/led_manager.h"
#include "server/led/led_names.h"
#include "server/led/led_target.h"
#include "server/led/led_validate.h"
