#pragma once
// The security-protocol side of a drive the driver holds. The default
// responder reports a drive without the Locking feature, so the server's
// unlock has nothing to do; a self-encrypting drive plugs in the Opal
// responder of its NVMe controller.
#include <cstdint>
#include <memory>
#include <vector>

namespace kxsim {

class OpalResponder {
 public:
  virtual ~OpalResponder() = default;
  // false: the exchange fails (the request fails).
  virtual bool send(uint8_t protocol, uint16_t comid, const std::vector<uint8_t>& payload) = 0;
  virtual bool recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len) = 0;
};

// Level-0 discovery (protocol 1, ComID 1) answers a TPer feature only;
// every other exchange fails.
std::shared_ptr<OpalResponder> make_no_locking_responder();

class NvmeOpalResponder;
// The controller's Opal responder behind the driver's interface (null: null).
std::shared_ptr<OpalResponder> make_nvme_opal_responder(std::shared_ptr<NvmeOpalResponder> r);

}  // namespace kxsim
