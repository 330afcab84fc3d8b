// The simulators' command line: single-dash options with defaults, as "-name value",
// "-name=value" or with two dashes; boolean options stand alone or take "=true"/"=false".
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kel::simframe {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns where the option's value lives; the pointer stays valid with the set.
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  uint64_t* Uint(std::string name, uint64_t def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses the arguments after the program name. Error: message holds what is wrong
  // (the program prints it with the usage and ends with status 2). Help: -h or -help.
  Outcome Parse(const std::vector<std::string>& args, std::string* message);
  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { String, Int, Uint, Bool };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defText;
    std::string s;
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
  };
  Flag& add(std::string name, std::string usage, Kind kind);
  Flag* find(std::string_view name);
  bool set(Flag& f, std::string_view value, std::string* message);

  std::string program_;
  std::deque<Flag> flags_;  // stable addresses
  std::vector<std::string> rest_;
};

// Parses argv; prints the message and usage to standard error and ends the process
// with status 2 on a bad option (status 0 after printing the usage for -h).
void ParseOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace kel::simframe
