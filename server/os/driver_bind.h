#pragma once
// Moving an NVMe controller between the inbox NVMe driver and the product's
// driver. Every switch made for a drive runs under bind_lock, with the disk
// performance counters off and two programs ended around it.
#include <string>
#include <string_view>
#include <vector>

// The switch itself, without a lock. 0; -2 when the device cannot be reached
// or no compatible driver is the target; -22 when a driver query or the
// installation fails.
int set_device_driver(const std::u16string& path, bool bind);
// 0 when switched or already bound; else the error (-2 no such controller).
int bind_to_kovex(std::string_view nqn);
// The controller's path is known already (the NQN is for the logs).
int unbind_devpath(std::string_view nqn, const std::string& path);
// -2 when no product-bound controller has that NQN; else the switch's result.
int unbind_from_kovex(std::string_view nqn);
// Start-up: every product-bound controller whose NQN is not among the
// configured identifiers goes back to the inbox driver. 0, or the error of
// the controller listing.
int release_unconfigured_controllers(const std::vector<std::string>& configured);

// The fixed command lines around a switch, in the order they run.
inline constexpr const char* kBindPreCommands[] = {
    "diskperf.exe -N >nul 2>&1",
    "taskkill /F /IM taskmgr* >nul 2>&1",
    "taskkill /F /IM wmiapsrv* >nul 2>&1",
};
inline constexpr const char* kBindPostCommand = "diskperf.exe -Y >nul 2>&1";
