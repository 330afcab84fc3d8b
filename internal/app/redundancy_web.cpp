// What the pair's listener serves: the partner's heartbeats, the signed peer API, the
// open identity answer, and whatever is mounted (the application while Active, else
// the Standby page).
#include <fmt/format.h>

#include "internal/app/redundancy.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/json.hpp"
#include "internal/web/web.hpp"

namespace kel::app {

namespace {

// Sends each request that reaches this server of the pair to one of four places: heartbeats go to
// the node, peer paths are authorized and then dispatched, the identity path is answered openly,
// and the rest goes to the mounted handler or the Standby page. mount swaps the handler and moves
// the old one to retired_, where waitMounted can wait for its running requests. mountMu_ guards
// current_, retired_ and starting_; the role is asked of node_ whenever an answer depends on it.
constexpr std::string_view kPeerPrefix = "/peer/v1/";
constexpr std::string_view kWhoamiPath = "/api/v1/redundancy/whoami";

void plain(api::Response& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not expanded again: "aa" with "a" replaced by "aa" gives "aaaa" and ends. The searched text must
// not be empty, as an empty one matches at every position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// The script asks this server for its role first and reloads once it is Active, so the mounted
// application can answer the same address. Otherwise it asks the partner and moves there with path
// and query kept. A failed request is swallowed and the check runs again after 2 seconds.
constexpr std::string_view kStandbyPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tolvane – Standby server</title>
<style>
body{margin:0;background:#f2f3f5;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#222}
.card{max-width:460px;margin:12vh auto;background:#fff;border:1px solid #d5d8dc;border-radius:8px;padding:28px 32px}
h1{font-size:20px;margin:0 0 12px}
p{line-height:1.45}
#state{color:#666}
a.btn{display:inline-block;margin-top:8px;padding:8px 14px;border-radius:6px;background:#1f6feb;color:#fff;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<h1>Standby server {{name}}</h1>
<p>This server is the Standby of a redundant pair. It takes over by itself if the Active server fails.</p>
<p id="state">Looking for the Active server…</p>
<a class="btn" id="active" href="{{partner}}">Open the Active server</a>
</div>
<script>
(function(){
  var partner = document.getElementById("active").getAttribute("href").replace(/\/$/, "");
  function who(base){
    return fetch(base + "/api/v1/redundancy/whoami", {cache: "no-store"}).then(function(r){ return r.json(); });
  }
  function check(){
    who("").then(function(me){
      if (me && me.role === "active") { location.reload(); return; }
      return who(partner).then(function(p){
        if (p && p.role === "active") location.href = partner + location.pathname + location.search;
      });
    }).catch(function(){}).then(function(){ setTimeout(check, 2000); });
  }
  check();
})();
</script>
</body>
</html>
)";

}  // namespace

// --- Mounting -------------------------------------------------------------------

struct pair::mounted {
  api::Handler h;  // empty: the Standby page
  // Guards running. mount takes it while holding mountMu_, so code that holds it must not then ask
  // for mountMu_.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// An empty handler unmounts the work and brings back the Standby page. Retired entries with no
// running request are dropped here, so the list does not grow with each change of role. Mounting
// anything, even an empty handler, also ends the starting state.
void pair::mount(api::Handler h) {
  auto m = std::make_shared<mounted>();
  m->h = std::move(h);
  std::lock_guard lk(mountMu_);
  std::erase_if(retired_, [](const std::shared_ptr<mounted>& old) {
    std::lock_guard ol(old->mu);
    return old->running == 0;
  });
  if (current_ && current_->h) retired_.push_back(current_);
  current_ = std::move(m);
  starting_ = false;
}

// Holds until the next mount; standbyPage uses it to choose between the two 503 answers.
void pair::runStarting() {
  std::lock_guard lk(mountMu_);
  starting_ = true;
}

void pair::waitMounted(const core::Context& ctx) {
  std::vector<std::shared_ptr<mounted>> old;
  {
    std::lock_guard lk(mountMu_);
    // Taking the list out lets the wait below run without mountMu_, so new requests and mounts are
    // not held up by a slow old request.
    old.swap(retired_);
  }
  for (const auto& m : old) {
    // The end of ctx does not signal cv, so the wait wakes every 50 ms to look at it. When ctx
    // ends first, this returns with requests still running.
    std::unique_lock lk(m->mu);
    while (m->running > 0 && !ctx.Done()) m->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void pair::ServeHTTP(api::Response& w, api::Request& r) {
  if (r.path == redundancy::kHeartbeatPath) return node_->Beat(w, r);
  if (r.path.starts_with(kPeerPrefix)) return peer(w, r);
  if (r.path == kWhoamiPath) return whoami(w);
  // The shared pointer keeps the handler alive for this request even if mount replaces it
  // meanwhile.
  std::shared_ptr<mounted> m;
  bool starting = false;
  {
    std::lock_guard lk(mountMu_);
    m = current_;
    starting = starting_;
  }
  if (!m || !m->h) return standbyPage(w, r, starting);
  {
    std::lock_guard lk(m->mu);
    ++m->running;
  }
  m->h(w, r);
  std::lock_guard lk(m->mu);
  if (--m->running == 0) m->cv.notify_all();
}

void pair::whoami(api::Response& w) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject()
      .Field("server", rc_.ServerName)
      .Field("role", node_->Role())
      .Field("partnerUrl", rc_.PartnerURLs.empty() ? std::string() : rc_.PartnerURLs.front());
  // The partner object is left out while the node has no partner status, so readers must expect it
  // to be missing.
  if (std::optional<redundancy::Status> p = node_->Partner()) {
    j.Key("partner").BeginObject().Field("server", p->Server).Field("role", p->Role).EndObject();
  }
  j.EndObject();
  // The Standby page of one server reads this answer from the other, which is a different origin
  // to the browser; without this header its script could not see the partner's role.
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out);
}

void pair::standbyPage(api::Response& w, const api::Request& r, bool runStarting) {
  // API and socket clients get a JSON error with 503 and a retry hint, as they could not use the
  // HTML page that other paths receive.
  if (r.path.starts_with("/api/") || r.path.starts_with("/ws/")) {
    // Active with a run starting and nothing mounted yet: the work is still starting after
    // a takeover, and a client that follows the pair should wait here rather than look
    // elsewhere. A server handing over has unmounted its work and is the Standby to be.
    const bool starting = runStarting && node_->Role() == redundancy::kActive;
    std::string out;
    core::JsonWriter j(out);
    j.BeginObject()
        .Key("error")
        .BeginObject()
        .Field("code", starting ? "SERVICE_STARTING" : "STANDBY")
        .Field("message",
               starting
                   ? "Server " + rc_.ServerName +
                         " is taking over as the Active server. Try again in a moment."
                   : "This is the Standby server " + rc_.ServerName + ". Use the Active server.")
        .EndObject()
        .EndObject();
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Retry-After", "2");
    w.WriteHeader(503);
    w.Write(out);
    return;
  }
  std::string page =
      replaceAll(std::string(kStandbyPage), "{{name}}", web::HTMLEscape(rc_.ServerName));
  page = replaceAll(std::move(page), "{{partner}}",
                    web::HTMLEscape(rc_.PartnerURLs.empty() ? "" : rc_.PartnerURLs.front()));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(page);
}

// Authorize comes before any dispatch, and the body it returns is the one handed on to takeover.
// Refusals are sent as plain text, while successful answers built here go through the node's
// Reply.
void pair::peer(api::Response& w, api::Request& r) {
  Result<std::string> body = node_->Authorize(r);
  if (!body) {
    log_.Warn("partner request refused", {{"path", r.path}, {"err", body.err()}});
    return plain(w, 403, "forbidden");
  }
  // Leaves the part after the prefix: "/peer/v1/files" gives "files". ServeHTTP has already
  // checked the prefix, so the cut stays within the path.
  const std::string_view rest = std::string_view(r.path).substr(kPeerPrefix.size());
  if (rest == "files") {
    if (node_->Role() != redundancy::kActive) return plain(w, 409, "not active");
    return node_->Reply(w, r, EncodeFileList(files_->manifest()));
  }
  if (rest == "file") return files_->serveFile(w, r, node_->Role() == redundancy::kActive);
  if (rest == "pairing") return pairing(w, r);
  if (rest == "takeover") return takeover(w, r, *body);
  if (rest == "switchover") {
    if (Err e = Switchover(r.ctx)) return plain(w, 409, e.Text());
    return node_->Reply(w, r, R"({"ok":true})");
  }
  plain(w, 404, "404 page not found");
}

// Hands the partner the settings and credentials it needs to join. Only the Active server answers,
// and only once a pair certificate exists; either refusal is a 409.
void pair::pairing(api::Response& w, const api::Request& r) {
  if (node_->Role() != redundancy::kActive) return plain(w, 409, "pair with the Active server");
  Result<std::string> cert = d_.cl->PairCert();
  if (!cert) return plain(w, 409, "no pair certificate: run setup-primary first");
  const config::Config& c = d_.cfg;
  std::string bundle;
  core::JsonWriter(bundle)
      .BeginObject()
      .Field("site", c.Site)
      .Field("databaseUrl", c.Database.URL)
      .Field("jwtSecret", c.Auth.JWTSecret)
      .Field("mqttUsername", c.MQTT.Username)
      .Field("mqttPassword", c.MQTT.Password)
      .Field("superPass", d_.cl->SuperPass())
      .Field("replPass", rc_.ReplicationPassword)
      .Field("pairCert", core::Base64Encode(*cert))
      .Field("version", d_.version)
      .EndObject();
  // The bundle holds passwords and keys, so only its sealed form goes into the reply. Base64 makes
  // the sealed bytes, like the certificate inside, fit a JSON string.
  Result<std::string> sealed = redundancy::Seal(rc_.Secret, bundle);
  if (!sealed) return plain(w, 500, "seal");
  std::string out;
  core::JsonWriter(out).BeginObject().Field("sealed", core::Base64Encode(*sealed)).EndObject();
  node_->Reply(w, r, out);
  event("pairing", "A Standby server collected the pairing data.", "info", false);
}

}  // namespace kel::app
