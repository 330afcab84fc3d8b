// The start-up seeding of the built-in symbols and the sample page.
#include "internal/pages/seed.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"
#include "internal/pages/document.hpp"
#include "internal/pages/library.hpp"
#include "internal/pages/schema.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

namespace json = boost::json;

constexpr std::string_view kSeededKey = "seeded_sample_page";

// The members the seeding needs of a symbol document; empty id when it does not decode.
struct symbolHead {
  std::string id, name, category;
};

// Reads id, name and category; an error when the text is no object with a text id and
// name. bad gets whatever id could be read, for the log line.
Result<symbolHead> readHead(std::string_view text, std::string& bad) {
  Result<json::value> v = core::ParseJSON(text, {.maxDepth = 256, .maxBytes = 16 << 20});
  if (!v) return v.err();
  if (!v->is_object()) return kel::Err::New("the document is not a JSON object");
  const json::object& o = v->as_object();
  symbolHead h;
  if (const json::value* id = o.if_contains("id"); id && id->is_string())
    bad = h.id = std::string(id->as_string());
  const json::value* name = o.if_contains("name");
  if (h.id.empty()) return kel::Err::New("the document has no id");
  if (!name || !name->is_string()) return kel::Err::New("the document has no name");
  h.name = std::string(name->as_string());
  h.category = "custom";
  if (const json::value* c = o.if_contains("category");
      c && c->is_string() && !c->as_string().empty())
    h.category = std::string(c->as_string());
  return h;
}

// Inserts one symbol unless it conflicts; only a new row gets its version 1.
kel::Err seedSymbol(const core::Context& ctx, store::Q& q, const symbolHead& h,
                    std::string_view doc) {
  store::RowResult row =
      q.QueryRow(ctx,
                 "INSERT INTO symbols (public_id, name, category, built_in, draft,"
                 " current_version) VALUES ($1, $2, $3, true, $4::jsonb, 1)"
                 " ON CONFLICT DO NOTHING RETURNING id",
                 {h.id, h.name, h.category, doc});
  if (kel::Err e = row.Error()) return Err::Wrap(e, "built-in symbol {}", h.id);
  if (!row.Found()) return {};
  int64_t id = 0;
  if (kel::Err e = row.Scan(id)) return e;
  auto r = q.Exec(ctx,
                  "INSERT INTO symbol_versions (symbol_id, version, document)"
                  " VALUES ($1, 1, $2::jsonb)",
                  {id, doc});
  if (!r) return Err::Wrap(r.err(), "built-in symbol {}", h.id);
  return {};
}

// The sample page once per installation: nothing when the setting exists; a page that
// fails its check is logged and neither it nor the setting is written.
kel::Err seedSamplePage(const core::Context& ctx, store::Q& q, const core::Logger& log,
                        std::string_view doc) {
  bool seeded = false;
  if (kel::Err e =
          q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM settings WHERE key = $1)", {kSeededKey})
              .Scan(seeded))
    return e;
  if (seeded) return {};
  if (std::vector<Issue> issues = ValidateSchema(doc, false); !issues.empty()) {
    log.ErrorCtx(ctx, "sample page: " + issues.front().Message);
    return {};
  }
  Result<Document> page = Parse(doc);
  if (!page) {
    log.ErrorCtx(ctx, "sample page: " + page.err().Text());
    return {};
  }
  // Nothing on a conflict: a page with this id or slug stays as it is.
  if (auto r = q.Exec(ctx,
                      "INSERT INTO pages (public_id, name, slug, kind, icon, draft)"
                      " VALUES ($1, $2, $3, $4, $5, $6::jsonb) ON CONFLICT DO NOTHING",
                      {page->ID, page->Name, page->Slug, page->Kind, page->Icon, doc});
      !r)
    return Err::Wrap(r.err(), "sample page");
  if (auto r = q.Exec(ctx,
                      "INSERT INTO settings (key, value) VALUES ($1, 'true'::jsonb)"
                      " ON CONFLICT (key) DO NOTHING",
                      {kSeededKey});
      !r)
    return Err::Wrap(r.err(), "sample page");
  return {};
}

}  // namespace

const SeedContent& BuiltinContent() {
  static const SeedContent c{BuiltinLibrary(), SamplePageDocument()};
  return c;
}

std::string SamplePageDocument() {
  auto text = [](std::string_view id, int y, int h, int size, int weight, std::string_view t) {
    return json::object{
        {"id", id},
        {"type", "basic.text"},
        {"x", 80},
        {"y", y},
        {"w", 1120},
        {"h", h},
        {"props", json::object{{"text", t}, {"wrap", true}}},
        {"style", json::object{{"fontSize", size}, {"fontWeight", weight}, {"align", "left"}}}};
  };
  json::array components{
      text("title", 64, 72, 40, 700, "Getting started"),
      text("step1", 176, 56, 22, 400,
           "1. Add your devices and their tags under Devices & tags, and check that live "
           "values arrive."),
      text("step2", 248, 56, 22, 400,
           "2. Build your screens in the designer from the symbol library, and publish them."),
      text("step3", 320, 56, 22, 400,
           "3. Define alarms on the tags that matter, with priorities and notifications."),
      text("step4", 392, 56, 22, 400,
           "4. Put the screens into the operator menu, and give your users their accounts "
           "and access."),
  };
  json::value doc = json::object{
      {"schemaVersion", 1},
      {"id", "pg_gettingStarted"},
      {"name", "Getting started"},
      {"slug", "getting-started"},
      {"kind", "page"},
      {"icon", "rocket"},
      {"description", "The first steps to a working plant."},
      {"canvas", json::object{{"width", 1280}, {"height", 720}, {"grid", 8}, {"scaleMode", "fit"}}},
      {"parameters", json::array{}},
      {"components", std::move(components)},
      {"popups", json::array{}},
  };
  return core::CanonicalJSON(doc);
}

kel::Err Seed(const core::Context& ctx, store::Pool& db, const core::Logger& logger,
              const SeedContent& content) {
  const core::Logger log =
      (logger.Valid() ? logger : core::DefaultLogger()).With({{"module", "pages"}});
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    for (size_t i = 0; i < content.Symbols.size(); ++i) {
      const std::string& doc = content.Symbols[i];
      std::string id = fmt::format("number {}", i + 1);
      Result<symbolHead> h = readHead(doc, id);
      std::string problem;
      if (!h) {
        problem = h.err().Text();
      } else if (std::vector<Issue> issues = ValidateSchema(doc, true); !issues.empty()) {
        problem = issues.front().Message;
      }
      if (!problem.empty()) {
        // One broken document must not keep the server from starting.
        log.ErrorCtx(ctx, fmt::format("built-in symbol {}: {}", id, problem));
        continue;
      }
      if (kel::Err se = seedSymbol(ctx, tx, *h, doc)) return se;
    }
    return seedSamplePage(ctx, tx, log, content.SamplePage);
  });
  return Err::Wrap(e, "seed");
}

}  // namespace kel::pages
