// The value a control sends and the proof that its tag can take it: right kind, within
// the control's and the tag's limits, on the step grid, and unchanged by the trip
// through the tag's register coding.
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace detail {

namespace {

bool isBool(const catalog::Tag& t) { return t.DataType.Id() == decode::Type::BOOL; }
bool isText(const catalog::Tag& t) { return t.DataType.IsText(); }

// {"min": ..., "max": ...} with null for an absent bound.
std::string boundsJSON(const Bounds& b) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("min");
  if (b.min)
    j.Double(*b.min);
  else
    j.Null();
  j.Key("max");
  if (b.max)
    j.Double(*b.max);
  else
    j.Null();
  j.EndObject();
  return out;
}

// Ties the refusal to the "value" field. The details stay empty unless the caller passes the
// bounds.
kel::Err valueErr(Msg m, std::string message, std::string details = {}) {
  return RefuseField(m, "value", std::move(message), std::move(details));
}

}  // namespace

// Converts only what has one clear meaning for the tag and passes the rest on unchanged for
// checkValue to refuse. On a BOOL tag 1 becomes true, while 2 stays 2.
Any normalise(const Any& value, const catalog::Tag& t) {
  if (value.IsJSON() || value.IsNone()) return value;
  const decode::Value& v = value.v;
  if (isBool(t)) {
    if (v.IsInt() && (v.Int() == 0 || v.Int() == 1)) return Any(v.Int() == 1);
    if (v.IsFloat() && (v.Float() == 0 || v.Float() == 1)) return Any(v.Float() == 1);
    return value;
  }
  if (isText(t)) return textValue(value);
  // checkValue accepts floats only for a number, so the integer 12 has to go on as 12.0.
  if (v.IsInt()) return Any(static_cast<double>(v.Int()));
  return value;
}

Any textValue(const Any& value) {
  if (value.IsJSON()) return value;
  const decode::Value& v = value.v;
  if (v.IsBool()) return Any(v.Bool() ? "true" : "false");
  if (v.IsInt()) return Any(std::to_string(v.Int()));
  // Written without an exponent: 1e21 becomes a 1 followed by 21 zeros.
  if (v.IsFloat()) return Any(core::FormatFloatF(v.Float()));
  return value;
}

// An empty result means that the value is no number, as with a bool or a text.
std::optional<double> toFloat(const decode::Value& v) {
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsUint()) return static_cast<double>(v.Uint());
  if (v.IsFloat()) return v.Float();
  return std::nullopt;
}

std::string fmtNum(std::optional<double> v) { return v ? core::FormatFloatV(*v) : "any"; }

// Takes the stricter bound of control and tag on each side: -5 to 80 against 0 to 100 gives 0 to
// 80. A bound missing on both stays open. If the two ranges do not meet, the minimum ends above
// the maximum and no number passes checkValue.
Bounds limits(const Constraints& c, const catalog::Tag& t) {
  Bounds b;
  for (const std::optional<double>& m : {c.Min, t.WriteMin})
    if (m && (!b.min || *m > *b.min)) b.min = m;
  for (const std::optional<double>& m : {c.Max, t.WriteMax})
    if (m && (!b.max || *m < *b.max)) b.max = m;
  return b;
}

// Expects a value that has been through normalise. Callers must go on with the returned value,
// because the step grid may have moved it.
kel::Result<Any> checkValue(const catalog::Tag& t, const Any& value, std::optional<double> step,
                            const Constraints& c) {
  const bool plain = !value.IsJSON();
  if (isBool(t)) {
    if (!plain || !value.v.IsBool()) return valueErr(Msg::NeedsOnOff, Text(Msg::NeedsOnOff));
    return value;
  }
  if (isText(t)) {
    if (!plain || !value.v.IsString()) return valueErr(Msg::NeedsText, Text(Msg::NeedsText));
    // The length is counted in bytes: a limit of 8 takes four two-byte characters and refuses
    // five.
    if (static_cast<int64_t>(value.v.String().size()) > t.StringLength)
      return valueErr(Msg::AtMostChars, Text(Msg::AtMostChars, t.StringLength));
    return value;
  }
  if (!plain || !value.v.IsFloat() || !std::isfinite(value.v.Float()))
    return valueErr(Msg::NeedsNumber, Text(Msg::NeedsNumber));

  const Bounds b = limits(c, t);
  double v = value.v.Float();
  // A missing, zero or negative step means no grid, which also keeps the division from a zero.
  if (step && *step > 0) {
    const double base = b.min.value_or(0);
    // The grid starts at the minimum, or at 0 without one. With minimum 1 and step 2, a value of 4
    // gives 1.5 steps, rounded to 2, and so becomes 5.
    v = std::round((v - base) / *step) * *step + base;
    // Drops the binary residue of the multiplication: three steps of 0.1 give 0.30000000000000004,
    // which would fail a maximum of 0.3.
    v = std::round(v * 1e9) / 1e9;
  }
  // Checked after the rounding, since the grid can carry a value over a limit or back inside. With
  // minimum 0, maximum 10 and step 4, a 10 becomes 12 and is refused.
  if ((b.min && *b.min > v) || (b.max && *b.max < v))
    return valueErr(Msg::Between, Text(Msg::Between, fmtNum(b.min), fmtNum(b.max)), boundsJSON(b));

  // Encodes and decodes the value to see what the register would hold. A scaled or whole-number
  // type can round a permitted value out of its limits: 10.04 in an INT16 reads back as 10, below
  // a minimum of 10.02.
  kel::Result<std::vector<uint16_t>> words =
      decode::EncodeEngineering(decode::Value(v), t.Spec, model::ApplyFormula);
  if (!words) return valueErr(Msg::DoesNotFit, Text(Msg::DoesNotFit));
  kel::Result<decode::Value> back = decode::Words(*words, t.Spec, model::ApplyFormula);
  if (!back) return Any(v);
  std::optional<double> seen = toFloat(*back);
  if (!seen) return Any(v);
  if ((b.min && *seen < *b.min - 1e-9) || (b.max && *seen > *b.max + 1e-9))
    return valueErr(Msg::WouldBeWritten,
                    Text(Msg::WouldBeWritten, core::FormatFloatV(v), core::FormatFloatV(*seen),
                         fmtNum(b.min), fmtNum(b.max)),
                    boundsJSON(b));
  return Any(v);
}

// Compares through the tag's coding, so a written 42.0 matches an integer 42 read from a UINT16.
// JSON values never match.
bool equalValue(const Any& written, const Any& seen, const catalog::Tag& t) {
  if (written.IsJSON() || seen.IsJSON()) return false;
  return decode::Equal(written.v, seen.v, t.Spec, model::ApplyFormula);
}

// An empty result means that nothing usable came back, and TestWrite then reports the write as
// unverified.
Any readBack(const catalog::Tag& t, const driver::RawRange& raw) {
  if (t.RegisterType.Name() == "coil") {
    if (raw.Bits.empty()) return {};
    return Any(static_cast<bool>(raw.Bits.front()));
  }
  if (t.RegisterType.Name() != "items" && isBool(t)) {
    if (raw.Words.empty()) return {};
    const int64_t bit = t.Spec.BitIndex;
    if (bit < 0 || bit > 15) return Any(false);
    // The shift brings the wanted bit to place 0: bit 3 of 0x0008 reads true, of 0x0007 false.
    return Any(((raw.Words.front() >> bit) & 1u) != 0);
  }
  kel::Result<decode::Value> v = decode::Words(raw.Words, t.Spec, model::ApplyFormula);
  if (!v) return {};
  return Any(std::move(*v));
}

}  // namespace detail

// --- The screen control's value -----------------------------------------------------

using detail::Msg;

// A freely chosen or stepped number needs both limits on the tag itself; those of the control do
// not count. On and off, texts and internal machines are exempt.
kel::Err Service::requireLimits(const detail::authorisation& a) const {
  const std::string& type = a.tag->DataType.Name();
  if (type == "BOOL" || type == "STRING" || type == "WSTRING") return {};
  if (a.machine && a.machine->Internal) return {};
  if (!a.tag->WriteMin || !a.tag->WriteMax) return detail::Refuse(Msg::NeedLimits, a.tag->Path);
  return {};
}

// Toggle and increment build on this value, so a missing one or one not of good quality is refused
// rather than used as a base.
kel::Result<Any> Service::current(const catalog::Tag& t) const {
  if (d_.Live) {
    std::optional<live::Value> v = d_.Live->Latest(t.ID);
    if (v && v->Q == live::kGood) return Any(v->V);
  }
  return detail::Refuse(Msg::CurrentUnknown, t.Path);
}

// The control's operation picks the value, and each branch that gets one ends in the same
// normalise and checkValue. Even a fixed "set" value therefore has to meet the limits.
kel::Result<Any> Service::newValue(const detail::authorisation& a, const Request& req) const {
  const catalog::Tag& t = *a.tag;
  const Constraints& c = a.allowed->Constraints;
  const std::string& op = a.allowed->Op;
  Any value;
  std::optional<double> step = t.WriteStep;
  if (op == "set") {
    value = c.Value;
  } else if (op == "value") {
    value = req.Value;
    if (!c.Values.empty()) {
      // Both sides are normalised first, so a listed 1 matches a requested true on a BOOL tag. A
      // list takes the place of the tag's required limits.
      const Any mine = detail::normalise(req.Value, t);
      bool listed = false;
      for (const Any& v : c.Values)
        if (detail::equalValue(detail::normalise(v, t), mine, t)) listed = true;
      if (!listed)
        return detail::RefuseField(Msg::ValueNotAllowed, "value",
                                   detail::Text(Msg::ValueNotAllowed));
    } else if (kel::Err err = requireLimits(a)) {
      return err;
    }
    if (c.Step) step = c.Step;
  } else if (op == "toggle") {
    kel::Result<Any> now = current(t);
    if (!now) return now.err();
    std::vector<Any> cycle = c.Values;
    if (cycle.empty()) {
      if (t.DataType.Id() != decode::Type::BOOL) return detail::Refuse(Msg::ToggleNeedsValues);
      cycle = {Any(false), Any(true)};
    }
    // Stands when the current value is not in the cycle. Otherwise the entry after the first match
    // is taken, wrapping at the end: with 1, 2, 3 and a current 3, the index (2 + 1) % 3 = 0 gives
    // 1.
    value = cycle.front();
    for (size_t i = 0; i < cycle.size(); ++i) {
      if (detail::equalValue(detail::normalise(cycle[i], t), *now, t)) {
        value = cycle[(i + 1) % cycle.size()];
        break;
      }
    }
  } else if (op == "increment") {
    if (kel::Err err = requireLimits(a)) return err;
    kel::Result<Any> now = current(t);
    if (!now) return now.err();
    const decode::Value& p = now->v;
    if (now->IsJSON() || !(p.IsFloat() || p.IsInt()) || !c.Step)
      return detail::Refuse(Msg::IncrementNeeds);
    // Here the control's step is the amount to add, while the grid stays the tag's own. The sum is
    // clamped instead of refused: 98 plus 5 with a maximum of 100 gives 100.
    double v = *detail::toFloat(p) + *c.Step;
    const detail::Bounds b = detail::limits(c, t);
    if (b.min && v < *b.min) v = *b.min;
    if (b.max && v > *b.max) v = *b.max;
    value = Any(v);
  } else {
    return detail::Refuse(Msg::UnknownOp);
  }
  return detail::checkValue(t, detail::normalise(value, t), step, c);
}

}  // namespace kel::writesvc
