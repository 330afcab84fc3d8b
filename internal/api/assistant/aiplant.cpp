// Plant tools: internal machines with simulated tags (create_equipment) and the data
// table that logs the tags the screen tools put on trends.
#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/inner.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// The refusal text in createEquipment spells this limit out as "1 to 30", so the two have to
// change together.
constexpr size_t kMaxMachines = 30;
constexpr size_t kColumnBytes = 60;
constexpr std::string_view kTrendTable = "ai_trend_log";
// This bounds the picture tasks that fetchPictures lets run at the same time. Further addresses
// wait for a slot, they are not refused.
constexpr size_t kPictureSlots = 4;

// The simulation object of one tag: only what was given is sent.
json::object simulationOf(const eqTag& t) {
  // An empty pattern is sent as "memory". Numbers are tested for presence, not for value, so a
  // given min of 0 is sent while a min that was left out adds no key.
  json::object sim;
  std::string pattern = lowerTrim(t.Pattern);
  sim["pattern"] = pattern.empty() ? "memory" : pattern;
  auto num = [&](std::string_view k, const std::optional<double>& v) {
    if (v) sim[k] = *v;
  };
  num("min", t.Min);
  num("max", t.Max);
  num("periodS", t.PeriodS);
  num("noise", t.Noise);
  num("lagS", t.LagS);
  if (t.Initial) sim["initial"] = *t.Initial;
  if (!t.Expr.empty()) sim["expr"] = t.Expr;
  if (!t.Source.empty()) sim["source"] = t.Source;
  if (!t.Values.empty()) sim["values"] = t.Values;
  return sim;
}

}  // namespace

// Anything that is not a bool or integer spelling falls through to FLOAT32, including an empty
// type. For example "int" gives INT32, while "real" and "text" both give FLOAT32.
std::string eqDataTypes(std::string_view type) {
  const std::string t = lowerTrim(type);
  if (t == "bool" || t == "boolean") return "BOOL";
  if (t == "integer" || t == "int") return "INT32";
  return "FLOAT32";
}

// Only a value that is not an object yields nullopt. Absent or odd fields do not reject the tag
// here, so whether a name or type is acceptable is left to the route that createEquipment posts
// to.
std::optional<eqTag> eqTagOf(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  eqTag t;
  t.Name = textOf(o, "name");
  t.Type = textOf(o, "type");
  t.Unit = textOf(o, "unit");
  t.Description = textOf(o, "description");
  t.Pattern = textOf(o, "pattern");
  t.Min = numOf(o, "min");
  t.Max = numOf(o, "max");
  t.PeriodS = numOf(o, "periodS");
  t.Noise = numOf(o, "noise");
  t.LagS = numOf(o, "lagS");
  // The initial value keeps whatever JSON type was sent, since a tag may be a bool or a number. An
  // explicit null counts as not given.
  if (const json::value* i = o.if_contains("initial"); i && !i->is_null()) t.Initial = *i;
  t.Expr = textOf(o, "expr");
  t.Source = textOf(o, "source");
  if (const json::value* vs = o.if_contains("values"); vs && vs->is_array())
    t.Values = vs->as_array();
  // Only a real JSON bool sets Writable. The string "true" leaves it unset, and eqMachineBody then
  // sends no writable key at all.
  if (const json::value* w = o.if_contains("writable"); w && w->is_bool())
    t.Writable = w->as_bool();
  return t;
}

json::object eqMachineBody(const std::string& name, const std::vector<eqTag>& tags) {
  json::array ts;
  for (const eqTag& t : tags) {
    json::object o{{"name", t.Name},
                   {"dataType", eqDataTypes(t.Type)},
                   {"unit", t.Unit},
                   {"description", t.Description},
                   {"simulation", simulationOf(t)}};
    if (t.Writable) o["writable"] = *t.Writable;
    ts.push_back(std::move(o));
  }
  return json::object{{"name", name}, {"internal", true}, {"tags", std::move(ts)}};
}

// The whole input is parsed before the first request, so malformed machines or a wrong count
// create nothing. After that each machine stands alone: one that is refused gets its own line in
// the answer and the loop goes on. The call is an error only when not one machine was created, so
// a success text can still contain "not created" lines.
kel::Result<std::string> aiToolset::createEquipment(const core::Context& ctx, const Request& r,
                                                    const ai::Emit& emit,
                                                    const ai::ToolCall& call) {
  // 1.
  auto v = core::ParseJSON(call.Input);
  if (!v || !v->is_object()) return Err::New("the tool input is not valid");
  struct machine {
    std::string name;
    std::vector<eqTag> tags;
  };
  std::vector<machine> ms;
  if (const json::value* m = v->as_object().if_contains("machines")) {
    if (!m->is_array()) return Err::New("the tool input is not valid");
    for (const json::value& x : m->as_array()) {
      if (!x.is_object()) return Err::New("the tool input is not valid");
      machine one{textOf(x.as_object(), "name"), {}};
      // Reading is more lenient for tags than for machines. A tags value that is not an array
      // gives a machine without tags, and a tag entry that is not an object is skipped, whereas a
      // machine that is not an object refuses the whole call.
      if (const json::value* ts = x.as_object().if_contains("tags"); ts && ts->is_array())
        for (const json::value& t : ts->as_array())
          if (auto tag = eqTagOf(t)) one.tags.push_back(std::move(*tag));
      ms.push_back(std::move(one));
    }
  }
  // 2.
  if (ms.empty() || ms.size() > kMaxMachines) return Err::New("send 1 to 30 machines");
  // 3.
  std::vector<std::string> lines;
  size_t created = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    const machine& m = ms[i];
    // Progress is sent before the request, so the number names the machine being worked on: with
    // three machines the first event reads "1 of 3".
    emit(ai::Event{
        .Type = "tool_progress",
        .ID = call.ID,
        .Summary = fmt::format("Creating equipment: {} of {} ({})", i + 1, ms.size(), m.name)});
    InnerAnswer a = inner(s->server(), ctx, r, "POST", "/api/v1/admin/simulator/machines", nullptr,
                          core::ToJSON(eqMachineBody(m.name, m.tags)));
    if (a.status > 299) {
      lines.push_back(m.name + ": not created, " + apiErrDetail(a.status, a.body));
      continue;
    }
    ++created;
    std::string paths;
    // Tag paths are built as machine name, dot, tag name. Machine Pump1 with tags Run and Flow
    // lists "Pump1.Run, Pump1.Flow", the form that the screen tools then look up in the catalog.
    for (const eqTag& t : m.tags) paths += (paths.empty() ? "" : ", ") + m.name + "." + t.Name;
    lines.push_back(m.name + ": created with " + paths);
  }
  // 4. The next tool finds the new tags at once.
  if (const auto& reload = s->deps().reloadCatalog) (void)reload(ctx);
  std::string body;
  for (const auto& l : lines) body += (body.empty() ? "" : "\n") + l;
  // 5.-6.
  if (created == 0) return Err::New("no equipment was created:\n" + body);
  return body +
         "\n\nThe tags are live now: memory tags hold what is written, simulated ones move on "
         "their own. Use these tag paths on the screen.";
}

// Turns a tag path into a column name: dots and dashes become underscores, other characters are
// lowercased, and the result is cut at kColumnBytes. "Pump-1.Flow" becomes "pump_1_flow".
std::string trendColumn(std::string_view path) {
  std::string c;
  for (char ch : path) {
    // std::tolower needs a value in the unsigned char range. A plain char may be negative for
    // bytes above 127, which would be undefined behaviour.
    const auto u = static_cast<unsigned char>(ch);
    c += ch == '.' || ch == '-' ? '_' : static_cast<char>(std::tolower(u));
  }
  if (c.size() > kColumnBytes) c.resize(kColumnBytes);
  return c;
}

// Returns a sentence for the tool answer in success and failure alike, so trouble with logging
// does not undo a screen that is already saved. It resolves the paths to tag ids, strikes out the
// ids that some table logs, then either extends the table named kTrendTable or creates it.
std::string aiToolset::ensureLogged(const core::Context& ctx, const Request& r,
                                    const std::vector<std::string>& paths) {
  // 1.
  std::map<int64_t, std::string> wanted;
  if (const auto& snapOf = s->deps().catalog) {
    auto snap = snapOf();
    if (snap)
      for (const std::string& p : paths)
        if (const catalog::Tag* t = snap->Resolve(lowerTrim(p)))
          wanted[t->ID] = trendColumn(t->Path);
  }
  // 2.
  constexpr std::string_view setUp = "The trend tags could not be set up for logging: ";
  constexpr std::string_view add = "The trend tags could not be added to logging: ";
  InnerAnswer list = inner(s->server(), ctx, r, "GET", "/api/v1/admin/data-tables");
  if (list.status != 200) return std::string(setUp) + apiErr(list.status, list.body);
  auto tables = core::ParseJSON(list.body);
  if (!tables || !tables->is_array())
    return std::string(setUp) + "the list of data tables did not read";
  // 3. A tag that any table logs counts as logged.
  std::optional<int64_t> ours;
  // One pass does two jobs: it remembers the first table named kTrendTable that has a numeric id,
  // and removes from wanted the tag ids found in the columns of any table. With wanted ids 4, 7
  // and 9 and a table that logs 7, columns for 4 and 9 remain to be added.
  for (const json::value& tv : tables->as_array()) {
    if (!tv.is_object()) continue;
    const json::object& t = tv.as_object();
    if (!ours && textOf(t, "name") == kTrendTable)
      if (auto id = numOf(t, "id")) ours = static_cast<int64_t>(*id);
    if (const json::value* cs = t.if_contains("columns"); cs && cs->is_array())
      for (const json::value& c : cs->as_array())
        if (c.is_object())
          if (auto id = numOf(c.as_object(), "tagId")) wanted.erase(static_cast<int64_t>(*id));
  }
  // 4.
  if (wanted.empty()) return "The trend tags are already logged.";
  // 5.
  json::array cols;
  // The map is keyed by tag id, so two spellings that resolve to one tag give a single column, and
  // the columns come out in ascending id order.
  for (const auto& [id, name] : wanted)
    cols.push_back(json::object{{"tagId", id}, {"columnName", name}});
  // 6.
  if (ours) {
    // The table is read in full, extended and sent back, so its existing columns and its other
    // settings travel in the PUT as they were read. Sending only the new columns would drop the
    // rest from the request.
    const std::string path = "/api/v1/admin/data-tables/" + std::to_string(*ours);
    InnerAnswer g = inner(s->server(), ctx, r, "GET", path);
    if (g.status != 200) return std::string(add) + apiErr(g.status, g.body);
    auto t = core::ParseJSON(g.body);
    if (!t || !t->is_object()) return std::string(add) + "the data table did not read";
    json::object& o = t->as_object();
    // Indexing adds a null member when the key is absent. The next check turns that, or any other
    // value that is not an array, into an empty array before as_array is used.
    json::value& c = o["columns"];
    if (!c.is_array()) c = json::array();
    for (const json::value& x : cols) c.as_array().push_back(x);
    InnerAnswer p = inner(s->server(), ctx, r, "PUT", path, nullptr, core::ToJSON(o));
    if (p.status >= 300) return std::string(add) + apiErrDetail(p.status, p.body);
    // The "5 s" here and in the text for a new table is fixed wording that matches intervalMs 5000
    // in the creation body. It is not read back from the table.
    return fmt::format(
        "Logging {} more trend tags every 5 s in data table ai_trend_log; the trend fills from "
        "now on.",
        cols.size());
  }
  // 7.
  json::object table{{"name", kTrendTable},   {"description", "Tags on trends Kelvanor AI built"},
                     {"logMode", "interval"}, {"intervalMs", 5000},
                     {"retentionDays", 90},   {"enabled", true},
                     {"columns", cols}};
  InnerAnswer p =
      inner(s->server(), ctx, r, "POST", "/api/v1/admin/data-tables", nullptr, core::ToJSON(table));
  if (p.status >= 300) return std::string(setUp) + apiErrDetail(p.status, p.body);
  return fmt::format(
      "Logging the {} trend tags every 5 s in a new data table ai_trend_log; the trend fills "
      "from now on.",
      cols.size());
}

kel::Result<aiDownload> aiToolset::downloadPicture(const core::Context& ctx,
                                                   std::string_view address) {
  if (const std::shared_ptr<PictureSource>& src = s->deps().pictures)
    return src->downloadPicture(ctx, address);
  return Err::New("picture download is not available in this build");
}

// Stores the bytes under the current user and edit session, and returns the public id that
// fetchPictures keeps in the picture's record. It is called from several picture tasks at once, so
// whatever it reaches through s and r is used concurrently.
kel::Result<std::string> aiToolset::storePicture(const core::Context& ctx, const Request& r,
                                                 const std::string& address, const aiDownload& p) {
  const aiUploadFunc& up = s->deps().uploadAsset;
  if (!up) return Err::New("pictures cannot be stored: pages are not available yet");
  const User& u = currentUser(r);
  auto a = up(ctx, u.ID, u.Username, aiEditSession(r), "equipment" + p.extension, p.bytes);
  if (!a) return a.err();
  // A failed audit entry does not take the stored picture back; a turn stopped meanwhile
  // still records where the stored picture came from.
  if (store::Pool* db = s->db())
    (void)ai::AuditImage(core::WithoutCancel(ctx), *db, aiActor(u), a->id, {address, {}, {}},
                         s->clock());
  return a->publicID;
}

// Input, tags, page and linked screens are checked before any picture is fetched, so a bad request
// fails before it stores anything. The draft is then loaded, laid out and saved with the version
// it was loaded at. The conversation's record, the trend logging and the screen event come after
// the save because they describe a draft that exists.
ai::ExecResult aiToolset::buildEquipmentScreen(const core::Context& ctx, const Request& r,
                                               aiConversation& conv, const ai::Emit& emit,
                                               const ai::ToolCall& call) {
  auto fail = [](const Err& e) { return ai::ExecResult{e.Text(), {}, true}; };
  // 1.
  auto parsed = eqInputOf(call.Input);
  if (!parsed) return fail(parsed.err());
  const eqInput& in = *parsed;
  // 2. Every tag the screen names, kpis, trends, then per card.
  std::vector<std::string> paths;
  for (const eqValue& k : in.KPIs) paths.push_back(k.Tag);
  for (const eqTrend& t : in.Trends)
    for (const std::string& p : t.Tags) paths.push_back(p);
  for (const eqSection& sec : in.Sections)
    for (const eqCard& c : sec.Cards) {
      paths.push_back(c.StatusTag);
      paths.push_back(c.StartStopTag);
      for (const eqValue& v : c.Rows) paths.push_back(v.Tag);
    }
  // The tags of a card are optional. Blank ones have to go here, or the lookup below would report
  // them as missing tags.
  std::erase_if(paths, [](const std::string& p) { return p.empty(); });
  const AssistantDeps& deps = s->deps();
  std::shared_ptr<const catalog::Snapshot> snap = deps.catalog ? deps.catalog() : nullptr;
  // The lambda holds snap by reference, so calling it again after snap is replaced checks the new
  // snapshot. With no snapshot at all, each path counts as missing.
  auto missing = [&] {
    std::vector<std::string> out;
    for (const std::string& p : paths)
      if (!snap || !snap->Resolve(lowerTrim(p))) out.push_back(p);
    return out;
  };
  std::vector<std::string> gone = missing();
  // Tags made since the snapshot was taken may be absent from it, so one reload is tried before
  // refusing. Its own result is ignored, because the second lookup decides.
  if (!gone.empty() && deps.reloadCatalog && deps.catalog) {
    (void)deps.reloadCatalog(ctx);
    snap = deps.catalog();
    gone = missing();
  }
  if (!gone.empty()) {
    std::string list;
    for (const auto& p : gone) list += (list.empty() ? "" : ", ") + p;
    return fail(Err::New("these tags do not exist yet: " + list +
                         ". Create them with create_equipment (or use existing ones from "
                         "read_live_values) and try again"));
  }
  // 3.
  std::set<std::string> readOnly;
  // The list keeps card order for the answer text. It is separate from the set because the set is
  // moved into the layout input before that text is written.
  std::vector<std::string> readOnlyList;
  for (const eqSection& sec : in.Sections)
    for (const eqCard& c : sec.Cards) {
      if (c.StartStopTag.empty() || !snap) continue;
      const catalog::Tag* t = snap->Resolve(lowerTrim(c.StartStopTag));
      if (t && !t->Writable) {
        readOnly.insert(c.StartStopTag);
        readOnlyList.push_back(c.StartStopTag);
      }
    }
  // 4.
  size_t cards = 0;
  for (const eqSection& sec : in.Sections) cards += sec.Cards.size();
  if (cards == 0 && in.KPIs.empty() && in.Trends.empty() && !in.AlarmTable)
    return fail(Err::New("give at least one KPI or one card"));
  // 5.
  auto page = pageID(ctx, r, in.Page);
  if (!page) return fail(page.err());
  // 6.
  std::map<std::string, std::string> screens;
  for (const eqSection& sec : in.Sections)
    for (const eqCard& c : sec.Cards) {
      const std::string name = trimmedSpace(c.OpenScreen);
      // Each distinct screen name is looked up once, and cards that share it use the same entry. A
      // name that cannot be found ends the build.
      if (name.empty() || screens.count(name)) continue;
      auto p = pagePublicID(ctx, r, name);
      if (!p)
        return fail(Err::New(Err::Wrap(p.err(), "open_screen {}", core::Quote(name)).Text() +
                             " (create that screen first)"));
      screens[name] = p->publicID;
    }
  // 7. One fetch per distinct address, four at a time.
  std::map<std::string, pic> pics;
  std::vector<std::string> urls;
  for (const eqSection& sec : in.Sections)
    for (const eqCard& c : sec.Cards) {
      const std::string u = trimmedSpace(c.PictureURL);
      // emplace reports true only for a new address, so a picture used on two cards is fetched
      // once. It also creates the record that the picture task will fill in.
      if (!u.empty() && pics.emplace(u, pic{}).second) urls.push_back(u);
    }
  // A picture that fails does not end the build. Its error text stays in its record, which goes to
  // the layout with the others.
  if (!urls.empty()) fetchPictures(ctx, r, call, emit, urls, pics);
  // 8.
  auto draft = loadDraftNamed(ctx, r, *page);
  if (!draft) return fail(draft.err());
  json::object doc = std::move(draft->doc);
  // 9.
  std::set<std::string> before;
  {
    // The ids are copied out so that the lock is not held during layout and saving. conv.amu
    // guards conv.built here and where it is updated after the save.
    std::lock_guard lk(conv.amu);
    if (conv.built)
      if (auto it = conv.built->find(*page); it != conv.built->end())
        before.insert(it->second.begin(), it->second.end());
  }
  eqLayoutIn li;
  li.in = &in;
  li.theme = &eqThemes(in.Theme);
  size_t removed = 0;
  // Sorts the old components into removed and staying. If this conversation built a and b on the
  // page and the draft also holds c, then removed becomes 2 and only c stays, with its id in
  // taken. Clear removes c as well. A component without an id can only be removed by Clear, as it
  // cannot be matched to an earlier build.
  if (json::value* cs = doc.if_contains("components"); cs && cs->is_array())
    for (json::value& v : cs->as_array()) {
      const std::string id = v.is_object() ? idText(v.as_object()) : std::string();
      if (in.Clear || (!id.empty() && before.count(id))) {
        ++removed;
        continue;
      }
      if (!id.empty()) li.taken.insert(id);
      // The component is moved out of doc, so from here on li.staying holds it and the old array
      // must not be read for its content.
      li.staying.push_back(std::move(v));
    }
  li.screens = std::move(screens);
  li.pics = std::move(pics);
  li.readOnly = std::move(readOnly);
  // This captures snap by reference, so it may be called only while this function is running. An
  // unknown tag gives an empty description.
  li.describe = [&snap](std::string_view path) {
    const catalog::Tag* t = snap ? snap->Resolve(lowerTrim(path)) : nullptr;
    return t ? t->Description : std::string();
  };
  // 10.-11.
  eqLayoutOut lo = layoutEquipment(doc, std::move(li));
  std::vector<std::string> layoutNotes = tidy(doc, lo.built);
  // 12.
  if (Err e = saveDraft(ctx, r, *page, doc, draft->version)) return fail(e);
  touch(*page);
  // 13.
  {
    // Reached only after a successful save. A failed save returns earlier and leaves the older
    // record, so the next build still knows which components in the stored draft are its own.
    std::lock_guard lk(conv.amu);
    // The map is created only when absent, because emplacing over an existing one would discard
    // the records of other pages. The entry for this page is then replaced, not extended.
    if (!conv.built) conv.built.emplace();
    (*conv.built)[*page] = std::vector<std::string>(lo.built.begin(), lo.built.end());
  }
  // 14.
  std::string logged;
  // Logging starts only once the screen is saved, and its outcome is just a line in the answer.
  if (!lo.trendTags.empty()) logged = ensureLogged(ctx, r, lo.trendTags);
  // 15.
  std::string data;
  core::JsonWriter(data).BeginObject().Field("name", draft->name).EndObject();
  emit(ai::Event{
      .Type = "screen", .ID = std::to_string(*page), .Summary = eqBuiltWords(in), .Data = data});
  // 16.
  const eqTheme& th = eqThemes(in.Theme);
  std::string out = fmt::format(
      "Built the screen draft: {} KPI tiles and {} equipment cards, laid out by Kelvanor ({} "
      "theme). It is showing on the left in the designer now.",
      in.KPIs.size(), cards, th.name);
  if (!readOnlyList.empty()) {
    std::string list;
    for (const auto& t : readOnlyList) list += (list.empty() ? "" : ", ") + t;
    out += "\nNo START / STOP button for " + list +
           ": the tag is read-only. If the person wants one, make a writable memory tag with "
           "create_equipment and build again with it.";
  }
  out += checks(ctx, *page);
  // The count covers earlier built components and, with Clear, everything else that was on the
  // draft.
  if (removed > 0)
    out += fmt::format(
        " It removed the {} components that were there before (nothing is duplicated).", removed);
  if (!logged.empty()) out += "\n" + logged;
  for (const std::string& n : lo.notes) out += "\n" + n;
  if (!layoutNotes.empty()) {
    std::string l;
    for (const auto& n : layoutNotes) l += (l.empty() ? "" : "; ") + n;
    out += "\nLayout: " + l;
  }
  out +=
      "\nSTART / STOP buttons toggle their tag after the operator confirms; they work once the "
      "screen is published. Tell the person to open it in the designer, check it and publish.";
  if (!lo.pictures.empty())
    out +=
        " The pictures are below; replace any wrong one by building again with a better "
        "picture_url.";
  return ai::ExecResult{std::move(out), std::move(lo.pictures), false};
}

// Starts one thread per address but lets only kPictureSlots work at a time, and returns when the
// last one has finished. Failures are written to the records, not returned. The addresses must be
// distinct and present in pics, since at throws for a missing key and two tasks on one record
// would race.
void aiToolset::fetchPictures(const core::Context& ctx, const Request& r, const ai::ToolCall& call,
                              const ai::Emit& emit, const std::vector<std::string>& urls,
                              std::map<std::string, pic>& pics) {
  // Each task writes only its own record, which exists before the tasks start.
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, done = 0;
  std::vector<std::thread> tasks;
  tasks.reserve(urls.size());
  for (const std::string& u : urls) {
    {
      std::unique_lock lk(mu);
      // The loop itself waits for a slot before it starts a thread. With six addresses, four start
      // at once and the fifth starts when one of them is done.
      cv.wait(lk, [&] { return running < kPictureSlots; });
      ++running;
    }
    // Pointers into a std::map stay valid as long as their entry is not erased, and the map is not
    // changed while tasks run. rec has to be captured by value, because the loop variable is gone
    // before the thread ends.
    pic* rec = &pics.at(u);
    tasks.emplace_back([&, rec, u] {
      auto got = downloadPicture(ctx, u);
      if (!got) {
        rec->err = got.err().Text();
      } else if (auto stored = storePicture(ctx, r, u, *got); !stored) {
        rec->err = stored.err().Text();
      } else {
        rec->asset = *stored;
        rec->preview = got->preview;
      }
      // The count is copied under the lock so that each task reports its own number. Reading done
      // later could show the same number twice.
      size_t n;
      {
        std::lock_guard lk(mu);
        --running;
        n = ++done;
      }
      cv.notify_all();
      // Sent from the task's thread, outside the lock and after the slot is given back. emit must
      // therefore cope with calls from several threads at once, and "3 of 5" may arrive before "2
      // of 5".
      emit(ai::Event{
          .Type = "tool_progress",
          .ID = call.ID,
          .Summary = fmt::format("Building the screen: pictures {} of {}", n, urls.size())});
    });
  }
  // The threads use this function's locals and the caller's arguments by reference, so they must
  // all end before it returns. Destroying a thread that is still joinable would also terminate the
  // program.
  for (std::thread& t : tasks) t.join();
}

}  // namespace kel::api
