// The server's subscriptions: the subscription and monitored-item services, queued
// Publish requests, and the engine that samples items, sends data changes and
// keep-alives, expires forgotten subscriptions and keeps messages for Republish.
#include <algorithm>

#include "internal/platform/opcua/srvconn.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua {

using namespace std::chrono_literals;
using boost::system::error_code;
using srv::decodeAll;
using srv::fault;
using srv::headerOf;

namespace {

constexpr size_t kRetransmit = 10;
constexpr auto kEngineTick = 50ms;
constexpr uint32_t kBadTooManyMonitoredItems = 0x80DB0000, kBadSequenceNumberUnknown = 0x807A0000,
                   kBadMonitoringModeInvalid = 0x80410000;
constexpr size_t kMaxNotified = 100000;

std::chrono::milliseconds clampMs(double ms, double lo, double hi) {
  if (!(ms >= lo)) ms = lo;  // NaN too
  if (ms > hi) ms = hi;
  return std::chrono::milliseconds(int64_t(ms));
}

void revise(srv::Subscription& s, double interval, uint32_t lifetime, uint32_t keepAlive,
            uint32_t maxNotifications) {
  s.Interval = clampMs(interval, 50, 3600000);
  s.KeepAlive = std::clamp<uint32_t>(keepAlive ? keepAlive : 10, 1, 10000);
  s.Lifetime = std::clamp<uint32_t>(lifetime, 3 * s.KeepAlive, 30000);
  s.MaxNotifications = maxNotifications;
}

void reviseItem(srv::MonItem& m, const MonitoringParameters& p, const srv::Subscription& s) {
  m.ClientHandle = p.ClientHandle;
  m.Sampling = p.SamplingInterval < 0    ? s.Interval
               : p.SamplingInterval == 0 ? 100ms
                                         : clampMs(p.SamplingInterval, 50, 3600000);
  m.QueueSize = std::clamp<size_t>(p.QueueSize, 1, 100);
  m.DiscardOldest = p.DiscardOldest;
  while (m.Queue.size() > m.QueueSize) m.Queue.pop_front();
}

bool sameValue(const DataValue& a, const DataValue& b) {
  return a.Status == b.Status && a.HasValue == b.HasValue && a.Value == b.Value;
}

}  // namespace

std::optional<std::string> Server::Impl::subscriptionService(uint32_t type, std::string_view body,
                                                             const RequestHeader& hdr,
                                                             srv::Session& se,
                                                             const srv::ChannelView& ch) {
  const auto now = std::chrono::steady_clock::now();
  auto subOf = [&](uint32_t id) -> srv::Subscription* {
    auto it = se.Subs.find(id);
    return it == se.Subs.end() ? nullptr : &it->second;
  };
  switch (type) {
    case id::CreateSubscriptionRequest: {
      CreateSubscriptionRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (se.Subs.size() >= kMaxSubscriptionsPerSession)
        return fault(hdr, status::BadTooManySubscriptions);
      srv::Subscription s;
      s.Id = ++nextSubscription;
      revise(s, req.RequestedPublishingInterval, req.RequestedLifetimeCount,
             req.RequestedMaxKeepAliveCount, req.MaxNotificationsPerPublish);
      s.Enabled = req.PublishingEnabled;
      s.KeepAliveCount = s.KeepAlive;  // the first cycle with nothing sends a keep-alive
      s.NextPublish = now + s.Interval;
      CreateSubscriptionResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      resp.SubscriptionId = s.Id;
      resp.RevisedPublishingInterval = double(s.Interval.count());
      resp.RevisedLifetimeCount = s.Lifetime;
      resp.RevisedMaxKeepAliveCount = s.KeepAlive;
      se.Subs.emplace(s.Id, std::move(s));
      return EncodeMessage(resp);
    }
    case id::ModifySubscriptionRequest: {
      ModifySubscriptionRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      srv::Subscription* s = subOf(req.SubscriptionId);
      if (!s) return fault(hdr, status::BadSubscriptionIdInvalid);
      revise(*s, req.RequestedPublishingInterval, req.RequestedLifetimeCount,
             req.RequestedMaxKeepAliveCount, req.MaxNotificationsPerPublish);
      s->IdleCycles = 0;
      ModifySubscriptionResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      resp.RevisedPublishingInterval = double(s->Interval.count());
      resp.RevisedLifetimeCount = s->Lifetime;
      resp.RevisedMaxKeepAliveCount = s->KeepAlive;
      return EncodeMessage(resp);
    }
    case id::SetPublishingModeRequest: {
      SetPublishingModeRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.SubscriptionIds.empty()) return fault(hdr, status::BadNothingToDo);
      SetPublishingModeResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      for (uint32_t id : req.SubscriptionIds) {
        srv::Subscription* s = subOf(id);
        if (s) s->Enabled = req.PublishingEnabled;
        resp.Results.push_back(s ? status::Good : status::BadSubscriptionIdInvalid);
      }
      return EncodeMessage(resp);
    }
    case id::DeleteSubscriptionsRequest: {
      DeleteSubscriptionsRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      if (req.SubscriptionIds.empty()) return fault(hdr, status::BadNothingToDo);
      DeleteSubscriptionsResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      for (uint32_t id : req.SubscriptionIds) {
        auto it = se.Subs.find(id);
        const bool found = it != se.Subs.end();
        if (found) {
          se.ItemCount -= it->second.Items.size();
          se.Subs.erase(it);
        }
        resp.Results.push_back(found ? status::Good : status::BadSubscriptionIdInvalid);
      }
      return EncodeMessage(resp);
    }
    case id::CreateMonitoredItemsRequest: {
      CreateMonitoredItemsRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      srv::Subscription* s = subOf(req.SubscriptionId);
      if (!s) return fault(hdr, status::BadSubscriptionIdInvalid);
      if (req.ItemsToCreate.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.ItemsToCreate.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      if (req.TimestampsToReturn > 3)
        return fault(hdr, 0x802B0000);  // BadTimestampsToReturnInvalid
      CreateMonitoredItemsResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      for (const MonitoredItemCreateRequest& c : req.ItemsToCreate) {
        MonitoredItemCreateResult res;
        const NodeId& node = c.ItemToMonitor.NodeId;
        Namespace* ns = namespaceOf(node);
        if (se.ItemCount >= kMaxMonitoredItemsPerSession) {
          res.StatusCode = kBadTooManyMonitoredItems;
        } else if (!ns) {
          res.StatusCode = status::BadNodeIdUnknown;
        } else if (c.ItemToMonitor.AttributeId != attr::Value) {
          res.StatusCode = status::BadAttributeIdInvalid;
        } else if (c.MonitoringMode > 2) {
          res.StatusCode = kBadMonitoringModeInvalid;
        } else {
          srv::MonItem m;
          m.Id = ++nextItem;
          m.Node = node;
          m.Identity = ns->Identity(node);
          m.Mode = c.MonitoringMode;
          m.Timestamps = req.TimestampsToReturn;
          m.NotifyOnly = ns->SampleOnNotifyOnly();
          reviseItem(m, c.RequestedParameters, *s);
          res.StatusCode = status::Good;
          res.MonitoredItemId = m.Id;
          res.RevisedSamplingInterval = double(m.Sampling.count());
          res.RevisedQueueSize = uint32_t(m.QueueSize);
          s->Items.emplace(m.Id, std::move(m));
          ++se.ItemCount;
        }
        resp.Results.push_back(std::move(res));
      }
      return EncodeMessage(resp);
    }
    case id::ModifyMonitoredItemsRequest: {
      ModifyMonitoredItemsRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      srv::Subscription* s = subOf(req.SubscriptionId);
      if (!s) return fault(hdr, status::BadSubscriptionIdInvalid);
      if (req.ItemsToModify.empty()) return fault(hdr, status::BadNothingToDo);
      if (req.ItemsToModify.size() > kMaxNodesPerRequest)
        return fault(hdr, status::BadTooManyOperations);
      ModifyMonitoredItemsResponse resp;
      resp.Header = headerOf(hdr, status::Good);
      for (const MonitoredItemModifyRequest& m : req.ItemsToModify) {
        MonitoredItemModifyResult res;
        auto it = s->Items.find(m.MonitoredItemId);
        if (it == s->Items.end()) {
          res.StatusCode = status::BadMonitoredItemIdInvalid;
        } else {
          reviseItem(it->second, m.RequestedParameters, *s);
          it->second.Timestamps = req.TimestampsToReturn <= 3 ? req.TimestampsToReturn : 0;
          res.RevisedSamplingInterval = double(it->second.Sampling.count());
          res.RevisedQueueSize = uint32_t(it->second.QueueSize);
        }
        resp.Results.push_back(std::move(res));
      }
      return EncodeMessage(resp);
    }
    case id::SetMonitoringModeRequest:
    case id::DeleteMonitoredItemsRequest: {
      uint32_t subId = 0, mode = 0;
      std::vector<uint32_t> ids;
      if (type == id::SetMonitoringModeRequest) {
        SetMonitoringModeRequest req;
        if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
        subId = req.SubscriptionId;
        mode = req.MonitoringMode;
        ids = std::move(req.MonitoredItemIds);
        if (mode > 2) return fault(hdr, kBadMonitoringModeInvalid);
      } else {
        DeleteMonitoredItemsRequest req;
        if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
        subId = req.SubscriptionId;
        ids = std::move(req.MonitoredItemIds);
      }
      srv::Subscription* s = subOf(subId);
      if (!s) return fault(hdr, status::BadSubscriptionIdInvalid);
      if (ids.empty()) return fault(hdr, status::BadNothingToDo);
      if (ids.size() > kMaxNodesPerRequest) return fault(hdr, status::BadTooManyOperations);
      StatusListResponse<0> resp;
      resp.Header = headerOf(hdr, status::Good);
      for (uint32_t id : ids) {
        auto it = s->Items.find(id);
        if (it == s->Items.end()) {
          resp.Results.push_back(status::BadMonitoredItemIdInvalid);
          continue;
        }
        if (type == id::SetMonitoringModeRequest) {
          if (mode != 0 && it->second.Mode == 0) it->second.SampleNow = true;
          it->second.Mode = mode;
          if (mode == 0) it->second.Queue.clear();
        } else {
          s->Items.erase(it);
          --se.ItemCount;
        }
        resp.Results.push_back(status::Good);
      }
      Writer w;
      w.NodeId(Numeric(type == id::SetMonitoringModeRequest ? id::SetMonitoringModeResponse
                                                            : id::DeleteMonitoredItemsResponse));
      Encode(w, resp);
      return std::move(w.Bytes());
    }
    case id::PublishRequest: {
      PublishRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      srv::PendingPublish p{ch.Self, ch.RequestId, hdr, {}};
      for (const SubscriptionAcknowledgement& a : req.SubscriptionAcknowledgements) {
        srv::Subscription* s = subOf(a.SubscriptionId);
        uint32_t res = status::BadSubscriptionIdInvalid;
        if (s) {
          auto it = std::find_if(
              s->Retransmit.begin(), s->Retransmit.end(),
              [&](const NotificationMessage& m) { return m.SequenceNumber == a.SequenceNumber; });
          res = it == s->Retransmit.end() ? kBadSequenceNumberUnknown : status::Good;
          if (it != s->Retransmit.end()) s->Retransmit.erase(it);
        }
        p.AckResults.push_back(res);
      }
      if (!se.StatusChanges.empty()) {
        PublishResponse resp;
        resp.Header = headerOf(hdr, status::Good);
        resp.SubscriptionId = se.StatusChanges.front().first;
        resp.NotificationMessage = std::move(se.StatusChanges.front().second);
        resp.Results = std::move(p.AckResults);
        se.StatusChanges.pop_front();
        return EncodeMessage(resp);
      }
      if (se.Subs.empty()) return fault(hdr, status::BadNoSubscription);
      if (se.Publishes.size() >= kMaxQueuedPublish)
        return fault(hdr, status::BadTooManyPublishRequests);
      se.Publishes.push_back(std::move(p));
      return std::nullopt;
    }
    case id::RepublishRequest: {
      RepublishRequest req;
      if (!decodeAll(body, req)) return fault(hdr, status::BadDecodingError);
      srv::Subscription* s = subOf(req.SubscriptionId);
      if (!s) return fault(hdr, status::BadSubscriptionIdInvalid);
      for (const NotificationMessage& m : s->Retransmit) {
        if (m.SequenceNumber != req.RetransmitSequenceNumber) continue;
        RepublishResponse resp;
        resp.Header = headerOf(hdr, status::Good);
        resp.NotificationMessage = m;
        return EncodeMessage(resp);
      }
      return fault(hdr, status::BadMessageNotAvailable);
    }
    default:
      return fault(hdr, status::BadServiceUnsupported);
  }
}

void Server::Impl::engineTick() {
  struct outgoing {
    std::weak_ptr<srv::Conn> c;
    uint32_t rid;
    std::string body;
  };
  std::vector<outgoing> out;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    const bool all = notifiedAll;
    std::set<NodeId> changed = std::move(notified);
    notified.clear();
    notifiedAll = false;
    // A named reference, not a structured binding: the lambdas below capture it.
    for (auto& entry : sessions) {
      auto& se = entry.second;
      for (auto sit = se->Subs.begin(); sit != se->Subs.end();) {
        srv::Subscription& s = sit->second;
        // Sampling.
        for (auto& [id, m] : s.Items) {
          if (m.Mode == 0) continue;
          bool due = m.SampleNow;
          if (!due && m.NotifyOnly) due = all || changed.count(m.Identity) > 0;
          if (!due && !m.NotifyOnly) due = now >= m.NextSample;
          if (!due) continue;
          m.SampleNow = false;
          m.NextSample = now + m.Sampling;
          Namespace* ns = namespaces[m.Node.Namespace].get();
          DataValue v = ns->Attribute(m.Node, m.Attribute);
          if (m.Last && sameValue(*m.Last, v)) continue;
          m.Last = v;
          srv::stripTimestamps(v, m.Timestamps);
          if (m.Queue.size() >= m.QueueSize) {
            if (m.DiscardOldest)
              m.Queue.pop_front();
            else
              m.Queue.pop_back();
          }
          m.Queue.push_back(std::move(v));
        }
        // Publishing.
        if (now < s.NextPublish) {
          ++sit;
          continue;
        }
        s.NextPublish = now + s.Interval;
        bool ready = false;
        if (s.Enabled)
          for (auto& [id, m] : s.Items) ready |= m.Mode == 2 && !m.Queue.empty();
        auto takePublish = [&]() -> std::optional<srv::PendingPublish> {
          while (!se->Publishes.empty()) {
            srv::PendingPublish p = std::move(se->Publishes.front());
            se->Publishes.pop_front();
            if (!p.C.expired()) return p;
          }
          return std::nullopt;
        };
        auto respond = [&](srv::PendingPublish& p, NotificationMessage msg, bool more) {
          PublishResponse resp;
          resp.Header = headerOf(p.Header, status::Good);
          resp.SubscriptionId = s.Id;
          for (const NotificationMessage& m : s.Retransmit)
            resp.AvailableSequenceNumbers.push_back(m.SequenceNumber);
          resp.MoreNotifications = more;
          resp.NotificationMessage = std::move(msg);
          resp.Results = std::move(p.AckResults);
          out.push_back({p.C, p.RequestId, EncodeMessage(resp)});
          s.IdleCycles = 0;
        };
        bool expired = false;
        if (ready) {
          if (auto p = takePublish()) {
            DataChangeNotification dc;
            bool more = false;
            for (auto& [id, m] : s.Items) {
              if (m.Mode != 2) continue;
              while (!m.Queue.empty()) {
                if (s.MaxNotifications && dc.MonitoredItems.size() >= s.MaxNotifications) {
                  more = true;
                  break;
                }
                dc.MonitoredItems.push_back({m.ClientHandle, std::move(m.Queue.front())});
                m.Queue.pop_front();
              }
            }
            NotificationMessage msg;
            msg.SequenceNumber = ++s.Seq;
            msg.PublishTime = NowTicks();
            msg.NotificationData.push_back(EncodeBody(dc));
            s.Retransmit.push_back(msg);
            while (s.Retransmit.size() > kRetransmit) s.Retransmit.pop_front();
            s.KeepAliveCount = 0;
            respond(*p, std::move(msg), more);
            if (more) s.NextPublish = now;  // the rest at the next tick
          } else {
            expired = ++s.IdleCycles >= s.Lifetime;
          }
        } else if (++s.KeepAliveCount >= s.KeepAlive) {
          if (auto p = takePublish()) {
            NotificationMessage msg;
            msg.SequenceNumber = s.Seq + 1;  // a keep-alive uses no number
            msg.PublishTime = NowTicks();
            s.KeepAliveCount = 0;
            respond(*p, std::move(msg), false);
          } else {
            expired = ++s.IdleCycles >= s.Lifetime;
          }
        }
        if (expired) {
          StatusChangeNotification sc;
          sc.Status = status::BadTimeout;
          NotificationMessage msg;
          msg.SequenceNumber = ++s.Seq;
          msg.PublishTime = NowTicks();
          msg.NotificationData.push_back(EncodeBody(sc));
          se->StatusChanges.emplace_back(s.Id, std::move(msg));
          while (se->StatusChanges.size() > kMaxSubscriptionsPerSession)
            se->StatusChanges.pop_front();
          se->ItemCount -= s.Items.size();
          sit = se->Subs.erase(sit);
          continue;
        }
        ++sit;
      }
      // A waiting Publish takes a status change at once.
      while (!se->StatusChanges.empty() && !se->Publishes.empty()) {
        srv::PendingPublish p = std::move(se->Publishes.front());
        se->Publishes.pop_front();
        PublishResponse resp;
        resp.Header = headerOf(p.Header, status::Good);
        resp.SubscriptionId = se->StatusChanges.front().first;
        resp.NotificationMessage = std::move(se->StatusChanges.front().second);
        resp.Results = std::move(p.AckResults);
        se->StatusChanges.pop_front();
        out.push_back({p.C, p.RequestId, EncodeMessage(resp)});
      }
      // Publish requests of a session left without subscriptions.
      if (se->Subs.empty()) {
        while (!se->Publishes.empty()) {
          srv::PendingPublish p = std::move(se->Publishes.front());
          se->Publishes.pop_front();
          out.push_back({p.C, p.RequestId, fault(p.Header, status::BadNoSubscription)});
        }
      }
    }
  }
  for (outgoing& o : out)
    if (auto c = o.c.lock()) c->Deliver(o.rid, std::move(o.body));
  engine.expires_after(kEngineTick);
  engine.async_wait([this](error_code ec) {
    if (!ec && !closed) engineTick();
  });
}

void Server::NotifyChanged(const NodeId& node) {
  const Namespace* ns = impl_->namespaceOf(node);
  NodeId key = ns ? ns->Identity(node) : node;
  std::lock_guard lk(impl_->mu);
  if (impl_->notified.size() >= kMaxNotified)
    impl_->notifiedAll = true;
  else
    impl_->notified.insert(std::move(key));
}

}  // namespace kel::platform::opcua
