// The access view on 1,000 published pages of 50 components each (40 sparklines, 10
// buttons) and 200 users: the four per-request checks (Level, AllowedWrite,
// HistoryAllowed, a cached AllowedTags) on 8 threads, beside as many finds in plain
// std::unordered_maps of the same keys (goal: within 4x); and Reload of the pages
// beside Parse and Analyze of the same documents alone (goal: at most 1.5x).
// Needs KEL_TEST_PG; without it the program says so and runs nothing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/rates.hpp"
#include "internal/access/access.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/document.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;

constexpr int kPages = 1000;
constexpr int kComponents = 50;
constexpr int kButtons = 10;  // of the 50, the rest are sparklines
constexpr int kUsers = 200;
constexpr int kTags = 200;

std::string pageID(int i) { return fmt::format("pg_bench{:05d}", i); }

std::string document(int i) {
  std::string comps;
  for (int c = 0; c < kComponents; ++c) {
    const int tag = (i * 7 + c) % kTags;
    if (!comps.empty()) comps += ",";
    if (c < kButtons)
      comps += fmt::format(
          R"({{"id":"b{}","type":"control.button","x":10,"y":10,"w":120,"h":60,)"
          R"("bindings":{{"value":{{"kind":"static"}}}},"actions":[{{"id":"a1","trigger":"click",)"
          R"("timing":"onUp","command":{{"type":"writeTag","tag":"press1.t{}","op":"set","value":1}}}}]}})",
          c, tag);
    else
      comps += fmt::format(R"({{"id":"s{}","type":"display.sparkline","x":0,"y":0,"w":10,"h":10,)"
                           R"("bindings":{{"value":{{"kind":"tag","tag":"press1.t{}"}}}}}})",
                           c, tag);
  }
  return fmt::format(R"({{"id":"{}","kind":"page","canvas":{{"width":0,"height":0}},)"
                     R"("parameters":[],"components":[{}],"popups":[]}})",
                     pageID(i), comps);
}

struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<access::Service> acc;
  std::vector<std::string> docs;
  std::vector<access::User> users;
  std::vector<int64_t> tagIDs;
  core::Context ctx;

  bool exec(std::string_view sql, const store::Args& args = {}) {
    auto r = st->Pool().Exec(ctx, sql, args);
    if (!r)
      std::fprintf(stderr, "bench_access: %s: %s\n", std::string(sql).c_str(),
                   r.err().Text().c_str());
    return bool(r);
  }
  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_access: %s\n", e.Text().c_str());
    return false;
  }

  bool init() {
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    if (!exec("INSERT INTO machines (id, name, protocol, ip) VALUES (1, 'press1', 'modbus_tcp', "
              "'h')") ||
        !exec("INSERT INTO register_groups (id, machine_id, register_type, start_address, "
              "end_address) VALUES (1, 1, 'holding_register', 0, 999)") ||
        !exec("INSERT INTO tags (group_id, machine_id, name, address, data_type, register_type,"
              " writable) SELECT 1, 1, 't' || g, g, 'INT16', 'holding_register', true"
              " FROM generate_series(0, $1) g",
              {int64_t{kTags - 1}}) ||
        !exec("INSERT INTO users (username, password_hash, role) SELECT 'user' || g, 'x', 'user'"
              " FROM generate_series(1, $1) g",
              {int64_t{kUsers}}))
      return false;
    {
      auto rows = st->Pool().Query(ctx, "SELECT id FROM tags ORDER BY address");
      if (!rows) return fail(rows.err());
      while (rows->Next()) {
        int64_t id = 0;
        if (kel::Err e = rows->Scan(id)) return fail(e);
        tagIDs.push_back(id);
      }
    }
    {
      auto rows = st->Pool().Query(ctx, "SELECT id, username FROM users ORDER BY id");
      if (!rows) return fail(rows.err());
      while (rows->Next()) {
        access::User u;
        if (kel::Err e = rows->Scan(u.ID, u.Username)) return fail(e);
        u.Role = "user";
        users.push_back(u);
      }
    }
    for (int i = 0; i < kPages; ++i) {
      docs.push_back(document(i));
      int64_t id = 0;
      if (kel::Err e = st->Pool()
                           .QueryRow(ctx,
                                     "INSERT INTO pages (public_id, name, slug, kind, draft, "
                                     "published_version) VALUES ($1, $2, $3, 'page', $4::jsonb, 1) "
                                     "RETURNING id",
                                     {pageID(i), fmt::format("Page {}", i),
                                      fmt::format("page-{}", i), docs.back()})
                           .Scan(id))
        return fail(e);
      if (!exec("INSERT INTO page_versions (page_id, version, document) VALUES ($1, 1, $2::jsonb)",
                {id, docs.back()}))
        return false;
    }
    // Every other page viewable by all; each page operable by ten users.
    if (!exec("INSERT INTO page_grants (page_id, user_id, level) SELECT id, NULL, 'view'"
              " FROM pages WHERE id % 2 = 0") ||
        !exec("INSERT INTO page_grants (page_id, user_id, level) SELECT p.id, u.id, 'operate'"
              " FROM pages p JOIN users u ON (u.id + p.id) % 20 = 0") ||
        !exec("INSERT INTO page_allowed_writes (page_id, component_id, action_id, tag_id, op,"
              " constraints) SELECT p.id, 'b' || c, 'a1', t.id, 'set', '{\"value\":1}'::jsonb"
              " FROM pages p CROSS JOIN generate_series(0, $1) c"
              " JOIN tags t ON t.address = (right(p.public_id, 5)::int * 7 + c) % $2",
              {int64_t{kButtons - 1}, int64_t{kTags}}))
      return false;
    cat = std::make_unique<catalog::Catalog>(st->Pool());
    if (kel::Err e = cat->Reload(ctx)) return fail(e);
    acc = std::make_unique<access::Service>(st->Pool(), *cat, nullptr, core::Logger());
    if (kel::Err e = acc->Reload(ctx)) return fail(e);
    if (acc->current()->pages.size() != kPages ||
        acc->current()->writes.size() != size_t(kPages * kButtons))
      return fail(Err::Newf("the view holds {} pages and {} writes", acc->current()->pages.size(),
                            acc->current()->writes.size()));
    return true;
  }
};

World* world() {
  static World* w = [] {
    auto* w = new World;
    if (!w->init()) std::exit(1);
    return w;
  }();
  return w;
}

// The keys of the checks, made before the clock runs: request n asks for page n % 1000,
// button n % 10 on it, tag n % 200 and user n % 200.
struct Keys {
  std::vector<std::string> pages, comps;
  Keys() {
    for (int i = 0; i < kPages; ++i) pages.push_back(pageID(i));
    for (int c = 0; c < kButtons; ++c) comps.push_back(fmt::format("b{}", c));
  }
};
const Keys& keys() {
  static Keys k;
  return k;
}

// Each user's tag set is built on first use and kept; the plain maps' are made up front,
// so the cache's are built before the clock runs too.
void warmTags(World& w) {
  static const bool warm = [&] {
    for (const access::User& u : w.users) w.acc->AllowedTags(u);
    return true;
  }();
  (void)warm;
}

void BM_Checks(benchmark::State& state) {
  World& w = *world();
  const Keys& k = keys();
  warmTags(w);
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 7919;
  int64_t allowed = 0;
  for (auto _ : state) {
    ++n;
    const access::User& u = w.users[n % kUsers];
    const std::string& page = k.pages[n % kPages];
    Result<access::Level> l = w.acc->Level(w.ctx, u, page);
    auto aw = w.acc->AllowedWrite(w.ctx, page, k.comps[n % kButtons], "a1", false);
    bool h = w.acc->HistoryAllowed(u, w.tagIDs[n % kTags]);
    std::shared_ptr<const access::TagSet> tags = w.acc->AllowedTags(u);
    allowed += (l && *l > 0) + (aw && *aw != nullptr) + h + (tags && !tags->empty());
  }
  benchmark::DoNotOptimize(allowed);
  state.counters["checks/s"] =
      benchmark::Counter(4.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Checks)->Threads(8)->UseRealTime()->MinTime(0.5);

// Each check alone, to show where the time of the four goes: 0 Level, 1 AllowedWrite,
// 2 HistoryAllowed, 3 AllowedTags.
void BM_OneCheck(benchmark::State& state) {
  World& w = *world();
  const Keys& k = keys();
  const int64_t which = state.range(0);
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 7919;
  int64_t allowed = 0;
  for (auto _ : state) {
    ++n;
    const access::User& u = w.users[n % kUsers];
    const std::string& page = k.pages[n % kPages];
    if (which == 0) {
      Result<access::Level> l = w.acc->Level(w.ctx, u, page);
      allowed += l && *l > 0;
    } else if (which == 1) {
      auto aw = w.acc->AllowedWrite(w.ctx, page, k.comps[n % kButtons], "a1", false);
      allowed += aw && *aw != nullptr;
    } else if (which == 2) {
      allowed += w.acc->HistoryAllowed(u, w.tagIDs[n % kTags]);
    } else {
      allowed += w.acc->AllowedTags(u) != nullptr;
    }
  }
  benchmark::DoNotOptimize(allowed);
}
BENCHMARK(BM_OneCheck)->DenseRange(0, 3)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.2);

// The same four finds per request in plain maps of the same keys, as the least a check
// can cost.
struct Plain {
  std::unordered_map<std::string, int> levels;  // page id, NUL, user id
  std::unordered_map<std::string, writesvc::AllowedWrite> writes;
  std::unordered_map<int64_t, bool> history;                                // tag id
  std::unordered_map<int64_t, std::shared_ptr<const access::TagSet>> tags;  // user id
  Plain(World& w) {
    auto v = w.acc->current();
    writes = v->writes;
    for (const auto& [id, p] : v->pages)
      for (const access::User& u : w.users) levels[id + '\0' + std::to_string(u.ID)] = 1;
    for (int64_t t : w.tagIDs) history[t] = true;
    for (const access::User& u : w.users) tags[u.ID] = std::make_shared<access::TagSet>();
  }
};

void BM_ChecksPlainMap(benchmark::State& state) {
  World& w = *world();
  const Keys& k = keys();
  static Plain plain(w);
  // The level key as the view's find builds none: made up front like the other keys.
  static std::vector<std::string> levelKeys = [&] {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < uint64_t(kPages) * kUsers / 50; ++i)
      out.push_back(k.pages[i % kPages] + '\0' + std::to_string(w.users[i % kUsers].ID));
    return out;
  }();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 7919;
  int64_t found = 0;
  for (auto _ : state) {
    ++n;
    found += plain.levels.count(levelKeys[n % levelKeys.size()]);
    found += plain.writes.count(access::writeKey(k.pages[n % kPages], k.comps[n % kButtons], "a1"));
    found += plain.history.count(w.tagIDs[n % kTags]);
    auto it = plain.tags.find(w.users[n % kUsers].ID);
    found += it != plain.tags.end() && it->second != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.counters["checks/s"] =
      benchmark::Counter(4.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChecksPlainMap)->Threads(8)->UseRealTime()->MinTime(0.5);

void BM_Reload(benchmark::State& state) {
  World& w = *world();
  for (auto _ : state)
    if (kel::Err e = w.acc->Reload(w.ctx)) state.SkipWithError(e.Text().c_str());
}
BENCHMARK(BM_Reload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The documents alone: parsed and analysed against the same catalog snapshot, the work
// Reload must do for each page, without reading them or building the view.
void BM_AnalyzeAlone(benchmark::State& state) {
  World& w = *world();
  auto snap = w.cat->Snapshot();
  for (auto _ : state) {
    for (const std::string& text : w.docs) {
      Result<pages::Document> doc = pages::Parse(text);
      if (!doc) {
        state.SkipWithError(doc.err().Text().c_str());
        return;
      }
      pages::Analysis a = pages::Analyze(*doc, snap.get(), nullptr, {}, {}, {}, false, {}, false);
      benchmark::DoNotOptimize(a);
    }
  }
}
BENCHMARK(BM_AnalyzeAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"checks/s"};
  if (kel::bench::HavePG("bench_access") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("check time to the plain maps'",
                   kel::bench::Ratio(rep.Rate("BM_ChecksPlainMap"), rep.Rate("BM_Checks/")),
                   "<=", 4);
  kel::bench::Goal("reload time to parsing and analysing alone",
                   kel::bench::Ratio(rep.Seconds("BM_Reload"), rep.Seconds("BM_AnalyzeAlone")),
                   "<=", 1.5);
  return 0;
}
