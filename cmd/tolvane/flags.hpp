// The option parser of the commands: -name value, --name value and --name=value,
// booleans without a value (or =true/=false), parsing stops at the first word that is
// not an option (or after "--"), so options come before the positional words.
#pragma once

#include <string>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::cli {

// "flag: help requested": -h or -help was given.
const Err& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* out, std::string def, std::string usage);
  void Bool(std::string name, bool* out, std::string usage);

  // Fills the options from args; the words after them are Args(). ErrHelp() for -h,
  // else a message such as "flag provided but not defined: -x".
  Err Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }
  // "Usage of <name>:" and one entry per option, as the usual option parsers print it.
  std::string Usage() const;

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string def;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  flag* find(const std::string& name);

  std::string name_;
  std::vector<flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kel::cli
