// Account e-mails and one-use links: the reset link asked for on the sign-in screen,
// the invitation an administrator makes, checking and using a link, and the delivery
// of every account e-mail through the plant's own mail server and the cloud relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "internal/accounts/links.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/accounts/useradmin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/session_store.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/links.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

using namespace std::chrono_literals;

// Answers the account link requests and sends the mails they lead to. The reset and invitation
// handlers build a link with setPasswordLink and give it to deliverMail, which tries the available
// routes in turn within one time budget. The token handlers look at the client's throttle before
// they read the body, and pass refused tokens to tokenError, so checking and using a link share
// one count per client address. The mailer and the server's own address are held in shared
// pointers that can be replaced at run time and are loaded at the moment of use.
constexpr int64_t kTokenBody = 1024;
// Larger than the limit above because this body carries a password beside the token.
constexpr int64_t kSetPasswordBody = 4096;

// One text for every ErrLinkInvalid, so the answer does not tell an expired link from a used one.
constexpr std::string_view kLinkInvalid =
    "This link has expired or was already used. Ask your administrator for a new one, or use "
    "Forgot password.";

// A missing key reads as empty, so a mail built from incomplete data has a gap in its text instead
// of failing.
std::string dataOf(const MailData& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? std::string() : it->second;
}

// host and port of "host:port", "[v6]:port" or ":port"; a text without a port is all
// host.
std::pair<std::string, std::string> splitHostPort(std::string_view a) {
  // Brackets mark where an IPv6 host ends: "[::]:8080" gives "::" and "8080". Without the closing
  // bracket the whole text is taken as host.
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return {std::string(a), ""};
    std::string host(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  // Looks from the right, then compares with the first colon. In ":8080" both are at 0, giving an
  // empty host and port "8080"; in "::1" they are at 0 and 1, so the text is all host.
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return {std::string(a), ""};
  if (a.find(':') != colon) return {std::string(a), ""};  // a bare IPv6 address
  return {std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

// The server's local time as "07 Mar 2027 14:05".
std::string mailTime(core::WallTime t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // to_time_t takes only the system clock's own duration, so the time point is cast to it first.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_mon runs from 0 to 11 and tm_year counts from 1900; the remainder keeps the index inside
  // the table.
  return fmt::format("{:02d} {} {:04d} {:02d}:{:02d}", tm.tm_mday, kMonths[tm.tm_mon % 12],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

}  // namespace

// A function-local static gives every caller the same error object, which forgotPassword later
// recognises with kel::Is.
const kel::Err& ErrNoMailRoute() {
  static const kel::Err e = Err::New("no way to send email is set up");
  return e;
}

// A display name made only of spaces counts as none. Otherwise it is returned as stored, outer
// spaces included.
std::string mailName(const store::User& u) {
  if (u.DisplayName.find_first_not_of(' ') != std::string::npos) return u.DisplayName;
  return u.Username;
}

// Gives subject and plain-text body for the own mail server route; the relay route gets the kind
// and the data instead. A new kind needs a branch here, or its mail goes out with the general
// subject and an empty body. Each branch must use the keys its sender fills in, as a misspelt one
// reads as empty.
std::pair<std::string, std::string> accountMailText(std::string_view kind, std::string_view,
                                                    const MailData& data) {
  std::string site = dataOf(data, "site");
  if (site.empty()) site = "Kelvanor";
  auto d = [&](std::string_view k) { return dataOf(data, k); };
  if (kind == "reset") {
    return {"Set a new Kelvanor password (" + site + ")",
            "Hello " + d("name") +
                ",\n\nSomeone asked to set a new password for your Kelvanor "
                "account " +
                d("username") + " at " + site + ".\n\n" + "Open this link within " + d("minutes") +
                " minutes to choose a new password:\n" + d("link") + "\n\n" +
                "If you did not ask for this, ignore this email: your password stays as it is.\n"};
  }
  if (kind == "invite") {
    return {"You are invited to Kelvanor (" + site + ")",
            "Hello " + d("name") + ",\n\n" + d("invitedBy") +
                " made a Kelvanor account for you at " + site + ". Your username is " +
                d("username") + ".\n\n" + "Open this link within " + d("hours") +
                " hours to set your password:\n" + d("link") + "\n"};
  }
  if (kind == "password_help") {
    std::string body = "Hello,\n\n" + d("name") + " (" + d("username") +
                       ") forgot their Kelvanor password at " + site + " and asks for a new one.\n";
    // The note is optional; without it the whole line is left out, label included.
    if (!d("note").empty()) body += "Their note: " + d("note") + "\n";
    body +=
        "\nOpen Kelvanor, Users: approve the request to get a one-time password, and give it to "
        "them in person or by phone.\n";
    return {d("name") + " asks for a new Kelvanor password (" + site + ")", body};
  }
  if (kind == "password_changed") {
    return {"A Kelvanor password was reset (" + site + ")",
            "Hello,\n\n" + d("name") + " (" + d("username") +
                ") set a new password with a reset link at " + site + " on " + d("time") +
                ", from " + d("ip") + ".\n\n" +
                "If this was not expected, disable the account in Users and check the audit "
                "log.\n"};
  }
  return {"Kelvanor (" + site + ")", ""};
}

// Finds the IPv4 address this machine would use to reach an outside host, by asking the kernel for
// the route. Gives an empty string when there is no socket, no route or no usable address; callers
// must supply their own fallback.
std::string outboundIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  // A UDP connect only picks the route and the local address; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 &&
        local.sin_family == AF_INET) {
      uint32_t a = ntohl(local.sin_addr.s_addr);
      if (a != 0 && (a >> 24) != 127) {
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
      }
    }
  }
  ::close(fd);
  return out;
}

// --- Mailer and address ------------------------------------------------------------

void Accounts::SetMailer(std::shared_ptr<Mailer> m) { mailer_.store(std::move(m)); }

// Scheme and listen text are stored as one new object, so a reader never combines the scheme of
// one call with the address of another.
void Accounts::SetOwnAddress(bool tls, std::string_view listen) {
  ownAddr_.store(
      std::make_shared<const OwnAddress>(OwnAddress{tls ? "https" : "http", std::string(listen)}));
}

// Must test for a route the same way deliverMail does: a mailer, or an own server that is both
// present and callable. forgotPassword reports the result as emailConnected.
bool Accounts::mailReady() const {
  if (mailer_.load()) return true;
  return d_.ownMailServer && d_.mailOwnServer && d_.ownMailServer().first;
}

std::string Accounts::linkBase(const Request& r) const {
  std::string scheme, host, port;
  bool replace = false;
  if (std::shared_ptr<const OwnAddress> a = ownAddr_.load()) {
    scheme = a->scheme;
    std::tie(host, port) = splitHostPort(a->listen);
    // An empty or wildcard host means every interface and cannot be opened from a link, so a
    // concrete address takes its place.
    replace = host.empty() || host == "0.0.0.0" || host == "::";
  } else {
    // Before the listener is open. The request does not say which local address it
    // came in on, and its Host header is the client's to choose, so neither is used.
    scheme = r.tls ? "https" : "http";
    replace = true;
  }
  if (replace) {
    host = outboundIP();
    if (host.empty()) host = "localhost";
  }
  // The scheme's default port is left out: 80 for http, 443 for https. Port 443 under http is
  // kept.
  const bool keepPort =
      !port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443");
  std::string out = scheme + "://";
  // A colon in the host means IPv6, which needs brackets in a URL so that the port can be told
  // apart.
  if (host.find(':') != std::string::npos)
    out += "[" + host + "]";
  else
    out += host;
  if (keepPort) out += ":" + port;
  return out;
}

// The token goes in the fragment, which browsers do not send to the server when they open the
// page; the page has to read it and post it back.
std::string Accounts::setPasswordLink(const Request& r, std::string_view token) const {
  // A configured public URL wins. Its trailing slashes are cut to avoid a double slash before the
  // path, and one that ends up empty falls back to linkBase.
  std::string base = d_.publicURL ? d_.publicURL() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = linkBase(r);
  return base + "/set-password#t=" + std::string(token);
}

// --- Delivery ------------------------------------------------------------------------

kel::Err Accounts::deliverMail(const core::Context& ctx, std::string_view kind, std::string_view to,
                               const MailData& data) {
  // Unset or negative settings fall back to these defaults. Two routes with two tries of 20 s and
  // a 3 s pause each would take 86 s, so the 60 s total can end the work before every try has been
  // made.
  const core::Duration total = d_.mailTotal > core::Duration(0) ? d_.mailTotal : 60s;
  const core::Duration perTry = d_.mailTry > core::Duration(0) ? d_.mailTry : 20s;
  const core::Duration pause = d_.mailPause > core::Duration(0) ? d_.mailPause : 3s;
  // dctx limits the whole delivery and each try gets a shorter context derived from it. Every
  // return below has to call cancel first.
  auto [dctx, cancel] = core::WithTimeout(ctx, total);

  struct route {
    std::string_view name;
    std::function<kel::Err(const core::Context&)> send;
  };
  std::optional<route> relay, own;
  if (std::shared_ptr<Mailer> m = mailer_.load()) {
    // m is captured by value, which keeps this mailer alive if SetMailer replaces it during a
    // send. kind, to and data only refer to the caller's values, so the route must not outlive
    // this call.
    relay = route{"Tolvane", [m, kind, to, &data](const core::Context& c) {
                    return m->Send(c, Mail{std::string(kind), std::string(to), data});
                  }};
  }
  // first says whether the own server can be used, second whether it is the preferred route.
  // Without the callback both are false.
  const std::pair<bool, bool> server =
      d_.ownMailServer ? d_.ownMailServer() : std::pair<bool, bool>{false, false};
  if (server.first && d_.mailOwnServer) {
    own = route{"the plant's mail server", [this, kind, to, &data](const core::Context& c) {
                  auto [subject, body] = accountMailText(kind, to, data);
                  return d_.mailOwnServer(c, to, subject, body);
                }};
  }
  // The own server goes first only when it is the chosen mail route.
  std::optional<route>* order[2] = {&relay, &own};
  if (server.second) std::swap(order[0], order[1]);
  // Only routes that exist are moved over; relay and own must not be used after this.
  std::vector<route> routes;
  for (std::optional<route>* r : order)
    if (*r) routes.push_back(std::move(**r));

  const std::string k(kind);
  if (routes.empty()) {
    // Logged with the caller's context and without the recipient or the link.
    srv_.log().WarnCtx(ctx, "account email not sent", {{"kind", k}, {"err", ErrNoMailRoute()}});
    cancel();
    return ErrNoMailRoute();
  }
  kel::Err last;
  bool failed = false;
  for (const route& rt : routes) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // The pause comes only before a route's second try, so changing to the next route costs no
      // wait. When the budget runs out during it, no further route is tried and the context's
      // error is returned, or the last send error if there is none.
      if (attempt == 2 && (!srv_.clock().Sleep(dctx, pause) || dctx.Done())) {
        kel::Err e = dctx.Err();
        cancel();
        return e ? e : last;
      }
      auto [tctx, tcancel] = core::WithTimeout(dctx, perTry);
      kel::Err e = rt.send(tctx);
      tcancel();
      if (!e) {
        // failed is shared by all routes, so a first-try success on the second route is logged
        // here as well.
        if (failed)
          srv_.log().InfoCtx(ctx, "account email sent after a retry",
                             {{"kind", k}, {"via", std::string(rt.name)}});
        cancel();
        return {};
      }
      failed = true;
      last = e;
      srv_.log().WarnCtx(
          ctx, "account email not sent",
          {{"kind", k}, {"via", std::string(rt.name)}, {"try", attempt}, {"err", e}});
    }
  }
  cancel();
  // Reached only when every route has used both tries; the error is that of the last route.
  return last;
}

// --- Limits --------------------------------------------------------------------------

bool Accounts::accountLimited(Response& w, const Request& r) {
  // True means the answer has already been written and the handler must return at once.
  // tokenLimited follows the same rule.
  RateLimiter::Decision d = srv_.accountLimiter().allow(clientIP(r));
  if (d.allowed) return false;
  tooManyAttempts(w, d.wait);
  return true;
}

bool Accounts::tokenLimited(Response& w, const Request& r) {
  // Only reads the current lock; the failures behind it are recorded in tokenError.
  core::Duration left = srv_.throttle().Locked(clientIP(r));
  if (left <= core::Duration(0)) return false;
  tooManyAttempts(w, left);
  return true;
}

void Accounts::tokenError(Response& w, const Request& r, const kel::Err& err) {
  // Other errors, such as a failed database read, do not count against the client.
  if (!kel::Is(err, store::ErrLinkInvalid())) {
    srv_.fail(w, r, err);
    return;
  }
  // When this failure brings a lock, the client gets the wait at once in place of LINK_INVALID.
  core::Duration lock = srv_.throttle().Fail(clientIP(r));
  if (lock > core::Duration(0)) {
    tooManyAttempts(w, lock);
    return;
  }
  writeError(w, "LINK_INVALID", kLinkInvalid);
}

// --- Handlers ------------------------------------------------------------------------

void Accounts::forgotPassword(Response& w, Request& r) {
  // Comes before the body is read, so malformed requests use up the allowance too.
  if (accountLimited(w, r)) return;
  std::string email;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("email", email); }, kTokenBody))
    return;
  bool ok = true;
  // On a bad address cleanEmail takes the response and clears ok, so nothing more is written here.
  std::optional<std::string> address = cleanEmail(w, email, ok);
  if (!ok) return;
  // The answer says only that the request was taken and whether a mail route exists, nothing about
  // the account.
  auto accepted = [&] {
    writeJSON(w, 202, [&](core::JsonWriter& j) {
      j.BeginObject().Field("ok", true).Field("emailConnected", mailReady()).EndObject();
    });
  };
  Result<accounts::ResetRequest> req =
      accounts::RequestReset(r.ctx, env(), address.value_or(""), clientIP(r),
                             [&](const store::User& u, std::string_view token) {
                               MailData data{{"name", mailName(u)},
                                             {"username", u.Username},
                                             {"site", d_.site},
                                             {"link", setPasswordLink(r, token)},
                                             {"minutes", "30"}};
                               return deliverMail(r.ctx, "reset", u.Email, data);
                             });
  if (!req) return srv_.fail(w, r, req.err());
  // A failed lookup is logged and still answered with 202, so the client does not learn of it.
  if (req->LookupError)
    srv_.log().ErrorCtx(r.ctx, "forgot password lookup", {{"err", req->LookupError}});
  // Having no mail route is not an error here: the 202 follows, with emailConnected taken from
  // mailReady. Only a route that was tried and failed gives EMAIL_NOT_SENT.
  if (req->SendError && !kel::Is(req->SendError, ErrNoMailRoute())) {
    writeError(w, "EMAIL_NOT_SENT",
               "The email could not be sent just now. Try again in a few minutes, or ask your "
               "administrator for a link.");
    return;
  }
  accepted();
}

void Accounts::checkToken(Response& w, Request& r) {
  if (tokenLimited(w, r)) return;
  std::string token;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("token", token); }, kTokenBody))
    return;
  Result<store::TokenUser> t = store::LookupUserToken(r.ctx, *d_.db, token, false);
  if (!t) {
    tokenError(w, r, t.err());
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("kind", t->Kind)
        .Field("username", t->User.Username)
        .Field("displayName", t->User.DisplayName)
        .Field("email", t->User.Email)
        .EndObject();
  });
}

// Stores the new password first and only then decides about signing in, so an error further down
// does not undo the change.
void Accounts::setPasswordByToken(Response& w, Request& r) {
  if (tokenLimited(w, r)) return;
  std::string token, password;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("token", token).Str("password", password); },
          kSetPasswordBody))
    return;
  Result<store::TokenUser> used =
      accounts::SetPasswordByLink(r.ctx, env(), token, password, clientIP(r));
  if (!used) return tokenError(w, r, used.err());
  const store::User& u = used->User;
  // Only reset links lead to a notice; a password set through an invitation does not.
  if (used->Kind == store::kLinkReset) notifyAdminsPasswordChanged(r, u);

  Result<store::TOTPState> totp = store::GetTOTP(r.ctx, *d_.db, *d_.totp, u.ID);
  // A failed read of the two-step state counts as two-step being on: the client must then sign in
  // the usual way, and no session is opened on an unknown state.
  const bool twoStep = !totp || totp->Enabled || needsTwoStepRemote(r, *d_.db, u);
  if (twoStep) {
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Field("signedIn", false).Field("username", u.Username).EndObject();
    });
    return;
  }
  // The account is read again after the password change, and both the session and the answer use
  // this record.
  Result<store::User> fresh = store::GetUser(r.ctx, *d_.db, u.ID);
  if (!fresh) {
    srv_.fail(w, r, fresh.err());
    return;
  }
  if (kel::Err e = srv_.newSession(w, r, ToAPIUser(*fresh))) {
    srv_.fail(w, r, e);
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("signedIn", true).Key("user");
    store::WriteJSON(j, *fresh);
    j.EndObject();
  });
}

void Accounts::notifyAdminsPasswordChanged(const Request& r, const store::User& u) {
  Result<std::vector<std::string>> admins = store::AdminEmails(r.ctx, *d_.db);
  // The notice is a side effect of a change already made, so neither this failure nor a failed
  // delivery reaches the client.
  if (!admins) return;
  const std::string own = core::AsciiLower(u.Email);
  MailData data{{"name", mailName(u)},
                {"username", u.Username},
                {"site", d_.site},
                {"ip", clientIP(r)},
                {"time", mailTime(srv_.clock().Now())}};
  for (const std::string& a : *admins) {
    // An administrator who reset their own password gets no notice about it. Both sides are
    // lowercased, so a difference in ASCII case does not defeat the match.
    if (core::AsciiLower(a) == own) continue;
    (void)deliverMail(r.ctx, "password_changed", a, data);
  }
}

void Accounts::inviteUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  Result<accounts::Invitation> inv = accounts::Invite(r.ctx, env(), accountActor(r), *id);
  if (!inv) return srv_.fail(w, r, inv.err());
  const store::User& u = inv->Account;
  const std::string link = setPasswordLink(r, inv->Token);
  // Stays false without an address or after a failed delivery. The link is in the answer either
  // way, so the administrator can pass it on by hand.
  bool emailed = false;
  if (!u.Email.empty()) {
    const User& me = currentUser(r);
    // mailName takes a store::User, so one is filled with just the two fields it reads.
    store::User inviter;
    inviter.Username = me.Username;
    inviter.DisplayName = me.DisplayName;
    MailData data{{"name", mailName(u)}, {"username", u.Username},         {"site", d_.site},
                  {"link", link},        {"invitedBy", mailName(inviter)}, {"hours", "24"}};
    // An empty error means the mail was sent, hence the negation. The "24" in the mail text has to
    // agree with expiresInHours below.
    emailed = !deliverMail(r.ctx, "invite", u.Email, data);
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("link", link)
        .Field("emailed", emailed)
        .Field("expiresInHours", 24)
        .EndObject();
  });
}

}  // namespace kel::api
