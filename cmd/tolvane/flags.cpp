// The commands' option parser (see flags.hpp).
#include "cmd/tolvane/flags.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/core/gofmt.hpp"

namespace kel::cli {

// Built on the first call and shared from then on, so the reference stays valid until the program
// ends.
const Err& ErrHelp() {
  static const Err e = Err::New("flag: help requested");
  return e;
}

// The default is stored at once, so *out is usable even when the option is not given. The pointer
// is kept and must stay valid until Parse returns.
void FlagSet::String(std::string name, std::string* out, std::string def, std::string usage) {
  *out = def;
  flags_.push_back({std::move(name), std::move(usage), std::move(def), out, nullptr});
}

void FlagSet::Bool(std::string name, bool* out, std::string usage) {
  *out = false;
  // Just one of the two pointers is set, and Parse and Usage tell the kinds apart by it.
  flags_.push_back({std::move(name), std::move(usage), {}, nullptr, out});
}

// The pointer leads into flags_, so declaring another option may make it invalid.
FlagSet::flag* FlagSet::find(const std::string& name) {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// Options are stored as they are read: on an error the earlier ones keep their new values and
// rest_ stays empty.
Err FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      i++;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Err::Newf("bad flag syntax: {}", a);
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "--config=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    i++;
    flag* f = find(name);
    if (!f) {
      // Reached only when no declared option has that name.
      if (name == "h" || name == "help") return ErrHelp();
      return Err::Newf("flag provided but not defined: -{}", name);
    }
    // A boolean does not take the next word: "--machines false" sets true and leaves "false" as a
    // positional word.
    if (f->boolean) {
      if (!hasValue) {
        *f->boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" ||
                 value == "TRUE" || value == "True") {
        *f->boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        *f->boolean = false;
      } else {
        return Err::Newf("invalid boolean value {} for -{}: parse error", core::Quote(value), name);
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Err::Newf("flag needs an argument: -{}", name);
      // Taken as it is, even with a leading dash: "--config --machines" sets config to
      // "--machines".
      value = args[i++];
    }
    *f->str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  // Sorting pointers leaves the order of flags_ untouched.
  std::vector<const flag*> sorted;
  for (const flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const flag* a, const flag* b) { return a->name < b->name; });
  for (const flag* f : sorted) {
    out += "  -" + f->name;
    if (f->str) out += " string";
    out += "\n    \t" + f->usage;
    if (f->str && !f->def.empty()) out += fmt::format(" (default {})", core::Quote(f->def));
    out += "\n";
  }
  return out;
}

}  // namespace kel::cli
