// User administration (list, create, change, delete, new password, unlock, kiosk
// rotation) and the audit views, for administrators; and the small rules the account
// pages share. Every change runs in one transaction with its audit entry; releasing
// held controls, closing live connections, reloading the access view and the change
// notices come after the commit.
#include "internal/api/accounts/useradmin.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <boost/json.hpp>
#include <charconv>
#include <filesystem>

#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/auditanchor.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

constexpr size_t kMaxEditSession = 64;
constexpr std::string_view kUsernameMessage =
    "3–32 characters: letters, numbers, . _ or -, no spaces";
constexpr std::string_view kRoleMessage = "Role must be admin, supervisor, user or viewer";
constexpr std::string_view kKioskAdmin =
    "A kiosk account (always signed in on a wall screen) cannot be an administrator";
constexpr int kGeneratedPassword = 14;
constexpr std::string_view kAnchorFile = "audit.anchor";

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // RFC 6532: UTF-8 in addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// atext runs separated by single dots, none empty.
bool dotAtom(std::string_view s) {
  if (s.empty()) return false;
  bool afterDot = true;
  for (char ch : s) {
    if (ch == '.') {
      if (afterDot) return false;
      afterDot = true;
      continue;
    }
    if (!isAtext(static_cast<unsigned char>(ch))) return false;
    afterDot = false;
  }
  return !afterDot;
}

// s with every white-space run replaced by sep (nothing when sep is 0), ends trimmed.
std::string squeeze(std::string_view s, char sep) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    core::Rune r = core::DecodeRune(s, i);
    bool space = !(r.r == core::kRuneError && r.len == 1) && core::IsSpaceRune(r.r);
    if (space) {
      pending = true;
    } else {
      if (pending && !out.empty() && sep) out += sep;
      pending = false;
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The body of create and change; absent fields stay absent.
struct UserRequest {
  std::optional<std::string> username, displayName, email, password, role, homePage;
  std::optional<bool> isKiosk, hideNavigation, mustChangePassword, disabled;
  bool linesGiven = false;
  std::vector<int64_t> lines;
};

bool readUserRequest(Response& w, const Request& r, UserRequest& q) {
  return readJSONLimit(
      w, r,
      [&](JsonIn& in) {
        in.Str("username", q.username)
            .Str("displayName", q.displayName)
            .Str("email", q.email)
            .Str("password", q.password)
            .Str("role", q.role)
            .Str("homePage", q.homePage)
            .Bool("isKiosk", q.isKiosk)
            .Bool("hideNavigation", q.hideNavigation)
            .Bool("mustChangePassword", q.mustChangePassword)
            .Bool("disabled", q.disabled)
            .IntList("lines", q.lines);
        q.linesGiven = in.Has("lines");
      },
      kMaxJSONBody);
}

// {role, displayName, email, kiosk, disabled, homePageId} of the audit details.
std::string auditSide(const store::User& u) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject()
      .Field("role", u.Role)
      .Field("displayName", u.DisplayName)
      .Field("email", u.Email)
      .Field("kiosk", u.IsKiosk)
      .Field("disabled", u.Disabled);
  j.Key("homePageId");
  if (u.HomePageID)
    j.Int(*u.HomePageID);
  else
    j.Null();
  j.EndObject();
  return out;
}

std::string intList(const std::vector<int64_t>& v) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginArray();
  for (int64_t x : v) j.Int(x);
  j.EndArray();
  return out;
}

kel::Err lastAdmin() { return Refuse("LAST_ADMIN", "There must be at least one enabled admin"); }

bool ordinaryAdmin(const store::User& u) {
  return u.Role == auth::kRoleAdmin && !u.Disabled && !u.AccessUntil;
}

}  // namespace

// --- Shared pieces ------------------------------------------------------------------

const std::string_view kEmailMessage = "Enter one email address, such as name@example.com";

Actor actor(const Request& r) {
  const User& u = currentUser(r);
  return Actor{u.ID, u.Username, editSession(r)};
}

std::string editSession(const Request& r) {
  std::string_view h = r.header.Get("X-Edit-Session");
  if (h.size() > kMaxEditSession) return {};
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return {};
  }
  return std::string(h);
}

bool plainEmail(std::string_view text) {
  if (text.size() >= 255 || !core::ValidUTF8(text)) return false;
  size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
    return false;
  return dotAtom(text.substr(0, at)) && dotAtom(text.substr(at + 1));
}

std::optional<std::string> cleanEmail(Response& w, const std::optional<std::string>& address,
                                      bool& ok) {
  ok = true;
  if (!address) return std::nullopt;
  std::string a(core::TrimSpace(*address));
  if (a.empty()) return a;
  size_t at = a.rfind('@');
  if (!plainEmail(a) || a.size() > 254 || a.find('.', at) == std::string::npos) {
    validationError(w, "email", kEmailMessage);
    ok = false;
    return std::nullopt;
  }
  return a;
}

CleanedHint cleanHint(std::string_view hint, std::string_view password) {
  CleanedHint out;
  out.hint = squeeze(hint, ' ');
  if (runeCount(out.hint) > 100) {
    out.message = "Keep the hint under 100 characters";
    return out;
  }
  if (!out.hint.empty() && !password.empty()) {
    std::string h = lower(squeeze(out.hint, 0));
    std::string p = lower(squeeze(password, 0));
    if (!p.empty() && h.find(p) != std::string::npos)
      out.message = "The hint must not contain the password";
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return n;
}

// --- Helpers of Accounts --------------------------------------------------------------

kel::Err Accounts::keepOneAdmin(const core::Context& ctx, store::Q& tx) {
  Result<int64_t> n = store::LockAndCountAdmins(ctx, tx);
  if (!n) return n.err();
  return *n > 1 ? kel::Err() : lastAdmin();
}

void Accounts::writeUserView(core::JsonWriter& j, const core::Context& ctx, const store::User& u) {
  std::vector<int64_t> lines;
  if (Result<std::vector<int64_t>> l = store::UserLineIDs(ctx, *d_.db, u.ID)) lines = std::move(*l);
  std::string homePage;
  if (u.HomePageID)
    if (Result<std::string> p = store::PagePublicID(ctx, *d_.db, *u.HomePageID))
      homePage = std::move(*p);
  std::string user;
  {
    core::JsonWriter uj(user);
    store::WriteJSON(uj, u);
  }
  // The account's fields and ours at one level: reopen the account's object.
  user.pop_back();
  std::string extra;
  {
    core::JsonWriter ej(extra);
    ej.BeginObject()
        .Field("homePage", homePage)
        .Field("locked", u.LockedUntil && *u.LockedUntil > srv_.clock().Now());
    ej.Key("lines").Raw(intList(lines)).EndObject();
  }
  user += ',';
  user.append(extra, 1);
  j.Raw(user);
}

void Accounts::notice(const Request& r, std::string_view line) {
  if (!d_.changeNotice) return;
  std::string by = currentUser(r).Username;
  d_.changeNotice(fmt::format("{} by {}", line, by.empty() ? "someone" : by));
}

void Accounts::accountChanged(const core::Context& ctx, int64_t userID) {
  srv_.AccountChanged(userID);
  if (d_.releaseUser) d_.releaseUser(ctx, userID);
  if (d_.closeUser) d_.closeUser(userID);
}

// --- Handlers -------------------------------------------------------------------------

void Accounts::listUsers(Response& w, Request& r) {
  Result<std::vector<store::User>> users = store::ListUsers(r.ctx, *d_.db);
  if (!users) {
    srv_.fail(w, r, users.err());
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const store::User& u : *users) writeUserView(j, r.ctx, u);
    j.EndArray();
  });
}

void Accounts::createUser(Response& w, Request& r) {
  UserRequest q;
  if (!readUserRequest(w, r, q)) return;
  std::string username(core::TrimSpace(q.username.value_or("")));
  if (!auth::ValidUsername(username)) {
    validationError(w, "username", kUsernameMessage);
    return;
  }
  const std::string password = q.password.value_or("");
  if (std::string msg = auth::ValidatePassword(password, username); !msg.empty()) {
    validationError(w, "password", msg);
    return;
  }
  const std::string role = q.role.value_or(std::string(auth::kRoleUser));
  if (!auth::ValidRole(role)) {
    validationError(w, "role", kRoleMessage);
    return;
  }
  bool ok = false;
  std::optional<std::string> email = cleanEmail(w, q.email, ok);
  if (!ok) return;
  const bool kiosk = q.isKiosk.value_or(false);
  if (kiosk && role == auth::kRoleAdmin) {
    validationError(w, "role", kKioskAdmin);
    return;
  }
  Result<std::string> hash = d_.hasher->HashPassword(password);
  if (!hash) {
    srv_.fail(w, r, hash.err());
    return;
  }
  const User& me = currentUser(r);
  store::User created;
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    store::UserInput in;
    in.Username = username;
    in.DisplayName = std::string(core::TrimSpace(q.displayName.value_or("")));
    in.PasswordHash = *hash;
    in.Role = role;
    in.IsKiosk = kiosk;
    in.HideNavigation = q.hideNavigation.value_or(false);
    in.MustChangePassword = q.mustChangePassword.value_or(true);
    in.Email = email.value_or("");
    Result<store::User> u = store::CreateUser(r.ctx, tx, in);
    if (!u) return u.err();
    created = std::move(*u);
    return store::AppendAudit(r.ctx, tx,
                              {me.ID, me.Username, "create", "user", idStr(created.ID),
                               store::AuditDetails{{"username", jsonString(created.Username)},
                                                   {"role", jsonString(created.Role)},
                                                   {"kiosk", created.IsKiosk ? "true" : "false"},
                                                   {"email", jsonString(created.Email)}}},
                              srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  usersChanged(r.ctx);
  notice(r, fmt::format("User {} added as {}", created.Username, created.Role));
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeUserView(j, r.ctx, created); });
}

void Accounts::updateUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  UserRequest q;
  if (!readUserRequest(w, r, q)) return;
  if (q.role && !auth::ValidRole(*q.role)) {
    validationError(w, "role", kRoleMessage);
    return;
  }
  const User& me = currentUser(r);
  const bool takesAdmin = q.disabled.value_or(false) || (q.role && *q.role != auth::kRoleAdmin);
  if (*id == me.ID && takesAdmin) {
    writeError(w, "CANNOT_CHANGE_SELF", "You cannot disable or demote your own account");
    return;
  }
  bool ok = false;
  std::optional<std::string> email = cleanEmail(w, q.email, ok);
  if (!ok) return;
  std::optional<std::optional<int64_t>> home;
  if (q.homePage) {
    home.emplace();
    if (!q.homePage->empty()) {
      Result<store::PageRef> page = store::PageByPublicID(r.ctx, *d_.db, *q.homePage);
      if (!page && !kel::Is(page.err(), store::NotFound())) {
        srv_.fail(w, r, page.err());
        return;
      }
      if (!page || page->Kind != "page") {
        validationError(w, "homePage", "Choose a page (not a popup)");
        return;
      }
      if (d_.pageLevel) {
        Result<store::User> stored = store::GetUser(r.ctx, *d_.db, *id);
        if (!stored) {
          srv_.fail(w, r, stored.err());
          return;
        }
        WritePrincipal p{
            stored->ID, stored->Username, stored->Role == auth::kRoleAdmin, stored->Role, false,
            false};
        Result<int> level = d_.pageLevel(r.ctx, p, *q.homePage);
        if (!level) {
          srv_.fail(w, r, level.err());
          return;
        }
        if (*level <= 0) {
          validationError(w, "homePage",
                          "The user cannot view this page. Grant access and publish it first.");
          return;
        }
      }
      *home = page->ID;
    }
  }

  store::User before, after;
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    // A change that may take an administrator away locks the table before it reads, so
    // two such changes see each other's result.
    if (takesAdmin)
      if (Result<int64_t> n = store::LockAndCountAdmins(r.ctx, tx); !n) return n.err();
    Result<store::User> b = store::GetUser(r.ctx, tx, *id);
    if (!b) return b.err();
    before = std::move(*b);
    if (takesAdmin && ordinaryAdmin(before))
      if (kel::Err e = keepOneAdmin(r.ctx, tx)) return e;
    const bool kiosk = q.isKiosk.value_or(before.IsKiosk);
    const std::string& role = q.role ? *q.role : before.Role;
    if (kiosk && role == auth::kRoleAdmin)
      return store::NewConflict("VALIDATION_FAILED", "role", std::string(kKioskAdmin));
    store::UserChanges c;
    c.DisplayName = q.displayName;
    c.Email = email;
    c.Role = q.role;
    c.IsKiosk = q.isKiosk;
    c.HideNavigation = q.hideNavigation;
    c.Disabled = q.disabled;
    c.HomePageID = home;
    if (kel::Err e = store::UpdateUser(r.ctx, tx, *id, c)) return e;
    if (q.linesGiven)
      if (kel::Err e = store::SetUserLineIDs(r.ctx, tx, *id, q.lines)) return e;
    if (q.disabled.value_or(false))
      if (kel::Err e = srv_.EndUserSessions(r.ctx, tx, *id)) return e;
    Result<store::User> a = store::GetUser(r.ctx, tx, *id);
    if (!a) return a.err();
    after = std::move(*a);
    return store::AppendAudit(
        r.ctx, tx,
        {me.ID, me.Username, "update", "user", idStr(*id),
         store::AuditDetails{{"before", auditSide(before)},
                             {"after", auditSide(after)},
                             {"lines", q.linesGiven ? intList(q.lines) : "null"}}},
        srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  const bool roleChanged = after.Role != before.Role;
  if (after.Disabled || roleChanged || after.IsKiosk != before.IsKiosk)
    accountChanged(r.ctx, after.ID);
  usersChanged(r.ctx);
  if (after.Disabled && !before.Disabled)
    notice(r, fmt::format("User {} disabled", after.Username));
  if (!after.Disabled && before.Disabled)
    notice(r, fmt::format("User {} enabled again", after.Username));
  if (roleChanged)
    notice(r,
           fmt::format("User {} changed from {} to {}", after.Username, before.Role, after.Role));
  writeJSON(w, 200, [&](core::JsonWriter& j) { writeUserView(j, r.ctx, after); });
}

void Accounts::deleteUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  const User& me = currentUser(r);
  if (*id == me.ID) {
    writeError(w, "CANNOT_DELETE_SELF", "You cannot delete your own account");
    return;
  }
  store::User before;
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    // Locked before the read, as for a change: concurrent deletions queue.
    if (Result<int64_t> n = store::LockAndCountAdmins(r.ctx, tx); !n) return n.err();
    Result<store::User> b = store::GetUser(r.ctx, tx, *id);
    if (!b) return b.err();
    before = std::move(*b);
    if (ordinaryAdmin(before))
      if (kel::Err e = keepOneAdmin(r.ctx, tx)) return e;
    if (kel::Err e = srv_.EndUserSessions(r.ctx, tx, *id)) return e;
    if (kel::Err e = store::DeleteUser(r.ctx, tx, *id)) return e;
    return store::AppendAudit(r.ctx, tx,
                              {me.ID, me.Username, "delete", "user", idStr(*id),
                               store::AuditDetails{{"before", auditSide(before)},
                                                   {"username", jsonString(before.Username)}}},
                              srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  accountChanged(r.ctx, *id);
  usersChanged(r.ctx);
  notice(r, fmt::format("User {} removed", before.Username));
  w.WriteHeader(204);
}

void Accounts::resetPassword(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  Result<store::User> u = store::GetUser(r.ctx, *d_.db, *id);
  if (!u && !kel::Is(u.err(), store::NotFound())) {
    srv_.fail(w, r, u.err());
    return;
  }
  if (u && u->AuthSource == "directory") {
    validationError(w, "password",
                    "This password is managed by the company directory. Reset it there.");
    return;
  }
  std::string password;
  if (r.contentLength != 0 &&
      !readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("password", password); }, kMaxJSONBody))
    return;
  if (!password.empty()) {
    Result<store::User> again = store::GetUser(r.ctx, *d_.db, *id);
    if (!again) {
      srv_.fail(w, r, again.err());
      return;
    }
    if (std::string msg = auth::ValidatePassword(password, again->Username); !msg.empty()) {
      validationError(w, "password", msg);
      return;
    }
  } else {
    password = auth::RandomPassword(kGeneratedPassword);
  }
  Result<std::string> hash = d_.hasher->HashPassword(password);
  if (!hash) {
    srv_.fail(w, r, hash.err());
    return;
  }
  const User& me = currentUser(r);
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::SetUserPassword(r.ctx, tx, *id, *hash, true)) return e;
    if (kel::Err e = store::UnlockUser(r.ctx, tx, *id)) return e;
    if (kel::Err e = srv_.EndUserSessions(r.ctx, tx, *id)) return e;
    return store::AppendAudit(
        r.ctx, tx, {me.ID, me.Username, "password_reset", "user", idStr(*id), {}}, srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  unlockAccount(*id);
  accountChanged(r.ctx, *id);
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Field("password", password).EndObject(); });
}

void Accounts::unlockUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  const User& me = currentUser(r);
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::UnlockUser(r.ctx, tx, *id)) return e;
    return store::AppendAudit(r.ctx, tx, {me.ID, me.Username, "unlock", "user", idStr(*id), {}},
                              srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  unlockAccount(*id);
  w.WriteHeader(204);
}

namespace {
void writeRotation(Response& w, const std::vector<RotationEntry>& entries) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const RotationEntry& e : entries)
      j.BeginObject()
          .Field("pageId", e.PageID)
          .Field("seconds", e.Seconds)
          .Field("slug", e.Slug)
          .EndObject();
    j.EndArray();
  });
}
}  // namespace

void Accounts::getKioskRotation(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  Result<std::vector<RotationEntry>> list = d_.rotations->KioskRotation(r.ctx, *id);
  if (!list) {
    srv_.fail(w, r, list.err());
    return;
  }
  writeRotation(w, *list);
}

void Accounts::putKioskRotation(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  std::vector<RotationEntry> entries;
  bool list = true;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            const boost::json::value* v = in.Value();
            if (!v || !v->is_array()) {
              list = v && v->is_null();
              return;
            }
            for (const boost::json::value& e : v->as_array()) {
              JsonIn el(&e, "entries");
              RotationEntry re;
              el.Str("pageId", re.PageID).Int("seconds", re.Seconds).Str("slug", re.Slug);
              if (el.Failed()) {
                list = false;
                return;
              }
              entries.push_back(std::move(re));
            }
          },
          kMaxJSONBody))
    return;
  if (!list) {
    writeError(w, "BAD_REQUEST", "Send the rotation as a list of pages");
    return;
  }
  if (kel::Err err = d_.rotations->PutKioskRotation(r.ctx, actor(r), *id, entries)) {
    srv_.fail(w, r, err);
    return;
  }
  writeRotation(w, entries);
}

void Accounts::listAudit(Response& w, Request& r) {
  store::AuditFilter f;
  bool ok = false;
  f.From = timeParam(w, r, "from", ok);
  if (!ok) return;
  f.To = timeParam(w, r, "to", ok);
  if (!ok) return;
  f.Username = r.Query("user");
  f.Action = r.Query("action");
  f.Entity = r.Query("entity");
  if (std::string c = r.Query("cursor"); !c.empty()) {
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), f.BeforeID);
    if (ec != std::errc() || end != c.data() + c.size()) {
      validationError(w, "cursor", "Invalid cursor");
      return;
    }
  }
  if (std::string l = r.Query("limit"); !l.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    if (ec == std::errc() && end == l.data() + l.size() && n > 0)
      f.Limit = static_cast<int>(std::min<int64_t>(n, 1000));
  }
  Result<store::AuditPage> page = store::ListAudit(r.ctx, *d_.db, f);
  if (!page) {
    srv_.fail(w, r, page.err());
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("items").BeginArray();
    for (const store::AuditEntry& e : page->Entries) store::WriteJSON(j, e);
    j.EndArray().Key("nextCursor");
    if (page->NextBeforeID)
      j.String(std::to_string(page->NextBeforeID));
    else
      j.Null();
    j.EndObject();
  });
}

void Accounts::verifyAudit(Response& w, Request& r) {
  std::optional<store::AuditAnchor> anchor;
  if (!srv_.dataDir().empty()) {
    std::string path = (std::filesystem::path(srv_.dataDir()) / kAnchorFile).string();
    Result<std::optional<store::AuditAnchor>> a = store::ReadAuditAnchor(path);
    if (a)
      anchor = std::move(*a);
    else
      srv_.log().WarnCtx(r.ctx, "audit anchor unreadable", {{"err", a.err()}});
  }
  Result<store::VerifyResult> res = store::VerifyAuditAnchored(r.ctx, *d_.db, anchor);
  if (!res) {
    srv_.fail(w, r, res.err());
    return;
  }
  const User& me = currentUser(r);
  (void)store::AppendAudit(r.ctx, *d_.db,
                           {me.ID, me.Username, "verify", "audit", "",
                            store::AuditDetails{{"ok", res->OK ? "true" : "false"},
                                                {"rows", std::to_string(res->Rows)}}},
                           srv_.clock());
  writeJSON(w, 200, [&](core::JsonWriter& j) { store::WriteJSON(j, *res); });
}

}  // namespace kel::api
