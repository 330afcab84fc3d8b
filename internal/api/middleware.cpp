/*
 * Wraps handlers in filters: each takes the next handler and returns one that either calls it or
 * writes an error and stops. The correlation filter has to sit outside the fault catcher, which
 * reads the id back from the answer's headers for its message. Headers are set before the next
 * handler runs, so they are also on refusals and survive the reset after a fault. Marks for inner
 * and relayed requests travel in the request context, and the loopback filters consult the relay
 * mark. The support-account filters read the current user, so the identity must be in the context
 * before they run.
 */
#include "internal/api/middleware.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/correlation.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/supervise.hpp"

namespace kel::api {

namespace {

// The policy is cut where the two variable source lists go: connect-src ends this piece, and
// frame-src ends the next. Each piece therefore ends in a space, and the second starts with the
// semicolon that closes the connect-src list.
constexpr std::string_view kCSPPiece1 =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src ";
constexpr std::string_view kCSPPiece2 =
    "; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'self'; "
    "form-action 'self'; frame-src ";

// The addresses of these two objects are the context keys; their values are not used. Being
// separate objects they have different addresses, so the two marks cannot be mixed up.
const char innerKey = 0;
const char relayKey = 0;

bool isWriteMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// The media type of a Content-Type value in lower case, parameters dropped.
std::string mediaType(std::string_view ct) {
  // Without a semicolon the position is npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  size_t semi = ct.find(';');
  std::string_view t = core::TrimSpace(ct.substr(0, semi));
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A scheme starts with a letter; digits, plus, minus and dot are allowed from the second character
// on.
bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Colon and brackets are let in for ports and IPv6 addresses. Spaces, semicolons and commas are
// not, so an address cannot end the frame-src list or start another directive.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']';
}

// The URL parser's rule: what follows the host's last colon is digits only.
bool validPort(std::string_view authority) {
  // The authority must not be empty, because front() is read at once; frameSources checks that
  // first. For "[fd00::5]:9000" the port is looked for after the bracket, so the colons inside the
  // address do not count. A colon with nothing after it passes.
  size_t colon;
  if (authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == authority.size()) return true;
    if (authority[end + 1] != ':') return false;
    colon = end + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string_view::npos) return true;
  }
  for (char c : authority.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The message is kept as a view, not copied, so it must outlive the handler; the callers pass
// string literals.
Handler localFilter(Handler next, std::string_view message) {
  return [next = std::move(next), message](Response& w, Request& r) {
    // A relayed request is never local, whatever address it carries.
    if (viaRelay(r) || !isLoopbackIP(SplitHost(r.remoteAddr))) {
      writeError(w, "FORBIDDEN", message);
      return;
    }
    next(w, r);
  };
}

// Clears what a failed handler had put into its answer, keeping the headers that the
// outer filters set (correlation id, security headers).
void resetForError(Response& w) {
  // Status and body of the failed answer go away with the old object, since the new one starts
  // empty.
  Response fresh;
  // The headers left out describe the body that is being thrown away. The others are copied with
  // Add, which keeps a header that occurs more than once.
  for (const auto& [k, v] : w.Header().Fields()) {
    if (EqualFold(k, "Content-Disposition") || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Content-Encoding") || EqualFold(k, "Content-Range") ||
        EqualFold(k, "Content-Type"))
      continue;
    fresh.Header().Add(k, v);
  }
  w = std::move(fresh);
}

}  // namespace

Handler correlation(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    std::string id = core::NewCorrelationID();
    // The header is set first because the next line moves the id away.
    w.Header().Set("X-Correlation-Id", id);
    r.ctx = core::WithCorrelation(r.ctx, std::move(id));
    next(w, r);
  };
}

Middleware recoverer(core::Logger log) {
  return [log = std::move(log)](Handler next) -> Handler {
    return [log, next = std::move(next)](Response& w, Request& r) {
      std::exception_ptr fault;
      try {
        next(w, r);
        // A normal return ends here; the code below the try block is for faults only.
        return;
      } catch (const AbortHandler&) {
        // This clause must stand before the catch-all, or a wanted abort would be recorded as a
        // fault and answered with 500.
        throw;
      } catch (...) {
        fault = std::current_exception();
      }
      core::RecordPanic(r.ctx, log, "http " + r.method + " " + r.path, core::PanicText(fault));
      // A streamed answer cannot be taken back: drop the connection instead.
      if (w.Flushed()) throw AbortHandler{};
      // Must come after the Flushed check, since it replaces the whole answer. The correlation id
      // read below is still there because the reset copies that header.
      resetForError(w);
      std::string msg = "Something failed on the server (ref ";
      msg += w.Header().Get("X-Correlation-Id");
      msg += "). The details are in the log.";
      writeError(w, "INTERNAL", msg);
    };
  };
}

// Turns addresses into policy sources. An address that fails a check is skipped without an error
// and the rest still count; duplicates are kept, and the host is written as given while the scheme
// is lower-cased.
std::string frameSources(const std::vector<std::string>& addresses) {
  std::string out = "'self'";
  for (const std::string& a : addresses) {
    std::string_view u = core::TrimSpace(a);
    size_t colon = u.find(':');
    // No colon means no scheme, and a colon at the start means an empty one.
    if (colon == std::string_view::npos || colon == 0) continue;
    bool okScheme = true;
    for (size_t i = 0; i < colon; ++i) okScheme = okScheme && schemeChar(u[i], i == 0);
    if (!okScheme) continue;
    std::string scheme(u.substr(0, colon));
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (scheme != "http" && scheme != "https") continue;
    std::string_view rest = u.substr(colon + 1);
    if (rest.substr(0, 2) != "//") continue;  // no authority: no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The parser also refuses a malformed escape in the path or the fragment.
    std::string_view after = rest.substr(authority.size());
    // For "/view?x=1#top" the path is "/view" and the fragment "top". The smaller of the two
    // positions ends the path, so a question mark inside the fragment does not count; with neither
    // present both are npos and the path is the whole rest.
    size_t hash = after.find('#');
    std::string_view path = after.substr(0, std::min(after.find('?'), hash));
    std::string_view frag =
        hash == std::string_view::npos ? std::string_view() : after.substr(hash + 1);
    std::string scratch;
    if (!PercentDecode(path, scratch) || !PercentDecode(frag, scratch)) continue;
    // The empty check has to come before validPort. An @ would mean user information, which does
    // not belong in a policy source.
    if (authority.empty() || authority.find('@') != std::string_view::npos) continue;
    bool okHost = true;
    for (char c : authority) okHost = okHost && hostChar(c);
    if (!okHost || !validPort(authority)) continue;
    out += ' ';
    out += scheme;
    out += "://";
    out += authority;
  }
  return out;
}

Middleware securityHeaders(std::string connectSources, std::function<std::string()> frameSrc) {
  // The fixed part is put together once when the filter is created; the frame sources are asked
  // for on each request, so a change in them shows without rebuilding the filter.
  std::string prefix(kCSPPiece1);
  prefix += connectSources;
  prefix += kCSPPiece2;
  return [prefix = std::move(prefix), frameSrc = std::move(frameSrc)](Handler next) -> Handler {
    return [prefix, frameSrc, next = std::move(next)](Response& w, Request& r) {
      std::string csp = prefix;
      // Without a function the page may frame its own origin only.
      csp += frameSrc ? frameSrc() : std::string("'self'");
      Headers& h = w.Header();
      h.Set("Content-Security-Policy", csp);
      h.Set("X-Frame-Options", "SAMEORIGIN");
      h.Set("Referrer-Policy", "no-referrer");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      if (r.tls) h.Set("Strict-Transport-Security", "max-age=31536000");
      next(w, r);
    };
  };
}

Handler noStore(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

Handler csrf(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    // GET, HEAD and other methods pass unchecked, so a handler that changes something must be
    // reached by one of the four write methods.
    if (isWriteMethod(r.method)) {
      // A plain HTML form cannot set this header. An empty value counts as missing, and the check
      // comes first: a request wrong on both counts gets the 403.
      if (r.header.Get("X-Requested-With").empty()) {
        writeError(w, "CSRF_HEADER_MISSING", "The request is missing the X-Requested-With header.");
        return;
      }
      // A length other than 0 counts as a body, including the -1 of a body whose length is not
      // known. A DELETE without a body needs no Content-Type.
      if (r.contentLength != 0 && mediaType(r.header.Get("Content-Type")) != "application/json") {
        writeError(w, "UNSUPPORTED_MEDIA_TYPE", "Send the request body as application/json.");
        return;
      }
    }
    next(w, r);
  };
}

Handler localOnly(Handler next) {
  return localFilter(std::move(next), "Metrics are available on this PC only.");
}

Handler localSetupOnly(Handler next) {
  return localFilter(std::move(next),
                     "Create the first administrator on the Kelvanor PC itself: open "
                     "http://localhost:8080 there.");
}

std::string clientIP(const Request& r) { return std::string(SplitHost(r.remoteAddr)); }

bool isLoopbackIP(std::string_view host) {
  // inet_pton needs a zero-terminated string, which a view does not promise.
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  // Text that is neither an IPv4 nor an IPv6 address, such as an empty host, is not loopback.
  if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(buf, loop6, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
}

core::Context WithInnerRequest(const core::Context& ctx) {
  return core::WithValue(ctx, &innerKey, true);
}
// The mark's presence is what counts, not the value stored with it.
bool isInnerRequest(const Request& r) { return r.ctx.Value(&innerKey) != nullptr; }

core::Context WithViaRelay(const core::Context& ctx) {
  return core::WithValue(ctx, &relayKey, true);
}
bool viaRelay(const Request& r) { return r.ctx.Value(&relayKey) != nullptr; }

namespace {

// Refuses the time-limited support account (an access end is set) with message.
Handler refuseSupport(Handler next, std::string_view message) {
  return [next = std::move(next), message](Response& w, Request& r) {
    // Tests whether an access end is set, not whether it has passed. The message is held as a
    // view, so it must outlive the handler.
    if (currentUser(r).AccessUntil) {
      writeError(w, "FORBIDDEN", message);
      return;
    }
    next(w, r);
  };
}

}  // namespace

Handler notForSupport(Handler next) {
  return refuseSupport(std::move(next),
                       "Tolvane support cannot change accounts, API keys or directory sign-in. "
                       "Ask the plant's administrator.");
}

// On false the answer is already written and the caller must return without writing another. The
// role is not looked at, just the access end.
bool plantAdminOnly(Response& w, const Request& r) {
  if (!currentUser(r).AccessUntil) return true;
  writeError(w, "FORBIDDEN", "Only the plant's own administrators can change support access.");
  return false;
}

Handler notForSupportOutbound(Handler next) {
  return refuseSupport(std::move(next),
                       "Tolvane support cannot take plant data out or change where it is sent "
                       "(reports, notifications, outside databases, backups). Ask the plant's "
                       "administrator.");
}

}  // namespace kel::api
