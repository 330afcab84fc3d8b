// The journal of a recipe load in progress: its start, and each value as it is sent and
// as it comes back, synced line by line in a file of its own, so that a load cut short
// by a crash is still known at the next start with the values that reached the machine.
// The file goes when the load ends in any other way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc::detail {

class loadJournal {
 public:
  // Writes the start line; none (logged) when the file cannot be written: the load goes
  // on without it.
  static std::unique_ptr<loadJournal> Start(const std::string& dir, const LoadPlan& plan,
                                            std::string_view machine, const User& u,
                                            const core::Clock& clock, const core::Logger& log);
  ~loadJournal();  // removes the file
  loadJournal(const loadJournal&) = delete;
  loadJournal& operator=(const loadJournal&) = delete;

  void Sending(std::string_view tag, const Any& value);
  void Result(std::string_view tag, const Any& value, std::string_view status,
              std::string_view code);

 private:
  loadJournal(std::string path, int fd, const core::Clock& clock, const core::Logger& log)
      : path_(std::move(path)), fd_(fd), clock_(clock), log_(log) {}
  void line(std::string text);

  std::string path_;
  int fd_ = -1;
  const core::Clock& clock_;
  const core::Logger& log_;
  bool failed_ = false;
};

// The story of one journal, as the system event tells it (for tests).
struct journalStory {
  core::WallTime at{};  // of its last line
  std::string user;
  std::string detail;
};
std::optional<journalStory> readJournal(std::string_view text);

}  // namespace kel::writesvc::detail
