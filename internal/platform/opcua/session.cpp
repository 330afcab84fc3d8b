// Session set-up and the generic service call.
#include "internal/platform/opcua/session.hpp"

namespace kel::platform::opcua {

// Runs the client side of an OPC UA session over the channel it is given and keeps the state later
// calls need. Create builds the object first and sends both handshake calls through its own Send,
// so the token from the first reply is in place for the second. An early return there destroys the
// half-made session, and its destructor closes the channel. Requests share one handle counter and
// one authentication token, both stamped by fillHeader.
Session::Session(std::unique_ptr<Channel> ch, SessionConfig cfg)
    : channel_(std::move(ch)), cfg_(std::move(cfg)) {}

Session::~Session() {
  if (channel_) channel_->Close();
}

void Session::fillHeader(RequestHeader& h) {
  h.AuthenticationToken = token_;
  h.Timestamp = NowTicks();
  h.RequestHandle = ++handle_;
  // The default of 2 s goes out as 2000. Post replaces this hint with its own value, so it must
  // call fillHeader first.
  h.TimeoutHint =
      uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.RequestTimeout).count());
}

// Reads the body again from its start, because decodeResponse has already used up its own reader.
// The type id has to be consumed before the header can be decoded.
kel::Err Session::checkHeader(std::string_view body) {
  Reader r(body);
  MessageType(r);
  ResponseHeader h;
  Decode(r, h);
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken response header");
  if (IsBad(h.ServiceResult)) return NewStatusError(h.ServiceResult, "service failed");
  return {};
}

Result<std::unique_ptr<Session>> Session::Create(const core::Context& ctx,
                                                 std::unique_ptr<Channel> channel,
                                                 SessionConfig cfg) {
  std::unique_ptr<Session> s(new Session(std::move(channel), std::move(cfg)));
  const ChannelConfig& cc = s->channel_->Config();
  const Policy* policy = cc.SecurityPolicy ? cc.SecurityPolicy : &NonePolicy();
  CreateSessionRequest cr;
  cr.ClientDescription.ApplicationUri = s->cfg_.ApplicationUri;
  cr.ClientDescription.ApplicationName = {"en", s->cfg_.ApplicationName};
  cr.ClientDescription.ApplicationType = 1;
  cr.EndpointUrl = s->cfg_.EndpointUrl;
  cr.SessionName = s->cfg_.ApplicationName;
  cr.ClientNonce = RandomBytes(kNonceLength);
  cr.ClientCertificate = cc.ClientCertificate;
  cr.RequestedSessionTimeout = s->cfg_.SessionTimeoutMs;
  cr.MaxResponseMessageSize = s->cfg_.MaxResponseMessageSize;
  // Copied because cr is moved into Send, while the server's signature is checked against this
  // nonce afterwards.
  const std::string clientNonce = cr.ClientNonce;
  auto created = s->Send<CreateSessionResponse>(ctx, std::move(cr));
  if (!created) return created.err();
  s->sessionId_ = created->SessionId;
  // Must be stored before ActivateSession is sent, since fillHeader puts it in that request.
  s->token_ = created->AuthenticationToken;
  s->revisedTimeout_ = created->RevisedSessionTimeout;

  std::string serverCertDer = created->ServerCertificate;
  Key serverKey;
  if (!serverCertDer.empty()) {
    // An unreadable certificate is no error yet: serverKey stays empty, and the steps that need a
    // key refuse below.
    if (auto c = ParseCertificate(serverCertDer)) {
      serverKey = c->PublicKey;
      serverCertDer = c->Der;
    }
  }
  ActivateSessionRequest ar;
  if (!policy->None) {
    if (!serverKey) return NewStatusError(status::BadCertificateInvalid, "server certificate");
    // The server proves it holds its key: its signature over our certificate and nonce.
    if (!AsymVerify(*policy, serverKey, cc.ClientCertificate + clientNonce,
                    created->ServerSignature.Signature))
      return NewStatusError(status::BadApplicationSignatureInvalid, "server signature invalid");
    auto sig = AsymSign(*policy, cc.ClientKey, created->ServerCertificate + created->ServerNonce);
    if (!sig) return sig.err();
    ar.ClientSignature = {std::string(policy->SignatureUri), std::move(*sig)};
  }
  const Identity& id = s->cfg_.Identity;
  if (id.UserName) {
    UserNameIdentityToken t;
    t.PolicyId = id.PolicyId;
    t.UserName = id.User;
    const Policy* tp = id.TokenPolicy ? id.TokenPolicy : policy;
    if (tp->None) {
      t.Password = id.Password;
    } else {
      if (!serverKey) return NewStatusError(status::BadCertificateInvalid, "server certificate");
      Writer w;
      // The length counts password and nonce together: 8 and 32 bytes give 40, followed by those
      // 40 bytes.
      w.UInt32(uint32_t(id.Password.size() + created->ServerNonce.size()));
      w.Raw(id.Password);
      w.Raw(created->ServerNonce);
      auto enc = AsymEncrypt(*tp, serverKey, w.Bytes());
      if (!enc) return enc.err();
      t.Password = std::move(*enc);
      t.EncryptionAlgorithm = std::string(tp->EncryptionUri);
    }
    ar.UserIdentityToken = EncodeBody(t);
  } else {
    ar.UserIdentityToken = EncodeBody(AnonymousIdentityToken{id.PolicyId});
  }
  ar.LocaleIds = {"en"};
  auto activated = s->Send<ActivateSessionResponse>(ctx, std::move(ar));
  if (!activated) return activated.err();
  return s;
}

// Marks the session closed before sending, so a second call returns at once without an error. The
// channel is closed even when the service call fails, and that failure is still returned.
kel::Err Session::Close(const core::Context& ctx) {
  if (closed_) return {};
  closed_ = true;
  CloseSessionRequest req;
  req.DeleteSubscriptions = true;
  auto r = Send<CloseSessionResponse>(ctx, std::move(req));
  channel_->Close();
  return r ? kel::Err() : r.err();
}

}  // namespace kel::platform::opcua
