// Handlers: what each decoded packet of a client does to the engine's state. Errors
// returned here close the connection with their reason code (connection.cpp).
#include "internal/core/random.hpp"
#include "internal/platform/mqtt/engine.hpp"
#include "internal/platform/mqtt/topic.hpp"

namespace kel::platform::mqtt {

namespace {

std::string encoded(const Packet& p, Version v) {
  std::string out;
  Encode(p, v, out);
  return out;
}

// The properties a receiver gets unchanged (MQTT 5.0 3.3.2.3).
std::unique_ptr<Properties> forwarded(Properties& in) {
  // Null means there is nothing to forward, which spares an allocation for plain messages. The
  // strings are moved out, so the caller's properties must not be read for them afterwards. Expiry
  // is not copied here; handlePublish turns it into expiresAt.
  if (!in.payloadFormat && !in.contentType && !in.responseTopic && !in.correlationData &&
      in.user.empty())
    return nullptr;
  auto p = std::make_unique<Properties>();
  p->payloadFormat = in.payloadFormat;
  p->contentType = std::move(in.contentType);
  p->responseTopic = std::move(in.responseTopic);
  p->correlationData = std::move(in.correlationData);
  p->user = std::move(in.user);
  return p;
}

}  // namespace

// Until connected_ is set, every frame goes through DecodeConnect, whatever its type, so no other
// handler can run without a session.
Err Connection::handleFrame(const Frame& f) {
  if (!connected_) {
    // The protocol level sits at a fixed place in a CONNECT ("MQTT" is 6 bytes with its
    // length); knowing it early lets a refusal be answered in the client's version.
    if (f.type() == PacketType::Connect && f.body.size() >= 7) {
      // The body starts 00 04 'M' 'Q' 'T' 'T', which puts the level at index 6. In an MQTT 3.1
      // CONNECT the name has six letters and index 6 holds 'd' (100), so the version is left
      // alone.
      auto level = static_cast<uint8_t>(f.body[6]);
      if (level == 4 || level == 5) {
        version_ = static_cast<Version>(level);
        knownVersion_ = true;
      }
    }
    auto c = DecodeConnect(f, srv_.lim);
    if (!c) return c.err();
    return handleConnect(std::move(*c));
  }
  if (f.type() == PacketType::Publish) {
    // The bulk of the traffic: decoded as it is, without the packet variant around it.
    auto pub = codec::DecodePublish(f.body, f.flags(), version_, srv_.lim);
    if (!pub) return pub.err();
    return handlePublish(std::move(*pub));
  }
  auto p = Decode(f, version_, srv_.lim);
  if (!p) return p.err();
  switch (TypeOf(*p)) {
    case PacketType::Publish:
      return handlePublish(std::move(std::get<Publish>(*p)));
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
      return handleAck(std::get<Ack>(*p));
    case PacketType::Subscribe:
      return handleSubscribe(std::get<Subscribe>(*p));
    case PacketType::Unsubscribe:
      return handleUnsubscribe(std::get<Unsubscribe>(*p));
    case PacketType::Pingreq:
      sendControl(Pingresp{});
      return {};
    case PacketType::Disconnect:
      return handleDisconnect(std::get<Disconnect>(*p));
    case PacketType::Connect:
      return ProtoErr(ReasonCode::ProtocolError, "second CONNECT");
    case PacketType::Auth:
      return ProtoErr(ReasonCode::ProtocolError, "AUTH without an authentication method");
    // Packet types that only a server sends, such as CONNACK or SUBACK, end here.
    default:
      return ProtoErrf(ReasonCode::ProtocolError, "{} from a client", PacketTypeName(TypeOf(*p)));
  }
}

// All checks on the packet and the login come before Attach, so a CONNECT refused by them never
// touches a session. info_ is filled first because Authenticate receives it.
Err Connection::handleConnect(Connect&& c) {
  const Options& opt = srv_.opt;
  bool v5 = c.version == Version::V5;
  info_.clientId = c.clientId;
  info_.username = c.username.value_or("");
  info_.remoteAddr = remote_;
  info_.listener = listener_;
  info_.version = c.version;
  std::optional<std::string> assigned;
  if (c.clientId.empty()) {
    // MQTT 3.1.1 3.1.3.1: an empty id is only allowed with a clean session.
    if (!v5 && !c.cleanStart)
      return ProtoErr(ReasonCode::ClientIdentifierNotValid,
                      "empty client id without clean session");
    // The generated id replaces the empty one in info_ and is kept in assigned as well, so that
    // the CONNACK can tell a v5 client its name.
    assigned = "auto-" + core::RandomHex(12);
    info_.clientId = *assigned;
  }
  if (info_.clientId.size() > opt.maxClientIdLength)
    return ProtoErrf(ReasonCode::ClientIdentifierNotValid, "client id longer than {} bytes",
                     opt.maxClientIdLength);
  if (c.props.authMethod)
    return ProtoErr(ReasonCode::BadAuthenticationMethod, "enhanced authentication not offered");
  if (c.will) {
    if (Err e = CheckTopicName(c.will->topic, opt.maxTopicLength, opt.maxTopicLevels)) return e;
  }
  if (!srv_.Authenticate(info_, c))
    return ProtoErr(ReasonCode::BadUserNameOrPassword, "authentication refused");

  uint32_t maxExpiry = static_cast<uint32_t>(opt.maxSessionExpiry.count());
  // Seconds the session outlives its connection. A v5 client asking for 3600 under a maximum of 5
  // gets 5 and is told so in the CONNACK. A 3.1.1 client cannot ask: a clean session gets 0, any
  // other the maximum.
  uint32_t expiry = 0;
  bool expiryCapped = false;
  if (v5) {
    expiry = c.props.sessionExpiry.value_or(0);
    if (expiry > maxExpiry) {
      expiry = maxExpiry;
      expiryCapped = true;
    }
  } else if (!c.cleanStart) {
    expiry = maxExpiry;
  }
  uint16_t ka = c.keepAlive;
  bool kaChanged = false;
  // Zero means no keep alive at all, so it counts as above the maximum: with a limit of 60, both 0
  // and 300 become 60. Only v5 can report the change to the client, so 3.1.1 clients keep their
  // own value.
  if (v5 && opt.maxKeepAlive && (ka == 0 || ka > opt.maxKeepAlive)) {
    ka = opt.maxKeepAlive;
    kaChanged = true;
  }
  keepAliveMs = static_cast<uint32_t>(ka) * 1000;
  sessionExpiryAtConnect_ = expiry;
  // Aliases index this table directly and slot 0 stays unused, hence the extra entry: a maximum of
  // 10 gives 11 slots and valid aliases 1 to 10.
  if (v5) aliases_.assign(static_cast<size_t>(opt.topicAliasMaximum) + 1, std::string());

  // Passed to Attach as a callback because whether a session was present is only known there. It
  // captures locals by reference and must not outlive this call.
  auto makeConnack = [&](bool present) {
    Connack a;
    a.sessionPresent = present;
    if (v5) {
      // 65535 is the protocol's default Receive Maximum, so it is left out.
      if (opt.receiveMaximum != 65535) a.props.receiveMaximum = opt.receiveMaximum;
      a.props.maximumPacketSize = opt.maxPacketSize;
      if (opt.topicAliasMaximum) a.props.topicAliasMaximum = opt.topicAliasMaximum;
      // Matches handleSubscribe, which refuses every shared filter.
      a.props.sharedSubAvailable = 0;
      if (expiryCapped) a.props.sessionExpiry = expiry;
      if (kaChanged) a.props.serverKeepAlive = ka;
      a.props.assignedClientId = assigned;
    }
    return encoded(a, c.version);
  };
  auto r = srv_.Attach(shared_from_this(), c, info_, expiry, makeConnack);
  if (!r.session) return ProtoErr(r.refuse, "no room for another session");
  session_ = std::move(r.session);
  // Set only once session_ is filled: from the next frame on, handlers dereference session_
  // unchecked.
  connected_ = true;
  authenticated = true;
  srv_.clients++;
  srv_.log.Debug("mqtt client connected", {{"client", info_.clientId}, {"remote", remote_}});
  doWrite();  // Attach queued the CONNACK and marked the writer busy
  return {};
}

Err Connection::handlePublish(Publish&& p) {
  bool v5 = version_ == Version::V5;
  if (v5 && p.props.topicAlias) {
    uint16_t a = *p.props.topicAlias;
    // If the alias maximum is 0 the table has just slot 0, so this refuses every alias.
    if (a == 0 || a >= aliases_.size())
      return ProtoErrf(ReasonCode::TopicAliasInvalid, "topic alias {}", a);
    if (p.topic.empty()) {
      if (aliases_[a].empty())
        return ProtoErrf(ReasonCode::ProtocolError, "unknown topic alias {}", a);
      // A PUBLISH with topic "a/b" and alias 3 fills slot 3; a later one with an empty topic and
      // alias 3 becomes "a/b" here. The permission check below therefore sees the real topic.
      p.topic = aliases_[a];
    } else {
      aliases_[a] = p.topic;
    }
  } else if (p.topic.empty()) {
    return ProtoErr(ReasonCode::ProtocolError, "empty topic without a topic alias");
  }
  if (!p.props.subscriptionIds.empty())
    return ProtoErr(ReasonCode::ProtocolError, "subscription identifier in a client's PUBLISH");
  // Counted ahead of the duplicate and permission checks, so resent and refused messages are
  // included.
  srv_.msgIn.fetch_add(1, std::memory_order_relaxed);
  // A resent QoS 2 PUBLISH is answered again but delivered once (MQTT 5.0 4.3.3).
  bool duplicate = false;
  if (p.qos == 2) {
    std::lock_guard lk(session_->mu);
    if (session_->awaitingRel.count(p.packetId)) {
      duplicate = true;
    } else {
      // Only a new id is held to the limit; a resend of one already waiting is still answered when
      // the set is full. The id goes in before delivery and stays until its PUBREL.
      if (session_->awaitingRel.size() >= srv_.opt.receiveMaximum)
        return ProtoErr(ReasonCode::ReceiveMaximumExceeded, "too many QoS 2 messages in flight");
      session_->awaitingRel.insert(p.packetId);
    }
  }
  bool allowed = true;
  if (!duplicate) {
    allowed = srv_.Allowed(info_, p.topic, Access::Write);
    if (allowed) {
      auto m = std::make_shared<Msg>();
      m->topic = std::move(p.topic);
      m->payload = std::move(p.payload);
      m->qos = p.qos;
      m->retain = p.retain;
      m->origin = session_->serial;
      if (v5) {
        // The expiry arrives in seconds and is kept as an absolute time in nanoseconds. It is
        // widened to 64 bits first, since even 5 seconds would overflow 32 bits.
        if (p.props.messageExpiry)
          m->expiresAt = srv_.Now() + static_cast<int64_t>(*p.props.messageExpiry) * 1000000000;
        m->props = forwarded(p.props);
      }
      srv_.Dispatch(m);
    } else {
      srv_.log.Debug("mqtt publish refused by permission", {{"client", info_.clientId}});
    }
  }
  // A refused publish is acknowledged with Not authorized in MQTT 5; MQTT 3.1.1 has no
  // way to say so, so the message is acknowledged and dropped.
  ReasonCode rc = (!allowed && v5) ? ReasonCode::NotAuthorized : ReasonCode::Success;
  if (p.qos == 1) {
    sendControl(Ack{PacketType::Puback, p.packetId, rc, {}});
  } else if (p.qos == 2) {
    // A failing PUBREC ends the QoS 2 flow and no PUBREL follows. Left in the set, the id would
    // use up Receive Maximum and make a later message with the same id look like a duplicate.
    if (IsFailure(rc)) {
      std::lock_guard lk(session_->mu);
      session_->awaitingRel.erase(p.packetId);
    }
    sendControl(Ack{PacketType::Pubrec, p.packetId, rc, {}});
  }
  return {};
}

// PUBACK, PUBREC and PUBCOMP concern messages sent to the client (inflight); PUBREL concerns those
// it sent (awaitingRel). The reply and the writer's wake-up are only noted under the lock and
// carried out after it is released.
Err Connection::handleAck(const Ack& a) {
  bool v5 = version_ == Version::V5;
  std::optional<Ack> reply;
  bool freed = false;
  {
    std::lock_guard lk(session_->mu);
    auto& inflight = session_->inflight;
    auto f = inflight.find(a.packetId);
    switch (a.type) {
      case PacketType::Puback:
        // An ack for an unknown id or for the wrong QoS is ignored, not treated as an error.
        if (f != inflight.end() && f->second.qos == 1) {
          inflight.erase(f);
          freed = true;
        }
        break;
      case PacketType::Pubrec:
        if (f != inflight.end() && f->second.qos == 2 && (!v5 || !IsFailure(a.reason))) {
          // The client now has the message, so its content is dropped, but the entry stays and
          // holds its id until PUBCOMP. A repeated PUBREC just gets another PUBREL.
          f->second.released = true;
          f->second.msg.reset();
          reply = Ack{PacketType::Pubrel, a.packetId, ReasonCode::Success, {}};
        } else if (f != inflight.end() && f->second.qos == 2) {
          inflight.erase(f);  // the receiver refused it: the flow ends here
          freed = true;
        } else if (f == inflight.end()) {
          reply = Ack{PacketType::Pubrel,
                      a.packetId,
                      v5 ? ReasonCode::PacketIdentifierNotFound : ReasonCode::Success,
                      {}};
        }
        break;
      case PacketType::Pubrel: {
        // An unknown id is still answered with PUBCOMP, so a client that resends PUBREL can finish
        // its flow.
        bool known = session_->awaitingRel.erase(a.packetId) > 0;
        reply = Ack{PacketType::Pubcomp,
                    a.packetId,
                    (known || !v5) ? ReasonCode::Success : ReasonCode::PacketIdentifierNotFound,
                    {}};
        break;
      }
      case PacketType::Pubcomp:
        // A PUBCOMP that arrives before the PUBREC does not count, as released is still false.
        if (f != inflight.end() && f->second.released) {
          inflight.erase(f);
          freed = true;
        }
        break;
      default:
        break;
    }
  }
  if (reply) sendControl(*reply);
  if (freed) resumeWriter();
  return {};
}

// Each filter gets its own reason, in the order of the request, and a refused one does not stop
// the rest.
Err Connection::handleSubscribe(const Subscribe& s) {
  bool v5 = version_ == Version::V5;
  const Options& opt = srv_.opt;
  Suback ack;
  ack.packetId = s.packetId;
  uint32_t subId = v5 && !s.props.subscriptionIds.empty() ? s.props.subscriptionIds[0] : 0;
  std::vector<std::pair<std::string, SubRecord>> retained;
  for (const auto& t : s.topics) {
    ReasonCode rc;
    // An error converts to true, so this branch is taken for an invalid filter.
    if (CheckTopicFilter(t.filter, opt.maxTopicLength, opt.maxTopicLevels)) {
      rc = ReasonCode::TopicFilterInvalid;
    } else if (IsSharedFilter(t.filter)) {
      rc = ReasonCode::SharedSubscriptionsNotSupported;
    } else if (!srv_.Allowed(info_, t.filter, Access::Read)) {
      rc = ReasonCode::NotAuthorized;
    } else {
      SubRecord rec{t.opts, subId};
      bool existed = false;
      if (!srv_.SubscribeSession(*session_, t.filter, rec, &existed)) {
        rc = ReasonCode::QuotaExceeded;
      } else {
        // The granted codes equal the QoS numbers: a request for QoS 1 is answered with
        // GrantedQoS1.
        rc = static_cast<ReasonCode>(t.opts.qos);
        // MQTT 5.0 3.3.1.3 retain handling: 0 always, 1 only for a new subscription.
        if (t.opts.retainHandling == 0 || (t.opts.retainHandling == 1 && !existed))
          retained.emplace_back(t.filter, rec);
      }
    }
    ack.reasons.push_back(rc);
  }
  sendControl(ack);
  // Retained messages are handed over after the SUBACK and only for accepted filters. session_ is
  // tested on each round, and nothing more is sent once it is null.
  for (const auto& [filter, rec] : retained)
    if (session_) srv_.SendRetained(*session_, filter, rec);
  return {};
}

Err Connection::handleUnsubscribe(const Unsubscribe& u) {
  Unsuback ack;
  ack.packetId = u.packetId;
  for (const auto& f : u.filters) {
    bool had = srv_.UnsubscribeSession(*session_, f);
    // A 3.1.1 UNSUBACK carries no reasons, so the list stays empty there.
    if (version_ == Version::V5)
      ack.reasons.push_back(had ? ReasonCode::Success : ReasonCode::NoSubscriptionExisted);
  }
  sendControl(ack);
  return {};
}

Err Connection::handleDisconnect(const Disconnect& d) {
  if (version_ == Version::V5 && d.props.sessionExpiry) {
    // MQTT 5.0 3.14.2.2.2: a session that was to end at once cannot be kept now.
    if (sessionExpiryAtConnect_ == 0 && *d.props.sessionExpiry != 0)
      return ProtoErr(ReasonCode::ProtocolError, "session expiry set after connecting with 0");
    // Capped like the value in CONNECT: 3600 under a maximum of 5 is stored as 5.
    disconnectExpiry_ = std::min<uint32_t>(
        *d.props.sessionExpiry, static_cast<uint32_t>(srv_.opt.maxSessionExpiry.count()));
  }
  // Reason DisconnectWithWill leaves graceful_ false, though the client did say goodbye.
  graceful_ = d.reason != ReasonCode::DisconnectWithWill;
  // The client closes; the server sends nothing back (MQTT 5.0 3.14.4).
  closing_ = true;
  detach();
  // While a write is under way the connection is not shut down from here.
  if (!writing_) shutdown();
  return {};
}

}  // namespace kel::platform::mqtt
