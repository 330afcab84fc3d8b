// MQTT 3.1.1 client: one I/O thread per session and one delivery thread (client.hpp).
#include "internal/platform/mqtt/client.hpp"

#include <deque>
#include <map>
#include <thread>

#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/framer.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::mqtt {

std::string ConnackError::Text() const {
  // MQTT 3.1.1 3.2.2.3; worded without "refused" so callers match on the code.
  static const char* const kTexts[] = {
      "",
      "unacceptable protocol version",
      "identifier rejected",
      "server unavailable",
      "bad user name or password",
      "not authorized",
  };
  if (Code >= 1 && Code <= 5) return kTexts[Code];
  return fmt::format("connection not accepted (return code {})", Code);
}

bool Token::WaitFor(core::Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

Err Token::Error() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Token::Complete(Err e) {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(e);
  }
  cv_.notify_all();
}

namespace {

using Clock = std::chrono::steady_clock;

TokenPtr doneToken(Err e) {
  auto t = std::make_shared<Token>();
  t->Complete(std::move(e));
  return t;
}

const Err& errNotConnected() {
  static const Err e = Err::New("mqtt: not connected");
  return e;
}

const Err& errDisconnected() {
  static const Err e = Err::New("mqtt: disconnected");
  return e;
}

struct Outgoing {
  std::string bytes;
  TokenPtr done;  // QoS 0 publishes: completed once written
};

struct Delivery {
  std::string topic;
  std::string payload;
  bool lost = false;
  Err cause;
};

}  // namespace

struct Client::State {
  ClientOptions o;

  std::mutex mu;  // guards everything up to the delivery part
  std::condition_variable endedCv;
  std::deque<Outgoing> outq;
  std::map<uint16_t, TokenPtr> pending;  // SUBSCRIBE, UNSUBSCRIBE, QoS 1 PUBLISH
  uint16_t nextId = 0;
  bool started = false;
  bool connected = false;  // CONNACK accepted and the session not ended
  bool ended = false;
  Err endErr;
  bool reading = false;  // the I/O thread waits in Read, so Interrupt wakes it
  bool stop = false;
  bool forceClose = false;
  core::SteadyTime stopDeadline{};
  platform::netx::Conn* conn = nullptr;
  std::unique_ptr<platform::netx::Conn> conn_;  // the I/O thread's
  core::CancelFunc cancelDial;
  TokenPtr connectTok;
  std::thread io;

  std::mutex dmu;
  std::condition_variable dcv;
  std::deque<Delivery> dq;
  size_t dqBytes = 0;
  bool dstop = false;
  uint64_t dropped = 0;

  // --- I/O thread ---
  void run(std::shared_ptr<State> self);
  Err handshake(platform::netx::Conn& c, Framer& fr);
  Err session(platform::netx::Conn& c, Framer& fr);
  Err handle(platform::netx::Conn& c, const Packet& p, bool& pingOut);
  Err write(platform::netx::Conn& c, const std::string& bytes, core::SteadyTime deadline);
  void end(Err cause);

  // --- any thread ---
  // A packet id not in use, or 0 when all are; mu held.
  uint16_t allocIdLocked();
  void wakeLocked() {
    if (reading && conn) conn->Interrupt();
  }
  void deliver(Delivery d);
  void deliveryLoop();
};

uint16_t Client::State::allocIdLocked() {
  for (int i = 0; i < 65535; ++i) {
    nextId = static_cast<uint16_t>(nextId == 65535 ? 1 : nextId + 1);
    if (!pending.contains(nextId)) return nextId;
  }
  return 0;
}

void Client::State::deliver(Delivery d) {
  {
    std::lock_guard lk(dmu);
    if (dstop) return;
    if (!d.lost) {
      size_t n = d.topic.size() + d.payload.size();
      if (dq.size() >= o.MaxQueuedMessages || dqBytes + n > o.MaxQueuedBytes) {
        ++dropped;
        return;
      }
      dqBytes += n;
    }
    dq.push_back(std::move(d));
  }
  dcv.notify_one();
}

void Client::State::deliveryLoop() {
  for (;;) {
    Delivery d;
    {
      std::unique_lock lk(dmu);
      dcv.wait(lk, [&] { return dstop || !dq.empty(); });
      if (dstop) return;
      d = std::move(dq.front());
      dq.pop_front();
      if (!d.lost) dqBytes -= d.topic.size() + d.payload.size();
    }
    if (d.lost) {
      if (o.OnLost) o.OnLost(d.cause);
      return;
    }
    if (o.OnMessage) o.OnMessage(d.topic, d.payload);
  }
}

Err Client::State::write(platform::netx::Conn& c, const std::string& bytes,
                         core::SteadyTime deadline) {
  c.SetDeadline(deadline);
  auto w = c.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return w ? Err() : w.err();
}

void Client::State::run(std::shared_ptr<State> self) {
  // Broker address: scheme://host:port.
  std::string scheme, addr;
  if (auto p = o.Broker.find("://"); p != std::string::npos) {
    scheme = o.Broker.substr(0, p);
    addr = o.Broker.substr(p + 3);
  }
  if (scheme != "tcp" && scheme != "ssl") {
    end(Err::Newf("mqtt: unsupported broker address {}", o.Broker));
    return;
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  {
    std::unique_lock lk(mu);
    if (stop) {
      lk.unlock();
      end(errDisconnected());
      return;
    }
    cancelDial = cancel;
  }
  auto conn = scheme == "tcp"
                  ? platform::netx::DialTCP(ctx, addr, o.DialTimeout)
                  : platform::netx::DialTLSSystemRoots(ctx, addr, o.DialTimeout, o.CAFile);
  Err failed;
  {
    std::lock_guard lk(mu);
    cancelDial = nullptr;
    if (conn) conn_ = std::move(*conn);
    if (stop) {
      failed = errDisconnected();
    } else if (!conn) {
      failed = conn.err();
    } else {
      this->conn = conn_.get();
    }
  }
  cancel();
  if (failed) {
    if (conn_) conn_->Close();
    end(failed);
    return;
  }
  Framer fr(o.MaxIncomingPacket);
  Err e = handshake(*conn_, fr);
  if (!e) e = session(*conn_, fr);
  {
    std::lock_guard lk(mu);
    this->conn = nullptr;
  }
  conn_->Close();
  end(e);
  (void)self;
}

Err Client::State::handshake(platform::netx::Conn& c, Framer& fr) {
  mqtt::Connect cp;
  cp.version = Version::V311;
  cp.cleanStart = o.CleanSession;
  cp.keepAlive = static_cast<uint16_t>(o.KeepAlive.count());
  cp.clientId = o.ClientID;
  if (!o.Username.empty()) cp.username = o.Username;
  if (!o.Password.empty()) cp.password = o.Password;
  std::string bytes;
  Encode(cp, Version::V311, bytes);
  const auto deadline = Clock::now() + o.ConnectTimeout;
  {
    std::lock_guard lk(mu);
    reading = true;  // Disconnect may interrupt the handshake
  }
  Err e = write(c, bytes, deadline);
  while (!e) {
    Frame f;
    Err ferr;
    auto st = fr.Next(f, ferr);
    if (st == Framer::Status::Error) {
      e = ferr;
      break;
    }
    if (st == Framer::Status::Frame) {
      auto p = Decode(f, Version::V311);
      if (!p) {
        e = p.err();
        break;
      }
      auto* ack = std::get_if<Connack>(&*p);
      if (!ack) {
        e = Err::Newf("mqtt: expected CONNACK, got {}", PacketTypeName(TypeOf(*p)));
        break;
      }
      if (ack->reason != ReasonCode::Success) {
        e = Err::Of(ConnackError(ConnackReturnCodeV311(ack->reason)));
        break;
      }
      break;
    }
    auto buf = fr.Prepare();
    c.SetDeadline(deadline);
    auto r = c.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!r) {
      e = platform::netx::IsEndOfStream(r.err())
              ? Err::Wrap(r.err(), "mqtt: connection closed by the broker")
              : r.err();
      break;
    }
    fr.Commit(*r);
  }
  TokenPtr tok;
  {
    std::lock_guard lk(mu);
    reading = false;
    if (stop) return e ? e : errDisconnected();
    c.ClearInterrupt();
    if (!e) connected = true;
    tok = connectTok;
  }
  if (!e) tok->Complete({});
  return e;
}

Err Client::State::handle(platform::netx::Conn& c, const Packet& p, bool& pingOut) {
  const auto wdl = [&] { return Clock::now() + o.WriteTimeout; };
  if (auto* pub = std::get_if<mqtt::Publish>(&p)) {
    if (pub->qos == 1 || pub->qos == 2) {
      Ack a;
      a.type = pub->qos == 1 ? PacketType::Puback : PacketType::Pubrec;
      a.packetId = pub->packetId;
      std::string b;
      Encode(a, Version::V311, b);
      if (Err e = write(c, b, wdl())) return e;
    }
    deliver({pub->topic, pub->payload, false, {}});
    return {};
  }
  if (auto* ack = std::get_if<Ack>(&p)) {
    if (ack->type == PacketType::Pubrel) {
      Ack a;
      a.type = PacketType::Pubcomp;
      a.packetId = ack->packetId;
      std::string b;
      Encode(a, Version::V311, b);
      return write(c, b, wdl());
    }
    if (ack->type != PacketType::Puback) return {};
    TokenPtr t;
    {
      std::lock_guard lk(mu);
      if (auto it = pending.find(ack->packetId); it != pending.end()) {
        t = it->second;
        pending.erase(it);
      }
    }
    if (t) t->Complete({});
    return {};
  }
  uint16_t id = 0;
  Err result;
  if (auto* sa = std::get_if<Suback>(&p)) {
    id = sa->packetId;
    for (ReasonCode r : sa->reasons)
      if (IsFailure(r)) result = Err::New("subscription refused by the broker");
  } else if (auto* ua = std::get_if<Unsuback>(&p)) {
    id = ua->packetId;
  } else if (std::holds_alternative<Pingresp>(p)) {
    pingOut = false;
    return {};
  } else {
    return Err::Newf("mqtt: unexpected {} from the broker", PacketTypeName(TypeOf(p)));
  }
  TokenPtr t;
  {
    std::lock_guard lk(mu);
    if (auto it = pending.find(id); it != pending.end()) {
      t = it->second;
      pending.erase(it);
    }
  }
  if (t) t->Complete(result);
  return {};
}

Err Client::State::session(platform::netx::Conn& c, Framer& fr) {
  auto lastSent = Clock::now();
  bool pingOut = false;
  core::SteadyTime pingDeadline{};
  const auto keepAlive = std::chrono::duration_cast<core::Duration>(o.KeepAlive);
  for (;;) {
    std::deque<Outgoing> batch;
    bool stopping = false;
    core::SteadyTime stopBy{};
    {
      std::lock_guard lk(mu);
      batch.swap(outq);
      stopping = stop;
      stopBy = stopDeadline;
      if (batch.empty() && !stopping) reading = true;
    }
    if (stopping) {
      std::string b;
      Encode(mqtt::Disconnect{}, Version::V311, b);
      (void)write(c, b, stopBy);
      return errDisconnected();
    }
    if (!batch.empty()) {
      for (auto& out : batch) {
        if (Err e = write(c, out.bytes, Clock::now() + o.WriteTimeout)) {
          if (out.done) out.done->Complete(e);
          return e;
        }
        if (out.done) out.done->Complete({});
      }
      lastSent = Clock::now();
      continue;
    }
    // Wait for bytes until the next keep-alive step is due.
    core::SteadyTime wake = pingOut ? pingDeadline : lastSent + keepAlive;
    auto buf = fr.Prepare();
    c.SetDeadline(wake);
    auto r = c.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    {
      std::lock_guard lk(mu);
      reading = false;
      if (!forceClose) c.ClearInterrupt();
    }
    if (!r) {
      if (kel::Is(r.err(), platform::netx::ErrInterrupted())) continue;
      if (kel::Is(r.err(), platform::netx::ErrIOTimeout())) {
        if (pingOut)
          return platform::netx::NewNetError(
              platform::netx::NetFault::Timeout,
              "mqtt: keep-alive timeout: no PINGRESP from the broker");
        std::string b;
        Encode(Pingreq{}, Version::V311, b);
        if (Err e = write(c, b, Clock::now() + o.WriteTimeout)) return e;
        lastSent = Clock::now();
        pingOut = true;
        pingDeadline = lastSent + o.PingTimeout;
        continue;
      }
      if (platform::netx::IsEndOfStream(r.err()))
        return Err::Wrap(r.err(), "mqtt: connection closed by the broker");
      return r.err();
    }
    fr.Commit(*r);
    for (;;) {
      Frame f;
      Err ferr;
      auto st = fr.Next(f, ferr);
      if (st == Framer::Status::Error) return ferr;
      if (st == Framer::Status::NeedMore) break;
      auto p = Decode(f, Version::V311);
      if (!p) return p.err();
      if (Err e = handle(c, *p, pingOut)) return e;
    }
  }
}

void Client::State::end(Err cause) {
  std::map<uint16_t, TokenPtr> fails;
  std::deque<Outgoing> unsent;
  TokenPtr tok;
  bool notify = false;
  {
    std::lock_guard lk(mu);
    ended = true;
    endErr = cause;
    fails.swap(pending);
    unsent.swap(outq);
    tok = connectTok;
    notify = connected && !stop;
    connected = false;
  }
  endedCv.notify_all();
  for (auto& [id, t] : fails) t->Complete(cause);
  for (auto& out : unsent)
    if (out.done) out.done->Complete(cause);
  if (tok) tok->Complete(cause);  // no-op once CONNACK completed it
  if (notify) deliver({{}, {}, true, cause});
}

Client::Client(ClientOptions opts) : s_(std::make_shared<State>()) { s_->o = std::move(opts); }

Client::~Client() { Disconnect(core::Duration::zero()); }

TokenPtr Client::Connect() {
  std::lock_guard lk(s_->mu);
  if (s_->started) return doneToken(Err::New("mqtt: Connect called twice"));
  s_->started = true;
  s_->connectTok = std::make_shared<Token>();
  s_->io = std::thread([s = s_] { s->run(s); });
  std::thread([s = s_] { s->deliveryLoop(); }).detach();
  return s_->connectTok;
}

TokenPtr Client::Subscribe(const std::string& filter, uint8_t qos) {
  std::lock_guard lk(s_->mu);
  if (!s_->connected) return doneToken(s_->ended ? s_->endErr : errNotConnected());
  uint16_t id = s_->allocIdLocked();
  if (id == 0) return doneToken(Err::New("mqtt: no free packet id"));
  mqtt::Subscribe sub;
  sub.packetId = id;
  sub.topics.push_back({filter, SubOptions{qos}});
  Outgoing out;
  Encode(sub, Version::V311, out.bytes);
  auto t = std::make_shared<Token>();
  s_->pending[id] = t;
  s_->outq.push_back(std::move(out));
  s_->wakeLocked();
  return t;
}

TokenPtr Client::Unsubscribe(const std::string& filter) {
  std::lock_guard lk(s_->mu);
  if (!s_->connected) return doneToken(s_->ended ? s_->endErr : errNotConnected());
  uint16_t id = s_->allocIdLocked();
  if (id == 0) return doneToken(Err::New("mqtt: no free packet id"));
  mqtt::Unsubscribe u;
  u.packetId = id;
  u.filters.push_back(filter);
  Outgoing out;
  Encode(u, Version::V311, out.bytes);
  auto t = std::make_shared<Token>();
  s_->pending[id] = t;
  s_->outq.push_back(std::move(out));
  s_->wakeLocked();
  return t;
}

TokenPtr Client::Publish(const std::string& topic, const std::string& payload, uint8_t qos,
                         bool retain) {
  std::lock_guard lk(s_->mu);
  if (!s_->connected) return doneToken(s_->ended ? s_->endErr : errNotConnected());
  mqtt::Publish p;
  p.topic = topic;
  p.payload = payload;
  p.qos = qos > 0 ? 1 : 0;
  p.retain = retain;
  auto t = std::make_shared<Token>();
  Outgoing out;
  if (p.qos == 1) {
    p.packetId = s_->allocIdLocked();
    if (p.packetId == 0) return doneToken(Err::New("mqtt: no free packet id"));
    s_->pending[p.packetId] = t;
  } else {
    out.done = t;
  }
  Encode(p, Version::V311, out.bytes);
  s_->outq.push_back(std::move(out));
  s_->wakeLocked();
  return t;
}

void Client::Disconnect(core::Duration grace) {
  {
    std::lock_guard lk(s_->dmu);
    s_->dstop = true;
  }
  s_->dcv.notify_all();
  std::unique_lock lk(s_->mu);
  if (!s_->started || s_->stop) return;
  s_->stop = true;
  s_->stopDeadline = Clock::now() + grace;
  if (s_->cancelDial) s_->cancelDial();
  s_->wakeLocked();
  if (!s_->endedCv.wait_for(lk, grace, [&] { return s_->ended; })) {
    s_->forceClose = true;
    if (s_->conn) s_->conn->Interrupt();
  }
  lk.unlock();
  if (s_->io.joinable()) s_->io.join();
}

uint64_t Client::Dropped() const {
  std::lock_guard lk(s_->dmu);
  return s_->dropped;
}

}  // namespace kel::platform::mqtt
