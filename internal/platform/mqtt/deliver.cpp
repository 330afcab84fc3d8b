// Fan-out: one walk of the subscription tree per publish, then each matching session
// gets an item on its bounded queue and its writer is woken if idle. The publisher
// never waits for a subscriber: a full queue drops QoS 0 and disconnects a client
// whose QoS 1/2 backlog is exhausted.
#include <algorithm>
#include <unordered_map>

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

struct Wake {
  std::shared_ptr<Connection> conn;
  bool overflow;
};
// Writers to wake on this thread; each connection is in it at most once until woken,
// since Enqueue hands out a connection only when its writer was idle.
thread_local std::vector<Wake> wakes;
thread_local int wakeHolds = 0;

// A subscriber's QoS 0 deliveries gathered while wakes are held (see HoldWakes), for
// the connection the session had when the first came; none when it had none.
struct Staged {
  Server::Impl* srv = nullptr;
  std::shared_ptr<Session> session;
  std::shared_ptr<Connection> conn;
  bool v5 = false;
  uint32_t peerMax = 0;
  std::string bytes;  // whole PUBLISH packets back to back
  uint32_t count = 0;
};
// Slots [0, stagedUsed) are in use; the others keep their buffers for the next read.
thread_local std::vector<Staged> staged;
thread_local size_t stagedUsed = 0;
thread_local std::unordered_map<const Session*, size_t> stagedAt;
// Slots kept between reads, so that one read to many subscribers does not keep a
// buffer for each of them.
constexpr size_t kStagedKept = 64;

// Size of the packet at p (whole packets only, as staged).
size_t packetSize(const char* p) {
  size_t len = 0, i = 1;
  for (int shift = 0;; shift += 7, i++) {
    auto b = static_cast<uint8_t>(p[i]);
    len |= static_cast<size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return i + 1 + len;
}

// Queues one slot's deliveries, as many as the queue's bounds admit.
void flushOne(Staged& st) {
  Server::Impl& srv = *st.srv;
  std::shared_ptr<Connection> wake;
  if (st.count > 0 && st.conn) {
    Session& s = *st.session;
    std::lock_guard lk(s.mu);
    if (s.conn != st.conn) {
      // Taken over or gone meanwhile: QoS 0 is not kept for another connection.
      srv.dropped.fetch_add(st.count, std::memory_order_relaxed);
    } else {
      size_t bytes = st.bytes.size();
      uint32_t count = st.count;
      if (s.queuedCount + count > srv.opt.maxQueuedMessages ||
          s.queuedBytes + bytes > srv.opt.maxQueuedBytes) {
        // Only the first ones fit.
        size_t at = 0;
        uint32_t n = 0;
        while (at < st.bytes.size()) {
          size_t k = packetSize(st.bytes.data() + at);
          if (queueFull(srv, s, at + k) || s.queuedCount + n >= srv.opt.maxQueuedMessages) break;
          at += k;
          n++;
        }
        srv.dropped.fetch_add(count - n, std::memory_order_relaxed);
        st.bytes.resize(at);
        bytes = at;
        count = n;
      }
      if (count > 0) {
        if (s.queue.empty() || s.queue.back().kind != OutItem::Kind::Run ||
            s.queue.back().bytes.size() + bytes > kRunBytes) {
          // The buffer becomes the run as it is; the session's spare comes back for the
          // next read.
          OutItem run;
          run.kind = OutItem::Kind::Run;
          run.count = 0;
          run.bytes.swap(st.bytes);
          st.bytes.swap(s.spareRun);
          s.queue.push_back(std::move(run));
        } else {
          s.queue.back().bytes.append(st.bytes);
        }
        OutItem& run = s.queue.back();
        run.count += count;
        run.cost += bytes;
        s.queuedBytes += bytes;
        s.queuedCount += count;
        wake = wakeIdle(s);
      }
    }
  }
  st.bytes.clear();
  st.count = 0;
  st.conn.reset();
  st.session.reset();
  if (wake) wakes.push_back({std::move(wake), false});
}

// Queues everything gathered on this thread.
void flushStaged() {
  if (stagedUsed == 0) return;
  for (size_t i = 0; i < stagedUsed; i++) flushOne(staged[i]);
  stagedUsed = 0;
  stagedAt.clear();
  if (staged.size() > kStagedKept) staged.resize(kStagedKept);
}

// Gathers a plain QoS 0 delivery of m to s (wakes are held), the nth session m goes to.
void stageQos0(Server::Impl& srv, Session& s, const Msg& m, bool retain, size_t nth) {
  // The connection, version and limit the session has now.
  auto bind = [&](Staged& st) {
    std::lock_guard lk(s.mu);
    st.conn = s.conn;  // none: a disconnected session keeps no QoS 0 message
    st.v5 = s.version == Version::V5;
    st.peerMax = s.peerMaxPacket;
  };
  // Messages of one read mostly go to the same sessions in the same order (the matches
  // are sorted), so the nth slot is tried before the index.
  size_t slot = nth;
  if (slot >= stagedUsed || staged[slot].session.get() != &s) {
    auto [at, added] = stagedAt.try_emplace(&s, stagedUsed);
    if (added) {
      if (stagedUsed == staged.size()) staged.emplace_back();
      Staged& st = staged[stagedUsed++];
      st.srv = &srv;
      st.session = s.shared_from_this();
      bind(st);
    }
    slot = at->second;
  }
  Staged& st = staged[slot];
  if (!st.conn) {
    srv.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string& w = m.Wire(st.v5, retain);
  if (w.empty()) {
    PublishView v{m.topic, m.payload, 0, retain, false, 0, m.props.get()};
    EncodePublishView(v, st.v5 ? Version::V5 : Version::V311, w);
  }
  // MQTT 5.0 3.1.2.11.4: never send a client more than it said it accepts.
  if (st.peerMax && w.size() > st.peerMax) {
    srv.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  st.bytes.append(w);
  st.count++;
  // A subscriber's share of one read stays about one run: the slot is queued early and
  // gathers again.
  if (st.bytes.size() >= kRunBytes) {
    std::shared_ptr<Session> keep = st.session;
    flushOne(st);
    st.session = std::move(keep);
    bind(st);
  }
}

}  // namespace

std::shared_ptr<Connection> Enqueue(Server::Impl& srv, Session& s, OutItem item, bool* overflow) {
  // What this thread gathered goes first, in the order it came.
  flushStaged();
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
  flushStaged();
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

void wakeAll() {
  flushStaged();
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
  size_t nth = 0;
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
        if (wakeHolds > 0) {
          stageQos0(*this, *s, *m, retain, nth++);
        } else if (auto c = EnqueueQos0(*this, *s, *m, retain)) {
          wakes.push_back({std::move(c), false});
        }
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
