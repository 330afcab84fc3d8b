// The access view: Reload, the levels and the checks, and the draft index.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "internal/access/access.hpp"

#include <pcre2.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/catalog/catalog.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/document.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"

namespace kel::access {

namespace {

constexpr int kMaxParentSteps = 4;

// Tokens of views and tag maps, unique across every service of the process, so that a
// thread's copy is never taken for another service's.
uint64_t nextToken() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The asset references of a JSON text: a whole string "as_<id>" with an optional
// "@<w>x<h>" size; the id without the size. Compiled once, shared read-only.
class assetPattern {
 public:
  assetPattern() {
    static constexpr char kPattern[] = R"("(as_[A-Za-z0-9]{2,32})(?:@[0-9]{1,3}x[0-9]{1,3})?")";
    int code = 0;
    PCRE2_SIZE off = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &code,
                        &off, nullptr);
  }
  ~assetPattern() {
    if (re_) pcre2_code_free(re_);
  }
  void collect(std::string_view text, std::set<std::string>& out) const {
    if (!re_) return;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (!md) return;
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
      // Every match opens with this literal: skip to it, or stop, before the matcher runs.
      size_t at = text.find("\"as_", start);
      if (at == std::string_view::npos) break;
      start = at;
      int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                           md, nullptr);
      if (rc < 2) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.emplace(text.substr(ov[2], ov[3] - ov[2]));
      if (ov[1] <= start) break;
      start = ov[1];
    }
    pcre2_match_data_free(md);
  }

 private:
  pcre2_code* re_ = nullptr;
};

const assetPattern& assets() {
  static const assetPattern p;
  return p;
}

Level levelText(std::string_view s) {
  if (s == "view") return writesvc::kLevelView;
  if (s == "operate") return writesvc::kLevelOperate;
  return writesvc::kLevelNone;
}

Level ownGrant(const Page& p, int64_t userID) {
  Level l = writesvc::kLevelNone;
  if (auto it = p.grants.find(0); it != p.grants.end()) l = std::max(l, it->second);
  if (userID != 0)
    if (auto it = p.grants.find(userID); it != p.grants.end()) l = std::max(l, it->second);
  if (p.Kind == "header" || p.Kind == "sidebar") l = std::max(l, writesvc::kLevelView);
  return l;
}

// --- Constraints as publishing stored them ---

kel::Result<writesvc::Any> anyOf(const boost::json::value& v) {
  return writesvc::ValueFromJSON(boost::json::serialize(v));
}

kel::Result<std::optional<double>> number(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return Err::Newf("constraints: {} is not a number", key);
  return std::optional<double>(v->to_number<double>());
}

kel::Result<writesvc::Constraints> decodeConstraints(std::string_view text) {
  Result<boost::json::value> pv = core::ParseJSON(text);
  if (!pv) return Err::Wrap(pv.err(), "constraints");
  if (!pv->is_object()) return Err::New("constraints: not an object");
  const boost::json::object& o = pv->as_object();
  writesvc::Constraints c;
  auto any = [&](std::string_view key, writesvc::Any& out) -> kel::Err {
    const boost::json::value* v = o.if_contains(key);
    if (!v) return {};
    Result<writesvc::Any> a = anyOf(*v);
    if (!a) return Err::Wrap(a.err(), "constraints: {}", key);
    out = std::move(*a);
    return {};
  };
  if (kel::Err e = any("value", c.Value)) return e;
  if (kel::Err e = any("press", c.Press)) return e;
  if (kel::Err e = any("release", c.Release)) return e;
  if (const boost::json::value* v = o.if_contains("values"); v && !v->is_null()) {
    if (!v->is_array()) return Err::New("constraints: values is not a list");
    for (const boost::json::value& e : v->as_array()) {
      Result<writesvc::Any> a = anyOf(e);
      if (!a) return Err::Wrap(a.err(), "constraints: values");
      c.Values.push_back(std::move(*a));
    }
  }
  for (auto [key, out] : {std::pair{"min", &c.Min}, {"max", &c.Max}, {"step", &c.Step}}) {
    Result<std::optional<double>> n = number(o, key);
    if (!n) return n.err();
    *out = *n;
  }
  if (const boost::json::value* v = o.if_contains("maxHoldMs"); v && !v->is_null()) {
    if (!v->is_number()) return Err::New("constraints: maxHoldMs is not a number");
    c.MaxHoldMs = static_cast<int64_t>(v->to_number<double>());
  }
  if (const boost::json::value* v = o.if_contains("releaseOnRestart"); v && !v->is_null()) {
    if (!v->is_bool()) return Err::New("constraints: releaseOnRestart is not a boolean");
    c.ReleaseOnRestart = v->get_bool();
  }
  for (auto [key, out] : {std::pair{"confirm", &c.Confirm}, {"label", &c.Label}}) {
    const boost::json::value* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Err::Newf("constraints: {} is not text", key);
    *out = std::string(v->as_string());
  }
  if (const boost::json::value* v = o.if_contains("allowedMachines"); v && !v->is_null()) {
    if (!v->is_object()) return Err::New("constraints: allowedMachines is not an object");
    const boost::json::object& am = v->as_object();
    writesvc::AllowedMachines m;
    if (const boost::json::value* ms = am.if_contains("machines"); ms && !ms->is_null()) {
      if (!ms->is_array()) return Err::New("constraints: allowedMachines.machines is not a list");
      for (const boost::json::value& n : ms->as_array()) {
        if (!n.is_string()) return Err::New("constraints: allowedMachines.machines holds no text");
        m.Machines.emplace_back(n.as_string());
      }
    }
    if (const boost::json::value* l = am.if_contains("line"); l && l->is_string())
      m.Line = std::string(l->as_string());
    if (const boost::json::value* a = am.if_contains("all"); a && a->is_bool())
      m.All = a->get_bool();
    c.AllowedMachines = std::move(m);
  }
  return c;
}

// The analysis inputs of the access view: no kind, table, URL or logging checks.
pages::Analysis analyse(pages::Document& doc, const catalog::Snapshot* snap,
                        pages::SymbolSource* symbols, bool latest) {
  return pages::Analyze(doc, snap, symbols, {}, {}, {}, false, {}, latest);
}

template <class K>
void index(std::unordered_map<K, std::vector<const Page*>>& m, const K& k, const Page* p) {
  std::vector<const Page*>& list = m[k];
  if (list.empty() || list.back() != p) list.push_back(p);
}

}  // namespace

std::string writeKey(std::string_view pageID, std::string_view componentID,
                     std::string_view actionID) {
  std::string k;
  k.reserve(pageID.size() + componentID.size() + actionID.size() + 2);
  k.append(pageID).push_back('\0');
  k.append(componentID).push_back('\0');
  k.append(actionID);
  return k;
}

Level userLevel(const view&, const Page& p, const User& u) {
  if (u.Admin) return writesvc::kLevelOperate;
  // Breadth first, each page once: a page reached at any depth within the bound counts
  // the same, and a wide fan of parents costs each page once, not once per path.
  Level l = ownGrant(p, u.ID);
  if (p.parents.empty() || l >= writesvc::kLevelOperate) {
    if (u.Role == "viewer") l = std::min(l, writesvc::kLevelView);
    return l;
  }
  std::vector<const Page*> seen{&p};
  std::vector<const Page*> frontier{&p};
  std::vector<const Page*> next;
  for (int step = 0; step < kMaxParentSteps && !frontier.empty() && l < writesvc::kLevelOperate;
       ++step) {
    next.clear();
    for (const Page* q : frontier) {
      for (const Page* parent : q->parents) {
        if (std::find(seen.begin(), seen.end(), parent) != seen.end()) continue;
        seen.push_back(parent);
        l = std::max(l, ownGrant(*parent, u.ID));
        next.push_back(parent);
      }
    }
    frontier.swap(next);
  }
  if (u.Role == "viewer") l = std::min(l, writesvc::kLevelView);
  return l;
}

std::vector<const Page*> visible(const view& v, const User& u) {
  std::vector<const Page*> out;
  for (const auto& [id, p] : v.pages)
    if (userLevel(v, p, u) > 0) out.push_back(&p);
  return out;
}

Service::Service(store::Pool& db, catalog::Catalog& cat, pages::Service* pages, core::Logger log)
    : db_(db),
      cat_(cat),
      pages_(pages),
      log_((log.Valid() ? log : core::DefaultLogger()).With({{"module", "access"}})),
      cur_(std::make_shared<const view>()),
      token_(nextToken()),
      userTag_(std::make_shared<const userTagMap>()),
      tagToken_(nextToken()) {}

Service::~Service() {
  if (retire_.joinable()) retire_.join();
}

// The last view and tag map one thread saw, of whichever service it asked last.
struct Service::threadCopy {
  uint64_t viewToken = 0, tagToken = 0, snapToken = 0;
  std::shared_ptr<const view> v;
  // This thread's own count on v, which the entries handed out share.
  std::shared_ptr<const std::shared_ptr<const view>> viewHold;
  std::shared_ptr<const userTagMap> tags;
  std::shared_ptr<const catalog::Snapshot> snap;
  // Per user: the shared entry last handed out and this thread's hold on it.
  struct ownTags {
    const void* from = nullptr;
    std::shared_ptr<const std::shared_ptr<const userTags>> holder;
  };
  std::unordered_map<int64_t, ownTags> own;
};

Service::threadCopy& Service::mine() {
  thread_local threadCopy c;
  return c;
}

namespace {

// A per-thread key buffer: the finds below build no string per call.
thread_local std::string tlKey;

}  // namespace

const view& Service::viewNow() const {
  // The token before the pointer: a copy filed under a token is at least as new as the
  // view stored before that token.
  const uint64_t t = token_.load(std::memory_order_acquire);
  threadCopy& c = mine();
  if (c.viewToken != t || !c.v) {
    c.v = cur_.load();
    c.viewToken = t;
  }
  return *c.v;
}

const catalog::Snapshot& Service::snapshotNow() const {
  const uint64_t t = cat_.Token();
  threadCopy& c = mine();
  if (c.snapToken != t || !c.snap) {
    c.snap = cat_.Snapshot();
    c.snapToken = t;
  }
  return *c.snap;
}

// --- Reload --------------------------------------------------------------------------

namespace {

struct grantRow {
  int64_t pageID = 0, userID = 0;
  Level level = writesvc::kLevelNone;
};

// What the reading thread hands the analysis: the pages as they arrive (their own
// assets already collected), then its end and its failure, if any.
class pageFeed {
 public:
  void push(Page p) {
    {
      std::lock_guard lk(mu_);
      ready_.push_back(std::move(p));
    }
    cv_.notify_one();
  }
  void finish(kel::Err e) {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      err_ = std::move(e);
    }
    cv_.notify_one();
  }
  // Moves the pages that arrived into out, waiting for at least one; false once the
  // reading ended (or failed) and every page was taken.
  bool take(std::vector<Page>& out) {
    out.clear();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !ready_.empty() || done_; });
    if (err_) return false;
    out.swap(ready_);
    return !out.empty();
  }
  // Asked by the analysis when it gives up; the reading stops at its next row.
  std::atomic<bool> stop{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Page> ready_;
  bool done_ = false;
  kel::Err err_;
};

// The reading half of Reload: the published pages into feed as they arrive, then the
// grants into grants and the writes, home pages and lines into v. Touches no page the
// feed handed over.
kel::Err readView(const core::Context& ctx, store::Pool& db, pageFeed& feed,
                  std::vector<grantRow>& grants, view& v) {
  // 1. Published pages with their published documents.
  {
    Result<store::Rows> rows =
        db.Query(ctx,
                 "SELECT p.id, p.public_id, p.name, p.slug, p.kind, p.icon, p.published_version,"
                 " v.document::text FROM pages p"
                 " JOIN page_versions v ON v.page_id = p.id AND v.version = p.published_version");
    if (!rows) return rows.err();
    while (rows->Next()) {
      if (feed.stop.load(std::memory_order_relaxed)) return Err::New("reload abandoned");
      Page p;
      if (kel::Err e =
              rows->Scan(p.ID, p.PublicID, p.Name, p.Slug, p.Kind, p.Icon, p.Version, p.Document))
        return e;
      assets().collect(p.Document, p.assets);
      feed.push(std::move(p));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  feed.finish({});
  // 2. Grants of published pages, applied once every page is in the view.
  {
    Result<store::Rows> rows =
        db.Query(ctx, "SELECT page_id, coalesce(user_id, 0), level FROM page_grants");
    if (!rows) return rows.err();
    std::string level;
    while (rows->Next()) {
      grantRow g;
      if (kel::Err e = rows->Scan(g.pageID, g.userID, level)) return e;
      g.level = levelText(level);
      grants.push_back(g);
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // 3. The allowed writes as publishing stored them.
  {
    Result<store::Rows> rows =
        db.Query(ctx,
                 "SELECT p.public_id, p.name, w.component_id, w.action_id, coalesce(w.tag_id, 0),"
                 " coalesce(w.tag_template, ''), w.op, w.constraints::text"
                 " FROM page_allowed_writes w JOIN pages p ON p.id = w.page_id"
                 " WHERE p.published_version IS NOT NULL");
    if (!rows) return rows.err();
    std::unordered_map<std::string, writesvc::Constraints> decoded;
    std::string constraints;
    while (rows->Next()) {
      writesvc::AllowedWrite aw;
      if (kel::Err e = rows->Scan(aw.PageID, aw.PageName, aw.ComponentID, aw.ActionID, aw.TagID,
                                  aw.TagTemplate, aw.Op, constraints))
        return e;
      // Many buttons share one constraints text: each distinct text is decoded once.
      auto known = decoded.find(constraints);
      if (known == decoded.end()) {
        Result<writesvc::Constraints> c = decodeConstraints(constraints);
        if (!c)
          return Err::Wrap(c.err(), "allowed write {} {} {}", aw.PageID, aw.ComponentID,
                           aw.ActionID);
        known = decoded.emplace(constraints, std::move(*c)).first;
      }
      aw.Constraints = known->second;
      if (aw.Op == "momentary") v.momenta.push_back(aw);
      std::string key = writeKey(aw.PageID, aw.ComponentID, aw.ActionID);
      v.writes.emplace(std::move(key), std::move(aw));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // 7. Home pages and lines.
  {
    Result<store::Rows> rows = db.Query(ctx, "SELECT id, home_page_id, line_ids FROM users");
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t id = 0;
      std::optional<int64_t> home;
      std::vector<int64_t> lines;
      if (kel::Err e = rows->Scan(id, home, lines)) return e;
      if (home) v.homeByID[id] = *home;
      if (!lines.empty()) v.linesBy[id] = std::move(lines);
    }
    if (kel::Err e = rows->Error()) return e;
  }
  return {};
}

}  // namespace

static_assert(std::is_nothrow_move_constructible_v<Page>);

kel::Err Service::Reload(const core::Context& ctx) {
  std::lock_guard lk(reload_);
  auto v = std::make_shared<view>();
  std::unordered_map<int64_t, Page*> byID;

  // 1-3 and 7 read on a thread of their own: each page is parsed and analysed as it
  // arrives, while the server sends the rest, instead of after the last row. The
  // analysis may query too (symbols); the reading never waits for it, so one free
  // connection is enough for both.
  pageFeed feed;
  std::vector<grantRow> grants;
  kel::Err readErr;
  std::thread reading([&] {
    try {
      readErr = readView(ctx, db_, feed, grants, *v);
    } catch (const std::exception& e) {
      readErr = Err::Newf("reading the access view: {}", e.what());
    }
    feed.finish(readErr);
  });
  struct joiner {
    pageFeed& feed;
    std::thread& t;
    void finish() {
      if (!t.joinable()) return;
      feed.stop.store(true, std::memory_order_relaxed);
      t.join();
    }
    ~joiner() { finish(); }
  } joinAtEnd{feed, reading};

  // 4. The analyses and the assets; every symbol version's text fetched once.
  std::shared_ptr<const catalog::Snapshot> snap = cat_.Snapshot();
  pages::dbSymbols symbols(ctx, db_);
  std::unordered_map<std::string, std::set<std::string>> symbolAssets;
  auto assetsOfSymbol = [&](const std::string& id,
                            int64_t version) -> const std::set<std::string>& {
    std::string key = fmt::format("{}@{}", id, version);
    auto it = symbolAssets.find(key);
    if (it != symbolAssets.end()) return it->second;
    std::set<std::string>& out = symbolAssets[key];
    std::string doc;
    kel::Err e = db_.QueryRow(ctx,
                              "SELECT sv.document::text FROM symbol_versions sv"
                              " JOIN symbols s ON s.id = sv.symbol_id"
                              " WHERE s.public_id = $1 AND sv.version = $2",
                              {id, version})
                     .Scan(doc);
    if (!e) assets().collect(doc, out);
    return out;
  };
  std::vector<Page> arrived;
  while (feed.take(arrived)) {
    for (Page& in : arrived) {
      std::string pid = in.PublicID;
      auto [it, fresh] = v->pages.emplace(std::move(pid), std::move(in));
      Page& p = it->second;
      byID[p.ID] = &p;
      if (p.Kind == "page") v->bySlug[p.Slug] = &p;
      if (!fresh) continue;
      Result<pages::Document> doc = pages::Parse(p.Document);
      if (!doc) {
        p.assets.clear();  // the assets count for pages that parse only
        log_.ErrorCtx(ctx, "published page cannot be parsed",
                      {{"page", it->first}, {"err", doc.err()}});
        continue;
      }
      auto a = std::make_shared<pages::Analysis>(analyse(*doc, snap.get(), &symbols, false));
      // The view reads neither; freed now, their memory serves the next page's parse.
      a->Index = {};
      a->Issues = {};
      for (const auto& [sym, version] : a->Symbols) {
        const std::set<std::string>& more = assetsOfSymbol(sym, version);
        p.assets.insert(more.begin(), more.end());
      }
      p.analysis = std::move(a);
    }
    if (ctx.Err()) break;
  }
  joinAtEnd.finish();
  if (ctx.Err()) return ctx.Err();
  if (readErr) return readErr;
  // 2. The grants, now that every page has its place.
  for (const grantRow& g : grants) {
    auto it = byID.find(g.pageID);
    if (it == byID.end()) continue;
    it->second->grants[g.userID] = g.level;
  }
  // 5. Parents, and the indexes of what each page shows: the indexes by id on a thread
  // of their own meanwhile. Both walk the pages in the same order, each list as before.
  kel::Err indexErr;
  std::thread byIDs([&] {
    try {
      for (auto& [pid, p] : v->pages) {
        if (!p.analysis) continue;
        const Page* self = &p;
        const pages::Analysis& a = *p.analysis;
        for (int64_t t : a.HistoryTags) index(v->byHistoryTag, t, self);
        for (int64_t m : a.Machines) index(v->byMachine, m, self);
        for (const auto& [path, id] : a.TagMap) {
          index(v->byTag, id, self);
          if (const catalog::Tag* t = snap ? snap->Tag(id) : nullptr; t && t->MachineID != 0)
            index(v->byTagMachine, t->MachineID, self);
        }
        for (int64_t t : a.DataTables) index(v->byTable, t, self);
        for (int64_t t : a.RecordTables) index(v->byRecordTable, t, self);
      }
    } catch (const std::exception& e) {
      indexErr = Err::Newf("indexing the access view: {}", e.what());
    }
  });
  struct indexJoin {
    std::thread& t;
    ~indexJoin() {
      if (t.joinable()) t.join();
    }
  } indexJoinAtEnd{byIDs};
  for (auto& [pid, p] : v->pages) {
    if (!p.analysis) continue;
    const Page* self = &p;
    v->withAnalysis.push_back(self);
    for (const std::string& child : p.analysis->Pages) {
      if (child == pid) continue;
      auto it = v->pages.find(child);
      if (it == v->pages.end()) continue;
      it->second.parentIDs.push_back(pid);
      it->second.parents.push_back(self);
    }
    const pages::Analysis& a = *p.analysis;
    for (const std::string& ref : a.HistoryTemplates) {
      std::string_view r = ref;
      if (!r.empty() && r.front() == '$') r.remove_prefix(1);
      size_t dot = r.find('.');
      if (dot == std::string_view::npos) continue;
      index(v->byHistoryName, core::AsciiLower(r.substr(dot + 1)), self);
    }
    for (const std::string& as : p.assets) index(v->byAsset, as, self);
    for (const auto& [sym, version] : a.Symbols)
      index(v->bySymbol, fmt::format("{}@{}", sym, version), self);
  }
  // 6. The menu.
  if (pages_) {
    Result<std::vector<pages::NavItem>> nav = pages_->Navigation(ctx);
    if (!nav) return nav.err();
    v->nav = std::move(*nav);
  }
  byIDs.join();
  if (indexErr) return indexErr;
  // 8. In force from here.
  std::shared_ptr<const view> old = cur_.exchange(std::shared_ptr<const view>(std::move(v)));
  token_.store(nextToken(), std::memory_order_release);
  gen_.fetch_add(1);
  {
    std::lock_guard dl(draftMu_);
    drafts_.clear();
  }
  // The view out of force is freed beside the callers, not before Reload returns: its
  // thousands of pages take as long to free as the menu and the indexes to build. The
  // one before it was freed long ago, during this reload.
  if (retire_.joinable()) retire_.join();
  try {
    retire_ = std::thread([old = std::move(old)]() mutable { old.reset(); });
  } catch (const std::system_error&) {
    // No thread to be had: old goes here.
  }
  return {};
}

// --- The write gate's interface -------------------------------------------------------

Result<std::shared_ptr<const writesvc::AllowedWrite>> Service::AllowedWrite(
    const core::Context& ctx, std::string_view pageID, std::string_view componentID,
    std::string_view actionID, bool isDraft) {
  using found = std::shared_ptr<const writesvc::AllowedWrite>;
  if (isDraft) {
    std::string key = writeKey(pageID, componentID, actionID);
    Result<std::shared_ptr<const draftIndex>> d = draft(ctx, pageID);
    if (!d) return d.err();
    if (!*d) return found();
    auto it = (*d)->writes.find(key);
    if (it == (*d)->writes.end()) return found();
    return found(*d, &it->second);
  }
  const view& v = viewNow();
  std::string& key = tlKey;
  key.clear();
  key.append(pageID).push_back('\0');
  key.append(componentID).push_back('\0');
  key.append(actionID);
  auto it = v.writes.find(key);
  if (it == v.writes.end()) return found();
  threadCopy& c = mine();
  if (!c.viewHold || c.viewHold->get() != &v)
    c.viewHold = std::make_shared<const std::shared_ptr<const view>>(c.v);
  return found(c.viewHold, &it->second);
}

Result<writesvc::Level> Service::Level(const core::Context&, const User& u,
                                       std::string_view pageID) {
  const view& v = viewNow();
  tlKey.assign(pageID);
  auto it = v.pages.find(tlKey);
  if (it == v.pages.end()) return writesvc::kLevelNone;
  return userLevel(v, it->second, u);
}

Result<std::vector<writesvc::AllowedWrite>> Service::MomentaryActions(const core::Context&) {
  return cur_.load()->momenta;
}

Result<std::vector<writesvc::AllowedWrite>> Service::WriteActions(const core::Context&) {
  std::shared_ptr<const view> v = cur_.load();
  std::vector<writesvc::AllowedWrite> out;
  out.reserve(v->writes.size());
  for (const auto& [k, w] : v->writes) out.push_back(w);
  return out;
}

std::string Service::DraftError(const core::Context& ctx, std::string_view pageID,
                                std::string_view componentID) {
  Result<std::shared_ptr<const draftIndex>> d = draft(ctx, pageID);
  if (!d || !*d) return {};
  auto it = (*d)->errors.find(std::string(componentID));
  return it == (*d)->errors.end() ? std::string() : it->second;
}

Result<std::shared_ptr<const Service::draftIndex>> Service::draft(const core::Context& ctx,
                                                                  std::string_view pageID) {
  // 1. The row, outside the lock.
  int64_t id = 0, rev = 0;
  std::string name, text;
  store::RowResult row = db_.QueryRow(
      ctx, "SELECT id, draft_rev, name, draft::text FROM pages WHERE public_id = $1", {pageID});
  if (row.Error()) return row.Error();
  if (!row.Found()) return std::shared_ptr<const draftIndex>();
  if (kel::Err e = row.Scan(id, rev, name, text)) return e;
  // 2. The cached index while the revision and the catalog snapshot are the same.
  std::shared_ptr<const catalog::Snapshot> snap = cat_.Snapshot();
  const std::string key(pageID);
  {
    std::lock_guard lk(draftMu_);
    auto it = drafts_.find(key);
    if (it != drafts_.end() && it->second->rev == rev && it->second->snap == snap)
      return it->second;
  }
  // 3-6. Parse and analyse outside the lock, every symbol at its current version.
  Result<pages::Document> doc = pages::Parse(text);
  if (!doc) return std::shared_ptr<const draftIndex>();
  pages::dbSymbols symbols(ctx, db_);
  pages::Analysis a = analyse(*doc, snap.get(), &symbols, true);
  auto d = std::make_shared<draftIndex>();
  d->rev = rev;
  d->snap = snap;
  for (pages::IndexEntry& e : a.Index) {
    writesvc::AllowedWrite aw{key,     name,          e.ComponentID, e.ActionID,
                              e.TagID, e.TagTemplate, e.Op,          e.Constraints};
    d->writes.emplace(writeKey(key, e.ComponentID, e.ActionID), std::move(aw));
  }
  for (const pages::Issue& is : a.Issues) {
    if (is.Severity != "error" || is.ComponentID.empty()) continue;
    std::string& msg = d->errors[is.ComponentID];
    if (msg.empty()) msg = is.Message;
  }
  // 7. Stored; the later of two simultaneous analyses wins.
  std::shared_ptr<const draftIndex> out = d;
  std::lock_guard lk(draftMu_);
  drafts_[key] = out;
  return out;
}

// --- Operator checks -----------------------------------------------------------------

Result<Service::Found> Service::PageBySlug(const User& u, std::string_view slug) const {
  Found f;
  f.v = cur_.load();
  const std::string key(slug);
  if (auto it = f.v->bySlug.find(key); it != f.v->bySlug.end()) {
    f.page = it->second;
  } else if (auto pt = f.v->pages.find(key); pt != f.v->pages.end()) {
    f.page = &pt->second;
  }
  if (!f.page) return core::E("NOT_FOUND", "This page does not exist or is not published.");
  f.level = userLevel(*f.v, *f.page, u);
  if (f.level == writesvc::kLevelNone)
    return core::E("FORBIDDEN", "You do not have access to this page.");
  return f;
}

std::shared_ptr<const TagSet> Service::AllowedTags(const User& u) {
  if (u.Admin) return nullptr;
  // The generation first: a set built while a Reload completes is filed under the
  // older generation and so is rebuilt on the next call.
  const int64_t gen = gen_.load();
  const view& v = viewNow();
  {
    const uint64_t t = tagToken_.load(std::memory_order_acquire);
    threadCopy& c = mine();
    if (c.tagToken != t || !c.tags) {
      c.tags = userTag_.load();
      c.tagToken = t;
    }
    auto it = c.tags->find(u.ID);
    if (it != c.tags->end() && it->second->gen == gen) {
      // Handed out under this thread's own count, so that the copies callers take do
      // not bounce one count between threads.
      threadCopy::ownTags& own = c.own[u.ID];
      if (own.from != it->second.get()) {
        own.from = it->second.get();
        own.holder = std::make_shared<const std::shared_ptr<const userTags>>(it->second);
      }
      return std::shared_ptr<const TagSet>(own.holder, (*own.holder)->tags.get());
    }
  }
  auto entry = std::make_shared<userTags>();
  entry->gen = gen;
  entry->tags = buildTags(v, u);
  std::shared_ptr<const userTags> e = entry;
  std::shared_ptr<const userTagMap> old = userTag_.load();
  for (;;) {
    auto next = std::make_shared<userTagMap>(*old);
    (*next)[u.ID] = e;
    if (userTag_.compare_exchange_weak(old, std::shared_ptr<const userTagMap>(std::move(next))))
      break;
  }
  tagToken_.store(nextToken(), std::memory_order_release);
  return e->tags;
}

std::shared_ptr<const TagSet> Service::buildTags(const view& v, const User& u) const {
  auto set = std::make_shared<TagSet>();
  for (int64_t id = -1; id >= -5; --id) set->insert(id);
  std::shared_ptr<const catalog::Snapshot> snap = cat_.Snapshot();
  for (const Page* p : v.withAnalysis) {
    if (userLevel(v, *p, u) == writesvc::kLevelNone) continue;
    for (const auto& [path, id] : p->analysis->TagMap) set->insert(id);
    for (int64_t m : p->analysis->Machines) {
      if (snap)
        for (const catalog::Tag* t : snap->MachineTags(m)) set->insert(t->ID);
      for (int64_t slot = 1; slot <= 4; ++slot) set->insert(core::MachineSysID(m, slot));
    }
  }
  return set;
}

namespace {

template <class K>
bool anyVisible(const view& v, const std::unordered_map<K, std::vector<const Page*>>& m, const K& k,
                const User& u) {
  auto it = m.find(k);
  if (it == m.end()) return false;
  for (const Page* p : it->second)
    if (userLevel(v, *p, u) > 0) return true;
  return false;
}

}  // namespace

bool Service::AssetAllowed(const User& u, std::string_view assetID) const {
  if (u.Admin) return true;
  const view& v = viewNow();
  return anyVisible(v, v.byAsset, std::string(assetID), u);
}

bool Service::MachineAllowed(const User& u, int64_t machineID) const {
  if (u.Admin) return true;
  const view& v = viewNow();
  return anyVisible(v, v.byMachine, machineID, u);
}

bool Service::TableAllowed(const User& u, int64_t tableID) const {
  if (u.Admin) return true;
  const view& v = viewNow();
  return anyVisible(v, v.byTable, tableID, u);
}

bool Service::RecordTableAllowed(const User& u, int64_t tableID) const {
  if (u.Admin) return true;
  const view& v = viewNow();
  return anyVisible(v, v.byRecordTable, tableID, u);
}

bool Service::SymbolAllowed(const User& u, std::string_view symbolID, int64_t version) const {
  if (u.Admin) return true;
  const view& v = viewNow();
  return anyVisible(v, v.bySymbol, fmt::format("{}@{}", symbolID, version), u);
}

bool Service::HistoryAllowed(const User& u, int64_t tagID) const {
  if (u.Admin) return true;
  const catalog::Tag* t = snapshotNow().Tag(tagID);
  if (!t) return false;
  const view& v = viewNow();
  if (anyVisible(v, v.byHistoryTag, tagID, u)) return true;
  std::string& name = tlKey;
  name.assign(t->Name);
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  auto it = v.byHistoryName.find(name);
  if (it == v.byHistoryName.end()) return false;
  for (const Page* p : it->second)
    if (p->analysis->Machines.contains(t->MachineID) && userLevel(v, *p, u) > 0) return true;
  return false;
}

writesvc::Level Service::AlarmLevel(const User& u, int64_t tagID, int64_t machineID) const {
  if (u.Admin) return writesvc::kLevelOperate;
  const view& v = viewNow();
  writesvc::Level best = writesvc::kLevelNone;
  auto over = [&](const std::unordered_map<int64_t, std::vector<const Page*>>& m, int64_t k) {
    auto it = m.find(k);
    if (it == m.end()) return;
    for (const Page* p : it->second) {
      if (best == writesvc::kLevelOperate) return;
      best = std::max(best, userLevel(v, *p, u));
    }
  };
  over(v.byMachine, machineID);
  if (tagID != 0)
    over(v.byTag, tagID);
  else
    over(v.byTagMachine, machineID);
  return best;
}

}  // namespace kel::access
