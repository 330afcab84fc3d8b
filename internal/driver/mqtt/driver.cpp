// The MQTT driver's record, connection, reads, writes and browsing.
#include <algorithm>
#include <chrono>

#include "internal/core/gofmt.hpp"
#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/driver/mqtt/inner.hpp"
#include "internal/driver/mqtt/mqtt.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::mqtt {
namespace {

using namespace std::chrono_literals;
namespace pm = platform::mqtt;

// Browse waits this long after subscribing so that messages can arrive, then lists what the
// session has gathered.
constexpr core::Duration kBrowseCollect = 2s;
constexpr size_t kMaxBrowseNodes = 1000;
constexpr core::Duration kCloseGrace = 100ms;

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes digits from the lowest up and puts each in front: 71 gives "z", then "1z". The do loop
// makes 0 come out as "0" and not as an empty string.
std::string base36(uint64_t v) {
  static const char* d = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), d[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

const Err& errNoAddress() {
  static const Err e = Err::New("no MQTT broker address set: use e.g. mqtt://192.168.1.50:1883");
  return e;
}

Err driverError(std::string_view code, std::string msg, Err cause = {}) {
  return NewError(std::string(code), std::move(msg), std::move(cause));
}

// Puts the driver interfaces on top of Inner, which holds the state. Each operation takes in_->mu
// and then calls the Locked methods, which expect it to be held. The flag that wakes a waiting
// write has its own mutex, chmu, and the two are not held together. Inner is shared because the
// client's callbacks refer to it weakly.
class itemDriver final : public ItemDriver, public Browser {
 public:
  explicit itemDriver(std::shared_ptr<Inner> in) : in_(std::move(in)) {}
  ~itemDriver() override { Close(); }

  kel::Err Close() override {
    std::lock_guard lk(in_->mu);
    in_->health.Connected = false;
    in_->closeLocked(kCloseGrace);
    return {};
  }
  kel::Err Connect(const core::Context& ctx) override {
    std::lock_guard lk(in_->mu);
    return in_->connectLocked(ctx);
  }
  driver::Health Health() const override {
    std::lock_guard lk(in_->mu);
    return in_->health;
  }

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override;
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;
  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override;

 private:
  void awaitValue(const core::Context& ctx, const Item& item, std::span<const uint16_t> words);
  std::shared_ptr<Inner> in_;
};

}  // namespace

// --- Connection --------------------------------------------------------------------

void Inner::closeLocked(core::Duration grace) {
  // Only the client goes. Subscriptions and payloads stay until connectLocked has a new session
  // and clears them.
  if (client) client->Disconnect(grace);
  client.reset();
}

// Records a driver error in health and hands it back, so that callers can return the result
// directly. Any other error passes through unrecorded, which is why callers run mapError first.
kel::Err Inner::fail(const kel::Err& e) {
  const auto* d = As<Error>(e);
  if (!d) return e;
  // An answered error shows that the other side is reachable, so it leaves Connected as it was.
  if (!d->Answered()) health.Connected = false;
  health.LastError = d->Message;
  health.ErrorCode = d->Code;
  health.ErrorCount++;
  return e;
}

kel::Err Inner::mapError(const kel::Err& e) const {
  // An error that is already a driver error keeps its code and sentence; wrapping it again would
  // turn it into an unknown one.
  if (Err d = FindDriverError(e)) return d;
  static constexpr TransportSentences kTransport = {
      .Timeout = "No reply from the MQTT broker. Check the address and port.",
      .Refused =
          "The MQTT broker refused the connection. Check the port and that the broker is running.",
      .Unreachable = "The MQTT broker cannot be reached on the network.",
  };
  if (Err t = SortTransportFault(e, kTransport)) return t;
  // MQTT 3.1.1 3.2.2.3: bad user name or password (4), not authorized (5).
  if (const auto* ca = As<pm::ConnackError>(e); ca && (ca->Code == 4 || ca->Code == 5))
    return driverError(kCodeNotSupported, "The MQTT broker refused the user name or password.", e);
  // WriteItem looks for this code to tell a publish the broker did not accept from a transport
  // fault, so a new case added above changes its message too.
  return driverError(kCodeUnknown, "MQTT error: " + e.Text(), e);
}

// Returns at once when a client exists and was not lost; otherwise it replaces the client and
// starts with empty state. The caller holds mu throughout, so Health and incoming messages wait
// while a connection is being made.
kel::Err Inner::connectLocked(const core::Context& ctx) {
  // The OnLost callback only sets lost. The dead client stays in place until the next operation
  // comes here and replaces it.
  if (client && !lost) return {};
  if (ctx.Done()) return fail(mapError(ctx.Err()));
  if (client) closeLocked(core::Duration::zero());
  auto url = BrokerURL(cfg.Settings.contains("endpoint") ? cfg.Settings.at("endpoint") : "");
  if (!url) return fail(driverError(kCodeNotSupported, url.err().Text()));

  pm::ClientOptions o;
  o.Broker = *url;
  auto id = cfg.Settings.find("clientId");
  // Without a configured id, the clock's nanoseconds give a new one for the connection. Two
  // clients must not share an id, since a broker disconnects the older one when the second
  // connects.
  o.ClientID =
      id != cfg.Settings.end() && !id->second.empty()
          ? id->second
          : "tolvane-" +
                base36(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 clock->Now().time_since_epoch())
                                                 .count()));
  if (auto u = cfg.Settings.find("username"); u != cfg.Settings.end()) o.Username = u->second;
  if (auto p = cfg.Settings.find("password"); p != cfg.Settings.end()) o.Password = p->second;
  // The broker then keeps no subscriptions from an earlier session, which matches the clearing of
  // subs below.
  o.CleanSession = true;
  o.DialTimeout = 3 * T;
  o.ConnectTimeout = 3 * T;
  o.WriteTimeout = T;
  o.CAFile = caFile;
  // Both callbacks capture the number of their attempt. A late call from a replaced client carries
  // an older number, say 1 when session is already 2, and is ignored.
  const uint64_t gen = ++session;
  // Inner owns the client and the client owns the callbacks, so a shared pointer in them would
  // form a cycle and Inner would not be freed.
  std::weak_ptr<Inner> weak = weakSelf;
  o.OnMessage = [weak, gen](const std::string& topic, const std::string& bytes) {
    if (auto self = weak.lock()) self->onMessage(gen, topic, bytes);
  };
  o.OnLost = [weak, gen](const kel::Err& cause) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu);
    if (self->session != gen) return;
    self->lost = cause;
    self->health.Connected = false;
  };
  auto c = std::make_shared<pm::Client>(std::move(o));
  auto tok = c->Connect();
  // One second longer than either limit given to the client, 7 s against 6 s when T is 2 s, which
  // leaves the client room to report its own time-out.
  if (!tok->WaitFor(3 * T + 1s)) {
    c->Disconnect(core::Duration::zero());
    return fail(mapError(core::DeadlineExceeded()));
  }
  if (Err e = tok->Error()) {
    c->Disconnect(core::Duration::zero());
    return fail(mapError(e));
  }
  // Stored only after success, so the failure paths above must disconnect c themselves and leave
  // client null.
  client = std::move(c);
  // A loss reported while connecting waits for mu in OnLost, so it is set after this line and not
  // wiped by it.
  lost = {};
  // All of this belongs to the old session. If subs were kept, subscribeLocked would skip topics
  // the new session has not subscribed to, and their values would stop arriving.
  subs.clear();
  payload.clear();
  payloadBytes = 0;
  devices.clear();
  rebirth.clear();
  haveMaps = true;
  health.Connected = true;
  // One filter covers the whole Sparkplug namespace, so reads and writes in this mode make no
  // subscriptions of their own.
  if (sparkplug) return subscribeLocked("spBv1.0/#");
  return {};
}

// Subscribes once per session and filter. A filter enters subs only after the broker accepted it,
// so a failed one is tried again by the next operation. It uses client unchecked: connectLocked
// must have succeeded under the same lock.
kel::Err Inner::subscribeLocked(const std::string& filter) {
  if (subs.contains(filter)) return {};
  auto tok = client->Subscribe(filter, 1);
  if (!tok->WaitFor(T)) return fail(mapError(core::DeadlineExceeded()));
  if (Err e = tok->Error()) {
    // Matched by the client's exact wording; if that text changes, a refusal falls through to
    // mapError and loses the name of the filter.
    if (e.Text() == "subscription refused by the broker")
      return fail(driverError(
          kCodeNotSupported,
          fmt::format("The broker refused the subscription to {}: {}", filter, e.Text())));
    return fail(mapError(e));
  }
  subs.insert(filter);
  return {};
}

void Inner::onMessage(uint64_t gen, const std::string& topic, const std::string& bytes) {
  {
    std::lock_guard lk(mu);
    if (gen != session || !haveMaps) return;
    if (sparkplug) {
      onSparkplug(topic, bytes);
    } else if (auto it = payload.find(topic); it != payload.end()) {
      // The total already includes the old payload, so taking that off first cannot go below zero:
      // 10 bytes replaced by 25 raise it by 15.
      payloadBytes = payloadBytes - it->second.size() + bytes.size();
      it->second = bytes;
    } else if (payload.size() < kMaxTopics && payloadBytes + bytes.size() <= kMaxPayloadBytes) {
      // A new topic is taken in only while both limits allow it; otherwise its message is dropped.
      // Topics already held go on being updated by the branch above.
      payloadBytes += bytes.size();
      payload.emplace(topic, bytes);
    }
  }
  {
    std::lock_guard lk(chmu);
    // Set after the value is stored, so a waiter that sees the flag finds the value. It stays set
    // until cleared, so a message arriving just before the wait is not missed.
    changed = true;
  }
  chcv.notify_one();
}

Result<std::vector<uint16_t>> Inner::itemWordsLocked(const Item& item) {
  Result<decode::Value> v = decode::Value();
  if (sparkplug) {
    v = sparkplugValue(item.Address);
  } else {
    std::string_view a = core::TrimSpace(item.Address);
    auto hash = a.find('#');
    // "plant/status#values.temp" splits into the topic "plant/status" and the path "values.temp".
    // Without a '#', find gives npos and substr takes the whole address.
    std::string topic(a.substr(0, hash));
    // A message brought by this subscription cannot be stored before the lookup below, because
    // onMessage needs mu. The first read of a new topic therefore usually reports that there is no
    // message yet, and a later one finds the value.
    if (Err e = subscribeLocked(topic)) return e;
    auto it = payload.find(topic);
    if (it == payload.end())
      return driverError(kCodeDeviceBusy, fmt::format("No message on {} yet.", topic));
    v = payloadValue(it->second, hash == std::string_view::npos ? "" : a.substr(hash + 1));
  }
  if (!v) return v.err();
  auto w = toWords(item, *v);
  if (!w) return driverError(kCodeIllegalDataValue, w.err().Text());
  return w;
}

// --- Operations ---------------------------------------------------------------------

Result<std::vector<ItemValue>> itemDriver::ReadItems(const core::Context& ctx,
                                                     std::span<const Item> items) {
  // Taken before the lock, so LatencyMs includes the wait for another operation and any reconnect.
  const auto start = in_->clock->Steady();
  std::lock_guard lk(in_->mu);
  if (Err e = in_->connectLocked(ctx)) return e;
  std::vector<ItemValue> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    // The saved address passed this check in either mode; a Sparkplug address is
    // checked further when it is looked up.
    if (Err e = parse(item.Address)) {
      // A bad address fails its own entry only; the remaining items are still read.
      out[i].Err = driverError(kCodeIllegalDataAddress, e.Text());
      continue;
    }
    auto w = in_->itemWordsLocked(item);
    if (!w) {
      // An answered error concerns this item alone and goes into its slot. Any other ends the
      // whole read, and the values gathered so far are discarded.
      const auto* d = As<Error>(w.err());
      if (d && d->Answered()) {
        out[i].Err = w.err();
        continue;
      }
      return w.err();  // recorded where it happened (a subscription)
    }
    out[i].Words = std::move(*w);
  }
  // Reached even when every item carries its own error, since the session itself worked.
  in_->health.Connected = true;
  in_->health.LastSuccess = in_->clock->Now();
  in_->health.LatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(in_->clock->Steady() - start).count();
  return out;
}

// Waits up to T for the written value to come back through the subscription, so that a read right
// after the write finds it. A value that does not show up is no failure: the function just
// returns, and the write still succeeds.
void itemDriver::awaitValue(const core::Context& ctx, const Item& item,
                            std::span<const uint16_t> words) {
  auto deadline = std::chrono::steady_clock::now() + in_->T;
  // Cancellation has to wake the wait below. Taking chmu first keeps the notification from falling
  // between the check of the condition and the sleep.
  auto reg = ctx.OnDone([in = in_.get()] {
    std::lock_guard lk(in->chmu);
    in->chcv.notify_all();
  });
  for (;;) {
    {
      std::lock_guard lk(in_->mu);
      if (!in_->client) return;
      // Checked before the first wait too, since the value may be there already. mu is released
      // before waiting because onMessage needs it to store the next message.
      auto w = in_->itemWordsLocked(item);
      if (w && std::equal(w->begin(), w->end(), words.begin(), words.end())) return;
    }
    std::unique_lock lk(in_->chmu);
    if (!in_->chcv.wait_until(lk, deadline, [&] { return in_->changed || ctx.Done(); })) return;
    if (ctx.Done()) return;
    // Cleared before the value is checked again, so a message that arrives during the check sets
    // it anew and causes another round.
    in_->changed = false;
  }
}

kel::Err itemDriver::WriteItem(const core::Context& ctx, const Item& item,
                               std::span<const uint16_t> words) {
  // Address and value are checked before connecting, so bad input sends nothing and leaves health
  // untouched.
  if (Err e = parse(item.Address)) return driverError(kCodeIllegalDataAddress, e.Text());
  auto v = FromWords(item, words);
  if (!v) return driverError(kCodeIllegalDataValue, v.err().Text());
  std::string topic, message;
  std::shared_ptr<pm::Client> c;
  {
    std::lock_guard lk(in_->mu);
    if (Err e = in_->connectLocked(ctx)) return e;
    if (in_->sparkplug) {
      if (Err e = in_->sparkplugCommand(item.Address, *v, topic, message)) return e;
    } else {
      std::string_view a = core::TrimSpace(item.Address);
      if (a.find('#') != std::string_view::npos)
        return driverError(
            kCodeNotSupported,
            "A value inside a JSON message cannot be written: use a tag on its own topic.");
      topic = std::string(a);
      message = plainText(*v);
      // Subscribed before publishing, so that the broker sends the new value back for awaitValue
      // to see.
      if (Err e = in_->subscribeLocked(topic)) return e;
    }
    // This copy keeps the client alive once mu is released, even if Close or a reconnect drops
    // in_->client meanwhile.
    c = in_->client;
  }
  {
    std::lock_guard lk(in_->chmu);
    // Cleared before the publish, so that a set flag in awaitValue stands for a message that came
    // after this point.
    in_->changed = false;
  }
  // Neither mutex is held from here until the token completes, so reads go on and incoming
  // messages are stored meanwhile.
  auto tok = c->Publish(topic, message, 1, false);
  if (!tok->WaitFor(in_->T)) {
    // The session took the message and cannot take it back: sent or about to be, the
    // broker may pass it on though its PUBACK is late.
    std::lock_guard lk(in_->mu);
    return MarkSent(in_->fail(in_->mapError(core::DeadlineExceeded())));
  }
  if (Err e = tok->Error()) {
    std::lock_guard lk(in_->mu);
    Err m = in_->mapError(e);
    if (CodeOf(m) == kCodeUnknown)
      m = driverError(kCodeNotSupported,
                      fmt::format("The MQTT broker did not accept the write to {}. Check that this "
                                  "user may publish to that topic.",
                                  topic),
                      e);
    return in_->fail(m);
  }
  awaitValue(ctx, item, words);
  return {};
}

// The path is ignored: the result is one flat list, not a tree opened level by level.
Result<std::vector<BrowseNode>> itemDriver::Browse(const core::Context& ctx, std::string_view) {
  {
    std::lock_guard lk(in_->mu);
    if (Err e = in_->connectLocked(ctx)) return e;
    if (!in_->sparkplug) {
      if (Err e = in_->subscribeLocked("#")) return e;
    }
  }
  // mu is free during the wait, otherwise onMessage could not store anything. A true result means
  // that ctx ended first.
  if (ctx.WaitFor(kBrowseCollect)) return ctx.Err();
  std::vector<BrowseNode> out;
  std::lock_guard lk(in_->mu);
  if (in_->sparkplug) {
    out = in_->sparkplugNodes();
  } else {
    for (const auto& [topic, msg] : in_->payload) {
      // Tested per topic and not per node, so topicNodes may pass the limit; the excess is cut
      // after sorting.
      if (out.size() >= kMaxBrowseNodes) break;
      topicNodes(topic, msg, out);
    }
    // Stop taking in every topic of the broker once the list is built.
    if (in_->client && in_->subs.erase("#")) (void)in_->client->Unsubscribe("#")->WaitFor(in_->T);
  }
  std::sort(out.begin(), out.end(),
            [](const BrowseNode& a, const BrowseNode& b) { return a.Address < b.Address; });
  if (out.size() > kMaxBrowseNodes) out.resize(kMaxBrowseNodes);
  return out;
}

// --- Registration ------------------------------------------------------------------

const Protocol& Record() {
  static const Protocol p{
      "mqtt",
      "MQTT",
      "IoT gateways, brokers and LoRaWAN network servers, plain topics or Sparkplug B",
      false,
      "plant/line1/temp, plant/status#values.temp, or Sparkplug: group/node/device:metric",
      true};
  return p;
}

kel::Err Parse(std::string_view address) { return parse(address); }

Result<std::string> BrokerURL(std::string_view endpoint) {
  std::string_view e = core::TrimSpace(endpoint);
  auto sep = e.find("://");
  if (sep == std::string_view::npos || sep == 0) return errNoAddress();
  std::string scheme = lower(e.substr(0, sep));
  std::string_view rest = e.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts at the last '@', so one inside the user part goes as well. The login comes from the
  // username and password settings instead.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host, port;
  // A failed split is taken to mean that no port was given. The whole text is then the host, and
  // "[::1]" loses its brackets.
  if (!platform::netx::SplitHostPort(std::string(rest), &host, &port)) {
    host = std::string(rest);
    port.clear();
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  } else if (port.empty() || port.size() > 5 ||
             port.find_first_not_of("0123456789") != std::string::npos) {
    return errNoAddress();
  }
  if (host.empty() || host.find(' ') != std::string::npos) return errNoAddress();
  std::string kind;
  if (scheme == "mqtt" || scheme == "tcp") {
    kind = "tcp";
    if (port.empty()) port = "1883";
  } else if (scheme == "mqtts" || scheme == "ssl" || scheme == "tls") {
    kind = "ssl";
    if (port.empty()) port = "8883";
  } else {
    return Err::Newf("{}: use mqtt:// or mqtts://", core::Quote(endpoint));
  }
  // port is a default or one to five digits by now, so stoll cannot throw.
  return kind + "://" + platform::netx::JoinHostPort(host, std::stoll(port));
}

Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg, std::string caFile) {
  auto ep = cfg.Settings.find("endpoint");
  // Checked here so that a bad endpoint is reported as a setting error when the machine is made,
  // not at its first connection. connectLocked parses it again.
  if (auto u = BrokerURL(ep == cfg.Settings.end() ? "" : ep->second); !u)
    return driver::NewSettingError("endpoint", u.err().Text());
  auto in = std::make_shared<Inner>();
  in->cfg = cfg;
  auto sp = cfg.Settings.find("sparkplug");
  in->sparkplug = sp != cfg.Settings.end() && sp->second == "true";
  // Zero and negative time-outs become 2 s. T bounds a subscription or publish, and connecting
  // gets three times as long.
  in->T = cfg.Timeout > core::Duration::zero() ? cfg.Timeout : core::Duration(2s);
  in->caFile = std::move(caFile);
  // Possible only once the shared pointer exists. Left unset, the callbacks could not lock it and
  // every message would be dropped.
  in->weakSelf = in;
  return std::unique_ptr<driver::Driver>(std::make_unique<itemDriver>(std::move(in)));
}

// The factory keeps its own copy of caFile because it runs later, once per machine. The address
// check passed along is the one ReadItems and WriteItem apply.
kel::Err Register(Registry& registry, std::string caFile) {
  return registry.RegisterItems(
      Record(), [caFile](const MachineConfig& cfg) { return New(cfg, caFile); }, parse);
}

}  // namespace kel::driver::mqtt
