// The notifier: turns alarm transitions, system, maintenance and change notices and
// tests into one job per chosen rule, queues them (500, never blocking a producer),
// and on one loop sends, retries on a fixed schedule for up to 2 h, holds relay alarm
// mails over 40 an hour for a summary, batches change notices per 10 minutes and keeps
// the last 100 results. Delivery (webhook, own mail server, relay) is in deliver.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/notify/render.hpp"
#include "internal/notify/secrets.hpp"

namespace kel::alarms {
struct Alarm;
}

namespace kel::notify {

struct CardField {
  std::string label, value;
};
struct CardLine {
  std::string time, text;
};
// The structured form of a message for the relay.
struct Card {
  std::string level, badge, title, subtitle;
  std::vector<CardField> fields;
  std::vector<CardLine> lines;
  std::string note;
  std::vector<std::string> files;
};
void WriteJSON(core::JsonWriter& w, const Card& c);

struct Attachment {
  std::string Name, Type, Data;
};

// The outcome of one attempt.
struct Result {
  core::WallTime ts{};
  std::string rule, channel, subject;
  bool ok = false;
  std::string error;
};
void WriteJSON(core::JsonWriter& w, const Result& r);

using CloudMailer = std::function<kel::Err(const core::Context&, std::string_view category,
                                           const std::vector<std::string>& to,
                                           std::string_view subject, std::string_view text,
                                           const std::vector<Attachment>& files, const Card* card)>;
using AdminsFunc = std::function<std::vector<std::string>(const core::Context&)>;
using SendMailFunc = std::function<kel::Err(const SMTP&, const std::vector<std::string>& to,
                                            std::string_view message)>;

// The SMTP sender; caFile adds trusted roots (tests only).
SendMailFunc SMTPSender(std::string caFile = {});

struct job {
  Rule rule;
  std::string subject, body;
  Payload payload;
  std::string category;
  std::optional<Card> card;
};

class Notifier {
 public:
  // An empty configuration; queue of 500, tick 5 s, webhook time-out 10 s, the SMTP
  // sender. clock must outlive the notifier.
  static std::unique_ptr<Notifier> New(core::Logger log, std::function<std::string()> site,
                                       const core::Clock& clock = core::RealClock());
  Notifier(core::Logger log, std::function<std::string()> site, const core::Clock& clock);

  void SetConfig(Config c);
  notify::Config Config() const;
  void SetCloud(CloudMailer m);
  void SetAdmins(AdminsFunc f);
  void SetQuietMachines(const std::vector<int64_t>& ids);
  // Before Run only (tests): the SMTP sender.
  void SetSendMail(SendMailFunc f) { sendMail_ = std::move(f); }

  // Producers; none waits.
  void Alarm(const alarms::Alarm& a, std::string_view kind);
  void System(std::string_view title, std::string_view detail);
  void Maintenance(std::string_view title, std::string_view detail);
  void Change(std::string_view line);
  // One test message at once through a configuration of via and settings only.
  notify::Result Test(const core::Context& ctx, std::string_view via, const Rule& rule,
                      const SMTP& settings);

  int Retrying() const;
  // Rules that cannot deliver for a reason no retry mends (nobody to send to), by rule
  // name, with the sentence that says why. Cleared by the rule's next delivery.
  std::map<std::string, std::string> RuleStates() const;
  // Newest first, and the count of dropped jobs.
  std::pair<std::vector<notify::Result>, int64_t> Recent() const;
  // The managed service "notifications".
  void Run(const core::Context& ctx);
  // Ticks the loop has handled (tests wait on it).
  uint64_t Ticks() const;
  bool WaitTicks(uint64_t n, std::chrono::milliseconds timeout) const;

  // Direct mail entry points (callers' threads).
  kel::Err MailFiles(const core::Context& ctx, const std::vector<std::string>& to,
                     std::string_view subject, std::string_view text,
                     const std::vector<Attachment>& files);
  kel::Err MailOwnServer(const core::Context& ctx, const std::vector<std::string>& to,
                         std::string_view subject, std::string_view text);
  // (configured: host and sender set, chosen: configured and the route is "smtp").
  std::pair<bool, bool> HasOwnServer() const;

  // Delivery of one job with a configuration (deliver.cpp).
  kel::Err send(const core::Context& ctx, const job& j, const notify::Config& cfg);

 private:
  struct pending {
    job j;
    int attempts = 0;
    // next is when the coming attempt is due; the first attempt is due at first.
    core::WallTime first{}, next{};
  };
  struct heldAlarms {
    Rule rule;
    std::vector<std::string> subjects;
    int count = 0;
    core::WallTime first{};
  };

  std::string site() const { return site_ ? site_() : std::string(); }
  Payload basePayload(std::string text, std::string event) const;
  std::vector<Rule> rules() const;
  void enqueue(job j);
  void notice(std::string_view title, std::string_view detail, bool system);
  bool attempt(const core::Context& ctx, pending& p);
  bool holdAlarm(int attempts, const job& j);
  void flushHeld();
  void flushChanges(bool forced);
  void sendOnStop(const core::Context& ctx);
  // A rule with nobody to send to is a state of the rule, warned of once, not a failed
  // delivery: true (and the state kept) when e says so.
  bool unaddressed(const kel::Err& e, const job& j);
  void onTick(const core::Context& ctx, std::vector<pending>& list);
  notify::Result record(const kel::Err& err, const job& j);
  std::vector<std::string> recipients(const core::Context& ctx, const Rule& r) const;
  kel::Err webhook(const core::Context& ctx, const job& j);
  kel::Err mailSMTP(const std::vector<std::string>& to, std::string_view subject,
                    std::string_view text, const SMTP& m, const std::vector<Attachment>& files);

  core::Logger log_;
  std::function<std::string()> site_;
  const core::Clock& clock_;
  SendMailFunc sendMail_;
  core::Duration tick_ = std::chrono::seconds(5);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  notify::Config cfg_;
  std::deque<notify::Result> recent_;
  std::deque<job> queue_;
  int64_t dropped_ = 0;
  int retrying_ = 0;
  std::set<int64_t> quiet_;
  CloudMailer cloud_;
  AdminsFunc admins_;
  std::vector<std::string> changeLines_;
  core::WallTime changeFirst_{};
  std::deque<core::WallTime> alarmSent_;
  std::map<std::string, heldAlarms> held_;
  std::map<std::string, std::string> ruleStates_;
  bool tickDue_ = false;
  uint64_t ticks_ = 0;
};

// An e-mail rule with no addresses when no administrator has one either: a state of the
// rule, not a failed delivery, so it is neither retried nor logged as an error.
const kel::Err& ErrNoRecipients();

// Short duration form: 10s, 1m0s, 10m0s.
std::string shortDuration(core::Duration d);
// Lines "hh:mm  text" as card lines; a leading "[site] " is removed from the text.
std::vector<CardLine> timedLines(const std::vector<std::string>& lines, std::string_view site);
// A plain-text mail.
std::string buildMail(std::string_view from, const std::vector<std::string>& to,
                      std::string_view subject, std::string_view text, core::WallTime now);
// The multipart form with attachments; boundary "tolvane-<ns>".
std::string buildMultipart(std::string_view from, const std::vector<std::string>& to,
                           std::string_view subject, std::string_view text,
                           const std::vector<Attachment>& files, core::WallTime now);
// The delivery error without the webhook's path, query or user information.
kel::Err hideURL(const kel::Err& e, std::string_view url);

}  // namespace kel::notify
