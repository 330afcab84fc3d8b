// Hiding and keeping secret settings, the same-target rule per protocol, and the
// completion of a connection request's secrets.
#include "internal/machines/secrets.hpp"

#include <gtest/gtest.h>

#include "internal/model/protocol.hpp"

namespace kel::machines {
namespace {

// Exercises how secret settings are hidden, kept on a save and filled into a connection request.
// The tests start from a machine built here with a fixed address, copy or alter it, and check both
// the returned errors and the settings left behind. One test walks the model's protocol table and
// holds the target table against it. The others compare a stored machine with a changed one, since
// whether the target is the same decides if a blank secret is copied.
model::Machine machine(std::string protocol, std::map<std::string, std::string> settings) {
  model::Machine m;
  m.ID = 7;
  m.Protocol = std::move(protocol);
  m.IP = "10.0.0.5";
  m.Port = 502;
  m.UnitID = 1;
  m.Settings = std::move(settings);
  return m;
}

TEST(HideSecrets, LeavesOnlyPlainSettingsAndNamesTheSetOnes) {
  // Covers each kind of entry: rack and version are plain and stay, password and community are
  // secret with a value, and authPassword is secret but empty. The empty one leaves the map too,
  // yet is not named in the result.
  model::Machine m = machine("snmp", {{"rack", "0"},
                                      {"password", "pw"},
                                      {"community", "public"},
                                      {"authPassword", ""},
                                      {"version", "3"}});
  EXPECT_EQ(HideSecrets(m), (std::vector<std::string>{"community", "password"}));
  EXPECT_EQ(m.Settings, (std::map<std::string, std::string>{{"rack", "0"}, {"version", "3"}}));

  model::Machine onlyEmpty = machine("opcua", {{"password", ""}});
  EXPECT_TRUE(HideSecrets(onlyEmpty).empty());
  EXPECT_TRUE(onlyEmpty.Settings.empty()) << "no settings key in the view";
}

TEST(SameTarget, EveryProtocolOfTheModelHasARow) {
  // Goes through the model's own list, so a protocol added there without a row in the target table
  // fails here.
  for (const model::ProtocolInfo& p : model::Protocols()) {
    const auto* keys = TargetSettings(p.ID);
    // An empty row still gives a non-null pointer; null means there is no row, and the loop below
    // would dereference it.
    ASSERT_NE(keys, nullptr) << p.ID;
    for (std::string_view k : *keys) {
      // A key the protocol does not have would compare empty with empty on both sides, so a
      // misspelt row would let a real change of target pass unnoticed.
      EXPECT_TRUE(p.HasSetting(k)) << p.ID << " has no setting " << k;
      // KeepSecrets compares targets before it fills in blanks. A secret key in a row would make a
      // blank field look like a new target, and each save without retyping would ask for it again.
      EXPECT_FALSE(model::IsSecretSetting(k)) << k;
    }
  }
}

TEST(KeepSecrets, SameTargetKeepsAndAnotherTargetAsksAgain) {
  struct Case {
    std::string name;
    std::string protocol;
    std::map<std::string, std::string> stored;
    // Edits the incoming machine after its password was blanked; again tells whether that edit
    // must count as another target.
    std::function<void(model::Machine&)> change;
    bool again;
  } cases[] = {
      {"nothing changed", "logix", {{"path", "1,0"}}, [](model::Machine&) {}, false},
      {"new ip", "logix", {{"path", "1,0"}}, [](model::Machine& m) { m.IP = "10.0.0.6"; }, true},
      {"new port", "s7", {}, [](model::Machine& m) { m.Port = 103; }, true},
      {"new backup address", "s7", {}, [](model::Machine& m) { m.BackupIP = "10.0.0.9"; }, true},
      {"new unit id", "modbus_tcp", {}, [](model::Machine& m) { m.UnitID = 2; }, true},
      {"logix route",
       "logix",
       {{"path", "1,0"}},
       [](model::Machine& m) { m.Settings["path"] = "1,3"; },
       true},
      {"ads net id",
       "ads",
       {{"amsNetId", "5.1.2.3.1.1"}, {"amsPort", "851"}},
       [](model::Machine& m) { m.Settings["amsNetId"] = "5.1.2.3.1.2"; },
       true},
      {"ads port",
       "ads",
       {{"amsNetId", "5.1.2.3.1.1"}, {"amsPort", "851"}},
       [](model::Machine& m) { m.Settings.erase("amsPort"); },
       true},
      {"melsec station",
       "melsec",
       {{"station", "1"}},
       [](model::Machine& m) { m.Settings["station"] = "2"; },
       true},
      {"s7 slot",
       "s7",
       {{"rack", "0"}, {"slot", "1"}},
       [](model::Machine& m) { m.Settings["slot"] = "2"; },
       true},
      {"opcua policy",
       "opcua",
       {{"endpoint", "opc.tcp://a:4840"}, {"securityPolicy", "Basic256Sha256"}},
       [](model::Machine& m) { m.Settings["securityPolicy"] = "None"; },
       true},
      {"opcua mode",
       "opcua",
       {{"endpoint", "opc.tcp://a:4840"}, {"securityMode", "SignAndEncrypt"}},
       [](model::Machine& m) { m.Settings["securityMode"] = "None"; },
       true},
      {"opcua endpoint",
       "opcua",
       {{"endpoint", "opc.tcp://a:4840"}},
       [](model::Machine& m) { m.Settings["endpoint"] = "opc.tcp://b:4840"; },
       true},
      {"rest endpoint",
       "rest",
       {{"endpoint", "https://a/api"}},
       [](model::Machine& m) { m.Settings["endpoint"] = "https://b/api"; },
       true},
      // Settings that change neither where nor how never ask again.
      {"opcua username",
       "opcua",
       {{"endpoint", "opc.tcp://a:4840"}, {"username", "op"}},
       [](model::Machine& m) { m.Settings["username"] = "op2"; },
       false},
      {"time-out and scan",
       "logix",
       {{"path", "1,0"}},
       [](model::Machine& m) {
         // SameTarget reads neither of these fields, so the stored password is kept.
         m.TimeoutMs = 3000;
         m.ScanMs = 250;
       },
       false},
      {"mqtt client id",
       "mqtt",
       {{"endpoint", "tcp://b:1883"}, {"clientId", "a"}},
       [](model::Machine& m) { m.Settings["clientId"] = "b"; },
       false},
  };
  for (const Case& c : cases) {
    model::Machine stored = machine(c.protocol, c.stored);
    // The same key serves for every protocol because IsSecretSetting goes by the key alone.
    stored.Settings["password"] = "s3cret";
    // Apart from the blank password, the incoming machine differs from the stored one only by the
    // case's change, so the outcome can be put down to that change.
    model::Machine in = stored;
    in.Settings.erase("password");
    c.change(in);
    model::Errors errs = KeepSecrets(in, stored);
    if (c.again) {
      // Asserts the size because errs[0] is read next.
      ASSERT_EQ(errs.size(), 1u) << c.name;
      EXPECT_EQ(errs[0].Field, "settings.password") << c.name;
      EXPECT_EQ(errs[0].Message, kSecretAgain) << c.name;
      // Uses count because operator[] would insert the very key whose absence is being checked.
      EXPECT_EQ(in.Settings.count("password"), 0u) << c.name << ": nothing copied";
    } else {
      EXPECT_TRUE(errs.empty()) << c.name << ": " << errs.Text();
      EXPECT_EQ(in.Settings["password"], "s3cret") << c.name;
    }
  }
}

TEST(KeepSecrets, TypedValuesStandAndEmptyNeverClears) {
  model::Machine stored =
      machine("snmp", {{"authPassword", "a1"}, {"privPassword", "p1"}, {"community", "c1"}});
  // Another target: every blank secret is listed, sorted by field; a typed one stands.
  model::Machine moved = stored;
  moved.IP = "10.9.9.9";
  // authPassword is empty and privPassword is absent; both count as blank, since a missing setting
  // reads as empty text. Each therefore gives an error, while community has a typed value and
  // gives none even though the address changed.
  moved.Settings = {{"authPassword", ""}, {"community", "typed"}};
  model::Errors errs = KeepSecrets(moved, stored);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Field, "settings.authPassword");
  EXPECT_EQ(errs[1].Field, "settings.privPassword");
  EXPECT_EQ(moved.Settings["community"], "typed");

  // Same target: an empty value keeps the stored one, a typed one replaces it.
  model::Machine same = stored;
  same.Settings = {{"authPassword", ""}, {"privPassword", "p2"}};
  EXPECT_TRUE(KeepSecrets(same, stored).empty());
  // Traced by key: authPassword "" takes the stored "a1", privPassword keeps the typed "p2", and
  // community, absent from the request, is added with "c1".
  EXPECT_EQ(same.Settings,
            (std::map<std::string, std::string>{
                {"authPassword", "a1"}, {"community", "c1"}, {"privPassword", "p2"}}));
}

TEST(ConnSecrets, OnlyTheSameTargetGetsTheStoredSecrets) {
  model::Machine stored = machine("logix", {{"path", "1,0"}, {"password", "pw"}});
  // A connection request has no backup address of its own, so CompleteConnSecrets borrows the
  // stored one. Without that, this value would be compared with an empty one and even the
  // unchanged request would get no secret.
  stored.BackupIP = "10.0.0.8";
  // Builds a fresh request on each call, so a password filled in for one check cannot leak into
  // the next.
  auto request = [&] {
    ConnTarget c;
    c.protocol = "logix";
    c.ip = stored.IP;
    c.port = stored.Port;
    c.unitId = stored.UnitID;
    c.settings = {{"path", "1,0"}, {"password", ""}};
    c.machineId = stored.ID;
    return c;
  };
  ConnTarget same = request();
  CompleteConnSecrets(same, stored);
  EXPECT_EQ(same.settings["password"], "pw");

  struct Case {
    std::string name;
    std::function<void(ConnTarget&)> change;
  } others[] = {
      {"another ip", [](ConnTarget& c) { c.ip = "10.0.0.99"; }},
      {"another port", [](ConnTarget& c) { c.port = 44818; }},
      {"another unit id", [](ConnTarget& c) { c.unitId = 9; }},
      {"another route", [](ConnTarget& c) { c.settings["path"] = "1,2"; }},
      {"another protocol", [](ConnTarget& c) { c.protocol = "s7"; }},
      {"no machine", [](ConnTarget& c) { c.machineId = 0; }},
  };
  // Each change alone must leave the password blank. The protocol case rests on the explicit
  // comparison in CompleteConnSecrets: SameTarget does not compare protocols, and under "s7" it
  // would look at rack and slot, empty on both sides, ignore path and find the targets equal.
  for (const Case& c : others) {
    ConnTarget t = request();
    c.change(t);
    CompleteConnSecrets(t, stored);
    EXPECT_EQ(t.settings["password"], "") << c.name;
  }
}

}  // namespace
}  // namespace kel::machines
