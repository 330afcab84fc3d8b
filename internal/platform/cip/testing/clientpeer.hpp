// The client's inner steps for the package's own tests and fuzz entry, which check them
// one at a time; nothing else reaches them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/cip/client.hpp"

namespace kel::platform::cip {

class ClientTestPeer {
 public:
  static Err CheckConnection(Client& c) { return c.checkConnection(); }
  static int Firmware(Client& c) { return c.firmware(); }
  static void SetKnownFirmware(Client& c, int major) { c.knownFirmware_ = major; }
  static uint32_t ConnectionID(const Client& c) { return c.otConnectionID_; }
  static void SetKnownTag(Client& c, const std::string& key, KnownTag t) {
    c.knownTags_[key] = std::move(t);
  }
  static Result<CIPItem> ReadAttrSingleReply(Client& c, CIPItem& payload) {
    return c.readAttrSingleReply(payload);
  }
  static Result<std::vector<CIPItem>> ParseResponse(Client& c, const eipHeader& hdr,
                                                    CIPItem& payload) {
    return c.parseResponse(hdr, payload);
  }
  static Result<std::shared_ptr<const tagIOI>> NewIOI(Client& c, std::string_view tag,
                                                      uint8_t type) {
    return c.newIOI(tag, type);
  }
};

}  // namespace kel::platform::cip
