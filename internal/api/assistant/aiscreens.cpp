// The screen tools: finding a screen and reading its draft (also for the builder tools),
// reading and creating screens, and the three edits of a draft. Every read and save
// goes through the page API as the person, against the draft revision.
#include <unicode/uchar.h>

#include <boost/json.hpp>

#include <cctype>
#include <charconv>
#include <set>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/inner.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// The whole text must be one integer that fits int64: "42" and "-3" pass, while "42a", " 42",
// "+42" and an overflowing number give nullopt.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the result of if_contains as it is, so a missing key (null pointer) reads as no number. A
// double loses its fraction, 3.9 giving 3, and a number sent as a string is not accepted.
std::optional<int64_t> integerOf(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return std::nullopt;
}

// A missing key reads as JSON null, so the key still appears in the answer built from it.
json::value fieldOrNull(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v ? *v : json::value(nullptr);
}

// A size from the input: a number above 0, truncated; else the default.
int64_t sizeOr(const json::object& in, std::string_view key, int64_t def) {
  const json::value* v = in.if_contains(key);
  if (!v || !v->is_number()) return def;
  const double d = v->to_number<double>();
  // Written as a negated test so that NaN would also take the default.
  if (!(d > 0)) return def;
  // The cap keeps the double inside the int64 range; a cast from beyond it would be undefined.
  return static_cast<int64_t>(std::min(d, 1e15));
}

// An unknown role ranks 0, below the three known ones. Only the order of the numbers matters,
// since requestWrite compares them with writeRoleLevel.
int roleLevel(std::string_view role) {
  if (role == "user") return 1;
  if (role == "supervisor") return 2;
  if (role == "admin") return 3;
  return 0;
}

// Uses the same scale as roleLevel, so a "user" (1) is refused a tag that needs a "supervisor"
// (2). Any other write role, "user" included, ranks 0, and the comparison then refuses nobody.
int writeRoleLevel(std::string_view role) {
  if (role == "supervisor") return 2;
  if (role == "admin") return 3;
  return 0;
}

// The words for a tag in the approval card: its description, else its name in words.
std::string tagLabel(const catalog::Tag& t) {
  std::string label(core::TrimSpace(t.Description));
  if (!label.empty()) return label;
  label = t.Name;
  std::replace(label.begin(), label.end(), '_', ' ');
  if (label.empty()) return label;
  // The first letter is taken as a whole code point, so a multi-byte one is raised without being
  // split. A tag without description named motor_speed becomes "Motor speed".
  const core::Rune first = core::DecodeRune(label, 0);
  std::string out;
  core::AppendUTF8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first.r))));
  return out + label.substr(static_cast<size_t>(first.len));
}

}  // namespace

// A reference that is a plain integer is taken as the id without asking whether such a screen
// exists; the later draft request finds that out. Anything else is looked up in the page list by
// name or slug, ignoring case, and the first match wins. So a screen whose name is "42" can only
// be reached by its slug or id.
kel::Result<int64_t> aiToolset::pageID(const core::Context& ctx, const Request& r,
                                       std::string_view ref) {
  if (auto id = decimal(ref)) return *id;
  InnerAnswer ans = inner(s->server(), ctx, r, "GET", "/api/v1/admin/pages");
  if (ans.status != 200) return kel::Err::New(apiErr(ans.status, ans.body));
  // Lowered before the prefix test, so "/App/Pump-1" also loses its "/app/" and is searched as
  // "pump-1".
  std::string want = model::ToLower(core::TrimSpace(ref));
  if (want.starts_with("/app/")) want.erase(0, 5);
  auto list = core::ParseJSON(ans.body);
  if (list && list->is_array()) {
    for (const json::value& p : list->as_array()) {
      if (!p.is_object()) continue;
      const json::object& o = p.as_object();
      auto id = integerOf(o.if_contains("id"));
      // An entry without a numeric id could not be opened later, so it is passed over even when
      // its name matches.
      if (!id) continue;
      if (model::EqualFold(textOf(o, "name"), want) || model::EqualFold(textOf(o, "slug"), want))
        return *id;
    }
  }
  return kel::Err::New(fmt::format("no screen {}; use list_screens", core::Quote(want)));
}

// Returns the draft together with the revision it was read at. editScreen hands that revision back
// to saveDraft, so the two belong together and must come from the same answer.
kel::Result<aiDraft> aiToolset::loadDraftNamed(const core::Context& ctx, const Request& r,
                                               int64_t id) {
  InnerAnswer ans =
      inner(s->server(), ctx, r, "GET", fmt::format("/api/v1/admin/pages/{}/draft", id));
  if (ans.status != 200) return kel::Err::New(apiErr(ans.status, ans.body));
  auto v = core::ParseJSON(ans.body);
  const json::object* page = v && v->is_object() ? &v->as_object() : nullptr;
  const json::value* doc = nullptr;
  if (page) {
    doc = page->if_contains("draft");
    // A page whose "draft" is missing, null or not an object is read from its "document" instead.
    if (!doc || !doc->is_object()) doc = page->if_contains("document");
  }
  if (!doc || !doc->is_object()) return kel::Err::New("that screen has no draft");
  aiDraft d;
  // Copied out, because doc points into the parsed answer, which is gone when this function
  // returns.
  d.doc = doc->as_object();
  d.name = textOf(*page, "name");
  if (d.name.empty()) d.name = textOf(d.doc, "name");
  std::string_view tag = ans.header.Get("ETag");
  // The revision travels in the ETag: W/"17" loses the weak mark and then its quotes, leaving 17.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  // A missing or non-numeric tag counts as revision 0.
  d.version = decimal(tag).value_or(0);
  return d;
}

// An empty optional means the name is not a screen tool, so the caller can look elsewhere. A tool
// that was recognised but failed comes back as a Result holding the error, which must not be
// confused with that.
std::optional<kel::Result<std::string>> aiToolset::screenTool(
    const core::Context& ctx, const Request& r, aiConversation& conv, const ai::Emit& emit,
    const ai::ToolCall& call, const json::object& in) {
  const std::string& name = call.Name;
  if (name == "read_screen") {
    auto id = pageID(ctx, r, inTrimmed(in, "page"));
    if (!id) return kel::Result<std::string>(id.err());
    auto d = loadDraftNamed(ctx, r, *id);
    if (!d) return kel::Result<std::string>(d.err());
    if (!d->name.empty())
      emit(ai::Event{
          .Type = "tool_progress", .ID = call.ID, .Summary = "Read screen " + quoteName(d->name)});
    json::array comps;
    if (const json::value* cs = d->doc.if_contains("components"); cs && cs->is_array())
      for (const json::value& c : cs->as_array()) {
        if (!c.is_object()) continue;
        const json::object& o = c.as_object();
        json::object e;
        // Place and size are given for each component, null where the draft has none, so the model
        // can tell a missing value from a key it was not shown.
        for (std::string_view k : {"id", "type", "x", "y", "w", "h"}) e[k] = fieldOrNull(o, k);
        // These props are lifted to the top level of the entry. Unlike the keys above, absent or
        // null ones are left out, and so are empty bindings.
        if (const json::value* p = o.if_contains("props"); p && p->is_object())
          for (std::string_view k : {"text", "label", "unit", "assetId"})
            if (const json::value* x = p->as_object().if_contains(k); x && !x->is_null()) e[k] = *x;
        if (const json::value* b = o.if_contains("bindings");
            b && b->is_object() && !b->as_object().empty())
          e["bindings"] = *b;
        comps.push_back(std::move(e));
      }
    json::object out;
    out["pageId"] = *id;
    out["canvas"] = fieldOrNull(d->doc, "canvas");
    // comps is tested before it is moved from. A screen without components answers null here, not
    // an empty list.
    out["components"] = comps.empty() ? json::value(nullptr) : json::value(std::move(comps));
    return jsonText(out);
  }

  if (name == "create_screen") {
    std::string body;
    core::JsonWriter j(body);
    j.BeginObject().Field("name", inTrimmed(in, "name")).Field("kind", "page");
    j.Field("width", sizeOr(in, "width", 1600)).Field("height", sizeOr(in, "height", 900));
    j.EndObject();
    InnerAnswer ans = inner(s->server(), ctx, r, "POST", "/api/v1/admin/pages", nullptr, body);
    // Creating accepts any status below 300, while the reads above insist on 200.
    if (ans.status >= 300)
      return kel::Result<std::string>(kel::Err::New(apiErr(ans.status, ans.body)));
    auto v = core::ParseJSON(ans.body);
    // A reply that is not an object is treated as an empty one: no screen event is sent, and
    // pageId and name come back as null.
    json::object page = v && v->is_object() ? v->as_object() : json::object();
    if (auto id = integerOf(page.if_contains("id"))) {
      std::string data;
      core::JsonWriter dj(data);
      dj.BeginObject().Field("name", textOf(page, "name")).EndObject();
      emit(ai::Event{
          .Type = "screen", .ID = std::to_string(*id), .Summary = "Created", .Data = data});
    }
    json::object out;
    out["pageId"] = fieldOrNull(page, "id");
    out["name"] = fieldOrNull(page, "name");
    out["address"] = "/app/" + textOf(page, "slug");
    out["note"] = "Created as a draft.";
    return jsonText(out);
  }

  if (name == "add_components" || name == "update_component" || name == "remove_component")
    return editScreen(ctx, r, emit, call, in);
  if (name == "request_write") return requestWrite(ctx, r, conv, emit, call, in);
  return std::nullopt;
}

// The order is the rule here: refusals first, then the live value, the question, and the write
// only after a yes. A new condition that can refuse belongs before ask, or the person would
// approve something that is then turned down.
kel::Result<std::string> aiToolset::requestWrite(const core::Context& ctx, const Request& r,
                                                 aiConversation& conv, const ai::Emit& emit,
                                                 const ai::ToolCall& call, const json::object& in) {
  const AssistantDeps& d = s->deps();
  // 1.-3. Everything that would refuse the write is checked before the person is asked.
  const std::string path = inTrimmed(in, "tag");
  auto cat = d.catalog ? d.catalog() : nullptr;
  // A missing catalog and an unknown tag end in the same refusal. The lookup uses the lowered
  // path, while the message quotes it as it was given.
  const catalog::Tag* tag = cat ? cat->Resolve(model::ToLower(path)) : nullptr;
  if (!tag) return kel::Err::New(fmt::format("no tag {}; use machine.tag", core::Quote(path)));
  if (!tag->Writable)
    return kel::Err::New(fmt::format(
        "{} is not released for writing in Kelvanor (its Write settings); nothing was asked or "
        "written. An administrator can release it on the machine's tag list",
        tag->Path));
  const User& u = currentUser(r);
  if (roleLevel(u.Role) < writeRoleLevel(tag->WriteRole))
    return kel::Err::New(fmt::format("only a {} may change {}; nothing was asked or written",
                                     tag->WriteRole, tag->Path));
  if (!d.assistantWrite)
    return kel::Err::New("not written: control is not available on this server");
  // 4. The value the machine has now.
  std::string current = "null";
  // The card still appears without a live value: current stays "null" when there is no snapshot
  // source, the tag is not in it, or its value cannot be written as JSON.
  if (d.liveSnapshot) {
    live::Filter f;
    f.Machines = {tag->Machine};
    for (const live::Value& v : d.liveSnapshot(f).Values)
      if (v.TagID == tag->ID) {
        // Written to a separate string first, so a conversion that fails half way leaves no broken
        // JSON in current.
        std::string one;
        core::JsonWriter cw(one);
        if (decode::WriteJSON(cw, v.V)) current = one;
        break;
      }
  }
  // 5.-8. The question, with exactly the value that will be written.
  const json::value* value = in.if_contains("value");
  // Serialised once, and this same text goes to the card, the audit entry and the write, so they
  // cannot differ. A call without a value asks for null.
  const std::string valueJSON = value ? core::ToJSON(*value) : "null";
  std::string data;
  core::JsonWriter j(data);
  j.BeginObject().Field("tag", tag->Path).Field("label", tagLabel(*tag));
  // current and value are already JSON text, hence Raw; Field would turn them into quoted strings.
  j.Field("machine", tag->Machine).Key("current").Raw(current).Key("value").Raw(valueJSON);
  j.Field("unit", tag->Unit).EndObject();
  // Three outcomes: an error when no answer was obtained, false for a refusal, true for consent.
  // The error has to be handled first, since *yes has a value only without one.
  auto yes = ask(ctx, conv, emit, inTrimmed(in, "reason"), data, call,
                 "no answer from the person within 5 minutes; nothing was written");
  if (!yes) return yes.err();
  // 9. Declined.
  if (!*yes) {
    // Recorded without the turn's cancellation, so a turn that ends right after the refusal does
    // not lose the entry. A failed audit is only logged; the refusal stands either way.
    if (store::Pool* db = s->db())
      if (kel::Err e = ai::AuditWriteDeclined(core::WithoutCancel(ctx), *db, aiActor(u), tag->ID,
                                              tag->Path, valueJSON, s->clock()))
        s->server().log().Warn("audit ai write", {{"err", e}});
    // A refusal is returned as a normal answer, not as an error, with the instruction not to ask
    // again.
    return std::string("The person declined this write. Do not try again unless they ask.");
  }
  // 10. Through every rule of the write service.
  aiWriteResult res = d.assistantWrite(ctx, tag->ID, valueJSON, writer(r));
  if (!res.ok) return kel::Err::New("not written: " + res.message);
  // Stays "<nil>" when the write service gives no read-back or one that does not parse; the write
  // itself still counts as done.
  std::string back = "<nil>";
  if (!res.readBackJSON.empty())
    if (auto rb = core::ParseJSON(res.readBackJSON)) back = plainValue(*rb);
  std::string out = fmt::format("Written. The machine reads back {}.", back);
  if (!res.message.empty()) out += " " + res.message;
  return out;
}

namespace {

// The text form of a component's id, as ids are compared.
std::string idTextOf(const json::object& c) {
  const json::value* v = c.if_contains("id");
  // A component without an id compares as this text.
  if (!v) return "<nil>";
  return plainValue(*v);
}

bool isNumber(const json::object& c, std::string_view k) {
  const json::value* v = c.if_contains(k);
  return v && v->is_number();
}

// props and style: every given entry written over the component's own, null included.
void mergeInto(json::object& c, std::string_view key, const json::value& given) {
  json::value* own = c.if_contains(key);
  if (!own || !own->is_object()) {
    // Creates the object when the component has none or holds something else there. The pointer is
    // fetched again, because it may be null and inserting a key can move the stored entries.
    c[key] = json::object();
    own = c.if_contains(key);
  }
  if (!given.is_object()) return;
  // A null is stored, not taken as a removal: {"text":"A","unit":"bar"} merged with {"unit":null}
  // gives {"text":"A","unit":null}.
  for (const auto& kv : given.as_object()) own->as_object()[kv.key()] = kv.value();
}

}  // namespace

// The edit is made on a copy of the component list and reaches the server only through saveDraft
// near the end. Every earlier return therefore leaves the stored draft as it was, even when some
// components had already been changed in memory.
kel::Result<std::string> aiToolset::editScreen(const core::Context& ctx, const Request& r,
                                               const ai::Emit& emit, const ai::ToolCall& call,
                                               const json::object& in) {
  // 1. The screen and its draft at the revision read now.
  auto id = pageID(ctx, r, inTrimmed(in, "page"));
  if (!id) return id.err();
  auto d = loadDraftNamed(ctx, r, *id);
  if (!d) return d.err();
  json::object& doc = d->doc;
  json::array comps;
  if (const json::value* cs = doc.if_contains("components"); cs && cs->is_array())
    comps = cs->as_array();
  // 2. The change.
  std::string answer, sentence;
  // The ids touched by this call, which tidy receives beside the document. A removal leaves it
  // empty.
  std::set<std::string> focus;
  const std::string& tool = call.Name;
  if (tool == "add_components") {
    const json::value* list = in.if_contains("components");
    if (!list || !list->is_array() || list->as_array().empty() || list->as_array().size() > 100)
      return kel::Err::New("send 1 to 100 components");
    // Holds the ids on the screen and, as the loop goes on, those just added, so two new
    // components sent with the same id do not end up sharing it.
    std::set<std::string> taken;
    for (const json::value& c : comps)
      if (c.is_object()) taken.insert(idTextOf(c.as_object()));
    const auto nanos = [&] {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(s->clock().Now().time_since_epoch())
              .count();
      // Keeps the number within 0 to 999999 even for a clock before the epoch: a remainder of -1
      // becomes 999999.
      return ((ns % 1000000) + 1000000) % 1000000;
    };
    std::vector<std::string> ids;
    const json::array& given = list->as_array();
    for (size_t i = 0; i < given.size(); ++i) {
      if (!given[i].is_object())
        return kel::Err::New(fmt::format("component {} is not an object", i + 1));
      json::object e = given[i].as_object();
      std::string cid;
      // Only a string counts as a given id. A number is ignored and replaced by a generated id
      // below.
      if (const json::value* v = e.if_contains("id"); v && v->is_string()) cid = v->as_string();
      if (cid.empty() || taken.contains(cid)) {
        // -1 lies outside the range of nanos, so the first round cannot mistake its number for a
        // repeat.
        int64_t n = nanos(), last = -1;
        do {
          // A clock that has not moved gives the next number instead.
          if (n == last) n = (n + 1) % 1000000;
          last = n;
          // The index i keeps ids apart within one call even when the clock gives the same number:
          // ai_5_0, then ai_5_1.
          cid = fmt::format("ai_{}_{}", n, i);
          n = nanos();
        } while (taken.contains(cid));
      }
      taken.insert(cid);
      e["id"] = cid;
      // Each missing or non-numeric field is filled by itself, so a component sent with only x and
      // y keeps them and becomes 200 by 60.
      for (auto [k, def] : {std::pair{"x", 40}, {"y", 40}, {"w", 200}, {"h", 60}})
        if (!isNumber(e, k)) e[k] = def;
      comps.push_back(std::move(e));
      focus.insert(cid);
      ids.push_back(cid);
    }
    answer = "Added ";
    for (size_t i = 0; i < ids.size(); ++i) answer += (i ? ", " : "") + ids[i];
    sentence = addedWords(given);
  } else if (tool == "update_component") {
    const std::string want = inTrimmed(in, "id");
    const json::value* ch = in.if_contains("changes");
    const json::object* changes = ch && ch->is_object() ? &ch->as_object() : nullptr;
    bool found = false;
    for (json::value& c : comps) {
      // There is no break after a match: if several components share the id, all of them are
      // changed.
      if (!c.is_object() || idTextOf(c.as_object()) != want) continue;
      found = true;
      json::object& o = c.as_object();
      // Built before the fields are overwritten, so the label is the one the component had until
      // now.
      sentence = "Changed " + compLabel(o) + changeWords(changes);
      // Without a changes object the component stays as it is, but it counts as found and the
      // draft is still laid out and saved.
      if (!changes) continue;
      for (const auto& kv : *changes) {
        const std::string_view k = kv.key();
        // These are replaced whole, so bindings sent with one entry drop the others, while props
        // and style are merged. Any other key, such as id or type, is ignored without an error.
        if (k == "x" || k == "y" || k == "z" || k == "w" || k == "h" || k == "name" ||
            k == "bindings" || k == "dynamics")
          o[k] = kv.value();
        else if (k == "props" || k == "style")
          mergeInto(o, k, kv.value());
      }
    }
    if (!found)
      return kel::Err::New(fmt::format("no component {} on that screen", core::Quote(want)));
    answer = "Changed " + want;
    focus.insert(want);
  } else {
    const std::string want = inTrimmed(in, "id");
    json::array kept;
    bool found = false;
    for (json::value& c : comps) {
      if (c.is_object() && idTextOf(c.as_object()) == want) {
        found = true;
        sentence = "Removed " + compLabel(c.as_object());
        continue;
      }
      // Moving empties the entries of comps, which is harmless because comps is either replaced by
      // kept or dropped with the error return.
      kept.push_back(std::move(c));
    }
    if (!found)
      return kel::Err::New(fmt::format("no component {} on that screen", core::Quote(want)));
    comps = std::move(kept);
    answer = "Removed " + want;
  }
  // 3.-5. Laid out and saved against the revision read in step 1.
  doc["components"] = std::move(comps);
  // Runs after the changed list is back in doc and before the save, as it works on the whole
  // document. What it reports is added to the answer.
  std::vector<std::string> notes = tidy(doc, focus);
  if (!notes.empty()) {
    answer += ". Layout: ";
    for (size_t i = 0; i < notes.size(); ++i) answer += (i ? "; " : "") + notes[i];
  }
  // A failed save returns here, before any event is sent, so the person is not shown a change that
  // was not stored.
  if (kel::Err e = saveDraft(ctx, r, *id, doc, d->version)) return e;
  // 6.-7. Shown to the person, then the check.
  if (!sentence.empty())
    emit(ai::Event{.Type = "tool_progress", .ID = call.ID, .Summary = sentence});
  std::string data;
  core::JsonWriter j(data);
  j.BeginObject().Field("name", d->name).EndObject();
  emit(ai::Event{.Type = "screen", .ID = std::to_string(*id), .Summary = sentence, .Data = data});
  return answer + ". Saved as a draft; it is showing on the left in the designer now." +
         checks(ctx, *id);
}

}  // namespace kel::api
