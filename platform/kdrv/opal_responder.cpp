/*
 * Builds the drive-side answers to security-protocol requests in two forms: one composes a level-0
 * discovery reply by hand and refuses other exchanges, the other forwards both directions
 * unchanged to an NVMe controller's responder.
 */
#include "platform/kdrv/opal_responder.h"

#include <cstring>
#include <utility>

#include "platform/nvme/opal_responder.h"

namespace kxsim {
namespace {

class NoLockingResponder final : public OpalResponder {
 public:
  bool send(uint8_t, uint16_t, const std::vector<uint8_t>&) override { return false; }
  bool recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len) override {
    if (protocol != 1 || comid != 1) return false;
    std::memset(out, 0, len);
    // Header (48 bytes, big-endian length of the parameter data that
    // follows the length field) and one TPer descriptor of 12 data bytes.
    const uint32_t total = 48 + 16;
    // A buffer under 64 bytes still succeeds but stays zeroed, so its length field reads 0 and no
    // partial descriptor is returned.
    if (len < total) return true;
    // The length field leaves out its own four bytes: 64 - 4 = 60, so out[3] becomes 60 and the
    // three bytes before it 0.
    uint32_t param_len = total - 4;
    out[0] = uint8_t(param_len >> 24);
    out[1] = uint8_t(param_len >> 16);
    out[2] = uint8_t(param_len >> 8);
    out[3] = uint8_t(param_len);
    out[7] = 1;  // revision
    uint8_t* d = out + 48;
    d[1] = 0x01;  // feature 0x0001 TPer
    d[2] = 0x10;  // version 1
    d[3] = 12;
    d[4] = 0x01;  // sync supported
    return true;
  }
};

class NvmeResponderPlug final : public OpalResponder {
 public:
  explicit NvmeResponderPlug(std::shared_ptr<NvmeOpalResponder> r) : r_(std::move(r)) {}
  bool send(uint8_t protocol, uint16_t comid, const std::vector<uint8_t>& payload) override {
    return r_->send(protocol, comid, payload);
  }
  bool recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len) override {
    return r_->recv(protocol, comid, out, len);
  }

 private:
  std::shared_ptr<NvmeOpalResponder> r_;
};

}  // namespace

std::shared_ptr<OpalResponder> make_nvme_opal_responder(std::shared_ptr<NvmeOpalResponder> r) {
  // Null is passed through unwrapped because SimKdrv replaces a null responder with the no-locking
  // one, which a plug around null would prevent.
  if (!r) return nullptr;
  return std::make_shared<NvmeResponderPlug>(std::move(r));
}

std::shared_ptr<OpalResponder> make_no_locking_responder() { return std::make_shared<NoLockingResponder>(); }

}  // namespace kxsim
