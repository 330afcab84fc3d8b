// The server: an accept task, and per connection a serving task (the link's reader), a
// handler task fed by a bounded request queue and a sender task fed by a bounded queue
// of spontaneous data, so a slow master never holds up the others or its own reader.
#include "internal/platform/iec104/server.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/iec104/netconn.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::iec104 {

namespace {

ASDU reply(const ASDU& in, uint8_t cot, bool negative) {
  ASDU r = in;
  r.COT = cot;
  r.Negative = negative;
  return r;
}

const kel::Err& errRequestQueueFull() {
  static const kel::Err e = kel::Err::New("iec104: request queue full");
  return e;
}
const kel::Err& errTooSlow() {
  static const kel::Err e = kel::Err::New("iec104: master too slow");
  return e;
}

}  // namespace

void Answer(const ASDU& in, bool active, uint16_t ca, const PointsFunc& points,
            const CommandFunc& onCommand, const SendFunc& send) {
  if (!active) return;
  // A type the station does not serve (clock synchronisation, read, counter
  // interrogation...) is mirrored with cause 44 and the negative bit.
  if (!KnownType(in.Type)) {
    if (!in.Raw.empty()) send(reply(in, kCotUnknownType, true));
    return;
  }
  if (in.CA != ca && in.CA != kBroadcastCA) {
    send(reply(in, kCotUnknownCA, true));
    return;
  }
  if (CommandType(in.Type)) {
    if (in.COT != kCotActivation || in.Points.size() != 1) {
      send(reply(in, kCotUnknownCause, true));
      return;
    }
    bool ok = onCommand && !onCommand(in.Points[0].IOA, in.Points[0].Value);
    send(reply(in, kCotActCon, !ok));
    return;
  }
  if (in.Type == kCIcNa1) {
    if (send(reply(in, kCotActCon, false))) return;
    std::vector<Point> all = points ? points() : std::vector<Point>{};
    for (uint8_t type : {kMSpNa1, kMMeNc1}) {
      std::vector<Point> group;
      for (const Point& p : all) {
        if (p.Type == type) group.push_back(p);
      }
      for (size_t i = 0; i < group.size(); i += kPointsPerASDU) {
        ASDU a{type, kCotInterrogated, false, ca, {}, 0};
        a.Points.assign(group.begin() + i,
                        group.begin() + i + std::min(kPointsPerASDU, group.size() - i));
        if (send(a)) return;
      }
    }
    send(reply(in, kCotActTerm, false));
    return;
  }
  if (MonitorType(in.Type)) send(reply(in, kCotUnknownType, true));
}

// One served connection.
struct Session {
  std::shared_ptr<Link> link;
  std::string peer;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ASDU> requests;
  // Spontaneous ASDUs in order, taken one at a time by the sender.
  std::deque<ASDU> outgoing;
  // When the sender last took from outgoing, or outgoing last became non-empty.
  std::chrono::steady_clock::time_point progress{};
  bool dead = false;  // the link has failed; set by its done signal
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  uint16_t ca = 1;
  PointsFunc points;
  CommandFunc onCommand;
  std::function<bool(const std::string&)> admit;
  std::function<void(const std::string&)> onRefused, onConnected, onDisconnected;
  core::Duration writeTimeout;
  Timing timing;

  mutable std::mutex mu;
  std::condition_variable gone;
  std::unique_ptr<platform::netx::Listener> l;
  std::set<std::shared_ptr<Session>> sessions;
  bool closed = false;
  std::thread acceptThread;

  void acceptLoop() {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      std::string peer = (*c)->RemoteAddr();
      if (admit && !admit(peer)) {
        (*c)->Close();
        if (onRefused) onRefused(peer);
        continue;
      }
      serve(std::move(*c), peer);
    }
  }

  void serve(std::unique_ptr<platform::netx::Conn> c, const std::string& peer) {
    auto s = std::make_shared<Session>();
    s->peer = peer;
    std::weak_ptr<Session> ws = s;
    s->link = std::make_shared<Link>(
        std::make_shared<NetConn>(std::move(c)), writeTimeout,
        [ws](ASDU a) {
          auto s = ws.lock();
          if (!s) return;
          std::unique_lock lk(s->mu);
          if (s->requests.size() >= kRequestQueue) {
            lk.unlock();
            s->link->Fail(errRequestQueueFull());
            return;
          }
          s->requests.push_back(std::move(a));
          s->cv.notify_all();
        },
        nullptr, timing);
    {
      std::lock_guard lk(mu);
      if (closed) return;
      sessions.insert(s);
    }
    if (onConnected) onConnected(peer);
    std::thread([self = shared_from_this(), s] { self->run(s); }).detach();
  }

  // The serving task: the reader here, the handler and sender beside it.
  void run(std::shared_ptr<Session> s) {
    std::thread handler([&] {
      for (;;) {
        ASDU a;
        {
          std::unique_lock lk(s->mu);
          s->cv.wait(lk, [&] { return !s->requests.empty() || s->dead; });
          if (s->dead) return;
          a = std::move(s->requests.front());
          s->requests.pop_front();
        }
        Answer(a, s->link->Active(), ca, points, onCommand,
               [&](const ASDU& r) { return s->link->Send(r); });
      }
    });
    std::thread sender([&] {
      for (;;) {
        ASDU a;
        {
          std::unique_lock lk(s->mu);
          s->cv.wait(lk, [&] { return !s->outgoing.empty() || s->dead; });
          if (s->dead) return;
          a = std::move(s->outgoing.front());
          s->outgoing.pop_front();
          s->progress = std::chrono::steady_clock::now();
        }
        s->link->Send(a);
      }
    });
    // Wake both tasks when the link fails.
    auto reg = s->link->Done().OnDone([s] {
      std::lock_guard lk(s->mu);
      s->dead = true;
      s->cv.notify_all();
    });
    s->link->Run();
    handler.join();
    sender.join();
    reg.Reset();
    if (onDisconnected) onDisconnected(s->peer);
    std::lock_guard lk(mu);
    sessions.erase(s);
    gone.notify_all();
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() { Close(); }

Result<std::string> Server::Listen(const std::string& addr) {
  auto l = platform::netx::Listener::Listen(addr);
  if (!l) return l.err();
  Impl& s = *impl_;
  s.ca = CA;
  s.points = Points;
  s.onCommand = OnCommand;
  s.admit = Admit;
  s.onRefused = OnRefused;
  s.onConnected = OnConnected;
  s.onDisconnected = OnDisconnected;
  s.writeTimeout = WriteTimeout;
  s.timing = LinkTiming;
  std::string bound = (*l)->Addr();
  {
    std::lock_guard lk(s.mu);
    s.l = std::move(*l);
    s.closed = false;
  }
  s.acceptThread = std::thread([impl = impl_] { impl->acceptLoop(); });
  return bound;
}

void Server::Close() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    if (s.l) s.l->Close();
    all.assign(s.sessions.begin(), s.sessions.end());
  }
  if (s.acceptThread.joinable()) s.acceptThread.join();
  for (auto& x : all) x->link->Close();
  std::unique_lock lk(s.mu);
  s.gone.wait(lk, [&] { return s.sessions.empty(); });
}

size_t Server::Clients() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

void Server::Publish(const std::vector<Point>& points) {
  Impl& s = *impl_;
  std::vector<ASDU> batch;
  for (uint8_t type : {kMSpTb1, kMMeTf1}) {
    ASDU a{type, kCotSpontaneous, false, s.ca, {}, 0};
    for (const Point& p : points) {
      if ((p.Type == kMSpNa1) != (type == kMSpTb1)) continue;
      a.Points.push_back(p);
      if (a.Points.size() == kPointsPerASDU) {
        batch.push_back(a);
        a.Points.clear();
      }
    }
    if (!a.Points.empty()) batch.push_back(std::move(a));
  }
  if (batch.empty()) return;
  std::vector<std::shared_ptr<Session>> active;
  {
    std::lock_guard lk(s.mu);
    for (auto& x : s.sessions) {
      if (x->link->Active()) active.push_back(x);
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto& x : active) {
    std::unique_lock lk(x->mu);
    // Slow is a sender that had its chance and took nothing, or a backlog past its bound;
    // a burst larger than one take only waits for the next.
    const bool stuck = !x->outgoing.empty() && now - x->progress > s.timing.Window;
    if (stuck || x->outgoing.size() + batch.size() > kOutgoingBacklog) {
      lk.unlock();
      x->link->Fail(errTooSlow());
      continue;
    }
    if (x->outgoing.empty()) x->progress = now;
    x->outgoing.insert(x->outgoing.end(), batch.begin(), batch.end());
    x->cv.notify_all();
  }
}

}  // namespace kel::platform::iec104
