// A client subscription: CreateSubscription, CreateMonitoredItems, DeleteSubscriptions,
// and one Publish task that keeps two Publish requests outstanding, acknowledges every
// sequence number it received in the next Publish, treats a keep-alive as no data and
// turns a StatusChangeNotification or a failed Publish into an error entry. Entries
// reach the caller through a queue of 256: when it stays full for one publishing
// interval, the entry is dropped and an error entry follows what is queued, so the
// reader never keeps a value it missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/opcua/session.hpp"

namespace kel::platform::opcua {

struct Notification {
  bool Error = false;  // a status change, a failed Publish or a dropped entry
  uint32_t Status = 0;
  std::vector<MonitoredItemNotification> Items;
};

class NotificationQueue {
 public:
  static constexpr size_t kCapacity = 256;
  // Waits at most wait for room; a full queue then drops n and owes an error entry.
  void Push(Notification n, core::Duration wait);
  // The next entry; none once closed.
  std::optional<Notification> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> q_;
  bool owedError_ = false;
  bool closed_ = false;
};

struct SubscriptionParams {
  double PublishingIntervalMs = 500;
  uint32_t LifetimeCount = 10000, MaxKeepAliveCount = 3000, MaxNotificationsPerPublish = 10000;
  uint8_t Priority = 0;
};

class Subscription {
 public:
  static Result<std::shared_ptr<Subscription>> Create(const core::Context& ctx, Session& s,
                                                      const SubscriptionParams& p);
  ~Subscription();
  // One CreateMonitoredItems request (no timestamps asked for).
  Result<CreateMonitoredItemsResponse> Monitor(const core::Context& ctx,
                                               std::vector<MonitoredItemCreateRequest> items);
  // Starts the Publish task (once).
  void Start();
  // DeleteSubscriptions within ctx; the task ends and the queue closes, not waited for.
  void Cancel(const core::Context& ctx);
  const std::shared_ptr<NotificationQueue>& Queue() const { return queue_; }
  uint32_t Id() const { return id_; }

 private:
  struct Task;
  Subscription(Session& s, uint32_t id, double intervalMs);
  Session& session_;
  uint32_t id_;
  double intervalMs_;
  std::shared_ptr<NotificationQueue> queue_;
  std::shared_ptr<Task> task_;
};

}  // namespace kel::platform::opcua
