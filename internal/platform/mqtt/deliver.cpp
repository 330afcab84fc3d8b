// Fan-out: one walk of the subscription tree per publish, then each matching session
// gets an item on its bounded queue and its writer is woken if idle. The publisher
// never waits for a subscriber: a full queue drops QoS 0 and disconnects a client
// whose QoS 1/2 backlog is exhausted.
#include <algorithm>

#include "internal/core/supervise.hpp"
#include "internal/platform/mqtt/engine.hpp"

namespace kel::platform::mqtt {

namespace {

bool queueFull(const Server::Impl& srv, const Session& s, size_t cost) {
  return s.queuedCount >= srv.opt.maxQueuedMessages ||
         s.queuedBytes + cost > srv.opt.maxQueuedBytes;
}

// The session's writer is to be woken when it was idle.
std::shared_ptr<Connection> wakeIdle(Session& s) {
  if (!s.conn || s.writeScheduled) return nullptr;
  s.writeScheduled = true;
  return s.conn;
}

}  // namespace

std::shared_ptr<Connection> Enqueue(Server::Impl& srv, Session& s, OutItem item, bool* overflow) {
  *overflow = false;
  std::lock_guard lk(s.mu);
  bool qos0 = item.kind == OutItem::Kind::Message && item.qos == 0;
  item.cost = item.msg ? item.msg->Cost() : 16;
  bool full = queueFull(srv, s, item.cost);
  if (!s.conn) {
    // Disconnected: keep QoS 1/2 for the session's return, within the bound.
    if (qos0 || !item.msg || full) {
      if (item.msg) srv.dropped.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
  } else if (full && item.kind != OutItem::Kind::Retained) {
    srv.dropped.fetch_add(1, std::memory_order_relaxed);
    if (qos0) return nullptr;
    // A QoS 1/2 delivery has no room: the client is not keeping up.
    if (s.overflowed) return nullptr;
    s.overflowed = true;
    *overflow = true;
    return s.conn;
  }
  s.queuedBytes += item.cost;
  s.queuedCount += item.count;
  s.queue.push_back(std::move(item));
  return wakeIdle(s);
}

std::shared_ptr<Connection> EnqueueControl(Server::Impl& srv, Session& s, const Packet& p,
                                           bool* overflow, const Connection* owner) {
  *overflow = false;
  std::lock_guard lk(s.mu);
  if (!s.conn || s.conn.get() != owner) return nullptr;
  // Answers pile up only while the client does not read its socket: deliveries held
  // for its window never keep them back.
  if (s.controlCount >= srv.opt.maxQueuedMessages || s.control.size() >= srv.opt.maxQueuedBytes) {
    *overflow = true;
    return nullptr;
  }
  Encode(p, s.version, s.control);
  s.controlCount++;
  return wakeIdle(s);
}

std::shared_ptr<Connection> EnqueueQos0(Server::Impl& srv, Session& s, const Msg& m, bool retain) {
  std::lock_guard lk(s.mu);
  // Disconnected sessions keep no QoS 0 message.
  if (!s.conn) {
    srv.dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::string& w = m.Wire(s.version == Version::V5, retain);
  if (w.empty()) {
    PublishView v{m.topic, m.payload, 0, retain, false, 0, m.props.get()};
    EncodePublishView(v, s.version, w);
  }
  // MQTT 5.0 3.1.2.11.4: never send a client more than it said it accepts.
  if ((s.peerMaxPacket && w.size() > s.peerMaxPacket) || queueFull(srv, s, w.size())) {
    srv.dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // Consecutive QoS 0 deliveries share one item: one copy into the queue now, and the
  // writer takes the whole run at once.
  if (s.queue.empty() || s.queue.back().kind != OutItem::Kind::Run ||
      s.queue.back().bytes.size() + w.size() > kRunBytes) {
    OutItem run;
    run.kind = OutItem::Kind::Run;
    run.count = 0;
    run.bytes.swap(s.spareRun);
    s.queue.push_back(std::move(run));
  }
  OutItem& run = s.queue.back();
  run.bytes.append(w);
  run.count++;
  run.cost += w.size();
  s.queuedBytes += w.size();
  s.queuedCount++;
  return wakeIdle(s);
}

void Server::Impl::Dispatch(const MsgPtr& m) {
  if (m->retain) {
    bool full = false;
    {
      std::unique_lock lk(retainedMu_);
      if (m->payload.empty()) {
        // MQTT 5.0 3.3.1.3: an empty retained message clears the topic.
        if (auto old = retained_.Erase(m->topic)) retainedBytes_ -= old->Cost();
      } else {
        auto old = retained_.Erase(m->topic);
        if (old) retainedBytes_ -= old->Cost();
        if (retained_.Count() < opt.maxRetainedMessages &&
            retainedBytes_ + m->Cost() <= opt.maxRetainedBytes) {
          retained_.Set(m->topic, m);
          retainedBytes_ += m->Cost();
          if (m->expiresAt) retainedExpiry_.emplace(m->expiresAt, m->topic);
        } else {
          dropped.fetch_add(1, std::memory_order_relaxed);
          full = true;
        }
      }
    }
    // Said once a minute at most: a full store may refuse every publication.
    int64_t now = Now(), last = retainedFullLogged_.load();
    if (full && now - last > 60 * int64_t{1000000000} &&
        retainedFullLogged_.compare_exchange_strong(last, now))
      log.Warn("mqtt retained store full; message not retained", {{"topic", m->topic}});
  }
  Deliver(m);
}

void Server::Impl::deliverInline(InlineSub& sub, const Msg& m, uint8_t qos, bool retain) {
  if (!sub.active.load(std::memory_order_acquire)) return;
  InlineMessage im{m.topic, m.payload, qos, retain, m.props.get()};
  msgOut.fetch_add(1, std::memory_order_relaxed);
  core::Recover(log, "mqtt inline handler", [&] { sub.handler(im); });
}

namespace {

struct Wake {
  std::shared_ptr<Connection> conn;
  bool overflow;
};
// Writers to wake on this thread; each connection is in it at most once until woken,
// since Enqueue hands out a connection only when its writer was idle.
thread_local std::vector<Wake> wakes;
thread_local int wakeHolds = 0;

void wakeAll() {
  if (wakes.empty()) return;
  std::vector<Wake> due;
  due.swap(wakes);
  for (auto& w : due) {
    if (w.overflow) {
      w.conn->CloseWith(ReasonCode::QuotaExceeded, "outgoing queue full");
    } else {
      w.conn->Kick();
    }
  }
  due.clear();
  if (wakes.empty()) wakes.swap(due);  // keep the room for the next round
}

}  // namespace

HoldWakes::HoldWakes() { wakeHolds++; }

HoldWakes::~HoldWakes() {
  if (--wakeHolds == 0) wakeAll();
}

void Server::Impl::Deliver(const MsgPtr& m) {
  thread_local std::vector<const Subscription*> matches;
  thread_local std::vector<std::shared_ptr<InlineSub>> inl;
  matches.clear();
  inl.clear();
  {
    std::shared_lock lk(treeMu_);
    tree_.Match(m->topic, matches);
    if (matches.size() > 1) {
      std::sort(matches.begin(), matches.end(),
                [](const Subscription* a, const Subscription* b) { return a->target < b->target; });
    }
    for (size_t i = 0; i < matches.size();) {
      auto* target = static_cast<Target*>(matches[i]->target);
      size_t j = i;
      while (j < matches.size() && matches[j]->target == target) j++;
      if (target->kind == kTargetInline) {
        for (size_t k = i; k < j; k++)
          inl.push_back(static_cast<InlineSub*>(target)->shared_from_this());
        i = j;
        continue;
      }
      auto* s = static_cast<Session*>(target);
      // Overlapping subscriptions of one client give one delivery at the highest QoS
      // (MQTT 5.0 3.3.4) carrying every subscription identifier.
      int qos = -1;
      bool rap = false;
      std::vector<uint32_t> ids;
      for (size_t k = i; k < j; k++) {
        const Subscription& sub = *matches[k];
        if (sub.opts.noLocal && s->serial == m->origin) continue;
        qos = std::max<int>(qos, sub.opts.qos);
        rap = rap || sub.opts.retainAsPublished;
        if (sub.id) ids.push_back(sub.id);
      }
      i = j;
      if (qos < 0) continue;
      uint8_t q = static_cast<uint8_t>(std::min<int>(qos, m->qos));
      bool retain = rap && m->retain;
      if (q == 0 && ids.empty() && m->expiresAt == 0) {
        if (auto c = EnqueueQos0(*this, *s, *m, retain)) wakes.push_back({std::move(c), false});
        continue;
      }
      OutItem item;
      item.kind = OutItem::Kind::Message;
      item.msg = m;
      item.qos = q;
      item.retain = retain;
      item.subIds = std::move(ids);
      bool overflow = false;
      if (auto c = Enqueue(*this, *s, std::move(item), &overflow))
        wakes.push_back({std::move(c), overflow});
    }
  }
  if (wakeHolds == 0) wakeAll();
  if (!inl.empty()) {
    // Handlers may publish again, which reuses these thread-local vectors.
    std::vector<std::shared_ptr<InlineSub>> calls;
    calls.swap(inl);
    for (auto& sub : calls) deliverInline(*sub, *m, std::min(m->qos, sub->opts.qos), false);
  }
}

void Server::Impl::SendRetained(Session& s, std::string_view filter, const SubRecord& rec) {
  auto batch = std::make_shared<RetainedBatch>();
  batch->qos = rec.opts.qos;
  batch->subId = rec.id;
  {
    std::shared_lock lk(retainedMu_);
    retained_.Match(filter, [&](const MsgPtr& m) { batch->msgs.push_back(m); });
  }
  if (batch->msgs.empty()) return;
  OutItem item;
  item.kind = OutItem::Kind::Retained;
  item.batch = std::move(batch);
  bool overflow = false;
  if (auto c = Enqueue(*this, s, std::move(item), &overflow)) c->Kick();
}

void Server::Impl::PublishWill(const Will& w, const ClientInfo& info, uint64_t origin) {
  if (!Allowed(info, w.topic, Access::Write)) {
    log.Debug("mqtt will refused by permission", {{"client", info.clientId}, {"topic", w.topic}});
    return;
  }
  auto m = std::make_shared<Msg>();
  m->topic = w.topic;
  m->payload = w.payload;
  m->qos = w.qos;
  m->retain = w.retain;
  m->origin = origin;
  Properties p;
  p.payloadFormat = w.props.payloadFormat;
  p.contentType = w.props.contentType;
  p.responseTopic = w.props.responseTopic;
  p.correlationData = w.props.correlationData;
  p.user = w.props.user;
  if (w.props.messageExpiry)
    m->expiresAt = Now() + static_cast<int64_t>(*w.props.messageExpiry) * 1000000000;
  if (!PropertiesEmpty(p)) m->props = std::make_unique<Properties>(std::move(p));
  msgIn.fetch_add(1, std::memory_order_relaxed);
  Dispatch(m);
}

}  // namespace kel::platform::mqtt
