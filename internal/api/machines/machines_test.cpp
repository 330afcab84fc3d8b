// The machine routes over HTTP on 127.0.0.1 against PostgreSQL: secrets across a
// change of target, list filters, create refusals and warnings, whole-body updates,
// replacing groups and tags with the store's refusals, delete, enable and retry.
#include <gtest/gtest.h>

#include "internal/api/machines/machines_testing.hpp"
#include "internal/model/json.hpp"
#include "internal/store/audit.hpp"

namespace kel::api {
namespace {

using testing::MachineSite;

// The ID is left at the model's default; the tests that need one read it back with stored() once
// the machine is written.
model::Tag tag(std::string name, int64_t address) {
  model::Tag t;
  t.Name = std::move(name);
  t.Address = address;
  t.DataType = "INT";
  return t;
}

// A Modbus machine with one holding group 0-9 and tags c (0), a (8) and b (9).
model::Machine press(std::string name, int64_t port = 5020) {
  // a (8) and b (9) sit at the end of the group on purpose: shrinking it to 0-7 puts exactly these
  // two outside, while c at 0 stays.
  model::Machine m;
  m.Name = std::move(name);
  m.IP = "127.0.0.1";
  m.Port = port;
  model::Group g;
  g.Name = "regs";
  g.RegisterType = model::kHoldingRegister;
  g.Start = 0;
  g.End = 9;
  g.Tags = {tag("c", 0), tag("a", 8), tag("b", 9)};
  m.Groups = {g};
  return m;
}

// Gives the fixture the suite name the tests below run under, with its defaults: simulator on, no
// poller.
class Machines : public MachineSite {};

// A stored password may not follow a machine to another target, or a changed address could receive
// it. Each case changes what its protocol counts as the target: the IP, the route path, the net
// ID, or the security policy for OPC UA.
TEST_F(Machines, AnotherTargetAsksForTheStoredSecretAgain) {
  struct Case {
    std::string protocol;
    std::map<std::string, std::string> settings;
    // Alters the body in one respect only, so the refusal can be put down to that field.
    std::function<void(model::Machine&)> change;
  } cases[] = {
      {"modbus_tcp", {}, [](model::Machine& m) { m.IP = "10.1.1.1"; }},
      {"logix", {{"path", "1,0"}}, [](model::Machine& m) { m.Settings["path"] = "1,4"; }},
      {"ads",
       {{"amsNetId", "5.1.2.3.1.1"}, {"amsPort", "851"}},
       [](model::Machine& m) { m.Settings["amsNetId"] = "5.9.9.9.1.1"; }},
      {"opcua",
       {{"endpoint", "opc.tcp://10.0.0.2:4840"}, {"securityPolicy", "Basic256Sha256"}},
       [](model::Machine& m) { m.Settings["securityPolicy"] = "None"; }},
  };
  // Numbers the names dev_1 to dev_4, because machine names must be unique.
  int n = 0;
  // Keeps the id of the OPC UA machine, which the second half goes on saving to.
  int64_t ua = 0;
  for (const Case& c : cases) {
    model::Machine m;
    m.Name = "dev_" + std::to_string(++n);
    m.Protocol = c.protocol;
    m.IP = "10.0.0.2";
    m.Settings = c.settings;
    m.Settings["password"] = "s3cret";
    int64_t id = storeMachine(m);
    if (c.protocol == "opcua") ua = id;
    // The body starts from the stored machine, so it differs from it only by the missing password
    // and the changed target.
    model::Machine body = stored(id);
    body.Settings.erase("password");
    c.change(body);
    // Taken after the store write, so a refused save that still left an audit entry would show.
    const int64_t before = audits("machine");
    Response w = send("PUT", "/admin/machines/" + std::to_string(id), model::ToJSON(body));
    EXPECT_EQ(w.Status(), 422) << c.protocol << ": " << w.Body();
    EXPECT_EQ(code(w), "VALIDATION_FAILED") << c.protocol;
    EXPECT_EQ(field(w), "settings.password") << c.protocol;
    EXPECT_EQ(message(w), "Enter it again: the machine's address changed") << c.protocol;
    // m.Settings still holds the password and the old target, so this one comparison covers both.
    EXPECT_EQ(stored(id).Settings, m.Settings) << c.protocol << ": nothing changed";
    EXPECT_EQ(audits("machine"), before);
  }

  // The same target without the password keeps it; typed again with a new policy it
  // takes the new one. No answer or audit copy shows either.
  const std::string path = "/admin/machines/" + std::to_string(ua);
  // The refused saves changed nothing, so this still has the first target and password.
  model::Machine m = stored(ua);
  m.Settings.erase("password");
  m.Description = "kept";
  Response w = send("PUT", path, model::ToJSON(m));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // A missing password on an unchanged target means "keep", not "clear".
  EXPECT_EQ(stored(ua).Settings.at("password"), "s3cret");
  // The view tells that a secret is stored through secretsSet, with one entry here, and not
  // through its value.
  EXPECT_EQ(body(w).at("machine").at("secretsSet").as_array().size(), 1u);
  // The same policy change was refused in the loop; it passes now because the password comes in
  // the same save.
  m.Settings["securityPolicy"] = "None";
  m.Settings["password"] = "n3w-one";
  w = send("PUT", path, model::ToJSON(m));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(stored(ua).Settings.at("password"), "n3w-one");
  EXPECT_EQ(w.Body().find("n3w-one"), std::string::npos);
  // Searches the details of every audit entry as text, so a password under any key, in a before or
  // an after copy, would be found.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE details::text LIKE '%s3cret%' "
                            "OR details::text LIKE '%n3w-one%'"),
            0);
  // v tells whether the check could run and v->OK what it found, so the two are tested apart.
  auto v = store::VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
}

// The list is sorted by name without regard to case, and line takes a line ID or "none".
TEST_F(Machines, ListFilters) {
  Response w = send("GET", "/admin/machines");
  EXPECT_EQ(w.Status(), 200);
  // No machines gives an empty array, not null; the body ends with a newline.
  EXPECT_EQ(w.Body(), "[]\n");
  exec("INSERT INTO lines (name, slug) VALUES ('Line A', 'line-a')");
  // Works without a WHERE because the table holds just the line inserted above.
  int64_t line = scalar<int64_t>("SELECT id FROM lines");
  // Stored in the order Zeta, alpha, Beta, so neither insertion order nor byte order, which puts
  // Beta before alpha, gives the expected list.
  model::Machine onLine = press("Zeta", 5021);
  onLine.LineID = line;
  storeMachine(onLine);
  storeMachine(press("alpha", 5022));
  storeMachine(press("Beta", 5023));
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;
  } cases[] = {
      {"", 200, {"alpha", "Beta", "Zeta"}},
      {"?line=none", 200, {"alpha", "Beta"}},
      {"?line=" + std::to_string(line), 200, {"Zeta"}},
      {"?line=abc", 422, {}},
  };
  for (const Case& c : cases) {
    w = send("GET", "/admin/machines" + c.query);
    ASSERT_EQ(w.Status(), c.status) << c.query;
    // A refusal carries an error object instead of an array, so the loop moves on before reading
    // the names.
    if (c.status != 200) {
      EXPECT_EQ(field(w), "line");
      EXPECT_EQ(message(w), "line must be a line ID or \"none\"");
      continue;
    }
    std::vector<std::string> names;
    auto list = body(w);
    for (const auto& m : list.as_array()) {
      names.emplace_back(m.at("name").as_string());
      // List entries leave the groups null and give only the number of tags, 3 for each press.
      EXPECT_TRUE(m.at("groups").is_null());
      EXPECT_EQ(m.at("tagCount").as_int64(), 3);
      // No poller runs in this test, so there is no state to report.
      EXPECT_EQ(m.at("status").as_string(), "unknown");
    }
    EXPECT_EQ(names, c.names) << c.query;
  }
}

// Two kinds of refusal and one warning: a warning still creates the machine, a refusal leaves no
// row, audit entry or announcement.
TEST_F(Machines, CreateRefusesInternalAndWarnsOfTheSameAddress) {
  Response w = send("POST", "/admin/machines", R"({"name":"ghost","internal":true})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "internal");
  EXPECT_EQ(message(w),
            "Internal machines are created on the Internal tags page (POST "
            "/api/v1/admin/simulator/machines with \"internal\": true)");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM machines"), 0);

  // Shared by the three bodies below. INT16 is another spelling of INT, and the answer gives the
  // canonical one.
  const std::string groups =
      R"("groups":[{"name":"r","registerType":"holding_register","startAddress":0,)"
      R"("endAddress":9,"tags":[{"name":"t","address":0,"dataType":"INT16"}]}])";
  // The body asks for simulated, yet the view answers false: this route does not take the flag
  // from the client.
  w = send("POST", "/admin/machines",
           R"({"name":"press_a","ip":"127.0.0.1","port":5020,"simulated":true,)" + groups + "}");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  // An empty notices list is left out of the answer altogether, unlike warnings.
  EXPECT_EQ(w.Body().find("\"notices\""), std::string::npos);
  EXPECT_TRUE(warnings(w).empty());
  EXPECT_FALSE(body(w).at("machine").at("simulated").as_bool());
  EXPECT_EQ(body(w).at("machine").at("groups").at(0).at("tags").at(0).at("dataType").as_string(),
            "INT");
  // Same IP and port as press_a. Neither body names a unit ID, so both get 1 and the warning
  // quotes it.
  w = send("POST", "/admin/machines",
           R"({"name":"press_b","ip":"127.0.0.1","port":5020,)" + groups + "}");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(warnings(w), (std::vector<std::string>{
                             "press_a also uses 127.0.0.1:5020 with unit ID 1. Two machines at "
                             "the same address read the same device."}));
  // Differs from press_a only in case and uses another IP, so the name alone causes the refusal.
  w = send("POST", "/admin/machines", R"({"name":"PRESS_A","ip":"127.0.0.2",)" + groups + "}");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "Name already taken");
  // Two creates went through, so there are two audit entries and two announcements; the two
  // refused requests added nothing.
  EXPECT_EQ(audits("machine"), 2);
  EXPECT_EQ(listener.Ids().size(), 2u);
}

// Machines carry no version: of two saves of the same machine the later one stands.
TEST_F(Machines, LastWriterWins) {
  int64_t id = storeMachine(press("press_a"));
  std::string path = "/admin/machines/" + std::to_string(id);
  // Both copies are read before either save, so the second save rests on outdated data and is
  // still accepted.
  model::Machine mine = stored(id), theirs = stored(id);
  mine.Description = "mine";
  theirs.Description = "theirs";
  ASSERT_EQ(send("PUT", path, model::ToJSON(mine)).Status(), 200);
  ASSERT_EQ(send("PUT", path, model::ToJSON(theirs)).Status(), 200);
  EXPECT_EQ(stored(id).Description, "theirs");
}

// An update body is the whole machine: absent keys take the reader's defaults.
TEST_F(Machines, AnUpdateBodyIsTheWholeMachine) {
  // Enabled, ScanMs and Port (5020) all differ from the reader's defaults, so each reset to a
  // default can be seen below.
  model::Machine m = press("press_a");
  m.Enabled = false;
  m.ScanMs = 250;
  int64_t id = storeMachine(m);
  Response w = send("PUT", "/admin/machines/" + std::to_string(id),
                    R"({"name":"press_a","ip":"127.0.0.1","protocol":"s7"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  model::Machine now = stored(id);
  EXPECT_TRUE(now.Enabled) << "a body without enabled switches the machine on";
  EXPECT_EQ(now.ScanMs, 1000);
  // The body has no port, so 5020 gives way to the default 502 instead of being kept.
  EXPECT_EQ(now.Port, 502);
  // The body's "s7" is ignored without an error.
  EXPECT_EQ(now.Protocol, "modbus_tcp") << "the protocol never changes";
  EXPECT_EQ(now.Groups.size(), 1u) << "groups are not touched by an update";
}

// The steps build on each other: the shrunk machine of the second part is the one the data table
// and the delete work on, and before is counted once for all of them.
TEST_F(Machines, ReplaceConfigRefusalsAndConfirmation) {
  int64_t id = storeMachine(press("press_a"));
  std::string path = "/admin/machines/" + std::to_string(id) + "/config";
  model::Machine m = stored(id);
  // Takes the machine by value because ToDisplay changes it in place, while the callers go on
  // using their copy in stored form.
  auto groupsBody = [](model::Machine mm, bool confirm) {
    mm.ToDisplay();
    std::string out =
        "{\"deleteTagsOutsideGroups\":" + std::string(confirm ? "true" : "false") + ",\"groups\":[";
    for (size_t i = 0; i < mm.Groups.size(); ++i)
      out += (i ? "," : "") + model::ToJSON(mm.Groups[i]);
    return out + "]}";
  };
  // Tag c twice in one group, the later copy renamed and moved: refused, naming both
  // places, and nothing stored.
  model::Machine twice = m;
  // The copy keeps the id of the first tag. The group has three tags, so it lands at index 3,
  // which the error names as the second place.
  model::Tag copy = twice.Groups[0].Tags[0];
  copy.Name = "cB";
  copy.Address = 4;
  twice.Groups[0].Tags.push_back(copy);
  // The whole machine as JSON, so a partial write to any field would show.
  const std::string asStored = model::ToJSON(stored(id));
  Response w = send("PUT", path, groupsBody(twice, true));
  EXPECT_EQ(w.Status(), 422) << w.Body();
  EXPECT_EQ(field(w), "groups[0].tags[3].id");
  EXPECT_EQ(message(w),
            fmt::format("Tag id {} is already at groups[0].tags[0].id in this save", copy.ID));
  EXPECT_EQ(model::ToJSON(stored(id)), asStored);

  // The group shrinks to 0-7 and the body leaves out a and b, which would lie outside.
  model::Machine shrunk = m;
  shrunk.Groups[0].End = 7;
  // Keeps only c, the first tag; a and b are missing from the body and so are to be deleted.
  shrunk.Groups[0].Tags.resize(1);
  // Without the confirming flag the save is refused, and the client can ask the user before
  // sending it again.
  w = send("PUT", path, groupsBody(shrunk, false));
  EXPECT_EQ(w.Status(), 409) << w.Body();
  EXPECT_EQ(code(w), "TAGS_OUTSIDE_GROUP");
  // Cleared so that the ids checked below can only come from the confirmed save.
  listener.Clear();
  const int64_t before = audits("machine");
  w = send("PUT", path, groupsBody(shrunk, true));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(warnings(w), (std::vector<std::string>{"Deleted 2 tag(s): a, b"}));
  EXPECT_EQ(stored(id).Groups[0].Tags.size(), 1u);
  // Dropping two tags is one save: one audit entry and one announcement.
  EXPECT_EQ(audits("machine"), before + 1);
  EXPECT_EQ(listener.Ids(), (std::vector<int64_t>{id}));

  // A tag a data table logs cannot go: nothing changes, nothing is audited or announced.
  int64_t c = stored(id).Groups[0].Tags[0].ID;
  exec("INSERT INTO data_tables (name) VALUES ('press_log')");
  exec(
      "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type) "
      "SELECT id, $1, 'c', 'smallint' FROM data_tables",
      {c});
  model::Machine empty = stored(id);
  // An empty group asks for the deletion of c, which the table column now refers to.
  empty.Groups[0].Tags.clear();
  listener.Clear();
  // The confirmation is given, and the save is refused all the same: it covers tags outside
  // groups, not tags in use.
  w = send("PUT", path, groupsBody(empty, true));
  EXPECT_EQ(w.Status(), 409) << w.Body();
  EXPECT_EQ(code(w), "TAG_IN_USE");
  EXPECT_EQ(stored(id).Groups[0].Tags.size(), 1u);
  // Still the count reached by the confirmed shrink, so the refused save added no entry.
  EXPECT_EQ(audits("machine"), before + 1);
  EXPECT_TRUE(listener.Ids().empty());

  // Deleting the machine is refused the same way until detached.
  w = send("DELETE", "/admin/machines/" + std::to_string(id) + "?detachFromTables=TRUE");
  // The flag is matched exactly: "TRUE" does not count as true, so the column still blocks the
  // delete.
  EXPECT_EQ(w.Status(), 409);
  w = send("DELETE", "/admin/machines/" + std::to_string(id) + "?detachFromTables=true");
  EXPECT_EQ(w.Status(), 204) << w.Body();
  // Detaching keeps the column's row but clears its tag and switches it off, so the table does not
  // lose the column.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns WHERE tag_id IS NULL "
                            "AND NOT active"),
            1);
}

TEST_F(Machines, EnableRetryAndUnknownIDs) {
  int64_t id = storeMachine(press("press_a"));
  std::string path = "/admin/machines/" + std::to_string(id);
  Response w = send("POST", path + "/disable");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The answer shows the new state at once, with no poller running to report it.
  EXPECT_EQ(body(w).at("status").as_string(), "disabled");
  EXPECT_FALSE(stored(id).Enabled);
  // The ? operator tests a jsonb object for a key: the entry must have an "after" and no "before".
  // The space after the colon is how PostgreSQL prints jsonb.
  EXPECT_EQ(scalar<std::string>("SELECT (details->'after')::text FROM audit_log "
                                "WHERE action = 'disable' AND details ? 'after' "
                                "AND NOT details ? 'before'"),
            "{\"enabled\": false}");
  // Counted after the disable, so the requests for unknown machines below must leave it as it is.
  const int64_t n = audits("machine");
  EXPECT_EQ(send("POST", "/admin/machines/999/enable").Status(), 404);
  EXPECT_EQ(send("GET", "/admin/machines/999").Status(), 404);
  // An id that is not a number is answered like an unknown one.
  EXPECT_EQ(send("GET", "/admin/machines/abc").Status(), 404);
  // Retry answers 202 even for a machine that does not exist, unlike enable.
  EXPECT_EQ(send("POST", "/admin/machines/999/retry").Status(), 202);
  EXPECT_EQ(audits("machine"), n);

  w = send("GET", "/admin/machines/name-available?name=PRESS_A");
  // valid and available are separate answers: the name is well formed but taken, again without
  // regard to case.
  EXPECT_EQ(w.Body(), "{\"available\":false,\"valid\":true,\"message\":\"Name already taken\"}\n");
  // Leaves the machine itself out of the comparison, so a form editing it does not report its own
  // name as taken.
  w = send("GET", "/admin/machines/name-available?name=PRESS_A&exceptId=" + std::to_string(id));
  EXPECT_EQ(body(w).at("available").as_bool(), true);
  // Two characters are one short of the minimum, so this fails on form and not on availability.
  w = send("GET", "/admin/machines/name-available?name=ab");
  EXPECT_EQ(body(w).at("valid").as_bool(), false);
  EXPECT_EQ(body(w).at("message").as_string(),
            "3–32 characters: letters, numbers, _ or -, no spaces");
}

}  // namespace
}  // namespace kel::api
