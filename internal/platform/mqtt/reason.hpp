// MQTT 5.0 reason codes (2.4) in one table, the protocol error that carries one, and the
// mapping to MQTT 3.1.1 return codes. Every refusal the engine sends is chosen here.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::mqtt {

enum class ReasonCode : uint8_t {
  Success = 0x00,  // also Normal disconnection and Granted QoS 0
  GrantedQoS1 = 0x01,
  GrantedQoS2 = 0x02,
  DisconnectWithWill = 0x04,
  NoMatchingSubscribers = 0x10,
  NoSubscriptionExisted = 0x11,
  ContinueAuthentication = 0x18,
  ReAuthenticate = 0x19,
  UnspecifiedError = 0x80,
  MalformedPacket = 0x81,
  ProtocolError = 0x82,
  ImplementationSpecificError = 0x83,
  UnsupportedProtocolVersion = 0x84,
  ClientIdentifierNotValid = 0x85,
  BadUserNameOrPassword = 0x86,
  NotAuthorized = 0x87,
  ServerUnavailable = 0x88,
  ServerBusy = 0x89,
  Banned = 0x8A,
  ServerShuttingDown = 0x8B,
  BadAuthenticationMethod = 0x8C,
  KeepAliveTimeout = 0x8D,
  SessionTakenOver = 0x8E,
  TopicFilterInvalid = 0x8F,
  TopicNameInvalid = 0x90,
  PacketIdentifierInUse = 0x91,
  PacketIdentifierNotFound = 0x92,
  ReceiveMaximumExceeded = 0x93,
  TopicAliasInvalid = 0x94,
  PacketTooLarge = 0x95,
  MessageRateTooHigh = 0x96,
  QuotaExceeded = 0x97,
  AdministrativeAction = 0x98,
  PayloadFormatInvalid = 0x99,
  RetainNotSupported = 0x9A,
  QoSNotSupported = 0x9B,
  UseAnotherServer = 0x9C,
  ServerMoved = 0x9D,
  SharedSubscriptionsNotSupported = 0x9E,
  ConnectionRateExceeded = 0x9F,
  MaximumConnectTime = 0xA0,
  SubscriptionIdentifiersNotSupported = 0xA1,
  WildcardSubscriptionsNotSupported = 0xA2,
};

// The standard's name of a code ("Malformed Packet"); "Unknown reason code" for a byte
// outside the table.
std::string_view ReasonName(ReasonCode c);
// Whether the byte is a reason code of the table.
bool KnownReason(uint8_t b);
inline bool IsFailure(ReasonCode c) { return static_cast<uint8_t>(c) >= 0x80; }

// A violation of the protocol by the peer (or a limit it broke), with the reason code
// the engine answers with.
struct ProtocolErrorValue final : ErrorValue {
  ReasonCode code;
  std::string message;
  ProtocolErrorValue(ReasonCode c, std::string m) : code(c), message(std::move(m)) {}
  std::string Text() const override;
};

inline Err ProtoErr(ReasonCode code, std::string message) {
  return Err::Of(ProtocolErrorValue(code, std::move(message)));
}
template <class... A>
Err ProtoErrf(ReasonCode code, fmt::format_string<A...> f, A&&... args) {
  return ProtoErr(code, fmt::format(f, std::forward<A>(args)...));
}

// The reason code of the first protocol error in err's chain; UnspecifiedError when
// err holds none.
ReasonCode ReasonOf(const Err& err);

// MQTT 3.1.1 3.2.2.3 CONNACK return code for a CONNACK reason (3 Server unavailable
// for a reason 3.1.1 has no code for).
uint8_t ConnackReturnCodeV311(ReasonCode c);
// Whether 3.1.1 has a return code for refusing a CONNECT with this reason; for the
// others (a malformed CONNECT) the connection is closed without a CONNACK.
bool V311ConnackRefuses(ReasonCode c);
// MQTT 3.1.1 return code read back as a reason (for a client that decodes 3.1.1).
ReasonCode ConnackReasonFromV311(uint8_t rc);
// MQTT 3.1.1 3.9.3 SUBACK return code: the granted QoS or 0x80 for any failure.
uint8_t SubackReturnCodeV311(ReasonCode c);

}  // namespace kel::platform::mqtt
