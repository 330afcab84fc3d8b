// The server's service dispatch: discovery, sessions, and the attribute and view
// services over the namespaces; a replaced handler answers in place of the built-in one.
#include <algorithm>

#include "internal/platform/opcua/srvinternal.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua {

using namespace std::chrono_literals;

namespace {

using srv::decodeAll;
using srv::fault;
using srv::headerOf;
using srv::stripTimestamps;

// The token is the key of the sessions table and what later requests are matched by, so it is 32
// random bytes rather than a counter a client could guess.
NodeId randomToken() {
  NodeId id;
  id.IdKind = NodeId::Kind::Opaque;
  id.Text = RandomBytes(32);
  return id;
}

}  // namespace

// Works in stages, each of which may return: discovery and session setup, the check for an
// activated session, the subscription services, registered handlers, then the built-in services.
// The mutex mu is not recursive and is taken only around session state, so handlers, namespaces
// and the user check run without it.
std::optional<std::string> Server::Impl::service(const srv::ChannelView& ch,
                                                 std::string_view body) {
  Reader r(body);
  const uint32_t type = MessageType(r);
  RequestHeader hdr;
  Decode(r, hdr);
  // The fault takes its request handle from hdr, which holds whatever the failed decode left
  // there.
  if (r.Err()) return fault(hdr, status::BadDecodingError);
  // Without a None endpoint a None channel serves discovery only.
  bool noneOffered = false;
  // An endpoint with no policy set counts as None. With an empty list the flag stays false.
  for (const ServerEndpoint& e : cfg.Endpoints)
    noneOffered |= !e.SecurityPolicy || e.SecurityPolicy->None;

  // These four services need no activated session. Each case returns, so a handler registered for
  // one of these types is not consulted; only other types go on below.
  switch (type) {
    case id::GetEndpointsRequest: {
      GetEndpointsResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      resp.Endpoints = endpoints();
      return EncodeMessage(resp);
    }
    case id::FindServersRequest: {
      FindServersResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      resp.Servers = {application()};
      return EncodeMessage(resp);
    }
    case id::CreateSessionRequest: {
      if (!noneOffered && ch.P->None) return fault(hdr, status::BadSecurityPolicyRejected);
      CreateSessionRequest req;
      // decodeAll starts again from the type id, so it gets the whole body and not the rest of r.
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (!ch.P->None && req.ClientNonce.size() < kNonceLength)
        return fault(hdr, status::BadNonceInvalid);
      auto se = std::make_shared<srv::Session>();
      // A placeholder: the real id comes from nextSession, which is guarded by mu, once there is
      // room for the session.
      se->Id = Numeric(0, 1);
      se->Token = randomToken();
      se->ChannelId = ch.ChannelId;
      const double ms = req.RequestedSessionTimeout;
      // Clamps the timeout to 10 s to 1 h: 5000 becomes 10000, 60000 stays, 7200000 becomes
      // 3600000. NaN fails both comparisons and also ends at 3600000, so the integer cast only
      // sees values in range.
      se->Timeout = std::chrono::milliseconds(
          int64_t(ms >= 10000 && ms <= 3600000 ? ms : (ms < 10000 ? 10000 : 3600000)));
      se->LastUsed = std::chrono::steady_clock::now();
      se->ServerNonce = RandomBytes(kNonceLength);
      // Kept so that ActivateSession can compare it when the session turns up on another channel.
      se->ClientCertificate = ch.ClientCertificate;
      se->Name = req.SessionName.substr(0, 256);
      CreateSessionResponse resp;
      {
        std::lock_guard lk(mu);
        // dropOrphan runs only at the cap, and it needs mu held. The check and the insert share
        // one lock, so two clients cannot both take the last place.
        if (sessions.size() >= kMaxSessions && !dropOrphan())
          return fault(hdr, status::BadTooManySessions);
        se->Id = Numeric(++nextSession, 1);
        sessions[se->Token] = se;
      }
      resp.Header = headerOf(hdr, status::Good);
      resp.SessionId = se->Id;
      resp.AuthenticationToken = se->Token;
      // The clamped value, which may differ from what the client asked for.
      resp.RevisedSessionTimeout = double(se->Timeout.count());
      resp.ServerNonce = se->ServerNonce;
      resp.ServerCertificate = own.Der;
      resp.ServerEndpoints = endpoints();
      if (!ch.P->None) {
        // Signing the client's certificate and nonce shows that the server holds its private key;
        // the fresh nonce ties the signature to this request.
        auto sig = AsymSign(*ch.P, cfg.PrivateKey, req.ClientCertificate + req.ClientNonce);
        if (!sig) return fault(hdr, status::BadSecurityChecksFailed);
        resp.ServerSignature = {std::string(ch.P->SignatureUri), std::move(*sig)};
      }
      resp.MaxRequestMessageSize = uint32_t(cfg.Buffers.MaxMessage);
      return EncodeMessage(resp);
    }
    case id::ActivateSessionRequest: {
      ActivateSessionRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      std::shared_ptr<srv::Session> se;
      {
        // The lock covers the lookup only. The shared_ptr keeps the record alive if another thread
        // erases the session during the checks below, which is why the table is looked at again
        // before anything is changed.
        std::lock_guard lk(mu);
        auto it = sessions.find(hdr.AuthenticationToken);
        if (it != sessions.end()) se = it->second;
      }
      if (!se) return fault(hdr, status::BadSessionIdInvalid);
      // A session moves to another channel only with the certificate it was made with.
      if (ch.ChannelId != se->ChannelId && se->ClientCertificate != ch.ClientCertificate)
        return fault(hdr, status::BadSecurityChecksFailed);
      if (!ch.P->None) {
        // The client signs the server certificate followed by the last nonce the session was
        // given. A signature made for an earlier activation fails, since the nonce has been
        // replaced.
        auto c = ParseCertificate(ch.ClientCertificate);
        if (!c || !AsymVerify(*ch.P, c->PublicKey, own.Der + se->ServerNonce,
                              req.ClientSignature.Signature))
          return fault(hdr, status::BadApplicationSignatureInvalid);
      }
      const ExtensionObject& tok = req.UserIdentityToken;
      // A missing token is treated as an anonymous one.
      if (tok.TypeId.IsNull() || tok.TypeId == Numeric(id::AnonymousIdentityToken)) {
        if (!cfg.Anonymous) return fault(hdr, status::BadIdentityTokenRejected);
      } else if (tok.TypeId == Numeric(id::UserNameIdentityToken)) {
        UserNameIdentityToken u;
        if (!cfg.ValidateUser || !DecodeBody(tok, u))
          return fault(hdr, status::BadIdentityTokenInvalid);
        std::string password = u.Password;
        if (!u.EncryptionAlgorithm.empty()) {
          const Policy* p =
              PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
          auto plain = AsymDecrypt(*p, cfg.PrivateKey, u.Password);
          // At least 4 bytes are needed for the length field, and size() - 4 below would wrap
          // around without this check.
          if (!plain || plain->size() < 4) return fault(hdr, status::BadIdentityTokenInvalid);
          Reader pr(*plain);
          const uint32_t n = pr.UInt32();
          // The plaintext is a 4-byte length n, the password, then the server nonce, with n
          // covering the last two. With a 32-byte nonce and a 6-byte password n is 38, the nonce
          // starts at 4 + 38 - 32 = 10 and the password is the 6 bytes from 4. The two range
          // checks must come first, as they keep the offsets for substr inside the plaintext.
          if (n < se->ServerNonce.size() || n > plain->size() - 4 ||
              plain->substr(4 + n - se->ServerNonce.size(), se->ServerNonce.size()) !=
                  se->ServerNonce)
            return fault(hdr, status::BadIdentityTokenInvalid);
          password = plain->substr(4, n - se->ServerNonce.size());
        } else if (!ch.P || ch.P->None || ch.Mode != 3) {
          // An unencrypted password is accepted only on a channel with a policy other than None
          // and mode 3; any other mode is refused even with such a policy.
          return fault(hdr, status::BadIdentityTokenRejected);  // no password in the clear
        }
        if (!cfg.ValidateUser(u.UserName, password))
          return fault(hdr, status::BadIdentityTokenRejected);
      } else {
        return fault(hdr, status::BadIdentityTokenInvalid);
      }
      ActivateSessionResponse resp;
      {
        // The session changes only here, after every check has passed, so a refused activation
        // leaves its channel, nonce and state as they were.
        std::lock_guard lk(mu);
        // Dropped meanwhile (expired, or to make room for another).
        if (!sessions.count(hdr.AuthenticationToken))
          return fault(hdr, status::BadSessionIdInvalid);
        se->ChannelId = ch.ChannelId;
        // With a channel again, the session no longer counts as one waiting for another.
        se->Orphaned.reset();
        se->Activated = true;
        se->LastUsed = std::chrono::steady_clock::now();
        // Each activation uses up the nonce; the client must sign the new one next time.
        se->ServerNonce = RandomBytes(kNonceLength);
        resp.ServerNonce = se->ServerNonce;
      }
      resp.Header = headerOf(hdr, status::Good);
      return EncodeMessage(resp);
    }
    default:
      break;
  }
  if (!noneOffered && ch.P->None) return fault(hdr, status::BadSecurityPolicyRejected);

  // Everything else runs in an activated session of this channel.
  std::shared_ptr<srv::Session> se;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(hdr.AuthenticationToken);
    // A session bound to another channel gets the same answer as an unknown token. To use it here
    // the client must activate it on this channel first.
    if (it == sessions.end() || it->second->ChannelId != ch.ChannelId)
      return fault(hdr, status::BadSessionIdInvalid);
    if (!it->second->Activated) return fault(hdr, status::BadSessionNotActivated);
    se = it->second;
    se->LastUsed = std::chrono::steady_clock::now();
    // se still holds the record, so it outlives the erase; the iterator must not be used after
    // this.
    if (type == id::CloseSessionRequest) sessions.erase(it);
    // Runs under mu, as subscriptionService requires. An empty result means two things: for
    // Publish the answer comes later and nullopt goes to the caller, while another type falls
    // through to the handlers below.
    if (type >= id::CreateMonitoredItemsRequest && type <= id::DeleteSubscriptionsResponse)
      if (auto out = subscriptionService(type, body, hdr, *se, ch);
          out || type == id::PublishRequest)
        return out;
  }
  if (type == id::CloseSessionRequest) {
    CloseSessionResponse resp;
    resp.Header = headerOf(hdr, status::Good);
    return EncodeMessage(resp);
  }

  // Looked up before the built-in switch, so a handler replaces the service of the same type. It
  // receives the undecoded body, type id included, and returns the encoded response.
  if (auto h = handlers.find(type); h != handlers.end()) {
    RequestInfo info{ch.ChannelId, hdr.AuthenticationToken, ch.PeerAddress};
    auto out = h->second(info, body);
    if (!out) {
      // A handler can choose the status by failing with a StatusError; other errors are reported
      // as internal.
      const auto* st = As<StatusError>(out.err());
      return fault(hdr, st ? st->Status : status::BadInternalError);
    }
    return std::move(*out);
  }

  switch (type) {
    case id::ReadRequest: {
      ReadRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.NodesToRead.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.NodesToRead.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      if (req.TimestampsToReturn > 3)
        return fault(hdr, 0x802B0000);  // BadTimestampsToReturnInvalid
      ReadResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      // A bad node fails only its own entry. One result is added per node, in request order,
      // because the client matches them by position.
      for (const ReadValueId& rv : req.NodesToRead) {
        DataValue v;
        if (Namespace* ns = namespaceOf(rv.NodeId)) {
          v = ns->Attribute(rv.NodeId, rv.AttributeId);
        } else {
          v.HasStatus = true;
          v.Status = status::BadNodeIdUnknown;
        }
        stripTimestamps(v, req.TimestampsToReturn);
        resp.Results.push_back(std::move(v));
      }
      return EncodeMessage(resp);
    }
    case id::WriteRequest: {
      WriteRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.NodesToWrite.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.NodesToWrite.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      WriteResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      // Writes are applied one by one in request order; a failed one neither stops nor undoes the
      // others.
      for (const WriteValue& w : req.NodesToWrite) {
        Namespace* ns = namespaceOf(w.NodeId);
        resp.Results.push_back(ns ? ns->SetAttribute(w.NodeId, w.AttributeId, w.Value)
                                  : status::BadNodeIdUnknown);
      }
      return EncodeMessage(resp);
    }
    case id::BrowseRequest: {
      BrowseRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.NodesToBrowse.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.NodesToBrowse.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      BrowseResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      // Zero means no limit, so no continuation point is made.
      const size_t most = req.RequestedMaxReferencesPerNode;
      for (const BrowseDescription& d : req.NodesToBrowse) {
        BrowseResult res;
        if (d.BrowseDirection > 2) {
          res.StatusCode = status::BadBrowseDirectionInvalid;
        } else if (Namespace* ns = namespaceOf(d.NodeId)) {
          res = ns->Browse(d);
        } else {
          res.StatusCode = status::BadNodeIdUnknown;
        }
        // With 25 references and a limit of 10, this reply carries the first 10 and 15 are stored;
        // BrowseNext then returns 10, and finally 5 with no continuation point.
        if (most && res.References.size() > most) {
          std::lock_guard lk(mu);
          if (se->BrowsePoints.size() >= kMaxBrowsePoints) {
            // With no place to store the remainder, the node gets an error and no references, not
            // a list cut short without notice.
            res.References.clear();
            res.StatusCode = status::BadNoContinuationPoints;
          } else {
            // The name is a per-session counter, so a point is found only through the session that
            // made it.
            std::string cp = std::to_string(++se->NextPoint);
            // The tail must be copied before the resize below discards it.
            se->BrowsePoints[cp].assign(res.References.begin() + long(most), res.References.end());
            se->PointPage[cp] = most;
            res.References.resize(most);
            res.ContinuationPoint = cp;
          }
        }
        resp.Results.push_back(std::move(res));
      }
      return EncodeMessage(resp);
    }
    case id::BrowseNextRequest: {
      BrowseNextRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.ContinuationPoints.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.ContinuationPoints.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      BrowseNextResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      // Held for the whole loop, since the stored pages are shared with other requests of the
      // session.
      std::lock_guard lk(mu);
      for (const std::string& cp : req.ContinuationPoints) {
        BrowseResult res;
        auto it = se->BrowsePoints.find(cp);
        if (it == se->BrowsePoints.end()) {
          res.StatusCode = status::BadContinuationPointInvalid;
        } else if (req.ReleaseContinuationPoints) {
          // Releasing drops the remaining references unsent and frees a place under
          // kMaxBrowsePoints.
          se->BrowsePoints.erase(it);
          se->PointPage.erase(cp);
        } else {
          // Pages of the size the first reply had.
          std::vector<ReferenceDescription>& rest = it->second;
          // BrowsePoints and PointPage entries are made and erased together. Without its partner,
          // the lookup here would insert a page size of 0 and the point would never run out.
          const size_t page = std::min(rest.size(), se->PointPage[cp]);
          res.References.assign(rest.begin(), rest.begin() + long(page));
          rest.erase(rest.begin(), rest.begin() + long(page));
          if (rest.empty()) {
            // This destroys the vector rest refers to, so rest must not be touched afterwards.
            se->BrowsePoints.erase(it);
            se->PointPage.erase(cp);
          } else {
            // The same name stays valid for the next page.
            res.ContinuationPoint = cp;
          }
        }
        resp.Results.push_back(std::move(res));
      }
      return EncodeMessage(resp);
    }
    case id::TranslateBrowsePathsRequest: {
      TranslateBrowsePathsRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.BrowsePaths.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.BrowsePaths.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      TranslateBrowsePathsResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      for (const BrowsePath& bp : req.BrowsePaths) {
        BrowsePathResult res;
        const auto& els = bp.RelativePath.Elements;
        // The upper bound of 32 also limits how many Browse calls one path can cause.
        if (els.empty() || els.size() > 32) {
          res.StatusCode = status::BadNothingToDo;
          resp.Results.push_back(std::move(res));
          continue;
        }
        NodeId at = bp.StartingNode;
        res.StatusCode = status::Good;
        // Follows the path one element at a time: each step browses the current node and moves to
        // the target whose browse name matches. An error ends this path only, and its status
        // becomes the result.
        for (const RelativePathElement& el : els) {
          Namespace* ns = namespaceOf(at);
          if (!ns) {
            res.StatusCode = status::BadNodeIdUnknown;
            break;
          }
          BrowseDescription d;
          d.NodeId = at;
          d.BrowseDirection = el.IsInverse ? 1 : 0;
          // An element without a reference type is browsed with type 33 in its place.
          d.ReferenceTypeId = el.ReferenceTypeId.IsNull() ? Numeric(33) : el.ReferenceTypeId;
          d.IncludeSubtypes = el.IncludeSubtypes;
          BrowseResult br = ns->Browse(d);
          if (IsBad(br.StatusCode)) {
            res.StatusCode = br.StatusCode;
            break;
          }
          // The first match wins, so a path yields at most one target even if several references
          // share the name.
          auto hit = std::find_if(
              br.References.begin(), br.References.end(),
              [&](const ReferenceDescription& rd) { return rd.BrowseName == el.TargetName; });
          if (hit == br.References.end()) {
            res.StatusCode = 0x806F0000;  // BadNoMatch
            break;
          }
          // The next element may lie in another namespace, so the namespace is looked up again at
          // each step.
          at = hit->NodeId.Id;
        }
        if (!IsBad(res.StatusCode)) res.Targets.push_back({ExpandedNodeId{at, "", 0}, 0xFFFFFFFFu});
        resp.Results.push_back(std::move(res));
      }
      return EncodeMessage(resp);
    }
    // Known services that are refused as a matter of access, unlike the unsupported types below. A
    // registered handler for one of them has already answered above.
    case id::AddNodesRequest:
    case id::AddReferencesRequest:
    case id::DeleteNodesRequest:
    case id::DeleteReferencesRequest:
    case id::HistoryUpdateRequest:
      return fault(hdr, status::BadUserAccessDenied);
    default:
      return fault(hdr, status::BadServiceUnsupported);
  }
}

}  // namespace kel::platform::opcua
