// The tag-reference routes over the page service, the tag list over the store, the tag
// tree over one catalog snapshot, and the page rewrite after a machine save.
#include "internal/api/exchange/exchange.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/project.hpp"
#include "internal/pages/project_import.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/usages.hpp"
#include "internal/store/db.hpp"
#include "internal/store/tags.hpp"

namespace kel::api {

namespace {

// A signed decimal 64-bit integer, the whole text.
std::optional<int64_t> parseID(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars takes a minus sign but no plus, so a leading plus is stepped over by hand and
  // "+5" reads as 5.
  if (!s.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // All three checks are needed: empty text, no digits or a value beyond 64 bits, and text left
  // over, so that "12x" is refused and not read as 12.
  if (s.empty() || ec != std::errc() || p != e) return std::nullopt;
  return v;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Adds one entry for each array element just as it was read. No check is made here.
void readRename(JsonIn& in, std::vector<pages::Rename>& out) {
  pages::Rename r;
  in.Str("from", r.From).Str("to", r.To).Bool("machine", r.Machine);
  out.push_back(std::move(r));
}

}  // namespace

// Who is acting, for the page service: the signed-in user and, if the header holds a well-formed
// one, the edit session. A malformed header doesn't fail the request, it just leaves EditSession
// empty.
pages::Actor actorOf(const Request& r) {
  const User& u = currentUser(r);
  pages::Actor a{u.ID, u.Username, {}};
  std::string_view h = r.header.Get("X-Edit-Session");
  // One to 64 ASCII letters, digits, hyphens or underscores. The ranges are spelled out so that
  // the result doesn't depend on the locale.
  const bool ok = !h.empty() && h.size() <= 64 && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (ok) a.EditSession.assign(h);
  return a;
}

// Puts tag renames first, sorted by From, and machine renames after them in the order given. For
// example machine b, tag b.z, tag b.a becomes b.a, b.z, machine b.
std::vector<pages::Rename> orderRenames(std::vector<pages::Rename> renames) {
  std::stable_sort(renames.begin(), renames.end(),
                   [](const pages::Rename& a, const pages::Rename& b) {
                     if (a.Machine != b.Machine) return !a.Machine;
                     // Two machine renames compare as equal, so it takes the stable sort to keep
                     // their order.
                     return !a.Machine && a.From < b.From;
                   });
  return renames;
}

// Carries a rename that is already saved over to the pages. It therefore returns no error:
// whatever goes wrong becomes a warning for the caller to show. With no renames or no page service
// the outcome is empty.
FollowOutcome followRenames(const core::Context& ctx, pages::Service* svc, const core::Logger& log,
                            std::vector<pages::Rename> renames) {
  FollowOutcome out;
  if (renames.empty() || !svc) return out;
  // actorOf wants a request, so an empty one is made around the context, which is where the user
  // comes from. It has no headers, so the actor has no edit session.
  Request who;
  who.ctx = ctx;
  std::vector<pages::ReplaceResult> results;
  kel::Err e = svc->ReplaceTags(ctx, actorOf(who),
                                {.Renames = orderRenames(std::move(renames)),
                                 .PageIDs = {},
                                 .Symbols = true,
                                 .Publish = true,
                                 .DryRun = false},
                                results);
  if (e) {
    // The details go to the log, and the user learns that the rename itself holds and how to
    // finish the rest by hand.
    log.Error("updating screens after a rename failed", {{"err", e}});
    out.warnings.push_back("The rename was saved, but screens could not be updated: " + e.Text() +
                           ". Use Find and replace tags on the Screens page.");
    return out;
  }
  // Each page lands in exactly one list. Skipped wins over everything. A page that has issues but
  // was published still counts as updated, and one with issues that was not published is blocked.
  std::vector<std::string> editing, updated, blocked;
  for (const pages::ReplaceResult& r : results) {
    if (!r.Skipped.empty())
      editing.push_back(r.Name);
    else if (r.Issues.empty() || r.Published)
      updated.push_back(r.Name);
    else
      blocked.push_back(r.Name);
  }
  if (!updated.empty())
    out.notices.push_back(fmt::format("Updated {} screen(s) and symbol(s) to the new name: {}",
                                      updated.size(), joined(updated)));
  if (!editing.empty())
    out.warnings.push_back("Not updated because someone is editing them: " + joined(editing) +
                           ". Use Find and replace tags on the Screens page when they finish.");
  if (!blocked.empty())
    out.warnings.push_back("Drafts updated but not republished (they have errors to fix first): " +
                           joined(blocked));
  return out;
}

void ExchangeRoutes::Register(RouteSet& s) {
  // Binds a member function to this object. The handlers keep a plain pointer to it, so the object
  // must stay in place for as long as the routes are served.
  auto h = [this](void (ExchangeRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("tagUsages", h(&ExchangeRoutes::tagUsages));
  s.Handle("replaceTags", h(&ExchangeRoutes::replaceTags));
  s.Handle("listTags", h(&ExchangeRoutes::listTags));
  s.Handle("tagTree", h(&ExchangeRoutes::tagTree));
  s.Handle("exportProject", h(&ExchangeRoutes::exportProject));
  s.Handle("importProject", h(&ExchangeRoutes::importProject));
}

// Writes the answer itself when there is no page service, so a caller just returns on false. It
// must be called before d_.pages is used.
bool ExchangeRoutes::pagesReady(Response& w) {
  if (d_.pages) return true;
  writeError(w, "SERVICE_STARTING", "Pages are not available yet");
  return false;
}

void ExchangeRoutes::tagUsages(Response& w, Request& r) {
  if (!pagesReady(w)) return;
  auto list = d_.pages->TagUsages(r.ctx, r.Query("tag"));
  // fail writes the error answer and returns nothing, which allows error paths to end in a single
  // return.
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const pages::TagUsage& u : *list) pages::WriteJSON(j, u);
    j.EndArray();
  });
}

void ExchangeRoutes::replaceTags(Response& w, Request& r) {
  if (!pagesReady(w)) return;
  pages::ReplaceRequest req;
  // On a false result the reader has already answered, so the handler must return without writing
  // again.
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Array("renames", [&](JsonIn& e) { readRename(e, req.Renames); })
                .IntList("pageIds", req.PageIDs)
                .Bool("symbols", req.Symbols)
                .Bool("publish", req.Publish)
                .Bool("dryRun", req.DryRun);
          },
          kMaxJSONBody))
    return;
  std::vector<pages::ReplaceResult> results;
  // The renames go to the service in the order the client sent them, without orderRenames. The
  // request is moved from here and not used afterwards.
  if (kel::Err e = d_.pages->ReplaceTags(r.ctx, actorOf(r), std::move(req), results))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const pages::ReplaceResult& x : results) pages::WriteJSON(j, x);
    j.EndArray();
  });
}

void ExchangeRoutes::listTags(Response& w, Request& r) {
  // Stays 0 when the query names no machine.
  int64_t machine = 0;
  if (std::string m = r.Query("machine"); !m.empty()) {
    std::optional<int64_t> id = parseID(m);
    if (!id) return validationError(w, "machine", "machine must be a machine ID");
    machine = *id;
  }
  // The query gives one of three states: absent leaves both unset, "none" sets noLine, and a
  // number sets line. The two are never set together.
  std::optional<int64_t> line;
  bool noLine = false;
  if (std::string l = r.Query("line"); l == "none") {
    noLine = true;
  } else if (!l.empty()) {
    line = parseID(l);
    if (!line) return validationError(w, "line", "line must be a line ID or \"none\"");
  }
  // "true" and "1" switch the filter on. Any other text leaves it off without an error, unlike a
  // bad machine or line.
  const std::string writable = r.Query("writable");
  auto list = store::ListTags(r.ctx, *d_.db, machine, line, noLine, r.Query("search"),
                              writable == "true" || writable == "1");
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const store::PickerTag& t : *list) store::WriteJSON(j, t);
    j.EndArray();
  });
}

void ExchangeRoutes::tagTree(Response& w, Request& r) {
  // The tree needs the catalog and not the page service, so pagesReady would be the wrong test
  // here.
  if (!d_.cat) {
    writeError(w, "SERVICE_STARTING", "Pages are not available yet");
    return;
  }
  // One snapshot for the whole answer. The groups below hold plain pointers into it, so this
  // shared pointer must live until the JSON is written, even if the catalog moves on meanwhile.
  std::shared_ptr<const catalog::Snapshot> snap = d_.cat->Snapshot();
  // Ids of the tags that an active table column records. They are collected first so that the tree
  // needs one query and not one for each tag.
  std::unordered_set<int64_t> logged;
  {
    auto rows = d_.db->Query(r.ctx,
                             "SELECT DISTINCT tag_id FROM data_table_columns"
                             " WHERE active AND tag_id IS NOT NULL");
    if (!rows) return srv_.fail(w, r, rows.err());
    while (rows->Next()) {
      int64_t id = 0;
      if (!rows->Scan(id)) logged.insert(id);
    }
    // Next returns false at the end and on a failure alike, so the error has to be asked for.
    // Otherwise a broken read would pass for a short list.
    if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  }
  struct group {
    std::optional<int64_t> id;
    std::string name;
    std::vector<const catalog::Machine*> machines;
  };
  std::vector<group> groups;
  // Finds a line's position in groups by its slug, with "_" for machines without a line. It holds
  // positions and not pointers because groups moves its elements as it grows.
  std::unordered_map<std::string, size_t> at;
  for (const catalog::Machine& m : snap->Machines) {
    const std::string key = m.LineID ? m.LineSlug : "_";
    // The size before the push is the position the new group will take. For a key already present
    // nothing is inserted and its old position comes back.
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh)
      groups.push_back({m.LineID, m.LineID ? m.LineName : std::string("Unassigned"),
                        std::vector<const catalog::Machine*>{}});
    groups[it->second].machines.push_back(&m);
  }
  // Moves the unassigned machines behind the lines and keeps the order of the rest: A, _, B, C
  // becomes A, B, C, _. The positions in the map are out of date after this, so it must not be
  // used again.
  if (auto u = at.find("_"); u != at.end() && u->second + 1 != groups.size())
    std::rotate(groups.begin() + static_cast<std::ptrdiff_t>(u->second),
                groups.begin() + static_cast<std::ptrdiff_t>(u->second) + 1, groups.end());

  // Writes null for a missing limit, so that a limit of 0 stays distinct from none.
  auto nullable = [](core::JsonWriter& j, std::string_view key, const std::optional<double>& v) {
    j.Key(key);
    if (v)
      j.Double(*v);
    else
      j.Null();
  };
  // Writes a system value in the same shape as an ordinary tag, so a client can read both alike. t
  // may be null, which gives id 0 and the bare name as the path. Path and unit are taken from the
  // tag for machine slots alone.
  auto systemEntry = [&](core::JsonWriter& j, std::string_view name, const catalog::Tag* t,
                         std::string_view dataType, bool machineSlot) {
    j.BeginObject()
        .Field("id", t ? t->ID : 0)
        .Field("name", name)
        .Field("path", machineSlot && t ? std::string_view(t->Path) : name)
        .Field("dataType", dataType)
        .Field("unit", machineSlot && t ? std::string_view(t->Unit) : std::string_view())
        .Field("description", "")
        .Field("writable", false);
    nullable(j, "writeMin", std::nullopt);
    nullable(j, "writeMax", std::nullopt);
    nullable(j, "writeStep", std::nullopt);
    j.Field("confirmRequired", "").Field("system", true).Field("logged", false).EndObject();
  };

  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("lines").BeginArray();
    for (const group& g : groups) {
      j.BeginObject().Key("id");
      if (g.id)
        j.Int(*g.id);
      else
        j.Null();
      j.Field("name", g.name).Key("machines").BeginArray();
      for (const catalog::Machine* m : g.machines) {
        j.BeginObject()
            .Field("id", m->ID)
            .Field("name", m->Name)
            .Field("enabled", m->Enabled)
            .Key("tags")
            .BeginArray();
        for (const catalog::Tag* t : snap->MachineTags(m->ID)) {
          j.BeginObject()
              .Field("id", t->ID)
              .Field("name", t->Name)
              .Field("path", t->Path)
              .Field("dataType", t->DataType.Name())
              .Field("unit", t->Unit)
              .Field("description", t->Description)
              .Field("writable", t->Writable);
          nullable(j, "writeMin", t->WriteMin);
          nullable(j, "writeMax", t->WriteMax);
          nullable(j, "writeStep", t->WriteStep);
          j.Field("confirmRequired", t->ConfirmRequired);
          // stringLength and system appear just when they say something, so a reader must treat a
          // missing key as zero or false. logged is written for each tag.
          if (t->StringLength != 0) j.Field("stringLength", t->StringLength);
          if (t->System) j.Field("system", true);
          j.Field("logged", logged.contains(t->ID)).EndObject();
        }
        // Every machine gets the same fixed slots after its own tags, looked up under the
        // machine's name, as in "boiler." plus the slot's name.
        for (const core::MachineSlot& s : core::kMachineSlots)
          systemEntry(j, s.name, snap->Resolve(m->Name + "." + std::string(s.name)), "INT64", true);
        j.EndArray().EndObject();
      }
      j.EndArray().EndObject();
    }
    j.EndArray().Key("system").BeginArray();
    struct sys {
      std::string_view name, type;
    };
    std::vector<sys> list = {{"$sys.cpu", "FLOAT64"},
                             {"$sys.mem_mb", "FLOAT64"},
                             {"$sys.buffer_rows", "FLOAT64"},
                             {"$sys.clients", "FLOAT64"},
                             {"$sys.holds", "FLOAT64"}};
    // The callback is optional, so it is tested before it is called. When it says yes, two more
    // values join and the list is put in order of name, which mixes them in among the others.
    if (d_.paired && d_.paired()) {
      list.push_back({"$sys.server", "STRING"});
      list.push_back({"$sys.partner_ok", "BOOL"});
      std::sort(list.begin(), list.end(),
                [](const sys& a, const sys& b) { return a.name < b.name; });
    }
    // For these the name is already the whole path, hence false.
    for (const sys& s : list) systemEntry(j, s.name, snap->Resolve(s.name), s.type, false);
    j.EndArray().EndObject();
  });
}

void ExchangeRoutes::exportProject(Response& w, Request& r) {
  if (!pagesReady(w)) return;
  bool machines = false;
  // A negative length means that it isn't known in advance, so the body is read then too. Length 0
  // skips the reader, which leaves machines out of the export.
  if (r.contentLength > 0 || r.contentLength < 0) {
    if (!readJSONLimit(
            w, r, [&](JsonIn& in) { in.Bool("machines", machines); }, kMaxJSONBody))
      return;
  }
  // The whole archive is built before anything is sent, so a failure is still an answer.
  std::string zip;
  if (kel::Err e =
          d_.pages->Export(r.ctx, actorOf(r), machines, srv_.build().version, srv_.site(), zip))
    return srv_.fail(w, r, e);
  const std::time_t now = std::chrono::system_clock::to_time_t(srv_.clock().Now());
  std::tm tm{};
  // Uses the time zone of the server process. localtime_r fills the caller's own struct, where
  // localtime would share one between threads.
  localtime_r(&now, &tm);
  // The stamp is 13 characters, such as 20260305-0600, plus the closing zero.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &tm);
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition",
                 fmt::format("attachment; filename=\"tolvane-project-{}.zip\"", stamp));
  w.WriteHeader(200);
  w.Write(zip);
}

void ExchangeRoutes::importProject(Response& w, Request& r) {
  if (!pagesReady(w)) return;
  // One import at a time, previews included; held until the answer is written.
  std::unique_lock lock(importMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    writeError(w, "SERVICE_BUSY",
               "Another project import is running. Try again when it has finished.");
    return;
  }
  std::string file;
  bool apply = false;
  pages::ImportChoices choices;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("file", file).Bool("apply", apply).Object("choices", [&](JsonIn& c) {
              // Value may be null and choices may be something other than an object. Either way
              // the choices stay empty and the import carries on.
              const boost::json::object* o = c.Value() ? c.Value()->if_object() : nullptr;
              if (!o) return;
              // A choice that is no text is no valid choice either.
              for (const auto& kv : *o)
                choices[std::string(kv.key())] =
                    kv.value().is_string() ? std::string(kv.value().get_string()) : std::string();
            });
          },
          kProjectImportBodyLimit))
    return;
  // The padding at the end may be missing. Any other fault in the text is reported on the field
  // file.
  std::optional<std::string> zip = core::Base64Decode(file, core::B64::Std, core::B64Pad::Optional);
  if (!zip) return validationError(w, "file", "The file must be base64");
  // Base64 is a third larger than the archive it holds, 4 characters for 3 bytes. clear alone
  // would keep that memory, so shrink_to_fit asks for it back before the archive is read.
  file.clear();
  file.shrink_to_fit();
  Result<pages::ReadResult> read = pages::ReadProject(*zip, srv_.log());
  // The raw archive is let go here, even if reading failed. What ReadProject returned is used from
  // now on, so it must not point into these bytes.
  zip.reset();
  if (!read) return srv_.fail(w, r, read.err());
  // A reference into read, which therefore has to stay unchanged to the end of the function.
  const pages::Project& p = read->project;
  // Without apply the request ends with the preview. Import is not called and the choices sent
  // along are not used.
  if (!apply) {
    auto items = d_.pages->ImportPreview(r.ctx, p);
    if (!items) return srv_.fail(w, r, items.err());
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Key("items").BeginArray();
      for (const pages::ImportItem& it : *items) pages::WriteJSON(j, it);
      j.EndArray()
          .Field("exportedAt", p.ExportedAt)
          .Field("appVersion", p.AppVersion)
          .Field("site", p.Site)
          .EndObject();
    });
    return;
  }
  auto res = d_.pages->Import(r.ctx, actorOf(r), p, read->entries, choices);
  if (!res) return srv_.fail(w, r, res.err());
  // Reached after a successful import, with each hook optional. They run before the answer is
  // written and while the import lock is still held, so a slow hook delays both.
  if (d_.ensureSimulators) d_.ensureSimulators(r.ctx);
  if (d_.machineChanged) d_.machineChanged(r.ctx, 0);
  if (d_.tableChanged)
    for (int64_t id : res->TableIDs) d_.tableChanged(r.ctx, id);
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, *res); });
}

}  // namespace kel::api
