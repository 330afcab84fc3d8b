// The reason-code table and its 3.1.1 mapping.
#include "internal/platform/mqtt/reason.hpp"

#include <array>

namespace kel::platform::mqtt {
namespace {

// Holds one table of reason codes with their names and their 3.1.1 CONNACK return codes, and
// answers lookups from it. The lookups go through a 256-slot index, so any byte from the wire can
// be tested without a range check. The marker 0xFF stands for "no 3.1.1 code" and cannot clash
// with the return codes in the table, which run from 0 to 5. The ways back from 3.1.1 and for
// SUBACK are separate small functions that do not use the table.
constexpr uint8_t kNoV311 = 0xFF;

// The code is the key of the row and must appear once in the table, since a later row with the
// same code would take its slot in the index.
struct ReasonRow {
  ReasonCode code;
  std::string_view name;
  // Return code of a 3.1.1 CONNACK refusing with this reason; kNoV311 where 3.1.1 has
  // none (such a CONNECT is closed without an answer).
  uint8_t v311Connack;
};

// MQTT 5.0 2.4 Table 2-6, with the MQTT 3.1.1 3.2.2.3 return code where one fits.
constexpr ReasonRow kReasons[] = {
    {ReasonCode::Success, "Success", 0},
    {ReasonCode::GrantedQoS1, "Granted QoS 1", kNoV311},
    {ReasonCode::GrantedQoS2, "Granted QoS 2", kNoV311},
    {ReasonCode::DisconnectWithWill, "Disconnect with Will Message", kNoV311},
    {ReasonCode::NoMatchingSubscribers, "No matching subscribers", kNoV311},
    {ReasonCode::NoSubscriptionExisted, "No subscription existed", kNoV311},
    {ReasonCode::ContinueAuthentication, "Continue authentication", kNoV311},
    {ReasonCode::ReAuthenticate, "Re-authenticate", kNoV311},
    {ReasonCode::UnspecifiedError, "Unspecified error", kNoV311},
    {ReasonCode::MalformedPacket, "Malformed Packet", kNoV311},
    {ReasonCode::ProtocolError, "Protocol Error", kNoV311},
    {ReasonCode::ImplementationSpecificError, "Implementation specific error", kNoV311},
    {ReasonCode::UnsupportedProtocolVersion, "Unsupported Protocol Version", 1},
    {ReasonCode::ClientIdentifierNotValid, "Client Identifier not valid", 2},
    {ReasonCode::BadUserNameOrPassword, "Bad User Name or Password", 4},
    {ReasonCode::NotAuthorized, "Not authorized", 5},
    {ReasonCode::ServerUnavailable, "Server unavailable", 3},
    {ReasonCode::ServerBusy, "Server busy", 3},
    {ReasonCode::Banned, "Banned", 5},
    {ReasonCode::ServerShuttingDown, "Server shutting down", 3},
    {ReasonCode::BadAuthenticationMethod, "Bad authentication method", 4},
    {ReasonCode::KeepAliveTimeout, "Keep Alive timeout", kNoV311},
    {ReasonCode::SessionTakenOver, "Session taken over", kNoV311},
    {ReasonCode::TopicFilterInvalid, "Topic Filter invalid", kNoV311},
    {ReasonCode::TopicNameInvalid, "Topic Name invalid", kNoV311},
    {ReasonCode::PacketIdentifierInUse, "Packet Identifier in use", kNoV311},
    {ReasonCode::PacketIdentifierNotFound, "Packet Identifier not found", kNoV311},
    {ReasonCode::ReceiveMaximumExceeded, "Receive Maximum exceeded", kNoV311},
    {ReasonCode::TopicAliasInvalid, "Topic Alias invalid", kNoV311},
    {ReasonCode::PacketTooLarge, "Packet too large", kNoV311},
    {ReasonCode::MessageRateTooHigh, "Message rate too high", kNoV311},
    {ReasonCode::QuotaExceeded, "Quota exceeded", 3},
    {ReasonCode::AdministrativeAction, "Administrative action", kNoV311},
    {ReasonCode::PayloadFormatInvalid, "Payload format invalid", kNoV311},
    {ReasonCode::RetainNotSupported, "Retain not supported", kNoV311},
    {ReasonCode::QoSNotSupported, "QoS not supported", kNoV311},
    {ReasonCode::UseAnotherServer, "Use another server", kNoV311},
    {ReasonCode::ServerMoved, "Server moved", kNoV311},
    {ReasonCode::SharedSubscriptionsNotSupported, "Shared Subscriptions not supported", kNoV311},
    {ReasonCode::ConnectionRateExceeded, "Connection rate exceeded", 3},
    {ReasonCode::MaximumConnectTime, "Maximum connect time", kNoV311},
    {ReasonCode::SubscriptionIdentifiersNotSupported, "Subscription Identifiers not supported",
     kNoV311},
    {ReasonCode::WildcardSubscriptionsNotSupported, "Wildcard Subscriptions not supported",
     kNoV311},
};

// Gives the row for a byte, or null when the table has none. The index is filled on the first call
// and only read afterwards.
const ReasonRow* find(uint8_t b) {
  static const std::array<const ReasonRow*, 256> index = [] {
    std::array<const ReasonRow*, 256> a{};
    for (const auto& r : kReasons) a[static_cast<uint8_t>(r.code)] = &r;
    return a;
  }();
  return index[b];
}

}  // namespace

// Also accepts a value that was cast from an unknown byte; it gets the fallback text instead of a
// row's name.
std::string_view ReasonName(ReasonCode c) {
  const ReasonRow* r = find(static_cast<uint8_t>(c));
  return r ? r->name : std::string_view("Unknown reason code");
}

// Lets a decoder test a raw byte before casting it to ReasonCode, as DecodeAck does. A new code is
// refused there until it has a row in the table.
bool KnownReason(uint8_t b) { return find(b) != nullptr; }

std::string ProtocolErrorValue::Text() const {
  // A zero packet identifier, for example, reads "mqtt: Protocol Error (0x82): packet identifier
  // 0".
  return fmt::format("mqtt: {} (0x{:02X}): {}", ReasonName(code), static_cast<uint8_t>(code),
                     message);
}

// Errors of any other kind carry no MQTT code and are reported as UnspecifiedError.
ReasonCode ReasonOf(const Err& err) {
  const auto* p = As<ProtocolErrorValue>(err);
  return p ? p->code : ReasonCode::UnspecifiedError;
}

uint8_t ConnackReturnCodeV311(ReasonCode c) {
  const ReasonRow* r = find(static_cast<uint8_t>(c));
  // Reasons without a 3.1.1 code, and unknown ones, fall back to 3, server unavailable. Banned
  // gives 5 from its row, while MalformedPacket gives 3 from the fallback.
  return r && r->v311Connack != kNoV311 ? r->v311Connack : 3;
}

// Tells a 3 taken from the table from the fallback 3 of ConnackReturnCodeV311: true for
// ServerBusy, false for MalformedPacket. Success also counts, as its row holds 0.
bool V311ConnackRefuses(ReasonCode c) {
  const ReasonRow* r = find(static_cast<uint8_t>(c));
  return r && r->v311Connack != kNoV311;
}

// The way back is coarser, because several reasons share one return code: Banned is sent as 5 and
// comes back as NotAuthorized. Values above 5 become UnspecifiedError.
ReasonCode ConnackReasonFromV311(uint8_t rc) {
  switch (rc) {
    case 0:
      return ReasonCode::Success;
    case 1:
      return ReasonCode::UnsupportedProtocolVersion;
    case 2:
      return ReasonCode::ClientIdentifierNotValid;
    case 3:
      return ReasonCode::ServerUnavailable;
    case 4:
      return ReasonCode::BadUserNameOrPassword;
    case 5:
      return ReasonCode::NotAuthorized;
    default:
      return ReasonCode::UnspecifiedError;
  }
}

uint8_t SubackReturnCodeV311(ReasonCode c) {
  auto b = static_cast<uint8_t>(c);
  // The granted QoS values 0 to 2 are the same in both versions and pass unchanged. 3.1.1 has a
  // single failure code, so NotAuthorized (0x87) and every other reason become 0x80.
  return b <= 2 ? b : 0x80;
}

}  // namespace kel::platform::mqtt
