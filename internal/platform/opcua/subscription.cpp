// Client subscriptions and their Publish task.
#include "internal/platform/opcua/subscription.hpp"

#include <atomic>
#include <thread>

namespace kel::platform::opcua {

using namespace std::chrono_literals;

namespace {
// Creates a subscription on the server and carries its notifications from the network to a reader.
// Create and Monitor are plain calls on the session; Start launches a detached thread in
// Task::run, which sends Publish requests on the channel and pushes what it decodes into the
// queue, where Pop hands it out. The thread works on the Task and the queue, not on the
// Subscription, so it can outlive that object. Every way out of run goes through finish, which
// closes the queue and wakes a blocked reader.
constexpr uint32_t kBadUnknownResponse = 0x80090000;
}  // namespace

void NotificationQueue::Push(Notification n, core::Duration wait) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  // Once an error is owed, later entries are dropped without waiting until Pop has handed the
  // error out, so no entry can slip in ahead of the gap it marks.
  if (!owedError_ && cv_.wait_for(lk, wait, [&] { return closed_ || q_.size() < kCapacity; }) &&
      !closed_) {
    q_.push_back(std::move(n));
  } else if (!closed_) {
    owedError_ = true;  // delivered after what is queued
  }
  cv_.notify_all();
}

std::optional<Notification> NotificationQueue::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty() || owedError_; });
  // Closing wins over entries still queued: they are not handed out.
  if (closed_) return std::nullopt;
  Notification n;
  if (!q_.empty()) {
    n = std::move(q_.front());
    q_.pop_front();
  } else {
    // The queue is empty here, so the owed error comes where the dropped entries would have been;
    // clearing the flag lets Push accept entries again.
    owedError_ = false;
    n.Error = true;
    n.Status = status::BadEncodingLimitsExceeded;
  }
  cv_.notify_all();
  return n;
}

void NotificationQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// State of the Publish thread, held by shared_ptr from both the Subscription and the thread, so
// whichever ends last frees it.
struct Subscription::Task {
  std::shared_ptr<Channel> channel;
  NodeId token;
  uint32_t subscription = 0;
  core::Duration interval{};
  std::shared_ptr<NotificationQueue> queue;
  std::atomic<bool> stop{false};

  void error(uint32_t status) {
    Notification n;
    n.Error = true;
    n.Status = status;
    queue->Push(std::move(n), interval);
  }

  void run() {
    std::deque<uint32_t> outstanding;
    std::vector<SubscriptionAcknowledgement> acks;
    uint32_t handle = 0x40000000;
    while (!stop) {
      while (outstanding.size() < 2) {
        PublishRequest req;
        req.Header.AuthenticationToken = token;
        req.Header.Timestamp = NowTicks();
        req.Header.RequestHandle = ++handle;
        // The first request sent after an answer takes all pending acknowledgements; the
        // moved-from vector is cleared so that the next round starts from a known state.
        req.SubscriptionAcknowledgements = std::move(acks);
        acks.clear();
        auto id = channel->Send(EncodeMessage(req));
        if (!id) return finish(status::BadConnectionClosed);
        outstanding.push_back(*id);
      }
      // The server answers at the latest with a keep-alive; the channel's closing ends
      // the wait early.
      auto body = channel->Await(core::Context::Background(), outstanding.front(),
                                 std::chrono::steady_clock::now() + 24h);
      outstanding.pop_front();
      // Setting stop does not interrupt Await; it takes effect when the wait ends, and the answer
      // is then discarded.
      if (stop) return finish(0);
      if (!body) {
        const auto* s = As<StatusError>(body.err());
        // A StatusError on an intact channel concerns this request alone, so the loop reports it
        // and sends a replacement.
        if (channel->Broken() || !s) return finish(status::BadConnectionClosed);
        error(s->Status);
        continue;
      }
      Reader r(*body);
      const uint32_t type = MessageType(r);
      if (type == id::ServiceFault) {
        ServiceFault f;
        Decode(r, f);
        error(f.Header.ServiceResult);
        if (f.Header.ServiceResult == status::BadSessionIdInvalid ||
            f.Header.ServiceResult == status::BadNoSubscription)
          return finish(0);
        continue;
      }
      PublishResponse p;
      if (type != id::PublishResponse) {
        error(kBadUnknownResponse);
        continue;
      }
      Decode(r, p);
      if (r.Err()) {
        error(status::BadDecodingError);
        continue;
      }
      if (IsBad(p.Header.ServiceResult)) {
        error(p.Header.ServiceResult);
        if (p.Header.ServiceResult == status::BadNoSubscription ||
            p.Header.ServiceResult == status::BadSessionIdInvalid)
          return finish(0);
        continue;
      }
      const NotificationMessage& m = p.NotificationMessage;
      if (m.NotificationData.empty()) continue;  // a keep-alive
      // The number is acknowledged whether or not the queue finds room for the data.
      acks.push_back({p.SubscriptionId, m.SequenceNumber});
      for (const ExtensionObject& x : m.NotificationData) {
        DataChangeNotification dc;
        StatusChangeNotification sc;
        if (DecodeBody(x, dc)) {
          Notification n;
          n.Items = std::move(dc.MonitoredItems);
          queue->Push(std::move(n), interval);
        } else if (DecodeBody(x, sc)) {
          error(sc.Status);
        }
      }
    }
    finish(0);
  }

  void finish(uint32_t status) {
    if (status && !stop) error(status);
    queue->Close();
  }
};

Subscription::Subscription(Session& s, uint32_t id, double intervalMs)
    : session_(s),
      id_(id),
      intervalMs_(intervalMs),
      queue_(std::make_shared<NotificationQueue>()) {}

// Sends nothing to the server and does not wait for the thread; Cancel is what deletes the
// subscription there.
Subscription::~Subscription() {
  if (task_) task_->stop = true;
}

Result<std::shared_ptr<Subscription>> Subscription::Create(const core::Context& ctx, Session& s,
                                                           const SubscriptionParams& p) {
  CreateSubscriptionRequest req;
  req.RequestedPublishingInterval = p.PublishingIntervalMs;
  req.RequestedLifetimeCount = p.LifetimeCount;
  req.RequestedMaxKeepAliveCount = p.MaxKeepAliveCount;
  req.MaxNotificationsPerPublish = p.MaxNotificationsPerPublish;
  req.PublishingEnabled = true;
  req.Priority = p.Priority;
  auto resp = s.Send<CreateSubscriptionResponse>(ctx, std::move(req));
  if (!resp) return resp.err();
  const double interval = resp->RevisedPublishingInterval > 0 ? resp->RevisedPublishingInterval
                                                              : p.PublishingIntervalMs;
  return std::shared_ptr<Subscription>(new Subscription(s, resp->SubscriptionId, interval));
}

Result<CreateMonitoredItemsResponse> Subscription::Monitor(
    const core::Context& ctx, std::vector<MonitoredItemCreateRequest> items) {
  CreateMonitoredItemsRequest req;
  req.SubscriptionId = id_;
  req.TimestampsToReturn = 3;  // neither
  // Counted before the move empties items; the check below lets callers match results to items by
  // position.
  const size_t n = items.size();
  req.ItemsToCreate = std::move(items);
  auto resp = session_.Send<CreateMonitoredItemsResponse>(ctx, std::move(req));
  if (!resp) return resp.err();
  if (resp->Results.size() != n)
    return Err::Newf("server returned {} results for {} monitored items", resp->Results.size(), n);
  return resp;
}

void Subscription::Start() {
  if (task_) return;
  task_ = std::make_shared<Task>();
  task_->channel = session_.SharedChannel();
  task_->token = session_.AuthenticationToken();
  task_->subscription = id_;
  task_->interval = std::chrono::milliseconds(int64_t(intervalMs_));
  task_->queue = queue_;
  // The lambda copies the shared_ptr and not this, so the thread never touches the Subscription.
  std::thread([t = task_] { t->run(); }).detach();
}

void Subscription::Cancel(const core::Context& ctx) {
  // Set before the request goes out, so that errors caused by the deletion are not reported.
  if (task_) task_->stop = true;
  DeleteSubscriptionsRequest req;
  req.SubscriptionIds = {id_};
  (void)session_.Send<DeleteSubscriptionsResponse>(ctx, std::move(req));
  queue_->Close();
}

}  // namespace kel::platform::opcua
