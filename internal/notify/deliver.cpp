// Delivery of one job: a webhook call (redirects followed here, the rule's header kept
// to the original origin), a mail through the own server, or the relay mailer; and the
// direct mail entry points of reports and account mails.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/core/base64.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/notify/notify.hpp"
#include "internal/platform/smtp/client.hpp"
#include "internal/platform/smtp/mail.hpp"

namespace kel::notify {
namespace {

// Carries a job or a direct mail to its destination and returns an Err that says why it failed.
// send chooses by the rule's channel: webhook runs its own request loop, while email goes to the
// relay function or to sendMail_, depending on the configured route. MailFiles makes the same
// choice of route, and MailOwnServer skips it. The message builders swallow address errors, so the
// callers here run addressHeaders themselves before sendMail_. The relay function is copied under
// mu_ and called with the lock released.
constexpr auto kWebhookTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
constexpr std::string_view kNoRelay =
    "this Kelvanor is not connected to Tolvane, so it cannot send emails through Tolvane; "
    "choose your own mail server in Settings → Notifications";

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest:
// "x-api-KEY" becomes "X-Api-Key". setHeader and the erasures in webhook compare names exactly, so
// a rule's "content-type" needs this form to match "Content-Type".
std::string canonicalHeader(std::string_view n) {
  std::string o(n);
  bool up = true;
  for (char& c : o) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return o;
}

// Replaces the value of a name already in the list, otherwise appends, so a later call wins over
// an earlier one.
void setHeader(httpc::Headers& hs, const std::string& name, std::string value) {
  for (auto& [k, v] : hs)
    if (k == name) {
      v = std::move(value);
      return;
    }
  hs.emplace_back(name, std::move(value));
}

// Puts a CR before each LF that lacks one: "a\nb" becomes "a\r\nb", and an existing "\r\n" stays
// as it is.
std::string crlf(std::string_view x) {
  std::string o;
  // Room for one added CR per 30 characters, 310 bytes for a text of 300; more line breaks just
  // make the string grow.
  o.reserve(x.size() + x.size() / 30);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == '\n' && (i == 0 || x[i - 1] != '\r')) o += '\r';
    o += x[i];
  }
  return o;
}

// From and To from parsed addresses only, so no header can be smuggled in.
kel::Result<std::pair<std::string, std::string>> addressHeaders(
    std::string_view from, const std::vector<std::string>& to) {
  auto f = platform::smtp::ParseAddress(from);
  if (!f) return Err::Wrap(f.err(), "sender");
  std::string t;
  // The first address that does not parse ends the build, so a list is taken whole or not at all.
  for (const auto& r : to) {
    auto a = platform::smtp::ParseAddress(r);
    if (!a) return Err::Wrap(a.err(), "recipient");
    if (!t.empty()) t += ", ";
    t += platform::smtp::FormatAddress(*a);
  }
  return std::pair{platform::smtp::FormatAddress(*f), t};
}

// Writes a control character as visible text, so a file name with a line break cannot start a new
// header line: byte 0x0a becomes the four characters \x0a. Bytes above 0x7f pass unchanged.
std::string quoteParam(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      o += fmt::format("\\x{:02x}", c);
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

}  // namespace

// If the sender or a recipient does not parse, From and To are both left empty and no error is
// given; the caller has to check the addresses before sending.
std::string buildMail(std::string_view from, const std::vector<std::string>& to,
                      std::string_view subject, std::string_view text, core::WallTime now) {
  auto h = addressHeaders(from, to);
  std::string f = h ? h->first : std::string(), t = h ? h->second : std::string();
  return fmt::format(
             "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
             f, t, platform::smtp::EncodeHeader(subject), platform::smtp::FormatDate(now)) +
         crlf(text);
}

std::string buildMultipart(std::string_view from, const std::vector<std::string>& to,
                           std::string_view subject, std::string_view text,
                           const std::vector<Attachment>& files, core::WallTime now) {
  auto h = addressHeaders(from, to);
  std::string f = h ? h->first : std::string(), t = h ? h->second : std::string();
  // The boundary comes from the message time in nanoseconds, so the same inputs and time build the
  // same message. It is quoted in the header but bare on the delimiter lines.
  const std::string b = fmt::format(
      "tolvane-{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  std::string out = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary={}\r\n\r\n",
      f, t, platform::smtp::EncodeHeader(subject), platform::smtp::FormatDate(now), quoteParam(b));
  out += fmt::format(
      "--{}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "{}\r\n",
      b, crlf(text));
  for (const Attachment& a : files) {
    out += fmt::format(
        "--{}\r\nContent-Type: {}; name={}\r\nContent-Disposition: attachment; filename={}\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n",
        b, a.Type.empty() ? "application/octet-stream" : a.Type, quoteParam(a.Name),
        quoteParam(a.Name));
    const std::string enc = core::Base64Encode(a.Data);
    size_t i = 0;
    // Cuts the base64 into lines of 76 characters: 100 bytes encode to 136 characters, written as
    // lines of 76 and 60. The body runs once even for an empty file, which gives one blank line.
    do {
      out.append(enc, i, 76);
      out += "\r\n";
      i += 76;
    } while (i < enc.size());
  }
  out += "--" + b + "--\r\n";
  return out;
}

// Rewrites an error so that it names the webhook's host and not its full URL, whose path or query
// may hold a token.
kel::Err hideURL(const kel::Err& e, std::string_view url) {
  httpc::URLParts u = httpc::ParseURL(url);
  const std::string host = u.ok && !u.host.empty() ? u.HostPort() : "the webhook";
  // Rebuilds the message from operation, host and cause, leaving out the error's own URL, which
  // after a redirect may differ from the rule's.
  if (const auto* ue = As<httpc::URLError>(e)) return Err::Wrap(ue->cause, "{} {}", ue->op, host);
  std::string text = e.Text();
  // The empty check matters: an empty url is found at every position, and the loop below would
  // never advance.
  if (!url.empty() && text.find(url) != std::string::npos) {
    std::string out;
    size_t pos = 0;
    for (size_t f; (f = text.find(url, pos)) != std::string::npos; pos = f + url.size())
      out += text.substr(pos, f - pos) + host;
    out += text.substr(pos);
    return Err::New(out);
  }
  return e;
}

// Returns a function that opens a new connection for each message. It holds its own copy of
// caFile, so it can outlive this call.
SendMailFunc SMTPSender(std::string caFile) {
  return [caFile](const SMTP& m, const std::vector<std::string>& to,
                  std::string_view msg) -> kel::Err {
    auto from = platform::smtp::ParseAddress(m.from);
    if (!from) return Err::Wrap(from.err(), "sender");
    // Parsed before dialling, so a bad address opens no connection. bare keeps the order of to,
    // which lets a refusal below name to[i] as it was given.
    std::vector<std::string> bare;
    for (const auto& r : to) {
      auto a = platform::smtp::ParseAddress(r);
      if (!a) return Err::Wrap(a.err(), "recipient {}", r);
      bare.push_back(a->addr);
    }
    platform::smtp::DialOptions o;
    o.host = m.host;
    o.port = m.port;
    // A value other than "tls" or "starttls" means a connection without encryption.
    o.security = m.security == "tls"        ? platform::smtp::Security::TLS
                 : m.security == "starttls" ? platform::smtp::Security::StartTLS
                                            : platform::smtp::Security::None;
    o.caFile = caFile;
    const std::string addr = platform::smtp::JoinHostPort(m.host, m.port);
    auto c = platform::smtp::Client::Dial(o);
    if (!c) return Err::Wrap(c.err(), "cannot reach the mail server {}", addr);
    platform::smtp::Client& cl = **c;
    if (Err e = cl.Hello("localhost")) return e;
    // Has to come before the sign-in, so that with STARTTLS the password travels encrypted.
    if (o.security == platform::smtp::Security::StartTLS)
      if (Err e = cl.StartTLS()) return Err::Wrap(e, "STARTTLS");
    if (!m.username.empty())
      if (Err e = cl.AuthPlain(m.username, m.password)) return Err::Wrap(e, "mail server sign-in");
    if (Err e = cl.Mail(from->addr)) return e;
    // One refused recipient ends the send before Data, so the others get no mail either.
    for (size_t i = 0; i < bare.size(); ++i)
      if (Err e = cl.Rcpt(bare[i])) return Err::Wrap(e, "recipient {}", to[i]);
    if (Err e = cl.Data(msg)) return e;
    return cl.Quit();
  };
}

// Sends the request and follows redirects in a loop until a final answer, an error or the redirect
// limit. A status below 300 is success; a redirect status without a Location counts as a failure
// like other statuses.
kel::Err Notifier::webhook(const core::Context& ctx, const job& j) {
  const Rule& r = j.rule;
  const std::string payload = PayloadJSON(j.payload);
  httpc::Request req;
  req.url = r.url;
  req.timeout = kWebhookTimeout;
  std::string ctype = "application/json";
  if (!r.body.empty()) {
    req.body = renderBody(r.body, j.payload);
    // Judged on the rule's template, not on the rendered text, so the payload's values cannot
    // change the content type.
    if (!isJSONBody(r.body)) ctype = "application/x-www-form-urlencoded";
  } else {
    req.body = payload;
  }
  setHeader(req.headers, "Content-Type", ctype);
  setHeader(req.headers, "User-Agent", "Kelvanor");
  std::string hname, hvalue;
  // Splits at the first colon, so the value may contain more of them. Without a colon no header is
  // sent and hname stays empty. Set last, a rule's header replaces Content-Type or User-Agent of
  // the same name.
  if (size_t c = r.header.find(':'); c != std::string::npos) {
    hname = canonicalHeader(core::TrimSpace(std::string_view(r.header).substr(0, c)));
    hvalue = std::string(core::TrimSpace(std::string_view(r.header).substr(c + 1)));
    setHeader(req.headers, hname, hvalue);
  }
  const httpc::URLParts origin = httpc::ParseURL(r.url);
  // One deadline covers all hops: if the first answer takes 4 s, the next request has 6 s left.
  const auto deadline = std::chrono::steady_clock::now() + kWebhookTimeout;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Keeps the timeout positive when the deadline has already passed.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    req.timeout = left;
    req.maxBody = 0;  // the answer is not read
    auto resp = httpc::Do(ctx, req);
    if (!resp) return hideURL(resp.err(), r.url);
    const int st = resp->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string loc = resp->Header("Location");
    if (!redirect || loc.empty()) {
      if (st < 300) return {};
      return Err::Newf("the webhook answered HTTP {}", st);
    }
    // Ten redirects are followed, so up to eleven requests go out; a redirect in the eleventh
    // answer ends here. The error text names the number too and has to change with kMaxRedirects.
    if (hop + 1 > kMaxRedirects) {
      httpc::URLError ue;
      ue.op = "Post";
      ue.url = req.url;
      ue.cause = Err::New("stopped after 10 redirects");
      return hideURL(Err::Of(std::move(ue)), r.url);
    }
    // Resolved against the current URL, not the rule's, so a relative Location works on later hops
    // as well.
    req.url = httpc::ResolveURL(req.url, loc);
    // 307 and 308 repeat the request with its method and body. The others go on as a GET without
    // body, so the Content-Type goes too.
    if (st != 307 && st != 308) {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) { return h.first == "Content-Type"; });
    }
    // The rule's header (a token, often) goes only back to the origin it was set for.
    const httpc::URLParts next = httpc::ParseURL(req.url);
    // Scheme, host and port must all match, so a move from http to https on one host is another
    // origin. A header once removed is not put back, even if a later hop returns to the origin.
    const bool same = next.ok && next.scheme == origin.scheme && next.host == origin.host &&
                      next.port == origin.port;
    if (!same && !hname.empty())
      std::erase_if(req.headers, [&](const auto& h) { return h.first == hname; });
  }
}

kel::Err Notifier::send(const core::Context& ctx, const job& j, const notify::Config& cfg) {
  if (j.rule.channel == "email") {
    std::vector<std::string> to = recipients(ctx, j.rule);
    if (to.empty()) return ErrNoRecipients();
    if (cfg.MailVia() == "tolvane") {
      CloudMailer m;
      {
        // Held for the copy only, so a slow relay call does not block others that need mu_.
        std::lock_guard lk(mu_);
        m = cloud_;
      }
      if (!m) return Err::New(std::string(kNoRelay));
      return m(ctx, j.category.empty() ? "alarm" : j.category, to, j.subject, j.body, {},
               j.card ? &*j.card : nullptr);
    }
    const std::string msg = buildMail(cfg.smtp.from, to, j.subject, j.body, clock_.Now());
    // buildMail has hidden a parse error by now; this finds it before the message is sent.
    if (auto h = addressHeaders(cfg.smtp.from, to); !h) return h.err();
    return sendMail_(cfg.smtp, to, msg);
  }
  if (j.rule.channel == "webhook") return webhook(ctx, j);
  return Err::New("unknown channel " + j.rule.channel);
}

// Sends on the caller's thread and takes no context, so a cancelled caller still waits for the
// mail server's answer.
kel::Err Notifier::mailSMTP(const std::vector<std::string>& to, std::string_view subject,
                            std::string_view text, const SMTP& m,
                            const std::vector<Attachment>& files) {
  if (m.host.empty() || m.from.empty())
    return Err::New("no mail server is set up (Settings → Notifications)");
  if (auto h = addressHeaders(m.from, to); !h) return h.err();
  return sendMail_(m, to, buildMultipart(m.from, to, subject, text, files, clock_.Now()));
}

kel::Err Notifier::MailFiles(const core::Context& ctx, const std::vector<std::string>& to,
                             std::string_view subject, std::string_view text,
                             const std::vector<Attachment>& files) {
  notify::Config cfg;
  CloudMailer m;
  {
    // Both are copied under one lock, so the route and the relay function belong to the same
    // moment.
    std::lock_guard lk(mu_);
    cfg = cfg_;
    m = cloud_;
  }
  if (cfg.MailVia() == "tolvane") {
    if (!m) return Err::New(std::string(kNoRelay));
    // Only the relay gets a card; it lists the file names, while the contents go in files. The own
    // server gets plain text and attachments.
    Card c;
    c.level = "info";
    c.badge = "Report";
    c.title = std::string(subject);
    c.subtitle = site();
    c.note = std::string(text);
    for (const auto& f : files) c.files.push_back(f.Name);
    return m(ctx, "report", to, subject, text, files, &c);
  }
  return mailSMTP(to, subject, text, cfg.smtp, files);
}

kel::Err Notifier::MailOwnServer(const core::Context& ctx, const std::vector<std::string>& to,
                                 std::string_view subject, std::string_view text) {
  if (ctx.Done()) return ctx.Err();
  // With no deadline the mail is sent right here, and a cancellation during the send does not cut
  // it short.
  if (!ctx.Deadline()) return mailSMTP(to, subject, text, Config().smtp, {});
  // The SMTP steps keep their own limits (10 s to connect, 30 s to talk), longer than a
  // caller's deadline may be. The send runs on a task of its own holding only copies,
  // so the caller can give up when its context ends; the task still ends within those
  // limits.
  const SMTP m = Config().smtp;
  if (m.host.empty() || m.from.empty())
    return Err::New("no mail server is set up (Settings → Notifications)");
  if (auto h = addressHeaders(m.from, to); !h) return h.err();
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    kel::Err err;
  };
  // Shared by the caller, the sending thread and the context callback, so it stays alive for the
  // thread after the caller has left.
  auto out = std::make_shared<outcome>();
  // The message is built while the captures are set up, still on the caller's thread. The detached
  // thread therefore never touches this, which may be gone before it ends.
  std::thread([out, send = sendMail_, m, to,
               msg = buildMultipart(m.from, to, subject, text, {}, clock_.Now())] {
    kel::Err e = send(m, to, msg);
    std::lock_guard lk(out->mu);
    out->err = std::move(e);
    out->done = true;
    out->cv.notify_all();
  }).detach();
  // Takes the mutex before notifying, so the wake-up cannot fall between the waiter's test of
  // ctx.Done() and its sleep. Registered before lk is taken, as a callback run at once on this
  // thread would otherwise lock the mutex twice.
  core::DoneRegistration reg = ctx.OnDone([out] {
    std::lock_guard lk(out->mu);
    out->cv.notify_all();
  });
  std::unique_lock lk(out->mu);
  out->cv.wait(lk, [&] { return out->done || ctx.Done(); });
  // A finished send wins over a context that ended at the same time. The context's error only
  // means the wait was over: the mail may still go out.
  if (out->done) return out->err;
  return ctx.Err();
}

// First: host and sender are both set, the same test mailSMTP makes. Second: mail also takes that
// route. A complete server with the route "tolvane" gives {true, false}.
std::pair<bool, bool> Notifier::HasOwnServer() const {
  std::lock_guard lk(mu_);
  const bool configured = !cfg_.smtp.host.empty() && !cfg_.smtp.from.empty();
  return {configured, configured && cfg_.MailVia() == "smtp"};
}

}  // namespace kel::notify
