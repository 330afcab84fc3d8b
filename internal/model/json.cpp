// JSON writers of the model's records.
#include "internal/model/json.hpp"

#include "internal/core/timefmt.hpp"

namespace kel::model {

namespace {

// Writes the key in either case, with null for an unset value, so a reader can tell "not set" from
// 0. Fields guarded by an if in the writers below drop the key instead.
template <class T>
void nullable(core::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v)
    w.Value(*v);
  else
    w.Null();
}

// Goes through this namespace's FormatTime, not core's, so that an unset time gets its special
// text.
void time(core::JsonWriter& w, std::string_view key, core::WallTime t) {
  w.Field(key, FormatTime(t));
}

}  // namespace

// Unset means equal to a default-constructed WallTime, which is the clock's epoch. A real time of
// exactly that instant is therefore written as the zero time too.
std::string FormatTime(core::WallTime t) {
  // An unset time keeps the text of the zero time that stored rows and clients know.
  if (t == core::WallTime{}) return "0001-01-01T00:00:00Z";
  return core::FormatTime(t);
}

// Writes the whole tree: the machine, its groups and, through them, their tags. Optional texts
// such as the line name and backup address lose their key when empty, whereas lineId stays as null
// and the description stays as an empty string.
void WriteJSON(core::JsonWriter& w, const Machine& m) {
  w.BeginObject();
  w.Field("id", m.ID);
  w.Field("name", m.Name);
  nullable(w, "lineId", m.LineID);
  if (!m.LineName.empty()) w.Field("lineName", m.LineName);
  if (!m.LineSlug.empty()) w.Field("lineSlug", m.LineSlug);
  w.Field("protocol", m.Protocol);
  w.Field("ip", m.IP);
  if (!m.Settings.empty()) {
    // One nested object with a member per setting; with no settings the key is missing rather than
    // an empty object.
    w.Key("settings").BeginObject();
    for (const auto& [k, v] : m.Settings) w.Field(k, v);
    w.EndObject();
  }
  if (!m.BackupIP.empty()) w.Field("backupIp", m.BackupIP);
  w.Field("port", m.Port);
  w.Field("unitId", m.UnitID);
  w.Field("scanMs", m.ScanMs);
  w.Field("timeoutMs", m.TimeoutMs);
  w.Field("addressBase", m.AddressBase);
  w.Field("supportsMaskWrite", m.SupportsMaskWrite);
  w.Field("enabled", m.Enabled);
  w.Field("simulated", m.Simulated);
  w.Field("internal", m.Internal);
  w.Field("description", m.Description);
  time(w, "createdAt", m.CreatedAt);
  time(w, "updatedAt", m.UpdatedAt);
  // Always present, as [] for a machine without groups, so a reader can loop over it without a
  // check.
  w.Key("groups").BeginArray();
  for (const auto& g : m.Groups) WriteJSON(w, g);
  w.EndArray();
  w.EndObject();
}

// An id of 0 and an empty key are left out, so a group without an id does not show 0 as if it were
// one. The tags array is written even when empty.
void WriteJSON(core::JsonWriter& w, const Group& g) {
  w.BeginObject();
  if (g.ID != 0) w.Field("id", g.ID);
  if (!g.Key.empty()) w.Field("key", g.Key);
  w.Field("name", g.Name);
  w.Field("registerType", g.RegisterType.Name());
  w.Field("startAddress", g.Start);
  w.Field("endAddress", g.End);
  w.Field("sortOrder", g.SortOrder);
  w.Key("tags").BeginArray();
  for (const auto& t : g.Tags) WriteJSON(w, t);
  w.EndArray();
  w.EndObject();
}

// The three ids are dropped when 0, each by itself. The other numbers are written even at 0, so a
// scale of 0 appears as it is stored and not as the 1 it counts for.
void WriteJSON(core::JsonWriter& w, const Tag& t) {
  w.BeginObject();
  if (t.ID != 0) w.Field("id", t.ID);
  if (t.GroupID != 0) w.Field("groupId", t.GroupID);
  if (t.MachineID != 0) w.Field("machineId", t.MachineID);
  w.Field("name", t.Name);
  w.Field("address", t.Address);
  if (!t.Item.empty()) w.Field("item", t.Item);
  w.Field("dataType", t.DataType.Name());
  nullable(w, "bitIndex", t.BitIndex);
  w.Field("byteOrder", t.ByteOrder.Name());
  nullable(w, "stringLength", t.StringLength);
  w.Field("scale", t.Scale);
  w.Field("offset", t.Offset);
  w.Field("unit", t.Unit);
  w.Field("description", t.Description);
  w.Field("deadband", t.Deadband);
  w.Field("writable", t.Writable);
  // Null keeps an unset bound apart from a bound of 0, which a plain number could not do.
  nullable(w, "writeMin", t.WriteMin);
  nullable(w, "writeMax", t.WriteMax);
  nullable(w, "writeStep", t.WriteStep);
  w.Field("confirmRequired", t.ConfirmRequired);
  w.Field("bitWriteMode", t.BitWriteMode);
  w.Field("stringPadding", t.StringPadding.Name());
  if (!t.Formula.empty()) w.Field("formula", t.Formula);
  if (t.Simulation) {
    // The key has to come directly before the nested writer, which supplies the object as its
    // value.
    w.Key("simulation");
    WriteJSON(w, *t.Simulation);
  }
  w.Field("writeRole", t.WriteRole);
  w.EndObject();
}

// The pattern, range and period are always written; the remaining settings appear only when they
// differ from zero, empty or false.
void WriteJSON(core::JsonWriter& w, const Simulation& s) {
  w.BeginObject();
  w.Field("pattern", s.Pattern);
  w.Field("min", s.Min);
  w.Field("max", s.Max);
  w.Field("periodS", s.PeriodS);
  // Passed through Raw, not Field, so the stored text goes in as a JSON value of its own and is
  // not quoted again as a string. It has to be valid JSON, or the whole document breaks.
  if (!s.Initial.empty()) w.Key("initial").Raw(s.Initial);
  if (s.Noise != 0) w.Field("noise", s.Noise);
  if (!s.Values.empty()) {
    w.Key("values").BeginArray();
    // As with the initial value, each entry is JSON text already, so numbers and strings can stand
    // side by side in the array.
    for (const auto& v : s.Values) w.Raw(v);
    w.EndArray();
  }
  if (!s.Source.empty()) w.Field("source", s.Source);
  if (s.LagS != 0) w.Field("lagS", s.LagS);
  // Inside the condition the value can only be true; false is expressed by the missing key.
  if (s.Retentive) w.Field("retentive", true);
  if (!s.Expr.empty()) w.Field("expr", s.Expr);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const SimControl& c) {
  w.BeginObject();
  w.Field("running", c.Running);
  w.Field("speed", c.Speed);
  w.Field("offline", c.Offline);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Line& l) {
  w.BeginObject();
  w.Field("id", l.ID);
  w.Field("name", l.Name);
  w.Field("slug", l.Slug);
  w.Field("description", l.Description);
  w.Field("sortOrder", l.SortOrder);
  w.Field("machineCount", l.MachineCount);
  time(w, "createdAt", l.CreatedAt);
  w.EndObject();
}

// A default port of 0, an empty settings list and a false readOnly are left out. The items and
// unitId fields are written whatever their value.
void WriteJSON(core::JsonWriter& w, const ProtocolInfo& p) {
  w.BeginObject();
  w.Field("id", p.ID);
  w.Field("transport", p.Transport);
  w.Field("items", p.Items);
  w.Field("unitId", p.UnitID);
  if (p.DefaultPort != 0) w.Field("defaultPort", p.DefaultPort);
  if (!p.Settings.empty()) {
    w.Key("settings").BeginArray();
    for (const auto& s : p.Settings) w.String(s);
    w.EndArray();
  }
  if (p.ReadOnly) w.Field("readOnly", true);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const FieldError& e) {
  w.BeginObject();
  w.Field("field", e.Field);
  w.Field("message", e.Message);
  w.EndObject();
}

// Keeps the order in which the checks reported. An empty list gives [], not null.
void WriteJSON(core::JsonWriter& w, const Errors& errs) {
  w.BeginArray();
  for (const auto& e : errs) WriteJSON(w, e);
  w.EndArray();
}

// Nests the options as an object and the columns as an array. Both keys are always there: a table
// with default options gets "options": {} and one without columns gets "columns": [].
void WriteJSON(core::JsonWriter& w, const DataTable& t) {
  w.BeginObject();
  w.Field("id", t.ID);
  w.Field("name", t.Name);
  w.Field("description", t.Description);
  w.Field("logMode", t.LogMode);
  w.Field("intervalMs", t.IntervalMs);
  w.Field("retentionDays", t.RetentionDays);
  w.Field("rollupRetentionDays", t.RollupRetentionDays);
  w.Key("options");
  WriteJSON(w, t.Options);
  w.Field("enabled", t.Enabled);
  time(w, "createdAt", t.CreatedAt);
  time(w, "updatedAt", t.UpdatedAt);
  w.Key("columns").BeginArray();
  for (const auto& c : t.Columns) WriteJSON(w, c);
  w.EndArray();
  w.EndObject();
}

// tagId is null once the tag is gone, while the fields filled in from the tag vanish when empty or
// 0. A column whose tag fields were never filled thus has no tagName, machineId, machineName,
// dataType or unit.
void WriteJSON(core::JsonWriter& w, const Column& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  nullable(w, "tagId", c.TagID);
  w.Field("columnName", c.ColumnName);
  w.Field("columnType", c.ColumnType);
  w.Field("active", c.Active);
  w.Field("sortOrder", c.SortOrder);
  // A missing key stands for 0, the table's own interval.
  if (c.IntervalMs != 0) w.Field("intervalMs", c.IntervalMs);
  if (!c.TagName.empty()) w.Field("tagName", c.TagName);
  if (c.MachineID != 0) w.Field("machineId", c.MachineID);
  if (!c.MachineName.empty()) w.Field("machineName", c.MachineName);
  if (!c.DataType.Name().empty()) w.Field("dataType", c.DataType.Name());
  if (!c.Unit.empty()) w.Field("unit", c.Unit);
  w.EndObject();
}

// The optional tag ids are tested for being set, not for being non-zero: a trigger tag id of 0 is
// written, a heartbeat of 0 is not.
void WriteJSON(core::JsonWriter& w, const LogOptions& o) {
  w.BeginObject();
  // Compared with != and not >, so a negative value still shows up in the output instead of
  // vanishing.
  if (o.DeadbandAbs != 0) w.Field("deadbandAbs", o.DeadbandAbs);
  if (o.DeadbandPct != 0) w.Field("deadbandPct", o.DeadbandPct);
  if (o.HeartbeatMs != 0) w.Field("heartbeatMs", o.HeartbeatMs);
  if (o.FastTagID) w.Field("fastTagId", *o.FastTagID);
  if (o.FastIntervalMs != 0) w.Field("fastIntervalMs", o.FastIntervalMs);
  if (o.TriggerTagID) w.Field("triggerTagId", *o.TriggerTagID);
  if (!o.TriggerOp.empty()) w.Field("triggerOp", o.TriggerOp);
  if (!o.TriggerValue.empty()) w.Field("triggerValue", o.TriggerValue);
  if (!o.TriggerValue2.empty()) w.Field("triggerValue2", o.TriggerValue2);
  if (o.TriggerOnBatch) w.Field("triggerOnBatch", true);
  if (o.TriggerOnShift) w.Field("triggerOnShift", true);
  // The test is on the list, not on its entries: {0} is written as [0], which keeps a schedule of
  // Sundays only.
  if (!o.ScheduleDays.empty()) {
    w.Key("scheduleDays").BeginArray();
    for (int64_t d : o.ScheduleDays) w.Int(d);
    w.EndArray();
  }
  if (!o.ScheduleFrom.empty()) w.Field("scheduleFrom", o.ScheduleFrom);
  if (!o.ScheduleTo.empty()) w.Field("scheduleTo", o.ScheduleTo);
  if (o.InterlockTagID) w.Field("interlockTagId", *o.InterlockTagID);
  w.EndObject();
}

}  // namespace kel::model
