#pragma once
// System facts over WMI (namespace ROOT\CIMV2), for the choice of the LED
// configuration. Each call brings COM up and down on its own thread.
#include <string>
#include <string_view>

#include "platform/win/wbem.h"

// 0, or -1 after releasing what it created and uninitialising COM.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const std::u16string& ns);
// The named property of every instance of the class; the last instance's
// value stays. 0 (also when there is no instance: `value` is then untouched)
// or -1.
int wmi_query_property(const std::u16string& ns, const std::u16string& property,
                       const std::string& cls, std::string& value);
// "sys_vendor", "product_name", "product_version", "bios_version", or any
// other Win32_ComputerSystem property by its name. 0 or -1.
int get_sysinfo(std::string& value, std::string_view name);
