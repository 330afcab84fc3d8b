/*
 * Tests authorisation, template binding and the choice of the new value without a poller or
 * device. A Rig builds a small catalog, a fake access view and fake live values and hands them to
 * a real Service, whose inner steps are then called through ServiceTestPeer. The refusal table
 * takes a new Rig for each case, because a case's setup changes the Rig's state. The value test
 * authorises first and passes the result on to NewValue, as NewValue needs the tag and control
 * found there. The service keeps pointers into its Rig, so the Rig must outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::writesvc {
namespace {

using detail::ServiceTestPeer;
using namespace testing;

// The 0 to 100 limits matter to the increment test below, which expects its result to be held at
// 100.
model::Tag writableTag(int64_t id, std::string name, int64_t addr, std::string type = "FLOAT32") {
  model::Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Address = addr;
  t.DataType = decode::DataType(type);
  t.Writable = true;
  t.WriteMin = 0;
  t.WriteMax = 100;
  return t;
}

model::Machine machine(int64_t id, std::string name, bool enabled,
                       std::vector<model::Group> groups) {
  model::Machine m;
  m.ID = id;
  m.Name = std::move(name);
  m.Protocol = "modbus_tcp";
  m.Enabled = enabled;
  m.ScanMs = 1000;
  m.Groups = std::move(groups);
  return m;
}

model::Group group(std::string type, std::vector<model::Tag> tags) {
  model::Group g;
  g.RegisterType = model::RegisterType(type);
  g.End = 99;
  g.Tags = std::move(tags);
  return g;
}

// Page "p1" and action "a" are the ones req() sends, so a control is found by its component name
// alone. Leaving the tag at 0 and giving a template makes a template control.
AllowedWrite allowed(std::string comp, std::string op, int64_t tag, std::string tpl = {}) {
  AllowedWrite a;
  a.PageID = "p1";
  a.ComponentID = comp;
  a.ActionID = "a";
  a.Op = std::move(op);
  a.TagID = tag;
  a.TagTemplate = std::move(tpl);
  return a;
}

// svc is declared last and so destroyed first, while the fakes it points to are still there. The
// Active callback captures this, which ties the service to this very object.
struct Rig {
  FakeDraftAccess access;
  FixedCatalog cat;
  FakeLive live;
  std::atomic<bool> active{true};
  std::unique_ptr<Service> svc;

  explicit Rig(bool withRemote = true) {
    model::Tag target = writableTag(12, "target", 2);
    target.WriteRole = "supervisor";
    // The helper marks this tag writable, but it is placed in an input register group. The "not
    // writable" case below expects the catalog's tag to come out as not writable all the same.
    model::Tag ro = writableTag(13, "temp", 0);
    model::Machine line = machine(1, "Press1", true,
                                  {group("holding_register", {writableTag(11, "speed", 0), target}),
                                   group("input_register", {ro})});
    line.LineID = 3;
    line.LineSlug = "line-a";
    cat.snap =
        SnapshotOf({line, machine(2, "Press2", false,
                                  {group("holding_register", {writableTag(21, "speed", 0)})})});
    live.SetOnline(1, true);
    live.SetOnline(2, true);  // a disabled machine the cache still shows online
    // The page grants level 2 and the viewer role is capped at 1, so the viewer cases fail on the
    // role while the same page works for a user.
    access.levels["p1"] = 2;
    access.roleCap["viewer"] = 1;
    access.Allow(allowed("c1", "value", 11));
    // A second control on tag 11 with another op, so that a mismatch of op can be tried while the
    // tag is right.
    access.Allow(allowed("tg", "toggle", 11));
    access.Allow(allowed("sup", "value", 12));
    access.Allow(allowed("ro", "value", 13));
    access.Allow(allowed("off", "value", 21));
    AllowedWrite tpl = allowed("tpl", "value", 0, "$m.speed");
    // Lower case on purpose: the machine is called Press1, and the list must match it with case
    // ignored.
    tpl.Constraints.AllowedMachines = AllowedMachines{{"press1"}, "", false};
    access.Allow(tpl);
    AllowedWrite all = allowed("all", "value", 0, "$m.speed");
    all.Constraints.AllowedMachines = AllowedMachines{{}, "", true};
    access.Allow(all);
    AllowedWrite byLine = allowed("line", "value", 0, "$m.speed");
    // No machine names, only a line in the other case than the slug "line-a", so a match can come
    // through the line alone.
    byLine.Constraints.AllowedMachines = AllowedMachines{{}, "LINE-A", false};
    access.Allow(byLine);
    access.Allow(allowed("bare", "value", 0, "$m.speed"));  // no allowed machines
    // There is an issue for this component but no allowed control, which is the state in which an
    // administrator's preview is told what to fix.
    access.issues["p1/broken"] = "Choose a tag.";

    Deps d;
    d.Config.Enabled = true;
    d.Access = &access;
    d.Catalog = &cat;
    d.Live = &live;
    d.Active = [this] { return active.load(); };
    // Left out on request, so a test can see what a remote user gets when the service has no gate
    // to ask.
    if (withRemote)
      d.Remote = [](const core::Context&, const User& u) -> kel::Err {
        if (u.Role != "admin" && u.Role != "supervisor")
          return detail::Refuse(detail::Msg::RemoteSupervisors);
        return {};
      };
    svc = New(std::move(d));
  }
};

// The admin flag follows from the role text, so "admin" sets both. An id of 0 stands for nobody
// signed in.
User person(std::string role, int64_t id = 5) {
  return User{id, "u" + std::to_string(id), role == "admin", role, false, false};
}

// The value 10 lies inside the tags' 0 to 100, so a refusal in the table is not about the value.
Request req(std::string comp, int64_t tag, std::string op = "value") {
  Request r;
  r.RID = "r1";
  r.PageID = "p1";
  r.ComponentID = std::move(comp);
  r.ActionID = "a";
  r.TagID = tag;
  r.Op = std::move(op);
  r.Value = Any(10.0);
  return r;
}

TEST(Authorise, RefusalsInTheirOrder) {
  // An empty message means the request must be allowed and must resolve to the given tag. A
  // message with an empty code means a dependency's own error must come back with its text
  // unchanged.
  struct Case {
    std::string name;
    User user;
    Request r;
    std::function<void(Rig&)> setup;
    std::string code, message;  // empty: allowed
    int64_t tag = 0;
  };
  auto noop = [](Rig&) {};
  auto remote = [](std::string role) {
    User u = person(role);
    u.Remote = true;
    return u;
  };
  auto preview = [](Request r) {
    r.Preview = true;
    return r;
  };
  auto params = [](Request r, std::string m) {
    r.Params["m"] = std::move(m);
    return r;
  };
  const std::string view = "You can view this page but not operate its controls.";
  const std::string notAllowed = "This control is not allowed to write that tag.";
  // The first case breaks two rules at once, no user and writes off, to show that sign-in is
  // reported first. The viewer's preview shows that Preview alone does not skip the page level,
  // and Press2 is disabled although the live view has it online.
  std::vector<Case> cases = {
      {"nobody, even with writes off", person("user", 0), req("c1", 11),
       [](Rig& r) { r.svc->SetEnabled(false); }, "UNAUTHENTICATED", "Please sign in."},
      {"writes off", person("admin"), req("c1", 11), [](Rig& r) { r.svc->SetEnabled(false); },
       "WRITES_DISABLED", "Control is disabled by the administrator."},
      {"standby", person("admin"), req("c1", 11), [](Rig& r) { r.active = false; },
       "WRITES_DISABLED",
       "This server is the Standby of a redundant pair. Use the Active server to operate "
       "machines."},
      {"remote gate", remote("user"), req("c1", 11), noop, "FORBIDDEN",
       "From outside the plant only supervisors and administrators may control machines."},
      {"remote supervisor passes the gate", remote("supervisor"), req("c1", 11), noop, "", "", 11},
      {"viewer", person("viewer"), req("c1", 11), noop, "FORBIDDEN", view},
      {"viewer previewing", person("viewer"), preview(req("c1", 11)), noop, "FORBIDDEN", view},
      {"no level on the page", person("user"), req("c1", 11),
       [](Rig& r) { r.access.levels.clear(); }, "FORBIDDEN", view},
      {"access view fails", person("user"), req("c1", 11),
       [](Rig& r) { r.access.fail = kel::Err::New("draft unreadable"); }, "", "draft unreadable"},
      {"another op", person("user"), req("tg", 11, "set"), noop, "WRITE_NOT_ALLOWED", notAllowed},
      {"no such control", person("user"), req("nope", 11), noop, "WRITE_NOT_ALLOWED", notAllowed},
      {"draft issue", person("admin"), preview(req("broken", 11)), noop, "WRITE_NOT_ALLOWED",
       "This control cannot write until the page is fixed: Choose a tag."},
      {"another tag", person("user"), req("c1", 12), noop, "WRITE_NOT_ALLOWED", notAllowed},
      {"template resolves", person("user"), params(req("tpl", 11), "Press1"), noop, "", "", 11},
      {"template through a line", person("user"), params(req("line", 11), "press1"), noop, "", "",
       11},
      {"template never through all", person("user"), params(req("all", 11), "Press1"), noop,
       "WRITE_NOT_ALLOWED", notAllowed},
      {"template without allowed machines", person("user"), params(req("bare", 11), "Press1"), noop,
       "WRITE_NOT_ALLOWED", notAllowed},
      {"template of a machine not listed", person("user"), params(req("tpl", 21), "Press2"), noop,
       "WRITE_NOT_ALLOWED", notAllowed},
      {"template without its parameter", person("user"), req("tpl", 11), noop, "WRITE_NOT_ALLOWED",
       notAllowed},
      {"not writable", person("admin"), req("ro", 13), noop, "TAG_NOT_WRITABLE",
       "This tag is not writable."},
      {"write role", person("user"), req("sup", 12), noop, "FORBIDDEN",
       "Only a supervisor may change Press1.target."},
      {"write role met by a supervisor", person("supervisor"), req("sup", 12), noop, "", "", 12},
      {"write role met by an administrator", person("admin"), req("sup", 12), noop, "", "", 12},
      {"disabled machine shown online", person("user"), req("off", 21), noop, "MACHINE_OFFLINE",
       "Machine Press2 is offline."},
      {"offline machine", person("user"), req("c1", 11), [](Rig& r) { r.live.SetOnline(1, false); },
       "MACHINE_OFFLINE", "Machine Press1 is offline."},
      {"allowed", person("user"), req("c1", 11), noop, "", "", 11},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    // The op argument is taken from the request, so the two agree, and the "another op" case fails
    // on the control's stored op ("set" against "toggle").
    kel::Result<detail::authorisation> a =
        ServiceTestPeer::Authorise(*rig.svc, core::Context(), c.r.Op, c.user, c.r);
    if (c.message.empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.err().Text();
      EXPECT_EQ(a->tag->ID, c.tag) << c.name;
      continue;
    }
    ASSERT_FALSE(a) << c.name;
    // Refusals are compared as the operator would read them, by code and finished sentence, so
    // filled-in parts such as "Press1.target" are checked too.
    auto [code, message] = detail::codeMessage(a.err());
    if (c.code.empty()) {
      EXPECT_EQ(a.err().Text(), c.message) << c.name << ": the dependency's error unchanged";
    } else {
      EXPECT_EQ(code, c.code) << c.name;
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
}

// The user is an administrator on purpose: with no gate configured, a remote request is refused
// whatever the role.
TEST(Authorise, RelayUserWithoutAGateIsRefused) {
  Rig rig(false);
  User u = person("admin");
  u.Remote = true;
  kel::Result<detail::authorisation> a =
      ServiceTestPeer::Authorise(*rig.svc, core::Context(), "value", u, req("c1", 11));
  ASSERT_FALSE(a);
  EXPECT_EQ(detail::codeMessage(a.err()).second,
            "Controlling machines from outside the plant is off. You can view; a plant "
            "administrator can allow control (Users \u2192 Remote access).");
}

TEST(Authorise, ConfirmationIsTheStricter) {
  EXPECT_EQ(detail::stricter("confirm", "confirm_with_password"), "confirm_with_password");
  EXPECT_EQ(detail::stricter("confirm_with_reason", "confirm"), "confirm_with_reason");
  EXPECT_EQ(detail::stricter("", "none"), "none");
  EXPECT_EQ(detail::stricter("", ""), "none");
  // An unknown word ranks the same as "none", and on that tie the control's word is kept as it is.
  EXPECT_EQ(detail::stricter("odd", "none"), "odd") << "a tie goes to the control";
}

TEST(Authorise, TemplateShapes) {
  Rig rig;
  std::map<std::string, std::string> params{{"m", "Press1"}};
  // In turn: no dot, nothing after the dot, no dollar sign, nothing at all, and a parameter the
  // page did not pass. The machine list would allow Press1, so the template alone causes each
  // refusal.
  for (const char* bad : {"$m", "$m.", "m.speed", "", "$x.speed"}) {
    AllowedWrite aw = allowed("t", "value", 0, bad);
    aw.Constraints.AllowedMachines = AllowedMachines{{"Press1"}, "", false};
    EXPECT_FALSE(detail::resolveTemplate(*rig.cat.snap, params, aw)) << bad;
  }
  // Template and machine list are both in upper case, yet the path found has the catalog's own
  // spelling.
  AllowedWrite ok = allowed("t", "value", 0, "$m.SPEED");
  ok.Constraints.AllowedMachines = AllowedMachines{{"PRESS1"}, "", false};
  kel::Result<const catalog::Tag*> t = detail::resolveTemplate(*rig.cat.snap, params, ok);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Path, "Press1.speed");
}

TEST(NewValue, ByTheControlsOp) {
  Rig rig;
  User u = person("user");
  // Stores the control, then runs both steps; an error may come from either one, so the callers
  // compare the message.
  auto value = [&](AllowedWrite aw, Request r) -> kel::Result<Any> {
    rig.access.Allow(aw);
    kel::Result<detail::authorisation> a =
        ServiceTestPeer::Authorise(*rig.svc, core::Context(), aw.Op, u, r);
    if (!a) return a.err();
    return ServiceTestPeer::NewValue(*rig.svc, *a, r);
  };
  AllowedWrite toggle = allowed("t", "toggle", 11);
  toggle.Constraints.Values = {Any(1.0), Any(2.0), Any(3.0)};
  // From the list 1, 2, 3: a current 3 is the last and wraps to 1, a 7 is not in the list and
  // starts at 1, and a 2 moves on to 3.
  for (auto [now, want] : std::vector<std::pair<double, double>>{{3, 1}, {7, 1}, {2, 3}}) {
    rig.live.Set(11, decode::Value(now));
    kel::Result<Any> v = value(toggle, req("t", 11, "toggle"));
    ASSERT_TRUE(v) << v.err().Text();
    EXPECT_EQ(*v, Any(want)) << now;
  }
  AllowedWrite inc = allowed("i", "increment", 11);
  inc.Constraints.Step = 5;
  // 98 plus the step of 5 would be 103, above the tag's maximum of 100.
  rig.live.Set(11, decode::Value(98.0));
  EXPECT_EQ(*value(inc, req("i", 11, "increment")), Any(100.0)) << "held at the maximum";
  // The number is still there but marked stale, and an increment must not build on a value that
  // may have changed since.
  rig.live.Set(11, decode::Value(98.0), "stale");
  kel::Result<Any> stale = value(inc, req("i", 11, "increment"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(detail::codeMessage(stale.err()).second,
            "The current value of Press1.speed is not known.");
  AllowedWrite set = allowed("s", "set", 11);
  // The control stores an integer 7; the tag is a FLOAT32, so the new value is expected as the
  // float 7.0.
  set.Constraints.Value = Any(int64_t{7});
  EXPECT_EQ(*value(set, req("s", 11, "set")), Any(7.0));
  AllowedWrite choice = allowed("v", "value", 11);
  choice.Constraints.Values = {Any(1.0), Any(2.0)};
  Request r = req("v", 11);
  // 3 is inside the tag's limits but not among the control's values, so the refusal comes from the
  // control's list.
  r.Value = Any(3.0);
  kel::Result<Any> off = value(choice, r);
  ASSERT_FALSE(off);
  EXPECT_EQ(detail::codeMessage(off.err()).second, "This control cannot write that value.");
}

}  // namespace
}  // namespace kel::writesvc
