// The account side of the API: the first administrator, sign-in with a password (local
// and directory accounts, one-time passwords, support accounts, two-step codes) and its
// three throttles, two-step set-up, the directory settings, sign-out, session slots,
// the signed-in user and the own idle choice. Each handler parses the request, calls
// the change in package accounts and answers. Accounts holds what these handlers need
// beyond the API server, registers them on the server's route groups and is the
// changes' hold on the server's sessions; the application hands its password re-check
// and unlockAccount to other areas.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/accounts/accounts.hpp"
#include "internal/api/accounts/useradmin.hpp"
#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/router.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/users.hpp"

namespace kel::auth {
class PasswordHasher;
class Throttle;
}  // namespace kel::auth
namespace kel::secretbox {
class Box;
}
namespace kel::store {
class Pool;
class Q;
class TOTPBox;
}  // namespace kel::store
namespace kel::directory {
struct Config;
}

namespace kel::api {

class RouteSet;

// The data of one account e-mail: key to text (the keys of each kind are fixed).
using MailData = std::map<std::string, std::string, std::less<>>;

// One account e-mail handed to the relay route. JSON: kind, to, data.
struct Mail {
  std::string Kind;
  std::string To;
  MailData Data;
};

// Delivers account e-mails through the cloud relay. Called on request tasks, possibly
// several at once.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual kel::Err Send(const core::Context& ctx, const Mail& m) = 0;
};

// Borrowed: the application keeps each alive while the server runs. Hooks left empty
// are the parts of the system that are absent (no write gate, no hub, no page service).
struct AccountDeps {
  store::Pool* db = nullptr;
  auth::PasswordHasher* hasher = nullptr;
  const store::TOTPBox* totp = nullptr;          // the two-step-secret box
  const secretbox::Box* directoryBox = nullptr;  // the directory-settings box
  AccessReloader* access = nullptr;              // reloaded after accounts change
  std::string site;                              // the configured site name

  // The write gate: its switch (none: on) and the release of every momentary control a
  // user holds, which returns once all releases are done.
  std::function<bool()> writesEnabled;
  std::function<void(const core::Context&, int64_t userID)> releaseUser;
  // The live-channel hub: closes the connections of one session.
  std::function<void(std::string_view sessionID)> closeSession;
  // The page service: a kiosk account's rotation list as a JSON array.
  std::function<Result<std::string>(const core::Context&, int64_t userID)> kioskRotation;
  // The settings area: the whole runtime settings as a JSON object and their site name.
  // None: the settings the API core knows, and the configured site name.
  std::function<std::string()> runtimeJSON;
  std::function<std::string()> runtimeSiteName;
  // The alarm audio in force as a JSON object, for the runtime record when the settings
  // area is absent. None: the record carries no alarmAudio.
  std::function<std::string()> alarmAudioJSON;

  // The live-channel hub: closes every connection of one user (an account change).
  std::function<void(int64_t userID)> closeUser;
  // The same, except the connections of one session (the user's own password change).
  std::function<void(int64_t userID, std::string_view keepSessionID)> closeUserExcept;
  // The page service's kiosk rotations; none leaves the two rotation routes pending.
  KioskRotations* rotations = nullptr;
  // The access view's level of a user on a page (0 none, 1 view, 2 operate); none: the
  // home page's visibility is not checked.
  std::function<Result<int>(const core::Context&, const WritePrincipal&,
                            std::string_view pagePublicID)>
      pageLevel;
  // The notifier's batch of change notices; gets the whole line (" by " and the
  // administrator's name included).
  std::function<void(std::string_view notice)> changeNotice;

  // The plant's own mail server (the notifier's): whether it is configured and whether
  // it is the chosen mail route, and one plain-text mail to one address. None: no own
  // route.
  std::function<std::pair<bool, bool>()> ownMailServer;
  std::function<kel::Err(const core::Context&, std::string_view to, std::string_view subject,
                         std::string_view text)>
      mailOwnServer;
  // The relay's password-help call; none: the relay is not set up (no client or no
  // site credential).
  std::function<kel::Err(const core::Context&, std::string_view username, std::string_view note)>
      relayPasswordHelp;
  // The public address through the remote-access relay; empty when there is none or the
  // relay is paused. None: no remote access.
  std::function<std::string()> publicURL;

  // Bounds each directory step instead of the directory's 8 s (tests); 0: 8 s.
  core::Duration directoryTimeout{0};
  // Account e-mail timing (tests shorten them); zero: 60 s in all, 20 s a try, 3 s
  // between the two tries of a route.
  core::Duration mailTotal{0};
  core::Duration mailTry{0};
  core::Duration mailPause{0};
};

class Accounts final : private accounts::SessionGate {
 public:
  // srv and everything in deps must outlive the value.
  Accounts(Server& srv, AccountDeps deps);
  // Ends the relay's password-help calls still running and waits for them.
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // --- Routes (paths relative to /api/v1 and to the group) ---
  // Open: GET /setup/status, POST /setup/admin (localSetupOnly), POST /auth/login,
  // POST /auth/logout, POST /auth/slot.
  void OpenRoutes(Router& r);
  // Signed in: GET /auth/me, PUT /auth/idle, POST /auth/two-factor/{setup,enable,disable}.
  void SignedInRoutes(Router& r);
  // Under /admin: GET /directory, PUT /directory and POST /directory/test
  // (notForSupport), POST /users/{id}/reset-two-factor (notForSupport), the user
  // administration and the audit views.
  void AdminRoutes(Router& r);
  // Every handler above by its name in the route list (and the kiosk rotations when
  // there is a page service); the three Routes methods mount these.
  void Register(RouteSet& s);

  // --- Handlers ---
  void setupStatus(Response& w, Request& r);
  void setupAdmin(Response& w, Request& r);
  void login(Response& w, Request& r);
  void logout(Response& w, Request& r);
  void claimSlot(Response& w, Request& r);
  void me(Response& w, Request& r);
  void putMyIdle(Response& w, Request& r);
  void setupTwoFactor(Response& w, Request& r);
  void enableTwoFactor(Response& w, Request& r);
  void disableTwoFactor(Response& w, Request& r);
  void resetTwoFactor(Response& w, Request& r);
  void getDirectory(Response& w, Request& r);
  void putDirectory(Response& w, Request& r);
  void testDirectory(Response& w, Request& r);
  // Own profile and password.
  void putMyProfile(Response& w, Request& r);
  void changePassword(Response& w, Request& r);
  // User administration and the audit log.
  void listUsers(Response& w, Request& r);
  void createUser(Response& w, Request& r);
  void updateUser(Response& w, Request& r);
  void deleteUser(Response& w, Request& r);
  void resetPassword(Response& w, Request& r);
  void unlockUser(Response& w, Request& r);
  void getKioskRotation(Response& w, Request& r);
  void putKioskRotation(Response& w, Request& r);
  void listAudit(Response& w, Request& r);
  void verifyAudit(Response& w, Request& r);
  // Links by e-mail and invitations (access.cpp).
  void forgotPassword(Response& w, Request& r);
  void checkToken(Response& w, Request& r);
  void setPasswordByToken(Response& w, Request& r);
  void inviteUser(Response& w, Request& r);
  // Password help (passwordhelp.cpp).
  void passwordHint(Response& w, Request& r);
  void askPasswordHelp(Response& w, Request& r);
  void listPasswordRequests(Response& w, Request& r);
  Handler decidePasswordRequest(bool approve);

  // --- Account e-mails ---
  // Installs the relay mailer (none: account mail goes only through the own server).
  void SetMailer(std::shared_ptr<Mailer> m);
  // The address links start with when no public address applies: https when tls, and
  // the listener's host and port. Called once the listener is open.
  void SetOwnAddress(bool tls, std::string_view listen);
  // Sends one account e-mail: own server and relay in the chosen order, two tries each.
  kel::Err deliverMail(const core::Context& ctx, std::string_view kind, std::string_view to,
                       const MailData& data);
  // A relay mailer is installed or the own mail server is configured.
  bool mailReady() const;
  // Answer 429 and give true when the client address used up its budget or is locked.
  bool accountLimited(Response& w, const Request& r);
  bool tokenLimited(Response& w, const Request& r);
  // 410 LINK_INVALID (429 when this failure locks the address) or fail.
  void tokenError(Response& w, const Request& r, const kel::Err& err);
  // scheme "://" host [":" port] of links in e-mails, and the whole link of a token.
  std::string linkBase(const Request& r) const;
  std::string setPasswordLink(const Request& r, std::string_view token) const;

  // --- Operations other areas use ---
  // Forgets the account's sign-in locks (every address and the relay) and its re-check
  // failures.
  void unlockAccount(int64_t userID);
  // The account's right password, under its own throttle: false without counting when
  // locked or when the account cannot be read or is disabled; a failure counted for an
  // empty or wrong password; the key forgotten on success.
  bool CheckPasswordLimited(const core::Context& ctx, auth::Throttle& t, int64_t userID,
                            std::string_view password);
  // The signed-in person's password asked again under this server's re-checks
  // (accounts::RecheckPassword): none when right, else the refusal to answer.
  kel::Err RecheckPassword(const core::Context& ctx, int64_t userID, std::string_view password,
                           std::string_view field, std::string_view message);

 private:
  // What the account changes work with.
  accounts::Env env();
  // The hold of the changes on the server's sessions.
  kel::Err EndSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                       std::string_view keepID) override;
  void Narrowed(int64_t userID) override;
  void CutOff(const core::Context& ctx, int64_t userID, std::string_view keptID) override;
  void Unlocked(int64_t userID) override;
  // Reloads the access view.
  void usersChanged(const core::Context& ctx);

  bool directoryForm(Response& w, const Request& r, directory::Config& c);
  void writeIdleInfo(core::JsonWriter& j, const User& u) const;
  void writeUserView(core::JsonWriter& j, const core::Context& ctx, const store::User& u);
  void notice(const Request& r, std::string_view line);
  void notifyAdminsPasswordChanged(const Request& r, const store::User& u);
  void tellAdminsPasswordHelp(const core::Context& ctx, std::string_view note,
                              const store::User& u);
  void startRelayHelp(const core::Context& ctx, std::string username, std::string note);

  struct OwnAddress {
    std::string scheme;
    std::string listen;
  };

  Server& srv_;
  AccountDeps d_;
  std::atomic<std::shared_ptr<Mailer>> mailer_;
  std::atomic<std::shared_ptr<const OwnAddress>> ownAddr_;
  // The relay's password-help calls in flight, ended by the destructor.
  core::Context bgCtx_;
  core::CancelFunc bgCancel_;
  std::mutex bgMu_;
  std::condition_variable bgDone_;
  int bgRunning_ = 0;
};

// "no way to send email is set up": deliverMail without any route.
const kel::Err& ErrNoMailRoute();
// Subject and plain-text body of an account e-mail of kind to the address to.
std::pair<std::string, std::string> accountMailText(std::string_view kind, std::string_view to,
                                                    const MailData& data);
// The local address of a UDP socket towards 192.0.2.1:9 (nothing is sent) when it is a
// non-loopback IP address; else empty.
std::string outboundIP();
// The display name when it has a character other than a space, else the user name.
std::string mailName(const store::User& u);
// Whether an administrator signing in through the remote-access relay must use
// two-step sign-in (see auth_login.cpp).
bool needsTwoStepRemote(const Request& r, store::Q& q, const store::User& u);

}  // namespace kel::api
