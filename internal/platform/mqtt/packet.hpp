// Typed MQTT 3.1.1 and 5.0 control packets: what the codec decodes frames into and
// encodes from. Plain data; the codec (codec.hpp) checks every field it fills in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/platform/mqtt/reason.hpp"

namespace kel::platform::mqtt {

// The protocol level byte of CONNECT.
enum class Version : uint8_t { V311 = 4, V5 = 5 };

enum class PacketType : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
  Auth = 15,
};

const char* PacketTypeName(PacketType t);

struct UserProperty {
  std::string key;
  std::string value;
  bool operator==(const UserProperty&) const = default;
};

// MQTT 5.0 2.2.2 properties. A field is present when set; which fields a packet may
// carry is checked by the codec against one table (properties.cpp).
struct Properties {
  std::optional<uint8_t> payloadFormat;            // 0x01
  std::optional<uint32_t> messageExpiry;           // 0x02
  std::optional<std::string> contentType;          // 0x03
  std::optional<std::string> responseTopic;        // 0x08
  std::optional<std::string> correlationData;      // 0x09 (binary)
  std::vector<uint32_t> subscriptionIds;           // 0x0B (repeatable in PUBLISH)
  std::optional<uint32_t> sessionExpiry;           // 0x11
  std::optional<std::string> assignedClientId;     // 0x12
  std::optional<uint16_t> serverKeepAlive;         // 0x13
  std::optional<std::string> authMethod;           // 0x15
  std::optional<std::string> authData;             // 0x16 (binary)
  std::optional<uint8_t> requestProblemInfo;       // 0x17
  std::optional<uint32_t> willDelay;               // 0x18
  std::optional<uint8_t> requestResponseInfo;      // 0x19
  std::optional<std::string> responseInfo;         // 0x1A
  std::optional<std::string> serverReference;      // 0x1C
  std::optional<std::string> reasonString;         // 0x1F
  std::optional<uint16_t> receiveMaximum;          // 0x21
  std::optional<uint16_t> topicAliasMaximum;       // 0x22
  std::optional<uint16_t> topicAlias;              // 0x23
  std::optional<uint8_t> maximumQoS;               // 0x24
  std::optional<uint8_t> retainAvailable;          // 0x25
  std::vector<UserProperty> user;                  // 0x26
  std::optional<uint32_t> maximumPacketSize;       // 0x27
  std::optional<uint8_t> wildcardSubAvailable;     // 0x28
  std::optional<uint8_t> subscriptionIdAvailable;  // 0x29
  std::optional<uint8_t> sharedSubAvailable;       // 0x2A

  bool operator==(const Properties&) const = default;
};

struct Will {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  Properties props;  // will properties (MQTT 5.0 3.1.3.2)
  bool operator==(const Will&) const = default;
};

struct Connect {
  Version version = Version::V5;
  bool cleanStart = true;
  uint16_t keepAlive = 0;
  std::string clientId;
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::string> password;  // binary
  Properties props;
  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool sessionPresent = false;
  // MQTT 5 reason code; for 3.1.1 the encoder maps it to a return code (reason.hpp).
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const Connack&) const = default;
};

struct Publish {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;  // may be empty in MQTT 5 when a topic alias is set
  uint16_t packetId = 0;
  Properties props;
  std::string payload;
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share one shape (MQTT 5.0 3.4 to 3.7).
struct Ack {
  PacketType type = PacketType::Puback;
  uint16_t packetId = 0;
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const Ack&) const = default;
};

// Subscription options byte (MQTT 5.0 3.8.3.1); 3.1.1 has only the QoS.
struct SubOptions {
  uint8_t qos = 0;
  bool noLocal = false;
  bool retainAsPublished = false;
  uint8_t retainHandling = 0;  // 0 send retained, 1 only for a new subscription, 2 never
  bool operator==(const SubOptions&) const = default;
};

struct TopicRequest {
  std::string filter;
  SubOptions opts;
  bool operator==(const TopicRequest&) const = default;
};

struct Subscribe {
  uint16_t packetId = 0;
  Properties props;
  std::vector<TopicRequest> topics;
  bool operator==(const Subscribe&) const = default;
};

struct Suback {
  uint16_t packetId = 0;
  Properties props;
  std::vector<ReasonCode> reasons;  // granted QoS 0..2 or a failure code
  bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
  uint16_t packetId = 0;
  Properties props;
  std::vector<std::string> filters;
  bool operator==(const Unsubscribe&) const = default;
};

struct Unsuback {
  uint16_t packetId = 0;
  Properties props;
  std::vector<ReasonCode> reasons;  // MQTT 5 only; empty for 3.1.1
  bool operator==(const Unsuback&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};
struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

struct Disconnect {
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const Disconnect&) const = default;
};

struct Auth {
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const Auth&) const = default;
};

using Packet = std::variant<Connect, Connack, Publish, Ack, Subscribe, Suback, Unsubscribe,
                            Unsuback, Pingreq, Pingresp, Disconnect, Auth>;

PacketType TypeOf(const Packet& p);

}  // namespace kel::platform::mqtt
