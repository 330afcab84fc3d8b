// OPC UA status codes as values: the one table of the standard's codes with their
// symbolic names and descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::platform::opcua {

namespace status {
// Gives status codes names to compare against and tells bad and uncertain ones apart by their top
// bits. The two highest bits hold the severity: 00 good, 01 uncertain, 10 bad. The constants use
// just the upper 16 bits, so a code that also carries flags in its lower half is not equal to its
// constant, although IsBad and IsUncertain still class it correctly. StatusName goes by the upper
// half, so such flags do not disturb it. The Publish task uses both ways: IsBad to see whether an
// answer failed, equality to see which failures end the task.
inline constexpr uint32_t Good = 0, Uncertain = 0x40000000, Bad = 0x80000000,
                          BadUnexpectedError = 0x80010000, BadInternalError = 0x80020000,
                          BadCommunicationError = 0x80050000, BadEncodingError = 0x80060000,
                          BadDecodingError = 0x80070000, BadEncodingLimitsExceeded = 0x80080000,
                          BadTimeout = 0x800A0000, BadServiceUnsupported = 0x800B0000,
                          BadShutdown = 0x800C0000, BadNothingToDo = 0x800F0000,
                          BadTooManyOperations = 0x80100000, BadCertificateInvalid = 0x80120000,
                          BadSecurityChecksFailed = 0x80130000,
                          BadCertificateTimeInvalid = 0x80140000,
                          BadCertificateUntrusted = 0x801A0000, BadUserAccessDenied = 0x801F0000,
                          BadIdentityTokenInvalid = 0x80200000,
                          BadIdentityTokenRejected = 0x80210000,
                          BadSecureChannelIdInvalid = 0x80220000, BadNonceInvalid = 0x80240000,
                          BadSessionIdInvalid = 0x80250000, BadSessionClosed = 0x80260000,
                          BadSessionNotActivated = 0x80270000,
                          BadSubscriptionIdInvalid = 0x80280000,
                          BadRequestHeaderInvalid = 0x802A0000, BadNoCommunication = 0x80310000,
                          BadWaitingForInitialData = 0x80320000, BadNodeIdInvalid = 0x80330000,
                          BadNodeIdUnknown = 0x80340000, BadAttributeIdInvalid = 0x80350000,
                          BadDataEncodingUnsupported = 0x80390000, BadNotReadable = 0x803A0000,
                          BadNotWritable = 0x803B0000, BadOutOfRange = 0x803C0000,
                          BadNotSupported = 0x803D0000, BadMonitoredItemIdInvalid = 0x80420000,
                          BadContinuationPointInvalid = 0x804A0000,
                          BadNoContinuationPoints = 0x804B0000,
                          BadBrowseDirectionInvalid = 0x804D0000,
                          BadRequestTypeInvalid = 0x80530000, BadSecurityModeRejected = 0x80540000,
                          BadSecurityPolicyRejected = 0x80550000, BadTooManySessions = 0x80560000,
                          BadApplicationSignatureInvalid = 0x80580000,
                          BadHistoryOperationInvalid = 0x80710000,
                          BadHistoryOperationUnsupported = 0x80720000, BadTypeMismatch = 0x80740000,
                          BadTooManySubscriptions = 0x80770000,
                          BadTooManyPublishRequests = 0x80780000, BadNoSubscription = 0x80790000,
                          BadMessageNotAvailable = 0x807B0000,
                          BadTcpMessageTypeInvalid = 0x807E0000,
                          BadTcpSecureChannelUnknown = 0x807F0000,
                          BadTcpMessageTooLarge = 0x80800000, BadTcpInternalError = 0x80820000,
                          BadSecureChannelClosed = 0x80860000,
                          BadSecureChannelTokenUnknown = 0x80870000,
                          BadSequenceNumberInvalid = 0x80880000, BadNoData = 0x809B0000,
                          BadConnectionClosed = 0x80AE0000, BadInvalidArgument = 0x80AB0000,
                          UncertainLastUsableValue = 0x40900000;
}  // namespace status

// Tests the top bit alone, so any value from 0x80000000 up counts as bad, the pattern 11 included.
// BadTimeout, 0x800A0000, gives true; UncertainLastUsableValue, 0x40900000, gives false, so a
// caller that accepts whatever is not bad also accepts uncertain values.
inline bool IsBad(uint32_t s) { return (s & 0x80000000u) != 0; }
// Both severity bits must be compared: testing 0x40000000 alone would also match 0xC0000000. For
// UncertainLastUsableValue, 0x40900000 & 0xC0000000 is 0x40000000, so it matches; Good gives 0 and
// BadTimeout gives 0x80000000, so they do not. A code is good when this and IsBad are both false.
inline bool IsUncertain(uint32_t s) { return (s & 0xC0000000u) == 0x40000000u; }

// The symbolic name as the standard spells it ("BadNodeIdUnknown"), looked up by the
// code's top 16 bits; empty for an unknown code.
std::string_view StatusName(uint32_t code);
// The standard description; empty for an unknown code.
std::string_view StatusDescription(uint32_t code);
// "<description> <name> (0x<CODE>)", or "0x<CODE>" alone for an unknown code.
std::string StatusText(uint32_t code);

}  // namespace kel::platform::opcua
