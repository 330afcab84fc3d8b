// Handlers of the runtime routes and the designer's preview.
#include "internal/api/runtime/runtime.hpp"

#include <charconv>
#include <map>
#include <set>

#include "internal/access/access.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/runtime/user.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/assets.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

using runtime_detail::identity;

// Any level other than view or operate reads as "none", so a value added to the enum later is
// reported as no access until it gets a line here.
std::string_view levelText(writesvc::Level l) {
  if (l == writesvc::kLevelView) return "view";
  if (l == writesvc::kLevelOperate) return "operate";
  return "none";
}

// units and limits over ids, from the live catalog; unknown ids are skipped.
template <class Ids>
void writeUnitsLimits(core::JsonWriter& j, const catalog::Snapshot* snap, const Ids& ids) {
  // Both objects are written even without a snapshot, then empty. A tag with no unit gets no key,
  // so a reader has to take a missing key as "no unit".
  j.Key("units").BeginObject();
  if (snap)
    for (int64_t id : ids)
      if (const catalog::Tag* t = snap->Tag(id); t && !t->Unit.empty())
        j.Field(std::to_string(id), t->Unit);
  j.EndObject();
  j.Key("limits").BeginObject();
  if (snap)
    for (int64_t id : ids) {
      const catalog::Tag* t = snap->Tag(id);
      // A key under limits also says that the tag can be written: a writable tag without bounds
      // still gets an empty object, while a read-only one gets no key.
      if (!t || !t->Writable) continue;
      j.Key(std::to_string(id)).BeginObject();
      // The bounds are tested for presence, not for value, so a minimum of 0 is still written.
      // StringLength differs: there 0 means that nothing is written.
      if (t->WriteMin) j.Field("min", *t->WriteMin);
      if (t->WriteMax) j.Field("max", *t->WriteMax);
      if (t->WriteStep) j.Field("step", *t->WriteStep);
      if (t->StringLength != 0) j.Field("stringLength", t->StringLength);
      j.EndObject();
    }
  j.EndObject();
}

// The machines the catalog still knows; an empty list, never null.
void writeMachines(core::JsonWriter& j, const catalog::Snapshot* snap,
                   const std::set<int64_t>& ids) {
  j.Key("machines").BeginArray();
  if (snap)
    for (int64_t id : ids)
      if (const catalog::Machine* m = snap->Machine(id))
        j.BeginObject()
            .Field("id", m->ID)
            .Field("name", m->Name)
            .Field("lineName", m->LineName)
            .EndObject();
  j.EndArray();
}

std::vector<int64_t> idsOf(const std::map<std::string, int64_t>& tagMap) {
  std::vector<int64_t> ids;
  ids.reserve(tagMap.size());
  for (const auto& [path, id] : tagMap) ids.push_back(id);
  return ids;
}

// The parts of an appPage answer that the page route and the preview share.
struct pageAnswer {
  // The views and pointers own nothing; what they refer to must live until writePage returns.
  // Designated initializers fill this struct, and they must follow the declaration order, so
  // moving a member means moving it in appPage and adminPreviewPage too.
  std::string_view id, name, slug, kind, icon;
  int64_t version = 0;
  std::string_view level;
  std::string_view document;
  const std::map<std::string, int64_t>* tagMap = nullptr;
  const std::map<std::string, std::string>* symbols = nullptr;
  const std::set<int64_t>* machines = nullptr;
  bool draft = false;
  int64_t draftRev = 0;
};

void writePage(Response& w, const pageAnswer& a, const catalog::Snapshot* snap) {
  static const std::map<std::string, int64_t> noTags;
  static const std::map<std::string, std::string> noSymbols;
  static const std::set<int64_t> noMachines;
  const auto& tags = a.tagMap ? *a.tagMap : noTags;
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("id", a.id)
        .Field("name", a.name)
        .Field("slug", a.slug)
        .Field("kind", a.kind)
        .Field("icon", a.icon)
        .Field("version", a.version)
        .Field("level", a.level);
    // The document is JSON text already and goes in unquoted. An empty one would leave the key
    // without a value and break the whole answer, hence the literal null.
    j.Key("document").Raw(a.document.empty() ? std::string_view("null") : a.document);
    j.Key("tagMap").BeginObject();
    for (const auto& [path, id] : tags) j.Field(path, id);
    j.EndObject();
    writeUnitsLimits(j, snap, idsOf(tags));
    j.Key("symbols").BeginObject();
    for (const auto& [key, doc] : a.symbols ? *a.symbols : noSymbols) j.Key(key).Raw(doc);
    j.EndObject();
    writeMachines(j, snap, a.machines ? *a.machines : noMachines);
    // A published page carries neither key, and a draft at revision 0 carries only "draft".
    if (a.draft) j.Field("draft", true);
    if (a.draftRev != 0) j.Field("draftRev", a.draftRev);
    j.EndObject();
  });
}

// The whole text must be a decimal number above zero: "12" gives 12, while "", "0", "-3", "12x"
// and a number too large for int64 all give nothing. The end pointer check is what refuses "12x",
// since from_chars itself stops happily at the x.
std::optional<int64_t> positiveInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Folds ASCII letters only and so does not depend on the locale; other bytes must be equal as they
// are.
bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// 3D models go out as plain bytes; the viewer knows them by their own headers.
std::string_view servedType(std::string_view mime) {
  static constexpr std::string_view kModels[] = {"model/obj",         "model/stl",
                                                 "application/x-3ds", "application/x-fbx",
                                                 "model/gltf-binary", "model/vnd.collada+xml"};
  for (std::string_view m : kModels)
    if (lowerEq(m, mime)) return "application/octet-stream";
  // The view returned here is the caller's own, so the string behind mime must outlive its use.
  return mime;
}

}  // namespace

Runtime::Runtime(Server& srv, RuntimeDeps deps) : srv_(srv), d_(std::move(deps)) {}

void Runtime::Register(RouteSet& s) {
  // Wraps a handler so that pages, view and cat are tested on each request; the handlers behind it
  // use those three without testing again. The lambdas hold this, so the Runtime must stay in
  // place as long as the routes can be called.
  auto h = [this](void (Runtime::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) {
      if (!d_.pages || !d_.view || !d_.cat) {
        writeError(w, "SERVICE_STARTING", "Pages are not available yet");
        return;
      }
      (this->*m)(w, q);
    };
  };
  s.Handle("appStatus", h(&Runtime::appStatus));
  s.Handle("appNavigation", h(&Runtime::appNavigation));
  s.Handle("appSearch", h(&Runtime::appSearch));
  s.Handle("appPage", h(&Runtime::appPage));
  s.Handle("adminPreviewPage", h(&Runtime::adminPreviewPage));
  s.Handle("appSymbol", h(&Runtime::appSymbol));
  s.Handle("appTagMap", h(&Runtime::appTagMap));
  s.Handle("asset", h(&Runtime::asset));
  s.Handle("listAnnotations", h(&Runtime::listAnnotations));
  s.Handle("createAnnotation", h(&Runtime::createAnnotation));
  s.Handle("deleteAnnotation", h(&Runtime::deleteAnnotation));
}

void Runtime::appStatus(Response& w, Request& r) {
  int64_t tags = 0;
  if (kel::Err e = d_.db->QueryRow(r.ctx, "SELECT count(*) FROM tags").Scan(tags))
    return srv_.fail(w, r, e);
  const int64_t active = d_.clients ? static_cast<int64_t>(d_.clients()) : 0;
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("version", srv_.build().version)
        .Field("active", active)
        .Field("tags", tags)
        .EndObject();
  });
}

void Runtime::appNavigation(Response& w, Request& r) {
  access::Navigation nav = d_.view->Navigation(identity(r));
  writeJSON(w, 200, [&](core::JsonWriter& j) { access::WriteJSON(j, nav); });
}

void Runtime::appSearch(Response& w, Request& r) {
  std::vector<access::SearchEntry> list = d_.view->SearchIndex(identity(r));
  writeJSON(w, 200, [&](core::JsonWriter& j) { access::WriteJSON(j, list); });
}

void Runtime::appPage(Response& w, Request& r) {
  auto found = d_.view->PageBySlug(identity(r), r.Param("slug"));
  if (!found) return srv_.fail(w, r, found.err());
  const access::Page& p = *found->page;
  // Holding the snapshot for the whole request keeps its tags and machines alive, and units,
  // limits and machine names all come from the same state of the catalog.
  std::shared_ptr<const catalog::Snapshot> snap = d_.cat->Snapshot();
  // Declared outside the block below because the answer points to it until writePage has run.
  std::map<std::string, std::string> symbols;
  pageAnswer a{.id = p.PublicID,
               .name = p.Name,
               .slug = p.Slug,
               .kind = p.Kind,
               .icon = p.Icon,
               .version = p.Version,
               .level = levelText(found->level),
               .document = p.Document};
  // Without an analysis the three pointers stay null and the page goes out with an empty tag map,
  // symbol map and machine list.
  if (p.analysis) {
    a.tagMap = &p.analysis->TagMap;
    a.machines = &p.analysis->Machines;
    for (const auto& [id, version] : p.analysis->Symbols) {
      // A version deleted since publishing is left out.
      auto doc = d_.pages->GetSymbolDoc(r.ctx, id, version);
      // The key joins id and version, so version 3 of "pump" becomes "pump@3" and two versions of
      // one symbol can stand side by side.
      if (doc) symbols.emplace(id + "@" + std::to_string(version), std::move(*doc));
    }
    a.symbols = &symbols;
  }
  writePage(w, a, snap.get());
}

void Runtime::adminPreviewPage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto page = d_.pages->Get(r.ctx, *id);
  if (!page) return srv_.fail(w, r, page.err());
  // Tags, symbols and machines are worked out from the draft on each preview, where appPage takes
  // them from the analysis kept with the page. A draft that fails to resolve gives an error, not a
  // partial page.
  auto resolved = d_.pages->ResolveDraft(r.ctx, page->Draft);
  if (!resolved) return srv_.fail(w, r, resolved.err());
  // Without asUser the preview shows the page at the operate level. With it only this text
  // changes: the document and maps stay the same, and a user without access gives "none", not a
  // refusal.
  std::string_view level = "operate";
  const std::string asUser = r.Query("asUser");
  if (!asUser.empty()) {
    int64_t uid = 0;
    auto [ptr, ec] = std::from_chars(asUser.data(), asUser.data() + asUser.size(), uid, 10);
    if (ec != std::errc() || ptr != asUser.data() + asUser.size())
      return validationError(w, "asUser", "asUser must be a user id");
    auto u = store::GetUser(r.ctx, *d_.db, uid);
    if (!u) return srv_.fail(w, r, u.err());
    // Built from the stored user, not from the caller, so the level is the one that user would
    // get.
    access::User who{u->ID, u->Username, u->Role == "admin", u->Role, false, false};
    auto l = d_.view->Level(r.ctx, who, page->Summary.PublicID);
    if (!l) return srv_.fail(w, r, l.err());
    level = levelText(*l);
  }
  const pages::PageSummary& s = page->Summary;
  std::shared_ptr<const catalog::Snapshot> snap = d_.cat->Snapshot();
  pageAnswer a{.id = s.PublicID,
               .name = s.Name,
               .slug = s.Slug,
               .kind = s.Kind,
               .icon = s.Icon,
               .version = 0,
               .level = level,
               .document = page->Draft,
               .tagMap = &resolved->TagMap,
               .symbols = &resolved->SymbolDocs,
               .machines = &resolved->Machines,
               .draft = true,
               .draftRev = s.DraftRev};
  writePage(w, a, snap.get());
}

void Runtime::appSymbol(Response& w, Request& r) {
  auto version = positiveInt(r.Param("version"));
  if (!version) {
    writeError(w, "NOT_FOUND", "Not found");
    return;
  }
  std::string publicID(r.Param("publicId"));
  // The right is asked for this exact version, and before the document is read.
  if (!d_.view->SymbolAllowed(identity(r), publicID, *version)) {
    writeError(w, "FORBIDDEN", "You do not have access to this symbol.");
    return;
  }
  auto doc = d_.pages->GetSymbolDoc(r.ctx, publicID, *version);
  if (!doc) return srv_.fail(w, r, doc.err());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*doc);
}

void Runtime::appTagMap(Response& w, Request& r) {
  std::shared_ptr<const catalog::Snapshot> snap = d_.cat->Snapshot();
  // Without a snapshot m is null and the request ends below, which is why snap can be used
  // unchecked after that. m points into the snapshot, so snap has to be kept.
  const catalog::Machine* m = snap ? snap->MachineByName(r.Param("name")) : nullptr;
  // A missing machine and a refused one answer alike.
  if (!m || !d_.view->MachineAllowed(identity(r), m->ID)) {
    writeError(w, "NOT_FOUND", "This machine is not on any of your pages.");
    return;
  }
  static constexpr std::pair<std::string_view, int64_t> kSystem[] = {
      {"$status", 1}, {"$latency_ms", 2}, {"$last_seen", 3}, {"$overruns", 4}};
  std::map<std::string, int64_t, std::less<>> tags;
  for (const catalog::Tag* t : snap->MachineTags(m->ID)) tags[t->Name] = t->ID;
  // Each machine has a block of 16 ids below zero, with the slot as offset: machine 5 gets -81 for
  // $status to -84 for $overruns, and machine 6 starts at -97. Slots must stay below 16 or blocks
  // would overlap. Running after the tag loop, this replaces a tag that has one of these names.
  for (const auto& [name, slot] : kSystem) tags[std::string(name)] = -(16 * m->ID + slot);
  std::vector<int64_t> ids;
  for (const auto& [name, id] : tags) ids.push_back(id);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("machine", m->Name).Field("id", m->ID);
    j.Key("tags").BeginObject();
    for (const auto& [name, id] : tags) j.Field(name, id);
    j.EndObject();
    writeUnitsLimits(j, snap.get(), ids);
    j.EndObject();
  });
}

Result<bool> Runtime::assetAllowed(const Request& r, std::string_view publicID) {
  access::User u = identity(r);
  if (u.Admin) return true;
  // The empty test keeps an unset logo from matching an empty id.
  if (auto rs = srv_.runtimeSettings();
      rs && !rs->header.logo.empty() && rs->header.logo == publicID)
    return true;
  if (d_.view && d_.view->AssetAllowed(u, publicID)) return true;
  // Dashboards only through the application's check; without it, refused.
  if (!d_.dashboards || !d_.db) return false;
  // With the quotes the id matches only as a whole JSON string: "ab1" is not found inside "ab12".
  // strpos counts from 1 and gives 0 for no match, and unlike LIKE it has no wildcards.
  std::string quoted = "\"" + std::string(publicID) + "\"";
  auto rows = d_.db->Query(
      r.ctx, "SELECT id FROM report_dashboards WHERE strpos(definition::text, $1) > 0", {quoted});
  if (!rows) return rows.err();
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (kel::Err e = rows->Scan(id)) return e;
    ids.push_back(id);
  }
  // Next also ends the loop on a failure. Without this test a broken read would pass for an empty
  // list and turn into a refusal.
  if (kel::Err e = rows->Error()) return e;
  // The ids are collected and the rows closed first, so no open result is held while the
  // dashboards are asked.
  rows->Close();
  for (int64_t id : ids) {
    // The first dashboard the caller may open settles it; an error ends the search at once, even
    // if a later one would have allowed the image.
    auto ok = d_.dashboards->Visible(r.ctx, id, u.ID, u.Username, u.Role);
    if (!ok) return ok.err();
    if (*ok) return true;
  }
  return false;
}

void Runtime::asset(Response& w, Request& r) {
  std::string publicID(r.Param("publicId"));
  auto ok = assetAllowed(r, publicID);
  if (!ok) return srv_.fail(w, r, ok.err());
  if (!*ok) {
    writeError(w, "NOT_FOUND", "This image is not on any of your pages.");
    return;
  }
  auto bytes = d_.pages->AssetBytes(r.ctx, publicID);
  if (!bytes) return srv_.fail(w, r, bytes.err());
  for (const auto& [k, v] : pages::AssetHeaders(servedType(bytes->first))) w.Header().Set(k, v);
  // Whether an image may be sent depends on the caller, so private keeps it out of shared caches.
  // The browser may reuse it for 86400 seconds, one day, without asking again, which relies on the
  // bytes under an id not changing.
  w.Header().Set("Cache-Control", "private, max-age=86400, immutable");
  w.WriteHeader(200);
  w.Write(bytes->second);
}

}  // namespace kel::api
