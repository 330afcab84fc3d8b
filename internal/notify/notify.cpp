// The notifier's producers, queue, run loop, retries, hourly relay limit and batches.
#include "internal/notify/notify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "internal/alarms/engine.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::notify {
namespace {

// Producers on any thread build a subject, body, payload and card once, then put a copy with its
// own rule in queue_ for each rule that wants it. Run takes jobs one by one through attempt, which
// ends in a recorded result, a place in the loop's own retry list, or a count in held_. A clock
// tick drives retries and the two kinds of batch, whose messages go back through the same queue.
// mu_ guards the shared state and is not recursive, so code lets go of it before calling enqueue,
// record or send.
constexpr size_t kQueueCap = 500;
constexpr size_t kMaxPending = 500;
constexpr size_t kMaxRecent = 100;
constexpr size_t kMaxChangeLines = 200;
constexpr size_t kMaxHeldSubjects = 100;
constexpr int kHourlyRelayAlarms = 40;
// Measured from the first line of a batch, not the last, so a steady flow of changes cannot put
// the message off for ever.
constexpr core::Duration kChangeWait = std::chrono::minutes(10);
constexpr core::Duration kHeldWait = std::chrono::minutes(15);
constexpr core::Duration kGiveUp = std::chrono::hours(2);
constexpr core::Duration kStopBudget = std::chrono::seconds(10);
// The wait after failure 1, 2, 3 and so on; the last entry repeats. Retries fall due 10, 40, 100,
// 220, 520 and 1120 s after the first attempt, then every 600 s up to 7120 s. The next would be
// 7720 s, past the 7200 s of kGiveUp, so a message gets at most 17 attempts.
constexpr core::Duration kSchedule[] = {std::chrono::seconds(10), std::chrono::seconds(30),
                                        std::chrono::minutes(1),  std::chrono::minutes(2),
                                        std::chrono::minutes(5),  std::chrono::minutes(10)};

// Uses the reentrant localtime_r because producers and the loop may format times at the same
// moment; plain localtime shares one static buffer.
std::tm localTm(core::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
// The result of f must fit in 64 bytes with its terminator, since strftime leaves the buffer
// undefined when it does not. The longest format used here, "%d %b %Y, %H:%M:%S", is well below
// that in ordinary locales.
std::string localFmt(core::WallTime t, const char* f) {
  std::tm tm = localTm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, f, &tm);
  return buf;
}
// Payload times are UTC with a Z, such as 2025-03-01T09:05:07Z, so a receiver needs no knowledge
// of the plant's time zone. Mail bodies and cards use localFmt instead.
std::string utcSeconds(core::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
std::string titleWord(int p) {
  std::string w(PriorityWord(p));
  // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be. An
  // empty priority word stays empty.
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}
std::string lowerCopy(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The delivery error followed by a note, still recognisable as the cause.
struct noted final : ErrorValue {
  Err cause;
  std::string note;
  std::string Text() const override { return cause.Text() + note; }
  Err Unwrap() const override { return cause; }
};
// Adds to the text a person reads while Unwrap still leads to the cause, so a check of the error's
// kind can look past the note.
Err withNote(Err cause, std::string note) {
  noted n;
  n.cause = std::move(cause);
  n.note = std::move(note);
  return Err::Of(std::move(n));
}

}  // namespace

// Fractions of a second are cut off, and minutes are the largest unit: 90 s gives "1m30s" and two
// hours would give "120m0s".
std::string shortDuration(core::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

std::vector<CardLine> timedLines(const std::vector<std::string>& lines, std::string_view site) {
  std::vector<CardLine> out;
  const std::string prefix = "[" + std::string(site) + "] ";
  for (const std::string& l : lines) {
    CardLine c;
    // The first double space divides the line: in "10:42  [North] Pump on" it is at 5, so the time
    // is "10:42" and the text starts at 7. Later double spaces stay in the text, and a line
    // without one becomes text with an empty time.
    size_t p = l.find("  ");
    if (p == std::string::npos) {
      c.text = l;
    } else {
      c.time = l.substr(0, p);
      c.text = l.substr(p + 2);
    }
    // The card already shows the site as its subtitle. Held alarm subjects carry the prefix; text
    // without it passes unchanged.
    if (c.text.starts_with(prefix)) c.text.erase(0, prefix.size());
    out.push_back(std::move(c));
  }
  return out;
}

// Level, badge and title are written even when empty; the other members are left out when they
// hold nothing, so a reader must accept their absence.
void WriteJSON(core::JsonWriter& w, const Card& c) {
  w.BeginObject().Field("level", c.level).Field("badge", c.badge).Field("title", c.title);
  if (!c.subtitle.empty()) w.Field("subtitle", c.subtitle);
  if (!c.fields.empty()) {
    w.Key("fields").BeginArray();
    for (const auto& f : c.fields)
      w.BeginObject().Field("label", f.label).Field("value", f.value).EndObject();
    w.EndArray();
  }
  if (!c.lines.empty()) {
    w.Key("lines").BeginArray();
    for (const auto& l : c.lines)
      w.BeginObject().Field("time", l.time).Field("text", l.text).EndObject();
    w.EndArray();
  }
  if (!c.note.empty()) w.Field("note", c.note);
  if (!c.files.empty()) {
    w.Key("files").BeginArray();
    for (const auto& f : c.files) w.String(f);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Result& r) {
  w.BeginObject().Field("ts", core::FormatLocalTime(r.ts)).Field("rule", r.rule);
  w.Field("channel", r.channel).Field("subject", r.subject).Field("ok", r.ok);
  if (!r.error.empty()) w.Field("error", r.error);
  w.EndObject();
}

std::unique_ptr<Notifier> Notifier::New(core::Logger log, std::function<std::string()> site,
                                        const core::Clock& clock) {
  return std::make_unique<Notifier>(std::move(log), std::move(site), clock);
}

Notifier::Notifier(core::Logger log, std::function<std::string()> site, const core::Clock& clock)
    : log_(log.With({{"module", "notify"}})),
      site_(std::move(site)),
      clock_(clock),
      sendMail_(SMTPSender()) {}

// Jobs already queued or waiting for a retry keep the rule they were made with, but attempt reads
// the configuration anew, so they go out with the new route and mail settings.
void Notifier::SetConfig(notify::Config c) {
  std::lock_guard lk(mu_);
  cfg_ = std::move(c);
  // Changed rules are judged afresh at their next delivery.
  ruleStates_.clear();
}
Config Notifier::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}
void Notifier::SetCloud(CloudMailer m) {
  std::lock_guard lk(mu_);
  cloud_ = std::move(m);
}
void Notifier::SetAdmins(AdminsFunc f) {
  std::lock_guard lk(mu_);
  admins_ = std::move(f);
}
// Replaces the whole set; an empty list makes no machine quiet.
void Notifier::SetQuietMachines(const std::vector<int64_t>& ids) {
  std::lock_guard lk(mu_);
  quiet_ = std::set<int64_t>(ids.begin(), ids.end());
}

// A copy, so that callers can loop over the rules and call enqueue, which locks mu_ itself.
std::vector<Rule> Notifier::rules() const {
  std::lock_guard lk(mu_);
  return cfg_.rules;
}

Payload Notifier::basePayload(std::string text, std::string event) const {
  Payload p;
  p.text = std::move(text);
  p.event = std::move(event);
  p.site = site();
  p.ts = utcSeconds(clock_.Now());
  return p;
}

// A full queue refuses the new job and keeps the older ones, so a producer never waits for a slow
// delivery. The drop is counted for Recent and logged, but leaves no Result.
void Notifier::enqueue(job j) {
  std::unique_lock lk(mu_);
  if (queue_.size() >= kQueueCap) {
    ++dropped_;
    // Unlocked first so that logging does not hold up the loop and the other producers.
    lk.unlock();
    log_.Warn("notification queue full; message dropped",
              {{"rule", j.rule.name}, {"subject", j.subject}});
    return;
  }
  queue_.push_back(std::move(j));
  // Run and WaitTicks wait on the same condition variable; waking just one could pick a WaitTicks
  // caller and leave the job unnoticed.
  cv_.notify_all();
}

// Chooses the rules before building any text, so an alarm nobody wants costs little. Quiet
// machines are checked under the same lock that copies the rules, and the check covers clears and
// acknowledgements too.
void Notifier::Alarm(const alarms::Alarm& a, std::string_view kind) {
  std::vector<Rule> rs;
  {
    std::lock_guard lk(mu_);
    // Machine 0 means the alarm belongs to no machine, so it cannot be made quiet.
    if (a.MachineID != 0 && quiet_.count(a.MachineID)) return;
    rs = cfg_.rules;
  }
  std::vector<const Rule*> chosen;
  // A rule takes priority numbers up to its maxPriority: with 2 it takes 1 and 2 but not 3. A
  // "comm" alarm also needs the rule's comm flag, besides the event being listed. The pointers go
  // into rs, which must not change until the jobs are queued.
  for (const Rule& r : rs)
    if (r.enabled && r.maxPriority >= a.Priority && (a.Kind != "comm" || r.comm) &&
        has(r.events, kind))
      chosen.push_back(&r);
  if (chosen.empty()) return;
  const std::string S = site();
  // Any kind other than "active" and "clear" is worded as an acknowledgement.
  std::string label = kind == "active"  ? "ALARM"
                      : kind == "clear" ? "Back to normal"
                                        : "Acknowledged";
  std::string upper(PriorityWordUpper(a.Priority));
  std::string subject = kind == "active"
                            ? fmt::format("[{}] {} {}: {} — {}", S, upper, label, a.Source, a.Name)
                            : fmt::format("[{}] {}: {} — {}", S, label, a.Source, a.Name);
  // Value holds JSON text, so a missing value can arrive as an empty string or as the word null;
  // neither gets a line.
  const bool hasValue = !a.Value.empty() && a.Value != "null";
  std::string body = subject + "\n\n";
  body += fmt::format("Alarm:     {}\nSource:    {}\nPriority:  {}\n", a.Name, a.Source, upper);
  if (!a.Message.empty()) body += fmt::format("Message:   {}\n", a.Message);
  if (hasValue) body += fmt::format("Value:     {}\n", valueText(a.Value));
  body += fmt::format("Active at: {}\n", localFmt(a.ActiveAt, "%Y-%m-%d %H:%M:%S"));
  if (kind == "ack" && !a.AckedBy.empty()) body += fmt::format("Acknowledged by: {}\n", a.AckedBy);
  body += fmt::format("\nSent by Kelvanor ({}).\n", S);
  Payload p = basePayload(subject, std::string(kind));
  AlarmPayload ap;
  ap.key = a.Key;
  ap.kind = a.Kind;
  ap.name = a.Name;
  ap.source = a.Source;
  ap.priority = a.Priority;
  ap.message = a.Message;
  ap.valueJSON = a.Value.empty() ? "null" : a.Value;  // no JSON form: null
  ap.activeAt = utcSeconds(a.ActiveAt);
  ap.ackedBy = a.AckedBy;
  p.alarm = std::move(ap);
  Card c;
  c.level = std::string(PriorityWord(a.Priority));
  c.badge = titleWord(a.Priority) + " alarm";
  c.title = a.Name;
  c.subtitle = a.Source + " · " + S;
  if (kind == "ack") {
    c.level = "info";
    c.badge = "Acknowledged";
  } else if (kind == "clear") {
    c.level = "ok";
    c.badge = "Back to normal";
  }
  // A priority without a word would leave the level empty, so it is shown as high. Acknowledged
  // and cleared alarms have their level by now.
  if (c.level.empty()) c.level = "high";
  c.fields.push_back({"Priority", titleWord(a.Priority)});
  c.fields.push_back({"Machine / tag", a.Source});
  if (!a.Message.empty()) c.fields.push_back({"Message", a.Message});
  if (hasValue) c.fields.push_back({"Value", valueText(a.Value)});
  c.fields.push_back({"Active since", localFmt(a.ActiveAt, "%d %b %Y, %H:%M:%S")});
  if (kind == "ack" && !a.AckedBy.empty()) c.fields.push_back({"Acknowledged by", a.AckedBy});
  if (kind == "active") c.note = "Open Kelvanor, Alarms, to acknowledge it.";
  for (const Rule* r : chosen) enqueue(job{*r, subject, body, p, "alarm", c});
}

// Shared by System and Maintenance. A system notice also reaches rules with the comm flag that do
// not list "system"; a maintenance notice needs its event listed.
void Notifier::notice(std::string_view title, std::string_view detail, bool system) {
  std::vector<Rule> rs = rules();
  const std::string S = site();
  const std::string subject = fmt::format("[{}] {}", S, title);
  const std::string body = fmt::format("{}\nSent by Kelvanor ({}).\n", detail, S);
  Payload p = basePayload(subject, system ? "system" : "maintenance");
  Card c;
  c.level = system ? "warning" : "info";
  c.badge = system ? "System" : "Maintenance";
  c.title = std::string(title);
  c.subtitle = S;
  c.note = std::string(detail);
  for (const Rule& r : rs) {
    if (!r.enabled) continue;
    bool want = system ? (has(r.events, "system") || r.comm) : has(r.events, "maintenance");
    if (want) enqueue(job{r, subject, body, p, system ? "system" : "maintenance", c});
  }
}

void Notifier::System(std::string_view t, std::string_view d) { notice(t, d, true); }
void Notifier::Maintenance(std::string_view t, std::string_view d) { notice(t, d, false); }

// Only stores the line; flushChanges builds the message later. The first line of a batch starts
// its ten minutes, and at most 200 lines are kept per batch.
void Notifier::Change(std::string_view line) {
  const core::WallTime now = clock_.Now();
  std::lock_guard lk(mu_);
  if (changeLines_.empty()) changeFirst_ = now;
  if (changeLines_.size() < kMaxChangeLines)
    changeLines_.push_back(localFmt(now, "%H:%M") + "  " + std::string(line));
}

// Forced at stop, when no later tick would come to send a young batch. The batch is emptied even
// if no rule wants changes, so old lines do not turn up after a rule is added.
void Notifier::flushChanges(bool forced) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    if (changeLines_.empty()) return;
    if (!forced && clock_.Now() - changeFirst_ < kChangeWait) return;
    // Taken in one step under the lock, so a change arriving now starts a new batch with its own
    // start time.
    lines.swap(changeLines_);
  }
  const std::string S = site();
  const size_t n = lines.size();
  std::string subject = fmt::format("[{}] {} change{} in Kelvanor", S, n, n == 1 ? "" : "s");
  std::string joined;
  for (size_t i = 0; i < n; ++i) joined += (i ? "\n" : "") + lines[i];
  std::string body = "These changes were made in Kelvanor:\n\n" + joined +
                     "\n\nSee Audit log in Kelvanor for the details.\nSent by Kelvanor (" + S +
                     ").\n";
  Payload p = basePayload(subject, "changes");
  Card c;
  c.level = "info";
  c.badge = "Changes";
  // Cuts the "[site] " prefix, which is the site name plus three characters: for "North", eight
  // are removed from "[North] 3 changes in Kelvanor", leaving "3 changes in Kelvanor".
  c.title = subject.substr(S.size() + 3);
  c.subtitle = S;
  c.lines = timedLines(lines, S);
  c.note = "See Settings, Audit log in Kelvanor for the details of each change.";
  for (const Rule& r : rules())
    if (r.enabled && has(r.events, "changes")) enqueue(job{r, subject, body, p, "changes", c});
}

// True means the job now lives in held_ and must not be sent. Only first attempts of alarm mails
// by the relay are counted; a retry has already taken its place and would otherwise count twice.
// The limit is shared by all rules.
bool Notifier::holdAlarm(int attempts, const job& j) {
  if (attempts != 0 || j.category != "alarm" || j.rule.channel != "email") return false;
  const core::WallTime now = clock_.Now();
  std::lock_guard lk(mu_);
  if (cfg_.MailVia() != "tolvane") return false;
  // A sliding hour, not a clock hour: times are added in order, so the oldest are at the front and
  // those an hour old or more free their places.
  while (!alarmSent_.empty() && now - alarmSent_.front() >= std::chrono::hours(1))
    alarmSent_.pop_front();
  if (alarmSent_.size() >= static_cast<size_t>(kHourlyRelayAlarms)) {
    // One summary per rule name, using the rule as it was when its first alarm was held. If 40
    // mails went out from 10:00 to 10:20, one at 10:30 is held and its summary is due at the first
    // tick from 10:45.
    auto [it, fresh] = held_.try_emplace(j.rule.name);
    heldAlarms& h = it->second;
    if (fresh) {
      h.rule = j.rule;
      h.first = now;
    }
    ++h.count;
    if (h.subjects.size() < kMaxHeldSubjects)
      h.subjects.push_back(localFmt(now, "%H:%M") + "  " + j.subject);
    return true;
  }
  // The place is taken before the send, so a mail that then fails still counts.
  alarmSent_.push_back(now);
  return false;
}

// Sends the summaries that have waited long enough. They are built under the lock and queued after
// it, because enqueue takes the same mutex.
void Notifier::flushHeld() {
  std::vector<job> jobs;
  {
    std::lock_guard lk(mu_);
    const core::WallTime now = clock_.Now();
    const std::string S = site();
    for (auto it = held_.begin(); it != held_.end();) {
      const heldAlarms& h = it->second;
      if (now - h.first < kHeldWait) {
        ++it;
        continue;
      }
      const int c = h.count;
      const int m = static_cast<int>(h.subjects.size());
      std::string joined;
      for (int i = 0; i < m; ++i) joined += (i ? "\n" : "") + h.subjects[i];
      std::string subject = fmt::format("[{}] {} more alarms (summary)", S, c);
      std::string body = fmt::format(
          "More than {} alarm emails were sent in the last hour, so these {} were put together "
          "in one email:\n\n{}\n",
          kHourlyRelayAlarms, c, joined);
      // The count goes on after the subject list is full: with 130 held alarms, 100 are listed and
      // the line says "… and 30 more."
      if (c > m) body += fmt::format("… and {} more.\n", c - m);
      body += "\nOpen Kelvanor to see and acknowledge them.\nSent by Kelvanor (" + S + ").\n";
      Payload p = basePayload(subject, "summary");
      Card card;
      card.level = "high";
      card.badge = "Alarm summary";
      card.title = fmt::format("{} more alarms", c);
      card.subtitle = S;
      card.lines = timedLines(h.subjects, S);
      card.note = fmt::format(
          "More than {} alarm emails were sent in the last hour, so these were put together in "
          "one email. Open Kelvanor, Alarms, to see and acknowledge them.",
          kHourlyRelayAlarms);
      if (c > m) card.note += fmt::format(" {} more are not listed.", c - m);
      // The category "system" keeps the summary itself from being held by holdAlarm.
      jobs.push_back(job{h.rule, subject, body, p, "system", card});
      it = held_.erase(it);
    }
  }
  for (job& j : jobs) enqueue(std::move(j));
}

// Called for each failed try as well as the last, so one message can leave several results. The
// oldest go once there are more than 100.
Result Notifier::record(const kel::Err& err, const job& j) {
  Result r;
  r.ts = clock_.Now();
  r.rule = j.rule.name;
  r.channel = j.rule.channel;
  r.subject = j.subject;
  r.ok = !err;
  r.error = err.Text();
  if (err)
    log_.Error("notification failed",
               {{"rule", j.rule.name}, {"channel", j.rule.channel}, {"err", err}});
  std::lock_guard lk(mu_);
  recent_.push_back(r);
  while (recent_.size() > kMaxRecent) recent_.pop_front();
  return r;
}

bool Notifier::unaddressed(const kel::Err& e, const job& j) {
  if (!Is(e, ErrNoRecipients())) return false;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    // The second member is true only when the rule was not in the map yet. That gives one warning
    // until a delivery or SetConfig clears the state.
    fresh = ruleStates_.insert_or_assign(j.rule.name, e.Text()).second;
  }
  if (fresh) log_.Warn("notification rule has no one to send to", {{"rule", j.rule.name}});
  return true;
}

// True means the job must stay in the retry list, with next set to its new due time. False means
// it is finished here: sent, held for a summary, without a recipient, given up or cut short by the
// stop.
bool Notifier::attempt(const core::Context& ctx, pending& p) {
  if (holdAlarm(p.attempts, p.j)) return false;
  kel::Err e = send(ctx, p.j, Config());
  if (!e) {
    record({}, p.j);
    std::lock_guard lk(mu_);
    ruleStates_.erase(p.j.rule.name);
    return false;
  }
  // Checked before the attempt count, since waiting does not give the rule a recipient.
  if (unaddressed(e, p.j)) return false;
  if (ctx.Done()) return false;
  ++p.attempts;
  // Failure 1 uses entry 0, and from failure 6 on the index stays at 5, the ten-minute entry.
  const size_t idx =
      std::min<size_t>(static_cast<size_t>(p.attempts - 1), std::size(kSchedule) - 1);
  const core::Duration delay = kSchedule[idx];
  // Counted from when this attempt was due, not from the end of its send: the tick that
  // comes one delay later must find the retry due, or every retry slips a tick.
  const core::WallTime due = p.next + delay;
  if (due - p.first <= kGiveUp) {
    p.next = due;
    record(withNote(e, fmt::format(" (trying again in {})", shortDuration(delay))), p.j);
    return true;
  }
  record(withNote(e, fmt::format(" (gave up after {} attempts)", p.attempts)), p.j);
  return false;
}

// Batches that are due are queued first and go out on the next passes of the loop. Then each due
// retry gets one attempt, and the kept ones stay in their old order, which Run relies on when it
// drops from the front.
void Notifier::onTick(const core::Context& ctx, std::vector<pending>& list) {
  flushChanges(false);
  flushHeld();
  std::vector<pending> keep;
  for (pending& p : list) {
    if (clock_.Now() < p.next) {
      keep.push_back(std::move(p));
      continue;
    }
    if (attempt(ctx, p)) keep.push_back(std::move(p));
  }
  list.swap(keep);
}

// Runs once the loop has ended: pending changes are queued, then each job gets one try, without
// the hourly limit or retries, until the queue is empty or the budget is used up.
void Notifier::sendOnStop(const core::Context& ctx) {
  flushChanges(true);
  // Steady time rather than clock_, so a manual clock that stands still cannot keep the stop from
  // ending.
  const auto end = std::chrono::steady_clock::now() + kStopBudget;
  // ctx is cancelled by now and would fail the sends at once; the detached context keeps its
  // values but has only the ten-second limit.
  auto [sctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), kStopBudget);
  while (std::chrono::steady_clock::now() < end) {
    job j;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) break;
      j = std::move(queue_.front());
      queue_.pop_front();
    }
    kel::Err e = send(sctx, j, Config());
    if (!unaddressed(e, j)) record(e, j);
  }
  cancel();
}

// The one place where queued jobs are sent and retried. The retry list is local and needs no lock;
// other threads see just its size, through retrying_.
void Notifier::Run(const core::Context& ctx) {
  // The tick comes from the clock on a thread of its own, so a manual clock drives it.
  auto [tctx, tcancel] = core::WithCancel(ctx);
  std::thread ticker([this, tctx = tctx] {
    while (clock_.Sleep(tctx, tick_)) {
      std::lock_guard lk(mu_);
      // A flag, not a counter: ticks that pass during a long send become one, and onTick then
      // handles everything due.
      tickDue_ = true;
      cv_.notify_all();
    }
  });
  // Taking mu_ before the notify closes the gap between the loop testing its condition and going
  // to sleep; without it the stop could be missed.
  core::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::vector<pending> list;
  for (;;) {
    std::optional<job> j;
    bool tick = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ctx.Done() || !queue_.empty() || tickDue_; });
      if (ctx.Done()) break;
      // Queued jobs go before a due tick. tickDue_ stays set meanwhile, so the tick is handled as
      // soon as the queue is empty.
      if (!queue_.empty()) {
        j = std::move(queue_.front());
        queue_.pop_front();
      } else {
        tick = true;
        tickDue_ = false;
      }
    }
    if (j) {
      const core::WallTime now = clock_.Now();
      // The first attempt is due now, and first stays fixed as the start of the two-hour limit.
      pending p{std::move(*j), 0, now, now};
      if (attempt(ctx, p)) list.push_back(std::move(p));
    } else if (tick) {
      onTick(ctx, list);
    }
    // A pass adds at most one entry, so at 501 the one at the front, the longest in the list, is
    // recorded as failed and removed.
    if (list.size() > kMaxPending) {
      const size_t extra = list.size() - kMaxPending;
      for (size_t i = 0; i < extra; ++i)
        record(Err::Newf("dropped: more than {} messages were waiting to be sent", kMaxPending),
               list[i].j);
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(extra));
    }
    std::lock_guard lk(mu_);
    // Set before ticks_ under the same lock, so whoever sees a tick counted also sees the retry
    // count it left.
    retrying_ = static_cast<int>(list.size());
    if (tick) {
      ++ticks_;
      cv_.notify_all();
    }
  }
  sendOnStop(ctx);
  // Ends the ticker's sleep if it is still waiting; the thread uses this object, so it must be
  // joined before Run returns.
  tcancel();
  ticker.join();
}

uint64_t Notifier::Ticks() const {
  std::lock_guard lk(mu_);
  return ticks_;
}

// n is a total since the start, not a number of further ticks: to wait for one more, pass Ticks()
// + 1. False means the time ran out first.
bool Notifier::WaitTicks(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return ticks_ >= n; });
}

int Notifier::Retrying() const {
  std::lock_guard lk(mu_);
  return retrying_;
}

std::map<std::string, std::string> Notifier::RuleStates() const {
  std::lock_guard lk(mu_);
  return ruleStates_;
}

// One shared value, built on first use in a thread-safe way, which unaddressed tests against.
const kel::Err& ErrNoRecipients() {
  static const kel::Err e = kel::Err::New(
      "no one to send to: the rule has no addresses and no administrator has an email address");
  return e;
}

// Results are stored oldest first and copied in reverse. Both values come from one lock, so they
// belong to the same moment.
std::pair<std::vector<Result>, int64_t> Notifier::Recent() const {
  std::lock_guard lk(mu_);
  return {std::vector<Result>(recent_.rbegin(), recent_.rend()), dropped_};
}

// The rule's own addresses come first, as written, followed by the administrators' when the rule
// asks for them. The result can be empty.
std::vector<std::string> Notifier::recipients(const core::Context& ctx, const Rule& r) const {
  std::vector<std::string> out = r.to;
  AdminsFunc f;
  {
    std::lock_guard lk(mu_);
    // Copied so that the callback runs without the lock and may take its time or call the
    // notifier.
    f = admins_;
  }
  if (!r.admins || !f) return out;
  std::vector<std::string> seen;
  for (const auto& a : out) seen.push_back(lowerCopy(a));
  for (const std::string& a : f(ctx)) {
    // Compared in lower case, so an administrator already listed in other letter case does not get
    // the mail twice; the spelling sent is the original one.
    std::string l = lowerCopy(a);
    if (has(seen, l)) continue;
    seen.push_back(l);
    out.push_back(a);
  }
  return out;
}

// Sends on the caller's thread, past the queue, the hourly limit and the retries, so the answer is
// the result of this one try. It does appear in Recent.
Result Notifier::Test(const core::Context& ctx, std::string_view via, const Rule& rule,
                      const SMTP& settings) {
  const std::string S = site();
  std::string sentence = "This is a test of the notification rule " + core::Quote(rule.name) +
                         ". If you can read it, alarms will reach you.";
  Payload p = basePayload("Kelvanor test notification (" + rule.name + ")", "test");
  Card c;
  c.level = "info";
  c.badge = "Test";
  c.title = "Test notification";
  c.subtitle = S;
  c.note = sentence;
  job j{rule, fmt::format("[{}] Test notification from Kelvanor", S), sentence + "\n", p, "test",
        c};
  // A fresh configuration, so settings can be tried before they are saved and the installed ones
  // stay untouched.
  notify::Config cfg;
  cfg.via = std::string(via);
  cfg.smtp = settings;
  return record(send(ctx, j, cfg), j);
}

}  // namespace kel::notify
