// The REST driver's record, settings, requests (redirects followed by hand), reads,
// browsing and error sentences.
#include "internal/driver/rest/rest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "internal/core/base64.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/httpc/httpc.hpp"

namespace kel::driver::rest {
namespace {

using namespace std::chrono_literals;

// Equals 16777216 bytes. get() sets the client's limit one byte higher, so a body of exactly this
// size passes and a longer one can still be told apart.
constexpr size_t kMaxBody = 16u << 20;  // 16 MiB
constexpr int kMaxRequests = 5;         // the first and at most four redirects

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// char values, which UTF-8 bytes can be.
std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Accepts letters, digits and the listed punctuation, so a blank, a colon or a line break in a
// configured name is refused before it can reach a request. An empty name fails too, and
// authHeaders relies on that.
bool tokenName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+.^_|~-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Raises the first letter and each letter after a hyphen, and lowers the rest: "x-api-key" and
// "X-API-KEY" both become "X-Api-Key". Spellings that differ in case therefore share one HeaderMap
// entry.
std::string canonical(std::string_view n) {
  std::string o(n);
  bool up = true;
  for (auto& c : o) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return o;
}

// A missing key and an empty value look the same to callers, so each default below covers both.
std::string setting(const MachineConfig& cfg, const char* key) {
  auto it = cfg.Settings.find(key);
  return it == cfg.Settings.end() ? std::string() : it->second;
}

// Request headers by canonical name, one value each.
using HeaderMap = std::map<std::string, std::string>;

// Later writes replace earlier ones under the same canonical name. The order is the default
// Accept, then the extra headers, then authentication, so a user can change Accept but cannot
// displace the chosen login.
Result<HeaderMap> authHeaders(const MachineConfig& cfg) {
  HeaderMap h;
  h["Accept"] = "application/json";
  std::string extra = setting(cfg, "headers");
  size_t start = 0;
  // With "A: 1;B: 2" (9 characters) the first cut is at 4 and start becomes 5; the second finds no
  // separator and start becomes 10, which ends the loop. An empty setting runs once and yields one
  // empty entry, skipped below.
  while (start <= extra.size()) {
    size_t end = extra.find_first_of("\n;", start);
    std::string_view entry = core::TrimSpace(
        std::string_view(extra).substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? extra.size() + 1 : end + 1;
    if (entry.empty()) continue;
    // Splits at the first colon, so a value may hold more of them. An entry without a colon gets
    // an empty name, which tokenName refuses; that also keeps the colon + 1 below from being
    // reached with npos.
    auto colon = entry.find(':');
    std::string_view name = colon == std::string_view::npos
                                ? std::string_view()
                                : core::TrimSpace(entry.substr(0, colon));
    if (!tokenName(name))
      return NewSettingError("headers",
                             "extra headers: use Name: value, one per line or separated by ;");
    h[canonical(name)] = std::string(core::TrimSpace(entry.substr(colon + 1)));
  }
  const std::string type = setting(cfg, "authType");
  if (type.empty() || type == "none") return h;
  if (type == "basic") {
    // The Basic scheme joins both fields with a colon before encoding: user "a" with password "b"
    // gives "YTpi".
    h["Authorization"] =
        "Basic " + core::Base64Encode(setting(cfg, "username") + ":" + setting(cfg, "password"));
  } else if (type == "bearer") {
    h["Authorization"] = "Bearer " + setting(cfg, "token");
  } else if (type == "apiKey") {
    std::string name(core::TrimSpace(setting(cfg, "apiKeyHeader")));
    // Stored through canonical as "X-Api-Key"; header names are case-insensitive in HTTP, so the
    // server sees the same header.
    if (name.empty()) name = "X-API-Key";
    if (!tokenName(name))
      return NewSettingError("apiKeyHeader", "the API key header name is not valid");
    h[canonical(name)] = setting(cfg, "apiKey");
  } else {
    // An unknown type is an error instead of counting as none, so a misspelt setting does not lead
    // to requests without a login.
    return NewSettingError("authType", "authentication must be none, basic, bearer or apiKey");
  }
  return h;
}

// A redirect the driver does not follow (another host, or away from HTTPS).
struct RedirectRefused final : ErrorValue {
  // mapError finds this fault by its type and writes its own sentence for the user.
  std::string Text() const override { return "redirect refused"; }
};

// A reply past the driver's size cap.
struct ReplyTooLarge final : ErrorValue {
  std::string Text() const override {
    // The shift turns 16777216 back into 16, so the sentence follows the constant.
    return fmt::format("the reply is larger than {} MB", kMaxBody >> 20);
  }
};

Err driverError(std::string_view code, std::string msg, Err cause = {}) {
  return NewError(std::string(code), std::move(msg), std::move(cause));
}

// Checks the form alone, before any request is made; bodyValue later walks the same path.
// "$.data[2][0]", "[3]" and "$values.temp" pass, while "$", "a..b", "a." and "a.[0]" fail.
bool jsonPathOK(std::string_view p) {
  if (p.starts_with("$.")) {
    p.remove_prefix(2);
  } else if (p.starts_with("$")) {
    p.remove_prefix(1);
  }
  if (p.empty()) return false;
  bool first = true;
  while (true) {
    // A name (not for a first segment that opens with an index), then indexes.
    size_t n = 0;
    while (n < p.size() && p[n] != '.' && p[n] != '[' && p[n] != ']') ++n;
    // A name may be missing only when the first segment starts with an index, as in "[3]". A
    // trailing dot also ends here: p is then empty and first is false.
    if (n == 0 && !(first && !p.empty() && p[0] == '[')) return false;
    p.remove_prefix(n);
    while (!p.empty() && p[0] == '[') {
      size_t close = p.find(']');
      // p[0] is '[', so a closing bracket at position 1 means "[]", an index without digits.
      if (close == std::string_view::npos || close == 1) return false;
      // With digits only, a sign such as in "[-1]" is refused here. The size of the number is not
      // checked; bodyValue handles an index that is too large.
      for (size_t i = 1; i < close; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
      p.remove_prefix(close + 1);
    }
    if (p.empty()) return true;
    // After a name and its indexes only a dot may continue the path, which refuses "a[0]b" and a
    // stray bracket as in "a]".
    if (p[0] != '.') return false;
    p.remove_prefix(1);
    first = false;
  }
}

// Turns a status that gave no value into an error for the user. ReadItems and Browse call it for
// anything but 200, Connect for 401 alone.
Err statusError(int status, const std::string& path) {
  // An empty path is legal: the request then goes to the configured endpoint itself.
  const std::string what = path.empty() ? "the base URL" : path;
  if (status == 401)
    return driverError(kCodeNotSupported,
                       "The server refused the login (HTTP 401). Check the authentication "
                       "settings.");
  if (status == 403)
    return driverError(
        kCodeNotSupported,
        fmt::format("The server does not allow this user to read {} (HTTP 403).", what));
  if (status == 404)
    return driverError(
        kCodeIllegalDataAddress,
        fmt::format("The server has nothing at {} (HTTP 404). Check the address.", what));
  if (status == 429)
    return driverError(kCodeDeviceBusy,
                       "The server asks for fewer requests (HTTP 429). Use a longer scan time.");
  // Takes all remaining statuses below 500, which includes successes without a usable body, such
  // as 204, and a 3xx without a Location header.
  if (status < 500)
    return driverError(
        kCodeDeviceFailure,
        fmt::format("The server answered {} with HTTP {}, not a value.", what, status));
  return driverError(kCodeDeviceFailure,
                     fmt::format("The server failed to answer {} (HTTP {}).", what, status));
}

// The order of the checks decides the result. An error that already carries a driver code is kept
// as it is, specific refusals come before the general transport sorting, and what nothing
// recognises becomes kCodeUnknown with its own text.
Err mapError(const Err& e) {
  if (Err d = FindDriverError(e)) return d;
  Err cause = e;
  // Takes off the URLError wrapper so that the sentences below quote the inner cause. The redirect
  // and certificate checks still look at the whole error e.
  if (const auto* u = As<httpc::URLError>(e)) cause = u->cause;
  if (As<RedirectRefused>(e))
    return driverError(kCodeNotSupported,
                       "The server redirected to another host or away from HTTPS, which "
                       "Kelvanor does not follow. Use the final address.",
                       cause);
  if (httpc::IsCertificateError(e))
    return driverError(kCodeNotSupported,
                       "The server's HTTPS certificate is not trusted by this computer. Install "
                       "its certificate authority in the system's trust store, or use HTTP on a "
                       "trusted network.",
                       cause);
  static constexpr TransportSentences kTransport = {
      .Timeout = "No reply from the server in time. Check the address, or use a longer timeout.",
      .Refused =
          "The server refused the connection. Check the port and that the service is running.",
      .Unreachable = "The server cannot be reached on the network.",
  };
  // An empty result means that no transport sentence fits, and the checks go on.
  if (Err t = SortTransportFault(cause, kTransport)) return t;
  if (As<ReplyTooLarge>(cause))
    return driverError(kCodeDeviceFailure, "The reply is too large: " + cause.Text() + ".", cause);
  return driverError(kCodeUnknown, "REST API: " + cause.Text(), cause);
}

// A JSON scalar as the driver hands it on: number text, string or boolean.
struct scalar {
  // kind tells which of the other fields counts: b for Bool, text for Number and String.
  JSON::Kind kind;
  std::string text;
  bool b = false;
};

// Finds the one scalar an item asks for. A path that leads nowhere is an address error, while
// null, an object or an array at its end is a value error, so the user can tell a wrong address
// from an unsuitable reply.
Result<scalar> bodyValue(std::string_view body, const std::string& path) {
  auto doc = DecodeJSON(body);
  if (path.empty()) {
    // A body that is not JSON, such as a bare word, is taken as a string. Trimming drops a final
    // line break that would otherwise end up in a STRING item.
    if (!doc) return scalar{JSON::Kind::String, std::string(core::TrimSpace(body))};
    if (doc->kind == JSON::Kind::Null)
      return driverError(kCodeIllegalDataValue, "The reply has no value (null).");
    if (doc->kind == JSON::Kind::Object || doc->kind == JSON::Kind::Array)
      return driverError(kCodeIllegalDataValue,
                         "The reply is JSON: add the path to the value after #, e.g. "
                         "/api/status#temperature.");
    return scalar{doc->kind, doc->text, doc->b};
  }
  if (!doc)
    return driverError(kCodeIllegalDataValue,
                       fmt::format("The reply is not JSON, so it has no path {}.", path));
  std::string_view p = path;
  // The two strips run one after the other, so "$.a", "$a" and "a" all start at the name a, and
  // "$[0]" starts at its index.
  if (p.starts_with("$")) p.remove_prefix(1);
  if (p.starts_with(".")) p.remove_prefix(1);
  const JSON* cur = &*doc;
  auto nothing = [&] {
    return driverError(kCodeIllegalDataAddress, fmt::format("The reply has nothing at {}.", path));
  };
  size_t start = 0;
  // Each turn handles one segment between dots. For "items[0].value" the first turn enters member
  // items and then element 0, and the second enters member value.
  while (true) {
    size_t dot = p.find('.', start);
    std::string_view seg = p.substr(start, dot == std::string_view::npos ? dot : dot - start);
    size_t br = seg.find('[');
    std::string_view name = seg.substr(0, br);
    if (!name.empty()) {
      // Asking a number, string or array for a member gives null here, so it ends as "nothing at"
      // the path.
      cur = cur->kind == JSON::Kind::Object ? cur->Member(name) : nullptr;
      if (!cur) return nothing();
    }
    std::string_view idx = br == std::string_view::npos ? std::string_view() : seg.substr(br);
    while (!idx.empty()) {
      size_t close = idx.find(']');
      if (close == std::string_view::npos) return nothing();
      size_t n = 0;
      // Reads the digits between the brackets. An index too large for size_t sets r.ec, and one
      // past the last element fails the size check; both report that nothing is there.
      auto r = std::from_chars(idx.data() + 1, idx.data() + close, n);
      if (r.ec != std::errc() || cur->kind != JSON::Kind::Array || n >= cur->items.size())
        return nothing();
      cur = &cur->items[n];
      idx.remove_prefix(close + 1);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur->kind == JSON::Kind::Null)
    return driverError(kCodeIllegalDataValue, fmt::format("The value at {} is null.", path));
  if (cur->kind == JSON::Kind::Object || cur->kind == JSON::Kind::Array)
    return driverError(kCodeIllegalDataValue, fmt::format("{} is not a single value.", path));
  return scalar{cur->kind, cur->text, cur->b};
}

// from_chars does not accept a leading plus, so it is removed first. The whole text must be used
// up: "21.5" passes, "21.5 C" does not. "inf" and "nan" parse but are refused as not finite.
std::optional<double> finiteFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // d is uninitialised until the parse succeeds, so the check of r.ec must stay in front of
  // isfinite.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

// Converts by the item's data type first and the JSON kind second, then leaves range and word
// layout to ToWords. Errors are plain here; ReadItem gives them a driver code.
Result<std::vector<uint16_t>> toWords(const Item& item, const scalar& v) {
  const bool isNum = v.kind == JSON::Kind::Number, isStr = v.kind == JSON::Kind::String;
  if (item.DataType == "STRING") {
    std::string s = v.kind == JSON::Kind::Bool ? (v.b ? "true" : "false") : v.text;
    // The cut counts bytes. With a StringLength of 0 or less the text stays whole.
    if (item.StringLength > 0 && s.size() > static_cast<size_t>(item.StringLength))
      s.resize(static_cast<size_t>(item.StringLength));
    return ToWords(item, decode::Value(std::move(s)));
  }
  if (item.DataType == "BOOL") {
    // Right as it stands for a JSON boolean; the branches below replace it for numbers and
    // strings.
    bool b = v.b;
    if (isNum) {
      auto d = finiteFloat(v.text);
      if (!d) return Err::Newf("the value {} is not on or off", v.text);
      // Any number but zero is on, so 0.5 and -1 both give true.
      b = *d != 0;
    } else if (isStr) {
      // Case and outer blanks do not matter: " ON " is true. Other text is refused, even "2",
      // although the JSON number 2 counts as on.
      std::string w = lower(core::TrimSpace(v.text));
      if (w == "1" || w == "on" || w == "yes" || w == "true")
        b = true;
      else if (w == "0" || w == "off" || w == "no" || w == "false")
        b = false;
      else
        return Err::Newf("the value {} is not on or off; choose data type STRING",
                         core::Quote(v.text));
    }
    return ToWords(item, decode::Value(b));
  }
  if (isNum) {
    int64_t i;
    // Tries an exact integer first, because a double would turn 9007199254740993 into
    // 9007199254740992. "21.5" stops at the dot and "2.5e3" too, so they fall through to the
    // double, as does an integer outside int64.
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
    if (r.ec == std::errc() && r.ptr == v.text.data() + v.text.size())
      return ToWords(item, decode::Value(i));
    auto d = finiteFloat(v.text);
    if (!d) return Err::Newf("the value {} is not a number", v.text);
    return ToWords(item, decode::Value(*d));
  }
  if (isStr) {
    auto d = finiteFloat(core::TrimSpace(v.text));
    if (!d)
      return Err::Newf("the value {} is not a number; choose data type STRING",
                       core::Quote(v.text));
    return ToWords(item, decode::Value(*d));
  }
  // Booleans are what remains here, since bodyValue lets no null, object or array through.
  return ToWords(item, decode::Value(int64_t{v.b ? 1 : 0}));
}

// Goes down depth first and adds one node per scalar: {"a":{"b":1}} read from /api/s gives
// "/api/s#a.b". Nulls are left out because reading one is an error. The recursion is bounded by
// DecodeJSON's depth limit.
void walk(const JSON& v, const std::string& path, const std::string& prefix,
          std::vector<BrowseNode>& out) {
  switch (v.kind) {
    case JSON::Kind::Null:
      return;
    case JSON::Kind::Object:
      for (const auto& [k, m] : v.members) {
        // A path uses these characters as separators, so such a member could not be addressed. Its
        // whole subtree is skipped.
        if (k.find_first_of(".[]") != std::string::npos) continue;
        walk(m, path, prefix.empty() ? k : prefix + "." + k, out);
      }
      return;
    case JSON::Kind::Array:
      for (size_t i = 0; i < v.items.size(); ++i)
        walk(v.items[i], path, prefix + "[" + std::to_string(i) + "]", out);
      return;
    default: {
      BrowseNode n;
      // An empty prefix means the body itself is a scalar, and the address is then the bare path
      // without "#".
      n.Address = prefix.empty() ? path : path + "#" + prefix;
      n.Name = n.Address;
      // A JSON number does not say whether it is meant as an integer, so FLOAT64 is offered for
      // all of them.
      n.DataType = v.kind == JSON::Kind::Bool     ? "BOOL"
                   : v.kind == JSON::Kind::Number ? "FLOAT64"
                                                  : "STRING";
      out.push_back(std::move(n));
    }
  }
}

// Outcome of one path within a single ReadItems call: body after a 200, otherwise err.
struct reply {
  std::string body;
  Err err;
};

class restDriver final : public ItemDriver, public Browser {
 public:
  // The timeout is read from cfg_ because the parameter has already been moved from. That needs
  // cfg_ to stay declared before http_, as members are initialised in declaration order.
  restDriver(MachineConfig cfg, std::string base, HeaderMap headers, std::string caFile)
      : cfg_(std::move(cfg)),
        base_(std::move(base)),
        headers_(std::move(headers)),
        http_(httpc::ClientOptions{
            std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Timeout), caFile}) {}

  kel::Err Close() override {
    {
      std::lock_guard lk(mu_);
      health_.Connected = false;
    }
    http_.CloseIdle();
    return {};
  }
  // Requests the bare base URL. Only a failed request or a 401 counts as a failure; a 404 or 500
  // still shows that a server answers, and the endpoint need not be readable itself.
  kel::Err Connect(const core::Context& ctx) override {
    auto r = get(ctx, "");
    // Locked after the request, so Health() does not wait for the network.
    std::lock_guard lk(mu_);
    if (!r) return recordLocked(mapError(r.err()));
    if (r->first == 401) return recordLocked(statusError(401, ""));
    health_.Connected = true;
    return {};
  }
  driver::Health Health() const override {
    std::lock_guard lk(mu_);
    return health_;
  }
  kel::Err WriteItem(const core::Context&, const Item&, std::span<const uint16_t>) override {
    return driverError(kCodeNotSupported,
                       "The REST API connection only reads: values cannot be written through it "
                       "yet.");
  }

  // Fetches each distinct path once per call and shares the reply among its items. A bad address,
  // status or value marks just its own items, but a failed request ends the call and discards the
  // values read so far.
  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ItemValue> out(items.size());
    std::map<std::string, reply> replies;
    for (size_t i = 0; i < items.size(); ++i) {
      auto a = Parse(items[i].Address);
      if (!a) {
        out[i].Err = driverError(kCodeIllegalDataAddress, a.err().Text());
        continue;
      }
      auto it = replies.find(a->path);
      if (it == replies.end()) {
        auto r = get(ctx, a->path);
        if (!r) {
          std::lock_guard lk(mu_);
          return recordLocked(mapError(r.err()));
        }
        reply rp;
        if (r->first == 200)
          rp.body = std::move(r->second);
        else
          rp.err = statusError(r->first, a->path);
        // Replies with another status are kept too, so a missing path used by ten items costs one
        // request.
        it = replies.emplace(a->path, std::move(rp)).first;
      }
      if (it->second.err) {
        out[i].Err = it->second.err;
        continue;
      }
      auto w = ReadItem(it->second.body, a->jsonPath, items[i]);
      if (!w) {
        out[i].Err = w.err();
        continue;
      }
      out[i].Words = std::move(*w);
    }
    std::lock_guard lk(mu_);
    // Reached even when every item holds an error, so item errors neither clear Connected nor
    // count in ErrorCount. LastError and ErrorCode keep the last recorded fault.
    health_.Connected = true;
    health_.LastSuccess = std::chrono::system_clock::now();
    // Covers the whole call, with all its requests and the decoding, not a single round trip.
    health_.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return out;
  }

  // Only the part before "#" selects the reply: "/api/s#a" lists all of /api/s. A blank path lists
  // the base URL.
  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override {
    std::string p;
    if (!core::TrimSpace(path).empty()) {
      auto a = Parse(path);
      if (!a) return driverError(kCodeIllegalDataAddress, a.err().Text());
      p = a->path;
    }
    auto r = get(ctx, p);
    if (!r) {
      std::lock_guard lk(mu_);
      return recordLocked(mapError(r.err()));
    }
    if (r->first != 200) return statusError(r->first, p);
    auto doc = DecodeJSON(r->second);
    if (!doc)
      return driverError(kCodeIllegalDataValue,
                         "The reply is not JSON, so nothing can be listed. Enter the tag "
                         "addresses yourself.");
    std::vector<BrowseNode> out;
    walk(*doc, p, "", out);
    // Compares addresses as text, so "[10]" comes before "[2]".
    std::sort(out.begin(), out.end(),
              [](const BrowseNode& a, const BrowseNode& b) { return a.Address < b.Address; });
    return out;
  }

 private:
  // The caller must hold mu_. Connected is cleared only when the error says the server did not
  // answer. An error that is not a driver Error passes through uncounted. The error is returned so
  // that callers can record and return in one step.
  kel::Err recordLocked(const kel::Err& e) {
    const auto* d = As<Error>(e);
    if (!d) return e;
    if (!d->Answered()) health_.Connected = false;
    health_.LastError = d->Message;
    health_.ErrorCode = d->Code;
    health_.ErrorCount++;
    return e;
  }

  // GET base + path with redirects followed by hand under one deadline: the status and,
  // for 200, the body.
  Result<std::pair<int, std::string>> get(const core::Context& ctx, const std::string& path) {
    auto [c, cancel] = core::WithTimeout(ctx, cfg_.Timeout);
    // Runs the cancel function on every way out of the loop below, so the timeout is released on
    // errors too.
    struct done {
      core::CancelFunc f;
      ~done() { f(); }
    } d{cancel};
    httpc::Request req;
    req.method = "GET";
    req.url = base_ + path;
    for (const auto& [k, v] : headers_) req.headers.emplace_back(k, v);
    req.maxBody = kMaxBody + 1;
    // Each redirect is compared with this first address, not with the previous hop.
    const httpc::URLParts first = httpc::ParseURL(req.url);
    for (int n = 1;; ++n) {
      auto r = http_.Do(c, req);
      if (!r) return r.err();
      // A 3xx without Location is no redirect to follow; it goes back as a plain status.
      if (r->status < 300 || r->status > 399 || r->Header("Location").empty()) {
        if (r->status != 200) return std::pair<int, std::string>(r->status, std::string());
        if (r->body.size() > kMaxBody) return Err::Of(ReplyTooLarge{});
        return std::pair<int, std::string>(200, std::move(r->body));
      }
      // n counts requests, so a fifth reply that redirects again is refused.
      if (n >= kMaxRequests) return Err::New("too many redirects");
      // Location may be relative, so it is resolved against the address just requested.
      std::string next = httpc::ResolveURL(req.url, r->Header("Location"));
      const httpc::URLParts to = httpc::ParseURL(next);
      // The same headers, login included, go out with every request. Keeping host and port fixed,
      // and HTTPS from falling back to HTTP, stops a redirect from carrying them elsewhere.
      if (!to.ok || to.HostPort() != first.HostPort() ||
          (first.scheme == "https" && to.scheme != "https"))
        return Err::Of(RedirectRefused{});
      req.url = std::move(next);
    }
  }

  MachineConfig cfg_;
  std::string base_;
  HeaderMap headers_;
  httpc::Client http_;
  // Guards health_ and is mutable so that the const Health() can lock it. The configuration, base
  // and headers are not changed after construction and are read without it.
  mutable std::mutex mu_;
  driver::Health health_;
};

}  // namespace

const Protocol& Record() {
  static const Protocol p{"rest",
                          "REST API",
                          "JSON APIs over HTTP or HTTPS \u00b7 reads only",
                          false,
                          "/api/line1/status#temperature, /api/line1/status#items[0].value",
                          true};
  return p;
}

// Errors from bodyValue already carry a code and pass unchanged; conversion errors from toWords
// all become kCodeIllegalDataValue.
Result<std::vector<uint16_t>> ReadItem(std::string_view body, const std::string& jsonPath,
                                       const Item& item) {
  auto v = bodyValue(body, jsonPath);
  if (!v) return v.err();
  auto w = toWords(item, *v);
  if (!w) return driverError(kCodeIllegalDataValue, w.err().Text());
  return w;
}

// Splits at the first "#". "#values.temp" has an empty path and reads the base URL; "/api/x" has
// no JSON path and takes the whole body.
Result<Address> Parse(std::string_view address) {
  std::string_view a = core::TrimSpace(address);
  auto refuse = [&] {
    return Err::Newf(
        "{} is not a REST address: use a path and a value, e.g. /api/line1/status#temperature",
        core::Quote(address));
  };
  Address out;
  auto hash = a.find('#');
  out.hasHash = hash != std::string_view::npos;
  out.path = std::string(a.substr(0, hash));
  if (out.hasHash) out.jsonPath = std::string(a.substr(hash + 1));
  if (a.empty() || (out.path.empty() && out.jsonPath.empty())) return refuse();
  // get() appends the path directly to a base without a final slash, so "api/x" would run into its
  // last segment. "?" is allowed for a query on the base itself.
  if (!out.path.empty() && out.path[0] != '/' && out.path[0] != '?') return refuse();
  if (out.path.starts_with("//") || out.path.find_first_of(" \t\r\n\\") != std::string::npos)
    return refuse();
  // hasHash separates "/api/x#", refused here for its empty JSON path, from "/api/x", which is
  // fine.
  if (out.hasHash && !jsonPathOK(out.jsonPath))
    return Err::Newf("{}: after # give the path in the JSON reply, e.g. values.temp or items[0].v",
                     core::Quote(address));
  return out;
}

Result<std::unique_ptr<Driver>> New(const MachineConfig& in, std::string caFile) {
  MachineConfig cfg = in;
  // Zero or a negative duration stands for not set; every request would otherwise start with its
  // deadline already over.
  if (cfg.Timeout <= core::Duration::zero()) cfg.Timeout = 2s;
  std::string base(core::TrimSpace(setting(cfg, "endpoint")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const httpc::URLParts u = httpc::ParseURL(base);
  if (!u.ok || u.host.empty() || (u.scheme != "http" && u.scheme != "https"))
    return NewSettingError("endpoint", "no REST address set: use e.g. https://192.168.1.60/api");
  if (u.hasUserinfo)
    return NewSettingError(
        "endpoint", "put the user name and password in their own fields, not in the address");
  auto headers = authHeaders(cfg);
  if (!headers) return headers.err();
  return std::unique_ptr<Driver>(std::make_unique<restDriver>(
      std::move(cfg), std::move(base), std::move(*headers), std::move(caFile)));
}

// Hands the registry a factory and an address check; the check returns Parse's error, empty for a
// valid address. caFile is captured by value, so the factory does not depend on this call's
// parameter.
kel::Err Register(Registry& registry, std::string caFile) {
  return registry.RegisterItems(
      Record(), [caFile](const MachineConfig& cfg) { return New(cfg, caFile); },
      [](std::string_view a) { return Parse(a).err(); });
}

}  // namespace kel::driver::rest
