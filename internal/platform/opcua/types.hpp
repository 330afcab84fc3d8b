// The service records of both roles and the one table of their binary encoding ids. A
// record is a plain aggregate whose members, in declaration order, are its fields on the
// wire and nothing else: one encoder and one decoder walk every record (ForEachMember),
// with the built-in types, arrays and extension objects as the leaves.
//
//   ReadRequest req{...};
//   std::string body = EncodeMessage(req);          // type id, then the fields
//   Reader r(body);
//   if (MessageType(r) == id::ReadRequest) Decode(r, req);  // then check r.Err()
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/opcua/binary.hpp"
#include "internal/platform/opcua/members.hpp"

namespace kel::platform::opcua {

// Binary encoding ids (namespace 0).
namespace id {
// Defines the messages that client and server exchange and turns them into bytes and back.
// EncodeMessage writes T::kId and hands the fields to Encoder; on the way in MessageType consumes
// the id, the caller picks the record by it and Decode fills that record. Encoder and Decoder
// recurse through arrays and nested records, so moving or inserting a member changes every message
// that contains the record. Payloads whose type is known only at run time, such as notifications
// and identity tokens, travel as ExtensionObject through EncodeBody and DecodeBody.
inline constexpr uint32_t AnonymousIdentityToken = 321, UserNameIdentityToken = 324,
                          X509IdentityToken = 327, ServiceFault = 397, FindServersRequest = 422,
                          FindServersResponse = 425, GetEndpointsRequest = 428,
                          GetEndpointsResponse = 431, OpenSecureChannelRequest = 446,
                          OpenSecureChannelResponse = 449, CloseSecureChannelRequest = 452,
                          CloseSecureChannelResponse = 455, CreateSessionRequest = 461,
                          CreateSessionResponse = 464, ActivateSessionRequest = 467,
                          ActivateSessionResponse = 470, CloseSessionRequest = 473,
                          CloseSessionResponse = 476, AddNodesRequest = 488,
                          AddReferencesRequest = 494, DeleteNodesRequest = 500,
                          DeleteReferencesRequest = 506, BrowseRequest = 527, BrowseResponse = 530,
                          BrowseNextRequest = 533, BrowseNextResponse = 536,
                          TranslateBrowsePathsRequest = 554, TranslateBrowsePathsResponse = 557,
                          ReadRequest = 631, ReadResponse = 634, ReadRawModifiedDetails = 649,
                          ReadProcessedDetails = 652, ReadAtTimeDetails = 655, HistoryData = 658,
                          HistoryReadRequest = 664, HistoryReadResponse = 667, WriteRequest = 673,
                          WriteResponse = 676, HistoryUpdateRequest = 700,
                          CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754,
                          ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766,
                          SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772,
                          DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784,
                          CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790,
                          ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796,
                          SetPublishingModeRequest = 799, SetPublishingModeResponse = 802,
                          DataChangeNotification = 811, StatusChangeNotification = 820,
                          PublishRequest = 826, PublishResponse = 829, RepublishRequest = 832,
                          RepublishResponse = 835, DeleteSubscriptionsRequest = 847,
                          DeleteSubscriptionsResponse = 850, EventNotificationList = 916;
}  // namespace id

// --- Headers --------------------------------------------------------------------------

struct RequestHeader {
  // Ties the request to a session: the token from CreateSessionResponse, not its SessionId. Null
  // before a session exists.
  NodeId AuthenticationToken;
  // Dates in these records are int64 ticks of 100 ns since 1601; 0 means not set.
  int64_t Timestamp = 0;
  uint32_t RequestHandle = 0;
  uint32_t ReturnDiagnostics = 0;
  std::string AuditEntryId;
  uint32_t TimeoutHint = 0;
  ExtensionObject AdditionalHeader;
};

// Starts every answer. ServiceResult judges the call as a whole and must be checked before the
// fields that follow, because a refused call can come back with them empty.
struct ResponseHeader {
  int64_t Timestamp = 0;
  uint32_t RequestHandle = 0;
  uint32_t ServiceResult = 0;
  platform::opcua::DiagnosticInfo ServiceDiagnostics;
  std::vector<std::string> StringTable;
  ExtensionObject AdditionalHeader;
};

// A request or answer that is its header alone.
template <uint32_t Id, class H>
struct HeaderOnly {
  // Static, so it is not a member of the aggregate and not a field on the wire; EncodeMessage
  // writes it ahead of the header.
  static constexpr uint32_t kId = Id;
  H Header;
};
// The answer of a service that has one result per operation.
template <uint32_t Id, class R>
struct ResultsResponse {
  static constexpr uint32_t kId = Id;
  ResponseHeader Header;
  // One entry per operation, in the order of the request. ServiceResult can be Good while single
  // entries are bad, so both need a look.
  std::vector<R> Results;
  std::vector<platform::opcua::DiagnosticInfo> DiagnosticInfos;
};
// One status per operation: Write, SetPublishingMode, DeleteSubscriptions,
// SetMonitoringMode and DeleteMonitoredItems.
template <uint32_t Id>
using StatusListResponse = ResultsResponse<Id, uint32_t>;

using ServiceFault = HeaderOnly<id::ServiceFault, ResponseHeader>;

// --- Secure channel and discovery -----------------------------------------------------

struct OpenSecureChannelRequest {
  static constexpr uint32_t kId = id::OpenSecureChannelRequest;
  RequestHeader Header;
  uint32_t ClientProtocolVersion = 0;
  uint32_t RequestType = 0;   // 0 issue, 1 renew
  uint32_t SecurityMode = 1;  // 1 none, 2 sign, 3 sign and encrypt
  std::string ClientNonce;
  // Milliseconds: 600000 asks for ten minutes. The server answers with its own choice in
  // RevisedLifetime, which is what a renewal has to go by.
  uint32_t RequestedLifetime = 0;
};

// A renewal keeps ChannelId and brings a new TokenId, which names the set of keys a chunk was
// secured with.
struct ChannelSecurityToken {
  uint32_t ChannelId = 0, TokenId = 0;
  int64_t CreatedAt = 0;
  uint32_t RevisedLifetime = 0;
};

struct OpenSecureChannelResponse {
  static constexpr uint32_t kId = id::OpenSecureChannelResponse;
  ResponseHeader Header;
  uint32_t ServerProtocolVersion = 0;
  ChannelSecurityToken SecurityToken;
  std::string ServerNonce;
};

using CloseSecureChannelRequest = HeaderOnly<id::CloseSecureChannelRequest, RequestHeader>;
using CloseSecureChannelResponse = HeaderOnly<id::CloseSecureChannelResponse, ResponseHeader>;

struct ApplicationDescription {
  std::string ApplicationUri;
  std::string ProductUri;
  LocalizedText ApplicationName;
  // The default says server, so a client that describes itself in CreateSessionRequest has to set
  // 1.
  uint32_t ApplicationType = 0;  // 0 server, 1 client, 2 both, 3 discovery server
  std::string GatewayServerUri;
  std::string DiscoveryProfileUri;
  std::vector<std::string> DiscoveryUrls;
};

// One way to log in that an endpoint offers. The identity token sent in ActivateSessionRequest
// names the chosen policy by its PolicyId.
struct UserTokenPolicy {
  std::string PolicyId;
  uint32_t TokenType = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued token
  std::string IssuedTokenType;
  std::string IssuerEndpointUrl;
  std::string SecurityPolicyUri;
};

struct EndpointDescription {
  std::string EndpointUrl;
  ApplicationDescription Server;
  std::string ServerCertificate;  // DER
  // Starts at 0, which is none of the valid modes, so whoever fills the record has to set it.
  uint32_t SecurityMode = 0;      // 1 none, 2 sign, 3 sign and encrypt
  std::string SecurityPolicyUri;
  std::vector<UserTokenPolicy> UserIdentityTokens;
  std::string TransportProfileUri;
  uint8_t SecurityLevel = 0;
};

struct GetEndpointsRequest {
  static constexpr uint32_t kId = id::GetEndpointsRequest;
  RequestHeader Header;
  std::string EndpointUrl;
  // Names declared together are still separate fields: LocaleIds is written first, then
  // ProfileUris. Swapping them would compile and break the wire format.
  std::vector<std::string> LocaleIds, ProfileUris;
};
struct GetEndpointsResponse {
  static constexpr uint32_t kId = id::GetEndpointsResponse;
  ResponseHeader Header;
  std::vector<EndpointDescription> Endpoints;
};

struct FindServersRequest {
  static constexpr uint32_t kId = id::FindServersRequest;
  RequestHeader Header;
  std::string EndpointUrl;
  std::vector<std::string> LocaleIds, ServerUris;
};
struct FindServersResponse {
  static constexpr uint32_t kId = id::FindServersResponse;
  ResponseHeader Header;
  std::vector<ApplicationDescription> Servers;
};

// --- Session --------------------------------------------------------------------------

struct SignatureData {
  std::string Algorithm;
  // Raw bytes. String and ByteString have the same encoding, a length and then the bytes, so
  // std::string holds both.
  std::string Signature;
};

struct SignedSoftwareCertificate {
  std::string CertificateData, Signature;
};

// First step of a session: the answer's AuthenticationToken goes into later request headers, and
// ActivateSessionRequest must follow before the session can be used.
struct CreateSessionRequest {
  static constexpr uint32_t kId = id::CreateSessionRequest;
  RequestHeader Header;
  ApplicationDescription ClientDescription;
  std::string ServerUri, EndpointUrl, SessionName, ClientNonce, ClientCertificate;
  double RequestedSessionTimeout = 0;
  uint32_t MaxResponseMessageSize = 0;
};
struct CreateSessionResponse {
  static constexpr uint32_t kId = id::CreateSessionResponse;
  ResponseHeader Header;
  // SessionId may be shown, for instance in diagnostics; AuthenticationToken acts as the
  // credential of the session and has to stay out of logs.
  NodeId SessionId, AuthenticationToken;
  double RevisedSessionTimeout = 0;
  std::string ServerNonce, ServerCertificate;
  std::vector<EndpointDescription> ServerEndpoints;
  std::vector<SignedSoftwareCertificate> ServerSoftwareCertificates;
  SignatureData ServerSignature;
  uint32_t MaxRequestMessageSize = 0;
};

struct AnonymousIdentityToken {
  static constexpr uint32_t kId = id::AnonymousIdentityToken;
  std::string PolicyId;
};
// EncryptionAlgorithm tells how Password was encrypted; when it is empty, Password goes as plain
// UTF-8 and depends on the channel for secrecy.
struct UserNameIdentityToken {
  static constexpr uint32_t kId = id::UserNameIdentityToken;
  std::string PolicyId, UserName, Password, EncryptionAlgorithm;
};

struct ActivateSessionRequest {
  static constexpr uint32_t kId = id::ActivateSessionRequest;
  RequestHeader Header;
  SignatureData ClientSignature;
  std::vector<SignedSoftwareCertificate> ClientSoftwareCertificates;
  std::vector<std::string> LocaleIds;
  // Filled with EncodeBody from one of the identity token records; their kId becomes the type by
  // which the receiver picks the decoder.
  ExtensionObject UserIdentityToken;
  SignatureData UserTokenSignature;
};
struct ActivateSessionResponse {
  static constexpr uint32_t kId = id::ActivateSessionResponse;
  ResponseHeader Header;
  std::string ServerNonce;
  std::vector<uint32_t> Results;
  std::vector<platform::opcua::DiagnosticInfo> DiagnosticInfos;
};

struct CloseSessionRequest {
  static constexpr uint32_t kId = id::CloseSessionRequest;
  RequestHeader Header;
  bool DeleteSubscriptions = true;
};
using CloseSessionResponse = HeaderOnly<id::CloseSessionResponse, ResponseHeader>;

// --- Attributes -----------------------------------------------------------------------

namespace attr {
// The ids have gaps: 10, 11 and 16 have no constant here, so a loop from NodeId to Historizing
// would also meet numbers without a name.
inline constexpr uint32_t NodeId = 1, NodeClass = 2, BrowseName = 3, DisplayName = 4,
                          Description = 5, WriteMask = 6, UserWriteMask = 7, IsAbstract = 8,
                          Symmetric = 9, EventNotifier = 12, Value = 13, DataType = 14,
                          ValueRank = 15, AccessLevel = 17, UserAccessLevel = 18,
                          MinimumSamplingInterval = 19, Historizing = 20;
}

struct ReadValueId {
  // The type is written qualified because the member takes its name: with a plain NodeId the name
  // would change its meaning inside the class, which is ill-formed. The same holds for the other
  // members named like their type.
  platform::opcua::NodeId NodeId;
  uint32_t AttributeId = attr::Value;
  // Picks part of an array: 0:2 means the first three elements. Empty means the whole value.
  std::string IndexRange;
  QualifiedName DataEncoding;
};

struct ReadRequest {
  static constexpr uint32_t kId = id::ReadRequest;
  RequestHeader Header;
  double MaxAge = 0;
  uint32_t TimestampsToReturn = 0;  // 0 source, 1 server, 2 both, 3 neither
  std::vector<ReadValueId> NodesToRead;
};
using ReadResponse = ResultsResponse<id::ReadResponse, DataValue>;

struct WriteValue {
  platform::opcua::NodeId NodeId;
  uint32_t AttributeId = attr::Value;
  std::string IndexRange;
  platform::opcua::DataValue Value;
};
struct WriteRequest {
  static constexpr uint32_t kId = id::WriteRequest;
  RequestHeader Header;
  std::vector<WriteValue> NodesToWrite;
};
using WriteResponse = StatusListResponse<id::WriteResponse>;

// --- View -----------------------------------------------------------------------------

struct ViewDescription {
  NodeId ViewId;
  int64_t Timestamp = 0;
  uint32_t ViewVersion = 0;
};
struct BrowseDescription {
  platform::opcua::NodeId NodeId;
  uint32_t BrowseDirection = 0;  // 0 forward, 1 inverse, 2 both
  platform::opcua::NodeId ReferenceTypeId;
  bool IncludeSubtypes = true;
  uint32_t NodeClassMask = 0;
  uint32_t ResultMask = 0x3F;
};
struct BrowseRequest {
  static constexpr uint32_t kId = id::BrowseRequest;
  RequestHeader Header;
  ViewDescription View;
  uint32_t RequestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> NodesToBrowse;
};
struct ReferenceDescription {
  // Qualified because the NodeId declared below names the target node, of type ExpandedNodeId,
  // within this struct.
  platform::opcua::NodeId ReferenceTypeId;
  bool IsForward = true;
  ExpandedNodeId NodeId;
  QualifiedName BrowseName;
  LocalizedText DisplayName;
  uint32_t NodeClass = 0;  // 1 object, 2 variable, ...
  ExpandedNodeId TypeDefinition;
};
struct BrowseResult {
  uint32_t StatusCode = 0;
  // Not empty means that references are left: pass it to BrowseNextRequest until an answer comes
  // without one.
  std::string ContinuationPoint;
  std::vector<ReferenceDescription> References;
};
using BrowseResponse = ResultsResponse<id::BrowseResponse, BrowseResult>;
struct BrowseNextRequest {
  static constexpr uint32_t kId = id::BrowseNextRequest;
  RequestHeader Header;
  bool ReleaseContinuationPoints = false;
  std::vector<std::string> ContinuationPoints;
};
using BrowseNextResponse = ResultsResponse<id::BrowseNextResponse, BrowseResult>;
struct RelativePathElement {
  NodeId ReferenceTypeId;
  bool IsInverse = false, IncludeSubtypes = true;
  QualifiedName TargetName;
};
struct RelativePath {
  std::vector<RelativePathElement> Elements;
};
struct BrowsePath {
  NodeId StartingNode;
  platform::opcua::RelativePath RelativePath;
};
struct BrowsePathTarget {
  ExpandedNodeId TargetId;
  // Index of the first path element the server could not follow because the path leads to another
  // server. The default, the largest uint32_t, means that the path was followed to its end.
  uint32_t RemainingPathIndex = 0xFFFFFFFFu;
};
struct BrowsePathResult {
  uint32_t StatusCode = 0;
  std::vector<BrowsePathTarget> Targets;
};
struct TranslateBrowsePathsRequest {
  static constexpr uint32_t kId = id::TranslateBrowsePathsRequest;
  RequestHeader Header;
  std::vector<BrowsePath> BrowsePaths;
};
using TranslateBrowsePathsResponse =
    ResultsResponse<id::TranslateBrowsePathsResponse, BrowsePathResult>;

// --- Subscriptions --------------------------------------------------------------------

struct CreateSubscriptionRequest {
  static constexpr uint32_t kId = id::CreateSubscriptionRequest;
  RequestHeader Header;
  double RequestedPublishingInterval = 0;
  // Both counts are in publishing intervals. With the defaults of SubscriptionParams, 500 ms, 3000
  // and 10000, a keep-alive comes after 1500 s without data and the subscription dies after 5000 s
  // without a Publish. The lifetime has to be at least three times the keep-alive count, here
  // 9000.
  uint32_t RequestedLifetimeCount = 0, RequestedMaxKeepAliveCount = 0,
           MaxNotificationsPerPublish = 0;
  bool PublishingEnabled = true;
  uint8_t Priority = 0;
};
struct CreateSubscriptionResponse {
  static constexpr uint32_t kId = id::CreateSubscriptionResponse;
  ResponseHeader Header;
  uint32_t SubscriptionId = 0;
  // The interval the server really uses; Subscription::Create takes its timing from this value.
  double RevisedPublishingInterval = 0;
  uint32_t RevisedLifetimeCount = 0, RevisedMaxKeepAliveCount = 0;
};
// Replaces all of the listed settings, so unchanged ones must be sent again; publishing itself is
// switched by SetPublishingModeRequest.
struct ModifySubscriptionRequest {
  static constexpr uint32_t kId = id::ModifySubscriptionRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0;
  double RequestedPublishingInterval = 0;
  uint32_t RequestedLifetimeCount = 0, RequestedMaxKeepAliveCount = 0,
           MaxNotificationsPerPublish = 0;
  uint8_t Priority = 0;
};
struct ModifySubscriptionResponse {
  static constexpr uint32_t kId = id::ModifySubscriptionResponse;
  ResponseHeader Header;
  double RevisedPublishingInterval = 0;
  uint32_t RevisedLifetimeCount = 0, RevisedMaxKeepAliveCount = 0;
};
struct SetPublishingModeRequest {
  static constexpr uint32_t kId = id::SetPublishingModeRequest;
  RequestHeader Header;
  bool PublishingEnabled = true;
  std::vector<uint32_t> SubscriptionIds;
};
using SetPublishingModeResponse = StatusListResponse<id::SetPublishingModeResponse>;
using DeleteSubscriptionsResponse = StatusListResponse<id::DeleteSubscriptionsResponse>;
using SetMonitoringModeResponse = StatusListResponse<id::SetMonitoringModeResponse>;
using DeleteMonitoredItemsResponse = StatusListResponse<id::DeleteMonitoredItemsResponse>;

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kId = id::DeleteSubscriptionsRequest;
  RequestHeader Header;
  std::vector<uint32_t> SubscriptionIds;
};

struct MonitoringParameters {
  // Chosen by the client and returned with each value in MonitoredItemNotification, which carries
  // no NodeId; it is how a value finds its item.
  uint32_t ClientHandle = 0;
  double SamplingInterval = 0;
  ExtensionObject Filter;
  uint32_t QueueSize = 1;
  bool DiscardOldest = true;
};
struct MonitoredItemCreateRequest {
  ReadValueId ItemToMonitor;
  uint32_t MonitoringMode = 2;  // 0 disabled, 1 sampling, 2 reporting
  MonitoringParameters RequestedParameters;
};
struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kId = id::CreateMonitoredItemsRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0;
  uint32_t TimestampsToReturn = 0;
  std::vector<MonitoredItemCreateRequest> ItemsToCreate;
};
struct MonitoredItemCreateResult {
  uint32_t StatusCode = 0, MonitoredItemId = 0;
  double RevisedSamplingInterval = 0;
  uint32_t RevisedQueueSize = 0;
  ExtensionObject FilterResult;
};
using CreateMonitoredItemsResponse =
    ResultsResponse<id::CreateMonitoredItemsResponse, MonitoredItemCreateResult>;
struct MonitoredItemModifyRequest {
  uint32_t MonitoredItemId = 0;
  // Sent whole, ClientHandle included: left at 0 it would replace the handle under which the
  // values arrive.
  MonitoringParameters RequestedParameters;
};
struct ModifyMonitoredItemsRequest {
  static constexpr uint32_t kId = id::ModifyMonitoredItemsRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0, TimestampsToReturn = 0;
  std::vector<MonitoredItemModifyRequest> ItemsToModify;
};
struct MonitoredItemModifyResult {
  uint32_t StatusCode = 0;
  double RevisedSamplingInterval = 0;
  uint32_t RevisedQueueSize = 0;
  ExtensionObject FilterResult;
};
using ModifyMonitoredItemsResponse =
    ResultsResponse<id::ModifyMonitoredItemsResponse, MonitoredItemModifyResult>;
struct SetMonitoringModeRequest {
  static constexpr uint32_t kId = id::SetMonitoringModeRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0, MonitoringMode = 2;
  std::vector<uint32_t> MonitoredItemIds;
};
struct DeleteMonitoredItemsRequest {
  static constexpr uint32_t kId = id::DeleteMonitoredItemsRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0;
  std::vector<uint32_t> MonitoredItemIds;
};

struct SubscriptionAcknowledgement {
  // Names the subscription because Publish belongs to the session and may acknowledge for several
  // subscriptions at once.
  uint32_t SubscriptionId = 0, SequenceNumber = 0;
};
// Asks for the next notification of any subscription of the session; the answer's SubscriptionId
// says which one it came from. The server holds the request until there is something to send.
struct PublishRequest {
  static constexpr uint32_t kId = id::PublishRequest;
  RequestHeader Header;
  std::vector<SubscriptionAcknowledgement> SubscriptionAcknowledgements;
};
struct NotificationMessage {
  // A keep-alive has empty NotificationData and carries the number of the next message, so it must
  // not be acknowledged.
  uint32_t SequenceNumber = 0;
  int64_t PublishTime = 0;
  std::vector<ExtensionObject> NotificationData;  // decode with DecodeBody
};
struct PublishResponse {
  static constexpr uint32_t kId = id::PublishResponse;
  ResponseHeader Header;
  uint32_t SubscriptionId = 0;
  std::vector<uint32_t> AvailableSequenceNumbers;
  bool MoreNotifications = false;
  platform::opcua::NotificationMessage NotificationMessage;
  // One status for each acknowledgement in the request, not for the notifications.
  std::vector<uint32_t> Results;
  std::vector<platform::opcua::DiagnosticInfo> DiagnosticInfos;
};
struct RepublishRequest {
  static constexpr uint32_t kId = id::RepublishRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0, RetransmitSequenceNumber = 0;
};
struct RepublishResponse {
  static constexpr uint32_t kId = id::RepublishResponse;
  ResponseHeader Header;
  platform::opcua::NotificationMessage NotificationMessage;
};
struct MonitoredItemNotification {
  uint32_t ClientHandle = 0;
  DataValue Value;
};
// Has no header, as it is not a message: it travels in NotificationData and is read with
// DecodeBody, which checks kId against the object's type id.
struct DataChangeNotification {
  static constexpr uint32_t kId = id::DataChangeNotification;
  std::vector<MonitoredItemNotification> MonitoredItems;
  std::vector<platform::opcua::DiagnosticInfo> DiagnosticInfos;
};
struct StatusChangeNotification {
  static constexpr uint32_t kId = id::StatusChangeNotification;
  uint32_t Status = 0;
  platform::opcua::DiagnosticInfo DiagnosticInfo;
};

// --- History --------------------------------------------------------------------------

struct ReadRawModifiedDetails {
  static constexpr uint32_t kId = id::ReadRawModifiedDetails;
  bool IsReadModified = false;
  int64_t StartTime = 0, EndTime = 0;
  uint32_t NumValuesPerNode = 0;
  bool ReturnBounds = false;
};
struct HistoryReadValueId {
  platform::opcua::NodeId NodeId;
  std::string IndexRange;
  QualifiedName DataEncoding;
  std::string ContinuationPoint;
};
struct HistoryReadRequest {
  static constexpr uint32_t kId = id::HistoryReadRequest;
  RequestHeader Header;
  ExtensionObject HistoryReadDetails;  // ReadRawModified, ReadProcessed, ReadAtTime by type id
  uint32_t TimestampsToReturn = 0;
  bool ReleaseContinuationPoints = false;
  std::vector<HistoryReadValueId> NodesToRead;
};
struct HistoryData {
  static constexpr uint32_t kId = id::HistoryData;
  std::vector<DataValue> DataValues;
};
struct HistoryReadResult {
  uint32_t StatusCode = 0;
  std::string ContinuationPoint;
  // Within this struct the name means the member, not the record; decode it into the HistoryData
  // record with DecodeBody.
  ExtensionObject HistoryData;
};
using HistoryReadResponse = ResultsResponse<id::HistoryReadResponse, HistoryReadResult>;

// What follows a record's last field, kept as bytes.
struct TrailingBytes {
  std::string Bytes;
};

// The change requests are refused whole: their header is read, the rest kept as bytes.
template <uint32_t Id>
struct ChangeRequest {
  static constexpr uint32_t kId = Id;
  RequestHeader Header;
  // Must stay last: its decoder takes everything that is left.
  TrailingBytes Rest;
};
using AddNodesRequest = ChangeRequest<id::AddNodesRequest>;
using AddReferencesRequest = ChangeRequest<id::AddReferencesRequest>;
using DeleteNodesRequest = ChangeRequest<id::DeleteNodesRequest>;
using DeleteReferencesRequest = ChangeRequest<id::DeleteReferencesRequest>;
using HistoryUpdateRequest = ChangeRequest<id::HistoryUpdateRequest>;

// --- The encoder and decoder over the members -----------------------------------------

struct Encoder {
  Writer& w;
  // Overloads for the leaf types win over the aggregate template at equal match, so a type such as
  // NodeId goes to the Writer in its own encoding and is not taken apart. A new leaf type needs an
  // overload here and in Decoder.
  void operator()(const bool& v) { w.Boolean(v); }
  void operator()(const uint8_t& v) { w.Byte(v); }
  void operator()(const uint16_t& v) { w.UInt16(v); }
  void operator()(const uint32_t& v) { w.UInt32(v); }
  void operator()(const int32_t& v) { w.Int32(v); }
  void operator()(const int64_t& v) { w.Int64(v); }
  void operator()(const double& v) { w.Double(v); }
  // On the wire a null string has length -1 and an empty one length 0. std::string cannot tell the
  // two apart, so an empty one goes out as null.
  void operator()(const std::string& v) {
    if (v.empty())
      w.NullString();
    else
      w.String(v);
  }
  void operator()(const NodeId& v) { w.NodeId(v); }
  void operator()(const ExpandedNodeId& v) { w.ExpandedNodeId(v); }
  void operator()(const QualifiedName& v) { w.QualifiedName(v); }
  void operator()(const LocalizedText& v) { w.LocalizedText(v); }
  void operator()(const ExtensionObject& v) { w.ExtensionObject(v); }
  void operator()(const DiagnosticInfo& v) { w.DiagnosticInfo(v); }
  void operator()(const DataValue& v) { w.DataValue(v); }
  void operator()(const Variant& v) { w.Variant(v); }
  template <class T>
  void operator()(const std::vector<T>& v) {
    // An Int32 count, then the elements. An empty vector is written with count 0, not as the null
    // array, -1.
    w.Int32(int32_t(v.size()));
    for (const T& e : v) (*this)(e);
  }
  // TrailingBytes is an aggregate too; without this overload its string would be written with a
  // length in front.
  void operator()(const TrailingBytes& v) { w.Raw(v.Bytes); }
  template <class T>
  requires std::is_aggregate_v<T>
  void operator()(const T& rec) { ForEachMember(rec, *this); }
};

// Mirror of Encoder. No call reports failure: a bad read shows in r.Err(), and what was filled by
// then stays in the record.
struct Decoder {
  Reader& r;
  void operator()(bool& v) { v = r.Boolean(); }
  void operator()(uint8_t& v) { v = r.Byte(); }
  void operator()(uint16_t& v) { v = r.UInt16(); }
  void operator()(uint32_t& v) { v = r.UInt32(); }
  void operator()(int32_t& v) { v = r.Int32(); }
  void operator()(int64_t& v) { v = r.Int64(); }
  void operator()(double& v) { v = r.Double(); }
  void operator()(std::string& v) { v = r.String(); }
  void operator()(NodeId& v) { v = r.NodeId(); }
  void operator()(ExpandedNodeId& v) { v = r.ExpandedNodeId(); }
  void operator()(QualifiedName& v) { v = r.QualifiedName(); }
  void operator()(LocalizedText& v) { v = r.LocalizedText(); }
  void operator()(ExtensionObject& v) { v = r.ExtensionObject(); }
  void operator()(DiagnosticInfo& v) { v = r.DiagnosticInfo(); }
  void operator()(DataValue& v) { v = r.DataValue(); }
  void operator()(Variant& v) { v = r.Variant(); }
  // Elements are added as their bytes are read, so a false count allocates nothing.
  template <class T>
  void operator()(std::vector<T>& v) {
    // A record can be reused for decoding; old elements would otherwise stay in front.
    v.clear();
    const size_t n = r.ArrayLength(1);
    // Stops at the first failed read. If the bytes end within the third element, two are complete
    // and the half-read third stays in the vector, so the content must not be used while r.Err()
    // is set.
    for (size_t i = 0; i < n && !r.Err(); ++i) {
      v.emplace_back();
      (*this)(v.back());
    }
  }
  void operator()(TrailingBytes& v) {
    // Copied first, then the loop reads up to the end, so that r has nothing left afterwards.
    v.Bytes = std::string(r.Rest());
    while (r.Left()) r.Byte();
  }
  template <class T>
  requires std::is_aggregate_v<T>
  void operator()(T& rec) { ForEachMember(rec, *this); }
};

// Fields only, without the type id; use EncodeMessage for a message body.
template <class T>
void Encode(Writer& w, const T& rec) {
  Encoder e{w};
  e(rec);
}
// Reads the record's fields and no more: bytes after the last one stay unread and raise no error
// here, so longer bodies are accepted.
template <class T>
void Decode(Reader& r, T& rec) {
  Decoder d{r};
  d(rec);
}

// The message body: the record's type id, then its fields.
template <class T>
std::string EncodeMessage(const T& rec) {
  // T needs a kId, so a nested record such as ReadValueId does not compile here. A ReadRequest
  // starts with the numeric node id 631.
  Writer w;
  w.NodeId(Numeric(T::kId));
  Encode(w, rec);
  return std::move(w.Bytes());
}

// An ExtensionObject with the binary body of rec.
template <class T>
ExtensionObject EncodeBody(const T& rec) {
  Writer w;
  Encode(w, rec);
  // The type id goes into the object, not the body. 1 marks a binary body and is what DecodeBody
  // asks for.
  return ExtensionObject{Numeric(T::kId), 1, std::move(w.Bytes())};
}

// rec from x when x carries T's binary encoding; false otherwise or when broken.
template <class T>
bool DecodeBody(const ExtensionObject& x, T& rec) {
  // Rejected before anything is read, so rec is untouched and the caller can try the next type, as
  // the Publish task does.
  if (x.Encoding != 1 || x.TypeId != Numeric(T::kId)) return false;
  Reader r(x.Body);
  Decode(r, rec);
  // False here can leave rec partly filled.
  return !r.Err();
}

// The type id of a message body (ns=0 numeric), 0 when it is anything else.
uint32_t MessageType(Reader& r);

}  // namespace kel::platform::opcua
