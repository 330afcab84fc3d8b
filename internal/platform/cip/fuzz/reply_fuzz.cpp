// libFuzzer entry point for what the client decodes from a controller: reply item
// lists, Forward Open and Forward Close replies, the attribute reply, Read Tag data,
// Multiple Service Packet replies, write replies, and the listings (symbols, programs,
// template attributes and template definitions). The first byte picks the
// encapsulation status and the shape of the request the reply answers; the rest is
// the payload. Run over the committed corpus by fuzz_test.cpp.
#include <cstddef>
#include <cstdint>

#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/read.hpp"
#include "internal/platform/cip/testing/clientpeer.hpp"

namespace {

using namespace kel::platform::cip;

class Quiet final : public LoggerInterface {
 public:
  void Debug(std::string_view, std::vector<kel::core::Attr>) override {}
  void Info(std::string_view, std::vector<kel::core::Attr>) override {}
  void Warn(std::string_view, std::vector<kel::core::Attr>) override {}
  void Error(std::string_view, std::vector<kel::core::Attr>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Client* client = [] {
    ClientOptions o;
    o.Logger = std::make_shared<Quiet>();
    return new Client(std::move(o));
  }();
  const std::vector<uint8_t> payload(data + 1, data + size);
  {
    CIPItem src;
    src.Data = payload;
    if (auto items = readItems(src); items)
      for (const auto& it : *items)
        if (it.Data.size() != it.Header.Length) __builtin_trap();
  }
  {
    CIPItem src;
    src.Data = payload;
    eipHeader h;
    h.Status = data[0] == 0xFF ? 0x65 : 0;
    if (auto items = ClientTestPeer::ParseResponse(*client, h, src); items) {
      if (items->size() < 2) __builtin_trap();
      uint8_t rec[26];
      (void)(*items)[1].ReadFull(rec);
    }
  }
  {
    CIPItem src;
    src.Data = payload;
    if (auto it = ClientTestPeer::ReadAttrSingleReply(*client, src); it) (void)it->Byte();
  }
  {
    // Read Tag data as the reply to requests of several types and counts.
    static const std::shared_ptr<const tagIOI> bit = [] {
      auto p = std::make_shared<tagIOI>();
      p->BitAccess = true;
      p->BitPosition = 3;
      return std::shared_ptr<const tagIOI>(p);
    }();
    const uint8_t types[] = {0xC4, 0xC1, 0xFF, 0xA0, 0xCA};
    const uint8_t got = payload.empty() ? 0 : payload[0];
    for (uint8_t t : types) {
      for (uint16_t count : {uint16_t{1}, uint16_t{3}}) {
        CIPItem it;
        it.Data.assign(payload.begin() + (payload.empty() ? 0 : 1), payload.end());
        (void)decodeReadData(it, "t", CIPType{t}, CIPType{got}, count, *bit);
      }
    }
  }
  {
    // A multi-tag reply for three tags of mixed kinds.
    static const std::vector<tagDesc> tags = {
        {"a", CIPType{0xC4}, 1, int32_t{0}},
        {"b", CIPType{0xFF}, 1, std::string()},
        {"c", CIPType{0xC4}, 2, int32_t{0}},
    };
    static const std::vector<std::shared_ptr<const tagIOI>> paths(3, std::make_shared<tagIOI>());
    CIPItem it;
    it.Data = payload;
    if (auto vs = decodeMultiReply(it, tags, paths); vs && vs->size() > tags.size())
      __builtin_trap();
  }
  {
    CIPItem src;
    src.Data = payload;
    eipHeader h;
    h.Status = data[0] == 0xFE ? 0x69 : 0;
    (void)checkWriteReply(h, src, nullptr);
  }
  {
    // Symbol entries until the data ends or one does not read.
    CIPItem it;
    it.Data = payload;
    for (int n = 0; it.Remaining() > 0; ++n) {
      listedSymbol s;
      if (readSymbol(it, s, "header. {}", "name. {}")) break;
      if (n > static_cast<int>(payload.size())) __builtin_trap();  // each entry takes bytes
    }
  }
  {
    CIPItem it;
    it.Data = payload;
    (void)decodeProgramList(it, nullptr);
  }
  {
    CIPItem it;
    it.Data = payload;
    if (auto attrs = decodeTemplateAttrs(it); attrs) {
      // The definition follows the record in the fuzz input.
      if (auto t = decodeTemplate(it, 1, *attrs); t && t->Members.size() != attrs->MemberCount)
        __builtin_trap();
    }
  }
  return 0;
}
