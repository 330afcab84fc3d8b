// The service records of both roles, each listing its fields once (Fields) so that one
// encoder and one decoder serve every record, and the one table of binary encoding ids.
//
//   ReadRequest req{...};
//   std::string body = EncodeMessage(req);          // type id, then the fields
//   auto m = DecodeMessage(body);                   // type id and a Reader after it
//   ReadResponse resp; Decode(m->reader, resp);     // fields; check reader.Err()
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/opcua/binary.hpp"

namespace kel::opcua {

// Binary encoding ids (namespace 0).
namespace id {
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
  NodeId AuthenticationToken;
  int64_t Timestamp = 0;
  uint32_t RequestHandle = 0;
  uint32_t ReturnDiagnostics = 0;
  std::string AuditEntryId;
  uint32_t TimeoutHint = 0;
  ExtensionObject AdditionalHeader;
  template <class F>
  void Fields(F& f) {
    f(AuthenticationToken);
    f(Timestamp);
    f(RequestHandle);
    f(ReturnDiagnostics);
    f(AuditEntryId);
    f(TimeoutHint);
    f(AdditionalHeader);
  }
};

struct ResponseHeader {
  int64_t Timestamp = 0;
  uint32_t RequestHandle = 0;
  uint32_t ServiceResult = 0;
  opcua::DiagnosticInfo ServiceDiagnostics;
  std::vector<std::string> StringTable;
  ExtensionObject AdditionalHeader;
  template <class F>
  void Fields(F& f) {
    f(Timestamp);
    f(RequestHandle);
    f(ServiceResult);
    f(ServiceDiagnostics);
    f(StringTable);
    f(AdditionalHeader);
  }
};

struct ServiceFault {
  static constexpr uint32_t kId = id::ServiceFault;
  ResponseHeader Header;
  template <class F>
  void Fields(F& f) {
    f(Header);
  }
};

// --- Secure channel and discovery -----------------------------------------------------

struct OpenSecureChannelRequest {
  static constexpr uint32_t kId = id::OpenSecureChannelRequest;
  RequestHeader Header;
  uint32_t ClientProtocolVersion = 0;
  uint32_t RequestType = 0;   // 0 issue, 1 renew
  uint32_t SecurityMode = 1;  // 1 none, 2 sign, 3 sign and encrypt
  std::string ClientNonce;
  uint32_t RequestedLifetime = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(ClientProtocolVersion);
    f(RequestType);
    f(SecurityMode);
    f(ClientNonce);
    f(RequestedLifetime);
  }
};

struct ChannelSecurityToken {
  uint32_t ChannelId = 0, TokenId = 0;
  int64_t CreatedAt = 0;
  uint32_t RevisedLifetime = 0;
  template <class F>
  void Fields(F& f) {
    f(ChannelId);
    f(TokenId);
    f(CreatedAt);
    f(RevisedLifetime);
  }
};

struct OpenSecureChannelResponse {
  static constexpr uint32_t kId = id::OpenSecureChannelResponse;
  ResponseHeader Header;
  uint32_t ServerProtocolVersion = 0;
  ChannelSecurityToken SecurityToken;
  std::string ServerNonce;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(ServerProtocolVersion);
    f(SecurityToken);
    f(ServerNonce);
  }
};

struct CloseSecureChannelRequest {
  static constexpr uint32_t kId = id::CloseSecureChannelRequest;
  RequestHeader Header;
  template <class F>
  void Fields(F& f) {
    f(Header);
  }
};
struct CloseSecureChannelResponse {
  static constexpr uint32_t kId = id::CloseSecureChannelResponse;
  ResponseHeader Header;
  template <class F>
  void Fields(F& f) {
    f(Header);
  }
};

struct ApplicationDescription {
  std::string ApplicationUri;
  std::string ProductUri;
  LocalizedText ApplicationName;
  uint32_t ApplicationType = 0;  // 0 server, 1 client, 2 both, 3 discovery server
  std::string GatewayServerUri;
  std::string DiscoveryProfileUri;
  std::vector<std::string> DiscoveryUrls;
  template <class F>
  void Fields(F& f) {
    f(ApplicationUri);
    f(ProductUri);
    f(ApplicationName);
    f(ApplicationType);
    f(GatewayServerUri);
    f(DiscoveryProfileUri);
    f(DiscoveryUrls);
  }
};

struct UserTokenPolicy {
  std::string PolicyId;
  uint32_t TokenType = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued token
  std::string IssuedTokenType;
  std::string IssuerEndpointUrl;
  std::string SecurityPolicyUri;
  template <class F>
  void Fields(F& f) {
    f(PolicyId);
    f(TokenType);
    f(IssuedTokenType);
    f(IssuerEndpointUrl);
    f(SecurityPolicyUri);
  }
};

struct EndpointDescription {
  std::string EndpointUrl;
  ApplicationDescription Server;
  std::string ServerCertificate;  // DER
  uint32_t SecurityMode = 0;      // 1 none, 2 sign, 3 sign and encrypt
  std::string SecurityPolicyUri;
  std::vector<UserTokenPolicy> UserIdentityTokens;
  std::string TransportProfileUri;
  uint8_t SecurityLevel = 0;
  template <class F>
  void Fields(F& f) {
    f(EndpointUrl);
    f(Server);
    f(ServerCertificate);
    f(SecurityMode);
    f(SecurityPolicyUri);
    f(UserIdentityTokens);
    f(TransportProfileUri);
    f(SecurityLevel);
  }
};

struct GetEndpointsRequest {
  static constexpr uint32_t kId = id::GetEndpointsRequest;
  RequestHeader Header;
  std::string EndpointUrl;
  std::vector<std::string> LocaleIds, ProfileUris;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(EndpointUrl);
    f(LocaleIds);
    f(ProfileUris);
  }
};
struct GetEndpointsResponse {
  static constexpr uint32_t kId = id::GetEndpointsResponse;
  ResponseHeader Header;
  std::vector<EndpointDescription> Endpoints;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Endpoints);
  }
};

struct FindServersRequest {
  static constexpr uint32_t kId = id::FindServersRequest;
  RequestHeader Header;
  std::string EndpointUrl;
  std::vector<std::string> LocaleIds, ServerUris;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(EndpointUrl);
    f(LocaleIds);
    f(ServerUris);
  }
};
struct FindServersResponse {
  static constexpr uint32_t kId = id::FindServersResponse;
  ResponseHeader Header;
  std::vector<ApplicationDescription> Servers;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Servers);
  }
};

// --- Session --------------------------------------------------------------------------

struct SignatureData {
  std::string Algorithm;
  std::string Signature;
  template <class F>
  void Fields(F& f) {
    f(Algorithm);
    f(Signature);
  }
};

struct SignedSoftwareCertificate {
  std::string CertificateData, Signature;
  template <class F>
  void Fields(F& f) {
    f(CertificateData);
    f(Signature);
  }
};

struct CreateSessionRequest {
  static constexpr uint32_t kId = id::CreateSessionRequest;
  RequestHeader Header;
  ApplicationDescription ClientDescription;
  std::string ServerUri, EndpointUrl, SessionName, ClientNonce, ClientCertificate;
  double RequestedSessionTimeout = 0;
  uint32_t MaxResponseMessageSize = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(ClientDescription);
    f(ServerUri);
    f(EndpointUrl);
    f(SessionName);
    f(ClientNonce);
    f(ClientCertificate);
    f(RequestedSessionTimeout);
    f(MaxResponseMessageSize);
  }
};
struct CreateSessionResponse {
  static constexpr uint32_t kId = id::CreateSessionResponse;
  ResponseHeader Header;
  NodeId SessionId, AuthenticationToken;
  double RevisedSessionTimeout = 0;
  std::string ServerNonce, ServerCertificate;
  std::vector<EndpointDescription> ServerEndpoints;
  std::vector<SignedSoftwareCertificate> ServerSoftwareCertificates;
  SignatureData ServerSignature;
  uint32_t MaxRequestMessageSize = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SessionId);
    f(AuthenticationToken);
    f(RevisedSessionTimeout);
    f(ServerNonce);
    f(ServerCertificate);
    f(ServerEndpoints);
    f(ServerSoftwareCertificates);
    f(ServerSignature);
    f(MaxRequestMessageSize);
  }
};

struct AnonymousIdentityToken {
  static constexpr uint32_t kId = id::AnonymousIdentityToken;
  std::string PolicyId;
  template <class F>
  void Fields(F& f) {
    f(PolicyId);
  }
};
struct UserNameIdentityToken {
  static constexpr uint32_t kId = id::UserNameIdentityToken;
  std::string PolicyId, UserName, Password, EncryptionAlgorithm;
  template <class F>
  void Fields(F& f) {
    f(PolicyId);
    f(UserName);
    f(Password);
    f(EncryptionAlgorithm);
  }
};

struct ActivateSessionRequest {
  static constexpr uint32_t kId = id::ActivateSessionRequest;
  RequestHeader Header;
  SignatureData ClientSignature;
  std::vector<SignedSoftwareCertificate> ClientSoftwareCertificates;
  std::vector<std::string> LocaleIds;
  ExtensionObject UserIdentityToken;
  SignatureData UserTokenSignature;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(ClientSignature);
    f(ClientSoftwareCertificates);
    f(LocaleIds);
    f(UserIdentityToken);
    f(UserTokenSignature);
  }
};
struct ActivateSessionResponse {
  static constexpr uint32_t kId = id::ActivateSessionResponse;
  ResponseHeader Header;
  std::string ServerNonce;
  std::vector<uint32_t> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(ServerNonce);
    f(Results);
    f(DiagnosticInfos);
  }
};

struct CloseSessionRequest {
  static constexpr uint32_t kId = id::CloseSessionRequest;
  RequestHeader Header;
  bool DeleteSubscriptions = true;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(DeleteSubscriptions);
  }
};
struct CloseSessionResponse {
  static constexpr uint32_t kId = id::CloseSessionResponse;
  ResponseHeader Header;
  template <class F>
  void Fields(F& f) {
    f(Header);
  }
};

// --- Attributes -----------------------------------------------------------------------

namespace attr {
inline constexpr uint32_t NodeId = 1, NodeClass = 2, BrowseName = 3, DisplayName = 4,
                          Description = 5, EventNotifier = 12, Value = 13, DataType = 14,
                          ValueRank = 15, AccessLevel = 17, UserAccessLevel = 18, Historizing = 20;
}

struct ReadValueId {
  opcua::NodeId NodeId;
  uint32_t AttributeId = attr::Value;
  std::string IndexRange;
  QualifiedName DataEncoding;
  template <class F>
  void Fields(F& f) {
    f(NodeId);
    f(AttributeId);
    f(IndexRange);
    f(DataEncoding);
  }
};

struct ReadRequest {
  static constexpr uint32_t kId = id::ReadRequest;
  RequestHeader Header;
  double MaxAge = 0;
  uint32_t TimestampsToReturn = 0;  // 0 source, 1 server, 2 both, 3 neither
  std::vector<ReadValueId> NodesToRead;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(MaxAge);
    f(TimestampsToReturn);
    f(NodesToRead);
  }
};
struct ReadResponse {
  static constexpr uint32_t kId = id::ReadResponse;
  ResponseHeader Header;
  std::vector<opcua::DataValue> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};

struct WriteValue {
  opcua::NodeId NodeId;
  uint32_t AttributeId = attr::Value;
  std::string IndexRange;
  opcua::DataValue Value;
  template <class F>
  void Fields(F& f) {
    f(NodeId);
    f(AttributeId);
    f(IndexRange);
    f(Value);
  }
};
struct WriteRequest {
  static constexpr uint32_t kId = id::WriteRequest;
  RequestHeader Header;
  std::vector<WriteValue> NodesToWrite;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(NodesToWrite);
  }
};
struct WriteResponse {
  static constexpr uint32_t kId = id::WriteResponse;
  ResponseHeader Header;
  std::vector<uint32_t> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};

// --- View -----------------------------------------------------------------------------

struct ViewDescription {
  NodeId ViewId;
  int64_t Timestamp = 0;
  uint32_t ViewVersion = 0;
  template <class F>
  void Fields(F& f) {
    f(ViewId);
    f(Timestamp);
    f(ViewVersion);
  }
};
struct BrowseDescription {
  opcua::NodeId NodeId;
  uint32_t BrowseDirection = 0;  // 0 forward, 1 inverse, 2 both
  opcua::NodeId ReferenceTypeId;
  bool IncludeSubtypes = true;
  uint32_t NodeClassMask = 0;
  uint32_t ResultMask = 0x3F;
  template <class F>
  void Fields(F& f) {
    f(NodeId);
    f(BrowseDirection);
    f(ReferenceTypeId);
    f(IncludeSubtypes);
    f(NodeClassMask);
    f(ResultMask);
  }
};
struct BrowseRequest {
  static constexpr uint32_t kId = id::BrowseRequest;
  RequestHeader Header;
  ViewDescription View;
  uint32_t RequestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> NodesToBrowse;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(View);
    f(RequestedMaxReferencesPerNode);
    f(NodesToBrowse);
  }
};
struct ReferenceDescription {
  opcua::NodeId ReferenceTypeId;
  bool IsForward = true;
  ExpandedNodeId NodeId;
  QualifiedName BrowseName;
  LocalizedText DisplayName;
  uint32_t NodeClass = 0;  // 1 object, 2 variable, ...
  ExpandedNodeId TypeDefinition;
  template <class F>
  void Fields(F& f) {
    f(ReferenceTypeId);
    f(IsForward);
    f(NodeId);
    f(BrowseName);
    f(DisplayName);
    f(NodeClass);
    f(TypeDefinition);
  }
};
struct BrowseResult {
  uint32_t StatusCode = 0;
  std::string ContinuationPoint;
  std::vector<ReferenceDescription> References;
  template <class F>
  void Fields(F& f) {
    f(StatusCode);
    f(ContinuationPoint);
    f(References);
  }
};
struct BrowseResponse {
  static constexpr uint32_t kId = id::BrowseResponse;
  ResponseHeader Header;
  std::vector<BrowseResult> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};
struct BrowseNextRequest {
  static constexpr uint32_t kId = id::BrowseNextRequest;
  RequestHeader Header;
  bool ReleaseContinuationPoints = false;
  std::vector<std::string> ContinuationPoints;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(ReleaseContinuationPoints);
    f(ContinuationPoints);
  }
};
struct BrowseNextResponse {
  static constexpr uint32_t kId = id::BrowseNextResponse;
  ResponseHeader Header;
  std::vector<BrowseResult> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};
struct RelativePathElement {
  NodeId ReferenceTypeId;
  bool IsInverse = false, IncludeSubtypes = true;
  QualifiedName TargetName;
  template <class F>
  void Fields(F& f) {
    f(ReferenceTypeId);
    f(IsInverse);
    f(IncludeSubtypes);
    f(TargetName);
  }
};
struct RelativePath {
  std::vector<RelativePathElement> Elements;
  template <class F>
  void Fields(F& f) {
    f(Elements);
  }
};
struct BrowsePath {
  NodeId StartingNode;
  opcua::RelativePath RelativePath;
  template <class F>
  void Fields(F& f) {
    f(StartingNode);
    f(RelativePath);
  }
};
struct BrowsePathTarget {
  ExpandedNodeId TargetId;
  uint32_t RemainingPathIndex = 0xFFFFFFFFu;
  template <class F>
  void Fields(F& f) {
    f(TargetId);
    f(RemainingPathIndex);
  }
};
struct BrowsePathResult {
  uint32_t StatusCode = 0;
  std::vector<BrowsePathTarget> Targets;
  template <class F>
  void Fields(F& f) {
    f(StatusCode);
    f(Targets);
  }
};
struct TranslateBrowsePathsRequest {
  static constexpr uint32_t kId = id::TranslateBrowsePathsRequest;
  RequestHeader Header;
  std::vector<BrowsePath> BrowsePaths;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(BrowsePaths);
  }
};
struct TranslateBrowsePathsResponse {
  static constexpr uint32_t kId = id::TranslateBrowsePathsResponse;
  ResponseHeader Header;
  std::vector<BrowsePathResult> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};

// --- Subscriptions --------------------------------------------------------------------

struct CreateSubscriptionRequest {
  static constexpr uint32_t kId = id::CreateSubscriptionRequest;
  RequestHeader Header;
  double RequestedPublishingInterval = 0;
  uint32_t RequestedLifetimeCount = 0, RequestedMaxKeepAliveCount = 0,
           MaxNotificationsPerPublish = 0;
  bool PublishingEnabled = true;
  uint8_t Priority = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(RequestedPublishingInterval);
    f(RequestedLifetimeCount);
    f(RequestedMaxKeepAliveCount);
    f(MaxNotificationsPerPublish);
    f(PublishingEnabled);
    f(Priority);
  }
};
struct CreateSubscriptionResponse {
  static constexpr uint32_t kId = id::CreateSubscriptionResponse;
  ResponseHeader Header;
  uint32_t SubscriptionId = 0;
  double RevisedPublishingInterval = 0;
  uint32_t RevisedLifetimeCount = 0, RevisedMaxKeepAliveCount = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(RevisedPublishingInterval);
    f(RevisedLifetimeCount);
    f(RevisedMaxKeepAliveCount);
  }
};
struct ModifySubscriptionRequest {
  static constexpr uint32_t kId = id::ModifySubscriptionRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0;
  double RequestedPublishingInterval = 0;
  uint32_t RequestedLifetimeCount = 0, RequestedMaxKeepAliveCount = 0,
           MaxNotificationsPerPublish = 0;
  uint8_t Priority = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(RequestedPublishingInterval);
    f(RequestedLifetimeCount);
    f(RequestedMaxKeepAliveCount);
    f(MaxNotificationsPerPublish);
    f(Priority);
  }
};
struct ModifySubscriptionResponse {
  static constexpr uint32_t kId = id::ModifySubscriptionResponse;
  ResponseHeader Header;
  double RevisedPublishingInterval = 0;
  uint32_t RevisedLifetimeCount = 0, RevisedMaxKeepAliveCount = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(RevisedPublishingInterval);
    f(RevisedLifetimeCount);
    f(RevisedMaxKeepAliveCount);
  }
};
struct SetPublishingModeRequest {
  static constexpr uint32_t kId = id::SetPublishingModeRequest;
  RequestHeader Header;
  bool PublishingEnabled = true;
  std::vector<uint32_t> SubscriptionIds;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(PublishingEnabled);
    f(SubscriptionIds);
  }
};
// The answer of SetPublishingMode, DeleteSubscriptions, SetMonitoringMode and
// DeleteMonitoredItems: one status per id.
template <uint32_t Id>
struct StatusListResponse {
  static constexpr uint32_t kId = Id;
  ResponseHeader Header;
  std::vector<uint32_t> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};
using SetPublishingModeResponse = StatusListResponse<id::SetPublishingModeResponse>;
using DeleteSubscriptionsResponse = StatusListResponse<id::DeleteSubscriptionsResponse>;
using SetMonitoringModeResponse = StatusListResponse<id::SetMonitoringModeResponse>;
using DeleteMonitoredItemsResponse = StatusListResponse<id::DeleteMonitoredItemsResponse>;

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kId = id::DeleteSubscriptionsRequest;
  RequestHeader Header;
  std::vector<uint32_t> SubscriptionIds;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionIds);
  }
};

struct MonitoringParameters {
  uint32_t ClientHandle = 0;
  double SamplingInterval = 0;
  ExtensionObject Filter;
  uint32_t QueueSize = 1;
  bool DiscardOldest = true;
  template <class F>
  void Fields(F& f) {
    f(ClientHandle);
    f(SamplingInterval);
    f(Filter);
    f(QueueSize);
    f(DiscardOldest);
  }
};
struct MonitoredItemCreateRequest {
  ReadValueId ItemToMonitor;
  uint32_t MonitoringMode = 2;  // 0 disabled, 1 sampling, 2 reporting
  MonitoringParameters RequestedParameters;
  template <class F>
  void Fields(F& f) {
    f(ItemToMonitor);
    f(MonitoringMode);
    f(RequestedParameters);
  }
};
struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kId = id::CreateMonitoredItemsRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0;
  uint32_t TimestampsToReturn = 0;
  std::vector<MonitoredItemCreateRequest> ItemsToCreate;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(TimestampsToReturn);
    f(ItemsToCreate);
  }
};
struct MonitoredItemCreateResult {
  uint32_t StatusCode = 0, MonitoredItemId = 0;
  double RevisedSamplingInterval = 0;
  uint32_t RevisedQueueSize = 0;
  ExtensionObject FilterResult;
  template <class F>
  void Fields(F& f) {
    f(StatusCode);
    f(MonitoredItemId);
    f(RevisedSamplingInterval);
    f(RevisedQueueSize);
    f(FilterResult);
  }
};
struct CreateMonitoredItemsResponse {
  static constexpr uint32_t kId = id::CreateMonitoredItemsResponse;
  ResponseHeader Header;
  std::vector<MonitoredItemCreateResult> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};
struct MonitoredItemModifyRequest {
  uint32_t MonitoredItemId = 0;
  MonitoringParameters RequestedParameters;
  template <class F>
  void Fields(F& f) {
    f(MonitoredItemId);
    f(RequestedParameters);
  }
};
struct ModifyMonitoredItemsRequest {
  static constexpr uint32_t kId = id::ModifyMonitoredItemsRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0, TimestampsToReturn = 0;
  std::vector<MonitoredItemModifyRequest> ItemsToModify;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(TimestampsToReturn);
    f(ItemsToModify);
  }
};
struct MonitoredItemModifyResult {
  uint32_t StatusCode = 0;
  double RevisedSamplingInterval = 0;
  uint32_t RevisedQueueSize = 0;
  ExtensionObject FilterResult;
  template <class F>
  void Fields(F& f) {
    f(StatusCode);
    f(RevisedSamplingInterval);
    f(RevisedQueueSize);
    f(FilterResult);
  }
};
struct ModifyMonitoredItemsResponse {
  static constexpr uint32_t kId = id::ModifyMonitoredItemsResponse;
  ResponseHeader Header;
  std::vector<MonitoredItemModifyResult> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};
struct SetMonitoringModeRequest {
  static constexpr uint32_t kId = id::SetMonitoringModeRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0, MonitoringMode = 2;
  std::vector<uint32_t> MonitoredItemIds;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(MonitoringMode);
    f(MonitoredItemIds);
  }
};
struct DeleteMonitoredItemsRequest {
  static constexpr uint32_t kId = id::DeleteMonitoredItemsRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0;
  std::vector<uint32_t> MonitoredItemIds;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(MonitoredItemIds);
  }
};

struct SubscriptionAcknowledgement {
  uint32_t SubscriptionId = 0, SequenceNumber = 0;
  template <class F>
  void Fields(F& f) {
    f(SubscriptionId);
    f(SequenceNumber);
  }
};
struct PublishRequest {
  static constexpr uint32_t kId = id::PublishRequest;
  RequestHeader Header;
  std::vector<SubscriptionAcknowledgement> SubscriptionAcknowledgements;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionAcknowledgements);
  }
};
struct NotificationMessage {
  uint32_t SequenceNumber = 0;
  int64_t PublishTime = 0;
  std::vector<ExtensionObject> NotificationData;  // decode with DecodeBody
  template <class F>
  void Fields(F& f) {
    f(SequenceNumber);
    f(PublishTime);
    f(NotificationData);
  }
};
struct PublishResponse {
  static constexpr uint32_t kId = id::PublishResponse;
  ResponseHeader Header;
  uint32_t SubscriptionId = 0;
  std::vector<uint32_t> AvailableSequenceNumbers;
  bool MoreNotifications = false;
  opcua::NotificationMessage NotificationMessage;
  std::vector<uint32_t> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(AvailableSequenceNumbers);
    f(MoreNotifications);
    f(NotificationMessage);
    f(Results);
    f(DiagnosticInfos);
  }
};
struct RepublishRequest {
  static constexpr uint32_t kId = id::RepublishRequest;
  RequestHeader Header;
  uint32_t SubscriptionId = 0, RetransmitSequenceNumber = 0;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(SubscriptionId);
    f(RetransmitSequenceNumber);
  }
};
struct RepublishResponse {
  static constexpr uint32_t kId = id::RepublishResponse;
  ResponseHeader Header;
  opcua::NotificationMessage NotificationMessage;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(NotificationMessage);
  }
};
struct MonitoredItemNotification {
  uint32_t ClientHandle = 0;
  DataValue Value;
  template <class F>
  void Fields(F& f) {
    f(ClientHandle);
    f(Value);
  }
};
struct DataChangeNotification {
  static constexpr uint32_t kId = id::DataChangeNotification;
  std::vector<MonitoredItemNotification> MonitoredItems;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(MonitoredItems);
    f(DiagnosticInfos);
  }
};
struct StatusChangeNotification {
  static constexpr uint32_t kId = id::StatusChangeNotification;
  uint32_t Status = 0;
  opcua::DiagnosticInfo DiagnosticInfo;
  template <class F>
  void Fields(F& f) {
    f(Status);
    f(DiagnosticInfo);
  }
};

// --- History --------------------------------------------------------------------------

struct ReadRawModifiedDetails {
  static constexpr uint32_t kId = id::ReadRawModifiedDetails;
  bool IsReadModified = false;
  int64_t StartTime = 0, EndTime = 0;
  uint32_t NumValuesPerNode = 0;
  bool ReturnBounds = false;
  template <class F>
  void Fields(F& f) {
    f(IsReadModified);
    f(StartTime);
    f(EndTime);
    f(NumValuesPerNode);
    f(ReturnBounds);
  }
};
struct HistoryReadValueId {
  opcua::NodeId NodeId;
  std::string IndexRange;
  QualifiedName DataEncoding;
  std::string ContinuationPoint;
  template <class F>
  void Fields(F& f) {
    f(NodeId);
    f(IndexRange);
    f(DataEncoding);
    f(ContinuationPoint);
  }
};
struct HistoryReadRequest {
  static constexpr uint32_t kId = id::HistoryReadRequest;
  RequestHeader Header;
  ExtensionObject HistoryReadDetails;  // ReadRawModified, ReadProcessed, ReadAtTime by type id
  uint32_t TimestampsToReturn = 0;
  bool ReleaseContinuationPoints = false;
  std::vector<HistoryReadValueId> NodesToRead;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(HistoryReadDetails);
    f(TimestampsToReturn);
    f(ReleaseContinuationPoints);
    f(NodesToRead);
  }
};
struct HistoryData {
  static constexpr uint32_t kId = id::HistoryData;
  std::vector<DataValue> DataValues;
  template <class F>
  void Fields(F& f) {
    f(DataValues);
  }
};
struct HistoryReadResult {
  uint32_t StatusCode = 0;
  std::string ContinuationPoint;
  ExtensionObject HistoryData;
  template <class F>
  void Fields(F& f) {
    f(StatusCode);
    f(ContinuationPoint);
    f(HistoryData);
  }
};
struct HistoryReadResponse {
  static constexpr uint32_t kId = id::HistoryReadResponse;
  ResponseHeader Header;
  std::vector<HistoryReadResult> Results;
  std::vector<opcua::DiagnosticInfo> DiagnosticInfos;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f(Results);
    f(DiagnosticInfos);
  }
};

// The change requests are refused whole: their header is read, the rest kept as bytes.
template <uint32_t Id>
struct ChangeRequest {
  static constexpr uint32_t kId = Id;
  RequestHeader Header;
  std::string Rest;
  template <class F>
  void Fields(F& f) {
    f(Header);
    f.rest(Rest);
  }
};
using AddNodesRequest = ChangeRequest<id::AddNodesRequest>;
using AddReferencesRequest = ChangeRequest<id::AddReferencesRequest>;
using DeleteNodesRequest = ChangeRequest<id::DeleteNodesRequest>;
using DeleteReferencesRequest = ChangeRequest<id::DeleteReferencesRequest>;
using HistoryUpdateRequest = ChangeRequest<id::HistoryUpdateRequest>;

// --- The encoder and decoder over Fields ------------------------------------------------

struct Encoder {
  Writer& w;
  void operator()(const bool& v) { w.Boolean(v); }
  void operator()(const uint8_t& v) { w.Byte(v); }
  void operator()(const uint16_t& v) { w.UInt16(v); }
  void operator()(const uint32_t& v) { w.UInt32(v); }
  void operator()(const int32_t& v) { w.Int32(v); }
  void operator()(const int64_t& v) { w.Int64(v); }
  void operator()(const double& v) { w.Double(v); }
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
    w.Int32(int32_t(v.size()));
    for (const T& e : v) (*this)(e);
  }
  template <class T>
  requires std::is_class_v<T>
  void operator()(const T& r) { const_cast<T&>(r).Fields(*this); }
  void rest(const std::string& s) { w.Raw(s); }
};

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
    v.clear();
    const size_t n = r.ArrayLength(1);
    for (size_t i = 0; i < n && !r.Err(); ++i) {
      v.emplace_back();
      (*this)(v.back());
    }
  }
  template <class T>
  requires std::is_class_v<T>
  void operator()(T& rec) { rec.Fields(*this); }
  void rest(std::string& s) {
    s = std::string(r.Rest());
    while (r.Left()) r.Byte();
  }
};

template <class T>
void Encode(Writer& w, const T& rec) {
  Encoder e{w};
  e(rec);
}
template <class T>
void Decode(Reader& r, T& rec) {
  Decoder d{r};
  d(rec);
}

// The message body: the record's type id, then its fields.
template <class T>
std::string EncodeMessage(const T& rec) {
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
  return ExtensionObject{Numeric(T::kId), 1, std::move(w.Bytes())};
}

// rec from x when x carries T's binary encoding; false otherwise or when broken.
template <class T>
bool DecodeBody(const ExtensionObject& x, T& rec) {
  if (x.Encoding != 1 || x.TypeId != Numeric(T::kId)) return false;
  Reader r(x.Body);
  Decode(r, rec);
  return !r.Err();
}

// The type id of a message body (ns=0 numeric), 0 when it is anything else.
uint32_t MessageType(Reader& r);

}  // namespace kel::opcua
