// The raw value stream and the live snapshot for administrators. Per stream: the
// sender (the session's own thread), a reader of subscription messages, a keep-alive
// pinger and the session re-check; the stream's context is the only stop signal.
#include "internal/api/livestream.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/supervise.hpp"
#include "internal/live/json.hpp"
#include "internal/live/jsonread.hpp"
#include "internal/live/live.hpp"
#include "internal/live/subscriber.hpp"

namespace kel::api {

namespace {

// The tests compare the whole error message, so a change of this text has to be made there too.
constexpr std::string_view kSubscribeHelp =
    R"(Send {"subscribe":{"machines":["cnc_01"]}}, {"subscribe":{"lines":[3]}} or {"subscribe":{"tags":[12,13]}})";

// Only floats can hold NaN or an infinity; other kinds of value pass through untouched.
bool unwritable(const live::Value& v) { return v.V.IsFloat() && !std::isfinite(v.V.Float()); }

void sanitize(live::Value& v) {
  if (!unwritable(v)) return;
  v.V = decode::Value();
  v.Q = std::string(live::kBad);
}

// Decimal as strconv.ParseInt reads it: an optional sign, then digits only.
std::optional<int64_t> parseID(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand. A digit must follow
  // it, or "+-3" would be read as -3.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the whole text to be used refuses "3.0", where parsing stops at the dot. Empty text
  // and numbers beyond int64 fail through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// An empty object under "subscribe" is a filter that lets everything through, while null or a
// missing key is no subscription at all, so the caller keeps the filter it had.
std::optional<live::Filter> liveSubscription(std::string_view message, size_t maxMessage) {
  Result<boost::json::value> doc = core::ParseJSON(message, {64, maxMessage + 1});
  const boost::json::value* f = nullptr;
  if (doc && doc->is_object()) f = doc->as_object().if_contains("subscribe");
  if (!f || f->is_null()) return std::nullopt;
  Result<live::Filter> filter = live::FilterFromJSON(*f, "subscribe");
  if (!filter) return std::nullopt;
  return std::move(*filter);
}

// The value is copied only when it has to be changed, so the usual message is written without a
// copy and the caller's message stays as it was.
std::string liveMessageJSON(const live::Message& m) {
  std::string out;
  core::JsonWriter w(out);
  const live::Value* v = m.Value();
  if (v && unwritable(*v)) {
    live::Value copy = *v;
    sanitize(copy);
    (void)live::WriteJSON(w, live::Message(std::move(copy)));
  } else {
    (void)live::WriteJSON(w, m);
  }
  return out;
}

std::string liveSnapshotJSON(live::Snapshot snap) {
  for (live::Value& v : snap.Values) sanitize(v);
  std::string out;
  core::JsonWriter w(out);
  (void)live::WriteJSON(w, snap);
  return out;
}

Handler Hub::liveSnapshot() {
  return [this](Response& w, Request& r) {
    live::Filter f;
    // An empty parameter counts as absent, so "?machine=" does not filter. When both are given
    // they go into the same filter.
    if (std::string machine = r.Query("machine"); !machine.empty()) f.Machines = {machine};
    if (std::string line = r.Query("line"); !line.empty()) {
      std::optional<int64_t> id = parseID(line);
      if (!id) {
        validationError(w, "line", "line must be a line ID");
        return;
      }
      f.Lines = {*id};
    }
    if (!d_.cache) {
      writeJSON(w, 200, R"({"machines":[],"values":[]})");
      return;
    }
    writeJSON(w, 200, liveSnapshotJSON(d_.cache->Snapshot(f)));
  };
}

Handler Hub::liveWS() {
  return [this](Response& w, Request& r) {
    // The refusals come before the upgrade, so the client gets them as ordinary HTTP error
    // answers.
    if (!d_.cache) {
      writeError(w, "UNAVAILABLE", "Live values are not available");
      return;
    }
    if (!sameOrigin(r)) {
      writeError(w, "FORBIDDEN", "The request's origin does not match its host");
      return;
    }
    WebSocketOptions opts;
    opts.readLimit = d_.opts.maxMessage;
    // The user, the session and the base context are captured by value, so the stream has its own
    // copies and does not refer back to the request.
    kel::Err err = w.AcceptWebSocket(
        r, opts, [this, base = r.ctx, u = currentUser(r), s = currentSession(r)](WebSocket& ws) {
          serveLive(ws, base, u, s);
        });
    if (err) {
      w.Header().Set("Upgrade", "websocket");
      writeError(w, "UPGRADE_REQUIRED", "This address takes WebSocket connections only");
    }
  };
}

// Runs until the context ends or a check fails. Each good answer replaces the known session and
// user, so the next check compares with the latest state, while u stays the user the stream was
// opened with.
void Hub::liveRecheck(const core::Context& ctx, const core::CancelFunc& cancel, const Session& s,
                      const User& u) {
  if (!d_.server) return;
  Session known = s;
  User knownUser = u;
  // An end or change heard before the stream was registered is checked at once.
  core::Duration wait = d_.server->heardOfSince(s) ? core::Duration::zero() : d_.opts.recheckEvery;
  while (clock_->Sleep(ctx, wait)) {
    wait = d_.opts.recheckEvery;
    // Unlike the live channel, only an answer of the database keeps the stream.
    Server::Recheck rc =
        d_.server->recheckSession(ctx, known, knownUser, u, "/ws/live", d_.opts.recheckRetry);
    // An answer that is not confirmed ends the stream just as a refusal does, so an unreachable
    // database closes it.
    if (!rc.confirmed || !rc.code.empty()) return cancel();
    known = std::move(rc.session);
    knownUser = std::move(rc.user);
  }
}

void Hub::serveLive(WebSocket& ws, const core::Context& base, const User& u, const Session& s) {
  // Nothing is set up yet at this point, so returning is enough; after a successful enter() the
  // matching leave() is left to Cleanup.
  if (!enter()) return;
  auto [ctx, cancel] = core::WithCancel(base);
  std::function<void()> remove = addOther(s.ID, u.ID, cancel);
  std::unique_ptr<live::Subscriber> sub = d_.cache->Subscribe();
  std::vector<std::thread> threads;
  // Declared after everything it refers to, so it is destroyed first, while the context, the
  // subscriber and the threads still exist. The threads capture these locals by reference, which
  // is why it has to join them before the function returns.
  struct Cleanup {
    Hub* h;
    WebSocket& ws;
    std::unique_ptr<live::Subscriber>& sub;
    std::function<void()>& remove;
    core::CancelFunc& cancel;
    std::vector<std::thread>& threads;
    ~Cleanup() {
      sub->Close();
      remove();
      // The cancel wakes the threads that sleep on the context and the drop ends the reader's
      // blocking read. Both must come before the joins, or the joins could wait forever.
      cancel();
      ws.Drop();  // nothing more happens when the socket is closed already
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
      h->leave();
    }
  } cleanup{this, ws, sub, remove, cancel, threads};

  const core::Duration writeTimeout = d_.opts.writeTimeout;
  threads.emplace_back(
      [&] { core::Recover(log_, "live recheck", [&] { liveRecheck(ctx, cancel, s, u); }); });
  // The reader waits without a context: a cancelled context would drop the socket
  // before the sender's closing handshake; the drop at the end stops it.
  threads.emplace_back([&] {
    core::Recover(log_, "live reader", [&] {
      for (;;) {
        Result<WsMessage> m = ws.Read(core::Context::Background(), core::Duration::zero());
        if (!m) return;
        // A valid message replaces the filter; anything else gets the help text and leaves the
        // filter alone.
        if (auto filter = liveSubscription(m->data, d_.opts.maxMessage)) {
          sub->SetFilter(*filter);
          continue;
        }
        std::string msg;
        core::JsonWriter j(msg);
        j.BeginObject().Field("type", "error").Field("message", kSubscribeHelp).EndObject();
        (void)ws.WriteText(msg, writeTimeout);
      }
    });
    // When the client goes away the read fails and the loop ends; cancelling here wakes the
    // sender, which would otherwise go on waiting for values.
    cancel();
  });
  threads.emplace_back([&] {
    core::Recover(log_, "live ping", [&] {
      while (clock_->Sleep(ctx, d_.opts.pingEvery)) {
        // A ping that returns an error ends the stream through the same cancel.
        if (ws.Ping(d_.opts.pongWait)) return cancel();
      }
    });
  });

  for (;;) {
    // Waiting on the context brings every cancel, from the re-check, the pinger, the reader or the
    // hub, to this one place, where the closing handshake is sent with code 1000 and no reason.
    Result<std::vector<live::Message>> batch = sub->Next(ctx);
    if (!batch) {
      (void)ws.Close(1000, "");
      return;
    }
    for (const live::Message& m : *batch)
      if (ws.WriteText(liveMessageJSON(m), writeTimeout)) return;
  }
}

}  // namespace kel::api
