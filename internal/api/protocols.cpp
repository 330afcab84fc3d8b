/*
 * Builds the handler that lists the protocols as a JSON array. The registry is asked on each
 * request, and each entry is joined by id with its row of the model's table, so the answer follows
 * what is registered at that moment.
 */
#include "internal/api/protocols.hpp"

#include "internal/api/respond.hpp"
#include "internal/core/json.hpp"
#include "internal/driver/registry.hpp"
#include "internal/model/protocol.hpp"

namespace kel::api {

Handler ProtocolsHandler(const driver::Registry& registry) {
  return [&registry](Response& w, Request&) {
    const std::vector<driver::Protocol> list = registry.Protocols();
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginArray();
      for (const driver::Protocol& p : list) {
        // A protocol the table does not know gets empty table values.
        static const model::ProtocolInfo kNone;
        // Null for an id without a row; kNone then supplies the values, so the entry is still
        // listed.
        const model::ProtocolInfo* row = model::Protocol(p.ID);
        const model::ProtocolInfo& t = row ? *row : kNone;
        j.BeginObject();
        j.Field("id", p.ID);
        j.Field("name", p.Name);
        j.Field("detail", p.Detail);
        j.Field("available", p.Available);
        // Optional keys are written only when they say something, so readers must treat an absent
        // key as empty, false or no port.
        if (!p.ItemHint.empty()) j.Field("itemHint", p.ItemHint);
        if (p.Browse) j.Field("browse", true);
        j.Field("transport", t.Transport);
        j.Field("items", t.Items);
        j.Field("unitId", t.UnitID);
        if (t.DefaultPort != 0) j.Field("defaultPort", t.DefaultPort);
        if (!t.Settings.empty()) {
          j.Key("settings").BeginArray();
          for (const std::string& s : t.Settings) j.String(s);
          j.EndArray();
        }
        if (t.ReadOnly) j.Field("readOnly", true);
        j.EndObject();
      }
      j.EndArray();
    });
  };
}

}  // namespace kel::api
