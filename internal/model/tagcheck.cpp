// Validation of tags: whether a tag can be read, written, scaled and simulated as
// configured, and whether the tags of one group fit into it without colliding.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "internal/calc/expr.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/model/text.hpp"
#include "internal/model/validate.hpp"

namespace kel::model {

namespace {

bool finite(double v) { return std::isfinite(v); }
// An unset limit gives false here; whether a limit may be left out is decided later in
// validateWrite.
bool setNotFinite(const std::optional<double>& v) { return v && !std::isfinite(*v); }

// Works on bytes with plain ASCII ranges, so the result does not depend on the locale and a UTF-8
// letter such as "ü" is refused. The empty test must come first because s[0] is read right after
// it.
bool validTagName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

using detail::oneOf;

// In these groups an address is itself one bit, so a BOOL there needs no bit index and other types
// are refused.
bool bitGroup(const RegisterType& r) { return r == kCoil || r == kDiscreteInput; }

// The addresses a tag that passed its checks takes in its group. Spans are found again
// through the addresses they cover, so a group of many tags is checked in linear time.
struct Span {
  // Points into the tag's own name, so a span must not outlive the Group it was made from.
  std::string_view name;
  int64_t first = 0;
  // Inclusive: a FLOAT32 at address 2 has first 2 and last 3.
  int64_t last = 0;
  int bit = -1;  // -1: no bit
};

// Keeps, for each covered address, the lowest index of the spans on it. Indexes grow in the order
// of adding, so the smallest index found over a span's addresses is the earliest colliding span.
// The cost depends on the addresses a span covers and not on how many spans were added before.
class SpanIndex {
 public:
  // The first span (in the order added) that meets s and counts as a collision: any
  // span meeting a span without a bit, or a span with the same bit or none. Null when
  // there is none.
  const Span* FirstCollision(const Span& s) const {
    size_t best = kNone;
    // An empty span meets nothing. The loop below relies on this test, as it stops only on
    // reaching s.last and would run past it otherwise.
    if (s.last < s.first) return nullptr;
    for (int64_t a = s.first;; ++a) {
      if (const auto it = slots_.find(a); it != slots_.end()) {
        const Slot& sl = it->second;
        // With A on bit 0 (index 0) and B on bit 1 (index 1) of one address, a new span on bit 1
        // gets min(kNone, 1) and finds B, while one without a bit takes any, which is 0, and finds
        // A. The bit must be below 16, since it indexes the array unchecked.
        best = std::min(best, s.bit < 0 ? sl.any : std::min(sl.noBit, sl.bits[s.bit]));
      }
      // Testing for the end before the increment keeps a from overflowing when s.last is the
      // largest int64.
      if (a == s.last) break;
    }
    // The pointer goes into a vector that Add may reallocate, so it must be used before the next
    // Add.
    return best == kNone ? nullptr : &spans_[best];
  }

  // Adds the span without looking for collisions; callers that want to know ask FirstCollision
  // first, or the span would find itself.
  void Add(const Span& s) {
    const size_t idx = spans_.size();
    spans_.push_back(s);
    if (s.last < s.first) return;
    for (int64_t a = s.first;; ++a) {
      Slot& sl = slots_[a];
      // A later span has a higher index, so min keeps the first one recorded.
      sl.any = std::min(sl.any, idx);
      if (s.bit < 0)
        sl.noBit = std::min(sl.noBit, idx);
      else
        sl.bits[s.bit] = std::min(sl.bits[s.bit], idx);
      if (a == s.last) break;
    }
  }

 private:
  // The largest size_t, so that std::min treats "no span" as worse than a real index.
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // The first span covering one address: of all, of those without a bit, per bit.
  struct Slot {
    size_t any = kNone;
    size_t noBit = kNone;
    std::array<size_t, 16> bits;
    // Index 0 is a real span, so zeroed entries would wrongly name the first tag as the user of
    // every bit.
    Slot() { bits.fill(kNone); }
  };
  std::vector<Span> spans_;
  std::unordered_map<int64_t, Slot> slots_;
};

}  // namespace

// Checks each tag alone, then its name against the earlier ones, then its place in the group. The
// base is added only to the numbers shown: with base 1 and a group 0–9, a tag at 10 is reported as
// "Address 11 is outside the group (1–10)".
Errors ValidateTags(int64_t base, std::string_view groupPath, const Group& g) {
  Errors errs;
  std::unordered_set<std::string> seen;
  SpanIndex spans;
  const auto shown = [base](int64_t a) { return detail::SatAdd(base, a); };

  for (size_t j = 0; j < g.Tags.size(); ++j) {
    const Tag& tag = g.Tags[j];
    const std::string t = fmt::format("{}.tags[{}]", groupPath, j);
    // Compared again below, so that errors of earlier tags do not stop this one from being placed.
    const size_t before = errs.size();
    errs.append(ValidateTag(g.RegisterType, t, tag));
    // Names are compared in lower case, so "Speed" and "SPEED" clash. Empty names take part too: a
    // second nameless tag gets this error besides the missing name.
    if (!seen.insert(detail::ToLower(tag.Name)).second)
      errs.add(t + ".name", fmt::format("Tag name {} is used twice", core::Quote(tag.Name)));
    // A tag with an error, even just a repeated name, takes no addresses, so it causes no
    // follow-up collisions. Tags in an items group are found by text and have no place to check.
    if (errs.size() != before || g.RegisterType == kItems) continue;

    // Valid tags take 1 to 250 addresses; a last address past the int64 range lies
    // beyond every group.
    const int64_t n = tag.Registers(g.RegisterType);
    int64_t lastAddr = 0;
    // Near the int64 limit the sum can wrap to a negative number, which would pass the test
    // against g.End; the flag catches that.
    const bool wraps = __builtin_add_overflow(tag.Address, n - 1, &lastAddr);
    if (tag.Address < g.Start || wraps || lastAddr > g.End) {
      if (n == 1)
        errs.add(t + ".address", fmt::format("Address {} is outside the group ({}–{})",
                                             shown(tag.Address), shown(g.Start), shown(g.End)));
      else
        errs.add(t + ".address",
                 fmt::format("{} needs {} addresses ({}–{}) but the group ends at {}",
                             tag.DataType.Name(), n, shown(tag.Address),
                             shown(detail::SatAdd(tag.Address, n - 1)), shown(g.End)));
      // A tag outside the group leaves no span, so later tags cannot collide with it.
      continue;
    }

    Span s{tag.Name, tag.Address, lastAddr, -1};
    // A BOOL in a coil or discrete input group keeps -1, so two of them at one address collide as
    // whole addresses.
    if (tag.DataType.Name() == "BOOL" && !bitGroup(g.RegisterType) && tag.BitIndex)
      s.bit = static_cast<int>(*tag.BitIndex);  // checked to be 0 to 15
    if (const Span* o = spans.FirstCollision(s)) {
      // The larger of the two starts is the first address both share: a FLOAT32 on 2–3 and an
      // INT16 on 3 give 3. When both have a bit, the collision can only be on the same bit, so the
      // bit is named instead.
      if (s.bit < 0 || o->bit < 0)
        errs.add(t + ".address", fmt::format("Address {} is already used by {}",
                                             shown(std::max(s.first, o->first)), o->name));
      else
        errs.add(t + ".bitIndex", fmt::format("Bit {} of address {} is already used by {}", s.bit,
                                              shown(tag.Address), o->name));
    }
    // Done after a collision as well, so later tags are also checked against this one.
    spans.Add(s);
  }
  return errs;
}

// Collects as many errors as it can in one pass; only an invalid data type ends it early, since
// the later checks depend on the type. It knows nothing of other tags or the group's range, which
// ValidateTags handles.
Errors ValidateTag(const RegisterType& r, std::string_view tp, const Tag& tag) {
  Errors errs;
  const std::string t(tp);
  if (tag.Name.empty())
    errs.add(t + ".name", "Tag name is required");
  else if (!validTagName(tag.Name))
    errs.add(t + ".name", "Start with a letter; letters, numbers and _ only, up to 63 characters");

  if (!tag.DataType.Valid()) {
    errs.add(t + ".dataType", "Choose a data type");
    return errs;
  }
  const std::string& dt = tag.DataType.Name();
  if (bitGroup(r) && dt != "BOOL")
    errs.add(t + ".dataType", fmt::format("Only BOOL is allowed in {}", r.Label()));
  if (!tag.ByteOrder.Valid())
    errs.add(t + ".byteOrder", "Byte order must be ABCD, CDAB, BADC or DCBA");

  if (r == kItems) {
    // Spaces alone count as empty, while the length test below uses the untrimmed text.
    if (detail::Trim(tag.Item).empty())
      errs.add(t + ".item", "Enter the tag's address, e.g. DB10.DBD4");
    if (tag.Item.size() > 500) errs.add(t + ".item", "The address can be at most 500 characters");
  } else if (!tag.Item.empty()) {
    errs.add(t + ".item", "A text address only applies to tags by address");
  }

  // A BOOL in an items group needs no bit. The 0–15 range is also what lets SpanIndex use the bit
  // as an array index.
  if (dt == "BOOL" && !bitGroup(r) && r != kItems) {
    if (!tag.BitIndex)
      errs.add(t + ".bitIndex", "Choose the bit (0–15) for a BOOL in a register");
    else if (*tag.BitIndex < 0 || *tag.BitIndex > 15)
      errs.add(t + ".bitIndex", "Bit must be 0–15");
  } else if (tag.BitIndex) {
    errs.add(t + ".bitIndex", "Bit only applies to BOOL tags in register groups");
  }

  if (dt == "STRING" || dt == "WSTRING") {
    if (!tag.StringLength)
      errs.add(t + ".stringLength", "Enter the string length");
    else if (*tag.StringLength < 1 || *tag.StringLength > 250)
      errs.add(t + ".stringLength", fmt::format("String length must be 1–{}", 250));
  } else if (tag.StringLength) {
    errs.add(t + ".stringLength", "String length only applies to STRING tags");
  }

  // The order of these calls is the order in which errors are listed, and the tests compare that
  // order.
  errs.append(validateWrite(r, t, tag));
  errs.append(validateDeadband(t, tag));
  errs.append(validateSimulation(t, tag));

  if (tag.DataType.Numeric()) {
    // NaN is not equal to 0, so the finite test is needed as well. For text and BOOL tags scale
    // and offset are ignored.
    if (tag.Scale == 0 || !finite(tag.Scale))
      errs.add(t + ".scale", "Scale must be a non-zero number");
    if (!finite(tag.Offset)) errs.add(t + ".offset", "Offset must be a number");
  }
  return errs;
}

Errors validateWrite(const RegisterType& r, std::string_view tp, const Tag& tag) {
  Errors errs;
  const std::string t(tp);
  if (!oneOf(tag.ConfirmRequired,
             {"", "none", "confirm", "confirm_with_reason", "confirm_with_password"}))
    errs.add(t + ".confirmRequired",
             "Confirmation must be none, confirm, confirm_with_reason or confirm_with_password");
  if (!oneOf(tag.WriteRole, {"", "supervisor", "admin"}))
    errs.add(t + ".writeRole", "Who may write must be empty (operators), supervisor or admin");
  if (!oneOf(tag.BitWriteMode, {"", "read_modify_write", "mask_write"}))
    errs.add(t + ".bitWriteMode", "Bit write mode must be read_modify_write or mask_write");
  if (!oneOf(tag.StringPadding.Name(), {"", "null", "space", "terminated"}))
    errs.add(t + ".stringPadding", "String padding must be null, space or terminated");

  const bool number = tag.DataType.Numeric();
  if (!tag.Formula.empty()) {
    // The chain reports one formula error at most, starting with the parser's. Invertibility
    // matters only for a writable tag: {value} * {value} is accepted read-only and refused when
    // writable.
    if (const Err e = ValidateFormula(tag.Formula))
      errs.add(t + ".formula", e.Text());
    else if (!number)
      errs.add(t + ".formula", "A formula needs a number tag");
    else if (r == kItems)
      errs.add(t + ".formula", "This protocol reads named items: use a calculated internal tag");
    else if (tag.Writable && !decode::FormulaInvertible(tag.Formula, ApplyFormula))
      errs.add(t + ".formula",
               "A write cannot undo this formula: use a linear one such as {value} / 10, or keep "
               "it on a second, read-only tag");
  }

  // Comes before the Writable test, so a read-only tag with an infinite limit is reported too.
  // Returning here matters because comparisons with NaN are false and min > max would let it
  // through.
  if (setNotFinite(tag.WriteMin) || setNotFinite(tag.WriteMax) || setNotFinite(tag.WriteStep)) {
    errs.add(t + ".writeMin", "Write limits must be numbers");
    return errs;
  }
  if (!tag.Writable) return errs;

  if (r == kCoil || r == kHoldingRegister || r == kItems) {
    // BOOL and text tags may be written without limits. Equal limits are accepted.
    if (number) {
      if (!tag.WriteMin)
        errs.add(t + ".writeMin", "Enter the lowest value operators may write");
      else if (!tag.WriteMax)
        errs.add(t + ".writeMax", "Enter the highest value operators may write");
      else if (*tag.WriteMin > *tag.WriteMax)
        errs.add(t + ".writeMax", "The highest value must not be below the lowest");
    }
    // Applies to any type, so a step of -1 on a coil BOOL is reported.
    if (tag.WriteStep && !(*tag.WriteStep > 0))
      errs.add(t + ".writeStep", "Step must be greater than 0");
  } else {
    errs.add(t + ".writable", "Only coils and holding registers can be written");
  }
  return errs;
}

Errors validateDeadband(std::string_view tp, const Tag& tag) {
  Errors errs;
  const std::string t(tp);
  // NaN < 0 is false, so the finite test has to catch NaN.
  if (!finite(tag.Deadband) || tag.Deadband < 0)
    errs.add(t + ".deadband", "The deadband must be 0 or more");
  else if (tag.Deadband > 0 && !tag.DataType.Numeric())
    errs.add(t + ".deadband", "A deadband applies to numbers only");
  return errs;
}

Errors validateSimulation(std::string_view tp, const Tag& tag) {
  Errors errs;
  if (!tag.Simulation) return errs;
  const Simulation& sim = *tag.Simulation;
  const std::string t(tp);
  const std::string& p = sim.Pattern;
  // The match is exact, so "Sine" is refused, and the rest is skipped because the other checks
  // depend on the pattern.
  if (!oneOf(p, {"memory", "sine", "ramp", "triangle", "square", "random", "counter", "list",
                 "follow", "calc"})) {
    errs.add(t + ".simulation.pattern",
             "Choose memory, sine, ramp, triangle, square, random, counter, list, follow or calc");
    return errs;
  }
  // Both comparisons are false for NaN, so values tested this way need no separate finite check.
  const auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };

  if (sim.UsesExpr()) {
    if (const auto parsed = calc::Parse(sim.Expr); !parsed)
      errs.add(t + ".simulation.expr", "Expression: " + parsed.err().Text());
  }
  if (p == "calc") {
    if (tag.Writable)
      errs.add(t + ".writable",
               "A calculated tag cannot be written: its expression sets it at "
               "every scan");
  }
  if (!within(sim.Noise, 0, 100)) errs.add(t + ".simulation.noise", "Noise must be 0–100 %");
  if (p == "list" && (sim.Values.empty() || sim.Values.size() > 100))
    errs.add(t + ".simulation.values", "Enter 1–100 values for the list");
  if (p == "follow") {
    // Compared without regard to case, like duplicate names. Whether the source tag exists is not
    // checked here.
    if (sim.Source.empty() || detail::EqualFold(sim.Source, tag.Name))
      errs.add(t + ".simulation.source", "Choose another tag of this machine to follow");
    if (!within(sim.LagS, 0, 3600)) errs.add(t + ".simulation.lagS", "Lag must be 0–3600 seconds");
  }
  if (!finite(sim.Min) || !finite(sim.Max))
    errs.add(t + ".simulation.min", "Minimum and maximum must be numbers");
  else if (p != "memory" && sim.Min > sim.Max)
    errs.add(t + ".simulation.max", "The maximum must not be below the minimum");
  if (oneOf(p, {"sine", "ramp", "square", "triangle", "list"}) && !within(sim.PeriodS, 1, 86400))
    errs.add(t + ".simulation.periodS", "Period must be 1–86400 seconds");
  const std::string& dt = tag.DataType.Name();
  if ((dt == "STRING" || dt == "WSTRING") && p != "memory" && p != "list")
    errs.add(t + ".simulation.pattern", "Text tags hold a value (memory) or step through a list");
  return errs;
}

}  // namespace kel::model
