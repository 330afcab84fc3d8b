/*
 * Checks the model's value types and rules, largely with small tables that hold an input and the
 * wanted result for each rule or edge case. The table loops stream the row's input into the
 * expectation, so a failure names its row. The tests build their own machines, groups and tags and
 * share nothing but the process-wide protocol table, which they compare with lists written out by
 * hand. A change to a port or to the order of the protocols therefore has to be made in both
 * places.
 */
#include "internal/model/model.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "internal/model/errors.hpp"
#include "internal/model/formula.hpp"
#include "internal/model/protocol.hpp"
#include "internal/model/testutil_test.hpp"

namespace kel::model {
namespace {

// An unknown name is still accepted: it is not valid, serves as its own label and falls back to
// the register limit of 125. "Coil" shows that case matters, and the empty name takes the same
// path.
TEST(RegisterType, Table) {
  struct Case {
    std::string_view name;
    bool valid, bits;
    std::string label;
    int64_t max;
  } cases[] = {
      {"coil", true, true, "Coils (FC1)", 2000},
      {"discrete_input", true, true, "Discrete inputs (FC2)", 2000},
      {"holding_register", true, false, "Holding registers (FC3)", 125},
      {"input_register", true, false, "Input registers (FC4)", 125},
      {"items", true, false, "Tags by address", 100},
      {"Coil", false, false, "Coil", 125},
      {"", false, false, "", 125},
  };
  for (const auto& c : cases) {
    const RegisterType r(c.name);
    EXPECT_EQ(r.Valid(), c.valid) << c.name;
    EXPECT_EQ(r.Bits(), c.bits) << c.name;
    EXPECT_EQ(r.Label(), c.label) << c.name;
    EXPECT_EQ(r.MaxPerRequest(), c.max) << c.name;
  }
}

// A kind's name is shared and any other text is a copy of the type's own: copies, moves
// and assignments between the two keep each name and never free one that another uses.
TEST(RegisterType, CopiesAndMovesKeepTheirNames) {
  // Two known kinds and three other texts give 25 pairs, so shared and own names meet in every
  // combination. The last text has a zero byte inside and an explicit length of 3: code that
  // measured it as a C string would cut it to "a".
  const std::string_view names[] = {"coil", "items", "Holding", "", std::string_view("a\0b", 3)};
  for (std::string_view a : names) {
    for (std::string_view b : names) {
      RegisterType x(a), y(b);
      const RegisterType copy(x);
      // y held b until here, so the assignment must let go of b's text and take a's, while x and
      // copy go on using theirs.
      y = copy;
      EXPECT_EQ(y.Name(), a);
      EXPECT_EQ(copy.Name(), a);
      RegisterType moved(std::move(y));
      EXPECT_EQ(moved.Name(), a);
      RegisterType z(b);
      z = std::move(moved);
      EXPECT_EQ(z.Name(), a);
      // Naming z through a reference avoids the warning some compilers give for a plain z = z.
      const RegisterType& self = z;
      z = self;  // self-assignment keeps it
      EXPECT_EQ(z.Name(), a);
      // x gets a new name from a temporary, while copy, made from x earlier, must still read a. If
      // the two shared one owned buffer, copy would now show b or read freed memory.
      x = RegisterType(b);
      EXPECT_EQ(x.Name(), b);
      EXPECT_EQ(copy.Name(), a);
      EXPECT_EQ(x == RegisterType(std::string(b)), true);
      // Equality goes by the text. The five names differ from each other, so just the five pairs
      // with a and b from the same entry compare equal.
      EXPECT_EQ(copy == x, a == b) << a << " " << b;
    }
  }
  // Growing from 1000 to 3000 elements normally reallocates the vector, which moves or copies a
  // thousand own names and adds two thousand shared ones beside them.
  std::vector<RegisterType> many(1000, RegisterType("Other"));
  many.resize(3000, RegisterType("coil"));
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i].Name(), i < 1000 ? "Other" : "coil");
}

// Size is End - Start + 1, and Requests is that size divided by the type's limit, rounded up: 250
// / 125 gives 2, 126 also needs 2, and 65536 / 125 is a little over 524, so 525. An end below the
// start gives a size of zero or less and no requests. An unknown type counts with 125.
TEST(Group, Requests) {
  // For the widest range the difference does not fit in 64 bits and stops at kMax, and adding 1
  // must stop there too. The other way round it stops at kMin, where the 1 still fits, hence kMin
  // + 1. The request count ends in + 1 because 125 does not divide kMax.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view type;
    int64_t start, end, size, requests;
  } cases[] = {
      {"holding_register", 0, 249, 250, 2},
      {"holding_register", 0, 124, 125, 1},
      {"holding_register", 0, 125, 126, 2},
      {"coil", 0, 1999, 2000, 1},
      {"coil", 0, 2000, 2001, 2},
      {"holding_register", 10, 9, 0, 0},
      {"holding_register", 10, 0, -9, 0},
      {"items", 0, 0, 1, 1},
      {"unknown", 0, 249, 250, 2},
      // All 65536 addresses of a device.
      {"holding_register", 0, 65535, 65536, 525},
      // Ranges from outside input must not overflow.
      {"holding_register", kMin, kMax, kMax, kMax / 125 + 1},
      {"holding_register", kMax, kMin, kMin + 1, 0},
  };
  for (const auto& c : cases) {
    Group g;
    g.RegisterType = c.type;
    g.Start = c.start;
    g.End = c.end;
    EXPECT_EQ(g.Size(), c.size) << c.type << " " << c.start << "-" << c.end;
    EXPECT_EQ(g.Requests(), c.requests) << c.type << " " << c.start << "-" << c.end;
  }
}

// Five STRING characters go two to a register and round up to 3, while WSTRING takes a register
// for each and needs 5. A string without a length counts 0, as does an unknown type. In a coil
// group a FLOAT32 counts 1, although REAL takes 2 holding registers.
TEST(Tag, RegistersAndSpec) {
  struct Case {
    std::string_view type;
    std::optional<int64_t> length;
    std::string_view group;
    int64_t want;
  } cases[] = {
      {"STRING", 5, "holding_register", 3},    {"WSTRING", 5, "holding_register", 5},
      {"STRING", {}, "holding_register", 0},   {"FLOAT32", {}, "coil", 1},
      {"INT16", {}, "input_register", 1},      {"REAL", {}, "holding_register", 2},
      {"DATETIME", {}, "holding_register", 2}, {"LREAL", {}, "items", 4},
      {"NOPE", {}, "holding_register", 0},
  };
  for (const auto& c : cases) {
    Tag t;
    t.DataType = c.type;
    t.StringLength = c.length;
    EXPECT_EQ(t.Registers(RegisterType(c.group)), c.want) << c.type << " in " << c.group;
  }

  Tag t;
  t.DataType = "BOOL";
  t.BitIndex = 7;
  t.Scale = 2;
  t.Offset = -1;
  t.Formula = "{value} / 10";
  // Spec turns the tag's optional fields into plain values: the string length was not set and
  // comes out as 0. Byte order and padding were not set either, so ABCD and null are what a tag
  // gets by default.
  const decode::Spec s = t.Spec();
  EXPECT_EQ(s.DataType.Name(), "BOOL");
  EXPECT_EQ(s.ByteOrder.Name(), "ABCD");
  EXPECT_EQ(s.BitIndex, 7);
  EXPECT_EQ(s.StringLength, 0);
  EXPECT_EQ(s.StringPadding.Name(), "null");
  EXPECT_EQ(s.Scale, 2);
  EXPECT_EQ(s.Offset, -1);
  EXPECT_EQ(s.Formula, "{value} / 10");
  // Without a bit index the spec says bit 0, so whoever reads the spec cannot tell "not set" from
  // "bit 0".
  t.BitIndex.reset();
  EXPECT_EQ(t.Spec().BitIndex, 0);
}

// Builds one group over addresses 1 to 10 with a tag for each type name, all at address 5. The
// order of the names matters, because StoredAndShownForms compares them by position with its own
// list.
Machine withTags(std::string protocol, bool internal, int64_t base) {
  Machine m;
  m.Protocol = std::move(protocol);
  m.Internal = internal;
  m.AddressBase = base;
  Group g;
  g.RegisterType = "holding_register";
  g.Start = 1;
  g.End = 10;
  for (const char* type :
       {"INT16", "INT32", "INT64", "UINT16", "UINT32", "UINT64", "FLOAT32", "FLOAT64", "BOOL",
        "STRING", "WSTRING", "BCD16", "BCD32", "DATETIME", "DINT"}) {
    Tag t;
    t.DataType = type;
    t.Address = 5;
    g.Tags.push_back(t);
  }
  m.Groups = {g};
  return m;
}

// Reads the first group alone, so the machine must have at least one.
std::vector<std::string> typeNames(const Machine& m) {
  std::vector<std::string> out;
  for (const auto& t : m.Groups[0].Tags) out.push_back(t.DataType.Name());
  return out;
}

TEST(Machine, StoredAndShownForms) {
  // Entry n is the name wanted for the nth type of withTags. The last input is already the IEC
  // name DINT and has to stay as it is.
  const std::vector<std::string> iec = {"INT",     "DINT",  "LINT",  "UINT",     "UDINT",
                                        "ULINT",   "REAL",  "LREAL", "BOOL",     "STRING",
                                        "WSTRING", "BCD16", "BCD32", "DATETIME", "DINT"};
  Machine m = withTags("modbus_tcp", false, 1);
  EXPECT_TRUE(m.UsesIEC());
  // With base 1, storing takes 1 off the group's bounds and the tag addresses: 1 to 10 becomes 0
  // to 9, and 5 becomes 4. The type names change in the same call.
  m.ToStored();
  EXPECT_EQ(m.Groups[0].Start, 0);
  EXPECT_EQ(m.Groups[0].End, 9);
  EXPECT_EQ(m.Groups[0].Tags[6].Address, 4);
  EXPECT_EQ(typeNames(m), iec);
  // Showing adds the base back but leaves the IEC names, so the renaming goes one way and the old
  // names do not return.
  m.ToDisplay();
  EXPECT_EQ(m.Groups[0].Start, 1);
  EXPECT_EQ(m.Groups[0].End, 10);
  EXPECT_EQ(m.Groups[0].Tags[6].Address, 5);
  EXPECT_EQ(typeNames(m), iec);

  // Internal Modbus TCP and other protocols keep their names; base 0 moves nothing.
  for (auto [protocol, internal] : {std::pair{"modbus_tcp", true}, std::pair{"s7", false}}) {
    Machine o = withTags(protocol, internal, 0);
    const auto before = typeNames(o);
    EXPECT_FALSE(o.UsesIEC());
    // Even this direct call must not rename anything when UsesIEC is false.
    o.ToIECTypes();
    o.ToStored();
    EXPECT_EQ(typeNames(o), before) << protocol;
    EXPECT_EQ(o.Groups[0].Start, 1) << protocol;
  }

  // Addresses at the ends of the range saturate instead of wrapping.
  Machine x = withTags("s7", false, 1);
  // Taking base 1 from the lowest value has to stop at that value. End has room: it drops to one
  // below the maximum, and ToDisplay brings it back up.
  x.Groups[0].Start = std::numeric_limits<int64_t>::min();
  x.Groups[0].End = std::numeric_limits<int64_t>::max();
  x.ToStored();
  EXPECT_EQ(x.Groups[0].Start, std::numeric_limits<int64_t>::min());
  x.ToDisplay();
  EXPECT_EQ(x.Groups[0].End, std::numeric_limits<int64_t>::max());
}

// Letters are lower-cased by Unicode rules, each run of characters outside a-z and 0-9 becomes one
// dash, and dashes at the ends go. A name with nothing left becomes "line". The KELVIN SIGN row
// fixes the order of the steps: filtering before lower-casing would drop the sign and give "line"
// instead of "k".
TEST(Slug, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Line 1 / Packing", "line-1-packing"},
      {"Énergie", "nergie"},
      {"", "line"},
      {" - -- ", "line"},
      {"A--B", "a-b"},
      {"Halle 3!", "halle-3"},
      {"Straße 7", "stra-e-7"},
      {"\xE2\x84\xAA", "k"},  // KELVIN SIGN lower-cases to an ASCII k
      {"Ab\xFF"
       "cd",
       "ab-cd"},
      {"ÄÖÜ", "line"},
  };
  // An invalid UTF-8 byte separates words like punctuation does. That row's literal is split in
  // two because c and d are hex digits, and \xFFcd would be read as one escape.
  for (const auto& [in, want] : cases) EXPECT_EQ(Slug(in), want) << in;
}

// The tag's own flag can just take the right away: no row with writable false wants true. With the
// flag set, an internal machine may write even input registers and rest items, while a device
// refuses input registers, discrete inputs and the items of a read-only protocol. A protocol that
// is not in the table is judged by its group, and an unknown group is refused.
TEST(EffectiveWritable, Table) {
  struct Case {
    bool internal;
    std::string_view protocol, group;
    bool writable, want;
  } cases[] = {
      {false, "modbus_tcp", "input_register", true, false},
      {false, "modbus_tcp", "discrete_input", true, false},
      {false, "modbus_tcp", "holding_register", true, true},
      {false, "modbus_tcp", "coil", true, true},
      {false, "s7", "items", true, true},
      // A tag its own setting keeps read-only stays so, whatever its device allows.
      {false, "modbus_tcp", "holding_register", false, false},
      {false, "modbus_tcp", "coil", false, false},
      {false, "opcua", "items", false, false},
      {false, "logix", "items", false, false},
      {true, "modbus_tcp", "input_register", true, true},
      {true, "modbus_tcp", "holding_register", false, false},
      {true, "rest", "items", true, true},
      {false, "mtconnect", "items", true, false},
      {false, "rest", "items", true, false},
      {false, "no_such", "holding_register", true, true},
      {false, "no_such", "holding_register", false, false},
      {false, "no_such", "bogus", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EffectiveWritable(c.internal, c.protocol, RegisterType(c.group), c.writable), c.want)
        << c.internal << " " << c.protocol << " " << c.group << " " << c.writable;
}

// A division by 10 can be reversed to turn an entered value into a raw one, so the tag stays
// writable. A square has two roots and makes it read-only. A formula cannot lift the refusal that
// comes from the flag or the group.
TEST(TagWritable, FollowsTheRuleAndTheFormula) {
  struct Case {
    std::string_view group;
    bool writable;
    std::string_view formula;
    bool want;
  } cases[] = {
      {"holding_register", true, "", true},
      {"holding_register", true, "{value} / 10", true},
      {"holding_register", true, "{value} * {value}", false},
      {"holding_register", false, "", false},
      {"input_register", true, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TagWritable(false, "modbus_tcp", RegisterType(c.group), c.writable, c.formula),
              c.want)
        << c.group << " " << c.writable << " " << c.formula;
}

// Modes match byte for byte, so another case or a trailing space ranks 0 like "none". The ranks
// rise from no confirmation to a password, which lets two modes be compared as numbers.
TEST(ConfirmRank, ExactModes) {
  const std::pair<std::string_view, int> cases[] = {{"confirm", 1},
                                                    {"confirm_with_reason", 2},
                                                    {"confirm_with_password", 3},
                                                    {"none", 0},
                                                    {"", 0},
                                                    {"CONFIRM", 0},
                                                    {"confirm ", 0}};
  for (const auto& [mode, want] : cases) EXPECT_EQ(ConfirmRank(mode), want) << mode;
}

Simulation pattern(std::string p) {
  Simulation s;
  s.Pattern = std::move(p);
  return s;
}

TEST(InternalWriteDefaults, OnlyTagsWithoutExplicitFlag) {
  EXPECT_TRUE(DefaultInternalWritable(std::nullopt));
  EXPECT_TRUE(DefaultInternalWritable(pattern("sine")));
  EXPECT_FALSE(DefaultInternalWritable(pattern("calc")));

  // The four tags combine calc or no calc with a flag that was sent or not. sentFalse leaves
  // Writable at its default, so writableSet alone sets it apart from plain, which does become
  // writable.
  Tag plain, calc, sentFalse, sentTrueCalc;
  calc.Simulation = pattern("calc");
  sentFalse.writableSet = true;
  sentTrueCalc.Simulation = pattern("calc");
  sentTrueCalc.Writable = true;
  sentTrueCalc.writableSet = true;
  std::vector<Group> groups(1);
  // The list copies the tags into the group. The results are therefore read from groups[0], and
  // the four local tags keep their old values.
  groups[0].Tags = {plain, calc, sentFalse, sentTrueCalc};
  ApplyInternalWriteDefaults(groups);
  EXPECT_TRUE(groups[0].Tags[0].Writable);
  EXPECT_FALSE(groups[0].Tags[1].Writable);
  EXPECT_FALSE(groups[0].Tags[2].Writable);
  EXPECT_TRUE(groups[0].Tags[3].Writable);
}

TEST(Errors, TextIsTheFirstFailure) {
  Errors errs;
  EXPECT_EQ(errs.Text(), "no errors");
  // An empty list has to become an error that tests as false, or a check without findings would
  // count as a failure.
  EXPECT_FALSE(AsError(errs));
  errs.add("ip", "Enter a valid IPv4 address, e.g. 192.168.1.50");
  errs.add("port", "Port must be 1–65535");
  errs.add("scanMs", "Scan time must be 100–60000 ms");
  // The text is taken from the entry added first, with its field in front, so the order of the add
  // calls decides which message is shown.
  const Err e = AsError(errs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "ip: Enter a valid IPv4 address, e.g. 192.168.1.50");
  // Wrapping adds context but must not hide the list: a caller can still get all three entries
  // with their fields, not just the one in the text.
  const Errors* back = As<Errors>(Err::Wrap(e, "save machine"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2].Field, "scanMs");
}

TEST(Protocols, TableKeepsItsRules) {
  // The protocols the drivers, the import files and the browser name, in table order.
  std::vector<std::string> ids;
  for (const ProtocolInfo& p : Protocols()) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"modbus_tcp", "modbus_rtu_tcp", "modbus_rtu", "s7",
                                           "opcua", "logix", "melsec", "fins", "mqtt", "snmp",
                                           "mtconnect", "rest", "ads", "iec104"}));
  // The ports the protocols' own standards register.
  const std::map<std::string, int64_t> ports{
      {"modbus_tcp", 502}, {"modbus_rtu_tcp", 502}, {"s7", 102},
      {"logix", 44818},    {"melsec", 5007},        {"fins", 9600},
      {"snmp", 161},       {"ads", 48898},          {"iec104", 2404}};
  for (const ProtocolInfo& p : Protocols()) {
    SCOPED_TRACE(p.ID);
    // Compares addresses, because Protocol must return the table's own row and not a copy of it.
    ASSERT_EQ(Protocol(p.ID), &p);
    EXPECT_TRUE(p.Transport == "tcp" || p.Transport == "serial" || p.Transport == "endpoint");
    // A host-and-port protocol has its registered port; the others have none.
    if (p.Transport == "tcp") {
      // Ends the test for an id without a listed port before ports.at below could throw.
      ASSERT_TRUE(ports.count(p.ID));
      EXPECT_EQ(p.DefaultPort, ports.at(p.ID));
    } else {
      EXPECT_EQ(p.DefaultPort, 0);
    }
    // An endpoint protocol keeps its address in its first setting.
    EXPECT_EQ(p.Transport == "endpoint", !p.Settings.empty() && p.Settings[0] == "endpoint");
    // Register protocols are the Modbus family, and only they use the unit id.
    EXPECT_EQ(!p.Items, p.ID.starts_with("modbus"));
    EXPECT_EQ(p.UnitID, !p.Items);
    // A read-only protocol addresses items.
    if (p.ReadOnly) {
      EXPECT_TRUE(p.Items);
    }
    // The set drops repeats, so a size below that of Settings means a key is listed twice.
    std::set<std::string> keys(p.Settings.begin(), p.Settings.end());
    EXPECT_EQ(keys.size(), p.Settings.size()) << "a setting listed twice";
    for (const std::string& k : p.Settings) EXPECT_TRUE(p.HasSetting(k)) << k;
    // Keys are compared with their case, so even a row that has "endpoint" must answer no.
    EXPECT_FALSE(p.HasSetting("Endpoint"));
  }
  // A serial line is set up by its settings alone.
  EXPECT_EQ(Protocol("modbus_rtu")->Settings,
            (std::vector<std::string>{"serialPort", "baud", "dataBits", "parity", "stopBits"}));
  EXPECT_EQ(Protocol("Modbus_TCP"), nullptr);
  EXPECT_EQ(Protocol(""), nullptr);
  EXPECT_EQ(ReadOnlyProtocols(), (std::vector<std::string>{"mtconnect", "rest"}));
}

// If a setting is renamed in the table but not among the secret keys, its value would no longer be
// hidden. The old key then belongs to no protocol, which fails here.
TEST(Protocols, EverySecretIsSomeProtocolsSetting) {
  for (std::string_view k :
       {"password", "token", "apiKey", "authPassword", "privPassword", "community", "headers"}) {
    bool held = false;
    for (const ProtocolInfo& p : Protocols()) held = held || p.HasSetting(k);
    EXPECT_TRUE(held) << k;
  }
}

TEST(Protocols, SecretsHiddenAndDropped) {
  for (std::string_view k :
       {"password", "token", "apiKey", "authPassword", "privPassword", "community", "headers"})
    EXPECT_TRUE(IsSecretSetting(k)) << k;
  for (std::string_view k : {"Password", "apikey", "username", "endpoint", ""})
    EXPECT_FALSE(IsSecretSetting(k)) << k;

  Machine m;
  m.Protocol = "rest";
  // apiKeyHeader resembles a secret key but is not one, and must come through both calls below
  // unchanged.
  m.Settings = {{"endpoint", "https://h/api"},
                {"authType", "bearer"},
                {"username", "u"},
                {"apiKeyHeader", "X-Key"},
                {"password", ""},
                {"token", "t0k"},
                {"apiKey", "k"},
                {"headers", "A: b"}};
  const Machine r = m.Redacted();
  // An empty secret stays empty, so a view can tell a password that is not set from one that is
  // hidden.
  EXPECT_EQ(r.Settings.at("password"), "");
  EXPECT_EQ(r.Settings.at("token"), "(hidden)");
  EXPECT_EQ(r.Settings.at("apiKey"), "(hidden)");
  EXPECT_EQ(r.Settings.at("headers"), "(hidden)");
  EXPECT_EQ(r.Settings.at("endpoint"), "https://h/api");
  EXPECT_EQ(m.Settings.at("token"), "t0k");  // the original is untouched

  // Here the keys go too, even that of the empty password: of eight settings, password, token,
  // apiKey and headers are dropped and four stay.
  const Machine w = m.WithoutSecrets();
  EXPECT_EQ(w.Settings, (std::map<std::string, std::string>{{"apiKeyHeader", "X-Key"},
                                                            {"authType", "bearer"},
                                                            {"endpoint", "https://h/api"},
                                                            {"username", "u"}}));
  EXPECT_EQ(m.Settings.size(), 8u);
  EXPECT_TRUE(Machine{}.Redacted().Settings.empty());
}

}  // namespace
}  // namespace kel::model
