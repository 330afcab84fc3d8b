// The notification settings routes over the notifier and the settings row.
#include "internal/api/notify/notify.hpp"

#include <boost/json.hpp>

#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/notify/changes.hpp"
#include "internal/notify/notify.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

// Answers the four notification settings routes by parsing the body, passing it to SaveConfig or
// the notifier, and writing JSON back. Every handler calls notifyReady first and returns if that
// has already answered, because the notifier pointer may be null. Reading and saving both reply
// through viewJSON, so neither sends the SMTP password back. A test completes the rule and mail
// settings from the body with values from the live configuration, validates them as a one-rule
// configuration and runs them without calling SaveConfig.
std::string normalVia(const notify::Config& c) { return c.MailVia(); }

std::string viewJSON(const notify::Config& live) {
  // A copy, so that blanking the password below leaves the caller's configuration as it was.
  notify::Config c = live.WithHiddenHeaders();
  // Taken before the clear below; after it the flag would be false for every configuration.
  const bool passwordSet = !c.smtp.password.empty();
  c.smtp.password.clear();
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("via", normalVia(c)).Key("smtp");
  notify::WriteJSON(w, c.smtp, false);
  w.Key("rules").BeginArray();
  for (const notify::Rule& r : c.rules) notify::WriteJSON(w, r);
  w.EndArray().Field("passwordSet", passwordSet).EndObject();
  return out;
}

// The body as JSON text (read with the common limits and answers).
bool readBody(Response& w, const Request& r, std::string& raw) {
  return readJSONLimit(
      w, r, [&raw](JsonIn& in) { raw = core::ToJSON(*in.Value()); }, kMaxJSONBody);
}

void wrongType(Response& w, const kel::Err& e) {
  std::string t = e.Text();
  // The prefix is 15 characters long, so "Wrong type for smtp.port" gives the field smtp.port. Any
  // other parser text is replaced by the general message, with an empty field.
  std::string field = t.starts_with("Wrong type for ") ? t.substr(15) : std::string();
  writeError(w, "BAD_REQUEST", field.empty() ? "The request body is not valid" : t, field);
}

}  // namespace

void NotifyRoutes::Register(RouteSet& s) {
  // The handlers keep this, so the object must outlive the routes registered with it.
  auto h = [this](void (NotifyRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("getNotifications", h(&NotifyRoutes::getNotifications));
  s.Handle("putNotifications", h(&NotifyRoutes::putNotifications));
  s.Handle("testNotification", h(&NotifyRoutes::testNotification));
  s.Handle("recentNotifications", h(&NotifyRoutes::recentNotifications));
}

bool NotifyRoutes::notifyReady(Response& w) {
  if (d_.notifier) return true;
  writeError(w, "SERVICE_STARTING", "Notifications are not available yet");
  return false;
}

void NotifyRoutes::getNotifications(Response& w, Request&) {
  if (!notifyReady(w)) return;
  writeJSON(w, 200, viewJSON(d_.notifier->Config()));
}

void NotifyRoutes::putNotifications(Response& w, Request& r) {
  if (!notifyReady(w)) return;
  std::string raw;
  if (!readBody(w, r, raw)) return;
  auto in = notify::ParseConfig(raw);
  if (!in) return wrongType(w, in.err());
  const User& u = currentUser(r);
  auto saved = notify::SaveConfig(r.ctx, *d_.db, *d_.notifier, {u.ID, u.Username}, std::move(*in),
                                  srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  // Shows the configuration that SaveConfig returned, not the body, with its secrets hidden again.
  writeJSON(w, 200, viewJSON(*saved));
}

void NotifyRoutes::testNotification(Response& w, Request& r) {
  if (!notifyReady(w)) return;
  std::string rule, smtp, via;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Raw("rule", rule).Raw("smtp", smtp).Str("via", via); },
          kMaxJSONBody))
    return;
  // A missing rule is parsed as an empty object and missing mail settings as null, so both parsers
  // get valid JSON.
  auto ru = notify::ParseRule(rule.empty() ? "{}" : rule);
  if (!ru) return wrongType(w, ru.err());
  auto sm = notify::ParseSMTP(smtp.empty() ? "null" : smtp);
  if (!sm) return wrongType(w, sm.err());
  const notify::Config live = d_.notifier->Config();
  // The view leaves the password out, so a form sent back unchanged arrives without it and has to
  // be matched with the live settings before the test.
  if (kel::Err e = notify::KeepPassword(*sm, live.smtp)) return srv_.fail(w, r, e);
  if (kel::Err e = notify::KeepHeader(*ru, live.rules, "rule.header")) return srv_.fail(w, r, e);
  // A disabled rule can be tested too. A body without maxPriority or events gets 4 and "active";
  // this has to happen before c takes its copy of the rule for Validate.
  ru->enabled = true;
  if (ru->maxPriority == 0) ru->maxPriority = 4;
  if (ru->events.empty()) ru->events = {"active"};
  notify::Config c;
  c.via = via;
  c.smtp = *sm;
  c.rules = {*ru};
  if (auto [field, msg] = c.Validate(); !field.empty()) return validationError(w, field, msg);
  notify::Result res = d_.notifier->Test(r.ctx, c.MailVia(), *ru, *sm);
  writeJSON(w, 200, [&res](core::JsonWriter& j) { notify::WriteJSON(j, res); });
}

void NotifyRoutes::recentNotifications(Response& w, Request&) {
  if (!notifyReady(w)) return;
  auto [results, dropped] = d_.notifier->Recent();
  const int retrying = d_.notifier->Retrying();
  const auto states = d_.notifier->RuleStates();
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("results").BeginArray();
    for (const auto& x : results) notify::WriteJSON(j, x);
    j.EndArray().Field("dropped", dropped).Field("retrying", retrying);
    j.Key("ruleStates").BeginObject();
    for (const auto& [rule, state] : states) j.Field(rule, state);
    j.EndObject().EndObject();
  });
}

}  // namespace kel::api
