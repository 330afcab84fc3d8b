// Relay calls over the shared HTTP client; replies read up to 1 MiB.
#include "internal/skyloft/client.hpp"

#include <boost/json.hpp>

#include "internal/core/base64.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::skyloft {
namespace {

// Sends relay calls as JSON and turns each answer into data or a typed error. Most calls build
// their body with the JSON writer and hand it to callH, which adds the headers, judges the status
// and checks that a success is JSON. AIStream builds its own request because its reply goes to a
// sink in pieces, but both paths read a failure's envelope through the same helper. The address
// and time-out are fixed when the client is made, and the calls are const and keep their working
// data in locals.
constexpr size_t kMaxReply = 1 << 20;

// Compares exactly, so the caller lowers the host first. The suffix includes its dot:
// plant.localhost matches, while notlocalhost and localhost.example.com do not.
bool localHost(std::string_view h) {
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h.ends_with(".localhost");
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 become where char is signed.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The envelope {"error":{"code","message"}} with keys matched ignoring case.
void envelope(std::string_view body, Error& e) {
  auto v = core::ParseJSON(body);
  // A body that is not a JSON object, such as a proxy's HTML page, leaves Code and Message empty.
  // The status still gets through: a 502 then reads "skyloft: 502 : ".
  if (!v || !v->is_object()) return;
  for (const auto& kv : v->as_object()) {
    // Walks all keys because a direct lookup would be case-sensitive. If several spellings occur,
    // the last one wins.
    if (lower(kv.key()) != "error" || !kv.value().is_object()) continue;
    for (const auto& f : kv.value().as_object()) {
      if (!f.value().is_string()) continue;
      std::string k = lower(f.key());
      if (k == "code") e.Code = std::string(f.value().as_string());
      if (k == "message") e.Message = std::string(f.value().as_string());
    }
  }
}

// The Error is stored as a typed value inside the Err, so callers can get it back with As<Error>
// and read the status or the user message.
Err failed(const httpc::Response& r) {
  Error e;
  e.Status = r.status;
  envelope(r.body, e);
  return Err::Of(std::move(e));
}

}  // namespace

std::string Error::Text() const {
  return "skyloft: " + std::to_string(Status) + " " + Code + ": " + Message;
}

kel::Result<std::unique_ptr<Client>> Client::New(std::string base,
                                                 std::chrono::milliseconds timeout) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpc::URLParts u = httpc::ParseURL(base);
  if (!u.ok || u.host.empty()) return Err::New("skyloft: the relay address does not parse");
  if (u.scheme != "https" && !(u.scheme == "http" && localHost(lower(u.host))))
    return Err::New("skyloft: the relay address must be https (http only to this machine)");
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Client>(new Client(std::move(base), timeout));
}

// Fails in three ways: the HTTP client's own error is passed on as it is, a status of 300 or more
// becomes an Error, and a success whose body is not JSON becomes a wrapped parse error. An empty
// 200 is in the last group.
kel::Result<httpc::Headers> Client::callH(const core::Context& ctx, std::string_view path,
                                          std::string_view credential, std::string_view value,
                                          std::string* reply) const {
  httpc::Request req;
  req.url = base_ + std::string(path);
  req.body = std::string(value);
  req.timeout = timeout_;
  req.maxBody = kMaxReply;
  req.headers.emplace_back("Content-Type", "application/json");
  // An empty credential sends no Authorization header at all, unlike AIStream.
  if (!credential.empty())
    req.headers.emplace_back("Authorization", "Bearer " + std::string(credential));
  auto r = httpc::Do(ctx, req);
  if (!r) return r.err();
  if (r->status >= 300) return failed(*r);
  auto v = core::ParseJSON(r->body);
  if (!v) return Err::Wrap(v.err(), "skyloft: reply");
  // The text is handed on, not the parsed value, so a caller that needs fields parses it again.
  if (reply) *reply = std::move(r->body);
  return std::move(r->headers);
}

kel::Err Client::AIStream(const core::Context& ctx, std::string_view credential, std::string body,
                          const std::function<bool(std::string_view)>& sink) const {
  httpc::Request req;
  req.url = base_ + "/api/plant/v1/ai";
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + std::string(credential));
  // A failure's body is kept for its envelope instead of going to the sink.
  std::string errBody;
  // The callback holds errBody and the sink by reference, which works because both outlive the
  // call to Do below.
  req.onData = [&](int status, std::string_view chunk) {
    if (status < 300) return sink(chunk);
    // Appends only what still fits. With 1,048,000 bytes held, 576 remain of the 1,048,576, so a
    // longer chunk is cut there. The min keeps the unsigned subtraction from wrapping.
    errBody.append(chunk.substr(0, kMaxReply - std::min(kMaxReply, errBody.size())));
    return errBody.size() < kMaxReply;
  };
  auto r = httpc::Do(ctx, req);
  if (!r) return r.err();
  if (r->status >= 300) {
    // The failure text went to the callback, so it is put into a copy of the response, where the
    // envelope reader looks for it.
    httpc::Response f = *r;
    f.body = errBody;
    return failed(f);
  }
  return {};
}

// The reply's headers are dropped; the err() of a successful call is the empty Err.
kel::Err Client::PasswordHelp(const core::Context& ctx, std::string_view credential,
                              std::string_view username, std::string_view note) const {
  std::string b;
  core::JsonWriter w(b);
  w.BeginObject().Field("note", note).Field("username", username).EndObject();
  return callH(ctx, "/api/plant/v1/password-help", credential, b, nullptr).err();
}

kel::Err Client::Mail(const core::Context& ctx, std::string_view credential, std::string_view kind,
                      std::string_view to, std::string_view dataJSON) const {
  std::string b;
  core::JsonWriter w(b);
  // Raw text goes in without quoting or escaping, so it must already be valid JSON. Empty input
  // becomes {} to keep the body well formed.
  w.BeginObject().Key("data").Raw(dataJSON.empty() ? "{}" : dataJSON);
  w.Field("kind", kind).Field("to", to).EndObject();
  return callH(ctx, "/api/plant/v1/mail", credential, b, nullptr).err();
}

// Keys are written in alphabetical order, in the files too, and a test compares the body as text,
// so moving a field breaks it.
kel::Err Client::Notify(const core::Context& ctx, std::string_view credential,
                        std::string_view category, std::string_view subject,
                        const std::vector<std::string>& to, std::string_view text,
                        const std::vector<NotifyFile>& files, std::string_view cardJSON) const {
  std::string b;
  core::JsonWriter w(b);
  w.BeginObject();
  if (!cardJSON.empty()) w.Key("card").Raw(cardJSON);
  w.Field("category", category).Key("files").BeginArray();
  // File contents may be arbitrary bytes, which a JSON string cannot carry. Base64 makes four
  // characters of every three bytes: "a,b" is sent as "YSxi".
  for (const NotifyFile& f : files)
    w.BeginObject()
        .Field("data", core::Base64Encode(f.data))
        .Field("name", f.name)
        .Field("type", f.type)
        .EndObject();
  w.EndArray().Field("subject", subject).Field("text", text).Key("to").BeginArray();
  for (const auto& t : to) w.String(t);
  w.EndArray().EndObject();
  return callH(ctx, "/api/plant/v1/notify", credential, b, nullptr).err();
}

// max is passed to the relay and not applied to the answer here, so the list is as long as what
// the relay sends.
kel::Result<std::vector<Photo>> Client::Photos(const core::Context& ctx,
                                               std::string_view credential, std::string_view query,
                                               int max) const {
  std::string b, reply;
  core::JsonWriter w(b);
  w.BeginObject().Field("max", max).Field("query", query).EndObject();
  auto h = callH(ctx, "/api/plant/v1/photos", credential, b, &reply);
  if (!h) return h.err();
  auto v = core::ParseJSON(reply);
  if (!v || !v->is_object()) return Err::New("skyloft: photos: not a JSON object");
  std::vector<Photo> out;
  auto* ps = v->as_object().if_contains("photos");
  // A missing or odd list counts as no photos, while a reply that is no object at all is an error.
  if (!ps || !ps->is_array()) return out;
  for (const auto& p : ps->as_array()) {
    if (!p.is_object()) continue;
    const auto& o = p.as_object();
    Photo ph;
    // A field that is missing or not a string stays empty, and the photo is still kept.
    auto s = [&o](std::string_view k, std::string& dst) {
      if (auto* x = o.if_contains(k); x && x->is_string()) dst = std::string(x->as_string());
    };
    s("id", ph.id);
    s("title", ph.title);
    s("thumb", ph.thumb);
    s("url", ph.url);
    s("page", ph.page);
    s("photographer", ph.photographer);
    s("source", ph.source);
    s("licence", ph.licence);
    // Only a whole number counts; 640.0 or "640" leaves the size at 0.
    if (auto* x = o.if_contains("width"); x && x->is_int64()) ph.width = x->as_int64();
    if (auto* x = o.if_contains("height"); x && x->is_int64()) ph.height = x->as_int64();
    out.push_back(std::move(ph));
  }
  return out;
}

}  // namespace kel::skyloft
