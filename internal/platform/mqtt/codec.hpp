// Pure functions between MQTT frames and typed packets (packet.hpp). Decoding checks
// every field against the standard and the limits it is given and fails with a
// protocol error (reason.hpp) naming the fault; encoding never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/platform/mqtt/packet.hpp"

namespace kel::platform::mqtt {

// One control packet as the framer cut it: the first byte of the fixed header and the
// bytes after the remaining length.
struct Frame {
  uint8_t header = 0;
  std::string_view body;
  PacketType type() const { return static_cast<PacketType>(header >> 4); }
  uint8_t flags() const { return header & 0x0F; }
};

class Reader;
class Writer;

// Bounds on what a decoded packet may hold, beyond the packet size the framer enforces.
struct DecodeLimits {
  size_t maxTopicLength = 65535;    // bytes of a topic name or filter
  size_t maxUserProperties = 64;    // user properties of one packet
  size_t maxTopicsPerPacket = 256;  // filters of one SUBSCRIBE or UNSUBSCRIBE
  size_t maxTopicLevels = 128;      // levels of a topic name or filter
};

// Decodes a frame of a connection whose protocol version is known (after CONNECT).
Result<Packet> Decode(const Frame& f, Version v, const DecodeLimits& lim = {});
// Decodes the first frame of a connection, which must be a CONNECT; the version comes
// from it. A CONNECT of an unsupported protocol level fails with
// UnsupportedProtocolVersion.
Result<Connect> DecodeConnect(const Frame& f, const DecodeLimits& lim = {});

// Appends the packet's bytes to out.
void Encode(const Packet& p, Version v, std::string& out);
// Encoded size of a PUBLISH, without encoding it (for a peer's maximum packet size).
size_t EncodedPublishSize(const Publish& p, Version v);

// A PUBLISH to encode from borrowed parts (the engine's fan-out path encodes shared
// messages without copying them into a Publish).
struct PublishView {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packetId = 0;
  const Properties* props = nullptr;  // null: no properties
};
void EncodePublishView(const PublishView& p, Version v, std::string& out);
size_t PublishViewSize(const PublishView& p, Version v);

// Per-kind codecs behind Decode and Encode (one file per group of packet kinds).
namespace codec {
Result<Connect> DecodeConnectBody(std::string_view body, uint8_t flags, const DecodeLimits& lim);
void EncodeConnect(const Connect& p, std::string& out);
Result<Connack> DecodeConnack(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeConnack(const Connack& p, Version v, std::string& out);
Result<Publish> DecodePublish(std::string_view body, uint8_t flags, Version v,
                              const DecodeLimits& lim);
void EncodePublish(const Publish& p, Version v, std::string& out);
size_t PublishBodySize(const Publish& p, Version v);
Result<Ack> DecodeAck(PacketType t, std::string_view body, uint8_t flags, Version v,
                      const DecodeLimits& lim);
void EncodeAck(const Ack& p, Version v, std::string& out);
Result<Subscribe> DecodeSubscribe(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeSubscribe(const Subscribe& p, Version v, std::string& out);
Result<Suback> DecodeSuback(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeSuback(const Suback& p, Version v, std::string& out);
Result<Unsubscribe> DecodeUnsubscribe(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeUnsubscribe(const Unsubscribe& p, Version v, std::string& out);
Result<Unsuback> DecodeUnsuback(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeUnsuback(const Unsuback& p, Version v, std::string& out);
Result<Disconnect> DecodeDisconnect(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeDisconnect(const Disconnect& p, Version v, std::string& out);
Result<Auth> DecodeAuth(std::string_view body, Version v, const DecodeLimits& lim);
void EncodeAuth(const Auth& p, Version v, std::string& out);

// Writes the fixed header and body (the body is encoded first to learn its length).
void AppendFrame(std::string& out, uint8_t header, std::string_view body);
// A failure unless the reader consumed the whole body.
Err ExpectEnd(const Reader& r, std::string_view what);
}  // namespace codec

// Which packet a property list belongs to; decides which properties it may hold.
enum class PropContext : uint8_t {
  Connect,
  Will,
  Connack,
  Publish,
  Ack,  // PUBACK, PUBREC, PUBREL, PUBCOMP
  Subscribe,
  Suback,
  Unsubscribe,
  Unsuback,
  Disconnect,
  Auth,
};

// Reads a property length and the properties after it (MQTT 5.0 2.2.2).
bool DecodeProperties(Reader& r, PropContext ctx, Properties& out, const DecodeLimits& lim);
// Writes the property length and the properties; a single 0 byte when there are none.
void EncodeProperties(Writer& w, const Properties& p);
// Bytes of the properties without their length prefix.
size_t PropertiesSize(const Properties& p);
bool PropertiesEmpty(const Properties& p);

}  // namespace kel::platform::mqtt
