// The assistant's plant and screen tools through the dispatcher, against the run's
// PostgreSQL and the router with signed-in people: the machine, page, alarm and history
// routes are doubles behind the real groups, the live cache, catalog and write service
// fakes; events are recorded, approvals answered through the approve route.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <regex>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// The administrator with id 1, as the tools see the person they run for.
User toolAdmin(std::string username = {}) {
  User u;
  u.ID = 1;
  u.Username = std::move(username);
  u.Role = "admin";
  return u;
}

// One row behind the page routes. Those routes read and change it in place, so a test can check a
// save through pages_ after the tool has returned.
struct fakePage {
  int64_t id = 0;
  std::string name, slug;
  // Empty means the page was never published; listPages then sends a null publishedVersion, which
  // list_screens reports as "published":false.
  std::optional<int64_t> published;
  json::object draft;
  // The draft's revision, sent as the ETag by getPage and compared with If-Match by putDraft. Each
  // accepted save raises it by one.
  int64_t rev = 1;
};

// The outcome of one tool call: the result handed back, and the events in the order they were
// emitted.
struct ran {
  ai::ExecResult res;
  std::vector<ai::Event> events;
  // Looks at the last event alone, so it also fails when anything is emitted after tool_done, and
  // when there were no events.
  bool done(bool ok) const {
    return !events.empty() && events.back().Type == "tool_done" && events.back().OK == ok;
  }
  // Gives null when no event has that type. The pointer reaches into this object's events, so it
  // must not be used after the ran it came from has been assigned again.
  const ai::Event* first(std::string_view type) const {
    for (const auto& e : events)
      if (e.Type == type) return &e;
    return nullptr;
  }
};

class FakeTags final : public TagAccess {
 public:
  std::shared_ptr<const TagSet> AllowedTags(const WritePrincipal& u) override {
    // A null set means no limit, which is why an administrator sees the tags of both machines. An
    // empty set is different: it lets nothing through.
    if (u.Admin) return nullptr;
    return std::make_shared<const TagSet>(allowed);
  }
  TagSet allowed;
};

// Answers each search with the same photos whatever the query is. The recorded queries and the
// fetch count let a test prove that a call stopped before it reached the source.
class FakePictures final : public PictureSource {
 public:
  std::vector<aiImage> searchImages(const core::Context&, const std::string& q, int) override {
    queries.push_back(q);
    return photos;
  }
  kel::Result<aiPicture> fetchPicture(const core::Context&, const aiImage& img) override {
    // Counted before the failure case, so a fetch that fails is counted too.
    ++fetches;
    // The source name of the picture picks the failure; a picture from elsewhere downloads without
    // trouble.
    if (img.source == "Down site")
      return kel::Err::New(
          "the picture site (Down site) did not answer in time. Try again, or pick another "
          "picture");
    // The content opens with the PNG signature, and the file name is built from the picture id, so
    // p1 becomes p1.png.
    return aiPicture{"\x89PNG\r\n\x1a\nbytes", img.id + ".png"};
  }
  std::vector<aiImage> photos;
  std::vector<std::string> queries;
  int fetches = 0;
};

// Fixture for calling one tool at a time without a model. run() stores the call in next and
// requests the thumb route, whose handler runs it as the signed-in person and leaves the outcome
// in last. The fields below feed the fakes and are read at call time, so a test may change them
// between two calls.
class PlantTools : public testing::AccountSite {
 protected:
  std::unique_ptr<Assistant> area;
  std::mutex mu;
  std::vector<std::string> seen;  // targets that reached the route doubles
  std::vector<fakePage> pages_;
  std::string machinesBody = "[]";
  std::string alarmsBody = "[]";
  std::string historyBody = R"({"points":[]})";
  bool otherSave = false;  // someone else saves the draft just before each save
  live::Snapshot live;
  bool withLive = true;
  std::shared_ptr<const catalog::Snapshot> cat;
  FakeTags tags;
  std::vector<aiSymbolRow> symbolRows;
  // A page id without an entry makes validatePage answer NOT_FOUND, while an entry with an empty
  // list means the page has no problems. A test that expects clean checks must therefore create
  // the entry first.
  std::map<int64_t, std::vector<aiPageIssue>> issues;
  std::vector<std::pair<int64_t, std::string>> writes;  // tag id, value JSON
  // In order: whether the write was done, a message for the person, and the value read back as
  // JSON text.
  aiWriteResult writeAnswer{true, "", "42"};
  std::shared_ptr<FakePictures> pictures = std::make_shared<FakePictures>();
  std::vector<std::string> uploads;
  // The call the tool route runs next, and what it gave.
  ai::ToolCall next;
  // Kept from one call to the next so that they share a conversation; add_image depends on this to
  // find what search_images showed. Clearing it makes the next call use another conversation.
  std::string convID;
  // Fulfilled by the emit callback when an approval card appears. A promise can be set once and
  // gives out one future, so it must be replaced before a test brings up a second card.
  std::promise<void> asked;
  ran last;

  RouteHooks makeHooks() override {
    AssistantDeps d;
    d.db = &pool();
    d.keyBox = secretbox::Box::New("test-server-secret", kPurposeAIKey);
    // The tools are called directly, so no model is needed; a turn that did ask for one would get
    // this error.
    d.relay = [](const core::Context&, std::string, const std::function<bool(std::string_view)>&) {
      return kel::Err::New("no model in these tests");
    };
    d.validatePage = [this](const core::Context&,
                            int64_t id) -> kel::Result<std::vector<aiPageIssue>> {
      std::lock_guard lk(mu);
      auto it = issues.find(id);
      if (it == issues.end()) return kel::Err::New("NOT_FOUND: Not found");
      return it->second;
    };
    d.liveSnapshot = [this](const live::Filter& f) {
      // A filter without machines returns the whole snapshot. Otherwise the first name is compared
      // exactly, with no trimming or case folding, so " press " matches nothing.
      if (f.Machines.empty()) return live;
      live::Snapshot out;
      for (const auto& m : live.Machines)
        if (m.Machine == f.Machines[0]) out.Machines.push_back(m);
      for (const auto& v : live.Values)
        if (v.Machine == f.Machines[0]) out.Values.push_back(v);
      return out;
    };
    // Reads the field on each call instead of copying it here, so a snapshot assigned after the
    // assistant is built is still seen.
    d.catalog = [this] { return cat; };
    d.tags = &tags;
    d.listSymbols = [this](const core::Context&) -> kel::Result<std::vector<aiSymbolRow>> {
      return symbolRows;
    };
    d.assistantWrite = [this](const core::Context&, int64_t tag, const std::string& value,
                              const WritePrincipal&) {
      // Recorded before the answer is given, so a write that writeAnswer turns down is in the list
      // as well.
      writes.emplace_back(tag, value);
      return writeAnswer;
    };
    d.uploadAsset = [this](const core::Context&, int64_t, const std::string&, const std::string&,
                           const std::string& filename, std::string_view) -> kel::Result<aiAsset> {
      // Ids follow the number of uploads: the first one gets id 1 and the public id "as1", which
      // the audit check in the picture test relies on.
      uploads.push_back(filename);
      return aiAsset{static_cast<int64_t>(uploads.size()), fmt::format("as{}", uploads.size()),
                     filename};
    };
    d.pictures = pictures;
    // Must run before the move on the next line, since changes made to d afterwards would not
    // reach the assistant.
    editAssistantDeps(d);
    area = std::make_unique<Assistant>(*srv, std::move(d));
    area->Register(routes);
    pageRoutes();
    // The tool route: runs `next` through the dispatcher as the signed-in person.
    routes.Handle("aiThumb", [this](Response& w, Request& r) {
      // The person comes from the request's sign-in, so a test chooses the role by choosing the
      // browser.
      const User& u = currentUser(r);
      auto [conv, id] = area->aiConvs().get(convID, u.ID);
      convID = id;
      // The toolset is made afresh for each call from the person's current status; this is what
      // makes a tool unavailable to one role and offered to another.
      auto t = aiTools(*area, r.ctx, area->aiStatusFor(r.ctx, u));
      ran out;
      // Keeps the event list intact should a tool emit from more than one thread.
      std::mutex emu;
      ai::Emit emit = [&](const ai::Event& e) {
        std::lock_guard lk(emu);
        out.events.push_back(e);
        // Wakes the test thread that is waiting to answer. The tool itself stays blocked inside
        // run until the answer comes or the time is up.
        if (e.Type == "approval") asked.set_value();
      };
      // For request_write this does not return until the card is settled, so last is still the
      // previous outcome while a card is open.
      out.res = t->run(r.ctx, r, *conv, emit, next);
      last = std::move(out);
      // The outcome travels through last and not through the response, so an empty 204 is enough
      // even when the tool reported an error.
      w.WriteHeader(204);
    });
    return AccountSite::makeHooks();
  }
  // Lets a derived fixture replace or remove dependencies before the assistant is built.
  virtual void editAssistantDeps(AssistantDeps&) {}

  // Each double notes the address in seen before it answers, so a test can check both which route
  // a tool chose and that no other was asked.
  void pageRoutes() {
    auto answer = [](Response& w, int status, const std::string& body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    };
    routes.Handle("listMachines", [this, answer](Response& w, Request& r) {
      seen.push_back(r.target);
      answer(w, 200, machinesBody);
    });
    routes.Handle("appAlarms", [this, answer](Response& w, Request& r) {
      seen.push_back(r.target);
      answer(w, 200, alarmsBody);
    });
    routes.Handle("alarmHistory", [this, answer](Response& w, Request& r) {
      seen.push_back(r.target);
      answer(w, 200, alarmsBody);
    });
    // Both routes give the same body; the recorded address is what tells the administrator's route
    // from the one for other people.
    for (const char* h : {"appTagHistory", "tagHistory"})
      routes.Handle(h, [this, answer](Response& w, Request& r) {
        seen.push_back(r.target);
        answer(w, 200, historyBody);
      });
    routes.Handle("listPages", [this, answer](Response& w, Request& r) {
      seen.push_back(r.target);
      json::array a;
      for (const auto& p : pages_) {
        json::object o{{"id", p.id}, {"name", p.name}, {"slug", p.slug}, {"kind", "page"}};
        // Null and a number are both sent explicitly, so the key is present for drafts too.
        o["publishedVersion"] = p.published ? json::value(*p.published) : json::value(nullptr);
        a.push_back(std::move(o));
      }
      answer(w, 200, core::ToJSON(a));
    });
    routes.Handle("getPage", [this, answer](Response& w, Request& r) {
      seen.push_back(r.target);
      for (const auto& p : pages_)
        if (std::to_string(p.id) == r.Param("id")) {
          // The tag is sent in its weak form, W/"1", but putDraft compares with the plain "1". The
          // tool has to drop the W/ before it sends If-Match, or each save would be refused.
          w.Header().Set("ETag", fmt::format("W/\"{}\"", p.rev));
          json::object o{{"id", p.id}, {"name", p.name}, {"draft", p.draft}};
          return answer(w, 200, core::ToJSON(o));
        }
      answer(w, 404, R"({"error":{"code":"NOT_FOUND","message":"Not found"}})");
    });
    routes.Handle("putDraft", [this, answer](Response& w, Request& r) {
      // Noted before the revision is compared, so refused saves appear in seen as well.
      seen.push_back(r.method + " " + r.target + " " + std::string(r.header.Get("If-Match")));
      for (auto& p : pages_)
        if (std::to_string(p.id) == r.Param("id")) {
          // Raises the revision between the tool's read and its save. If the tool read 3, the
          // stored value becomes 4, If-Match "3" no longer fits, and the answer is 409. The raised
          // number stays, as it would after a real save by another person.
          if (otherSave) ++p.rev;
          if (r.header.Get("If-Match") != fmt::format("\"{}\"", p.rev))
            return answer(
                w, 409,
                R"({"error":{"code":"VERSION_CONFLICT","message":"Someone else saved this draft."}})");
          // The body replaces the whole draft, so the tool must send back the parts it did not
          // change too.
          p.draft = core::ParseJSON(r.body)->as_object();
          ++p.rev;
          return answer(w, 200, fmt::format(R"({{"draftRev":{}}})", p.rev));
        }
      answer(w, 404, R"({"error":{"code":"NOT_FOUND","message":"Not found"}})");
    });
    routes.Handle("createPage", [this, answer](Response& w, Request& r) {
      seen.push_back(r.method + " " + r.target + " " + r.body);
      auto b = core::ParseJSON(r.body)->as_object();
      fakePage p;
      // Counted from the number of pages, not from the highest id: with pages 5 and 6 present the
      // new one gets id 3 and the slug new-3.
      p.id = static_cast<int64_t>(pages_.size()) + 1;
      p.name = std::string(b["name"].as_string());
      p.slug = "new-" + std::to_string(p.id);
      pages_.push_back(p);
      answer(w, 201, core::ToJSON(json::object{{"id", p.id}, {"name", p.name}, {"slug", p.slug}}));
    });
  }

  void SetUp() override {
    AccountSite::SetUp();
    catalog::Machine m;
    m.ID = 1;
    m.Name = "Press";
    m.Enabled = true;
    // The writable flag also picks the register type: a holding register for a writable tag, an
    // input register for one that can only be read.
    auto tag = [](int64_t id, std::string name, bool writable, std::string role, std::string desc) {
      catalog::Tag t;
      t.ID = id;
      t.MachineID = 1;
      t.Name = std::move(name);
      t.RegisterType = model::RegisterType(writable ? "holding_register" : "input_register");
      t.Spec.DataType = decode::DataType("INT16");
      t.Writable = writable;
      t.WriteRole = std::move(role);
      t.Description = std::move(desc);
      t.Unit = "bar";
      return t;
    };
    // The four tags cover the write cases: Speed has no role limit, set_point needs an
    // administrator, level is not writable, and oil_temp is writable but is given no live value by
    // the tests.
    cat = catalog::Snapshot::Build(
        {m}, {tag(10, "Speed", true, "", ""), tag(11, "set_point", true, "admin", ""),
              tag(12, "level", false, "", "Tank level"), tag(13, "oil_temp", true, "", "")});
  }

  // Runs one call as b; the result and the events.
  ran run(testing::Browser& b, std::string name, std::string input) {
    // The call id is fixed, and the approval requests have to name the same "t_1" to find the
    // waiting card.
    next = ai::ToolCall{"t_1", std::move(name), std::move(input)};
    // The request returns once the tool has finished, so last is complete on return. A tool that
    // waits for approval blocks here, and a test must then call run from a second thread.
    Response w = call(b, "GET", "/ai/thumb/c/x");
    EXPECT_EQ(w.Status(), 204) << w.Body();
    return last;
  }
  // Turns on the assistant's settings through the real admin route, with a separate administrator
  // so the test's own browsers are untouched. A failed ASSERT here ends this helper, not the test
  // that called it.
  void allowAll() {
    testing::Browser admin = signedIn("setup_admin", "admin");
    Response w = call(admin, "PUT", "/admin/ai",
                      R"({"roles":["admin","supervisor","user"],"allowBuild":true,)"
                      R"("allowWrites":true,"imageSearch":true})");
    ASSERT_EQ(w.Status(), 200) << w.Body();
  }
};

// A numeric reading of good quality. The unit is left unset, so a test that wants one fills in U
// itself.
live::Value value(int64_t tag, std::string machine, std::string name, double v) {
  live::Value x;
  x.TagID = tag;
  x.Machine = std::move(machine);
  x.Tag = std::move(name);
  x.V = decode::Value(v);
  x.Q = "good";
  return x;
}

live::Status state(int64_t id, std::string machine, std::string status) {
  live::Status s;
  s.MachineID = id;
  s.Machine = std::move(machine);
  s.Status = std::move(status);
  return s;
}

TEST_F(PlantTools, MachinesAndLiveValuesFollowThePersonsRights) {
  allowAll();
  testing::Browser admin = signedIn("root", "admin");
  testing::Browser boss = signedIn("boss", "supervisor");
  testing::Browser op = signedIn("operator1", "user");
  live.Machines = {state(1, "Press", "online"), state(2, "Oven", "offline")};
  // Tag ids run from 100 to 1099 in step with the names t0 to t999; the first 500 belong to Press
  // and the rest to Oven. Id 700 is therefore t600 on Oven.
  for (int i = 0; i < 1000; ++i)
    live.Values.push_back(value(100 + i, i < 500 ? "Press" : "Oven", fmt::format("t{}", i), i));
  live.Values[0].U = "bar";

  ran r = run(admin, "list_machines", "");
  // Empty input counts as a call without arguments, and an empty machine list comes out as null,
  // not as [].
  EXPECT_EQ(r.res.Text, "null");
  machinesBody =
      R"([{"name":"Press","protocol":"modbus_tcp","ip":"10.0.0.5","port":502,"enabled":true,)"
      R"("simulated":false,"description":"Main press"},{"name":"Spare","protocol":"s7","ip":"",)"
      R"("port":102,"enabled":false,"simulated":true,"description":""}])";
  r = run(admin, "list_machines", "{}");
  EXPECT_FALSE(r.res.IsError);
  // Address joins ip and port, demo is the route's simulated flag, and status is looked up in the
  // live snapshot by machine name. Spare has no ip and no live state, so it shows ":102" and an
  // empty status.
  EXPECT_EQ(r.res.Text,
            R"([{"address":"10.0.0.5:502","demo":false,"description":"Main press",)"
            R"("enabled":true,"name":"Press","protocol":"modbus_tcp","status":"online"},)"
            R"({"address":":102","demo":true,"description":"","enabled":false,"name":"Spare",)"
            R"("protocol":"s7","status":""}])");
  r = run(boss, "list_machines", "{}");
  EXPECT_TRUE(r.res.IsError);
  EXPECT_EQ(r.res.Text, "Only an administrator can do this.");
  // A refused call still closes with tool_done, marked as failed.
  EXPECT_TRUE(r.done(false));

  // The first 400 values in snapshot order, and every machine, for an administrator.
  r = run(admin, "read_live_values", "{}");
  auto o = core::ParseJSON(r.res.Text)->as_object();
  // 1000 values are available, so this shows the cap and not the size of the data.
  ASSERT_EQ(o["values"].as_array().size(), 400u);
  EXPECT_EQ(core::ToJSON(o["values"].as_array()[0]),
            R"({"quality":"good","tag":"Press.t0","unit":"bar","value":0})");
  EXPECT_EQ(o["values"].as_array()[399].as_object()["tag"].as_string(), "Press.t399");
  // The 400 values listed are all from Press, yet Oven is here: the machines are not derived from
  // the capped values.
  EXPECT_EQ(o["machines"].as_array().size(), 2u);
  EXPECT_EQ(o["machines"].as_array()[0].as_object().begin()->key(), "machineId");
  // An operator granted one screen: only its values and its machine.
  tags.allowed = {700, 701};
  r = run(op, "read_live_values", "{}");
  o = core::ParseJSON(r.res.Text)->as_object();
  ASSERT_EQ(o["values"].as_array().size(), 2u);
  // Tags 700 and 701 are t600 and t601, both on Oven, so Press drops out of the machine list as
  // well.
  EXPECT_EQ(o["values"].as_array()[0].as_object()["tag"].as_string(), "Oven.t600");
  ASSERT_EQ(o["machines"].as_array().size(), 1u);
  EXPECT_EQ(o["machines"].as_array()[0].as_object()["machine"].as_string(), "Oven");
  r = run(op, "read_live_values", R"({"machine":"Press"})");
  // The granted tags and the machine filter are both applied: the operator may see nothing on
  // Press, so even its status is held back.
  EXPECT_EQ(r.res.Text, R"({"machines":[],"values":[]})");
  // Exact names only.
  r = run(admin, "read_live_values", R"({"machine":" press "})");
  EXPECT_EQ(r.res.Text, R"({"machines":[],"values":[]})");
}

TEST_F(PlantTools, HistoryAlarmsAndSymbols) {
  testing::Browser admin = signedIn("root", "admin");
  testing::Browser boss = signedIn("boss", "supervisor");
  std::string pts;
  // Thirteen points, t0 to t12. The tool gives seven of them, the number left when every second
  // point is kept starting from the first.
  for (int i = 0; i < 13; ++i) pts += (i ? "," : "") + fmt::format(R"(["t{}",{}])", i, i);
  historyBody = R"({"tagId":10,"points":[)" + pts + "]}";
  // Tag names are trimmed and matched without regard to case, unlike the machine filter of
  // read_live_values.
  ran r = run(boss, "tag_history", R"({"tag":" press.SPEED "})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  auto o = core::ParseJSON(r.res.Text)->as_object();
  EXPECT_EQ(o["samples"].as_array().size(), 7u);
  // Without minutes the tool looks back 60. The time comes from the fixture's clock, so the
  // address can be compared exactly.
  const std::string hourAgo = core::FormatTime(clock.Now() - std::chrono::minutes(60));
  std::string esc = hourAgo;
  // Colons are percent-encoded in the query. The replacement holds no colon itself, so the loop
  // comes to an end.
  for (size_t p; (p = esc.find(':')) != std::string::npos;) esc.replace(p, 1, "%3A");
  EXPECT_EQ(seen.back(), "/api/v1/app/tags/10/history?from=" + esc);
  r = run(admin, "tag_history", R"({"tag":"Press.Speed","minutes":0.5})");
  EXPECT_TRUE(seen.back().starts_with("/api/v1/admin/tags/10/history?from=")) << seen.back();
  std::string now = core::FormatTime(clock.Now());
  for (size_t p; (p = now.find(':')) != std::string::npos;) now.replace(p, 1, "%3A");
  // Half a minute is cut to 0 whole minutes, so the from time equals the present time.
  EXPECT_TRUE(seen.back().ends_with(now)) << seen.back();
  r = run(admin, "tag_history", R"({"tag":" Press.nothing "})");
  // The name is trimmed in the message but keeps the case in which it was typed.
  EXPECT_EQ(r.res.Text, R"(no tag "Press.nothing"; use machine.tag)");

  alarmsBody = std::string(30000, 'a');
  r = run(boss, "list_alarms", R"({"history":"true"})");
  // The text "true" does not count as the boolean true, so the tool asks for the current alarms
  // and not for the history.
  EXPECT_EQ(seen.back(), "/api/v1/app/alarms");
  EXPECT_EQ(r.res.Text, alarmsBody);
  // 30,000 characters passed through whole above; one more brings the cut, which keeps the first
  // 30,000 and adds the mark.
  alarmsBody += "b";
  r = run(boss, "list_alarms", R"({"history":true,"hours":2.9})");
  EXPECT_TRUE(seen.back().starts_with("/api/v1/app/alarms/history?limit=200&from=")) << seen.back();
  EXPECT_EQ(r.res.Text, std::string(30000, 'a') + "…(cut)");

  // sy3 has no version, so no search below returns it, though its name and category would match.
  symbolRows = {{"sy1", "Valve", "Valves", 1},
                {"sy2", "Pump", "Rotating", 3},
                {"sy3", "Pump draft", "Rotating", std::nullopt},
                {"sy4", "Motor <M>", "Rotating", 2}};
  r = run(admin, "find_symbols", R"({"query":"pumps"})");
  // The plural "pumps" finds "Pump". The preview address is put together from the symbol id and
  // its version.
  EXPECT_EQ(r.res.Text,
            R"([{"symbolId":"sy2","symbolVersion":3,"name":"Pump","category":"Rotating",)"
            R"("preview":"/api/v1/app/symbols/sy2/3"}])");
  r = run(admin, "find_symbols", R"({"query":"rotating motor"})");
  auto a = core::ParseJSON(r.res.Text)->as_array();
  // Matching one of the words is enough, and more matches rank higher: sy4 fits both "rotating"
  // and "motor" and so comes before sy2, although sy2 is listed first.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].as_object()["symbolId"].as_string(), "sy4");
  // Checked on the raw text, because parsing would turn the escapes back into angle brackets.
  EXPECT_NE(r.res.Text.find("Motor \\u003cM\\u003e"), std::string::npos);
  r = run(admin, "find_symbols", "{}");
  // A missing query returns the symbols that have a version, three of the four rows.
  EXPECT_EQ(core::ParseJSON(r.res.Text)->as_array().size(), 3u);

  // Input that is no object; a tool the turn does not offer.
  r = run(admin, "find_symbols", "[1]");
  // [1] is valid JSON but still gets this message, since a tool's arguments must be an object.
  EXPECT_EQ(r.res.Text, "the tool input is not valid JSON");
  EXPECT_TRUE(r.res.IsError);
}

TEST_F(PlantTools, FindingReadingAndCreatingScreens) {
  testing::Browser admin = signedIn("root", "admin");
  // v1 carries properties that read_screen keeps and others it leaves out, while t1 lacks position
  // and size and has empty bindings.
  pages_.push_back({5, "Boiler House", "boiler-house", 2,
                    core::ParseJSON(R"({"canvas":{"w":1600,"h":900},"components":[)"
                                    R"({"id":"v1","type":"display.value","x":10,"y":20,"w":100,)"
                                    R"("props":{"unit":"bar","text":null,"color":"red"},)"
                                    R"("bindings":{"value":{"kind":"tag","tag":"Press.Speed"}}},)"
                                    R"({"id":"t1","type":"basic.text","bindings":{}}]})")
                        ->as_object()});
  pages_.push_back({6, "Empty", "empty", std::nullopt, json::object{}});

  ran r = run(admin, "list_screens", "");
  EXPECT_EQ(r.res.Text,
            R"([{"address":"/app/boiler-house","id":5,"kind":"page","name":"Boiler House",)"
            R"("published":true},{"address":"/app/empty","id":6,"kind":"page","name":"Empty",)"
            R"("published":false}])");

  struct {
    std::string ref, want;
  } refs[] = {{"/APP/BOILER-HOUSE", "5"},
              {"  boiler house ", "5"},
              {"EMPTY", "6"},
              {"/app/", R"(no screen ""; use list_screens)"},
              {"/app/Nowhere", R"(no screen "nowhere"; use list_screens)"}};
  for (const auto& c : refs) {
    r = run(admin, "read_screen", json::serialize(json::object{{"page", c.ref}}));
    // An expected text of one character is a page id; anything longer is the full error message.
    if (c.want.size() == 1) {
      ASSERT_FALSE(r.res.IsError) << c.ref << r.res.Text;
      EXPECT_EQ(core::ParseJSON(r.res.Text)->as_object()["pageId"].as_int64(), std::stoi(c.want));
    } else {
      EXPECT_EQ(r.res.Text, c.want) << c.ref;
    }
  }
  // A decimal is taken as it is, without the list.
  seen.clear();
  r = run(admin, "read_screen", R"({"page":"5"})");
  // A single request proves that the page list was not fetched to resolve the reference.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "/api/v1/admin/pages/5/draft");
  // Of the props, unit is passed on while the null text and the colour are not. Empty bindings are
  // left out, but a missing position or size is given as null, so the model can tell that it is
  // not set.
  EXPECT_EQ(r.res.Text,
            R"({"canvas":{"h":900,"w":1600},"components":[{"bindings":{"value":{"kind":"tag",)"
            R"("tag":"Press.Speed"}},"h":null,"id":"v1","type":"display.value","unit":"bar",)"
            R"("w":100,"x":10,"y":20},{"h":null,"id":"t1","type":"basic.text","w":null,)"
            R"("x":null,"y":null}],"pageId":5})");
  const ai::Event* p = r.first("tool_progress");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Summary, "Read screen “Boiler House”");
  r = run(admin, "read_screen", R"({"page":"6"})");
  EXPECT_EQ(r.res.Text, R"({"canvas":null,"components":null,"pageId":6})");
  r = run(admin, "read_screen", R"({"page":"77"})");
  // The tool passes on the message from the route's error body, without the code or the status.
  EXPECT_EQ(r.res.Text, "Not found");

  r = run(admin, "create_screen", R"({"name":" Pumps "})");
  // The name is trimmed, and a screen without a given size gets 1600 by 900.
  EXPECT_EQ(seen.back(),
            R"(POST /api/v1/admin/pages {"name":"Pumps","kind":"page","width":1600,"height":900})");
  EXPECT_EQ(r.res.Text,
            R"({"address":"/app/new-3","name":"Pumps","note":"Created as a draft.","pageId":3})");
  const ai::Event* sc = r.first("screen");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->ID, "3");
  EXPECT_EQ(sc->Summary, "Created");
  EXPECT_EQ(sc->Data, R"({"name":"Pumps"})");
  r = run(admin, "create_screen", R"({"name":"Wide","width":1280.9,"height":-4})");
  // A fraction is cut off, 1280.9 to 1280, and a negative size is replaced by the default, here
  // 900.
  EXPECT_NE(seen.back().find(R"("width":1280,"height":900)"), std::string::npos) << seen.back();

  // A supervisor has no building tools at all.
  testing::Browser boss = signedIn("boss", "supervisor");
  r = run(boss, "create_screen", R"({"name":"x"})");
  EXPECT_EQ(r.res.Text, "the tool create_screen is not available");
}

TEST_F(PlantTools, EditingADraft) {
  testing::Browser admin = signedIn("root", "admin");
  // The draft is complete enough to pass the page rules, because the tools check the whole
  // document before they save. The box "old" covers x 40 to 240 and y 40 to 104, which the layout
  // case below depends on.
  pages_.push_back(
      {7, "Tank farm", "tank-farm", std::nullopt,
       core::ParseJSON(R"({"schemaVersion":1,"id":"pg_tankfarm01","name":"Tank farm",)"
                       R"("slug":"tank-farm","kind":"page","parameters":[],"popups":[],)"
                       R"("canvas":{"width":1600,"height":900,"grid":8,"scaleMode":"fit"},)"
                       R"("components":[{"id":"old","type":"basic.rect","x":40,"y":40,"w":200,)"
                       R"("h":64,"props":{"fill":"#fff","label":"Old box"}}]})")
           ->as_object()});
  issues[7] = {};
  // Reads the stored draft afresh on each call, so it shows what was really saved and in which
  // order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& c : pages_[0].draft["components"].as_array())
      out.emplace_back(c.as_object().at("id").as_string());
    return out;
  };
  const std::string saved =
      ". Saved as a draft; it is showing on the left in the designer now.\nChecks: no problems.";

  // Two new components with the same free id: the second gets a made one.
  ran r = run(admin, "add_components",
              R"({"page":"tank farm","components":[)"
              R"({"id":"pump","type":"display.value","x":400,"y":400,"w":136,"h":40},)"
              R"({"id":"pump","type":"display.gauge","x":800,"y":400,"w":200,"h":200}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  auto got = ids();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "pump");
  // The middle part of a made id is not predictable, so the pattern is checked and the actual id
  // is used in the expected sentence.
  EXPECT_TRUE(std::regex_match(got[2], std::regex("ai_[0-9]{1,6}_1"))) << got[2];
  EXPECT_EQ(r.res.Text, "Added pump, " + got[2] + saved);
  // The page starts at revision 1, and the weak tag from the read has been turned into the plain
  // form for the save.
  EXPECT_EQ(seen.back(), "PUT /api/v1/admin/pages/7/draft \"1\"");
  EXPECT_EQ(r.first("tool_progress")->Summary, "Added 2 components (value, gauge)");
  const ai::Event* sc = r.first("screen");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->ID, "7");
  EXPECT_EQ(sc->Data, R"({"name":"Tank farm"})");
  EXPECT_TRUE(r.done(true));

  // Over an existing one: moved down, and said so.
  r = run(admin, "add_components",
          R"({"page":"7","components":[{"type":"basic.text","x":"10","y":56}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  const std::string made = ids().back();
  // The box at y=56 would overlap "old", whose lower edge is at 40 + 64 = 104. It is placed 8
  // below that edge, at 112, which is one step of the page's grid.
  EXPECT_NE(r.res.Text.find(". Layout: " + made +
                            " moved down to y=112 so it does not cover other components."),
            std::string::npos)
      << r.res.Text;
  EXPECT_NE(r.res.Text.find(" so it does not cover other components"), std::string::npos);
  // The x was sent as the text "10", which is not taken as a number; the default of 40 is used
  // instead.
  EXPECT_EQ(pages_[0].draft["components"].as_array().back().as_object().at("x").as_int64(), 40);

  // Refused before anything is saved.
  const int64_t rev = pages_[0].rev;
  // Builds 101 components, one more than is allowed; the closing brackets are added in the table
  // below.
  std::string many = R"({"page":"7","components":[)";
  for (int i = 0; i < 101; ++i) many += (i ? "," : "") + std::string(R"({"type":"basic.text"})");
  // The cases also fix the details of the messages: components are counted from 1, a numeric id is
  // treated as an empty one, and an unknown screen is reported before the empty component list is.
  struct {
    std::string tool, input, want;
  } refused[] = {
      {"add_components", many + "]}", "send 1 to 100 components"},
      {"add_components", R"({"page":"7","components":[]})", "send 1 to 100 components"},
      {"add_components", R"({"page":"7","components":{"type":"basic.text"}})",
       "send 1 to 100 components"},
      {"add_components", R"({"page":"7","components":[{"type":"basic.text"},5]})",
       "component 2 is not an object"},
      {"update_component", R"({"page":"7","id":7,"changes":{"x":1}})",
       R"(no component "" on that screen)"},
      {"remove_component", R"({"page":"7","id":" nope "})",
       R"(no component "nope" on that screen)"},
      {"add_components", R"({"page":"nowhere","components":[]})",
       R"(no screen "nowhere"; use list_screens)"},
  };
  for (const auto& c : refused) {
    r = run(admin, c.tool, c.input);
    EXPECT_EQ(r.res.Text, c.want) << c.input.substr(0, 80);
    EXPECT_TRUE(r.res.IsError);
  }
  r = run(admin, "update_component",
          R"({"page":"7","id":"old","changes":{"bindings":"Press.Speed"}})");
  // Bindings given as text fail the check of the whole draft, and the message points at the first
  // component, which is "old". No save is sent, so the revision stays as it was.
  EXPECT_TRUE(r.res.Text.starts_with(
      "the draft was not saved because it breaks the page rules:\n- /components/0"))
      << r.res.Text;
  EXPECT_EQ(r.first("screen"), nullptr);
  otherSave = true;
  r = run(admin, "remove_component", R"({"page":"7","id":"old"})");
  // After two saves the tool reads revision 3; otherSave makes it 4 just before the comparison,
  // and the route's own message reaches the result.
  EXPECT_EQ(r.res.Text, "the draft was not saved: Someone else saved this draft.");
  EXPECT_EQ(r.first("screen"), nullptr);
  // Progress is announced after a successful save, so a refused one must not tell the person that
  // something changed.
  EXPECT_EQ(r.first("tool_progress"), nullptr);
  otherSave = false;
  EXPECT_EQ(pages_[0].rev, rev + 1);  // only the other person's save
  // The first box and the three added ones; the refused removal has taken nothing away.
  EXPECT_EQ(ids().size(), 4u);

  // A change merges props; the sentence names the component as it was.
  for (int i = 0; i < 10; ++i) issues[7].push_back({"warning", "", fmt::format("w{}", i)});
  r = run(admin, "update_component",
          R"({"page":"7","id":" old ","changes":{"props":{"fill":"#000"},"name":"Main","foo":1}})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  EXPECT_TRUE(r.res.Text.starts_with(
      "Changed old. Saved as a draft; it is showing on the left in the designer now.\nChecks: "
      "10 warning(s)"))
      << r.res.Text;
  // Of ten warnings, w0 to w7 are written out and the other two are given as a number.
  EXPECT_TRUE(r.res.Text.ends_with("w7; and 2 more")) << r.res.Text;
  // The box had no name yet, so its label is used. The change to fill is told as a colour, and the
  // unknown key foo is not mentioned.
  EXPECT_EQ(r.first("tool_progress")->Summary, "Changed box “Old box”: colour, name");
  // Refers into the stored draft, so it must not be used after the next save, which replaces the
  // draft.
  const json::object& old = pages_[0].draft["components"].as_array()[0].as_object();
  // Only the given prop is replaced: fill is new, while the label that was not sent is still
  // there.
  EXPECT_EQ(core::ToJSON(old.at("props")), R"({"fill":"#000","label":"Old box"})");
  EXPECT_EQ(old.at("name").as_string(), "Main");
  EXPECT_FALSE(old.contains("foo"));

  // Empties the list but keeps the entry; without the entry, the checks would report that the page
  // was not found.
  issues[7].clear();
  r = run(admin, "remove_component", R"({"page":"7","id":"old"})");
  EXPECT_EQ(r.res.Text, "Removed old" + saved);
  // The name set by the previous change now comes before the label.
  EXPECT_EQ(r.first("screen")->Summary, "Removed box “Main”");
  EXPECT_EQ(ids().size(), 3u);
}

TEST_F(PlantTools, ChecksAfterAChange) {
  testing::Browser admin = signedIn("root", "admin");
  // Builds the toolset directly, without the route, because checks is called here as a plain
  // method and no conversation is needed.
  auto t = [&] {
    auto st = area->aiStatusFor(ctx, toolAdmin("root"));
    return aiTools(*area, ctx, st);
  }();
  // Page 9 has no entry in issues yet. The failed check is told as text, and the caller gets no
  // separate error.
  EXPECT_EQ(t->checks(ctx, 9),
            "\nChecks: could not run (NOT_FOUND: Not found); open the screen to check it.");
  issues[9] = {};
  EXPECT_EQ(t->checks(ctx, 9), "\nChecks: no problems.");
  for (int i = 0; i < 10; ++i) issues[9].push_back({"warning", "", fmt::format("w{}", i)});
  issues[9].push_back({"error", "pump_speed", "no tag"});
  // Errors come first although this one was added last, and a message is preceded by the component
  // id when there is one.
  EXPECT_EQ(t->checks(ctx, 9),
            "\nChecks: 1 error(s) block publishing; fix them now (change or remove those "
            "components), do not leave them for the person: pump_speed: no tag"
            "\nChecks: 10 warning(s); fix them all now, the screen must end with 0 warnings: "
            "w0; w1; w2; w3; w4; w5; w6; w7; and 2 more");
  // Three checks of the same page leave a single id, since touched is a set.
  EXPECT_EQ(t->touched, std::set<int64_t>{9});
}

TEST_F(PlantTools, RequestedWrites) {
  allowAll();
  testing::Browser boss = signedIn("boss", "supervisor");
  testing::Browser op = signedIn("operator1", "user");
  live.Machines = {state(1, "Press", "online")};
  live.Values = {value(10, "Press", "Speed", 12.5)};

  // Refused before anything is asked.
  struct {
    // Messages use the catalog's spelling, so press.level is answered as Press.level. The last
    // input has no reason either, but it is the unknown tag that gets reported.
    std::string input, want;
  } refused[] = {
      {R"({"tag":"Press.set_point","value":1,"reason":"r"})",
       "only a admin may change Press.set_point; nothing was asked or written"},
      {R"({"tag":"press.level","value":1,"reason":"r"})",
       "Press.level is not released for writing in Kelvanor (its Write settings); nothing was "
       "asked or written. An administrator can release it on the machine's tag list"},
      {R"({"tag":"Press.none","value":1})", R"(no tag "Press.none"; use machine.tag)"},
  };
  for (const auto& c : refused) {
    ran r = run(boss, "request_write", c.input);
    EXPECT_EQ(r.res.Text, c.want);
    EXPECT_TRUE(r.res.IsError);
    // No card may appear here: the tool would wait for an answer that this thread, busy with the
    // request, could not give.
    EXPECT_EQ(r.first("approval"), nullptr);
  }
  EXPECT_TRUE(writes.empty());

  // Approved: exactly the value in the card is written.
  auto answer = [&](testing::Browser& b, bool yes) {
    // A copy, so that the waiting tool request and the approval below do not use one browser
    // object from two threads.
    testing::Browser tb = b;
    auto turn = std::async(std::launch::async, [&] {
      return run(tb, "request_write", R"({"tag":"PRESS.speed","value":42,"reason":" Raise it "})");
    });
    // Answering before the card exists would find nothing to approve. The limit is in real time
    // and keeps a broken test from hanging forever.
    EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // convID can be read here because the route sets it before it runs the tool, and the card has
    // already been seen.
    Response w = call(b, "POST", "/ai/approve",
                      R"({"conversationId":")" + convID + R"(","id":"t_1","approve":)" +
                          (yes ? "true" : "false") + "}");
    EXPECT_EQ(w.Status(), 200) << w.Body();
    // A fresh promise for the next card; the old one has been set and its future taken.
    asked = {};
    return turn.get();
  };
  ran r = answer(boss, true);
  const ai::Event* card = r.first("approval");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->Summary, "Raise it");
  // The current value comes from the live snapshot, the tag has the catalog's spelling, and the
  // value is the one that assistantWrite must receive later.
  EXPECT_EQ(card->Data, R"({"tag":"Press.Speed","label":"Speed","machine":"Press","current":12.5,)"
                        R"("value":42,"unit":"bar"})");
  EXPECT_EQ(r.res.Text, "Written. The machine reads back 42.");
  EXPECT_TRUE(r.done(true));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], std::make_pair(int64_t{10}, std::string("42")));

  writeAnswer = {true, "The machine did not confirm the new value.", "\"41\""};
  r = answer(op, true);
  // The value read back is JSON text, so the string "41" is shown without its quotes. A message
  // that comes with a successful write is added after it.
  EXPECT_EQ(r.res.Text,
            "Written. The machine reads back 41. The machine did not confirm the new value.");
  writeAnswer = {false, "Writes are switched off.", ""};
  r = answer(op, true);
  EXPECT_EQ(r.res.Text, "not written: Writes are switched off.");
  // Approval alone does not count as success; the refusal of the write service makes the result an
  // error.
  EXPECT_TRUE(r.res.IsError);

  // Declined: nothing written, audited, and shown as not done.
  writes.clear();
  // The list had to be emptied first, because the approved calls above each left an entry,
  // including the one the write service refused.
  r = answer(boss, false);
  EXPECT_EQ(r.res.Text, "The person declined this write. Do not try again unless they ask.");
  EXPECT_FALSE(r.res.IsError);
  // Declining is a proper answer and not an error for the model, yet the closing event shows the
  // step as not done.
  EXPECT_TRUE(r.done(false));
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(
      scalar<std::string>("SELECT details->'after'->>'tag' FROM audit_log WHERE action = "
                          "'ai_write_declined' AND entity = 'tag_value' AND entity_id = '10'"),
      "Press.Speed");

  // Unanswered: given up after 5 minutes of the clock; a later answer finds nothing.
  testing::Browser tb = boss;
  auto turn = std::async(std::launch::async, [&] {
    return run(tb, "request_write", R"({"tag":"Press.oil_temp","value":true,"reason":"x"})");
  });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The tool must already be sleeping on the clock before it is advanced. If the clock jumped
  // first, the five minutes would start from the later time and turn.get() would not return.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(300));
  r = turn.get();
  EXPECT_EQ(r.res.Text, "no answer from the person within 5 minutes; nothing was written");
  // The label is made from the tag name, oil_temp to "Oil temp". The tag has no live value, so the
  // card shows null as the current one.
  EXPECT_NE(r.first("approval")->Data.find(R"("label":"Oil temp")"), std::string::npos);
  EXPECT_NE(r.first("approval")->Data.find(R"("current":null)"), std::string::npos);
  Response w = call(boss, "POST", "/ai/approve",
                    R"({"conversationId":")" + convID + R"(","id":"t_1","approve":true})");
  // The waiting request was dropped when the time ran out, so a late approval cannot cause a write
  // any more.
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("That request is no longer waiting."), std::string::npos);
  EXPECT_TRUE(writes.empty());
}

TEST_F(PlantTools, PictureSearchAndSaving) {
  testing::Browser admin = signedIn("root", "admin");
  aiImage a{.id = "p1",
            .title = "Pump <A>",
            .thumb = "https://t/1",
            .page = "https://site/1",
            .source = "Site",
            .licence = "CC0",
            .credit = "Ann",
            .url = "https://full/1"};
  // Differs from the first photo in id, title and source; the source is the one for which
  // fetchPicture fails.
  aiImage b = a;
  b.id = "p2";
  b.title = "Pump B";
  b.source = "Down site";
  pictures->photos = {a, b};
  ran r = run(admin, "search_images", R"({"query":"   "})");
  EXPECT_EQ(r.res.Text, "say what to look for");
  // The blank query was refused before the picture source was asked.
  EXPECT_TRUE(pictures->queries.empty());
  r = run(admin, "search_images", R"({"query":" pump "})");
  // The photos are listed as text and the symbols follow as JSON, here an empty list. Titles are
  // left unescaped in this text, unlike in the event data below.
  EXPECT_EQ(r.res.Text,
            "Shown to the person in the panel: 2 photos and 0 symbols. Ask them to pick one, then "
            "use add_image (photo id) or a symbol component.\n"
            "photo p1: Pump <A> (Site, CC0)\nphoto p2: Pump B (Down site, CC0)\n[]");
  const ai::Event* ev = r.first("images");
  ASSERT_NE(ev, nullptr);
  // The address of the full-size file is kept out of what the panel receives; the thumbnail and
  // the page address are sent.
  EXPECT_EQ(ev->Data.find("https://full/1"), std::string::npos);
  auto data = core::ParseJSON(ev->Data)->as_object();
  EXPECT_EQ(data["query"].as_string(), "pump");
  EXPECT_EQ(
      core::ToJSON(data["photos"].as_array()[0]),
      R"({"id":"p1","title":"Pump \u003cA\u003e","thumb":"https://t/1","page":"https://site/1",)"
      R"("source":"Site","licence":"CC0","credit":"Ann"})");

  r = run(admin, "add_image", R"({"id":"p1"})");
  EXPECT_EQ(r.res.Text, R"({"assetId":"as1","credit":"Ann","filename":"p1.png","licence":"CC0"})");
  r = run(admin, "add_image", R"({"id":" p1 "})");
  // The second call for the same picture gives the asset saved before, without a filename. The
  // counts below show that nothing was downloaded or uploaded again.
  EXPECT_EQ(r.res.Text, R"({"assetId":"as1","credit":"Ann","licence":"CC0"})");
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_EQ(pictures->fetches, 1);
  // The audit entry holds the address of the picture's page, not that of the image file.
  EXPECT_EQ(scalar<std::string>("SELECT details->'after'->>'url' FROM audit_log WHERE action = "
                                "'ai_image' AND entity = 'asset' AND entity_id = '1'"),
            "https://site/1");
  r = run(admin, "add_image", R"({"id":"p2"})");
  EXPECT_EQ(r.res.Text,
            "the picture site (Down site) did not answer in time. Try again, or pick another "
            "picture");
  // Another conversation does not know the pictures found in this one, so an id that worked before
  // is now refused.
  convID.clear();
  r = run(admin, "add_image", R"({"id":"p1"})");
  EXPECT_EQ(r.res.Text, R"(no picture "p1" in this conversation; use search_images first)");
}

// Without a picture source the picture tools are not offered.
class NoPictures : public PlantTools {
 protected:
  // Runs while the dependencies are being put together, so the assistant is built without a
  // picture source or a live snapshot function.
  void editAssistantDeps(AssistantDeps& d) override {
    d.pictures = nullptr;
    d.liveSnapshot = nullptr;
  }
};

TEST_F(NoPictures, ToolsNotOfferedAndNoLiveValues) {
  testing::Browser admin = signedIn("root", "admin");
  ran r = run(admin, "search_images", R"({"query":"pump"})");
  EXPECT_EQ(r.res.Text, "the tool search_images is not available");
  auto t = aiTools(*area, ctx, area->aiStatusFor(ctx, toolAdmin()));
  // The tool is left out of the definitions offered to the model, and is not merely refused when
  // it is called.
  for (const auto& d : t->defs) EXPECT_NE(d.Name, "add_image");
  r = run(admin, "read_live_values", "{}");
  // Missing live values are a normal answer and not an error, so the model can simply tell the
  // person.
  EXPECT_EQ(r.res.Text, "No live values (the machine reader is not running).");
  EXPECT_FALSE(r.res.IsError);
}

}  // namespace
}  // namespace kel::api
