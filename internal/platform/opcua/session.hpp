// A session on a secure channel: CreateSession (the server's signature checked),
// ActivateSession with an anonymous or user-name identity (the password encrypted for
// the token's policy), the generic Send of any service record, and CloseSession.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/types.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::platform::opcua {

struct Identity {
  bool UserName = false;
  std::string PolicyId = "Anonymous";
  std::string User, Password;
  // Governs the password's encryption (None: sent as it is).
  const Policy* TokenPolicy = nullptr;
};

struct SessionConfig {
  std::string EndpointUrl;
  std::string ApplicationName = "Kelvanor";
  std::string ApplicationUri = "urn:tolvane:connect";
  double SessionTimeoutMs = 600000;
  core::Duration RequestTimeout = std::chrono::seconds(2);
  uint32_t MaxResponseMessageSize = 16 << 20;
  platform::opcua::Identity Identity;
};

class Session {
 public:
  static Result<std::unique_ptr<Session>> Create(const core::Context& ctx,
                                                 std::unique_ptr<Channel> channel,
                                                 SessionConfig cfg);
  ~Session();

  // One service call: the header filled (authentication token, time, handle, the
  // request time-out), the answer decoded. A ServiceFault or a bad service result is a
  // StatusError; a passed request time-out is StatusError BadTimeout. sent, when given,
  // is set once the request is on the wire (a write that then fails may have been done).
  template <class Resp, class Req>
  Result<Resp> Send(const core::Context& ctx, Req req, bool* sent = nullptr) {
    fillHeader(req.Header);
    auto id = channel_->Send(EncodeMessage(req));
    if (!id) return id.err();
    if (sent) *sent = true;
    auto body = channel_->Await(ctx, *id, std::chrono::steady_clock::now() + cfg_.RequestTimeout);
    if (!body) return body.err();
    Resp resp;
    if (kel::Err e = decodeResponse(*body, Resp::kId, [&](Reader& r) { Decode(r, resp); }))
      return e;
    return resp;
  }
  // Sends without waiting; Await gives the answer (a Publish kept outstanding).
  template <class Req>
  Result<uint32_t> Post(Req req, uint32_t timeoutHintMs) {
    fillHeader(req.Header);
    req.Header.TimeoutHint = timeoutHintMs;
    return channel_->Send(EncodeMessage(req));
  }
  template <class Resp>
  Result<Resp> Await(const core::Context& ctx, uint32_t requestId, core::SteadyTime deadline) {
    auto body = channel_->Await(ctx, requestId, deadline);
    if (!body) return body.err();
    Resp resp;
    if (kel::Err e = decodeResponse(*body, Resp::kId, [&](Reader& r) { Decode(r, resp); }))
      return e;
    return resp;
  }

  // CloseSession (subscriptions deleted) within ctx, then the channel's CLO.
  kel::Err Close(const core::Context& ctx);

  Channel& channel() { return *channel_; }
  // For tasks that outlive one call (a subscription's Publish task).
  std::shared_ptr<Channel> SharedChannel() const { return channel_; }
  const NodeId& AuthenticationToken() const { return token_; }
  const NodeId& SessionId() const { return sessionId_; }
  double RevisedTimeoutMs() const { return revisedTimeout_; }

 private:
  Session(std::unique_ptr<Channel> ch, SessionConfig cfg);
  void fillHeader(RequestHeader& h);
  template <class F>
  kel::Err decodeResponse(std::string_view body, uint32_t want, F&& decode) {
    Reader r(body);
    const uint32_t type = MessageType(r);
    if (type == id::ServiceFault) {
      ServiceFault f;
      Decode(r, f);
      return NewStatusError(IsBad(f.Header.ServiceResult) ? f.Header.ServiceResult : status::Bad,
                            "service fault");
    }
    if (type != want) return Err::Newf("opcua: unexpected response type {}", type);
    decode(r);
    if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken response");
    return checkHeader(body);
  }
  static kel::Err checkHeader(std::string_view body);

  std::shared_ptr<Channel> channel_;
  SessionConfig cfg_;
  NodeId sessionId_, token_;
  double revisedTimeout_ = 0;
  uint32_t handle_ = 0;
  bool closed_ = false;
};

}  // namespace kel::platform::opcua
