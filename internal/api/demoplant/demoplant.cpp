// The demo plant's routes: the actor from the request, the package's answer as JSON, its
// refusals through the common error answer.
#include "internal/api/demoplant/demoplant.hpp"

#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"

namespace kel::api {

namespace {

// The signed-in user and the X-Edit-Session header when it is a plain token.
demoplant::demoActor actorOf(const Request& r) {
  const User& u = currentUser(r);
  demoplant::demoActor a{u.ID, u.Username, {}};
  std::string_view h = r.header.Get("X-Edit-Session");
  // A header that is empty, longer than 64 characters or holding anything but ASCII letters,
  // digits, '-' and '_' is dropped, not refused: the request goes on with EditSession left empty.
  bool ok = !h.empty() && h.size() <= 64;
  for (char c : h)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  if (ok) a.EditSession.assign(h);
  return a;
}

}  // namespace

void DemoPlant::Register(RouteSet& s) {
  s.Handle("demoPlantStatus", [this](Response& w, Request& r) { demoPlantStatus(w, r); });
  s.Handle("loadDemoPlant", [this](Response& w, Request& r) { loadDemoPlant(w, r); });
  s.Handle("removeDemoPlant", [this](Response& w, Request& r) { removeDemoPlant(w, r); });
}

void DemoPlant::demoPlantStatus(Response& w, Request& r) {
  auto s = plant_.Current(r.ctx);
  if (!s) return srv_.fail(w, r, s.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("loaded", s->loaded).Field("available", s->available);
    // ToJSON has already made JSON text, so Raw inserts it as it is and "plant" becomes an object,
    // not a quoted string. The key is left out when nothing is loaded, because there is no record
    // to show.
    if (s->loaded) j.Key("plant").Raw(demoplant::ToJSON(s->plant));
    j.EndObject();
  });
}

void DemoPlant::loadDemoPlant(Response& w, Request& r) {
  auto p = plant_.Load(r.ctx, actorOf(r));
  if (!p) return srv_.fail(w, r, p.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) {
    j.BeginObject().Field("loaded", true).Key("plant").Raw(demoplant::ToJSON(*p)).EndObject();
  });
}

void DemoPlant::removeDemoPlant(Response& w, Request& r) {
  // An error here does not mean that nothing changed: parts that could go may be gone already, and
  // a later DELETE carries on with the rest.
  if (kel::Err e = plant_.Remove(r.ctx, actorOf(r))) return srv_.fail(w, r, e);
  writeJSON(w, 200,
            [](core::JsonWriter& j) { j.BeginObject().Field("loaded", false).EndObject(); });
}

}  // namespace kel::api
