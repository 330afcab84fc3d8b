// The simulators' option parser.
#include "internal/simframe/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "internal/core/gofmt.hpp"

namespace kel::simframe {

namespace {

// An unsigned number with an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal); false when the text is not one or does not fit 64 bits.
bool parseUnsigned(std::string_view s, uint64_t* out, bool* tooBig) {
  *tooBig = false;
  // A leading 0 with more text selects the base: "010" becomes "10" in base 8 and gives 8, while
  // "08" fails because 8 is no octal digit. A lone "0" is too short for a prefix and stays
  // decimal.
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "0X10" and "0x10"
    // both give 16.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // A bare prefix such as "0x" has no digits left here and counts as a parse error.
  if (s.empty()) return false;
  // from_chars accepts no sign for an unsigned type, so "-1" and "+1" fail here; the Int case of
  // set strips its sign before calling.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  if (r.ec == std::errc::result_out_of_range) {
    *tooBig = true;
    return false;
  }
  // The whole text must be used up: "12x" stops at the x and is refused.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string invalid(std::string_view value, std::string_view name, bool range) {
  return fmt::format("invalid value {} for flag -{}: {}", core::Quote(value), name,
                     range ? "value out of range" : "parse error");
}

}  // namespace

// The callers hand out pointers into the returned Flag, so it must not move when more options are
// added; emplace_back on a deque leaves existing elements in place.
FlagSet::Flag& FlagSet::add(std::string name, std::string usage, Kind kind) {
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.kind = kind;
  return f;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::String);
  // The default is quoted before the move below takes its text. An empty defText makes Usage leave
  // out the "(default ...)" part, as it does for 0 and false in the other kinds.
  f.defText = def.empty() ? "" : core::Quote(def);
  f.s = std::move(def);
  return &f.s;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::Int);
  f.defText = def == 0 ? "" : std::to_string(def);
  f.i = def;
  return &f.i;
}

uint64_t* FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::Uint);
  f.defText = def == 0 ? "" : std::to_string(def);
  f.u = def;
  return &f.u;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage), Kind::Bool);
  f.defText = def ? "true" : "";
  f.b = def;
  return &f.b;
}

// Options are searched in the order they were added, so with a repeated name the first one wins.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Converts v according to the option's kind and stores it where the caller's pointer looks. On
// false, message says why and Parse gives up.
bool FlagSet::set(Flag& f, std::string_view v, std::string* message) {
  switch (f.kind) {
    case Kind::String:
      f.s = std::string(v);
      return true;
    case Kind::Bool:
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        f.b = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        f.b = false;
      } else {
        *message =
            fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(v), f.name);
        return false;
      }
      return true;
    case Kind::Uint: {
      bool big = false;
      if (!parseUnsigned(v, &f.u, &big)) {
        *message = invalid(v, f.name, big);
        return false;
      }
      return true;
    }
    case Kind::Int: {
      // The sign is taken off first so that the base prefixes work for negative numbers too:
      // "-0x10" is read as 0x10 and gives -16.
      std::string_view digits = v;
      const bool neg = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      uint64_t mag = 0;
      bool big = false;
      if (!parseUnsigned(digits, &mag, &big)) {
        *message = invalid(v, f.name, big);
        return false;
      }
      // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
      // and is out of range without it.
      const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
      if (mag > limit) {
        *message = invalid(v, f.name, true);
        return false;
      }
      // Negating in unsigned arithmetic keeps the lowest value free of signed overflow: 0 - 2^63
      // wraps to 2^63, whose bits are INT64_MIN.
      f.i = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      return true;
    }
  }
  return false;
}

// Works from left to right and stores each value as it goes, so options before a bad one keep
// their new values, and a repeated option ends with its last value.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is an ordinary argument and ends the options; unlike "--", it stays in Args().
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = fmt::format("bad flag syntax: {}", a);
      return Outcome::Error;
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so a value may itself contain '='.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    // The lookup comes first, so a program may define its own "h" or "help" option and replace the
    // built-in one.
    if (!f) {
      if (name == "h" || name == "help") return Outcome::Help;
      *message = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::Error;
    }
    // A boolean never takes the next argument: in "-v rest", v becomes true and "rest" ends the
    // options.
    if (f->kind == Kind::Bool) {
      if (!set(*f, hasValue ? value : "true", message)) return Outcome::Error;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *message = fmt::format("flag needs an argument: -{}", name);
        return Outcome::Error;
      }
      // The next argument is the value whatever it looks like, which lets "-port -3" set a
      // negative number.
      value = args[++i];
    }
    if (!set(*f, value, message)) return Outcome::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  // Sorting pointers leaves the options themselves in place.
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    // With a one-letter name this is exactly 4 characters, as in "  -v"; a kind word added below
    // makes the line longer and moves the usage text to its own line.
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::String:
        line += " string";
        break;
      case Kind::Int:
        line += " int";
        break;
      case Kind::Uint:
        line += " uint";
        break;
      case Kind::Bool:
        break;
    }
    // Short boolean names keep their text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (!f->defText.empty()) line += fmt::format(" (default {})", f->defText);
    out += line + "\n";
  }
  return out;
}

void ParseOrExit(FlagSet& flags, int argc, char** argv) {
  // An argc of 0 has no program name to skip and gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  switch (flags.Parse(args, &message)) {
    case FlagSet::Outcome::Ok:
      return;
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::Error:
      std::fputs((message + "\n" + flags.Usage()).c_str(), stderr);
      std::exit(2);
  }
}

}  // namespace kel::simframe
