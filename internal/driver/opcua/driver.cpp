// The OPC UA driver: connection, reads, writes and browsing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "internal/core/gofmt.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/platform/opcua/client.hpp"
#include "internal/platform/opcua/secpolicy.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::driver::opcua {

using namespace std::chrono_literals;

namespace {

// Carries item reads, writes and browsing over one OPC UA session, and converts between variants
// and register words. dialLocked builds the session from what options chooses: endpoint,
// certificate check and user identity. When subscribing is on, watch keeps a subscription for the
// nodes being read, a receiver thread stores changes in latest_, and ReadItems asks the server
// only for what is absent there. mu_ guards the session, the subscription and latest_, and is held
// across network calls, so those calls need time limits. kReadSlice is the largest number of nodes
// ReadItems puts in one request.
constexpr size_t kReadSlice = 500;
// Browse does not page on: a folder with more references than this shows only the first batch.
constexpr uint32_t kMaxBrowseReferences = 1000;
constexpr uint32_t kTimestampsSource = 0, kTimestampsNeither = 3;

std::string setting(const MachineConfig& cfg, const std::string& key) {
  auto it = cfg.Settings.find(key);
  return it == cfg.Settings.end() ? std::string() : it->second;
}

// An unknown mode gives an empty name, which matches no setting, because options turns an empty
// mode into "None" first.
std::string_view modeName(uint32_t mode) {
  switch (mode) {
    case 1:
      return "None";
    case 2:
      return "Sign";
    case 3:
      return "SignAndEncrypt";
    default:
      return "";
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal does not know where b ends.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

// Lets a thumbprint be pasted in the usual notations: "ab:cd 01" becomes "ABCD01".
std::string normalThumbprint(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != ':' && c != '\t') out.push_back(char(std::toupper(uint8_t(c))));
  return out;
}

std::string day(int64_t unixSeconds) {
  // The day is in UTC. tm_year counts from 1900 and tm_mon from 0, so 0 seconds gives 1970-01-01.
  const time_t t = time_t(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

kel::Err notSupported(std::string msg) {
  return NewError(std::string(kCodeNotSupported), std::move(msg));
}

// The server's certificate must be the one the operator trusted, and valid now.
kel::Err checkServerCertificate(const std::string& der, const std::string& pinned) {
  auto c = ua::ParseCertificate(der);
  if (!c) return Err::Wrap(c.err(), "opcua: the server's certificate");
  const std::string thumb = ua::HexThumbprint(c->Thumbprint);
  const int64_t now = int64_t(time(nullptr));
  // Tested before the thumbprint, so an expired certificate is refused even if the operator
  // trusted it.
  if (now < c->NotBefore || now > c->NotAfter)
    return notSupported(fmt::format("The server's certificate is not valid now (valid {} to {}).",
                                    day(c->NotBefore), day(c->NotAfter)));
  const std::string want = normalThumbprint(pinned);
  // Nothing is pinned yet. The message carries the thumbprint, so the operator can compare it and
  // then enter it.
  if (want.empty())
    return notSupported(fmt::format(
        "The server's certificate is not trusted yet (thumbprint {}, valid until {}). Check it, "
        "then trust it in the machine's OPC UA settings.",
        thumb, day(c->NotAfter)));
  // A separate sentence from the one above, so that a replaced certificate is not taken for a
  // first contact.
  if (want != thumb)
    return notSupported(fmt::format(
        "The server's certificate changed (thumbprint {}). Check it, then trust it again in the "
        "machine's OPC UA settings.",
        thumb));
  return {};
}

// --- Values ---------------------------------------------------------------------------

Result<decode::Value> plainOf(const Item& item, const ua::Variant& v) {
  using VT = ua::VariantType;
  const ua::Scalar& s = v.Value();
  // With arrays turned away here, each std::get below meets the single value that v.Type promises.
  if (v.IsArray)
    return Err::Newf("values of type {} are not supported",
                     "[]" + std::string(ua::TypeName(v.Type)));
  switch (v.Type) {
    case VT::Boolean:
      // Only a BOOL item gets a real Boolean; for the other types it becomes 1 or 0, so that a
      // numeric item can hold it.
      if (item.DataType.Name() == "BOOL") return decode::Value(std::get<bool>(s));
      return decode::Value(int64_t(std::get<bool>(s) ? 1 : 0));
    case VT::SByte:
      return decode::Value(int64_t(std::get<int8_t>(s)));
    case VT::Int16:
      return decode::Value(int64_t(std::get<int16_t>(s)));
    case VT::Int32:
      return decode::Value(int64_t(std::get<int32_t>(s)));
    case VT::Byte:
      return decode::Value(int64_t(std::get<uint8_t>(s)));
    case VT::UInt16:
      return decode::Value(int64_t(std::get<uint16_t>(s)));
    case VT::UInt32:
      return decode::Value(int64_t(std::get<uint32_t>(s)));
    case VT::Int64:
      return decode::Value(std::get<int64_t>(s));
    case VT::UInt64:
      // Kept unsigned, since values from 2^63 up do not fit the int64 used for the smaller
      // integers.
      return decode::Value(std::get<uint64_t>(s));
    case VT::Float:
      return decode::Value(double(std::get<float>(s)));
    case VT::Double:
      return decode::Value(std::get<double>(s));
    case VT::String:
    case VT::ByteString:
      return decode::Value(std::get<std::string>(s));
    case VT::DateTime:
      // Ticks become Unix milliseconds; variantOf makes the opposite step when writing.
      return decode::Value(ua::UnixMsOfTicks(std::get<int64_t>(s)));
    case VT::LocalizedText:
      return decode::Value(std::get<ua::LocalizedText>(s).Text);
    default:
      return Err::Newf("values of type {} are not supported", ua::TypeName(v.Type));
  }
}

}  // namespace

// Refuses missing and non-finite values, then bends the value to the item's type before ToWords
// packs it. Only BOOL and STRING need that step here; other types go to ToWords as they are.
Result<std::vector<uint16_t>> toWords(const Item& item, const ua::DataValue& dv) {
  if (!dv.HasValue || dv.Value.IsNull()) return Err::New("the node has no value");
  auto p = plainOf(item, dv.Value);
  if (!p) return p.err();
  decode::Value v = std::move(*p);
  if (v.IsFloat() && !std::isfinite(v.Float())) return Err::New("not a valid number");
  const std::string& type = item.DataType.Name();
  if (type == "BOOL") {
    // Any number other than zero is true, so 0.5 reads as on. A string is left alone for ToWords
    // to judge.
    if (v.IsInt())
      v = decode::Value(v.Int() != 0);
    else if (v.IsUint())
      v = decode::Value(v.Uint() != 0);
    else if (v.IsFloat())
      v = decode::Value(v.Float() != 0);
  } else if (type == "STRING") {
    // A Boolean read into a STRING tag gives "1" or "0".
    std::string t = v.IsString() ? v.String()
                    : v.IsBool() ? (v.Bool() ? "1" : "0")
                                 : decode::TextOf(v);
    // The length counts bytes, and zero or less means no limit.
    if (item.StringLength > 0 && t.size() > size_t(item.StringLength))
      t.resize(size_t(item.StringLength));
    v = decode::Value(std::move(t));
  }
  return ToWords(item, v);
}

// The item's data type alone picks the variant type; the node is not asked for its own, so the
// item must be configured with the type the server expects.
Result<ua::Variant> variantOf(const Item& item, const decode::Value& v) {
  using VT = ua::VariantType;
  auto asInt = [&]() -> Result<int64_t> {
    if (v.IsInt()) return v.Int();
    if (v.IsUint()) return int64_t(v.Uint());
    // 2.5 is written as 3 and -2.5 as -3.
    if (v.IsFloat()) return int64_t(std::round(v.Float()));  // halves away from zero
    return Err::New("not a number: " + decode::TextOf(v));
  };
  const std::string type = item.DataType.Name();
  if (type == "BOOL") {
    // Only a real Boolean is accepted; 1 or 0 as a number is not converted.
    if (!v.IsBool()) return Err::New("not a number: " + decode::TextOf(v));
    return ua::Variant::Of(VT::Boolean, v.Bool());
  }
  if (type == "STRING") return ua::Variant::Of(VT::String, decode::TextOf(v));
  if (type == "FLOAT32" || type == "FLOAT64") {
    double d = 0;
    if (v.IsFloat())
      d = v.Float();
    else if (v.IsInt())
      d = double(v.Int());
    else if (v.IsUint())
      d = double(v.Uint());
    else
      return Err::New("not a number: " + decode::TextOf(v));
    if (type == "FLOAT32") return ua::Variant::Of(VT::Float, float(d));
    return ua::Variant::Of(VT::Double, d);
  }
  static const std::map<std::string, VT> ints = {{"INT16", VT::Int16},      {"INT32", VT::Int32},
                                                 {"INT64", VT::Int64},      {"UINT16", VT::UInt16},
                                                 {"UINT32", VT::UInt32},    {"UINT64", VT::UInt64},
                                                 {"DATETIME", VT::DateTime}};
  auto it = ints.find(type);
  if (it == ints.end()) return Err::Newf("data type {} cannot be written over OPC UA", type);
  // Holds the 64-bit pattern of signed and unsigned values alike: -1 is stored as 2^64 - 1, and
  // the cast to int16_t below gives -1 again.
  uint64_t u = 0;
  if (v.IsUint()) {
    u = v.Uint();
  } else {
    auto i = asInt();
    if (!i) return i.err();
    u = uint64_t(*i);
  }
  switch (it->second) {
    case VT::Int16:
      return ua::Variant::Of(VT::Int16, int16_t(u));
    case VT::Int32:
      return ua::Variant::Of(VT::Int32, int32_t(u));
    case VT::Int64:
      return ua::Variant::Of(VT::Int64, int64_t(u));
    case VT::UInt16:
      return ua::Variant::Of(VT::UInt16, uint16_t(u));
    case VT::UInt32:
      return ua::Variant::Of(VT::UInt32, uint32_t(u));
    case VT::UInt64:
      return ua::Variant::Of(VT::UInt64, u);
    default:
      // Only DATETIME is left here, given as Unix milliseconds.
      return ua::Variant::Of(VT::DateTime, ua::TicksOfUnixMs(int64_t(u)));
  }
}

// --- Driver ---------------------------------------------------------------------------

Driver::Driver(MachineConfig cfg, std::shared_ptr<CertStore> certs, const core::Clock& clock)
    : ItemFrame(driver::ItemProtocolOf(kProtocol), std::move(cfg), clock),
      certs_(std::move(certs)),
      dial_(platform::netx::DialTCP) {
  // options uses certs_ without a null check, so a store must exist even when the caller passes
  // none.
  if (!certs_) certs_ = std::make_shared<CertStore>(std::string());
}

// The threads are moved out under the lock but joined after it is released. receive takes mu_ for
// each notification, so joining while holding it could wait forever.
Driver::~Driver() {
  std::vector<Receiver> receivers;
  {
    std::lock_guard lk(mu_);
    if (session_) (void)closeLocked();
    receivers = std::move(receivers_);
  }
  for (Receiver& r : receivers) r.t.join();
}

bool Driver::SubscribedForTest() {
  std::lock_guard lk(mu_);
  return sub_ != nullptr;
}

size_t Driver::LatestForTest() {
  std::lock_guard lk(mu_);
  return latest_.size();
}

bool Driver::AwaitLatestForTest(size_t n, core::Duration limit) {
  std::unique_lock lk(mu_);
  // The wait releases mu_, which lets receive store values meanwhile. The count is of distinct
  // nodes, not of changes.
  return latestCv_.wait_for(lk, limit, [&] { return latest_.size() >= n; });
}

// Makes the subscription match nodeIds; the caller holds mu_ and has a session. An unchanged set
// returns early, any other replaces the whole subscription and empties latest_.
void Driver::watch(const core::Context& ctx, const std::vector<ua::NodeId>& nodeIds) {
  std::vector<std::string> texts;
  texts.reserve(nodeIds.size());
  for (const auto& id : nodeIds) texts.push_back(id.ToString());
  // A copy is sorted, because texts must stay in step with nodeIds for the handles below. Sorting
  // makes the key independent of order: b, a and a, b both give "a\nb" and keep the subscription.
  std::vector<std::string> sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  std::string key;
  for (size_t i = 0; i < sorted.size(); ++i) key += (i ? "\n" : "") + sorted[i];
  if (sub_ && subNodes_ == key) return;
  stopWatching();
  if (nodeIds.empty()) return;
  auto sub = ua::Subscription::Create(ctx, *session_, ua::SubscriptionParams{});
  if (!sub) {
    // From here on reads are plain requests, until dialLocked takes the setting again for a new
    // session.
    subscribe_ = false;
    return;
  }
  std::vector<ua::MonitoredItemCreateRequest> items;
  items.reserve(nodeIds.size());
  std::map<uint32_t, std::string> handles;
  for (size_t i = 0; i < nodeIds.size(); ++i) {
    ua::MonitoredItemCreateRequest m;
    m.ItemToMonitor.NodeId = nodeIds[i];
    m.MonitoringMode = 2;
    // Node i gets handle i + 1, and handles remembers its text under that number, which is how
    // receive finds the node a change belongs to.
    m.RequestedParameters.ClientHandle = uint32_t(i + 1);
    m.RequestedParameters.SamplingInterval = 0;
    m.RequestedParameters.QueueSize = 10;
    // If more than ten changes pile up, the oldest are dropped, so the latest value is kept.
    m.RequestedParameters.DiscardOldest = true;
    items.push_back(std::move(m));
    handles[uint32_t(i + 1)] = texts[i];
  }
  auto created = (*sub)->Monitor(ctx, std::move(items));
  if (!created) {
    (*sub)->Cancel(core::Context::Background());
    subscribe_ = false;
    return;
  }
  // All state is in place before Start. The receiver also needs mu_, so it cannot look at handles_
  // until the caller lets go.
  sub_ = *sub;
  subNodes_ = std::move(key);
  handles_ = std::move(handles);
  latest_.clear();
  sub_->Start();
  // An ended task no longer takes mu_, so joining it here cannot wait on us.
  std::erase_if(receivers_, [](Receiver& r) {
    if (!r.ended->load()) return false;
    r.t.join();
    return true;
  });
  // Set once receive has returned, so a later watch can tell finished threads from waiting ones.
  // It is shared because the thread and the list entry both need it, whichever lasts longer.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  receivers_.push_back({std::thread([this, s = sub_, ended] {
                          receive(s);
                          ended->store(true);
                        }),
                        ended});
}

// Runs on its own thread, one for each subscription, and ends when the queue has no more to give
// or another subscription has taken over.
void Driver::receive(std::shared_ptr<ua::Subscription> sub) {
  const std::shared_ptr<ua::NotificationQueue> q = sub->Queue();
  for (;;) {
    std::optional<ua::Notification> n = q->Pop();
    if (!n) return;
    std::lock_guard lk(mu_);
    // Late changes of a replaced subscription must be dropped: the same handle may now stand for
    // another node.
    if (sub_ != sub) return;
    if (n->Error) {
      // After an error the stored values may be out of date. Emptying latest_ makes the next read
      // ask the server.
      latest_.clear();
      continue;
    }
    notifications_ += n->Items.size();
    for (auto& item : n->Items) {
      auto h = handles_.find(item.ClientHandle);
      if (h != handles_.end()) latest_[h->second] = std::move(item.Value);
    }
    latestCv_.notify_all();
  }
}

// The caller holds mu_, so the cancel gets one second at most. It uses a fresh context, so that a
// caller's expired one does not stop it, and the local state is cleared whatever the server
// answers.
void Driver::stopWatching() {
  if (sub_) {
    auto [cctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
    sub_->Cancel(cctx);
    cancel();
  }
  sub_.reset();
  subNodes_.clear();
  handles_.clear();
  latest_.clear();
}

// Asks the server for its endpoints, picks one, checks its certificate and then settles the user
// identity. Nothing is stored in the driver, so a failure here leaves it unchanged.
Result<Driver::Options> Driver::options(const core::Context& ctx) {
  const MachineConfig& cfg = Config();
  std::string policy = setting(cfg, "securityPolicy");
  std::string mode = setting(cfg, "securityMode");
  if (policy.empty()) policy = "None";
  if (mode.empty()) mode = "None";
  const std::string endpoint = setting(cfg, "endpoint");
  const std::string user = setting(cfg, "username");
  Options o;
  o.session.EndpointUrl = endpoint;
  o.session.RequestTimeout = Timeout();
  o.session.SessionTimeoutMs = 600000;
  o.channel.EndpointUrl = endpoint;
  o.channel.RequestedLifetimeMs = lifetimeMs_;
  // The client certificate is loaded or made only when security is asked for; None / None works
  // without one.
  if (!(policy == "None" && mode == "None")) {
    auto pair = certs_->Client();
    if (!pair) return pair.err();
    o.channel.ClientCertificate = pair->Der;
    o.channel.ClientKey = pair->PrivateKey;
  }
  auto eps = ua::GetEndpoints(ctx, endpoint, Timeout(), dial_);
  if (!eps) return eps.err();
  const ua::EndpointDescription* chosen = nullptr;
  for (const auto& e : *eps) {
    const std::string& uri = e.SecurityPolicyUri;
    const auto hash = uri.rfind('#');
    // The policy is the part of the URI after '#', such as "Basic256Sha256", and must match
    // exactly, while the mode ignores case. The first endpoint that fits both wins.
    if (hash == std::string::npos || uri.substr(hash + 1) != policy) continue;
    if (!equalFold(modeName(e.SecurityMode), mode)) continue;
    chosen = &e;
    break;
  }
  if (!chosen)
    return notSupported(fmt::format(
        "The server does not offer security {} / {}. Choose another security policy or mode.",
        policy, mode));
  const ua::Policy* p = ua::PolicyByUri(chosen->SecurityPolicyUri);
  // The server offers the policy but this client does not know it. The operator's remedy is the
  // same, so the sentence is too.
  if (!p)
    return notSupported(fmt::format(
        "The server does not offer security {} / {}. Choose another security policy or mode.",
        policy, mode));
  o.channel.SecurityPolicy = p;
  o.channel.Mode = chosen->SecurityMode;
  o.channel.ServerCertificate = chosen->ServerCertificate;
  // Done before dialLocked opens the channel, so an expired, new or changed certificate stops the
  // connection before a session or a password is sent.
  if (!p->None) {
    if (kel::Err e =
            checkServerCertificate(chosen->ServerCertificate, setting(cfg, "serverThumbprint")))
      return e;
  }
  // The user identity of the endpoint's first matching token policy.
  const uint32_t wantType = user.empty() ? 0 : 1;
  const ua::UserTokenPolicy* token = nullptr;
  for (const auto& t : chosen->UserIdentityTokens)
    if (t.TokenType == wantType) {
      token = &t;
      break;
    }
  ua::Identity& id = o.session.Identity;
  // Without a matching token an anonymous login goes on with an empty identity, but a configured
  // user name must not be dropped silently.
  if (!token) {
    if (!user.empty())
      return notSupported(
          "The server does not accept a user name on this endpoint. Clear the user name or "
          "choose another security policy or mode.");
    id = ua::Identity{};
    return o;
  }
  id.PolicyId = token->PolicyId;
  if (!user.empty()) {
    // A token without a policy of its own takes the endpoint's.
    const std::string& tokenUri =
        token->SecurityPolicyUri.empty() ? chosen->SecurityPolicyUri : token->SecurityPolicyUri;
    const ua::Policy* tp = ua::PolicyByUri(tokenUri);
    if (!tp)
      return Err::Newf("opcua: the user token's security policy {} is not supported", tokenUri);
    // With token policy None the password itself is not encrypted, so the channel has to do it,
    // and only mode 3 does. Such a token is refused under Sign and accepted under SignAndEncrypt.
    if (tp->None && chosen->SecurityMode != 3)
      return notSupported(
          "The server would receive the password unencrypted. Choose security mode "
          "SignAndEncrypt or an endpoint that encrypts passwords.");
    if (!tp->None && chosen->ServerCertificate.empty())
      return Err::New("opcua: the endpoint has no certificate to encrypt the password with");
    id.UserName = true;
    id.User = user;
    id.Password = setting(cfg, "password");
    id.TokenPolicy = tp;
  }
  return o;
}

kel::Err Driver::dialLocked(const core::Context& ctx) {
  // One budget for all the steps together: a timeout of 2 s gives 3 * 2 + 2 = 8 s. Every way out
  // calls cancel.
  auto [cctx, cancel] = core::WithTimeout(ctx, 3 * Timeout() + 2s);
  auto o = options(cctx);
  if (!o) {
    cancel();
    return o.err();
  }
  const std::string endpoint = setting(Config(), "endpoint");
  auto addr = ua::HostPort(endpoint);
  if (!addr) {
    cancel();
    return addr.err();
  }
  auto conn = dial_(cctx, *addr, Timeout());
  if (!conn) {
    cancel();
    return conn.err();
  }
  auto ch = ua::Channel::Open(cctx, std::move(*conn), std::move(o->channel));
  if (!ch) {
    // When the budget ran out, the context's error is the real cause, and the channel's is only
    // its consequence.
    kel::Err e = cctx.Err() ? cctx.Err() : ch.err();
    cancel();
    return e;
  }
  auto s = ua::Session::Create(cctx, std::move(*ch), std::move(o->session));
  cancel();
  if (!s) return s.err();
  // Stored only when every step worked, so session_ is never half open.
  session_ = std::move(*s);
  subscribe_ = setting(Config(), "subscribe") == "true";
  return {};
}

kel::Err Driver::closeTransportLocked() {
  // Must come first: the subscription was created on this session and is cancelled while the
  // session still exists.
  stopWatching();
  if (!session_) return {};
  auto [cctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
  // Taken out of the member before closing, so session_ is null even if the server does not answer
  // within the second.
  std::unique_ptr<ua::Session> s = std::move(session_);
  (void)s->Close(cctx);
  cancel();
  return {};
}

void Driver::onClosedLocked() {}

Result<std::vector<ua::DataValue>> Driver::readLocked(const core::Context& ctx,
                                                      std::vector<ua::ReadValueId> nodes,
                                                      uint32_t timestamps) {
  ua::ReadRequest req;
  req.MaxAge = 0;
  req.TimestampsToReturn = timestamps;
  // Counted before the list is moved into the request.
  const size_t n = nodes.size();
  req.NodesToRead = std::move(nodes);
  auto resp = session_->Send<ua::ReadResponse>(ctx, std::move(req));
  if (!resp) return resp.err();
  // Callers match values to nodes by position, so a different count would assign values to the
  // wrong items.
  if (resp->Results.size() != n)
    return Err::Newf("server returned {} values for {} nodes", resp->Results.size(), n);
  return std::move(resp->Results);
}

void fillItem(ItemValue& iv, const Item& item, const ua::DataValue& dv) {
  // A missing status counts as good. Any other than zero, uncertain ones included, becomes the
  // item's error and its value is not used.
  const uint32_t status = dv.HasStatus ? dv.Status : 0;
  if (status != 0) {
    iv.Err = statusError(status);
    return;
  }
  auto w = toWords(item, dv);
  if (!w)
    iv.Err = ItemError(std::string(kCodeIllegalDataValue), w.err().Text());
  else
    iv.Words = std::move(*w);
}

Result<std::vector<ItemValue>> Driver::ReadItems(const core::Context& ctx,
                                                 std::span<const Item> items) {
  std::vector<ItemValue> out(items.size());
  // Each node keeps the index of its item, so values reach the right entry of out although bad
  // addresses leave gaps.
  std::vector<std::pair<size_t, ua::NodeId>> good;
  for (size_t i = 0; i < items.size(); ++i) {
    auto id = parseNode(items[i].Address);
    if (!id)
      out[i].Err = ItemError(std::string(kCodeIllegalDataAddress), id.err().Text());
    else
      good.emplace_back(i, std::move(*id));
  }
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  // Started after connecting, so the recorded time leaves out the dial.
  const auto start = clock().Steady();
  if (subscribe_) {
    std::vector<ua::NodeId> ids;
    ids.reserve(good.size());
    for (const auto& g : good) ids.push_back(g.second);
    watch(ctx, ids);
  }
  // With a subscription, values it delivered are served from latest_; the rest is read.
  std::vector<std::pair<size_t, ua::NodeId>> toRead;
  // Tests sub_ and not the setting, because watch may just have failed to subscribe. Nodes with no
  // change delivered yet are read directly.
  if (sub_) {
    for (auto& g : good) {
      auto it = latest_.find(g.second.ToString());
      if (it == latest_.end()) {
        toRead.push_back(std::move(g));
        continue;
      }
      fillItem(out[g.first], items[g.first], it->second);
    }
  } else {
    toRead = std::move(good);
  }
  // When latest_ answers every item, no request would be made and a dead link would go unnoticed,
  // so one extra node is read. Its index SIZE_MAX is never used, because the loop stops before
  // results are filled in.
  const bool probe = sub_ && toRead.empty();
  if (probe) toRead.emplace_back(SIZE_MAX, ua::Numeric(2259));
  for (size_t at = 0; at < toRead.size(); at += kReadSlice) {
    // 1200 nodes go out as 500, 500 and 200.
    const size_t end = std::min(toRead.size(), at + kReadSlice);
    std::vector<ua::ReadValueId> nodes;
    nodes.reserve(end - at);
    for (size_t k = at; k < end; ++k) {
      ua::ReadValueId rv;
      rv.NodeId = toRead[k].second;
      nodes.push_back(std::move(rv));
    }
    auto vals = readLocked(ctx, std::move(nodes), kTimestampsNeither);
    // One failed slice fails the whole read, including values already filled in.
    if (!vals) return failLocked(vals.err());
    if (probe) break;  // the state read only proves the link
    // vals counts from the start of the slice, toRead from the start of the list.
    for (size_t k = at; k < end; ++k)
      fillItem(out[toRead[k].first], items[toRead[k].first], (*vals)[k - at]);
  }
  recordSuccessLocked(start);
  return out;
}

// Address, words and type are checked before the lock and the connection, so a bad write costs no
// network traffic and does not count as a link fault.
kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  auto id = parseNode(item.Address);
  if (!id) return ItemError(std::string(kCodeIllegalDataAddress), id.err().Text());
  auto plain = FromWords(item, words);
  if (!plain) return ItemError(std::string(kCodeIllegalDataValue), plain.err().Text());
  auto var = variantOf(item, *plain);
  if (!var) return ItemError(std::string(kCodeIllegalDataValue), var.err().Text());
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  // Taken before the id is moved into the request; latest_ is keyed by this text.
  const std::string nodeText = id->ToString();
  ua::WriteRequest req;
  ua::WriteValue wv;
  wv.NodeId = std::move(*id);
  wv.Value.HasValue = true;
  wv.Value.Value = std::move(*var);
  req.NodesToWrite.push_back(std::move(wv));
  bool sent = false;  // past this, a missing answer leaves the write's outcome open
  auto resp = session_->Send<ua::WriteResponse>(ctx, std::move(req), &sent);
  // If the request had already gone out, the server may have carried it out, so the error is
  // marked and the caller can tell it from a write that never left.
  if (!resp) return sent ? MarkSent(failLocked(resp.err())) : failLocked(resp.err());
  // Exactly one result is expected for one node; any other count is treated as a failed write.
  const uint32_t status = resp->Results.size() == 1 ? resp->Results[0] : ua::status::Bad;
  if (status == 0) {
    latest_.erase(nodeText);  // the next read asks the server until a change arrives
    return {};
  }
  return failLocked(statusError(status));
}

// Lists the objects and variables one level below a node, and adds type and writability to the
// variables with a second request.
Result<std::vector<BrowseNode>> Driver::Browse(const core::Context& ctx, std::string_view path) {
  std::string_view t = path;
  while (!t.empty() && std::isspace(uint8_t(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(uint8_t(t.back()))) t.remove_suffix(1);
  ua::NodeId start = ua::Numeric(85);
  if (!t.empty()) {
    auto id = ua::ParseNodeId(t);
    if (!id)
      return ItemError(std::string(kCodeIllegalDataAddress),
                       core::Quote(path) + " is not a node ID");
    start = std::move(*id);
  }
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  ua::BrowseRequest req;
  req.RequestedMaxReferencesPerNode = kMaxBrowseReferences;
  ua::BrowseDescription bd;
  bd.NodeId = start;
  bd.ReferenceTypeId = ua::Numeric(33);
  bd.NodeClassMask = 1 | 2;  // objects and variables
  req.NodesToBrowse.push_back(std::move(bd));
  auto resp = session_->Send<ua::BrowseResponse>(ctx, std::move(req));
  if (!resp) {
    // Health is updated by hand here, and an error without a driver code counts as a lost
    // connection.
    kel::Err mapped = mapError(resp.err());
    const auto* de = As<Error>(mapped);
    health_.ErrorCode = de ? de->Code : std::string(kCodeUnknown);
    health_.LastError = de ? de->Message : mapped.Text();
    health_.ErrorCount++;
    if (!de || !de->Answered()) health_.Connected = false;
    return mapped;
  }
  if (resp->Results.size() != 1) return Err::New("no browse result");
  const ua::BrowseResult& res = resp->Results[0];
  if (ua::IsBad(res.StatusCode)) return statusError(res.StatusCode);
  // The server holds the remaining references for a follow-up that will not come, so it is told to
  // release them; the outcome does not matter.
  if (!res.ContinuationPoint.empty()) {
    ua::BrowseNextRequest rel;
    rel.ReleaseContinuationPoints = true;
    rel.ContinuationPoints.push_back(res.ContinuationPoint);
    (void)session_->Send<ua::BrowseNextResponse>(ctx, std::move(rel));
  }
  std::vector<BrowseNode> nodes;
  std::vector<size_t> vars;
  std::vector<ua::ReadValueId> reads;
  for (const auto& r : res.References) {
    // A reference back to the node being browsed would list it as its own child.
    if (r.NodeId.Id == start && r.NodeId.NamespaceUri.empty()) continue;
    BrowseNode n;
    n.Name = r.DisplayName.Text.empty() ? r.BrowseName.Name : r.DisplayName.Text;
    n.Address = r.NodeId.Id.ToString();
    n.Folder = r.NodeClass == 1;
    if (r.NodeClass == 2) {
      // The position this node is about to take in nodes. Each variable adds three reads in fixed
      // order, which the loop below relies on.
      vars.push_back(nodes.size());
      for (uint32_t a : {ua::attr::DataType, ua::attr::UserAccessLevel, ua::attr::Value}) {
        ua::ReadValueId rv;
        rv.NodeId = r.NodeId.Id;
        rv.AttributeId = a;
        reads.push_back(std::move(rv));
      }
    }
    nodes.push_back(std::move(n));
  }
  if (vars.empty()) return nodes;
  auto vals = readLocked(ctx, std::move(reads), kTimestampsSource);
  // Type and writability are extras: if they cannot be read, the list is returned without them.
  if (!vals) return nodes;
  // Built-in type ids to item types. Single bytes take the 16-bit type of the same sign, and byte
  // strings and localized text become STRING.
  static const std::map<uint32_t, std::string_view> types = {
      {1, "BOOL"},     {2, "INT16"},   {4, "INT16"},   {3, "UINT16"},  {5, "UINT16"},
      {6, "INT32"},    {7, "UINT32"},  {8, "INT64"},   {9, "UINT64"},  {10, "FLOAT32"},
      {11, "FLOAT64"}, {12, "STRING"}, {15, "STRING"}, {21, "STRING"}, {13, "DATETIME"}};
  auto good = [](const ua::DataValue& d) { return !(d.HasStatus && d.Status != 0); };
  for (size_t k = 0; k < vars.size(); ++k) {
    BrowseNode& n = nodes[vars[k]];
    // Variable k has its results at 3k, 3k + 1 and 3k + 2, so the third one (k = 2) uses 6, 7 and
    // 8.
    const ua::DataValue& dt = (*vals)[3 * k];
    const ua::DataValue& al = (*vals)[3 * k + 1];
    const ua::DataValue& val = (*vals)[3 * k + 2];
    if (good(dt) && dt.HasValue && dt.Value.Type == ua::VariantType::NodeId && !dt.Value.IsArray) {
      const auto& id = std::get<ua::NodeId>(dt.Value.Value());
      // Only numeric ids in namespace 0 are built-in types; the same number in another namespace
      // means something else.
      if (id.Namespace == 0 && id.IdKind == ua::NodeId::Kind::Numeric)
        if (auto it = types.find(id.Numeric); it != types.end()) n.DataType = it->second;
    }
    // For a type not in the table, the current value tells: its variant type uses the same
    // numbering.
    if (n.DataType.empty() && good(val) && val.HasValue && !val.Value.IsArray)
      if (auto it = types.find(uint32_t(val.Value.Type)); it != types.end())
        n.DataType = it->second;
    // Bit 0x02 of the user access level is the right to write the current value. Without a usable
    // answer the default stays.
    if (good(al) && al.HasValue && al.Value.Type == ua::VariantType::Byte && !al.Value.IsArray)
      n.Writable = (std::get<uint8_t>(al.Value.Value()) & 0x02) != 0;
  }
  return nodes;
}

// --- Factory and registration ---------------------------------------------------------

Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg,
                                            std::shared_ptr<CertStore> certs) {
  const std::string endpoint = setting(cfg, "endpoint");
  // A URL: a scheme, "://" and something after it; the scheme is tested at connect.
  const auto sep = endpoint.find("://");
  if (endpoint.empty() || sep == std::string::npos || sep == 0 || sep + 3 >= endpoint.size())
    return Err::New("no OPC UA endpoint set");
  return std::unique_ptr<driver::Driver>(std::make_unique<Driver>(cfg, std::move(certs)));
}

kel::Err Register(driver::Registry& registry, std::shared_ptr<CertStore> certs) {
  // The lambda holds the store, so all drivers made through this registration share one client
  // certificate.
  return driver::RegisterItemDriver(
      registry, kProtocol, [certs](const MachineConfig& cfg) { return New(cfg, certs); },
      [](std::string_view address) -> kel::Err {
        // The same parser as in ReadItems and WriteItem, so an address accepted at set-up is not
        // refused for its form later.
        auto id = parseNode(address);
        return id ? kel::Err() : id.err();
      });
}

}  // namespace kel::driver::opcua
