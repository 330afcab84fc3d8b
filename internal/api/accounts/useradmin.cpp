// User administration (list, create, change, delete, new password, unlock, kiosk
// rotation) and the audit views, for administrators; and the small rules the account
// pages share. Each change is one call of package accounts; the change notices come
// after it.
#include "internal/api/accounts/useradmin.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <filesystem>

#include "internal/accounts/users.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/auditanchor.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

// Longest X-Edit-Session value taken, in bytes.
constexpr size_t kMaxEditSession = 64;
constexpr std::string_view kAnchorFile = "audit.anchor";

// The body of create and change; absent fields stay absent.
struct UserRequest {
  // Optional, so that a field left out can be told from one sent as empty or false; an update
  // changes only what is present.
  std::optional<std::string> username, displayName, email, password, role, homePage;
  std::optional<bool> isKiosk, hideNavigation, mustChangePassword, disabled;
  // A vector cannot show whether the list was left out or sent empty. With this flag an empty list
  // reaches the update as an empty list, and a missing one as no change.
  bool linesGiven = false;
  std::vector<int64_t> lines;
};

// Returns false when the body could not be read; the callers then just return, as the answer has
// been written.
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

}  // namespace

// --- Shared pieces ------------------------------------------------------------------

Actor actor(const Request& r) {
  const User& u = currentUser(r);
  return Actor{u.ID, u.Username, editSession(r)};
}

// A value that is too long or holds anything but ASCII letters, digits, '-' and '_' counts as
// absent, not as an error. 64 characters are kept; 65 give an empty string.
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

// An empty result has two meanings: a refused address, with the error already written and ok
// false, or no address at all, with ok true. Callers must look at ok, not at the result.
std::optional<std::string> cleanEmail(Response& w, const std::optional<std::string>& address,
                                      bool& ok) {
  Result<std::optional<std::string>> a = accounts::CleanEmail(address);
  ok = static_cast<bool>(a);
  if (!a) {
    const core::Error* e = kel::As<core::Error>(a.err());
    validationError(w, e->Field, e->Message);
    return std::nullopt;
  }
  return *a;
}

// --- Helpers of Accounts --------------------------------------------------------------

void Accounts::writeUserView(core::JsonWriter& j, const core::Context& ctx, const store::User& u) {
  std::vector<int64_t> lines;
  if (Result<std::vector<int64_t>> l = store::UserLineIDs(ctx, *d_.db, u.ID)) lines = std::move(*l);
  std::string homePage;
  if (u.HomePageID)
    if (Result<std::string> p = store::PagePublicID(ctx, *d_.db, *u.HomePageID))
      homePage = std::move(*p);
  std::string user;
  {
    // The inner block ends the writer before the text is edited below.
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
    ej.Key("lines").BeginArray();
    for (int64_t x : lines) ej.Int(x);
    ej.EndArray().EndObject();
  }
  // Joins the two objects: {"id":7} has lost its last brace, a comma follows, and extra is added
  // from position 1, without its opening brace. The result is {"id":7,"homePage":...}, closed by
  // extra's own brace. This needs the account's object to have at least one field.
  user += ',';
  user.append(extra, 1);
  j.Raw(user);
}

// Does nothing when no notice callback is set. The line is a phrase without an end, as the name is
// added to it: "User anna disabled" becomes "User anna disabled by boss".
void Accounts::notice(const Request& r, std::string_view line) {
  if (!d_.changeNotice) return;
  std::string by = currentUser(r).Username;
  d_.changeNotice(fmt::format("{} by {}", line, by.empty() ? "someone" : by));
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

// Reads the body, creates the account, then sends the notice, so a refused creation announces
// nothing.
void Accounts::createUser(Response& w, Request& r) {
  UserRequest q;
  if (!readUserRequest(w, r, q)) return;
  accounts::NewUser n;
  n.Username = q.username.value_or("");
  n.DisplayName = q.displayName.value_or("");
  n.Password = q.password.value_or("");
  // The role and address stay optional, so CreateUser can tell a missing one from an empty one.
  // The notice takes the role from the created account for that reason.
  n.Role = q.role;
  n.Email = q.email;
  n.IsKiosk = q.isKiosk.value_or(false);
  n.HideNavigation = q.hideNavigation.value_or(false);
  // Left out means true: a new account must change its password unless the administrator says
  // otherwise.
  n.MustChangePassword = q.mustChangePassword.value_or(true);
  Result<store::User> created = accounts::CreateUser(r.ctx, env(), accountActor(r), std::move(n));
  if (!created) return srv_.fail(w, r, created.err());
  notice(r, fmt::format("User {} added as {}", created->Username, created->Role));
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeUserView(j, r.ctx, *created); });
}

// Hands the given fields to UpdateUser in one call, then compares the account before and after to
// decide which notices to send.
void Accounts::updateUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  UserRequest q;
  if (!readUserRequest(w, r, q)) return;
  accounts::UserChange c;
  c.DisplayName = q.displayName;
  c.Email = q.email;
  c.Role = q.role;
  c.HomePage = q.homePage;
  c.IsKiosk = q.isKiosk;
  c.HideNavigation = q.hideNavigation;
  c.Disabled = q.disabled;
  if (q.linesGiven) c.Lines = q.lines;
  // Stays an empty function when no pageLevel callback is set. When filled, it refers to this
  // request, so it must not be kept beyond the UpdateUser call.
  accounts::PageLevel level;
  if (d_.pageLevel)
    level = [&](const store::User& u, std::string_view page) {
      // The rights checked are those of the user UpdateUser passes in, not those of the
      // administrator making the request.
      WritePrincipal p{u.ID, u.Username, u.Role == auth::kRoleAdmin, u.Role, false, false};
      return d_.pageLevel(r.ctx, p, page);
    };
  Result<accounts::UserUpdate> u =
      accounts::UpdateUser(r.ctx, env(), accountActor(r), *id, c, level);
  if (!u) return srv_.fail(w, r, u.err());
  const store::User &before = u->Before, &after = u->After;
  // Only a real change is announced: sending disabled=true for an account that is already disabled
  // is silent. One request can send two notices, for instance when it both disables the account
  // and changes its role.
  if (after.Disabled && !before.Disabled)
    notice(r, fmt::format("User {} disabled", after.Username));
  if (!after.Disabled && before.Disabled)
    notice(r, fmt::format("User {} enabled again", after.Username));
  if (after.Role != before.Role)
    notice(r,
           fmt::format("User {} changed from {} to {}", after.Username, before.Role, after.Role));
  writeJSON(w, 200, [&](core::JsonWriter& j) { writeUserView(j, r.ctx, after); });
}

void Accounts::deleteUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  // DeleteUser returns the account as it was, which gives the notice a name after the row is gone.
  Result<store::User> before = accounts::DeleteUser(r.ctx, env(), accountActor(r), *id);
  if (!before) return srv_.fail(w, r, before.err());
  notice(r, fmt::format("User {} removed", before->Username));
  w.WriteHeader(204);
}

void Accounts::resetPassword(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  std::string password;
  // The body is optional. With a length of 0 it is not read and an empty password is passed on.
  if (r.contentLength != 0 &&
      !readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("password", password); }, kMaxJSONBody))
    return;
  Result<std::string> set =
      accounts::ResetPassword(r.ctx, env(), accountActor(r), *id, std::move(password));
  if (!set) return srv_.fail(w, r, set.err());
  // Shows the password ResetPassword returned, not the one in the request, since the request may
  // have held none.
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Field("password", *set).EndObject(); });
}

void Accounts::unlockUser(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err err = accounts::UnlockUser(r.ctx, env(), accountActor(r), *id))
    return srv_.fail(w, r, err);
  w.WriteHeader(204);
}

namespace {
// Shared by reading and saving, so both answers have the same form.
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

// Saves the rotation sent as a JSON array and answers with the entries it read. Nothing is saved
// unless every entry could be read.
void Accounts::putKioskRotation(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  std::vector<RotationEntry> entries;
  // Set to false when the body is valid JSON of the wrong shape. readJSONLimit cannot report that
  // itself, because the array is walked by hand here.
  bool list = true;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            const boost::json::value* v = in.Value();
            if (!v || !v->is_array()) {
              // JSON null counts as an empty list and goes on with no entries; a missing value, an
              // object or a number is refused below.
              list = v && v->is_null();
              return;
            }
            for (const boost::json::value& e : v->as_array()) {
              JsonIn el(&e, "entries");
              RotationEntry re;
              el.Str("pageId", re.PageID).Int("seconds", re.Seconds).Str("slug", re.Slug);
              // Each element has its own reader, so its failure has to be passed on through the
              // flag. One bad element refuses the whole list.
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

// Builds the filter from the query, then writes one page and the cursor for the next. Times and
// cursor are strict and end the request when invalid; the limit is lenient.
void Accounts::listAudit(Response& w, Request& r) {
  store::AuditFilter f;
  bool ok = false;
  // A bad time is reported through ok, which has to be checked after each call because the next
  // one reuses it.
  f.From = timeParam(w, r, "from", ok);
  if (!ok) return;
  f.To = timeParam(w, r, "to", ok);
  if (!ok) return;
  f.Username = r.Query("user");
  f.Action = r.Query("action");
  f.Entity = r.Query("entity");
  if (std::string c = r.Query("cursor"); !c.empty()) {
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), f.BeforeID);
    // The number must fill the whole value: "12x" parses as 12 but stops early, so it is refused,
    // as is a number too large for the field.
    if (ec != std::errc() || end != c.data() + c.size()) {
      validationError(w, "cursor", "Invalid cursor");
      return;
    }
  }
  if (std::string l = r.Query("limit"); !l.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // A limit that is not a positive whole number is ignored and the filter's default stays.
    // Larger ones are cut to 1000 before the cast to int, so 5000 becomes 1000.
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
    // Zero means there is no further page and is sent as null. Otherwise the id goes out as a
    // string, the form the cursor parameter takes back.
    if (page->NextBeforeID)
      j.String(std::to_string(page->NextBeforeID));
    else
      j.Null();
    j.EndObject();
  });
}

// Checks the audit trail against the anchor file in the data directory if there is one to use.
// Without a data directory, or when the file cannot be read, the check still runs but with no
// anchor; in the second case a warning in the log is the only sign of it from this handler.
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
  Result<store::VerifyResult> res =
      accounts::VerifyAudit(r.ctx, *d_.db, accountActor(r), anchor, srv_.clock());
  if (!res) return srv_.fail(w, r, res.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) { store::WriteJSON(j, *res); });
}

}  // namespace kel::api
