// The Logix driver record: connection through the CIP client, multi-tag reads with the
// tag-by-tag fall-back, writes and browsing.
#include <fmt/format.h>

#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {

namespace cip = platform::cip;
using decode::Type;

// Declared by hand for Browse below. The parameters have to match the definition in browse.cpp, or
// the program no longer links.
std::vector<BrowseNode> browseNodes(const cip::Client& c, std::string_view path);

namespace {

// Every client the driver makes logs nothing.
class Quiet final : public cip::LoggerInterface {
 public:
  void Debug(std::string_view, std::vector<core::Attr>) override {}
  void Info(std::string_view, std::vector<core::Attr>) override {}
  void Warn(std::string_view, std::vector<core::Attr>) override {}
  void Error(std::string_view, std::vector<core::Attr>) override {}
};

// A zero value of the item's native type, for the multi-tag read.
cip::Value sample(const decode::DataType& t) {
  // Every type in kTypes except STRING needs its own case: an accepted type without one would go
  // into the multi-tag read as text.
  switch (t.Canon().Id()) {
    case Type::BOOL:
      return false;
    case Type::INT16:
      return int16_t{0};
    case Type::INT32:
      return int32_t{0};
    case Type::INT64:
      return int64_t{0};
    case Type::UINT16:
      return uint16_t{0};
    case Type::UINT32:
      return uint32_t{0};
    case Type::UINT64:
      return uint64_t{0};
    case Type::FLOAT32:
      return 0.0f;
    case Type::FLOAT64:
      return 0.0;
    default:
      return std::string();
  }
}

// A missing or blank setting becomes "1,0". The word "none" stays as text here, and dialLocked
// turns it into an empty route.
std::string routeText(const MachineConfig& cfg) {
  auto it = cfg.Settings.find("path");
  std::string p =
      it == cfg.Settings.end() ? std::string() : std::string(core::TrimSpace(it->second));
  return p.empty() ? "1,0" : p;
}

}  // namespace

Driver::Driver(MachineConfig cfg, std::string path, const core::Clock& clock)
    : ItemFrame(ItemProtocolOf(kProtocol), std::move(cfg), clock), path_(std::move(path)) {}

// Takes the lock because client_ is guarded by it. The result of the disconnect is dropped, as
// nobody is left to receive it.
Driver::~Driver() {
  std::lock_guard lk(mu_);
  if (client_) (void)client_->Disconnect();
}

// The function is kept twice: the frame gets its own copy, and dial_ is what dialLocked hands to
// the next CIP client. A client that is already connected is not touched.
void Driver::SetDial(platform::netx::DialFunc dial) {
  ItemFrame::SetDial(dial);
  std::lock_guard lk(mu_);
  dial_ = std::move(dial);
}

bool Driver::SingleMode() const {
  std::lock_guard lk(mu_);
  return single_;
}

// Builds a new client and connects it. client_ is assigned only after Connect succeeded, so a
// failed attempt never leaves a half-open client behind.
kel::Err Driver::dialLocked(const core::Context& ctx) {
  if (Err e = ctx.Err()) return e;
  auto route = cip::ParsePath(path_ == "none" ? std::string_view() : std::string_view(path_));
  if (!route) return route.err();
  cip::ClientOptions o;
  o.Logger = std::make_shared<Quiet>();
  o.SocketTimeout = Timeout();
  // With the client's own connecting off, a lost link stays visible through Connected(), which
  // inDoubt and ReadItems rely on.
  o.AutoConnect = false;
  o.Controller.Path = *route;
  o.Dial = dial_;
  auto c = cip::NewClient(TargetText(Config()), std::move(o));
  // Connect can fail after the socket is open, for instance when the controller refuses the
  // forward open, so the client is disconnected before it is dropped.
  if (Err e = c->Connect(ctx)) {
    (void)c->Disconnect();
    return e;
  }
  client_ = std::move(c);
  // Tag-by-tag mode holds for one connection only; after a new connection the multi-tag read gets
  // another try.
  single_ = false;
  return {};
}

// The client is dropped whatever Disconnect returns, so the next connection starts from a new one.
kel::Err Driver::closeTransportLocked() {
  if (!client_) return {};
  Err e = client_->Disconnect();
  client_.reset();
  // A client that was no longer connected has nothing to close.
  if (e && e.Text() == "client is already disconnected") return {};
  return e;
}

// The connection is in doubt when the client has lost it, or when the error is not an answer from
// the controller. A refusal that did arrive shows that the link works.
bool Driver::inDoubt(const kel::Err& failure, const Error& mapped) const {
  (void)failure;
  if (client_ && !client_->Connected()) return true;
  return !mapped.Answered();
}

kel::Err Driver::failCall(const kel::Err& err) { return failLocked(err); }

// Text is read into a string destination. Other types are read as one element of the code from
// readCode, so the type has to have passed accepted before.
Result<cip::Value> Driver::readOne(const core::Context& ctx, const std::string& addr,
                                   const decode::DataType& t) {
  if (t.Canon().Id() == Type::STRING) {
    std::string s;
    if (Err e = client_->ReadWithContext(ctx, addr, s)) return e;
    return cip::Value(std::move(s));
  }
  return client_->ReadSingleWithContext(ctx, addr, cip::CIPType{readCode(t)}, 1);
}

// Sorts the items into refused and readable ones. refused runs parallel to items, while joined,
// names and samples run parallel to each other, and joined[k] is the item's place in the caller's
// list. With Tag1, 1abc, Tag2 and Tag3 as WSTRING, joined is {0, 2} and refused holds errors at 1
// and 3.
void Driver::planScan(std::span<const Item> items, Scan& scan) const {
  // Only the kept scan is compared with the next list.
  if (&scan == &scan_) scan.items.assign(items.begin(), items.end());
  scan.refused.assign(items.size(), kel::Err());
  scan.joined.clear();
  scan.names.clear();
  std::vector<cip::Value> samples;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (Err e = parse(it.Address)) {
      scan.refused[i] = ItemError(std::string(kCodeIllegalDataAddress), e.Text());
      continue;
    }
    if (!accepted(it.DataType)) {
      scan.refused[i] =
          ItemError(std::string(kCodeIllegalDataValue),
                    fmt::format("Data type {} is not supported for Logix.", it.DataType.Name()));
      continue;
    }
    scan.joined.push_back(i);
    scan.names.emplace_back(core::TrimSpace(it.Address));
    samples.push_back(sample(it.DataType));
  }
  // The kept scan is reused, so the old request has to go even when fewer than two readable tags
  // remain.
  scan.list.reset();
  if (scan.joined.size() >= 2)
    scan.list.emplace(scan.names, std::move(samples), std::vector<int>(scan.names.size(), 1));
}

Result<std::vector<ItemValue>> Driver::ReadItems(const core::Context& ctx,
                                                 std::span<const Item> items) {
  // Held through planning, connecting and reading, because scan_, client_ and single_ are shared
  // by all calls.
  std::lock_guard lk(mu_);
  // A list of one item is a single read and changes from call to call: its plan is not
  // kept, so that it does not drop the kept plan of the list a poller scans.
  Scan once;
  Scan* scan = items.size() < 2 ? &once : &scan_;
  if (scan == &once ||
      !std::equal(items.begin(), items.end(), scan_.items.begin(), scan_.items.end()))
    planScan(items, *scan);
  std::vector<ItemValue> out(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (scan->refused[i]) out[i].Err = scan->refused[i];
  const std::vector<size_t>& joined = scan->joined;
  const std::vector<std::string>& names = scan->names;
  // A value that does not fit the item's type is that item's error alone; the other items keep
  // their results.
  auto put = [&](size_t i, const cip::Value& v) {
    auto w = store(items[i], v);
    if (!w)
      out[i].Err = ItemError(std::string(kCodeIllegalDataValue), w.err().Text());
    else
      out[i].Words = std::move(*w);
  };

  if (Err e = connectLocked(ctx)) return e;
  const core::SteadyTime start = clock().Steady();
  bool done = false;
  if (!single_ && scan->list) {
    auto vs = client_->ReadListWithContext(ctx, *scan->list);
    // Replies are matched to names by position, so a list of another size cannot be assigned and
    // the tags are read one by one instead.
    if (vs && vs->size() == names.size()) {
      for (size_t k = 0; k < joined.size(); ++k) put(joined[k], (*vs)[k]);
      done = true;
    } else if (!vs) {
      Err mapped = mapError(vs.err());
      // Falling back makes sense only if the controller answered and the link still stands.
      // Otherwise the whole call fails, because each single read would meet the same dead link.
      if (!As<Error>(mapped)->Answered() || !client_->Connected()) return failLocked(vs.err());
    }
  }
  if (!done) {
    size_t good = 0;
    for (size_t k = 0; k < joined.size(); ++k) {
      auto v = readOne(ctx, names[k], items[joined[k]].DataType);
      if (!v) {
        Err mapped = mapError(v.err());
        if (!As<Error>(mapped)->Answered() || !client_->Connected()) return failLocked(v.err());
        out[joined[k]].Err = itemError(names[k], mapped);
        continue;
      }
      put(joined[k], *v);
      ++good;
    }
    // When every tag reads well alone, the multi-tag read itself was at fault and is left out from
    // now on. With nine good tags and one missing, good is 9 of 10, so single_ stays false and the
    // next scan tries the multi-tag read again.
    if (joined.size() >= 2 && good == joined.size()) single_ = true;
  }
  // Reached even when single items carry errors: the controller answered, so the call counts as a
  // success.
  recordSuccessLocked(start);
  return out;
}

// Address, type and text length are checked before the lock and the connection, so a refused write
// sends nothing and does not count against the link.
kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  if (Err e = parse(item.Address)) return ItemError(std::string(kCodeIllegalDataAddress), e.Text());
  const std::string addr(core::TrimSpace(item.Address));
  if (hasBitPart(addr))
    return ItemError(std::string(kCodeIllegalDataAddress),
                     fmt::format("{} addresses one bit: a bit of a Logix tag cannot be written "
                                 "alone, write the whole tag",
                                 core::Quote(addr)));
  auto v = FromWords(item, words);
  if (!v) return ItemError(std::string(kCodeIllegalDataValue), v.err().Text());
  auto n = native(item.DataType, *v);
  if (!n) return ItemError(std::string(kCodeIllegalDataValue), n.err().Text());
  // The limit is in bytes and holds whatever length the item declares.
  if (const auto* s = n->Get<std::string>(); s && s->size() > platform::cip::kStringChars)
    return ItemError(
        std::string(kCodeIllegalDataValue),
        fmt::format("text of {} bytes is longer than the 82 characters of a STRING", s->size()));
  std::lock_guard lk(mu_);
  if (Err e = connectLocked(ctx)) return e;
  // Once the request left, a missing reply says nothing of whether the controller applied it.
  if (Err e = client_->WriteWithContext(ctx, addr, *n))
    return cip::RequestLeft(e) ? MarkSent(failLocked(e)) : failLocked(e);
  return {};
}

// The tag list is fetched from the controller on every call, for a member path too, because
// browseNodes reads only the client's cache.
Result<std::vector<BrowseNode>> Driver::Browse(const core::Context& ctx, std::string_view path) {
  std::lock_guard lk(mu_);
  if (Err e = connectLocked(ctx)) return e;
  if (Err e = client_->ListAllTagsWithContext(ctx, 0)) return failLocked(e);
  return browseNodes(*client_, core::TrimSpace(path));
}

// Parses the route once in advance, so that a mistyped path is reported as a setting error and not
// as a failed connection. The parsed result is discarded; dialLocked parses the text again.
Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg) {
  const std::string path = routeText(cfg);
  if (path != "none") {
    if (auto r = cip::ParsePath(path); !r)
      return driver::NewSettingError(
          "path",
          fmt::format("path {}: use the route to the CPU, e.g. 1,0, or none", core::Quote(path)));
  }
  return std::unique_ptr<driver::Driver>(new Driver(cfg, path));
}

kel::Err Register(driver::Registry& registry) {
  return RegisterItemDriver(registry, kProtocol, New,
                            [](std::string_view address) { return parse(address); });
}

}  // namespace kel::driver::logix
