// The designer's menu, templates and assets routes.
#include <boost/json.hpp>
#include <charconv>

#include "internal/access/access.hpp"
#include "internal/api/designer/designer.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/api_support.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// One menu entry of a request; the parser's depth limit bounds the recursion. False
// with path set on a value of the wrong type.
bool decodeNav(const json::value& v, const std::string& at, pages::NavItem& out,
               std::string& path) {
  // The reads are chained without a stop at the first wrong type, so the outcome is asked for once
  // after the chain. Params and children are not read through this chain: they are taken from the
  // raw value further down.
  JsonIn in(&v, at);
  in.Str("kind", out.Kind)
      .Str("label", out.Label)
      .Str("icon", out.Icon)
      .Str("pageId", out.PageID)
      .Str("view", out.View)
      .IntList("lines", out.Lines);
  // A wrong type in a plain field is reported before params or children are looked at, so it wins
  // when several parts are wrong.
  if (in.Failed()) {
    path = in.ErrorPath();
    return false;
  }
  const json::object* o = v.if_object();
  // A non-object that the reader did not fail has no params or children, and counts as decoded.
  if (!o) return true;
  if (auto it = o->find("params"); it != o->end() && !it->value().is_null()) {
    if (!it->value().is_object()) {
      path = at.empty() ? "params" : at + ".params";
      return false;
    }
    // The object is kept as it came; nothing inside it is checked here.
    out.Params = it->value().as_object();
  }
  if (auto it = o->find("children"); it != o->end() && !it->value().is_null()) {
    // The path names the nesting but no index: a params of the wrong type in a child of a top
    // entry reports items.children.params, whichever child held it.
    std::string child = at.empty() ? "children" : at + ".children";
    if (!it->value().is_array()) {
      path = child;
      return false;
    }
    // Children are decoded depth first and keep their order. The first failure ends the walk with
    // path as the deeper call set it, and out may then be partly filled, so a caller must not use
    // it after false.
    for (const json::value& c : it->value().as_array()) {
      pages::NavItem n;
      if (!decodeNav(c, child, n, path)) return false;
      out.Children.push_back(std::move(n));
    }
  }
  return true;
}

// The first value of name as a signed decimal 64-bit integer.
std::optional<int64_t> signedInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be the number: "12x" stops at the x and is refused, and so is a value
  // beyond 64 bits. A leading minus is read, a leading plus or space is not.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// --- The menu ---

void Designer::writeMenu(Response& w, Request& r) {
  auto items = d_.pages->Navigation(r.ctx);
  if (!items) return srv_.fail(w, r, items.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, *items); });
}

void Designer::getNavigation(Response& w, Request& r) { writeMenu(w, r); }

void Designer::putNavigation(Response& w, Request& r) {
  std::vector<pages::NavItem> items;
  std::string wrong;
  if (!readJSON(w, r, [&](JsonIn& in) {
        const json::value* v = in.Value();
        // A null body leaves the list empty, so it is saved as a menu without entries.
        if (v->is_null()) return;
        if (!v->is_array()) {
          wrong = "items";
          return;
        }
        for (const json::value& e : v->as_array()) {
          pages::NavItem n;
          // Entries decoded before the bad one stay in items; the check of wrong below returns
          // before they could be saved.
          if (!decodeNav(e, "items", n, wrong)) return;
          items.push_back(std::move(n));
        }
      }))
    return;
  if (!wrong.empty()) {
    writeError(w, "BAD_REQUEST", "Wrong type for " + wrong, wrong);
    return;
  }
  if (kel::Err e = d_.pages->PutNavigation(r.ctx, pageActor(r), items)) return srv_.fail(w, r, e);
  // The menu is read again, so the reply shows what the service holds and not the list that was
  // sent.
  writeMenu(w, r);
}

void Designer::previewNavigation(Response& w, Request& r) {
  auto id = signedInt(r.Query("userId"));
  if (!id) return validationError(w, "userId", "Choose a user");
  if (!d_.view || !d_.db) {
    writeError(w, "SERVICE_STARTING", "Pages are not available yet");
    return;
  }
  auto u = store::GetUser(r.ctx, *d_.db, *id);
  if (!u) return srv_.fail(w, r, u.err());
  // The menu is worked out for the chosen user, not the caller; the admin flag comes from the
  // stored role.
  access::User who{u->ID, u->Username, u->Role == "admin", u->Role, false, false};
  access::Navigation nav = d_.view->Navigation(who);
  writeJSON(w, 200, [&](core::JsonWriter& j) { access::WriteJSON(j, nav); });
}

// --- Templates ---

void Designer::listTemplates(Response& w, Request& r) {
  auto list = d_.pages->Templates(r.ctx);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (pages::Template t : *list) {
      t.Document.clear();  // never sent by these routes
      pages::WriteJSON(j, t);
    }
    j.EndArray();
  });
}

void Designer::createTemplate(Response& w, Request& r) {
  // A field the body leaves out goes to SaveTemplate as 0 or empty text.
  int64_t pageID = 0;
  std::string name, description;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Int("pageId", pageID).Str("name", name).Str("description", description);
      }))
    return;
  auto t = d_.pages->SaveTemplate(r.ctx, pageActor(r), pageID, name, description);
  if (!t) return srv_.fail(w, r, t.err());
  t->Document.clear();
  writeJSON(w, 201, [&](core::JsonWriter& j) { pages::WriteJSON(j, *t); });
}

void Designer::deleteTemplate(Response& w, Request& r) {
  std::string_view s = r.Param("id");
  // The number parser refuses a plus, so one is dropped first: "+7" deletes template 7, while
  // "++7" still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto id = signedInt(s);
  if (!id) return validationError(w, "id", "Bad template id");
  if (kel::Err e = d_.pages->DeleteTemplate(r.ctx, pageActor(r), *id)) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

// --- Assets ---

void Designer::listAssets(Response& w, Request& r) {
  auto list = d_.pages->ListAssets(r.ctx);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const pages::Asset& a : *list) pages::WriteJSON(j, a);
    j.EndArray();
  });
}

void Designer::uploadAsset(Response& w, Request& r) {
  // Taken before the body is read, so a bad body still counts.
  if (!uploads_.allow(currentUser(r).ID)) {
    writeError(w, "RATE_LIMITED", "Too many uploads. Wait a minute and try again.");
    return;
  }
  std::string filename, data;
  // Base64 turns 3 bytes into 4 characters, so the body is about a third larger than the file;
  // this route reads it under a limit of its own.
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("filename", filename).Str("data", data); },
          kAssetUploadBodyLimit))
    return;
  // Padding may be left off: "TQ==" and "TQ" both give the single byte M.
  auto bytes = core::Base64Decode(data, core::B64::Std, core::B64Pad::Optional);
  if (!bytes) return validationError(w, "data", "The file data must be base64");
  data.clear();
  // Clearing alone keeps the buffer. This asks for its release, so the encoded text need not sit
  // in memory beside the decoded bytes during the upload.
  data.shrink_to_fit();
  auto a = d_.pages->UploadAsset(r.ctx, pageActor(r), filename, *bytes);
  if (!a) return srv_.fail(w, r, a.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { pages::WriteJSON(j, *a); });
}

void Designer::deleteAsset(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = pages::DeleteAsset(r.ctx, *d_.db, pageActor(r), *id)) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
