// The status code table.
#include "internal/platform/opcua/status.hpp"

#include <fmt/format.h>

namespace kel::platform::opcua {

namespace {

struct Row {
  uint32_t code;
  std::string_view name;
  std::string_view description;
};

// clang-format off
constexpr Row kRows[] = {
    {0x00000000, "Good", "The operation succeeded."},
    {0x40000000, "Uncertain", "The operation was uncertain."},
    {0x80000000, "Bad", "The operation failed."},
    {0x80010000, "BadUnexpectedError", "An unexpected error occurred."},
    {0x80020000, "BadInternalError", "An internal error occurred as a result of a programming or configuration error."},
    {0x80030000, "BadOutOfMemory", "Not enough memory to complete the operation."},
    {0x80040000, "BadResourceUnavailable", "An operating system resource is not available."},
    {0x80050000, "BadCommunicationError", "A low level communication error occurred."},
    {0x80060000, "BadEncodingError", "Encoding halted because of invalid data in the objects being serialized."},
    {0x80070000, "BadDecodingError", "Decoding halted because of invalid data in the stream."},
    {0x80080000, "BadEncodingLimitsExceeded", "The message encoding/decoding limits imposed by the stack have been exceeded."},
    {0x80090000, "BadUnknownResponse", "An unrecognized response was received from the server."},
    {0x800A0000, "BadTimeout", "The operation timed out."},
    {0x800B0000, "BadServiceUnsupported", "The server does not support the requested service."},
    {0x800C0000, "BadShutdown", "The operation was cancelled because the application is shutting down."},
    {0x800D0000, "BadServerNotConnected", "The operation could not complete because the client is not connected to the server."},
    {0x800E0000, "BadServerHalted", "The server has stopped and cannot process any requests."},
    {0x800F0000, "BadNothingToDo", "No processing could be done because there was nothing to do."},
    {0x80100000, "BadTooManyOperations", "The request could not be processed because it specified too many operations."},
    {0x80110000, "BadDataTypeIdUnknown", "The extension object cannot be (de)serialized because the data type id is not recognized."},
    {0x80120000, "BadCertificateInvalid", "The certificate provided as a parameter is not valid."},
    {0x80130000, "BadSecurityChecksFailed", "An error occurred verifying security."},
    {0x80140000, "BadCertificateTimeInvalid", "The certificate has expired or is not yet valid."},
    {0x80150000, "BadCertificateIssuerTimeInvalid", "An issuer certificate has expired or is not yet valid."},
    {0x80160000, "BadCertificateHostNameInvalid", "The HostName used to connect to a server does not match a HostName in the certificate."},
    {0x80170000, "BadCertificateUriInvalid", "The URI specified in the ApplicationDescription does not match the URI in the certificate."},
    {0x80180000, "BadCertificateUseNotAllowed", "The certificate may not be used for the requested operation."},
    {0x80190000, "BadCertificateIssuerUseNotAllowed", "The issuer certificate may not be used for the requested operation."},
    {0x801A0000, "BadCertificateUntrusted", "The certificate is not trusted."},
    {0x801B0000, "BadCertificateRevocationUnknown", "It was not possible to determine if the certificate has been revoked."},
    {0x801C0000, "BadCertificateIssuerRevocationUnknown", "It was not possible to determine if the issuer certificate has been revoked."},
    {0x801D0000, "BadCertificateRevoked", "The certificate has been revoked."},
    {0x801E0000, "BadCertificateIssuerRevoked", "The issuer certificate has been revoked."},
    {0x801F0000, "BadUserAccessDenied", "User does not have permission to perform the requested operation."},
    {0x80200000, "BadIdentityTokenInvalid", "The user identity token is not valid."},
    {0x80210000, "BadIdentityTokenRejected", "The user identity token is valid but the server has rejected it."},
    {0x80220000, "BadSecureChannelIdInvalid", "The specified secure channel is no longer valid."},
    {0x80230000, "BadInvalidTimestamp", "The timestamp is outside the range allowed by the server."},
    {0x80240000, "BadNonceInvalid", "The nonce does appear to be not a random value or it is not the correct length."},
    {0x80250000, "BadSessionIdInvalid", "The session id is not valid."},
    {0x80260000, "BadSessionClosed", "The session was closed by the client."},
    {0x80270000, "BadSessionNotActivated", "The session cannot be used because ActivateSession has not been called."},
    {0x80280000, "BadSubscriptionIdInvalid", "The subscription id is not valid."},
    {0x802A0000, "BadRequestHeaderInvalid", "The header for the request is missing or invalid."},
    {0x802B0000, "BadTimestampsToReturnInvalid", "The timestamps to return parameter is invalid."},
    {0x802C0000, "BadRequestCancelledByClient", "The request was cancelled by the client."},
    {0x80310000, "BadNoCommunication", "Communication with the data source is defined, but not established, and there is no last known value available."},
    {0x80320000, "BadWaitingForInitialData", "Waiting for the server to obtain values from the underlying data source."},
    {0x80330000, "BadNodeIdInvalid", "The syntax the node id is not valid or refers to a node that is not valid for the operation."},
    {0x80340000, "BadNodeIdUnknown", "The node id refers to a node that does not exist in the server address space."},
    {0x80350000, "BadAttributeIdInvalid", "The attribute is not supported for the specified Node."},
    {0x80360000, "BadIndexRangeInvalid", "The syntax of the index range parameter is invalid."},
    {0x80370000, "BadIndexRangeNoData", "No data exists within the range of indexes specified."},
    {0x80380000, "BadDataEncodingInvalid", "The data encoding is invalid."},
    {0x80390000, "BadDataEncodingUnsupported", "The server does not support the requested data encoding for the node."},
    {0x803A0000, "BadNotReadable", "The access level does not allow reading or subscribing to the Node."},
    {0x803B0000, "BadNotWritable", "The access level does not allow writing to the Node."},
    {0x803C0000, "BadOutOfRange", "The value was out of range."},
    {0x803D0000, "BadNotSupported", "The requested operation is not supported."},
    {0x803E0000, "BadNotFound", "A requested item was not found or a search operation ended without success."},
    {0x803F0000, "BadObjectDeleted", "The object cannot be used because it has been deleted."},
    {0x80400000, "BadNotImplemented", "Requested operation is not implemented."},
    {0x80410000, "BadMonitoringModeInvalid", "The monitoring mode is invalid."},
    {0x80420000, "BadMonitoredItemIdInvalid", "The monitoring item id does not refer to a valid monitored item."},
    {0x80430000, "BadMonitoredItemFilterInvalid", "The monitored item filter parameter is not valid."},
    {0x80440000, "BadMonitoredItemFilterUnsupported", "The server does not support the requested monitored item filter."},
    {0x80450000, "BadFilterNotAllowed", "A monitoring filter cannot be used in combination with the attribute specified."},
    {0x804A0000, "BadContinuationPointInvalid", "The continuation point provide is longer valid."},
    {0x804B0000, "BadNoContinuationPoints", "The operation could not be processed because all continuation points have been allocated."},
    {0x804C0000, "BadReferenceTypeIdInvalid", "The reference type id does not refer to a valid reference type node."},
    {0x804D0000, "BadBrowseDirectionInvalid", "The browse direction is not valid."},
    {0x804E0000, "BadNodeNotInView", "The node is not part of the view."},
    {0x80530000, "BadRequestTypeInvalid", "The security token request type is not valid."},
    {0x80540000, "BadSecurityModeRejected", "The security mode does not meet the requirements set by the server."},
    {0x80550000, "BadSecurityPolicyRejected", "The security policy does not meet the requirements set by the server."},
    {0x80560000, "BadTooManySessions", "The server has reached its maximum number of sessions."},
    {0x80570000, "BadUserSignatureInvalid", "The user token signature is missing or invalid."},
    {0x80580000, "BadApplicationSignatureInvalid", "The signature generated with the client certificate is missing or invalid."},
    {0x80590000, "BadNoValidCertificates", "The client did not provide at least one software certificate that is valid and meets the profile requirements for the server."},
    {0x805A0000, "BadRequestCancelledByRequest", "The request was cancelled by the client with the Cancel service."},
    {0x805B0000, "BadParentNodeIdInvalid", "The parent node id does not to refer to a valid node."},
    {0x805C0000, "BadReferenceNotAllowed", "The reference could not be created because it violates constraints imposed by the data model."},
    {0x805D0000, "BadNodeIdRejected", "The requested node id was reject because it was either invalid or server does not allow node ids to be specified by the client."},
    {0x805E0000, "BadNodeIdExists", "The requested node id is already used by another node."},
    {0x805F0000, "BadNodeClassInvalid", "The node class is not valid."},
    {0x80600000, "BadBrowseNameInvalid", "The browse name is invalid."},
    {0x80610000, "BadBrowseNameDuplicated", "The browse name is not unique among nodes that share the same relationship with the parent."},
    {0x80620000, "BadNodeAttributesInvalid", "The node attributes are not valid for the node class."},
    {0x80630000, "BadTypeDefinitionInvalid", "The type definition node id does not reference an appropriate type node."},
    {0x80640000, "BadSourceNodeIdInvalid", "The source node id does not reference a valid node."},
    {0x80650000, "BadTargetNodeIdInvalid", "The target node id does not reference a valid node."},
    {0x80690000, "BadNoDeleteRights", "The server will not allow the node to be deleted."},
    {0x806B0000, "BadViewIdUnknown", "The view id does not refer to a valid view node."},
    {0x806F0000, "BadNoMatch", "The requested operation has no match to return."},
    {0x80700000, "BadMaxAgeInvalid", "The max age parameter is invalid."},
    {0x80710000, "BadHistoryOperationInvalid", "The history details parameter is not valid."},
    {0x80720000, "BadHistoryOperationUnsupported", "The server does not support the requested operation."},
    {0x80730000, "BadWriteNotSupported", "The server does not support writing the combination of value, status and timestamps provided."},
    {0x80740000, "BadTypeMismatch", "The value supplied for the attribute is not of the same type as the attribute's value."},
    {0x80750000, "BadMethodInvalid", "The method id does not refer to a method for the specified object."},
    {0x80760000, "BadArgumentsMissing", "The client did not specify all of the input arguments for the method."},
    {0x80770000, "BadTooManySubscriptions", "The server has reached its maximum number of subscriptions."},
    {0x80780000, "BadTooManyPublishRequests", "The server has reached the maximum number of queued publish requests."},
    {0x80790000, "BadNoSubscription", "There is no subscription available for this session."},
    {0x807A0000, "BadSequenceNumberUnknown", "The sequence number is unknown to the server."},
    {0x807B0000, "BadMessageNotAvailable", "The requested notification message is no longer available."},
    {0x807C0000, "BadInsufficientClientProfile", "The client of the current session does not support one or more Profiles that are necessary for the subscription."},
    {0x807D0000, "BadTcpServerTooBusy", "The server cannot process the request because it is too busy."},
    {0x807E0000, "BadTcpMessageTypeInvalid", "The type of the message specified in the header invalid."},
    {0x807F0000, "BadTcpSecureChannelUnknown", "The SecureChannelId and/or TokenId are not currently in use."},
    {0x80800000, "BadTcpMessageTooLarge", "The size of the message chunk specified in the header is too large."},
    {0x80810000, "BadTcpNotEnoughResources", "There are not enough resources to process the request."},
    {0x80820000, "BadTcpInternalError", "An internal error occurred."},
    {0x80830000, "BadTcpEndpointUrlInvalid", "The server does not recognize the QueryString specified."},
    {0x80840000, "BadRequestInterrupted", "The request could not be sent because of a network interruption."},
    {0x80850000, "BadRequestTimeout", "Timeout occurred while processing the request."},
    {0x80860000, "BadSecureChannelClosed", "The secure channel has been closed."},
    {0x80870000, "BadSecureChannelTokenUnknown", "The token has expired or is not recognized."},
    {0x80880000, "BadSequenceNumberInvalid", "The sequence number is not valid."},
    {0x80890000, "BadConfigurationError", "There is a problem with the configuration that affects the usefulness of the value."},
    {0x808A0000, "BadNotConnected", "The variable should receive its value from another variable, but has never been configured to do so."},
    {0x808B0000, "BadDeviceFailure", "There has been a failure in the device/data source that generates the value that has affected the value."},
    {0x808C0000, "BadSensorFailure", "There has been a failure in the sensor from which the value is derived by the device/data source."},
    {0x808D0000, "BadOutOfService", "The source of the data is not operational."},
    {0x808F0000, "UncertainNoCommunicationLastUsableValue", "Communication to the data source has failed. The variable value is the last value that had a good quality."},
    {0x40900000, "UncertainLastUsableValue", "Whatever was updating this value has stopped doing so."},
    {0x40910000, "UncertainSubstituteValue", "The value is an operational value that was manually overwritten."},
    {0x40920000, "UncertainInitialValue", "The value is an initial value for a variable that normally receives its value from another variable."},
    {0x40930000, "UncertainSensorNotAccurate", "The value is at one of the sensor limits."},
    {0x40940000, "UncertainEngineeringUnitsExceeded", "The value is outside of the range of values defined for this parameter."},
    {0x40950000, "UncertainSubNormal", "The value is derived from multiple sources and has less than the required number of Good sources."},
    {0x00960000, "GoodLocalOverride", "The value has been overridden."},
    {0x809B0000, "BadNoData", "No data exists for the requested time range or event filter."},
    {0x809D0000, "BadDataLost", "Data is missing due to collection started/stopped/lost."},
    {0x809E0000, "BadDataUnavailable", "Expected data is unavailable for the requested time range due to an un-mounted volume, an off-line archive or tape, or similar reason for temporary unavailability."},
    {0x80AB0000, "BadInvalidArgument", "One or more arguments are invalid."},
    {0x80AC0000, "BadConnectionRejected", "Could not establish a network connection to remote server."},
    {0x80AD0000, "BadDisconnect", "The server has disconnected from the client."},
    {0x80AE0000, "BadConnectionClosed", "The network connection has been closed."},
    {0x80AF0000, "BadInvalidState", "The operation cannot be completed because the object is closed, uninitialized or in some other invalid state."},
    {0x80B00000, "BadEndOfStream", "Cannot move beyond end of the stream."},
    {0x80B70000, "BadMaxConnectionsReached", "The operation could not be finished because all available connections are in use."},
    {0x80BE0000, "BadProtocolVersionUnsupported", "The applications do not have compatible protocol versions."},
    {0x80E60000, "BadSecurityModeInsufficient", "The operation is not permitted over the current secure channel."},
};
// clang-format on

const Row* find(uint32_t code) {
  const uint32_t key = code & 0xFFFF0000u;
  for (const Row& r : kRows)
    if (r.code == key) return &r;
  return nullptr;
}

}  // namespace

std::string_view StatusName(uint32_t code) {
  const Row* r = find(code);
  return r ? r->name : std::string_view();
}

std::string_view StatusDescription(uint32_t code) {
  const Row* r = find(code);
  return r ? r->description : std::string_view();
}

std::string StatusText(uint32_t code) {
  const Row* r = find(code);
  if (!r) return fmt::format("0x{:X}", code);
  return fmt::format("{} {} (0x{:X})", r->description, r->name, code);
}

}  // namespace kel::platform::opcua
