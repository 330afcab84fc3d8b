/*
 * Implements the plain HTTP values that handlers work with: header lists that ignore case, lookups
 * in a request's query, path parameters and cookies, and a response that gathers status and body
 * in memory. Query and cookie lookups scan the raw text anew on each call and cache nothing. In a
 * response, status 0 means that nothing has started; the first WriteHeader, Write, Flush or
 * accepted WebSocket fixes the status, and an upgrade is possible only before that. Flush passes
 * the gathered body to the stream, if there is one, and the response stays usable for more. The
 * free helpers decode, split and classify text without any shared state.
 */
#include "internal/api/http.hpp"

#include <array>

#include "internal/api/transport/websocket.hpp"
#include "internal/core/gofmt.hpp"

namespace kel::api {

namespace {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 characters, pass
// through unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Gives -1 for a character that is no hex digit, which callers must test before they combine two
// digits.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The loop below indexes b with a's length, so unequal sizes have to leave here.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// --- Headers -------------------------------------------------------------------------

std::string_view Headers::Get(std::string_view name) const {
  // The returned view points into fields_ and is void once the headers change. A field with an
  // empty value looks the same as an absent one; Has tells them apart.
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

// The first field of this name keeps its place in the order and takes the new value; only a new
// name is added at the end.
void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!EqualFold(it->first, name)) continue;
    it->second.assign(value);
    // Drop any further values of the same name.
    for (auto jt = it + 1; jt != fields_.end();) {
      // erase invalidates iterators from jt onwards, so the loop continues from the one it
      // returns.
      if (EqualFold(jt->first, name))
        jt = fields_.erase(jt);
      else
        ++jt;
    }
    return;
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Existing fields of the same name stay, which headers such as Set-Cookie need, as they may
  // occur several times.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// --- Request -------------------------------------------------------------------------

namespace {

// Calls fn(key, value) for every pair of a query string, both still encoded; stops
// when fn returns true.
template <class F>
void eachQueryPair(std::string_view q, F fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs are skipped: "a=1&&b" yields a with "1" and then b with an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first '=' divides the pair, so "f=a=b" gives the key f and the value "a=b".
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (fn(k, v)) return;
  }
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  eachQueryPair(rawQuery, [&](std::string_view k, std::string_view v) {
    std::string key;
    // Keys are compared after decoding, so "%78=1" is found as x. A key that cannot be decoded
    // matches nothing, and the search goes on with the next pair.
    if (!PercentDecode(k, key, true) || key != name) return false;
    // A malformed value reads as absent, as the parameter's pair is unusable.
    if (!PercentDecode(v, out, true)) out.clear();
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  // Looks at the key only. For "x=", "x" or "x=%zz" this is true while Query gives an empty
  // string, which is how a caller tells an empty parameter from an absent one.
  eachQueryPair(rawQuery, [&](std::string_view k, std::string_view) {
    std::string key;
    found = PercentDecode(k, key, true) && key == name;
    return found;
  });
  return found;
}

std::string_view Request::Param(std::string_view name) const {
  // The innermost level wins when two levels use one name.
  for (auto it = params.rbegin(); it != params.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

// Searches every Cookie header in order and returns the first match. Names are compared exactly,
// with regard to case, and the value is not percent-decoded.
std::string Request::Cookie(std::string_view name) const {
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of surrounding quotes is dropped, so id="abc" gives abc. The size test keeps a
      // value that is a single quote character from counting as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

// --- Response ------------------------------------------------------------------------

Response::Response() = default;
// The destructor and the moves are defined here because the header only declares Upgrade, and
// unique_ptr needs the complete type to destroy it.
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  // A status outside 100 to 999 becomes 500, so 0 keeps its meaning of not started.
  status_ = status < 100 || status > 999 ? 500 : status;
}

void Response::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

kel::Err Response::Flush() {
  if (status_ == 0) status_ = 200;
  // Without a stream the status is fixed but the body stays and Flushed remains false.
  if (!stream_) return {};
  flushed_ = true;
  kel::Err err = stream_->Send(status_, header_, body_);
  // The body is emptied even when Send failed, so a later Flush does not send the same bytes
  // again.
  body_.clear();
  return err;
}

kel::Err Response::AcceptWebSocket(const Request& r, const WebSocketOptions& opts,
                                   WebSocketSession session) {
  if (!r.websocketUpgrade) return kel::Err::New("websocket: the request asks for no upgrade");
  // Refused once a status is set or an upgrade was accepted. After success the status is 101,
  // which makes later WriteHeader calls do nothing.
  if (status_ != 0 || upgrade_) return kel::Err::New("websocket: the answer has started");
  upgrade_ = std::make_unique<Upgrade>(Upgrade{opts, std::move(session)});
  status_ = 101;
  return {};
}

// --- Helpers -------------------------------------------------------------------------

Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  // Wrapping from the back makes the first middleware outermost: {A, B} and h give A(B(h)). Each
  // middleware function runs once, here, and not for each request.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// out is cleared first, so s must not be a view into it. On false, out may hold the part decoded
// so far and is not to be used.
bool PercentDecode(std::string_view s, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%': "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter
      // A. Decoded bytes are not looked at again, so "%2B" stays a plus even with plusAsSpace.
      if (i + 2 >= s.size()) return false;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// "localhost:8080" gives "localhost", "[::1]:443" gives "::1", and a bare "::1" comes back whole.
// The result is a view into the argument.
std::string_view SplitHost(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return hp;
    // "[v6]" alone or "[v6]:port"; anything else is not host:port.
    if (end + 1 == hp.size() || hp[end + 1] == ':') return hp.substr(1, end - 1);
    return hp;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return hp;
  // More than one colon without brackets: an IPv6 address without a port.
  if (hp.find(':') != colon) return hp;
  return hp.substr(0, colon);
}

std::string_view StatusText(int status) {
  struct Entry {
    int code;
    std::string_view text;
  };
  // The array size must be raised with each added entry: with too many entries for it the code
  // does not compile.
  static constexpr std::array<Entry, 41> kTable{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& e : kTable)
    if (e.code == status) return e.text;
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  auto startsWith = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  if (startsWith("\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith("\xff\xd8\xff")) return "image/jpeg";
  if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
  // RIFF is a container that other formats use too, so the format name at bytes 8 to 11 decides.
  if (startsWith("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  if (startsWith("%PDF-")) return "application/pdf";
  // Blanks are skipped only for the HTML test; the signatures above have to stand at the very
  // start.
  std::string_view t = core::TrimSpace(head);
  auto startsFold = [&](std::string_view p) {
    return t.size() >= p.size() && EqualFold(t.substr(0, p.size()), p);
  };
  if (startsFold("<!DOCTYPE HTML") || startsFold("<html") || startsFold("<head") ||
      startsFold("<body"))
    return "text/html; charset=utf-8";
  // unsigned char matters: as a signed char, the bytes of UTF-8 characters would be negative and
  // count as control characters.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')
      return "application/octet-stream";
  // A multi-byte character cut at the 512-byte mark is still text.
  std::string_view check = head;
  // A UTF-8 character has at most four bytes, so a cut one leaves at most three at the end. Text
  // that is still invalid without them is taken as binary.
  for (int i = 0; i < 3 && !core::ValidUTF8(check) && !check.empty(); ++i) check.remove_suffix(1);
  return core::ValidUTF8(check) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

std::string WsClosed::Text() const {
  return reason.empty() ? "websocket closed: status " + std::to_string(code)
                        : "websocket closed: status " + std::to_string(code) + " " + reason;
}

}  // namespace kel::api
