// The edit lock of a page: one designer tab at a time, 60 s at a go by the database's
// clock, renewed while the tab is open.
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/editrun.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

// Reads who holds the page's lock, through either the pool or an open transaction. Expiry is
// decided in SQL, so an expired lock comes back as user 0 with an empty session even though its
// columns are still filled. The username isn't cleared that way, so callers must test userID
// first. A page without a lock still yields a row; no row means the page doesn't exist.
Result<lockState> lockStateSession(const core::Context& ctx, store::Q& q, int64_t pageID) {
  lockState st;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT CASE WHEN p.edit_lock_expires > now() "
                          "            THEN coalesce(p.edit_lock_user, 0) ELSE 0 END, "
                          "       coalesce(u.username, ''), "
                          "       CASE WHEN p.edit_lock_expires > now() "
                          "            THEN coalesce(p.edit_lock_session, '') ELSE '' END "
                          "  FROM pages p LEFT JOIN users u ON u.id = p.edit_lock_user "
                          " WHERE p.id = $1",
                          {pageID})
                   .Scan(st.userID, st.username, st.session);
  if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
  if (e) return e;
  return st;
}

// Decides from a state already read whether this actor is shut out; an empty error means the actor
// may go on. It does no query, so the answer is as fresh as the state passed in.
kel::Err lockHeldAgainst(const lockState& st, const Actor& a) {
  if (st.userID == 0) return {};
  if (st.userID == a.ID) {
    // The same user is refused just when both sessions are known and differ: a lock of "t1" stops
    // "t2", but an actor or a lock without a session counts as the same tab.
    if (a.EditSession.empty() || st.session.empty() || a.EditSession == st.session) return {};
    std::string details;
    core::JsonWriter w(details);
    w.BeginObject()
        .Field("lockedBy", "You, in another tab or window,")
        .Field("otherTab", "true")
        .EndObject();
    return kel::Err::Of(core::Error("LOCK_HELD",
                                    "This page is open for editing in another tab or window. "
                                    "Close it there, or take over editing here.",
                                    "", details));
  }
  std::string details;
  core::JsonWriter w(details);
  w.BeginObject().Field("lockedBy", st.username).EndObject();
  return kel::Err::Of(
      core::Error("LOCK_HELD", st.username + " is editing this page.", "", details));
}

namespace {

// Ids of 0 or below are stored as NULL, which lockStateSession reads back as 0, meaning no holder.
store::Arg userArg(int64_t id) { return id > 0 ? store::Arg(id) : store::Arg(nullptr); }

}  // namespace

// Takes the lock, renews it or takes it over, all by the same UPDATE, and returns the new expiry.
// A takeover overrides LOCK_HELD but not a missing page.
Result<core::WallTime> Service::Lock(const core::Context& ctx, const Actor& a, int64_t id,
                                     bool takeover) {
  endIdleRuns(ctx);
  core::WallTime expires{};
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // The row lock makes concurrent calls for one page queue here. Without it two tabs could both
    // read the page as free and both believe they hold it.
    auto row = tx.QueryRow(ctx, "SELECT 1 FROM pages WHERE id = $1 FOR UPDATE", {id});
    int one = 0;
    if (kel::Err se = row.Scan(one)) {
      if (kel::Is(se, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
      return se;
    }
    auto st = lockStateSession(ctx, tx, id);
    if (!st) return st.err();
    kel::Err held = lockHeldAgainst(*st, a);
    if (held && !takeover) return held;
    if (kel::Err ue =
            tx.QueryRow(ctx,
                        "UPDATE pages SET edit_lock_user = $2, "
                        "  edit_lock_expires = now() + interval '60 seconds', "
                        "  edit_lock_session = $3 "
                        "WHERE id = $1 RETURNING edit_lock_expires",
                        {id, userArg(a.ID),
                         a.EditSession.empty() ? store::Arg(nullptr) : store::Arg(a.EditSession)})
                .Scan(expires))
      return ue;
    // The state was read before the UPDATE, so it still names the previous holder. Taking over
    // one's own other tab or an expired lock leaves no audit entry. A failed audit undoes the
    // takeover, as both share the transaction.
    if (takeover && st->userID != 0 && st->userID != a.ID)
      return audit(ctx, tx, a, "takeover", "page", std::to_string(id),
                   {{"from", jsonText(st->username)}}, clock_);
    return {};
  });
  if (e) return e;
  return expires;
}

// Releases the lock in one conditional statement, so no read is needed first. An empty session
// releases the user's lock from whichever tab; otherwise the lock must carry that session or none.
kel::Err Service::Unlock(const core::Context& ctx, const Actor& a, int64_t id) {
  auto tag = db_.Exec(ctx,
                      "UPDATE pages SET edit_lock_user = NULL, edit_lock_expires = NULL, "
                      "  edit_lock_session = NULL "
                      "WHERE id = $1 AND edit_lock_user = $2 "
                      "  AND ($3 = '' OR coalesce(edit_lock_session, '') IN ('', $3))",
                      {id, a.ID, a.EditSession});
  if (!tag) return tag.err();
  // Nothing matched: another user or tab holds the lock, or there is none. That counts as success,
  // and the edit run must stay open for its real holder.
  if (tag->rowsAffected == 0) return {};
  auto r = takeRun(id, [&](const editRun& run) { return run.user.ID == a.ID; });
  summariseOnPool(ctx, id, std::move(r), "closed");
  return {};
}

}  // namespace kel::pages
