// The OPC UA server: the stack configured for the chosen security, the tag namespace,
// the refusing handlers and the history handler, and the change loop.
#include "internal/uaserver/server.hpp"

#include <boost/asio/ip/address.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "internal/platform/opcua/ns0.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/uaserver/history.hpp"
#include "internal/uaserver/tagspace.hpp"

namespace kel::uaserver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEncrypted = "encrypted", kNone = "none";
// Any client that can connect may present a new certificate, so the number of files kept for them
// is bounded.
constexpr size_t kMaxRejected = 100;
constexpr size_t kMaxTrustedFiles = 1000;
// 1 << 20 is 1,048,576 bytes, or 1 MiB. A file of exactly that size is still read.
constexpr uintmax_t kMaxCertFile = 1 << 20;

// The quiet logger: the stack's own diagnostics reach nobody.
class quietHandler final : public core::RecordHandler {
 public:
  bool Enabled(const core::Context&, core::Level) const override { return false; }
  void Handle(const core::Context&, const core::Record&) const override {}
  std::shared_ptr<const core::RecordHandler> WithAttrs(std::vector<core::Attr>) const override {
    return std::make_shared<quietHandler>();
  }
  std::shared_ptr<const core::RecordHandler> WithGroup(std::string) const override {
    return std::make_shared<quietHandler>();
  }
};

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

std::optional<std::string> readSmall(const fs::path& p) {
  std::error_code ec;
  // When the size cannot be found, file_size returns the largest possible number, so that case is
  // refused by the same comparison.
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > kMaxCertFile) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The client certificates an administrator trusted, checked at each OPN; an unknown one
// is kept for the administrator to move into the trusted folder.
class trustFolder {
 public:
  trustFolder(std::string dataDir, core::Logger log)
      : dir_(std::move(dataDir)), log_(std::move(log)) {}

  // Looks through the trusted folder on each call, so a certificate moved there counts at the
  // client's next attempt without a restart. When none matches, the certificate is stored among
  // the rejected ones, a warning is logged once, and the client is refused.
  uint32_t check(const platform::opcua::Certificate& c) {
    const std::string thumb = platform::opcua::HexThumbprint(c.Thumbprint);
    std::error_code ec;
    size_t n = 0;
    // A missing folder sets ec and gives an empty walk, which means that nobody is trusted.
    for (const auto& e : fs::directory_iterator(dir_ / "opcua-server-trusted", ec)) {
      if (++n > kMaxTrustedFiles) break;
      auto data = readSmall(e.path());
      if (!data) continue;
      std::string der = *data;
      // A trusted file may be PEM or DER. The thumbprint is taken over the DER bytes, so PEM has
      // to be unpacked first.
      if (auto pem = platform::opcua::FirstPemBlock(*data)) der = *pem;
      // The content decides, not the file name, so an administrator may rename the files.
      if (platform::opcua::SameBytes(platform::opcua::Sha1(der), c.Thumbprint))
        return platform::opcua::status::Good;
    }
    const fs::path rejected = dir_ / "opcua-server-rejected";
    fs::create_directories(rejected, ec);
    size_t held = 0;
    for (const auto& e : fs::directory_iterator(rejected, ec)) {
      (void)e;
      if (++held >= kMaxRejected) break;
    }
    // Named by thumbprint, so a client that keeps trying maps to the same file and does not fill
    // the folder.
    const fs::path file = rejected / (thumb + ".der");
    // With 100 files held, further certificates are not stored, but they are still warned about
    // and refused.
    if (held < kMaxRejected && !fs::exists(file, ec)) {
      std::ofstream out(file, std::ios::binary);
      out << c.Der;
    }
    std::lock_guard lk(mu_);
    // insert reports whether the thumbprint is new, so a client that reconnects again and again
    // logs one warning while this object lives.
    if (warned_.insert(thumb).second)
      log_.Warn("OPC UA client certificate not trusted",
                {{"thumbprint", thumb}, {"application", c.ApplicationUri}});
    return platform::opcua::status::BadSecurityChecksFailed;
  }

 private:
  fs::path dir_;
  core::Logger log_;
  std::mutex mu_;
  std::unordered_set<std::string> warned_;
};

Result<std::string> refuseWrite(std::string_view body) {
  platform::opcua::Reader r(body);
  // Reading the type also moves the reader on to the request, so this must come before Decode.
  if (platform::opcua::MessageType(r) != platform::opcua::id::WriteRequest)
    return platform::opcua::NewStatusError(platform::opcua::status::BadRequestTypeInvalid,
                                           "not a write request");
  platform::opcua::WriteRequest req;
  platform::opcua::Decode(r, req);
  // The reader keeps its error, so one check after the whole decode is enough.
  if (r.Err())
    return platform::opcua::NewStatusError(platform::opcua::status::BadDecodingError,
                                           "broken request");
  platform::opcua::WriteResponse resp;
  resp.Header = header(req.Header, platform::opcua::status::Good, std::chrono::system_clock::now());
  // The service call succeeds and each node gets its own refusal, because a client expects as many
  // results as it sent nodes.
  resp.Results.assign(req.NodesToWrite.size(), platform::opcua::status::BadNotWritable);
  return platform::opcua::EncodeMessage(resp);
}

}  // namespace

// --- ChangeQueue ----------------------------------------------------------------------

void ChangeQueue::Offer(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Example: the slot holds [a] and held_ has [b]. Offering [b, c] makes held_ [b, c]. Once [a] is
  // taken, the next offer, even an empty one, moves [b, c] into the slot.
  if (!held_.empty()) {
    std::unordered_set<std::string> have(held_.begin(), held_.end());
    for (std::string& id : ids)
      if (have.insert(id).second) held_.push_back(std::move(id));
  } else {
    held_ = std::move(ids);
  }
  // An empty list is not handed over, so the notifier is not woken for nothing.
  if (!slot_ && !held_.empty()) {
    slot_ = std::move(held_);
    // A moved-from vector has no guaranteed content, so it is cleared before it is used again.
    held_.clear();
    cv_.notify_one();
  }
}

std::optional<std::vector<std::string>> ChangeQueue::Take() {
  std::unique_lock lk(mu_);
  // The condition is tested under the lock, so a list or a Close that came before the wait is not
  // missed.
  cv_.wait(lk, [&] { return slot_ || closed_; });
  // A list already in the slot is still delivered after Close; only then does Take return none.
  if (!slot_) return std::nullopt;
  auto out = std::move(slot_);
  // Moving from an optional leaves it engaged. Without the reset the slot would look full, and
  // Offer would never hand over another list.
  slot_.reset();
  return out;
}

void ChangeQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// --- Server ---------------------------------------------------------------------------

std::unique_ptr<Server> Server::New(Config cfg, SnapshotFn cat, core::Logger log,
                                    std::shared_ptr<const Live> live, store::Q* db) {
  if (cfg.Host.empty()) cfg.Host = "127.0.0.1";
  if (cfg.Port == 0) cfg.Port = 4840;
  if (cfg.Security.empty()) cfg.Security = std::string(kEncrypted);
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = std::move(cfg);
  s->cat_ = std::move(cat);
  s->log_ = log.With({{"module", "uaserver"}});
  s->live_ = std::move(live);
  s->db_ = db;
  return s;
}

Server::~Server() { Close(); }

// Builds the stack in a fixed order: security, tag namespace, handlers, then listening. srv_ and
// state_ are set only after the stack has started, so a failed Start leaves no half-ready server
// behind.
kel::Err Server::Start(const core::Context& ctx) {
  platform::opcua::ServerConfig sc;
  sc.Host = cfg_.Host;
  sc.Port = int(cfg_.Port);
  sc.ApplicationName = "Kelvanor";
  sc.Manufacturer = "Tolvane";
  sc.ProductName = "Kelvanor";
  sc.Anonymous = true;
  sc.Log = core::Logger(std::make_shared<quietHandler>());
  const bool loopback = loopbackHost(cfg_.Host);
  if (cfg_.Security == kNone) {
    sc.Endpoints = {{nullptr, 1}};
    // On an outside address without security, the stack is told to admit only clients on the same
    // computer. The warning further down tells the operator so.
    sc.LoopbackOnly = !loopback;
  } else if (cfg_.Security == kEncrypted) {
    auto pair = certificate(cfg_.CertDir, cfg_.Host);
    if (!pair) return Err::Wrap(pair.err(), "OPC UA server certificate");
    sc.Certificate = pair->Der;
    sc.PrivateKey = pair->PrivateKey;
    sc.Endpoints = {
        {platform::opcua::PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
         3}};
    // Only a host reachable from the network needs the trusted folder. On loopback TrustClient
    // stays unset.
    if (!loopback) {
      // Shared because the callback outlives this function, and because a class with a mutex
      // cannot be copied into it.
      auto trust = std::make_shared<trustFolder>(cfg_.CertDir, log_);
      sc.TrustClient = [trust](const platform::opcua::Certificate& c) { return trust->check(c); };
    }
  } else {
    return Err::Newf("opcuaServer.security must be {} or {}", kEncrypted, kNone);
  }
  auto srv = platform::opcua::Server::New(std::move(sc));
  if (!srv) return srv.err();
  auto ns = std::make_shared<TagSpace>(cat_, live_);
  // The index is known only now. The history handler and Run need it to form the node ids of tags.
  ns_ = (*srv)->AddNamespace(ns);
  (*srv)->AddReference(platform::opcua::Numeric(platform::opcua::ns0::ObjectsFolder),
                       ns->RootReference());

  ctx_ = ctx;
  auto refuseChange = [](const platform::opcua::RequestInfo&,
                         std::string_view) -> Result<std::string> {
    return platform::opcua::NewStatusError(platform::opcua::status::BadUserAccessDenied,
                                           "the address space is fixed");
  };
  // The plain pointer stays valid when srv is moved into srv_ below: the owner changes, the object
  // does not. The handler that uses it belongs to that same object.
  platform::opcua::Server* stack = srv->get();
  auto hist = std::make_shared<HistoryDeps>();
  hist->sessionOf = [stack](const platform::opcua::NodeId& t) { return stack->SessionOf(t); };
  hist->snapshot = cat_;
  hist->db = db_;
  hist->ns = ns_;
  hist->log = log_;
  hist->parent = ctx;
  const std::pair<uint32_t, platform::opcua::ServiceHandler> handlers[] = {
      {platform::opcua::id::WriteRequest, [](const platform::opcua::RequestInfo&,
                                             std::string_view body) { return refuseWrite(body); }},
      {platform::opcua::id::AddNodesRequest, refuseChange},
      {platform::opcua::id::AddReferencesRequest, refuseChange},
      {platform::opcua::id::DeleteNodesRequest, refuseChange},
      {platform::opcua::id::DeleteReferencesRequest, refuseChange},
      {platform::opcua::id::HistoryUpdateRequest, refuseChange},
      {platform::opcua::id::HistoryReadRequest,
       [hist](const platform::opcua::RequestInfo&, std::string_view body) -> Result<std::string> {
         auto resp = historyRead(*hist, body);
         if (!resp) return resp.err();
         return platform::opcua::EncodeMessage(*resp);
       }},
  };
  // A handler the stack already has is kept. Handlers are set before Start, so no request arrives
  // while one is missing.
  for (const auto& [id, h] : handlers)
    if (!(*srv)->HasHandler(id)) (*srv)->SetHandler(id, h);
  if (kel::Err e = (*srv)->Start(ctx)) return e;
  srv_ = std::move(*srv);
  // Set after srv_, because Close acts only when it sees this flag.
  state_ = true;
  if (cfg_.Security == kNone && !loopback)
    log_.Warn(
        "OPC UA server with security none admits clients on this computer only; set "
        "opcuaServer.security to encrypted to serve the network",
        {{"endpoint", Endpoint()}});
  log_.Info("OPC UA server listening", {{"endpoint", Endpoint()}, {"security", cfg_.Security}});
  return {};
}

void Server::Close() {
  bool was = true;
  // The destructor, Run and a caller may all call Close. The exchange lets just one of them close
  // the stack, and before a successful Start it does nothing. srv_ is kept, so Endpoint still
  // works afterwards.
  if (state_.compare_exchange_strong(was, false) && srv_) srv_->Close();
}

std::string Server::Endpoint() const {
  std::string host = cfg_.Host;
  // An IPv6 address has colons of its own and needs brackets to set it apart from the port: ::1
  // becomes [::1]:4840.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  int64_t port = cfg_.Port;
  if (srv_ && srv_->Port()) port = srv_->Port();
  return "opc.tcp://" + host + ":" + std::to_string(port);
}

uaserver::Info Server::Info() const {
  uaserver::Info i;
  i.running = state_;
  i.endpoint = Endpoint();
  i.security = cfg_.Security;
  if (auto snap = cat_ ? cat_() : nullptr)
    for (const catalog::Machine& m : snap->Machines)
      i.tags += int64_t(snap->MachineTags(m.ID).size());
  return i;
}

// Compares the live values with those of the previous call, kept in seen_. That map has no lock,
// so calls must not overlap, nor run beside Run.
std::vector<std::string> Server::Changes() {
  std::vector<std::string> out;
  if (!live_) return out;
  const live::Snapshot snap = live_->Snapshot(live::Filter{});
  for (const live::Value& v : snap.Values) {
    if (v.TagID <= 0) continue;
    auto [it, fresh] = seen_.try_emplace(v.TagID);
    // The time is not compared. For one tag, 42 good is reported at first, the same again is not,
    // and 42 with another quality is.
    if (!fresh && it->second.q == v.Q && it->second.v == v.V) continue;
    it->second.v = v.V;
    it->second.q = v.Q;
    // Machine and tag joined by a dot form the tag's node id, such as Press.speed, which Run
    // passes to NotifyChanged.
    out.push_back(v.Machine + "." + v.Tag);
  }
  return out;
}

void Server::Run(const core::Context& ctx, const core::Clock& clock) {
  ChangeQueue queue;
  // Notifying has a thread of its own, so slow subscribers do not delay the next look at the live
  // values.
  std::thread notifier([this, &queue] {
    while (auto ids = queue.Take()) {
      if (beforeNotify) beforeNotify();
      // Without a started stack the lists are still taken and dropped, so the queue keeps moving.
      if (!srv_) continue;
      for (const std::string& id : *ids) srv_->NotifyChanged(platform::opcua::StringId(ns_, id));
    }
  });
  // Runs on every way out of Run, an exception included. The queue must be closed before the join,
  // since the notifier may be waiting in Take, and destroying a thread that was not joined would
  // end the process.
  struct closer {
    Server* s;
    ChangeQueue& q;
    std::thread& t;
    ~closer() {
      s->Close();
      q.Close();
      t.join();
    }
  } done{this, queue, notifier};
  while (!ctx.Done()) {
    // Offered also when empty: a list held back from a busy notifier goes out now.
    queue.Offer(Changes());
    // Sleep returns false when ctx ends during the wait, so the loop stops without another tick.
    if (!clock.Sleep(ctx, 500ms)) break;
  }
}

}  // namespace kel::uaserver
