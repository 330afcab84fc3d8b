// Sessions (MQTT 5.0 4.1): binding a CONNECT to a new, resumed or taken-over session,
// ending it on disconnect or expiry, and the client's subscriptions.
#include "internal/platform/mqtt/engine.hpp"

namespace kel::platform::mqtt {

namespace {

// Keeps only what survives a disconnect: QoS 1/2 deliveries not yet sent.
void dropVolatile(Session& s) {
  std::deque<OutItem> keep;
  size_t bytes = 0;
  for (auto& it : s.queue) {
    if (it.kind == OutItem::Kind::Message && it.qos > 0) {
      bytes += it.cost;
      keep.push_back(std::move(it));
    }
  }
  s.queue.swap(keep);
  s.queuedBytes = bytes;
  s.queuedCount = s.queue.size();
  // Answers belong to the connection that asked; a session waiting for its client
  // keeps no write buffer.
  std::string().swap(s.control);
  s.controlCount = 0;
  std::string().swap(s.spareRun);
}

}  // namespace

Server::Impl::AttachResult Server::Impl::Attach(
    const std::shared_ptr<Connection>& c, const Connect& pk, ClientInfo info, uint32_t expiry,
    const std::function<std::string(bool present)>& makeConnack) {
  AttachResult r;
  std::shared_ptr<Connection> takenOver;
  std::shared_ptr<Session> discarded;
  std::optional<Will> discardedWill;
  ClientInfo discardedInfo;
  uint64_t discardedSerial = 0;
  {
    std::lock_guard lk(sessionsMu_);
    auto it = sessions_.find(info.clientId);
    std::shared_ptr<Session> s = it == sessions_.end() ? nullptr : it->second;
    if (s) {
      {
        std::lock_guard sl(s->mu);
        if (s->conn) {
          // MQTT 5.0 3.1.4-3: the older connection of the same client id is closed.
          takenOver = std::move(s->conn);
          s->writeScheduled = false;
          s->overflowed = false;
          dropVolatile(*s);
        }
      }
      bool expired = !s->connected &&
                     Now() - s->disconnectedAt >= static_cast<int64_t>(s->expiry) * 1000000000;
      // The connection taken over closes now: its will goes out when it has no delay
      // or when the session ends here (MQTT 5.0 3.1.3.2.2); a pending delayed will of
      // a resumed session is not sent.
      bool sessionEnds = pk.cleanStart || expired;
      bool noDelay = s->will && !s->will->props.willDelay.value_or(0) && takenOver;
      if (s->will && (sessionEnds || noDelay)) {
        discardedWill = std::move(s->will);
        discardedInfo = s->info;
        discardedSerial = s->serial;
      }
      s->will.reset();
      s->willDue = 0;
      if (sessionEnds) {
        discarded = s;
        sessions_.erase(it);
        s = nullptr;
      } else {
        r.present = true;
      }
    }
    if (!s) {
      if (sessions_.size() >= opt.maxSessions) {
        // Make room by dropping the session that has been disconnected longest.
        auto oldest = sessions_.end();
        for (auto i = sessions_.begin(); i != sessions_.end(); ++i) {
          if (i->second->connected) continue;
          if (oldest == sessions_.end() ||
              i->second->disconnectedAt < oldest->second->disconnectedAt)
            oldest = i;
        }
        if (oldest == sessions_.end()) {
          r.refuse = ReasonCode::QuotaExceeded;
        } else {
          auto victim = oldest->second;
          sessions_.erase(oldest);
          // Ended outside the lock below, together with a discarded session.
          if (!discarded) {
            discarded = victim;
          } else {
            asio::post(ioc, [this, victim] { endSession(victim); });
          }
        }
      }
      if (r.refuse == ReasonCode::Success) {
        s = std::make_shared<Session>(info.clientId, nextSerial_++);
        sessions_.emplace(info.clientId, s);
      }
    }
    if (s) {
      s->info = info;
      s->expiry = expiry;
      s->connected = true;
      s->disconnectedAt = 0;
      s->will = pk.will;
      s->willDue = 0;
      std::lock_guard sl(s->mu);
      s->conn = c;
      s->version = pk.version;
      s->overflowed = false;
      uint16_t peerMax = pk.props.receiveMaximum.value_or(65535);
      s->inflightLimit = std::min<uint16_t>(peerMax, opt.maxInflightOut);
      s->peerMaxPacket = pk.props.maximumPacketSize.value_or(0);
      // CONNACK first (our answers go out before any delivery), then the deliveries
      // that were in flight (MQTT 5.0 4.4), then whatever queued up meanwhile.
      s->control = makeConnack(r.present);
      s->controlCount = 1;
      std::vector<OutItem> resend;
      for (auto& [id, f] : s->inflight) {
        OutItem re;
        re.kind = OutItem::Kind::Resend;
        re.packetId = id;
        resend.push_back(std::move(re));
      }
      for (auto i = resend.rbegin(); i != resend.rend(); ++i) {
        s->queuedBytes += i->cost;
        s->queuedCount += i->count;
        s->queue.push_front(std::move(*i));
      }
      s->writeScheduled = true;
      r.session = s;
    }
  }
  if (takenOver) takenOver->CloseWith(ReasonCode::SessionTakenOver, "session taken over");
  if (discarded) endSession(discarded);
  if (discardedWill) PublishWill(*discardedWill, discardedInfo, discardedSerial);
  return r;
}

void Server::Impl::Detach(Connection* c, const std::shared_ptr<Session>& s, bool graceful,
                          std::optional<uint32_t> newExpiry) {
  std::optional<Will> willNow;
  ClientInfo info;
  bool end = false;
  {
    std::lock_guard lk(sessionsMu_);
    {
      std::lock_guard sl(s->mu);
      if (s->conn.get() != c) return;  // taken over: the new connection owns it
      s->conn.reset();
      s->writeScheduled = false;
      s->overflowed = false;
      dropVolatile(*s);
    }
    if (newExpiry) s->expiry = *newExpiry;
    s->connected = false;
    s->disconnectedAt = Now();
    if (graceful) {
      s->will.reset();
    } else if (s->will) {
      uint32_t delay = s->will->props.willDelay.value_or(0);
      if (delay == 0 || s->expiry == 0) {
        willNow = std::move(s->will);
        s->will.reset();
      } else {
        s->willDue =
            s->disconnectedAt + static_cast<int64_t>(std::min(delay, s->expiry)) * 1000000000;
      }
    }
    info = s->info;
    if (s->expiry == 0) {
      auto it = sessions_.find(s->clientId);
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
      end = true;
    }
  }
  if (end) endSession(s);
  if (willNow) PublishWill(*willNow, info, s->serial);
}

// The session's record and the tree change together under treeMu_, so that a subscribe
// on the session's last connection cannot put a subscription back into the tree after
// the session ended (the tree would point at a freed session).
void Server::Impl::endSession(const std::shared_ptr<Session>& s) {
  std::unique_lock tl(treeMu_);
  std::map<std::string, SubRecord, std::less<>> subs;
  {
    std::lock_guard sl(s->mu);
    s->ended = true;
    subs.swap(s->subs);
    s->queue.clear();
    s->queuedBytes = 0;
    s->queuedCount = 0;
    s->control.clear();
    s->controlCount = 0;
    s->inflight.clear();
    s->awaitingRel.clear();
  }
  for (const auto& [filter, rec] : subs) tree_.Remove(filter, s.get());
}

bool Server::Impl::SubscribeSession(Session& s, const std::string& filter, const SubRecord& rec,
                                    bool* existed) {
  std::unique_lock tl(treeMu_);
  {
    std::lock_guard sl(s.mu);
    *existed = s.subs.count(filter) > 0;
    if (s.ended) return false;
    if (!*existed && s.subs.size() >= opt.maxSubscriptionsPerClient) return false;
    s.subs[filter] = rec;
  }
  Subscription sub;
  sub.target = &s;
  sub.opts = rec.opts;
  sub.id = rec.id;
  tree_.Insert(filter, sub);
  return true;
}

bool Server::Impl::UnsubscribeSession(Session& s, std::string_view filter) {
  std::unique_lock tl(treeMu_);
  {
    std::lock_guard sl(s.mu);
    auto it = s.subs.find(filter);
    if (it == s.subs.end()) return false;
    s.subs.erase(it);
  }
  tree_.Remove(filter, &s);
  return true;
}

}  // namespace kel::platform::mqtt
