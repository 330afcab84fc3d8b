// The demo screen's document, laid out on a 1280 x 720 canvas: header 14..80, the machine
// panels 92..392 (400 wide, 16 apart), trend and alarm table 408..704.
#include "internal/demoplant/page.hpp"

#include <fmt/format.h>

#include "internal/core/json.hpp"
#include "internal/demoplant/catalog.hpp"

namespace kel::demoplant {

namespace {

using core::JsonWriter;

// Position and size in canvas units, filled by position: {24, 14, 760, 44} means x 24, y 14, width
// 760, height 44.
struct box {
  int64_t x, y, w, h;
};

// Opens a component object: id, type, box; the caller adds the rest and closes it.
void begin(JsonWriter& j, std::string_view id, std::string_view type, box b) {
  j.BeginObject()
      .Field("id", id)
      .Field("type", type)
      .Field("x", b.x)
      .Field("y", b.y)
      .Field("w", b.w)
      .Field("h", b.h);
}

// Writes the whole style object of the open component. A component that needs a further key, such
// as align, writes its own style instead of calling this, or the key would appear twice.
void textStyle(JsonWriter& j, int64_t size, int64_t weight, std::string_view colour) {
  j.Key("style")
      .BeginObject()
      .Field("fontSize", size)
      .Field("fontWeight", weight)
      .Field("textColor", colour)
      .EndObject();
}

// Writes a bare object without a key, so the caller must have written the key first: valueBinding
// puts it under "value", the trend's pens under "binding".
void binding(JsonWriter& j, std::string_view machine, std::string_view tag) {
  j.BeginObject().Field("kind", "tag").Field("tag", demoTagKey(machine, tag)).EndObject();
}

// Leaves the component open, which lets panel add the dynamics of a readout after its binding.
void valueBinding(JsonWriter& j, std::string_view machine, std::string_view tag) {
  j.Key("bindings").BeginObject().Key("value");
  binding(j, machine, tag);
  j.EndObject();
}

void header(JsonWriter& j) {
  begin(j, "title", "basic.text", {24, 14, 760, 44});
  j.Key("props").BeginObject().Field("text", kDemoPageName).EndObject();
  textStyle(j, 30, 600, "token:ink");
  j.EndObject();
  begin(j, "subtitle", "basic.text", {24, 56, 1000, 24});
  j.Key("props")
      .BeginObject()
      .Field("text",
             "A simulated line: three machines whose values move by themselves. Alarms trip now "
             "and then. No PLC needed.")
      .EndObject();
  textStyle(j, 14, 400, "token:ink-muted");
  j.EndObject();
  // The right edge, 1016 + 240 = 1256, lines up with the right edge of the third machine panel and
  // of the alarm table.
  begin(j, "clock", "display.datetime", {1016, 22, 240, 32});
  j.Key("props").BeginObject().Field("format", "datetime").EndObject();
  j.Key("style")
      .BeginObject()
      .Field("fontSize", 16)
      .Field("fontWeight", 500)
      .Field("align", "right")
      .Field("textColor", "token:ink-muted")
      .EndObject();
  j.EndObject();
}

void panel(JsonWriter& j, const demoMachineSpec& m, int64_t k) {
  // One step is the panel width plus the gap, 400 + 16. For k = 1, X is 416 and the panel starts
  // at 440; for k = 2 it spans 856 to 1256, which leaves the same margin of 24 on the right as on
  // the left. A fourth machine would start at 1272 and run off the canvas.
  const int64_t n = k + 1, X = 416 * k;
  // The machine's number, counted from 1, keeps ids apart between panels. Readout ids add the tag
  // name, as in m1_l_temperature, so a tag may appear once among a machine's readouts.
  auto id = [n](std::string_view suffix) { return fmt::format("m{}_{}", n, suffix); };
  begin(j, id("panel"), "container.panel", {X + 24, 92, 400, 300});
  j.Key("props").BeginObject().Field("title", m.title).EndObject();
  j.Key("style")
      .BeginObject()
      .Field("fill", "token:surface-panel")
      .Field("stroke", "token:line")
      .Field("strokeWidth", 1)
      .Field("radius", 8)
      .Field("fontSize", 15)
      .EndObject();
  j.EndObject();

  begin(j, id("status"), "display.machineStatus", {X + 40, 128, 368, 48});
  j.Key("props").BeginObject().Field("machine", m.name).EndObject();
  j.EndObject();

  begin(j, id("gauge"), "display.gauge", {X + 36, 188, 184, 184});
  j.Key("props")
      .BeginObject()
      .Field("min", m.gaugeMin)
      .Field("max", m.gaugeMax)
      .Field("unit", m.gaugeUnit)
      .Field("decimals", m.gaugeDecimals)
      .Field("label", m.gaugeLabel)
      .Field("majorTicks", 5)
      .Field("minorTicks", 4)
      .Field("gaugeStyle", "needle")
      .Field("showValue", true)
      .Key("bands")
      .BeginArray()
      .BeginObject()
      .Field("from", m.bandFrom)
      .Field("to", m.bandTo)
      .Field("color", "token:alarm")
      .EndObject()
      .EndArray()
      .EndObject();
  valueBinding(j, m.name, m.gaugeTag);
  j.EndObject();

  begin(j, id("running"), "display.lamp", {X + 236, 192, 172, 28});
  j.Key("props")
      .BeginObject()
      .Field("shape", "circle")
      .Field("labelPosition", "right")
      .Key("states")
      .BeginArray()
      .BeginObject()
      .Field("when", true)
      .Field("color", "token:running")
      .Field("label", "Running")
      .EndObject()
      .BeginObject()
      .Field("when", false)
      .Field("color", "token:off")
      .Field("label", "Stopped")
      .EndObject()
      .EndArray()
      .EndObject();
  j.Key("style").BeginObject().Field("fontSize", 14).EndObject();
  // The tag name is fixed here and not part of the machine's entry, so a catalogue machine needs a
  // tag called running for its lamp to have a value.
  valueBinding(j, m.name, "running");
  j.EndObject();

  // A row takes 44: a label of 18 and, directly below, a value of 24, with 2 to spare. The third
  // row's value runs from 340 to 364, inside the panel that ends at 392. A fourth would end at 408
  // and reach the trend.
  for (size_t r = 0; r < m.readouts.size(); ++r) {
    const demoReadoutSpec& ro = m.readouts[r];
    // The signed copy keeps the coordinate arithmetic in int64_t. With the size_t index, the
    // braces that build the box would narrow from unsigned to signed, which C++ rejects.
    const int64_t jj = static_cast<int64_t>(r);
    begin(j, id(fmt::format("l_{}", ro.tag)), "basic.text", {X + 236, 234 + 44 * jj, 172, 18});
    j.Key("props").BeginObject().Field("text", ro.label).EndObject();
    textStyle(j, 12, 400, "token:ink-muted");
    j.EndObject();

    begin(j, id(fmt::format("v_{}", ro.tag)), "display.value", {X + 236, 252 + 44 * jj, 172, 24});
    j.Key("props").BeginObject().Field("decimals", ro.decimals).Field("unit", ro.unit).EndObject();
    // The runtime aligns a value by its style, not its props.
    j.Key("style")
        .BeginObject()
        .Field("fontSize", 18)
        .Field("fontWeight", 600)
        .Field("textColor", "token:ink")
        .Field("align", "left")
        .EndObject();
    valueBinding(j, m.name, ro.tag);
    // A readout without an expression gets no dynamics key at all. The single case covers the
    // expression being true, for example {demo_press.temperature} > 82; nothing is listed for
    // false.
    if (!ro.alarmExpr.empty()) {
      j.Key("dynamics")
          .BeginArray()
          .BeginObject()
          .Field("type", "color")
          .Field("target", "text")
          .Field("mode", "discrete")
          .Key("cases")
          .BeginArray()
          .BeginObject()
          .Key("when")
          .BeginObject()
          .Field("kind", "expr")
          .Field("expr", ro.alarmExpr)
          .EndObject()
          .Field("color", "token:alarm")
          .EndObject()
          .EndArray()
          .EndObject()
          .EndArray();
    }
    j.EndObject();
  }
}

void bottom(JsonWriter& j) {
  // The trend spans two panels and the gap between them, 400 + 16 + 400 = 816, and the alarm table
  // sits under the third panel.
  begin(j, "trend", "data.trend", {24, 408, 816, 296});
  j.Key("props")
      .BeginObject()
      .Field("title", "Temperatures (logged every 5 s in demo_plant_log)")
      .Field("range", "15m")
      .Key("pens")
      .BeginArray();
  size_t k = 0;
  for (const demoMachineSpec& m : demoMachineSpecs()) {
    j.BeginObject().Key("binding");
    // As with running, the name temperature is fixed, so a machine added to the catalogue must
    // have such a tag or its pen points at nothing.
    binding(j, m.name, "temperature");
    // The remainder wraps the palette: with three colours, a fourth machine would take the first
    // colour again instead of reading past the array.
    j.Field("color", demoPenColours[k % demoPenColours.size()])
        .Field("label", fmt::format("{} temperature", m.title))
        .EndObject();
    ++k;
  }
  j.EndArray().EndObject().EndObject();

  begin(j, "alarms", "data.alarmTable", {856, 408, 400, 296});
  j.Key("props")
      .BeginObject()
      .Field("category", "all")
      .Field("view", "live")
      .Field("ackComment", "optional")
      .Field("exportXlsx", false)
      .Field("exportCsv", false)
      .Field("exportPdf", false)
      .Field("exportPrint", false)
      .EndObject();
  j.EndObject();
}

}  // namespace

// The page must exist before its document can be written, because the document carries the page's
// public id. buildDemoPlant therefore creates the page first and then saves this text as its
// draft.
Result<std::string> demoPageDocument(std::string_view publicID) {
  std::string out;
  JsonWriter j(out);
  j.BeginObject()
      .Field("schemaVersion", 1)
      .Field("id", publicID)
      .Field("name", kDemoPageName)
      .Field("slug", kDemoPageSlug)
      .Field("kind", "page")
      .Field("icon", "building-factory")
      .Field("description",
             "Demo plant: simulated machines, logged values and alarms. Remove it with Devices "
             "& tags \u2192 Remove demo plant.")
      .Key("canvas")
      .BeginObject()
      .Field("width", 1280)
      .Field("height", 720)
      .Field("background", "")
      .Field("grid", 8)
      .Field("scaleMode", "fit")
      .EndObject()
      .Key("parameters")
      .BeginArray()
      .EndArray()
      .Key("popups")
      .BeginArray()
      .EndArray()
      .Key("components")
      .BeginArray();
  header(j);
  int64_t k = 0;
  // k sets both the panel's column and its id prefix, so reordering the catalogue moves panels and
  // renames their components.
  for (const demoMachineSpec& m : demoMachineSpecs()) panel(j, m, k++);
  bottom(j);
  j.EndArray().EndObject();
  return out;
}

}  // namespace kel::demoplant
