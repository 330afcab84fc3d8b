// The commissioning routes: the tag file import (nothing stored, nothing audited) and
// the traffic tracer of a polled machine.
#include "internal/api/machines/commissioning.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <optional>

#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/json.hpp"
#include "internal/driver/json.hpp"
#include "internal/driver/tracer.hpp"
#include "internal/tagimport/tagimport.hpp"

namespace kel::api {

namespace {

// Answers the tag file import and the three traffic routes of a machine. An import goes from JSON
// body to Base64 to tagimport::Parse and straight back out as JSON. The traffic routes first fetch
// the machine's tracer through tracer(), which writes the refusal itself, so they simply return on
// null. One commissioning object, shared by the handlers, holds the lookup they use.
constexpr std::string_view kUnreadableBody =
    "The file could not be read, or it is larger than 16 MB.";
constexpr std::string_view kNotBase64 = "The file could not be read.";
constexpr std::string_view kNotPolled =
    "This machine is not being polled, so it has no traffic yet.";

class commissioning {
 public:
  explicit commissioning(CommissioningDeps d) : d_(std::move(d)) {}

  void importTagFile(Response& w, Request& r) {
    auto unreadable = [&] { validationError(w, "contentBase64", kUnreadableBody); };
    // The size is tested before parsing, so an oversized body costs no JSON work. The explicit
    // comparison holds the limit even where the flag was not set.
    if (r.bodyTooLarge || r.body.size() > kTagFileBodyLimit) return unreadable();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    const boost::json::object* o = ec ? nullptr : v.if_object();
    if (o == nullptr) return unreadable();
    // Views into v, not copies: v has to stay alive until Parse is done with the name.
    std::string_view name, content;
    for (auto [key, out] : {std::pair{"fileName", &name}, std::pair{"contentBase64", &content}}) {
      const boost::json::value* f = o->if_contains(key);
      // A missing or null field stays an empty view. Empty content passes the length test, decodes
      // to no bytes and is left for Parse to judge.
      if (f == nullptr || f->is_null()) continue;
      if (!f->is_string()) return unreadable();
      *out = f->get_string();
    }
    // Tag files come padded; a length short of whole groups is a cut-off file.
    std::optional<std::string> bytes =
        content.size() % 4 != 0
            ? std::nullopt
            : core::Base64Decode(content, core::B64::Std, core::B64Pad::Optional);
    if (!bytes) return validationError(w, "contentBase64", kNotBase64);
    auto res = tagimport::Parse(name, *bytes);
    if (!res) return validationError(w, "contentBase64", res.err().Text());
    writeJSON(w, 200, [&](core::JsonWriter& j) { tagimport::WriteJSON(j, *res); });
  }

  void machineDiagnostics(Response& w, Request& r) {
    auto t = tracer(w, r);
    if (!t) return;
    // Taken once before writing, so the whole answer comes from one snapshot.
    const driver::Stats st = t->Stats();
    writeJSON(w, 200, [&](core::JsonWriter& j) { driver::WriteJSON(j, st); });
  }

  void machineTraffic(Response& w, Request& r) {
    auto t = tracer(w, r);
    if (!t) return;
    uint64_t after = 0;
    std::string q = r.Query("after");
    auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), after);
    // Anything but a whole unsigned number means from the start. For 12x, from_chars stores 12 but
    // stops before the x, so the value is put back to 0; -1, an empty text and an overflow end the
    // same way.
    if (ec != std::errc() || p != q.data() + q.size()) after = 0;
    // Read before the list, so an answer that says false carries exchanges fetched after that
    // moment.
    const bool capturing = t->Stats().Capturing;
    const std::vector<driver::Exchange> list = t->Traffic(after);
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject();
      j.Key("capturing").Bool(capturing);
      j.Key("exchanges");
      driver::WriteJSON(j, std::span<const driver::Exchange>(list));
      j.EndObject();
    });
  }

  void machineCapture(Response& w, Request& r) {
    auto t = tracer(w, r);  // an unknown machine is refused before the body is read
    if (!t) return;
    bool on = false;
    // A refused body has already been answered, and the capture stays as it was.
    if (!readJSON(w, r, [&](JsonIn& in) { in.Bool("on", on); })) return;
    t->Capture(on);
    // Read after the switch, so the answer shows the new state.
    const driver::Stats st = t->Stats();
    writeJSON(w, 200, [&](core::JsonWriter& j) { driver::WriteJSON(j, st); });
  }

 private:
  // The machine's tracer, or null once it has answered 404.
  std::shared_ptr<driver::Tracer> tracer(Response& w, const Request& r) {
    auto id = idParam(w, r, "id");
    if (!id) return nullptr;
    // An unset lookup counts as finding nothing. The shared pointer keeps the tracer alive until
    // the request is done, whatever the poller does with its own.
    std::shared_ptr<driver::Tracer> t = d_.traffic ? d_.traffic(*id) : nullptr;
    if (!t) writeError(w, "NOT_FOUND", kNotPolled);
    return t;
  }

  CommissioningDeps d_;
};

}  // namespace

std::vector<std::pair<std::string_view, Handler>> CommissioningHandlers(CommissioningDeps deps) {
  // Each handler holds a share of the object, so it lives as long as the last of them.
  auto c = std::make_shared<commissioning>(std::move(deps));
  return {
      {"importTagFile", [c](Response& w, Request& r) { c->importTagFile(w, r); }},
      {"machineDiagnostics", [c](Response& w, Request& r) { c->machineDiagnostics(w, r); }},
      {"machineTraffic", [c](Response& w, Request& r) { c->machineTraffic(w, r); }},
      {"machineCapture", [c](Response& w, Request& r) { c->machineCapture(w, r); }},
  };
}

void RegisterCommissioning(CommissioningDeps deps, RouteSet& s) {
  for (auto& [name, h] : CommissioningHandlers(std::move(deps))) s.Handle(name, std::move(h));
}

}  // namespace kel::api
