// Project import: the preview, then one transaction for machines, data tables, assets,
// symbols and pages, then per page its own publishing transaction, the menu and the
// change notice. Pages keep their own drafts whatever fails after the commit.
#include "internal/pages/project_import.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/validate.hpp"
#include "internal/pages/export_tables.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/pages/tagrefs.hpp"
#include "internal/store/db.hpp"
#include "internal/store/lines.hpp"
#include "internal/store/machines.hpp"

namespace kel::pages {

namespace json = boost::json;

namespace {

// Limits for the page and symbol documents that setField parses: 64 levels of nesting and 64 MiB.
// The menu is parsed with the parser's defaults instead.
constexpr core::ParseLimits kDocLimits{.maxDepth = 64, .maxBytes = 64u << 20};

// Whether the quote at pos opens or closes a string rather than being escaped.
bool unescapedQuote(std::string_view s, size_t pos) {
  // Counts the backslashes directly before the quote. An even number means they escape each other:
  // after two of them the quote is a real delimiter, after one or three it belongs to the string.
  size_t n = 0;
  while (pos > n && s[pos - 1 - n] == '\\') ++n;
  return n % 2 == 0;
}

// Reads one menu item and, by calling itself, everything below it. A missing or null field keeps
// its default, while a field of the wrong type rejects the whole menu. On an error out may be
// partly filled, so callers must drop it.
kel::Err decodeNav(const json::value& v, NavItem& out) {
  const json::object* o = v.if_object();
  if (!o) return core::E("VALIDATION_FAILED", "The menu of the project file is not valid.");
  auto str = [&](std::string_view k, std::string& to) -> bool {
    auto it = o->find(k);
    // Missing and null count as success, which is what makes the text fields optional; only a
    // value of another type returns false.
    if (it == o->end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    to.assign(it->value().get_string().data(), it->value().get_string().size());
    return true;
  };
  bool ok = str("kind", out.Kind) && str("label", out.Label) && str("icon", out.Icon) &&
            str("pageId", out.PageID) && str("view", out.View);
  if (auto it = o->find("params"); ok && it != o->end() && !it->value().is_null()) {
    ok = it->value().is_object();
    if (ok) out.Params = it->value().get_object();
  }
  if (auto it = o->find("lines"); ok && it != o->end() && !it->value().is_null()) {
    ok = it->value().is_array();
    // When the value is no array the loop runs over an empty one, and the error is returned
    // further down. Numbers must be stored as integers: 3 is accepted, 3.0 is not.
    for (const json::value& l : ok ? it->value().get_array() : json::array()) {
      if (!l.is_int64()) {
        ok = false;
        break;
      }
      out.Lines.push_back(l.get_int64());
    }
  }
  if (auto it = o->find("children"); ok && it != o->end() && !it->value().is_null()) {
    if (!it->value().is_array())
      ok = false;
    else
      for (const json::value& c : it->value().get_array()) {
        NavItem n;
        // An error from any depth is returned at once, so a single bad child rejects the menu as a
        // whole.
        if (kel::Err e = decodeNav(c, n)) return e;
        out.Children.push_back(std::move(n));
      }
  }
  if (!ok) return core::E("VALIDATION_FAILED", "The menu of the project file is not valid.");
  return {};
}

kel::Err invalidChoice(const std::string& key) {
  return core::FieldErr("VALIDATION_FAILED", key, "Choose create, skip, overwrite or rename.");
}

// Prefers the message meant for users and falls back to the plain error text when the error is of
// another type or its message is empty.
std::string messageOf(const kel::Err& e) {
  if (const core::Error* ce = kel::As<core::Error>(e); ce && !ce->Message.empty())
    return ce->Message;
  return e.Text();
}

// Writes the choices that were applied, defaults included, and not just those the user sent. at()
// throws for a key that is not there, so eff must hold an entry for each item; Import fills it
// from this same list.
std::string choicesJSON(const std::vector<ImportItem>& items, const ImportChoices& eff) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  for (const ImportItem& it : items) w.Field(it.Key, eff.at(it.Key));
  w.EndObject();
  return out;
}

// A page of the publish list: what the file had published and its own draft.
struct toPublish {
  // The row id is taken inside the import transaction, so the publishing step after it need not
  // look the page up again by public id or slug.
  int64_t id = 0;
  std::string publicID;
  // Both documents are stored with the final ids, slug and name already written in, so they can be
  // compared and saved as they are.
  std::string published;
  std::string draft;
};

}  // namespace

// TableIDs is not part of the JSON; it is there for the C++ caller of Import.
void WriteJSON(core::JsonWriter& w, const ImportResult& r) {
  w.BeginObject()
      .Field("created", r.Created)
      .Field("updated", r.Updated)
      .Field("skipped", r.Skipped)
      .Field("published", r.Published)
      .Key("warnings")
      .BeginArray();
  for (const std::string& s : r.Warnings) w.String(s);
  w.EndArray().EndObject();
}

// Replaces ids in the raw text without parsing it. An id counts only at the start of a string and
// when a closing quote or an '@' follows. With as_1 renamed to as_9, "as_1" and "as_1@3" change,
// while "as_12" and "see as_1" stay as they are. Object keys are strings too and are treated the
// same way.
std::string rewriteIDs(std::string_view doc, const IDRenames& renames) {
  if (renames.empty()) return std::string(doc);
  std::string out;
  out.reserve(doc.size());
  size_t i = 0;
  // Outside strings a quote always opens one; each string is copied whole, so its
  // escaped quotes are never taken for delimiters.
  while (i < doc.size()) {
    const size_t open = doc.find('"', i);
    if (open == std::string_view::npos) break;
    out.append(doc.substr(i, open + 1 - i));
    i = open + 1;
    for (const auto& [from, to] : renames) {
      // end must lie inside the text because the character after the id is looked at next.
      const size_t end = i + from.size();
      if (end < doc.size() && doc.substr(i, from.size()) == from &&
          (doc[end] == '"' || doc[end] == '@')) {
        out += to;
        i = end;
        // Stops at the first match, so one string is renamed at most once and a new id is never
        // run through the list again.
        break;
      }
    }
    // Looks for the closing quote from behind the replaced id and steps over escaped quotes on the
    // way.
    size_t close = i;
    while ((close = doc.find('"', close)) != std::string_view::npos && !unescapedQuote(doc, close))
      ++close;
    // A string that never closes ends the loop, and the rest is copied unchanged below. Broken
    // input thus passes through, and it is left to the later checks to refuse it.
    if (close == std::string_view::npos) break;
    out.append(doc.substr(i, close + 1 - i));
    i = close + 1;
  }
  if (i < doc.size()) out.append(doc.substr(i));
  return out;
}

// Sets top-level fields and writes the document out again with sorted keys, so the text can differ
// from the input even where the values do not. A document that does not parse, or is no object,
// comes back unchanged; callers must check the result themselves, as Import does with Parse and
// ValidateSchema.
std::string setField(std::string_view doc,
                     const std::map<std::string, json::value, std::less<>>& fields) {
  Result<json::value> v = core::ParseJSON(doc, kDocLimits);
  if (!v || !v->is_object()) return std::string(doc);
  json::object& o = v->as_object();
  for (const auto& [k, val] : fields) o[k] = val;
  std::string out;
  core::JsonWriter w(out);
  WriteSortedJSON(w, *v);
  return out;
}

// Returns a copy of the menu with page ids mapped on all levels. Here the whole PageID must match,
// unlike in rewriteIDs, and an id that was not renamed is kept.
std::vector<NavItem> rewriteNav(const std::vector<NavItem>& items, const IDRenames& renames) {
  std::vector<NavItem> out;
  out.reserve(items.size());
  for (const NavItem& n : items) {
    NavItem c = n;
    if (auto it = renames.find(c.PageID); it != renames.end()) c.PageID = it->second;
    c.Children = rewriteNav(n.Children, renames);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<NavItem>> decodeNavigation(std::string_view text) {
  Result<json::value> v = core::ParseJSON(text);
  if (!v)
    return core::EWrap(v.err(), "VALIDATION_FAILED", "The menu of the project file is not valid.");
  std::vector<NavItem> out;
  // A menu of null is valid and means an empty one, whereas any other value that is not an array
  // is an error.
  if (v->is_null()) return out;
  if (!v->is_array())
    return core::E("VALIDATION_FAILED", "The menu of the project file is not valid.");
  for (const json::value& e : v->get_array()) {
    NavItem n;
    if (kel::Err err = decodeNav(e, n)) return err;
    out.push_back(std::move(n));
  }
  return out;
}

// Tries slug-2, slug-3 and so on up to slug-999, then falls back to a slug made from a fresh
// random id. Import passes its transaction as q, so slugs given to pages earlier in the same
// import are seen as taken.
std::string uniqueSlug(const core::Context& ctx, store::Q& q, std::string_view slug) {
  for (int n = 2; n <= 999; ++n) {
    std::string cand = std::string(slug) + "-" + std::to_string(n);
    // Cuts from the front to keep the number at the end, which is what makes candidates differ. A
    // slug of 63 characters plus "-2" has 65, so its first two are dropped.
    if (cand.size() > 63) cand = cand.substr(cand.size() - 63);
    // Starts as taken, and a failed query sets it again: a candidate is returned only when the
    // database has said it is free.
    bool taken = true;
    if (kel::Err e = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pages WHERE slug = $1)", {cand})
                         .Scan(taken))
      taken = true;
    if (!taken) return cand;
  }
  return Slugify(NewPublicID("p"));
}

// Compares the project with this installation and gives one item for each thing that can be
// chosen, with its status and a default choice. What is new defaults to being brought in, what
// exists to skip, so accepting the defaults replaces nothing here. Import runs this again, and the
// item keys made here, such as page: plus the public id, are the ones it looks up.
Result<std::vector<ImportItem>> Service::ImportPreview(const core::Context& ctx, const Project& p) {
  std::vector<ImportItem> items;
  for (const ProjectAsset& as : p.Assets) {
    // Each item starts as new with the choice create; the checks after it change that only when
    // something here matches.
    ImportItem it{"asset:" + as.PublicID, "asset", as.Filename, "new", "create", ""};
    bool found = false;
    if (!db_.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM assets WHERE public_id = $1)",
                      {as.PublicID})
             .Scan(found) &&
        found) {
      // Assets are matched by public id alone. The bytes are not compared, so same does not mean
      // equal content.
      it.Status = "same";
      it.Choice = "skip";
    }
    items.push_back(std::move(it));
  }
  for (const ProjectSymbol& s : p.Symbols) {
    // Built-in symbols get no item, and Import then counts them as skipped.
    if (s.BuiltIn) continue;
    ImportItem it{"symbol:" + s.PublicID, "symbol", s.Name, "new", "create", ""};
    std::optional<std::string> current;
    // A symbol can match by id or, ignoring case, by name. True sorts above false in the
    // descending order, so the row with the same id wins over one that only shares the name.
    kel::Err e = db_.QueryRow(ctx,
                              "SELECT v.document::text FROM symbols s LEFT JOIN symbol_versions v"
                              " ON v.symbol_id = s.id AND v.version = s.current_version"
                              " WHERE s.public_id = $1 OR lower(s.name) = lower($2)"
                              " ORDER BY (s.public_id = $1) DESC, s.id LIMIT 1",
                              {s.PublicID, s.Name})
                     .Scan(current);
    // No row is the normal case of a new symbol; any other error ends the preview.
    if (e && !kel::Is(e, store::NoRows())) return e;
    if (!e) {
      it.Choice = "skip";
      // Same needs a current version on both sides with equal content. A symbol that has only a
      // draft in the file is therefore shown as a conflict.
      if (current && s.Current && jsonEqual(*current, *s.Current)) {
        it.Status = "same";
      } else {
        it.Status = "conflict";
        it.Detail = "A symbol with this id or name exists with different content.";
      }
    }
    items.push_back(std::move(it));
  }
  for (const ProjectPage& pg : p.Pages) {
    ImportItem it{"page:" + pg.PublicID, pg.Kind, pg.Name, "new", "create", ""};
    bool sameID = false;
    std::string draft;
    // A page can collide in two ways, by id or by slug, and sameID tells which. If two different
    // pages match, the one with the same id is reported.
    kel::Err e = db_.QueryRow(ctx,
                              "SELECT public_id = $1, draft::text FROM pages"
                              " WHERE public_id = $1 OR slug = $2"
                              " ORDER BY (public_id = $1) DESC LIMIT 1",
                              {pg.PublicID, pg.Slug})
                     .Scan(sameID, draft);
    if (e && !kel::Is(e, store::NoRows())) return e;
    if (!e) {
      it.Choice = "skip";
      // Only the drafts are compared; a difference in the published document alone still gives
      // same.
      if (sameID && jsonEqual(draft, pg.Draft)) {
        it.Status = "same";
      } else if (sameID) {
        it.Status = "conflict";
        it.Detail = "This page exists here with different content.";
      } else {
        it.Status = "conflict";
        it.Detail = "Another page here uses the URL slug " + pg.Slug + ".";
      }
    }
    items.push_back(std::move(it));
  }
  for (const model::Machine& m : p.Machines) {
    // Machines are matched by name, since their ids are not valid across installations.
    ImportItem it{"machine:" + m.Name, "machine", m.Name, "new", "create", ""};
    Result<bool> free = store::NameAvailable(ctx, db_, m.Name, 0);
    if (free && !*free) {
      it.Status = "same";
      it.Choice = "skip";
      it.Detail = "A machine with this name exists; it is kept as it is.";
    }
    items.push_back(std::move(it));
  }
  for (const ProjectDataTable& t : p.DataTables) {
    ImportItem it;
    if (kel::Err e = dataTablePreview(ctx, db_, t, it)) return e;
    items.push_back(std::move(it));
  }
  // An empty menu, or one that cannot be decoded, yields no item. Import then finds no choice for
  // it, treats it as skip and leaves the local menu alone.
  Result<std::vector<NavItem>> fileNav = decodeNavigation(p.Navigation);
  if (fileNav && !fileNav->empty()) {
    Result<std::vector<NavItem>> here = Navigation(ctx);
    if (!here) return here.err();
    // The default here is overwrite, but Import turns every choice except skip into create for a
    // new item. This is why its last step accepts both words.
    ImportItem it{"navigation", "navigation", "Users' navigation menu", "new", "overwrite", ""};
    if (!here->empty()) {
      it.Status = "conflict";
      it.Choice = "skip";
      it.Detail = "This installation already has a menu.";
    }
    items.push_back(std::move(it));
  }
  return items;
}

// Settles the choices and the new ids first, then stores everything in one transaction, and
// publishes afterwards. An error before the commit is returned and nothing is kept; after it,
// failures become warnings in the result, because the stored data stays. Within the transaction
// the order counts: tables need the machines' tags, and documents need the complete list of
// renamed ids.
Result<ImportResult> Service::Import(const core::Context& ctx, const Actor& a, const Project& p,
                                     const ProjectEntries& files, const ImportChoices& choices) {
  // Worked out anew and not taken from the caller, so statuses and defaults fit the database as it
  // is now and not as it was when the user chose.
  Result<std::vector<ImportItem>> preview = ImportPreview(ctx, p);
  if (!preview) return preview.err();
  ImportChoices eff;
  for (const ImportItem& it : *preview) {
    auto given = choices.find(it.Key);
    // Only keys from the preview are looked up, so extra keys in choices have no effect. An
    // unknown word for a known key refuses the import before anything is written.
    std::string c = given != choices.end() ? given->second : it.Choice;
    if (c != "create" && c != "skip" && c != "overwrite" && c != "rename")
      return invalidChoice(it.Key);
    // With nothing here to overwrite or to avoid, both of those choices come down to create.
    if (it.Status == "new" && c != "skip") c = "create";
    eff[it.Key] = std::move(c);
  }
  // Things without a preview item, such as built-in symbols, are answered with skip.
  auto choiceOf = [&](const std::string& key) -> std::string {
    auto it = eff.find(key);
    return it == eff.end() ? std::string("skip") : it->second;
  };

  // Maps public ids from the file to those used here. All renamed symbols, pages and assets must
  // be in it before the first document is rewritten, since a page can refer to any of them.
  IDRenames renames;
  for (const ProjectSymbol& s : p.Symbols)
    if (!s.BuiltIn && choiceOf("symbol:" + s.PublicID) == "rename")
      renames[s.PublicID] = NewPublicID("sym");
  for (const ProjectPage& pg : p.Pages)
    if (choiceOf("page:" + pg.PublicID) == "rename")
      renames[pg.PublicID] = NewPublicID(pg.Kind == "popup" ? "pp" : "pg");
  for (const ProjectAsset& as : p.Assets)
    if (choiceOf("asset:" + as.PublicID) == "rename") renames[as.PublicID] = NewPublicID("as");

  // Popups come first, and the publish list is filled in this order too, so they are also
  // published before the other pages.
  std::vector<const ProjectPage*> pages;
  for (const ProjectPage& pg : p.Pages)
    if (pg.Kind == "popup") pages.push_back(&pg);
  for (const ProjectPage& pg : p.Pages)
    if (pg.Kind != "popup") pages.push_back(&pg);

  // Actor id 0 stands for no user row and is stored as NULL in draft_updated_by.
  const store::Arg actorArg = a.ID != 0 ? store::Arg(a.ID) : store::Arg(nullptr);
  ImportResult res;
  std::vector<toPublish> publishList;
  kel::Err txErr = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // A page taken over by its slug keeps this server's id: references here and in the
    // file then reach the same page.
    for (const ProjectPage* pg : pages) {
      // For example, the file has pg_1 with the slug line, and here that slug belongs to pg_7:
      // renames gets pg_1 to pg_7, and step 5 then updates pg_7. This has to run before steps 4
      // and 5 rewrite their documents.
      if (choiceOf("page:" + pg->PublicID) != "overwrite") continue;
      bool byID = false;
      if (kel::Err e = tx.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pages WHERE public_id = $1)",
                                   {pg->PublicID})
                           .Scan(byID))
        return e;
      // With the same id on both sides no mapping is needed, even if the slugs differ.
      if (byID) continue;
      std::string local;
      kel::Err e =
          tx.QueryRow(ctx, "SELECT public_id FROM pages WHERE slug = $1", {pg->Slug}).Scan(local);
      // The slug is free here, so the page keeps the id from the file and is inserted in step 5.
      if (kel::Is(e, store::NoRows())) continue;
      if (e) return e;
      if (local != pg->PublicID) renames[pg->PublicID] = local;
    }

    // 1. Machines, with their lines found or made by name.
    for (const model::Machine& fm : p.Machines) {
      // Only create makes a machine. For one that exists here, overwrite and rename count as
      // skipped too, and the local machine is not touched.
      if (choiceOf("machine:" + fm.Name) != "create") {
        ++res.Skipped;
        continue;
      }
      model::Machine m = fm;
      // The ids in the file belong to another database. They are all cleared, and the line is
      // looked up by its name instead.
      m.ID = 0;
      m.LineID.reset();
      for (model::Group& g : m.Groups) {
        g.ID = 0;
        for (model::Tag& t : g.Tags) t.ID = t.GroupID = t.MachineID = 0;
      }
      // A line name that does not occur in the file's list of lines leaves the machine without a
      // line.
      if (!m.LineName.empty())
        for (const model::Line& l : p.Lines) {
          if (l.Name != m.LineName) continue;
          Result<model::Line> here = store::FindOrCreateLine(ctx, tx, l);
          if (!here) return here.err();
          m.LineID = here->ID;
        }
      // A machine that fails validation costs only a warning, while an error from CreateMachine
      // below ends and undoes the whole import.
      if (model::Errors errs = model::ValidateMachine(m); !errs.empty()) {
        res.Warnings.push_back(fmt::format("Machine {} skipped: {}", m.Name, errs[0].Message));
        continue;
      }
      Result<int64_t> id = store::CreateMachine(ctx, tx, m);
      if (!id) return kel::Err::Wrap(id.err(), "machine {}", m.Name);
      ++res.Created;
    }

    // 2. Data tables; they find the tags of the machines just made.
    for (const ProjectDataTable& t : p.DataTables) {
      if (choiceOf("table:" + t.Name) != "create") {
        ++res.Skipped;
        continue;
      }
      Result<importedTable> r = importDataTable(ctx, tx, a.Username, t);
      if (!r) return kel::Err::Wrap(r.err(), "data table {}", t.Name);
      // Warnings are taken over whether or not the table was made; an id of 0 is the sign that it
      // was not.
      res.Warnings.insert(res.Warnings.end(), r->warnings.begin(), r->warnings.end());
      if (r->id != 0) {
        ++res.Created;
        res.TableIDs.push_back(r->id);
      } else {
        ++res.Skipped;
      }
    }

    // 3. Assets, checked like uploads.
    for (const ProjectAsset& as : p.Assets) {
      const std::string c = choiceOf("asset:" + as.PublicID);
      auto file = files.find(as.File);
      // An asset listed in project.json without its entry in the archive is passed over like one
      // the user skipped.
      if (c == "skip" || file == files.end()) {
        ++res.Skipped;
        continue;
      }
      // The file name, type and bytes stored below are those the check returns, not the ones the
      // project file states.
      Result<CheckedAsset> checked = checkAsset(as.Filename, file->second);
      if (!checked) {
        res.Warnings.push_back("Image " + as.Filename + " skipped: " + messageOf(checked.err()));
        ++res.Skipped;
        continue;
      }
      Result<std::string> digest = sha256Hex(checked->bytes);
      if (!digest) return digest.err();
      auto nid = renames.find(as.PublicID);
      const std::string pid = nid != renames.end() ? nid->second : as.PublicID;
      const store::Bytes bytes(checked->bytes.begin(), checked->bytes.end());
      // A renamed asset arrives with a fresh id and is inserted beside the old one; with the id
      // kept, a row that has it is replaced in place, so references to it stay valid.
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO assets (public_id, filename, mime, bytes, sha256)"
                           " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (public_id) DO UPDATE"
                           " SET bytes = EXCLUDED.bytes, mime = EXCLUDED.mime,"
                           " filename = EXCLUDED.filename, sha256 = EXCLUDED.sha256",
                           {pid, checked->filename, checked->mime, bytes, *digest});
          !r)
        return r.err();
      ++res.Created;
    }

    // 4. Symbols: the current document, else the draft.
    for (const ProjectSymbol& s : p.Symbols) {
      const std::string c = choiceOf("symbol:" + s.PublicID);
      if (s.BuiltIn || c == "skip") {
        ++res.Skipped;
        continue;
      }
      std::string doc = rewriteIDs(s.Current ? *s.Current : s.Draft, renames);
      auto nid = renames.find(s.PublicID);
      const bool rename = c == "rename";
      // The new id is used for the row only on rename; in all other cases the symbol keeps the id
      // from the file.
      const std::string pid = rename && nid != renames.end() ? nid->second : s.PublicID;
      std::string name = s.Name;
      // The name changes in the column and in the document together, so that both agree: Pump
      // becomes Pump (imported).
      if (rename) {
        name += " (imported)";
        doc = setField(doc, {{"name", json::value(name)}});
      }
      if (std::vector<Issue> issues = ValidateSchema(doc, true); !issues.empty()) {
        res.Warnings.push_back("Symbol " + s.Name + " skipped: " + issues.front().Message);
        continue;
      }
      // Same matching as in the preview, by id first and then by name, but read inside the
      // transaction and after any rename.
      int64_t existing = 0;
      kel::Err fe = tx.QueryRow(ctx,
                                "SELECT id FROM symbols WHERE public_id = $1"
                                " OR lower(name) = lower($2)"
                                " ORDER BY (public_id = $1) DESC, id LIMIT 1",
                                {pid, name})
                        .Scan(existing);
      if (fe && !kel::Is(fe, store::NoRows())) return fe;
      // An error left at this point can only mean that no row was found. Rename always inserts,
      // even when a symbol with the new name exists, so that it never changes a local one.
      if (fe || rename) {
        if (Result<int64_t> made = insertSymbol(ctx, tx, pid, name, s.Category, doc); !made)
          return kel::Err::Wrap(made.err(), "symbol {}", s.Name);
        ++res.Created;
        continue;
      }
      int64_t version = 0;
      // The version is raised and read back in one statement, and the document is then stored
      // under that number. A symbol without a version gets 1, one at 4 gets 5.
      if (kel::Err ue = tx.QueryRow(ctx,
                                    "UPDATE symbols SET draft = $2::jsonb,"
                                    " current_version = coalesce(current_version, 0) + 1,"
                                    " updated_at = now() WHERE id = $1 RETURNING current_version",
                                    {existing, doc})
                            .Scan(version))
        return ue;
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO symbol_versions (symbol_id, version, document)"
                           " VALUES ($1, $2, $3::jsonb)",
                           {existing, version, doc});
          !r)
        return r.err();
      ++res.Updated;
    }

    // 5. Pages, popups first. Each keeps its own draft here; the published document is
    // published after the commit.
    for (const ProjectPage* pg : pages) {
      const std::string c = choiceOf("page:" + pg->PublicID);
      if (c == "skip") {
        ++res.Skipped;
        continue;
      }
      // This finds both kinds of new id: the fresh one of a renamed page and the local one of a
      // page taken over by its slug.
      auto nid = renames.find(pg->PublicID);
      const std::string pid = nid != renames.end() ? nid->second : pg->PublicID;
      const std::string slug = c == "rename" ? uniqueSlug(ctx, tx, pg->Slug) : pg->Slug;
      // The document repeats the id, slug and name of its row. They are set in the draft and in
      // the published document alike, so neither contradicts the columns.
      const std::map<std::string, json::value, std::less<>> fields = {
          {"id", json::value(pid)}, {"slug", json::value(slug)}, {"name", json::value(pg->Name)}};
      const std::string draft = setField(rewriteIDs(pg->Draft, renames), fields);
      std::optional<std::string> published;
      if (pg->Published) published = setField(rewriteIDs(*pg->Published, renames), fields);
      // A draft that cannot be parsed drops the page, while one that merely breaks the schema is
      // stored with a warning, as a draft may be unfinished.
      if (!Parse(draft)) {
        res.Warnings.push_back("Page " + pg->Name + " skipped: the page document is not valid.");
        continue;
      }
      if (std::vector<Issue> issues = ValidateSchema(draft, false); !issues.empty())
        res.Warnings.push_back("Page " + pg->Name +
                               " has unfinished parts in its draft: " + issues.front().Message);
      int64_t id = 0;
      kel::Err fe = tx.QueryRow(ctx, "SELECT id FROM pages WHERE public_id = $1", {pid}).Scan(id);
      if (fe && !kel::Is(fe, store::NoRows())) return fe;
      if (!fe) {
        // The row is changed by its id, so the page keeps its identity even if its slug changes.
        // Raising draft_rev marks the draft as a new revision.
        if (auto r = tx.Exec(ctx,
                             "UPDATE pages SET draft = $2::jsonb, name = $3, slug = $4, icon = $5,"
                             " draft_rev = draft_rev + 1, draft_updated_at = now() WHERE id = $1",
                             {id, draft, pg->Name, slug, pg->Icon});
            !r)
          return kel::Err::Wrap(slugConflict(r.err()), "page {}", pg->Name);
        ++res.Updated;
      } else {
        bool done = false;
        if (c == "overwrite") {
          kel::Err ue = tx.QueryRow(ctx,
                                    "UPDATE pages SET public_id = $2, draft = $3::jsonb,"
                                    " name = $4, icon = $5, draft_rev = draft_rev + 1,"
                                    " draft_updated_by = $6 WHERE slug = $1 RETURNING id",
                                    {slug, pid, draft, pg->Name, pg->Icon, actorArg})
                            .Scan(id);
          if (ue && !kel::Is(ue, store::NoRows())) return ue;
          if (!ue) {
            done = true;
            ++res.Updated;
          }
        }
        // Reached when no page has the public id and no row was taken over by its slug. The page
        // then becomes a new row, and its id is needed for publishing.
        if (!done) {
          if (kel::Err ie = tx.QueryRow(ctx,
                                        "INSERT INTO pages (public_id, name, slug, kind, icon,"
                                        " draft, draft_updated_by)"
                                        " VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7) RETURNING id",
                                        {pid, pg->Name, slug, pg->Kind, pg->Icon, draft, actorArg})
                                .Scan(id))
            return kel::Err::Wrap(slugConflict(ie), "page {}", pg->Name);
          ++res.Created;
        }
      }
      // Only pages that the file had published are queued; the others stay drafts.
      if (published) publishList.push_back({id, pid, *published, draft});
    }

    // 6. One audit entry for the whole import.
    return audit(ctx, tx, a, "import", "project", "",
                 {{"choices", choicesJSON(*preview, eff)},
                  {"created", std::to_string(res.Created)},
                  {"updated", std::to_string(res.Updated)}},
                 clock_);
  });
  if (txErr) return txErr;

  // The data is committed: nothing below may lose it, so each step only warns.
  if (cat_)
    if (kel::Err e = cat_->Reload(ctx)) log_.Error("catalog reload failed", {{"err", e}});

  // Each page is published in its own transaction, so one that is refused stays a draft and does
  // not undo the pages before it.
  for (const toPublish& tp : publishList) {
    PublishResult pr;
    kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
      int64_t locked = 0;
      // The row lock is held until the transaction ends, so no other update of this page can fall
      // between publishing and writing its draft back.
      if (kel::Err le = tx.QueryRow(ctx, "SELECT id FROM pages WHERE id = $1 FOR UPDATE", {tp.id})
                            .Scan(locked))
        return le;
      if (kel::Err pe = publishDoc(ctx, tx, tp.id, tp.publicID, true, a, tp.published, "Imported",
                                   "publish", pr))
        return pe;
      // When draft and published document are equal, nothing is left to do. Otherwise the file's
      // own draft is written again after publishing, in the same transaction, so unpublished
      // changes from the source survive.
      if (jsonEqual(tp.published, tp.draft)) return {};
      if (auto r = tx.Exec(ctx,
                           "UPDATE pages SET draft = $2::jsonb, draft_rev = draft_rev + 1"
                           " WHERE id = $1",
                           {tp.id, tp.draft});
          !r)
        return r.err();
      return {};
    });
    if (e) {
      res.Warnings.push_back(fmt::format("Page {} imported as a draft; publishing failed: {}",
                                         tp.id, core::CodeOf(e)));
      continue;
    }
    ++res.Published;
    // Runs only after the page's transaction has succeeded, with the version number that
    // publishDoc left in pr.
    afterPublish(ctx, tp.publicID, pr.Version);
  }

  // The menu comes last and uses the same renames, so its entries point at the pages under the ids
  // they have here. A failure gives a warning and keeps the imported pages.
  if (const std::string c = choiceOf("navigation"); c == "overwrite" || c == "create") {
    kel::Err e;
    Result<std::vector<NavItem>> nav = decodeNavigation(p.Navigation);
    if (!nav)
      e = nav.err();
    else
      e = PutNavigation(ctx, a, rewriteNav(*nav, renames));
    if (e) res.Warnings.push_back("Navigation not imported: " + e.Text());
  }
  // Sent once, after all pages and the menu, and also when some of them could not be published.
  if (listener_) listener_->PagesChanged(ctx);
  return res;
}

}  // namespace kel::pages
