// The read side of machines, groups and tags, and the sealing of secret settings.
#include "internal/store/machines.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <memory>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/json.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/model/protocol.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/machines_internal.hpp"

namespace kel::store {
namespace {

// The machine-settings box; null until SetMachineSecretKey installs one.
std::atomic<std::shared_ptr<const secretbox::Box>> gBox;

// Returns a copy, so a caller goes on with one key even if SetMachineSecretKey replaces the box
// meanwhile. With no key installed it is a default-built Box.
secretbox::Box machineBox() {
  auto b = gBox.load();
  return b ? *b : secretbox::Box();
}

// Reads the settings column into a sorted map. JSON null counts as no settings, while an array or
// a plain value is an error.
Result<std::map<std::string, std::string>> parseSettings(std::string_view text) {
  std::map<std::string, std::string> out;
  auto v = core::ParseJSON(text);
  if (!v) return Err::Wrap(v.err(), "settings");
  if (v->is_null()) return out;
  if (!v->is_object()) return Err::New("settings: not a JSON object");
  // A number such as 5 becomes the text "5", and an object becomes its JSON text, so no entry is
  // dropped.
  for (const auto& kv : v->as_object()) {
    const auto& val = kv.value();
    // Values are texts; anything else (never written by this server) keeps its JSON.
    out[std::string(kv.key())] = val.is_string() ? std::string(val.as_string()) : core::ToJSON(val);
  }
  return out;
}

// The left join keeps machines that belong to no line; an inner join would lose them.
constexpr std::string_view kMachineFrom = " FROM machines m LEFT JOIN lines l ON l.id = m.line_id";

}  // namespace

// An empty secret removes the box. Settings already sealed in the database stay as they are, and
// reading them depends on the key installed at that time.
void SetMachineSecretKey(std::string_view secret) {
  if (secret.empty()) {
    gBox.store(nullptr);
    return;
  }
  gBox.store(std::make_shared<const secretbox::Box>(
      secretbox::Box::New(secret, secretbox::kPurposeMachineSettings)));
}

std::string SettingUnreadable::Text() const {
  return fmt::format("machine {}, setting {}: {}", Machine, Key, Cause.Text());
}

// With a tag count of 3, {"id":1} loses its brace, the extra text is {"tagCount":3}, and copying
// that from its second character after a comma gives {"id":1,"tagCount":3}. This relies on the
// machine's own object having at least one field; otherwise the comma would break the JSON.
void WriteJSON(core::JsonWriter& w, const MachineSummary& m) {
  // The machine's own writer, with the summary's keys added before its closing brace.
  std::string machine = model::ToJSON(static_cast<const model::Machine&>(m));
  if (!machine.empty() && machine.back() == '}') machine.pop_back();
  std::string extra;
  core::JsonWriter x(extra);
  x.BeginObject().Field("tagCount", m.TagCount);
  // Left out when empty, so the key appears only for a machine with an unreadable setting.
  if (!m.SettingsError.empty()) x.Field("settingsError", m.SettingsError);
  x.EndObject();
  machine += ',';
  machine.append(extra, 1, std::string::npos);
  w.Raw(machine);
}

// Leaves sealed settings sealed; openSettings is the separate second step, which lets ListMachines
// handle a setting that cannot be read by itself.
kel::Err scanMachineRow(const Row& r, model::Machine& m) {
  std::string settings;
  int64_t port = 0, unitID = 0, scanMs = 0, timeoutMs = 0, base = 0;
  RowReader rd(r);
  // Columns are read by position, so this chain must follow the order of kMachineColumns. The
  // reader is asked for an error once, after the last column.
  rd(m.ID)(m.Name)(m.LineID)(m.LineName)(m.LineSlug)(m.Protocol)(m.IP)(m.BackupIP)(settings);
  rd(port)(unitID)(scanMs)(timeoutMs)(base)(m.SupportsMaskWrite)(m.Enabled)(m.Simulated);
  rd(m.Internal)(m.Description)(m.CreatedAt)(m.UpdatedAt);
  if (rd.Error()) return rd.Error();
  m.Port = port;
  m.UnitID = unitID;
  m.ScanMs = scanMs;
  m.TimeoutMs = timeoutMs;
  m.AddressBase = base;
  auto s = parseSettings(settings);
  if (!s) return Err::Wrap(s.err(), "machine {}", m.Name);
  m.Settings = std::move(*s);
  return {};
}

// Opens the values in place. On failure it stops at the first bad key: that value stays sealed,
// keys sorted before it are already open, and later ones are untouched.
kel::Err openSettings(model::Machine& m) {
  const secretbox::Box box = machineBox();
  for (auto& [key, value] : m.Settings) {
    // Values that are not sealed pass through, so a secret stored as plain text can still be read.
    if (!secretbox::IsSealed(value)) continue;
    auto plain = box.Open(value);
    // The typed error carries the machine and the key, which lets callers tell an unreadable
    // secret from a database failure with As<SettingUnreadable>.
    if (!plain) return Err::Of(SettingUnreadable(m.ID, m.Name, key, plain.err()));
    value = std::move(*plain);
  }
  return {};
}

// Reads the row and opens its secrets, all or nothing: one unreadable setting fails the machine.
kel::Err scanMachine(const Row& r, model::Machine& m) {
  if (kel::Err e = scanMachineRow(r, m)) return e;
  return openSettings(m);
}

kel::Err scanTagRow(const Row& r, model::Tag& t) {
  std::string dataType, byteOrder, padding, simulation;
  std::optional<int64_t> bit, strLen;
  std::optional<std::string> sim;
  int64_t address = 0;
  RowReader rd(r);
  // Must follow the order of kTagColumns, as the values are matched by position alone.
  rd(t.ID)(t.GroupID)(t.MachineID)(t.Name)(address)(dataType)(bit)(byteOrder)(strLen)(t.Scale);
  rd(t.Offset)(t.Unit)(t.Description)(t.Writable)(t.WriteMin)(t.WriteMax)(t.WriteStep);
  rd(t.ConfirmRequired)(t.BitWriteMode)(sim)(t.WriteRole)(t.Deadband)(t.Item)(padding);
  rd(t.Formula);
  if (rd.Error()) return rd.Error();
  t.Address = address;
  t.DataType = decode::DataType(std::move(dataType));
  t.BitIndex = bit;
  t.ByteOrder = decode::ByteOrder(std::move(byteOrder));
  t.StringLength = strLen;
  t.StringPadding = decode::StringPadding(std::move(padding));
  // Clears what a reused Tag may still hold, so a null column always means no simulation.
  t.Simulation.reset();
  if (sim) {
    auto s = model::FromJSONText<model::Simulation>(*sim);
    if (!s) return Err::Wrap(s.err(), "tag {}: simulation", t.Name);
    t.Simulation = std::move(*s);
  }
  return {};
}

Result<std::vector<model::Group>> loadGroups(const core::Context& ctx, Q& q, int64_t machineID) {
  std::vector<model::Group> groups;
  {
    // The inner block ends the first result before the second query starts on the same q.
    auto rows = q.Query(ctx,
                        "SELECT id, name, register_type, start_address, end_address, sort_order "
                        "FROM register_groups WHERE machine_id = $1 ORDER BY sort_order, id",
                        {machineID});
    if (!rows) return rows.err();
    while (rows->Next()) {
      model::Group g;
      std::string type;
      if (kel::Err e = rows->Scan(g.ID, g.Name, type, g.Start, g.End, g.SortOrder)) return e;
      g.RegisterType = model::RegisterType(std::move(type));
      groups.push_back(std::move(g));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // Maps ids to positions, not pointers. The vector is complete by now and is not resized again,
  // so the positions stay right.
  std::map<int64_t, size_t> byID;
  for (size_t i = 0; i < groups.size(); ++i) byID[groups[i].ID] = i;
  // Reads the tags of all groups in one query instead of one for each group. As they arrive
  // sorted, appending keeps each group's tags in order of address and bit, with tags without a bit
  // first.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT {} FROM tags t WHERE t.machine_id = $1 "
                                  "ORDER BY t.address, t.bit_index NULLS FIRST, t.id",
                                  kTagColumns),
                      {machineID});
  if (!rows) return rows.err();
  while (rows->Next()) {
    model::Tag t;
    if (kel::Err e = scanTagRow(rows->Current(), t)) return e;
    // A tag whose group is not among those read above is passed over.
    if (auto it = byID.find(t.GroupID); it != byID.end())
      groups[it->second].Tags.push_back(std::move(t));
  }
  if (kel::Err e = rows->Error()) return e;
  return groups;
}

// The counterpart of openSettings for writing: secret settings are sealed and the others copied.
// It builds a new map, so the caller's machine keeps its readable values.
Result<std::map<std::string, std::string>> settingsOf(const model::Machine& m) {
  const secretbox::Box box = machineBox();
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : m.Settings) {
    if (!model::IsSecretSetting(key)) {
      out[key] = value;
      continue;
    }
    auto sealed = box.Seal(value);
    // Nothing is returned after a failure, so a secret is not passed on for storing in plain form.
    if (!sealed) return Err::Wrap(sealed.err(), "encrypt setting {}", key);
    out[key] = std::move(*sealed);
  }
  return out;
}

std::string settingsJSON(const std::map<std::string, std::string>& s) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : s) w.Field(k, v);
  w.EndObject();
  return out;
}

// The backslash is PostgreSQL's default escape in LIKE and needs escaping as well. Callers add
// their own wildcards after this call, otherwise those would be taken literally.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Reads the machine first and its groups with their tags afterwards. Unlike ListMachines, it fails
// if a single secret cannot be opened.
Result<model::Machine> GetMachine(const core::Context& ctx, Q& q, int64_t id) {
  auto res = q.QueryRow(
      ctx, fmt::format("SELECT {}{} WHERE m.id = $1", kMachineColumns, kMachineFrom), {id});
  if (kel::Err e = res.Error()) return e;
  if (!res.Found()) return NotFound();
  model::Machine m;
  if (kel::Err e = scanMachine(res.Current(), m)) return e;
  auto groups = loadGroups(ctx, q, id);
  if (!groups) return groups.err();
  m.Groups = std::move(*groups);
  return m;
}

// Gives machines without their groups and tags, only the number of tags. unassignedOnly takes
// precedence: lineID is ignored when both are given.
Result<std::vector<MachineSummary>> ListMachines(const core::Context& ctx, Q& q,
                                                 std::optional<int64_t> lineID,
                                                 bool unassignedOnly) {
  std::string sql =
      fmt::format("SELECT {}, (SELECT count(*) FROM tags t WHERE t.machine_id = m.id){}",
                  kMachineColumns, kMachineFrom);
  Args args;
  if (unassignedOnly) {
    sql += " WHERE m.line_id IS NULL";
  } else if (lineID) {
    sql += " WHERE m.line_id = $1";
    args.push_back(*lineID);
  }
  sql += " ORDER BY lower(m.name), m.id";
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<MachineSummary> out;
  while (rows->Next()) {
    MachineSummary s;
    if (kel::Err e = scanMachineRow(rows->Current(), s)) return e;
    // Column positions start at 0, so kMachineColumnCount is the one right after the machine's
    // columns, where the query puts the count.
    if (kel::Err e = ScanColumn(rows->Current(), kMachineColumnCount, s.TagCount)) return e;
    // One machine with an unreadable secret must not hide the whole list: it is listed
    // with the reason, without the setting that cannot be read.
    while (kel::Err e = openSettings(s)) {
      // Each round removes the setting that failed and tries again, so the loop ends after at most
      // one round for each setting. Values opened in earlier rounds are no longer sealed and are
      // skipped.
      const auto* bad = As<SettingUnreadable>(e);
      if (!bad) return e;
      // Keeps the first reason only, though settings that fail later are removed as well.
      if (s.SettingsError.empty()) s.SettingsError = e.Text();
      s.Settings.erase(bad->Key);
    }
    out.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Collects the ids first and loads each machine afterwards, so the first result is closed before
// GetMachine runs its own queries on q.
Result<EnabledMachines> ListEnabledMachines(const core::Context& ctx, Q& q) {
  std::vector<std::pair<int64_t, std::string>> ids;
  {
    auto rows = q.Query(ctx, "SELECT id, name FROM machines WHERE enabled ORDER BY id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t id = 0;
      std::string name;
      if (kel::Err e = rows->Scan(id, name)) return e;
      ids.emplace_back(id, std::move(name));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  EnabledMachines out;
  for (auto& [id, name] : ids) {
    auto m = GetMachine(ctx, q, id);
    if (m) {
      out.Machines.push_back(std::move(*m));
    } else if (As<SettingUnreadable>(m.err())) {
      // A machine with an unreadable secret is set aside with its reason, so the others can still
      // be used. Any other failure ends the whole call.
      out.Unreadable.push_back({id, std::move(name), m.err()});
    } else {
      return m.err();
    }
  }
  return out;
}

// Compares without regard to case, and ignoreID lets a machine keep its own name. EXISTS yields a
// row in either case, so taken is always set on success.
Result<bool> NameAvailable(const core::Context& ctx, Q& q, std::string_view name,
                           int64_t ignoreID) {
  bool taken = false;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM machines WHERE lower(name) = "
                          "lower($1::text) AND id <> $2)",
                          {name, ignoreID})
                   .Scan(taken);
  if (e) return e;
  return !taken;
}

// Address, port and unit must all be equal, and the machine itself is left out by its id. An empty
// result means that no other machine shares them; BackupIP is not compared.
Result<std::vector<std::string>> SameEndpoint(const core::Context& ctx, Q& q,
                                              const model::Machine& m) {
  auto rows = q.Query(ctx,
                      "SELECT name FROM machines WHERE id <> $1 AND ip = $2 AND port = $3 AND "
                      "unit_id = $4 ORDER BY name",
                      {m.ID, m.IP, m.Port, m.UnitID});
  if (!rows) return rows.err();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string n;
    if (kel::Err e = rows->Scan(n)) return e;
    out.push_back(std::move(n));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<std::vector<SimulatedMachine>> ListSimulatedMachines(const core::Context& ctx, Q& q) {
  auto rows =
      q.Query(ctx, "SELECT id, name, port, internal FROM machines WHERE simulated ORDER BY id");
  if (!rows) return rows.err();
  std::vector<SimulatedMachine> out;
  while (rows->Next()) {
    SimulatedMachine s;
    if (kel::Err e = rows->Scan(s.ID, s.Name, s.Port, s.Internal)) return e;
    out.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Returns the number of machines rewritten, not of settings. After an error, earlier updates
// remain unless q is a transaction that the caller rolls back.
Result<int64_t> SealMachineSecrets(const core::Context& ctx, Q& q) {
  // Without a key there is nothing to seal with, so the table is not even read.
  if (!gBox.load()) return int64_t{0};
  // Candidates are collected before the first update, so no result is open on q while it writes.
  std::vector<model::Machine> todo;
  {
    auto rows = q.Query(ctx, "SELECT id, name, settings FROM machines ORDER BY id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      model::Machine m;
      std::string settings;
      if (kel::Err e = rows->Scan(m.ID, m.Name, settings)) return e;
      auto s = parseSettings(settings);
      if (!s) return Err::Wrap(s.err(), "machine {}", m.Name);
      m.Settings = std::move(*s);
      bool needs = false;
      // One non-empty secret in plain form is enough to select the machine; empty values alone do
      // not cause a rewrite.
      for (const auto& [k, v] : m.Settings)
        if (model::IsSecretSetting(k) && !v.empty() && !secretbox::IsSealed(v)) needs = true;
      if (needs) todo.push_back(std::move(m));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  int64_t n = 0;
  for (const auto& m : todo) {
    auto s = settingsOf(m);
    if (!s) return s.err();
    // Replaces the whole settings object, which is why settingsOf also carries over the settings
    // that are not secret.
    auto r = q.Exec(ctx, "UPDATE machines SET settings = $2::jsonb WHERE id = $1",
                    {m.ID, settingsJSON(*s)});
    if (!r) return r.err();
    ++n;
  }
  return n;
}

}  // namespace kel::store
