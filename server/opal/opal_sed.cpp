/*
 * Plugs the Opal drive code into the OS layer's self-encrypting-drive interface. Installing
 * registers a factory; when it runs for a drive, it looks up the serial and builds an adapter that
 * forwards calls to a CKovexOpalDevice and turns its status values into plain ints.
 */
#include "server/opal/opal_sed.h"

#include <utility>

#include "server/opal/opal_device.h"

namespace {

class OpalSedDevice final : public SedDevice {
 public:
  OpalSedDevice(std::shared_ptr<KovexHandle> h, uint32_t kernel_id, int retries, const std::string& serial)
      : dev_(std::move(h), kernel_id, retries, serial) {}
  int discovery0() override { return static_cast<int>(dev_.discovery0()); }
  bool is_locked() override { return dev_.is_locked(); }
  int unlock_global_range(const std::string& password) override {
    return static_cast<int>(dev_.unlock_global_range(password));
  }
  int last_tcg_status() override { return static_cast<int>(dev_.last_status()); }

 private:
  // Held by value, so the device lives exactly as long as its adapter.
  CKovexOpalDevice dev_;
};

}  // namespace

std::unique_ptr<SedDevice> make_opal_sed_device(std::shared_ptr<KovexHandle> kernel_handle, uint32_t kernel_id,
                                                int retries, const std::string& drive_serial) {
  return std::make_unique<OpalSedDevice>(std::move(kernel_handle), kernel_id, retries, drive_serial);
}

void install_opal_sed_support(OpalSerialLookup serial_of) {
  // The lookup is moved into the factory, which outlives this call. It runs when a device is made,
  // not at installation, and an unset lookup gives an empty serial.
  set_sed_device_factory([serial_of = std::move(serial_of)](std::shared_ptr<KovexHandle> h, uint32_t kernel_id,
                                                            int retries) -> std::unique_ptr<SedDevice> {
    return make_opal_sed_device(std::move(h), kernel_id, retries, serial_of ? serial_of(kernel_id) : std::string());
  });
}

void remove_opal_sed_support() { set_sed_device_factory({}); }
