// One /ws connection: the reader (the session's own thread), the writer, the value
// pump and the session re-check, the outbound queue between them, and the write
// commands started by the reader. Internal to the hub (hub.cpp, wsclient.cpp, tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/channel.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/identity.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::live {
class Subscriber;
}

namespace kel::api {

class WebSocket;

// The message as the client sent it; unknown keys are ignored.
struct wsIn {
  int64_t v = 0;
  std::string t;
  std::string rid;
  std::vector<int64_t> ids;
  WriteRequest write;  // pageId ... preview
  std::string holdId;
};

// Decodes one inbound text; false when it is not JSON of the message's shape.
bool decodeWsIn(std::string_view text, size_t maxBytes, wsIn& out);

class wsClient : public std::enable_shared_from_this<wsClient> {
 public:
  using Frame = std::shared_ptr<const std::string>;

  // deps, clock and log outlive the client's tasks (the hub waits for them).
  wsClient(const HubDeps& deps, const core::Clock& clock, core::Logger log, std::string id,
           User user, Session session, bool remote, WebSocket& conn,
           std::unique_ptr<live::Subscriber> sub, core::Context ctx, core::CancelFunc cancel);
  ~wsClient();
  wsClient(const wsClient&) = delete;
  wsClient& operator=(const wsClient&) = delete;

  const std::string id;
  const User user;  // as resolved for the upgrade; fixed for the connection's life
  const std::string session;
  const bool remote;

  // Runs the connection on the calling thread (the reader) until every task of it has
  // ended. The subscriber is left to the caller (closeSubscriber).
  void run();
  // Ends the subscriber while the cache is sure to be there (the client object itself
  // may be released later by a broadcast that still holds it).
  void closeSubscriber();

  // Queues frame: at once when there is room, else waits up to the queue wait and then
  // closes the connection with 1013 "too slow". False when the frame was not queued.
  bool enqueue(Frame frame);
  // Queues frame without ever blocking the caller (a task waits when the queue is full).
  void enqueueAsync(Frame frame);
  // Whether any of ids is among the ids its last subscription was allowed.
  bool watches(const std::vector<int64_t>& ids) const;
  // The closing handshake with status and reason on a task of its own, then the end of
  // the connection; only the first call acts.
  void close(int code, std::string reason);
  bool closing() const { return closing_.load(); }
  // A fresh "snap" under the present access view, when the client has subscribed.
  void resubscribe();
  // The session re-check runs now instead of at its next time.
  void recheckNow();

  WritePrincipal principal() const;

 private:
  void reader();
  void writer();
  void pump();
  void recheck();

  void handle(std::string_view text);
  void startCommand(wsIn in);
  void command(const wsIn& in, const WritePrincipal& p);
  // wsSend: the reply rules (correlation id, empty texts dropped), then enqueue.
  void send(Reply r);

  // The reader's "sub": stores ids and waits until the pump has answered with "snap".
  void subscribe(std::vector<int64_t> ids);
  // On the pump: the subscription under the access view and its "snap"; false when
  // the connection is going.
  bool subscribeNow();
  // Runs f with a context that subscription requests cancel; skips f (returning
  // false) when one is waiting already.
  bool wakeable(const std::function<void(const core::Context&)>& f);

  // A task of this connection, waited for at the end; false once the end has begun.
  bool startTask(const char* name, std::function<void()> fn);
  void endTasks();
  void ended();  // the connection context is done

  const bool remembered_;   // admitted without the database (Session::Remembered)
  const Session admitted_;  // the session as the upgrade admitted it
  const HubDeps& d_;
  const core::Clock& clock_;
  core::Logger log_;
  WebSocket& conn_;
  std::unique_ptr<live::Subscriber> sub_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> done_{false};

  // The outbound queue.
  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Frame> q_;
  std::map<uint64_t, core::CancelFunc> roomWaiters_;  // enqueue calls waiting for room
  uint64_t waiterSeq_ = 0;
  int asyncWaiting_ = 0;

  // The subscription: ids and the requests the pump answers.
  mutable std::mutex smu_;
  std::condition_variable scv_;
  std::optional<std::vector<int64_t>> ids_;  // absent until the first "sub"
  TagSet allowed_;  // of the last subscription the pump ran: the asked ids it was allowed
  uint64_t subAsked_ = 0;
  uint64_t subDone_ = 0;
  bool pumpGone_ = false;

  // The re-check's wait, which recheckNow ends.
  std::mutex rmu_;
  bool recheckAsked_ = false;
  core::CancelFunc recheckWake_;
  core::CancelFunc wake_;  // cancels the pump's present wait

  // Running write commands.
  std::mutex cmu_;
  std::condition_variable ccv_;
  int commands_ = 0;

  // Tasks besides the reader, writer, pump and re-check.
  std::mutex tmu_;
  std::condition_variable tcv_;
  int tasks_ = 0;
  bool tasksEnded_ = false;
};

}  // namespace kel::api
