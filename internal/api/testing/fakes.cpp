/*
 * Keeps users and sessions in maps under one mutex, and runs handlers on requests built in memory.
 * Tests fill the maps with the Put methods, which ignore the error set by FailWith; the
 * SessionStore calls return that error while it is set. A touch goes through the ordinary session
 * read first, so the read hook, the error and the read count apply to it too. On the request side,
 * Serve builds a Request from a spec, calls the handler and returns the Response it filled.
 */
#include "internal/api/testing/fakes.hpp"

#include "internal/store/errors.hpp"
#include "internal/store/users.hpp"

namespace kel::api::testing {

void MemorySessions::PutUser(User u) {
  std::lock_guard lock(mu_);
  users_[u.ID] = std::move(u);
}

User MemorySessions::GetUser(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  return it == users_.end() ? User{} : it->second;
}

void MemorySessions::PutSession(Session s) {
  std::lock_guard lock(mu_);
  std::string id = s.ID;
  sessions_[id] = std::move(s);
}

bool MemorySessions::HasSession(std::string_view id) const {
  std::lock_guard lock(mu_);
  return sessions_.find(id) != sessions_.end();
}

Session MemorySessions::GetSession(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? Session{} : it->second;
}

size_t MemorySessions::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// An empty err clears the failure.
void MemorySessions::FailWith(kel::Err err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

kel::Err MemorySessions::CreateSession(const core::Context&, std::string_view id, int64_t userID,
                                       core::WallTime expires, std::string_view ip) {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  core::WallTime now = clock_->Now();
  // An existing session with this id is replaced. ParentID stays empty, which makes the new
  // session the root of its own family.
  sessions_[std::string(id)] = Session{std::string(id), userID, now, now, expires};
  ips_[std::string(id)] = std::string(ip);
  return {};
}

void MemorySessions::OnRead(std::function<void(const core::Context&)> fn) {
  std::lock_guard lock(mu_);
  onRead_ = std::move(fn);
}

Result<std::pair<Session, User>> MemorySessions::GetSessionUser(const core::Context& ctx,
                                                                std::string_view id) {
  std::function<void(const core::Context&)> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called without it: mu_ is not recursive, so a hook that calls back
    // into this object would otherwise deadlock. The error is checked after the hook, so a hook
    // can make this very read fail.
    hook = onRead_;
  }
  if (hook) {
    hook(ctx);
    if (ctx.Done()) return ctx.Err();
  }
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  // Counted after the failure check and before the lookup: a read that finds nothing counts, a
  // failed one does not.
  ++reads;
  auto s = sessions_.find(id);
  if (s == sessions_.end()) return store::NotFound();
  auto u = users_.find(s->second.UserID);
  if (u == users_.end()) return store::NotFound();
  User user = u->second;
  // The whole account, as the store reads it with the session.
  auto whole = std::make_shared<store::User>();
  whole->ID = user.ID;
  whole->Username = user.Username;
  whole->DisplayName = user.DisplayName;
  whole->Email = user.Email;
  whole->Role = user.Role;
  whole->IsKiosk = user.IsKiosk;
  whole->HideNavigation = user.HideNavigation;
  whole->MustChangePassword = user.MustChangePassword;
  whole->AuthSource = user.AuthSource;
  whole->Disabled = user.Disabled;
  whole->AccessUntil = user.AccessUntil;
  whole->IdleEnabled = user.IdleEnabled;
  whole->IdleMinutes = user.IdleMinutes;
  // Set on the copy, so the row in users_ stays as it was put.
  user.Account = std::move(whole);
  return std::make_pair(s->second, std::move(user));
}

kel::Err MemorySessions::DeleteSession(const core::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
  return {};
}

Result<SessionRead> MemorySessions::GetSessionUserTouch(const core::Context& ctx,
                                                        std::string_view id,
                                                        const SessionTouch& t) {
  // Takes and releases mu_ itself, so the lock must not be held here.
  Result<std::pair<Session, User>> su = GetSessionUser(ctx, id);
  if (!su) return su.err();
  SessionRead out{std::move(su->first), std::move(su->second), false};
  const Session& s = out.session;
  const User& u = out.user;
  // The limits differ: a session whose ExpiresAt equals t.now can still be renewed, but an
  // AccessUntil equal to t.now has already ended. A kiosk user is renewed without activity.
  const bool due = s.LastSeen < t.seenBefore && (t.activity || u.IsKiosk) &&
                   !(s.ExpiresAt < t.now) && !u.Disabled && s.UserID == t.userID &&
                   !(u.AccessUntil && !(t.now < *u.AccessUntil));
  if (!due) return out;
  std::lock_guard lock(mu_);
  // Looked up again because the session may have been deleted between the two locks.
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return out;
  ++touches;
  it->second.LastSeen = clock_->Now();
  // A renewal never shortens a session: a row that expires at 12:00 keeps that time when t.expiry
  // is 11:30. The session in out still shows the times from before the renewal.
  it->second.ExpiresAt = std::max(it->second.ExpiresAt, t.expiry);
  out.touched = true;
  return out;
}

Result<std::vector<std::string>> MemorySessions::DeleteSessionFamily(const core::Context&,
                                                                     std::string_view id) {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  std::vector<std::string> out;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return out;
  const std::string self = it->first;
  // A parentless session is its own root. Using its empty ParentID as root would match every other
  // parentless session. With B and C under A, deleting B takes A as root and removes all three.
  // Both ids are copies, since the loop erases the row that it points to.
  const std::string root = it->second.ParentID.empty() ? self : it->second.ParentID;
  for (auto s = sessions_.begin(); s != sessions_.end();) {
    if (s->first == self || s->first == root || s->second.ParentID == root) {
      out.push_back(s->first);
      s = sessions_.erase(s);
    } else {
      ++s;
    }
  }
  ++signOuts;
  return out;
}

Request MakeRequest(const RequestSpec& spec) {
  Request r;
  r.method = spec.method;
  r.target = spec.target;
  size_t q = spec.target.find('?');
  std::string_view raw = std::string_view(spec.target).substr(0, q);
  // "/a%20b?x=1" gives the path "/a b" and the query "x=1", which stays encoded. A path that
  // cannot be decoded is passed on raw.
  if (!PercentDecode(raw, r.path)) r.path = std::string(raw);
  if (q != std::string::npos) r.rawQuery = spec.target.substr(q + 1);
  for (const auto& [k, v] : spec.headers) r.header.Add(k, v);
  r.host = std::string(r.header.Get("Host"));
  r.body = spec.body;
  r.contentLength = static_cast<int64_t>(spec.body.size());
  r.remoteAddr = spec.remoteAddr;
  r.tls = spec.tls;
  r.websocketUpgrade = EqualFold(r.header.Get("Upgrade"), "websocket");
  return r;
}

Response Serve(const Handler& h, const RequestSpec& spec) {
  Request r = MakeRequest(spec);
  Response w;
  h(w, r);
  return w;
}

std::vector<std::string> SetCookies(const Response& w) {
  std::vector<std::string> out;
  // Copied into strings, so that the result outlives w.
  for (std::string_view v : w.Header().Values("Set-Cookie")) out.emplace_back(v);
  return out;
}

}  // namespace kel::api::testing
