// The equipment symbols: one table of pictograms (SVG path data in a 64 x 64 box) and
// the generator that turns each row into a symbol document coloured by a state tag.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <array>

#include "internal/core/jsonvalue.hpp"
#include "internal/pages/library.hpp"

namespace kel::pages {

namespace json = boost::json;

namespace {

// One colour dynamic of the pictogram: green while running, red on a fault, the colour
// it had while the state's quality is bad.
json::object stateColour(std::string_view target) {
  // The target is the name of the style property to recolour; equipmentJSON asks for "fill" and
  // "stroke" in turn. There are cases for states 1 and 2 but none for 0, so an idle symbol is left
  // with the static grey of the shape's style. Anyone who adds a state must add its case here and
  // also extend the two texts in equipmentJSON that list the meanings of the values, the
  // description and the label of the state parameter, because nothing ties them together.
  json::array cases;
  // The pairs hold the state number and its colour. Both deduce to the same type, an int with a
  // const char*, which the braced list needs before it can be looped over. The numbers are the
  // ones told to the designer in the symbol's description: 1 is running and 2 is a fault.
  for (auto [state, colour] : {std::pair{1, "#2F9E44"}, std::pair{2, "#D9252B"}}) {
    // Doubled braces are fmt's escape for a single one, so state 1 gives the expression "{$state}
    // == 1" and state 2 gives "{$state} == 2". With single braces fmt would take $state for a
    // replacement field and reject the format string. The name after the dollar sign has to match
    // the "state" parameter that equipmentJSON declares; renaming one without the other would
    // leave the expression pointing at a parameter the document does not have.
    cases.push_back(json::object{
        {"when", json::object{{"kind", "expr"}, {"expr", fmt::format("{{$state}} == {}", state)}}},
        {"color", colour}});
  }
  // Boost.JSON copies the target's characters into the value, so the view passed in need not
  // outlive the result. The cases array is moved, as it is not used again. Holding on bad quality
  // means that a symbol which was green stays green while its tag cannot be trusted, instead of
  // dropping back to grey and looking as if the equipment had stopped.
  return json::object{{"type", "color"},
                      {"target", target},
                      {"mode", "discrete"},
                      {"onBadQuality", "hold"},
                      {"cases", std::move(cases)}};
}

}  // namespace

// Builds the document in three steps: the pictogram, the caption below it, and the symbol that
// owns both and declares their two parameters. The inputs are one row of the table and are copied
// into the JSON, so the returned string depends on no view. Nothing is checked here: an empty id
// or path would go into the document as it is. Since each row passes through this one function, a
// change to the layout, the colours or the parameters alters every equipment symbol at once.
std::string equipmentJSON(std::string_view id, std::string_view name, std::string_view category,
                          std::string_view path) {
  // The 80 x 80 shape starts at x 8 in a symbol 96 wide, which leaves 8 on each side. The viewBox
  // of 64 has to agree with the box the table's paths are drawn in; spread over 80 units it scales
  // them by 1.25, so the Gate row's first point, 8 28, lands at 10 35 in the shape and at 18 39 in
  // the symbol. Fill and stroke both follow the state because some pictograms, such as Earth,
  // consist of straight open lines that enclose no area: recolouring the fill alone would show
  // nothing on them.
  json::object shape{
      {"id", "shape"},
      {"type", "basic.path"},
      {"x", 8},
      {"y", 4},
      {"w", 80},
      {"h", 80},
      {"props", json::object{{"d", path}, {"viewBox", 64}}},
      {"style", json::object{{"fill", "#C9CED6"}, {"stroke", "#4B5563"}, {"strokeWidth", 2}}},
      {"dynamics", json::array{stateColour("fill"), stateColour("stroke")}},
  };
  // The caption takes the full width of 96, so centred text sits under the middle of the
  // pictogram. It starts at y 88, 4 below the shape's lower edge (4 + 80 = 84). Its static text is
  // empty because the binding supplies it from the "label" parameter; the binding refers to the
  // parameter's name, not to this component's id, which happens to be the same word. Wrapping is
  // for long names such as "Injection moulding machine": two lines of size 12 need 24 of the 32
  // units before line spacing, while three would need 36.
  json::object label{
      {"id", "label"},
      {"type", "basic.text"},
      {"x", 0},
      {"y", 88},
      {"w", 96},
      {"h", 32},
      {"props", json::object{{"wrap", true}, {"text", ""}}},
      {"bindings", json::object{{"text", json::object{{"kind", "param"}, {"name", "label"}}}}},
      {"style", json::object{{"fontSize", 12}, {"align", "center"}}},
  };
  // The row id "Gate" becomes the document id "sym_eGate"; the letter e keeps these ids apart from
  // the hand-written ones, which start with sym_b or sym_l. Row ids must therefore be unique
  // within the table, or two documents would share one id. The height of 124 is the caption's end
  // (88 + 32 = 120) plus a margin of 4, equal to the one above the shape. The label parameter
  // defaults to the display name, so an unlabelled Gate shows "Gate valve", while the state
  // parameter has no default tag.
  json::value doc = json::object{
      {"schemaVersion", 1},
      {"id", fmt::format("sym_e{}", id)},
      {"name", name},
      {"category", category},
      {"description",
       fmt::format("{}: grey when off, green when running, red on a fault. The state tag is 0 "
                   "off, 1 running, 2 fault.",
                   name)},
      {"width", 96},
      {"height", 124},
      {"parameters",
       json::array{
           json::object{
               {"name", "state"}, {"type", "tag"}, {"label", "State (0 off, 1 running, 2 fault)"}},
           json::object{
               {"name", "label"}, {"type", "string"}, {"label", "Label"}, {"default", name}},
       }},
      {"components", json::array{std::move(shape), std::move(label)}},
  };
  // Keys come out sorted, so the order in which the objects above list their members has no effect
  // on the text and can be changed freely. The order inside arrays does count: components,
  // parameters and cases stay as written. Nothing here depends on the time or on stored state, so
  // the same row gives the same text on each run, and documents can be compared as strings.
  return core::CanonicalJSON(doc);
}

namespace {

// Each path draws an outline pictogram of its equipment inside the 64 x 64 box.
constexpr std::array<equipmentSymbol, 230> kEquipment = {{
    {"Gate", "Gate valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM32 40L32 18M22 18L42 18"},
    {"Globe", "Globe valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM27 40A5 5 0 1 0 37 40A5 5 0 1 0 27 40ZM32 35L32 "
     "18M22 16A10 3 0 1 0 42 16A10 3 0 1 0 22 16Z"},
    {"Ball", "Ball valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM24 40A8 8 0 1 0 40 40A8 8 0 1 0 24 40ZM32 32V22H52"},
    {"Butterfly", "Butterfly valve", "Valves",
     "M8 26L8 54M56 26L56 54M8 40L20 40M44 40L56 40M20 40A12 12 0 1 0 44 40A12 12 0 1 0 20 40ZM25 "
     "49L39 31M32 28L32 14M24 14L40 14"},
    {"Check", "Check valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM14 18L50 18M42 12 L50 18 L42 24"},
    {"Three", "Three-way valve", "Valves",
     "M8 18 L32 30 L8 42ZM56 18 L32 30 L56 42ZM20 56 L32 30 L44 56ZM32 30L32 10M24 10L40 10"},
    {"Relief", "Pressure relief valve", "Valves",
     "M24 58 L32 40 L40 58ZM52 32 L32 40 L52 48ZM32 40V34L26 31L38 27L26 23L38 19L32 16V10M24 "
     "10H40"},
    {"Solenoid", "Solenoid valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM32 40L32 24M22 8H42V24H22ZM26 12L38 12M26 16L38 "
     "16M26 20L38 20"},
    {"Damper", "Damper", "Valves",
     "M8 14H56V50H8ZM14 42L24 22M27 42L37 22M40 42L50 22M4 32L8 32M56 32L60 32"},
    {"Strainer", "Strainer", "Valves",
     "M4 22H60V32H4ZM24 32 L36 32 L48 54 L36 54ZM30 36L40 52M34 34L44 52"},
    {"Needle", "Needle valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM32 8L32 30M27 26 L32 38 L37 26Z"},
    {"Diaphragm", "Diaphragm valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM20 24A12 10 0 0 1 44 24ZM32 24L32 40"},
    {"Pinch", "Pinch valve", "Valves",
     "M6 30H22Q32 40 42 30H58M6 50H22Q32 40 42 50H58M32 18L32 34M32 46L32 62M26 18L38 18"},
    {"Plug", "Plug valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM27 33H37V47H27ZM32 33L32 18M24 18L40 18"},
    {"FourWay", "Four-way valve", "Valves",
     "M20 6 L32 32 L44 6ZM20 58 L32 32 L44 58ZM6 20 L32 32 L6 44ZM58 20 L32 32 L58 44Z"},
    {"Angle", "Angle valve", "Valves",
     "M8 20 L32 32 L8 44ZM20 58 L32 32 L44 58ZM32 32L32 10M24 10L40 10"},
    {"Control", "Pneumatic control valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM32 40L32 22M16 22A16 14 0 0 1 48 22Z"},
    {"MotorValve", "Motorised valve", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM32 40L32 26M22 16A10 10 0 1 0 42 16A10 10 0 1 0 22 "
     "16ZM27 20V12L32 17L37 12V20"},
    {"Foot", "Foot valve", "Valves",
     "M28 4H36V32H28ZM18 32 L46 32 L42 58 L22 58ZM22 40L42 40M22 48L42 48M28 32L28 58M36 32L36 58"},
    {"Regulator", "Pressure regulator", "Valves",
     "M8 28 L32 40 L8 52ZM56 28 L32 40 L56 52ZM32 40L32 26M20 26A12 10 0 0 1 44 26ZM10 58L54 18M46 "
     "18 L54 18 L54 26"},
    {"Float", "Float valve", "Valves",
     "M8 14 L32 26 L8 38ZM56 14 L32 26 L56 38ZM32 26L50 48M43 54A7 7 0 1 0 57 54A7 7 0 1 0 43 54Z"},
    {"Slide", "Slide gate", "Valves",
     "M10 12H54V56H10ZM16 26H48V42H16ZM32 26L32 4M4 34L10 34M54 34L60 34"},
    {"Blower", "Blower", "Rotating",
     "M10 36A18 18 0 1 0 46 36A18 18 0 1 0 10 36ZM28 18H56V30H44M24 36A4 4 0 1 0 32 36A4 4 0 1 0 "
     "24 36ZM28 32Q20 26 16 32M32 36Q38 30 34 24M28 40Q30 48 38 46"},
    {"Centrifugal", "Centrifugal pump", "Rotating",
     "M12 34A18 18 0 1 0 48 34A18 18 0 1 0 12 34ZM30 16H56V26H46M16 58 L44 58 L40 50 L20 50ZM25 "
     "34A5 5 0 1 0 35 34A5 5 0 1 0 25 34Z"},
    {"Gear", "Gear pump", "Rotating",
     "M12 32A12 12 0 1 0 36 32A12 12 0 1 0 12 32ZM28 32A12 12 0 1 0 52 32A12 12 0 1 0 28 32ZM4 "
     "32L12 32M52 32L60 32M24 20L24 14M40 44L40 50M14 24L10 20M50 40L54 44"},
    {"Mixer", "Mixer", "Rotating",
     "M10 20V58H54V20M24 4H40V14H24ZM32 14L32 46M18 46 L32 40 L46 46 L32 52Z"},
    {"Gearbox", "Gearbox", "Rotating",
     "M14 14H50V50H14ZM4 24L14 24M50 40L60 40M19 26A7 7 0 1 0 33 26A7 7 0 1 0 19 26ZM31 38A7 7 0 1 "
     "0 45 38A7 7 0 1 0 31 38Z"},
    {"Turbine", "Turbine", "Rotating",
     "M14 22 L50 10 L50 54 L14 42ZM4 32L14 32M50 32L60 32M26 20L26 44M38 16L38 48"},
    {"Cooler", "Cooling tower", "Rotating",
     "M14 58Q26 32 18 8H46Q38 32 50 58ZM24 20L40 20M22 48L42 48M26 8V4H38V8"},
    {"Chiller", "Chiller", "Rotating",
     "M8 12H56V48H8ZM32 18L32 42M22 24L42 36M22 36L42 24M14 48L14 56M50 48L50 56"},
    {"Ahu", "Air handling unit", "Rotating",
     "M4 18H60V46H4ZM18 18L18 46M36 18L36 46M8 32 L9.5 40 L11 24 L12.5 40 L14 32M40 32A7 7 0 1 0 "
     "54 32A7 7 0 1 0 40 32ZM20 26L34 26M20 32L34 32M20 38L34 38"},
    {"Boiler", "Boiler", "Process",
     "M16 22A16 10 0 0 1 48 22V56H16ZM26 50Q32 34 38 50ZM32 12L32 4"},
    {"Hopper", "Hopper", "Process", "M8 8 L56 8 L38 40 L38 56 L26 56 L26 40Z"},
    {"Filter", "Filter", "Process",
     "M32 6 L58 32 L32 58 L6 32ZM10 32L18 32M22 32L30 32M34 32L42 32M46 32L54 32"},
    {"Separator", "Separator", "Process",
     "M18 20H46A12 12 0 0 1 46 44H18A12 12 0 0 1 18 20ZM32 44L32 30M18 20L18 12M46 44L46 52M20 "
     "44L20 52"},
    {"Column", "Distillation column", "Process",
     "M22 10A10 6 0 0 1 42 10V54A10 6 0 0 1 22 54ZM22 18L36 18M28 26L42 26M22 34L36 34M28 42L42 "
     "42"},
    {"Reactor", "Reactor", "Process",
     "M14 18A18 8 0 0 1 50 18V48A18 8 0 0 1 14 48ZM32 2L32 40M22 40 L32 36 L42 40 L32 44ZM10 22L14 "
     "22M50 44L54 44"},
    {"Dryer", "Dryer", "Process",
     "M12 6H52V50H12ZM16 16L48 16M16 26L48 26M16 36L48 36M14 56Q17 53 20 56Q23 59 26 56Q29 53 32 "
     "56Q35 59 38 56Q41 53 44 56Q47 59 50 56"},
    {"Oven", "Oven", "Process",
     "M8 10H56V52H8ZM14 18H50V42H14ZM16 47A2 2 0 1 0 20 47A2 2 0 1 0 16 47ZM24 47A2 2 0 1 0 28 "
     "47A2 2 0 1 0 24 47ZM16 56L16 60M48 56L48 60"},
    {"Scale", "Weighing scale", "Process",
     "M8 44H56V52H8ZM20 12H44V28H20ZM32 28L32 44M26.9 16.5H31.1V23.5H26.9ZM32.9 "
     "16.5H37.1V23.5H32.9Z"},
    {"Bucket", "Bucket elevator", "Process",
     "M24 4H40V60H24ZM28 12L36 12M28 22L36 22M28 32L36 32M28 42L36 42M6 46L24 52M40 10L58 18"},
    {"Screw", "Screw conveyor", "Process",
     "M4 22H60V42H4ZM8 32 L14 41 L20 23 L26 41 L32 23 L38 41 L44 23 L50 41 L56 32M12 16L12 22M52 "
     "42L52 50"},
    {"Pressure", "Pressure transmitter", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 "
     "29.5V18.5H30.6V24H24M33.4 18.5H40M36.7 18.5V29.5"},
    {"Temperature", "Temperature sensor", "Instruments",
     "M24 50A8 8 0 1 0 40 50A8 8 0 1 0 24 50ZM28 44V10A4 4 0 0 1 36 10V44M36 20L42 20M36 28L42 "
     "28M36 36L42 36"},
    {"Flow", "Flow meter", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M30.6 18.5H24V29.5M24 "
     "24H28.4M33.4 18.5H40M36.7 18.5V29.5"},
    {"Level", "Level sensor", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 18.5V29.5H30.6M33.4 "
     "18.5H40M36.7 18.5V29.5"},
    {"Limit", "Limit switch", "Instruments",
     "M8 46H24L42 30M42 27A4 4 0 1 0 50 27A4 4 0 1 0 42 27ZM42 46H56M4 50H60V58H4Z"},
    {"Proximity", "Proximity sensor", "Instruments",
     "M6 24H34V40H6ZM34 32L40 32M44 20A14 14 0 0 1 44 44M50 14A20 20 0 0 1 50 50"},
    {"Analyzer", "Analyzer", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 29.5L27.3 18.5L30.6 "
     "29.5M25.1 25.6H29.5M33.4 18.5H40M36.7 18.5V29.5"},
    {"Encoder", "Encoder", "Instruments",
     "M10 32A22 22 0 1 0 54 32A22 22 0 1 0 10 32ZM26 32A6 6 0 1 0 38 32A6 6 0 1 0 26 32ZM32 10L32 "
     "18M32 46L32 54M10 32L18 32M46 32L54 32M16.4 16.4L22.1 22.1M41.9 41.9L47.6 47.6M16.4 "
     "47.6L22.1 41.9M41.9 22.1L47.6 16.4"},
    {"Meter", "Energy meter", "Instruments",
     "M10 6H54V58H10ZM18 30A14 14 0 0 1 46 30M32 30L40 18M20 40H44V50H20Z"},
    {"Ph", "pH sensor", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 "
     "29.5V18.5H30.6V24H24M33.4 18.5V29.5M40 18.5V29.5M33.4 24H40"},
    {"Conductivity", "Conductivity sensor", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M30.6 18.5H24V29.5H30.6M40 "
     "18.5H33.4V29.5H40M33.4 24H37.8"},
    {"Turbidity", "Turbidity sensor", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 18.5H30.6M27.3 "
     "18.5V29.5M33.4 18.5V29.5H40V18.5"},
    {"Humidity", "Humidity sensor", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 29.5V18.5L27.3 24L30.6 "
     "18.5V29.5M33.4 18.5H40M36.7 18.5V29.5"},
    {"GasDetector", "Gas detector", "Instruments",
     "M32 4 L58 50 L6 50ZM32 18L32 36M30 42A2 2 0 1 0 34 42A2 2 0 1 0 30 42ZM14 54H50V60H14Z"},
    {"Vibration", "Vibration sensor", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M18 24Q21.5 17 25 24Q28.5 "
     "31 32 24Q35.5 17 39 24Q42.5 31 46 24"},
    {"LoadCell", "Load cell", "Instruments",
     "M14 24H50V48H14ZM32 4L32 20M26 14 L32 20 L38 14M8 48H56V56H8Z"},
    {"Tacho", "Tachometer", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M30.6 "
     "18.5H24V24H30.6V29.5H24M33.4 18.5H40M36.7 18.5V29.5"},
    {"GaugePressure", "Pressure gauge", "Instruments",
     "M12 26A20 20 0 1 0 52 26A20 20 0 1 0 12 26ZM32 26L44 14M16 26L20 26M44 26L48 26M32 10L32 "
     "14M32 46L32 60"},
    {"SwitchPressure", "Pressure switch", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 "
     "29.5V18.5H30.6V24H24M40 18.5H33.4V24H40V29.5H33.4"},
    {"SwitchFlow", "Flow switch", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M30.6 18.5H24V29.5M24 "
     "24H28.4M40 18.5H33.4V24H40V29.5H33.4"},
    {"SwitchLevel", "Level switch", "Instruments",
     "M16 24A16 16 0 1 0 48 24A16 16 0 1 0 16 24ZM32 40L32 52M8 52L56 52M24 18.5V29.5H30.6M40 "
     "18.5H33.4V24H40V29.5H33.4"},
    {"LevelRadar", "Radar level sensor", "Instruments",
     "M24 4H40V12H24ZM28 12 L36 12 L44 26 L20 26ZM20 36A16 16 0 0 0 44 36M14 46A24 24 0 0 0 50 "
     "46M4 58L60 58"},
    {"LevelUltrasonic", "Ultrasonic level sensor", "Instruments",
     "M20 4H44V18H20ZM16 28Q20 25 24 28Q28 31 32 28Q36 25 40 28Q44 31 48 28M12 38Q16 35 20 38Q24 "
     "41 28 38Q32 35 36 38Q40 41 44 38Q48 35 52 38M4 56L60 56"},
    {"FlowMag", "Magnetic flow meter", "Instruments",
     "M4 22L60 22M4 42L60 42M18 32A14 18 0 1 0 46 32A14 18 0 1 0 18 32ZM29 37V27L32 32L35 27V37"},
    {"FlowOrifice", "Orifice plate", "Instruments",
     "M4 22L60 22M4 42L60 42M32 12L32 28M32 36L32 52M26 12L38 12M26 52L38 52"},
    {"Rotameter", "Rotameter", "Instruments",
     "M24 58 L28 6 L36 6 L40 58ZM27 30 L37 30 L32 38ZM38 16L44 16M39 26L45 26M40 36L46 36M41 46L47 "
     "46"},
    {"Vision", "Vision camera", "Instruments",
     "M6 18H44V46H6ZM44 24 L58 16 L58 48 L44 40ZM17 32A8 8 0 1 0 33 32A8 8 0 1 0 17 32Z"},
    {"Barcode", "Barcode reader", "Instruments",
     "M6 10H58V54H6ZM12 16L12 48M16 16L16 48M22 16L22 48M24 16L24 48M30 16L30 48M36 16L36 48M38 "
     "16L38 48M44 16L44 48M50 16L50 48M52 16L52 48"},
    {"Rfid", "RFID reader", "Instruments",
     "M6 24H30V54H6ZM13 39A5 5 0 1 0 23 39A5 5 0 1 0 13 39ZM36 26A12 12 0 0 1 36 42M42 20A18 18 0 "
     "0 1 42 48M48 14A24 24 0 0 1 48 54"},
    {"Weather", "Weather station", "Instruments",
     "M32 20L32 60M20 60L44 60M10 12L54 12M10 6 L18 12 L10 18ZM51 12A3 3 0 1 0 57 12A3 3 0 1 0 51 "
     "12ZM27 28A5 5 0 1 0 37 28A5 5 0 1 0 27 28Z"},
    {"Thermocouple", "Thermocouple", "Instruments",
     "M18 6V40L32 56L46 40V6M29 56A3 3 0 1 0 35 56A3 3 0 1 0 29 56ZM12 6L24 6M40 6L52 6"},
    {"Transformer", "Transformer", "Electrical",
     "M18 22A14 14 0 1 0 46 22A14 14 0 1 0 18 22ZM18 42A14 14 0 1 0 46 42A14 14 0 1 0 18 42ZM32 "
     "2L32 8M32 56L32 62"},
    {"Generator", "Generator", "Electrical",
     "M10 32A22 22 0 1 0 54 32A22 22 0 1 0 10 32ZM37.4 23H26.6V41H37.4V32H32"},
    {"Drive", "Variable speed drive", "Electrical",
     "M10 8H54V56H10ZM10 56L54 8M14 20Q18 16 22 20Q26 24 30 20M34 46L50 46M34 38 L42 38 L50 38"},
    {"Ups", "UPS", "Electrical",
     "M6 8H58V56H6ZM20.5 17V27H26.5V17M29 27V17H35V22H29M43.5 17H37.5V22H43.5V27H37.5M16 "
     "36H42V48H16ZM42 39H46V45H42Z"},
    {"Battery", "Battery", "Electrical",
     "M8 18H50V46H8ZM50 26H56V38H50ZM14 32L24 32M19 27L19 37M34 32L44 32"},
    {"Panel", "Control panel", "Electrical",
     "M14 4H50V60H14ZM32 4L32 60M28 28L28 36M18.5 12A2.5 2.5 0 1 0 23.5 12A2.5 2.5 0 1 0 18.5 "
     "12ZM40.5 12A2.5 2.5 0 1 0 45.5 12A2.5 2.5 0 1 0 40.5 12Z"},
    {"Contactor", "Contactor", "Electrical",
     "M16 6V22L26 38M26 40V58M38 24H56V40H38ZM22 30L26 30M30 30L34 30M10 22L22 22"},
    {"Fuse", "Fuse", "Electrical", "M22 14H42V50H22ZM32 4L32 60"},
    {"Plc", "PLC", "Electrical",
     "M6 8H58V56H6ZM10 14H20V50H10ZM22 14H32V50H22ZM37 25.5V18.5H41.2V22H37M42.9 18.5V25.5H47.1M53 "
     "18.5H48.9V25.5H53M36 34L54 34M36 40L54 40M36 46L54 46"},
    {"Switch", "Network switch", "Electrical",
     "M4 22H60V42H4ZM10 34H16V38H10ZM20 34H26V38H20ZM30 34H36V38H30ZM40 34H46V38H40ZM10 28L50 "
     "28M46 25 L50 28 L46 31"},
    {"Solar", "Solar panel", "Electrical",
     "M8 40 L20 10 L58 10 L46 40ZM14 25L52 25M33 10L27 40M46 10L40 40M20 10L14 40M34 40L34 58M24 "
     "58L44 58"},
    {"Breaker", "Circuit breaker", "Electrical", "M32 4V20L46 38M32 40V60M28 16L36 24M36 16L28 24"},
    {"Isolator", "Isolator", "Electrical", "M32 4V20L46 38M32 40V60M26 40L38 40"},
    {"Busbar", "Busbar", "Electrical",
     "M4 12H60V20H4ZM14 20L14 50M32 20L32 50M50 20L50 50M10 50L18 50M28 50L36 50M46 50L54 50"},
    {"Capacitor", "Capacitor bank", "Electrical",
     "M6 8L58 8M14 8L14 26M32 8L32 26M50 8L50 26M8 26L20 26M8 32L20 32M26 26L38 26M26 32L38 32M44 "
     "26L56 26M44 32L56 32M14 32L14 50M32 32L32 50M50 32L50 50M6 50L58 50"},
    {"LineReactor", "Line reactor", "Electrical",
     "M4 32L12 32M12 32A4 4 0 0 1 20 32A4 4 0 0 1 28 32A4 4 0 0 1 36 32A4 4 0 0 1 44 32A4 4 0 0 1 "
     "52 32M52 32L60 32M12 42L52 42M12 46L52 46"},
    {"SoftStarter", "Soft starter", "Electrical",
     "M8 8H56V56H8ZM22 20 L22 44 L40 32ZM40 20L40 44M40 44L48 52M8 32L22 32M40 32L56 32"},
    {"Ct", "Current transformer", "Electrical",
     "M4 24L60 24M20 24A12 12 0 1 0 44 24A12 12 0 1 0 20 24ZM26 36L26 56M38 36L38 56M24 56A2 2 0 1 "
     "0 28 56A2 2 0 1 0 24 56ZM36 56A2 2 0 1 0 40 56A2 2 0 1 0 36 56Z"},
    {"Rcd", "Residual current device", "Electrical",
     "M10 6H54V58H10ZM22 24A10 10 0 1 0 42 24A10 10 0 1 0 22 24ZM26 50 L32 40 L38 50ZM42 40L42 "
     "50M32 2L32 62"},
    {"Relay", "Relay", "Electrical",
     "M6 20H26V44H6ZM6 44L26 20M42 6V24L52 38M52 40V58M26 32L30 32M34 32L38 32M42 32L46 32"},
    {"Inverter", "Inverter", "Electrical",
     "M8 8H56V56H8ZM8 56L56 8M14 18L28 18M14 23L28 23M36 44Q39.5 40 43 44Q46.5 48 50 44"},
    {"Rectifier", "Rectifier", "Electrical",
     "M8 8H56V56H8ZM8 56L56 8M14 20Q17.5 16 21 20Q24.5 24 28 20M36 42L50 42M36 47L50 47M38 24 L38 "
     "34 L46 29ZM46 24L46 34"},
    {"Pdu", "Power distribution unit", "Electrical",
     "M22 4H42V60H22ZM27 10H37V18H27ZM27 22H37V30H27ZM27 34H37V42H27ZM27 46H37V54H27Z"},
    {"Arrester", "Surge arrester", "Electrical",
     "M22 12H42V40H22ZM34 16 L28 26 L36 26 L30 36M32 4L32 12M32 40L32 48M20 48L44 48M24 53L40 "
     "53M28 58L36 58"},
    {"Earth", "Earth", "Electrical", "M32 6L32 30M14 30L50 30M20 38L44 38M26 46L38 46M30 54L34 54"},
    {"Wind", "Wind turbine", "Electrical",
     "M30 60 L31 26 L33 26 L34 60ZM29 22A3 3 0 1 0 35 22A3 3 0 1 0 29 22ZM32 19 L30 4 L34 4ZM35 23 "
     "L50 30 L48 34ZM29 23 L16 34 L14 30Z"},
    {"Ats", "Transfer switch", "Electrical",
     "M18 4L18 18M46 4L46 18M32 46L32 60M32 46L18 20M16 20A2 2 0 1 0 20 20A2 2 0 1 0 16 20ZM44 "
     "20A2 2 0 1 0 48 20A2 2 0 1 0 44 20ZM30 46A2 2 0 1 0 34 46A2 2 0 1 0 30 46ZM8 26H56V34H8Z"},
    {"EvCharger", "EV charger", "Electrical",
     "M12 6H36V56H12ZM16 12H32V24H16ZM36 36Q52 36 50 52M46 52H54V60H46ZM8 56L40 56"},
    {"Hmi", "HMI panel", "Electrical",
     "M6 6H58V44H6ZM10 10H42V40H10ZM47 16A3 3 0 1 0 53 16A3 3 0 1 0 47 16ZM47 28A3 3 0 1 0 53 28A3 "
     "3 0 1 0 47 28ZM32 44L32 54M20 54L44 54"},
    {"Gateway", "Gateway", "Electrical",
     "M8 28H56V52H8ZM18 28L14 8M46 28L50 8M16 40L48 40M44 36 L48 40 L44 44M20 44 L16 48 L20 52"},
    {"Server", "Server", "Electrical",
     "M12 4H52V20H12ZM12 24H52V40H12ZM12 44H52V60H12ZM42 12A2 2 0 1 0 46 12A2 2 0 1 0 42 12ZM42 "
     "32A2 2 0 1 0 46 32A2 2 0 1 0 42 32ZM42 52A2 2 0 1 0 46 52A2 2 0 1 0 42 52ZM18 12L34 12M18 "
     "32L34 32M18 52L34 52"},
    {"LightTower", "Light tower", "Electrical",
     "M24 4H40V16H24ZM24 16H40V28H24ZM24 28H40V40H24ZM32 40L32 54M20 54H44V60H20Z"},
    {"Cable", "Cable tray", "Electrical",
     "M4 20L60 20M4 44L60 44M12 20L12 44M24 20L24 44M36 20L36 44M48 20L48 44M4 32Q11 29 18 32Q25 "
     "35 32 32Q39 29 46 32Q53 35 60 32"},
    {"Robot", "Robot arm", "Machines",
     "M10 52H30V60H10ZM16 52 L24 52 L22 40 L18 40ZM20 40L34 18M34 18L50 26M31 18A3 3 0 1 0 37 18A3 "
     "3 0 1 0 31 18ZM50 22L56 20M50 30L56 32"},
    {"Cnc", "CNC machine", "Machines",
     "M6 8H58V56H6ZM12 14H40V40H12ZM26 14L26 26M23 26 L29 26 L26 32ZM46 16L52 16M46 24L52 24M46 "
     "32L52 32M12 46L40 46"},
    {"Press", "Press", "Machines",
     "M10 58V6H54V58M22 14H42V28H22ZM32 28L32 34M26 34 L38 34 L32 42ZM16 48H48V54H16Z"},
    {"Lathe", "Lathe", "Machines",
     "M4 44H60V52H4ZM6 20H20V44H6ZM46 28H58V44H46ZM20 30H46V36H20ZM10 52L10 60M54 52L54 60"},
    {"Injection", "Injection moulding machine", "Machines",
     "M4 28H38V38H4ZM20 28 L14 10 L30 10 L24 28ZM38 16H48V50H38ZM48 20H60V46H48ZM4 50H60V56H4Z"},
    {"Packer", "Packing machine", "Machines",
     "M14 28H50V56H14ZM14 28 L4 18 L24 18 L32 28M50 28 L60 18 L40 18 L32 28M32 28L32 56"},
    {"Palletizer", "Palletizer", "Machines",
     "M8 54H48V60H8ZM10 42H26V54H10ZM28 42H44V54H28ZM18 30H34V42H18ZM56 58L56 6M56 6L36 6M36 6L36 "
     "16"},
    {"Agv", "AGV", "Machines",
     "M6 24H58V46H6ZM11 50A5 5 0 1 0 21 50A5 5 0 1 0 11 50ZM43 50A5 5 0 1 0 53 50A5 5 0 1 0 43 "
     "50ZM46 18H54V24H46ZM12 35L38 35"},
    {"Crane", "Overhead crane", "Machines",
     "M4 8H60V16H4ZM6 16L6 60M58 16L58 60M26 16H38V22H26ZM32 22L32 40M32 40V46A5 5 0 1 1 27 46"},
    {"Welder", "Welding machine", "Machines",
     "M6 28H30V56H6ZM9.5 48A2.5 2.5 0 1 0 14.5 48A2.5 2.5 0 1 0 9.5 48ZM30 36Q40 40 42 24M42 24L52 "
     "14M52 14L58 10M52 14L58 18M52 14L54 6"},
    {"Compressed", "Air receiver", "Machines",
     "M18 14A14 8 0 0 1 46 14V48A14 8 0 0 1 18 48ZM40 20A6 6 0 1 0 52 20A6 6 0 1 0 40 20ZM46 20L49 "
     "17M24 56L24 62M40 56L40 62"},
    {"Milling", "Milling machine", "Machines",
     "M6 6H20V60H6ZM20 6H48V16H20ZM34 16H42V30H34ZM34 34A4 4 0 1 0 42 34A4 4 0 1 0 34 34ZM24 "
     "42H58V48H24ZM4 56H60V60H4Z"},
    {"Drill", "Drill press", "Machines",
     "M14 56H50V60H14ZM20 56L20 8M16 6H46V20H16ZM36 20L36 36M34 36 L38 36 L36 42ZM26 44H50V48H26Z"},
    {"Grinder", "Grinder", "Machines",
     "M8 40H56V56H8ZM18 26A14 14 0 1 0 46 26A14 14 0 1 0 18 26ZM29 26A3 3 0 1 0 35 26A3 3 0 1 0 29 "
     "26ZM14 22A18 18 0 0 1 50 22M32 56L32 62"},
    {"Saw", "Band saw", "Machines",
     "M22 14A10 10 0 1 0 42 14A10 10 0 1 0 22 14ZM22 50A10 10 0 1 0 42 50A10 10 0 1 0 22 50ZM22 "
     "14L22 50M42 14L42 50M4 30H60V34H4Z"},
    {"Laser", "Laser cutter", "Machines",
     "M22 4H42V20H22ZM26 20 L38 20 L32 28ZM32 28L32 44M28 40L32 44M36 40L32 44M6 46H58V52H6Z"},
    {"Printer3d", "3D printer", "Machines",
     "M6 4H58V60H6ZM6 16L58 16M26 16H38V24H26ZM30 24 L34 24 L32 28ZM22 52 L26 36 L38 36 L42 52Z"},
    {"Bending", "Bending machine", "Machines",
     "M26 4H38V20H26ZM26 20 L38 20 L32 34ZM10 56 L10 40 L22 40 L32 52 L42 40 L54 40 L54 56ZM6 "
     "36L58 36"},
    {"Extruder", "Extruder", "Machines",
     "M4 24H48V40H4ZM8 32 L14 38 L20 26 L26 38 L32 26 L38 38 L44 32M48 26 L58 30 L58 34 L48 38ZM10 "
     "24 L6 10 L20 10 L16 24Z"},
    {"Shredder", "Shredder", "Machines",
     "M6 4 L58 4 L46 24 L18 24ZM14 24H50V50H14ZM17 37A7 7 0 1 0 31 37A7 7 0 1 0 17 37ZM33 37A7 7 0 "
     "1 0 47 37A7 7 0 1 0 33 37ZM18 50L18 58M26 50L26 60M34 50L34 58M42 50L42 60"},
    {"Crusher", "Jaw crusher", "Machines",
     "M8 4 L22 4 L28 52 L24 56ZM56 4 L42 4 L36 52 L40 56ZM28 16A4 4 0 1 0 36 16A4 4 0 1 0 28 "
     "16ZM30 56L30 62M34 58L34 62"},
    {"BallMill", "Ball mill", "Machines",
     "M8 18H56V46H8ZM18 38A4 4 0 1 0 26 38A4 4 0 1 0 18 38ZM28 38A4 4 0 1 0 36 38A4 4 0 1 0 28 "
     "38ZM38 38A4 4 0 1 0 46 38A4 4 0 1 0 38 38ZM23 30A4 4 0 1 0 31 30A4 4 0 1 0 23 30ZM4 32L8 "
     "32M56 32L60 32M14 46L10 58M50 46L54 58"},
    {"Centrifuge", "Centrifuge", "Machines",
     "M14 22H50L44 54H20ZM32 54L32 62M12 14A22 22 0 0 1 52 14M46 8 L52 14 L44 16"},
    {"Sieve", "Sieve", "Machines",
     "M4 20 L60 36 L60 44 L4 28ZM14.5 27A1.5 1.5 0 1 0 17.5 27A1.5 1.5 0 1 0 14.5 27ZM26.5 "
     "30.5A1.5 1.5 0 1 0 29.5 30.5A1.5 1.5 0 1 0 26.5 30.5ZM38.5 34A1.5 1.5 0 1 0 41.5 34A1.5 1.5 "
     "0 1 0 38.5 34ZM50.5 37.5A1.5 1.5 0 1 0 53.5 37.5A1.5 1.5 0 1 0 50.5 37.5ZM12 30L12 52M52 "
     "42L52 58M8 58L56 58"},
    {"Labeller", "Labelling machine", "Machines",
     "M6 18A10 10 0 1 0 26 18A10 10 0 1 0 6 18ZM13 18A3 3 0 1 0 19 18A3 3 0 1 0 13 18ZM26 18H40M38 "
     "14H52V56H38ZM38 28H52V40H38ZM4 56L60 56"},
    {"Filler", "Filling machine", "Machines",
     "M20 2H44V12H20ZM28 12 L36 12 L32 20ZM24 58V34Q24 28 28 26V22H36V26Q40 28 40 34V58ZM4 58L60 "
     "58"},
    {"Capper", "Capping machine", "Machines",
     "M22 2H42V10H22ZM26 10H38V18H26ZM24 58V34Q24 28 28 26V22H36V26Q40 28 40 34V58ZM14 12A20 20 0 "
     "0 1 50 12M4 58L60 58"},
    {"Sealer", "Sealing machine", "Machines",
     "M6 4H58V14H6ZM6 50H58V60H6ZM14 18 L50 18 L46 46 L18 46ZM10 14L10 20M54 14L54 20"},
    {"Wrapper", "Stretch wrapper", "Machines",
     "M14 52H46V58H14ZM16 20H44V52H16ZM16 26L44 32M16 36L44 42M16 46L44 52M54 58L54 6M50 "
     "20H58V30H50Z"},
    {"Cartoner", "Cartoning machine", "Machines",
     "M16 26H48V56H16ZM16 26 L8 14 L24 14M48 26 L56 14 L40 14M4 60L60 60M26 10 L32 4 L38 10"},
    {"Inspection", "Inspection station", "Machines",
     "M24 4H40V14H24ZM26 14 L38 14 L48 40 L16 40M22 30L30 36L42 22M4 44H60V52H4Z"},
    {"Washer", "Washing machine", "Machines",
     "M10 4H54V60H10ZM18 36A14 14 0 1 0 46 36A14 14 0 1 0 18 36ZM23 36A9 9 0 1 0 41 36A9 9 0 1 0 "
     "23 36ZM16 14L30 14M44 14A2 2 0 1 0 48 14A2 2 0 1 0 44 14Z"},
    {"Forklift", "Forklift", "Machines",
     "M10 26H40V46H10ZM16 26 L20 12 L34 12 L36 26M12 50A6 6 0 1 0 24 50A6 6 0 1 0 12 50ZM30 50A6 6 "
     "0 1 0 42 50A6 6 0 1 0 30 50ZM46 6L46 56M46 56L60 56"},
    {"Hoist", "Hoist", "Machines",
     "M16 4H48V18H16ZM28 11A4 4 0 1 0 36 11A4 4 0 1 0 28 11ZM28 18L28 40M36 18L36 40M32 40V46A6 6 "
     "0 1 1 26 46"},
    {"Scara", "SCARA robot", "Machines",
     "M10 50H30V60H10ZM16 18H24V50H16ZM20 18H40M17 18A3 3 0 1 0 23 18A3 3 0 1 0 17 18ZM37 18A3 3 0 "
     "1 0 43 18A3 3 0 1 0 37 18ZM40 18L56 26M56 26L56 44M52 44L60 44"},
    {"Gantry", "Gantry robot", "Machines",
     "M8 60L8 10M56 60L56 10M4 6H60V14H4ZM24 14H40V22H24ZM32 22L32 42M26 42H38M27 42V48M37 42V48"},
    {"PumpScrew", "Screw pump", "Pumps and compressors",
     "M16 20H48A12 12 0 0 1 48 44H16A12 12 0 0 1 16 20ZM10 32Q13.7 25 17.3 32Q21 39 24.7 32Q28.3 "
     "25 32 32Q35.7 39 39.3 32Q43 25 46.7 32Q50.3 39 54 32M4 32L10 32"},
    {"PumpPeristaltic", "Peristaltic pump", "Pumps and compressors",
     "M10 32A22 22 0 1 0 54 32A22 22 0 1 0 10 32ZM20 32A12 12 0 1 0 44 32A12 12 0 1 0 20 32ZM28 "
     "16A4 4 0 1 0 36 16A4 4 0 1 0 28 16ZM42 40A4 4 0 1 0 50 40A4 4 0 1 0 42 40ZM14 40A4 4 0 1 0 "
     "22 40A4 4 0 1 0 14 40ZM4 58L60 58"},
    {"PumpDiaphragm", "Diaphragm pump", "Pumps and compressors",
     "M8 16H30V48H8ZM30 16Q42 32 30 48M42 26H58V38H42ZM14 58 L19 50 L24 58ZM14 6 L19 14 L24 6Z"},
    {"PumpSubmersible", "Submersible pump", "Pumps and compressors",
     "M24 16H40V50H24ZM32 16L32 4M32 4L54 4M24 50 L40 50 L36 58 L28 58ZM4 24Q8 21 12 24Q16 27 20 "
     "24M44 24Q48 21 52 24Q56 27 60 24"},
    {"PumpVacuum", "Vacuum pump", "Pumps and compressors",
     "M14 34A18 18 0 1 0 50 34A18 18 0 1 0 14 34ZM27.8 27L32 41L36.2 27M32 16V4M28 8 L32 4 L36 8M8 "
     "58L56 58"},
    {"PumpDosing", "Dosing pump", "Pumps and compressors",
     "M10 36A14 14 0 1 0 38 36A14 14 0 1 0 10 36ZM24 24 L34 42 L14 42ZM42 8H52V36H42ZM47 36L47 "
     "46M47 50Q43 56 47 58Q51 56 47 50Z"},
    {"CompPiston", "Piston compressor", "Pumps and compressors",
     "M18 4H46V36H18ZM22 18H42V26H22ZM32 26L40 44M22 46A10 10 0 1 0 42 46A10 10 0 1 0 22 46ZM30 "
     "46A2 2 0 1 0 34 46A2 2 0 1 0 30 46Z"},
    {"CompScrew", "Screw compressor", "Pumps and compressors",
     "M6 14H58V50H6ZM12 24A20 6 0 1 0 52 24A20 6 0 1 0 12 24ZM12 40A20 6 0 1 0 52 40A20 6 0 1 0 12 "
     "40ZM2 32L6 32M58 32L62 32"},
    {"CompCentrifugal", "Centrifugal compressor", "Pumps and compressors",
     "M10 32A22 22 0 1 0 54 32A22 22 0 1 0 10 32ZM14 20L50 26M14 44L50 38"},
    {"FanAxial", "Axial fan", "Pumps and compressors",
     "M8 14H56V50H8ZM26 24A6 10 0 1 0 38 24A6 10 0 1 0 26 24ZM26 40A6 10 0 1 0 38 40A6 10 0 1 0 26 "
     "40ZM29 32A3 3 0 1 0 35 32A3 3 0 1 0 29 32ZM2 32L8 32M56 32L62 32"},
    {"FanExhaust", "Exhaust fan", "Pumps and compressors",
     "M4 6H12V58H4ZM16 32A16 16 0 1 0 48 32A16 16 0 1 0 16 32ZM28 24A4 8 0 1 0 36 24A4 8 0 1 0 28 "
     "24ZM28 40A4 8 0 1 0 36 40A4 8 0 1 0 28 40ZM50 24L60 24M56 20 L60 24 L56 28M50 40L60 40M56 36 "
     "L60 40 L56 44"},
    {"Hydraulic", "Hydraulic power pack", "Pumps and compressors",
     "M6 36H58V58H6ZM14 24A8 8 0 1 0 30 24A8 8 0 1 0 14 24ZM36 14H50V36H36ZM22 18 L27 28 L17 "
     "28ZM12 46L52 46"},
    {"Coupling", "Shaft coupling", "Pumps and compressors",
     "M4 32L20 32M44 32L60 32M20 18H30V46H20ZM34 18H44V46H34ZM30 24L34 24M30 40L34 40"},
    {"Brake", "Motor brake", "Pumps and compressors",
     "M26 8H38V56H26ZM4 32L26 32M38 32L60 32M18 14 L26 18 L26 46 L18 50ZM46 14 L38 18 L38 46 L46 "
     "50Z"},
    {"TankVertical", "Vertical tank", "Tanks and vessels",
     "M12 18A20 8 0 0 1 52 18V58H12ZM12 18L52 18"},
    {"TankHorizontal", "Horizontal tank", "Tanks and vessels",
     "M19 14H45A15 15 0 0 1 45 44H19A15 15 0 0 1 19 14ZM16 44L16 58M48 44L48 58M12 58L20 58M44 "
     "58L52 58"},
    {"TankCone", "Cone-bottom tank", "Tanks and vessels",
     "M14 6 L50 6 L50 38 L32 54 L14 38ZM14 38L10 60M50 38L54 60M32 54L32 60"},
    {"TankOpen", "Open tank", "Tanks and vessels",
     "M10 12V56H54V12M12 24Q17 22 22 24Q27 26 32 24Q37 22 42 24Q47 26 52 24"},
    {"Silo", "Silo", "Tanks and vessels",
     "M18 10 L32 2 L46 10 L46 42 L36 54 L28 54 L18 42ZM18 10L46 10M18 42L14 60M46 42L50 60M28 "
     "54L28 60M36 54L36 60"},
    {"TankSphere", "Spherical tank", "Tanks and vessels",
     "M12 26A20 20 0 1 0 52 26A20 20 0 1 0 12 26ZM18 40L14 60M46 40L50 60M12 26L52 26"},
    {"Ibc", "IBC tote", "Tanks and vessels",
     "M8 8H56V50H8ZM8 22L56 22M8 36L56 36M24 8L24 50M40 8L40 50M6 50H58V58H6ZM28 4H36V8H28Z"},
    {"Drum", "Drum", "Tanks and vessels",
     "M16 12A16 5 0 1 0 48 12A16 5 0 1 0 16 12ZM16 12V52A16 5 0 0 0 48 52V12M16 26L48 26M16 40L48 "
     "40"},
    {"VesselPressure", "Pressure vessel", "Tanks and vessels",
     "M20 12A12 8 0 0 1 44 12V48A12 8 0 0 1 20 48ZM44 14A6 6 0 1 0 56 14A6 6 0 1 0 44 14ZM44 14L44 "
     "18M50 14L53 11M26 56L26 62M38 56L38 62"},
    {"TankExpansion", "Expansion tank", "Tanks and vessels",
     "M16 16A16 12 0 0 1 48 16V36A16 12 0 0 1 16 36ZM16 26Q32 34 48 26M32 48L32 62M24 62L40 62"},
    {"TankBuried", "Underground tank", "Tanks and vessels",
     "M2 20L62 20M6 20L2 26M16 20L12 26M26 20L22 26M36 20L32 26M46 20L42 26M56 20L52 26M18 "
     "32H46A12 12 0 0 1 46 56H18A12 12 0 0 1 18 32ZM28 10H36V32H28Z"},
    {"GasCylinder", "Gas cylinder", "Tanks and vessels",
     "M22 20A10 8 0 0 1 42 20V54A10 8 0 0 1 22 54ZM28 6H36V12H28ZM36 9L44 9M26 2H38V6H26Z"},
    {"HxShell", "Shell and tube exchanger", "Heat exchange",
     "M18 18H46A14 14 0 0 1 46 46H18A14 14 0 0 1 18 18ZM12 26L52 26M12 32L52 32M12 38L52 38M18 "
     "18L18 10M46 46L46 54"},
    {"HxPlate", "Plate heat exchanger", "Heat exchange",
     "M6 10H14V54H6ZM50 10H58V54H50ZM20 12L20 52M26 12L26 52M32 12L32 52M38 12L38 52M44 12L44 52M6 "
     "8L58 8"},
    {"HxFin", "Finned air cooler", "Heat exchange",
     "M6 30H58V44H6ZM8 37 L12 43 L16 31 L20 43 L24 31 L28 43 L32 31 L36 43 L40 31 L44 43 L48 31 "
     "L52 43 L56 37M24 14A8 8 0 1 0 40 14A8 8 0 1 0 24 14ZM24 14L40 14M10 44L10 58M54 44L54 58"},
    {"Condenser", "Condenser", "Heat exchange",
     "M17 10H47A13 13 0 0 1 47 36H17A13 13 0 0 1 17 10ZM12 23A4 4 0 0 1 20 23A4 4 0 0 1 28 23A4 4 "
     "0 0 1 36 23A4 4 0 0 1 44 23A4 4 0 0 1 52 23M22 44Q18 50 22 52Q26 50 22 44ZM42 44Q38 50 42 "
     "52Q46 50 42 44Z"},
    {"Evaporator", "Evaporator", "Heat exchange",
     "M14 22A18 10 0 0 1 50 22V50A18 10 0 0 1 14 50ZM20 40A4 4 0 0 1 28 40A4 4 0 0 1 36 40A4 4 0 0 "
     "1 44 40M24 10L24 2M40 10L40 2M20 6 L24 2 L28 6M36 6 L40 2 L44 6"},
    {"Heater", "Electric heater", "Heat exchange",
     "M8 14H56V50H8ZM12 32 L17 42 L22 22 L27 42 L32 22 L37 42 L42 22 L47 42 L52 32M20 50L20 58M44 "
     "50L44 58"},
    {"Coil", "Coil", "Heat exchange",
     "M6 32A4.3 4.3 0 0 1 14.7 32A4.3 4.3 0 0 1 23.3 32A4.3 4.3 0 0 1 32 32A4.3 4.3 0 0 1 40.7 "
     "32A4.3 4.3 0 0 1 49.3 32A4.3 4.3 0 0 1 58 32M6 32Q12 46 18 32Q24 46 30 32Q36 46 42 32Q48 46 "
     "54 32"},
    {"Furnace", "Furnace", "Heat exchange",
     "M8 20H48V58H8ZM44 4H52V20H44ZM18 52Q22 36 28 46Q32 32 38 52ZM8 32L48 32"},
    {"Kiln", "Rotary kiln", "Heat exchange",
     "M4 36 L56 14 L60 24 L8 46ZM18 24L22 36M40 16L44 26M12 44L12 58M46 26L46 58M6 58L54 58"},
    {"HeatPump", "Heat pump", "Heat exchange",
     "M6 10H58V54H6ZM12 32A12 12 0 1 0 36 32A12 12 0 1 0 12 32ZM21 32A3 3 0 1 0 27 32A3 3 0 1 0 21 "
     "32ZM44 20L52 20M44 32L52 32M44 44L52 44"},
    {"SteamTrap", "Steam trap", "Heat exchange",
     "M16 32A16 16 0 1 0 48 32A16 16 0 1 0 16 32ZM27.8 25H36.2M32 25V39M4 32L16 32M48 32L60 32"},
    {"Economizer", "Economizer", "Heat exchange",
     "M10 6H54V58H10ZM16 14H48V22H16V30H48V38H16V46H48M32 58L32 62M32 2L32 6"},
    {"ConvBelt", "Belt conveyor", "Conveyors",
     "M12 22H52A8 8 0 0 1 52 38H12A8 8 0 0 1 12 22ZM7 30A5 5 0 1 0 17 30A5 5 0 1 0 7 30ZM47 30A5 5 "
     "0 1 0 57 30A5 5 0 1 0 47 30ZM20 46L20 56M44 46L44 56"},
    {"ConvRoller", "Roller conveyor", "Conveyors",
     "M4 24L60 24M5 30A5 5 0 1 0 15 30A5 5 0 1 0 5 30ZM17 30A5 5 0 1 0 27 30A5 5 0 1 0 17 30ZM29 "
     "30A5 5 0 1 0 39 30A5 5 0 1 0 29 30ZM41 30A5 5 0 1 0 51 30A5 5 0 1 0 41 30ZM54 30A4 4 0 1 0 "
     "62 30A4 4 0 1 0 54 30ZM10 35L10 54M54 35L54 54"},
    {"ConvChain", "Chain conveyor", "Conveyors",
     "M5 32A7 4 0 1 0 19 32A7 4 0 1 0 5 32ZM17 32A7 4 0 1 0 31 32A7 4 0 1 0 17 32ZM29 32A7 4 0 1 0 "
     "43 32A7 4 0 1 0 29 32ZM41 32A7 4 0 1 0 55 32A7 4 0 1 0 41 32ZM4 20L60 20M4 44L60 44"},
    {"FeederVib", "Vibrating feeder", "Conveyors",
     "M6 16 L56 28 L56 34 L6 22ZM14 40 L14 43 L14 37 L14 43 L14 40M14 22V26M46 40 L46 43 L46 37 "
     "L46 43 L46 40M6 54L58 54M14 26 L50 26"},
    {"FeederRotary", "Rotary feeder", "Conveyors",
     "M14 4H50V14H14ZM14 34A18 18 0 1 0 50 34A18 18 0 1 0 14 34ZM32 20L32 48M18 34L46 34M22 24L42 "
     "44M22 44L42 24M22 52H42V62H22Z"},
    {"Diverter", "Diverter", "Conveyors",
     "M4 26H28V38H4ZM28 26 L58 8 L60 16 L34 32M28 38 L58 56 L60 48 L34 32M28 32L44 22"},
    {"Lift", "Vertical lift", "Conveyors",
     "M12 4L12 60M52 4L52 60M16 28H48V36H16ZM32 4L32 28M26 14 L32 8 L38 14M26 46 L32 52 L38 46"},
    {"Asrs", "Storage rack", "Conveyors",
     "M4 4H60V60H4ZM4 18L60 18M4 32L60 32M4 46L60 46M22 4L22 60M42 4L42 60M8 8H18V16H8ZM46 "
     "36H56V44H46Z"},
    {"Turntable", "Turntable", "Conveyors",
     "M6 38A26 12 0 1 0 58 38A26 12 0 1 0 6 38ZM6 34A26 12 0 1 0 58 34A26 12 0 1 0 6 34ZM12 20A22 "
     "22 0 0 1 52 20M46 12 L52 20 L44 22"},
    {"Spiral", "Spiral chute", "Conveyors",
     "M10 8H54Q58 14 50 18H14Q6 22 14 28H50Q58 32 50 38H14Q6 42 14 48H54M32 4L32 60"},
    {"Pallet", "Pallet", "Conveyors",
     "M4 26H60V32H4ZM6 32H16V42H6ZM27 32H37V42H27ZM48 32H58V42H48ZM4 42H60V48H4Z"},
    {"Tote", "Tote", "Conveyors", "M6 18 L58 18 L52 56 L12 56ZM24 24H40V30H24ZM10 32L54 32"},
    {"ConvPneumatic", "Pneumatic conveying line", "Conveyors",
     "M4 44H40Q52 44 52 32V6H62V32Q62 54 40 54H4ZM4 20A8 8 0 1 0 20 20A8 8 0 1 0 4 20ZM12 28L12 "
     "44M22 49 L30 49 L26 45"},
    {"Fcu", "Fan coil unit", "HVAC",
     "M4 16H60V48H4ZM9 32A9 9 0 1 0 27 32A9 9 0 1 0 9 32ZM16 32A2 2 0 1 0 20 32A2 2 0 1 0 16 "
     "32ZM34 32 L37.7 40 L41.3 24 L45 40 L48.7 24 L52.3 40 L56 32"},
    {"Vav", "VAV box", "HVAC",
     "M4 20H44V44H4ZM44 24L60 24M44 40L60 40M14 38L30 26M20 32A2 2 0 1 0 24 32A2 2 0 1 0 20 32ZM50 "
     "28 L56 32 L50 36"},
    {"Humidifier", "Humidifier", "HVAC",
     "M8 20H56V56H8ZM22 8Q18 14 22 16Q26 14 22 8ZM32 4Q28 10 32 12Q36 10 32 4ZM42 8Q38 14 42 16Q46 "
     "14 42 8ZM16 44L48 44"},
    {"Dehumidifier", "Dehumidifier", "HVAC",
     "M8 8H56V56H8ZM32 16Q22 32 24 40A8 8 0 0 0 40 40Q42 32 32 16ZM16 52L48 14"},
    {"Duct", "Air duct", "HVAC", "M4 24 L44 24 L56 14 L16 14ZM4 24V48H44V24M44 48L56 38V14"},
    {"Grille", "Air grille", "HVAC",
     "M8 8H56V56H8ZM12 16L52 16M12 24L52 24M12 32L52 32M12 40L52 40M12 48L52 48"},
    {"Thermostat", "Thermostat", "HVAC",
     "M10 6H54V58H10ZM18 32A14 14 0 1 0 46 32A14 14 0 1 0 18 32ZM32 32L40 24M32 14L32 18M18 32L22 "
     "32M42 32L46 32"},
    {"Hood", "Exhaust hood", "HVAC", "M26 2H38V18H26ZM26 18 L38 18 L58 46 L6 46ZM6 50L58 50"},
    {"HeatRecovery", "Heat recovery wheel", "HVAC",
     "M4 10H60V54H4ZM14 32A18 18 0 1 0 50 32A18 18 0 1 0 14 32ZM32 14L32 50M14 32L50 32M19.3 "
     "19.3L44.7 44.7M19.3 44.7L44.7 19.3"},
    {"Clarifier", "Clarifier", "Water",
     "M4 16 L60 16 L60 36 L36 52 L28 52 L4 36M32 8L32 44M10 36L54 36M28 4H36V8H28Z"},
    {"Aerator", "Aerator", "Water",
     "M6 10V58H58V10M17 46A3 3 0 1 0 23 46A3 3 0 1 0 17 46ZM28 40A4 4 0 1 0 36 40A4 4 0 1 0 28 "
     "40ZM41 46A3 3 0 1 0 47 46A3 3 0 1 0 41 46ZM23 28A3 3 0 1 0 29 28A3 3 0 1 0 23 28ZM37 24A3 3 "
     "0 1 0 43 24A3 3 0 1 0 37 24ZM10 54L54 54"},
    {"SandFilter", "Sand filter", "Water",
     "M14 14A18 10 0 0 1 50 14V50A18 10 0 0 1 14 50ZM14 30L50 30M20.5 38A1.5 1.5 0 1 0 23.5 38A1.5 "
     "1.5 0 1 0 20.5 38ZM30.5 40A1.5 1.5 0 1 0 33.5 40A1.5 1.5 0 1 0 30.5 40ZM40.5 38A1.5 1.5 0 1 "
     "0 43.5 38A1.5 1.5 0 1 0 40.5 38ZM25.5 46A1.5 1.5 0 1 0 28.5 46A1.5 1.5 0 1 0 25.5 46ZM35.5 "
     "46A1.5 1.5 0 1 0 38.5 46A1.5 1.5 0 1 0 35.5 46Z"},
    {"Ro", "RO membrane", "Water",
     "M16 20H48A12 12 0 0 1 48 44H16A12 12 0 0 1 16 20ZM10 32 L14.4 40 L18.8 24 L23.2 40 L27.6 24 "
     "L32 40 L36.4 24 L40.8 40 L45.2 24 L49.6 40 L54 32M4 52L60 52M48 44L48 52"},
    {"Uv", "UV steriliser", "Water",
     "M14 22H50A10 10 0 0 1 50 42H14A10 10 0 0 1 14 22ZM10 32L54 32M16 12L20 20M32 8L32 18M48 "
     "12L44 20M16 52L20 44M32 56L32 46M48 52L44 44"},
    {"Chlorinator", "Chlorinator", "Water",
     "M10 16A12 6 0 0 1 34 16V50A12 6 0 0 1 10 50ZM18 4H26V10H18ZM44.9 27.5H39.5V36.5H44.9M47.1 "
     "27.5V36.5H52.5M34 50L58 50"},
    {"Softener", "Water softener", "Water",
     "M6 12A12 8 0 0 1 30 12V50A12 8 0 0 1 6 50ZM38 24H58V58H38ZM30 14L48 14M48 14L48 24M40 34Q44 "
     "32 48 34Q52 36 56 34"},
    {"Screen", "Bar screen", "Water",
     "M4 56L60 56M10 56L24 8M18 56L32 8M26 56L40 8M34 56L48 8M42 56L56 8M20 8L60 8"},
    {"Manhole", "Manhole", "Water",
     "M6 32A26 26 0 1 0 58 32A26 26 0 1 0 6 32ZM12 32A20 20 0 1 0 52 32A20 20 0 1 0 12 32ZM18 "
     "24L46 24M14 32L50 32M18 40L46 40"},
    {"LiftStation", "Lift station", "Water",
     "M8 20H44V60H8ZM18 46H32V56H18ZM25 46V12H56M10 30Q14 28 18 30Q22 32 26 30Q30 28 34 30Q38 32 "
     "42 30M4 20L48 20"},
    {"Estop", "Emergency stop", "Safety", "M14 34H50V58H14ZM12 34A20 16 0 0 1 52 34ZM32 34L32 28"},
    {"Beacon", "Warning beacon", "Safety",
     "M16 46H48V58H16ZM20 46V30A12 12 0 0 1 44 30V46M32 4L32 12M12 14L18 20M52 14L46 20M6 32L14 "
     "32M50 32L58 32"},
    {"Horn", "Alarm horn", "Safety",
     "M6 24 L18 24 L38 10 L38 54 L18 40 L6 40ZM44 22A12 12 0 0 1 44 42M50 14A20 20 0 0 1 50 50"},
    {"Smoke", "Smoke detector", "Safety",
     "M8 4H56V10H8ZM14 10Q32 30 50 10M20 56Q14 48 22 44Q30 40 24 32M36 58Q30 50 38 46Q46 42 40 34"},
    {"Extinguisher", "Fire extinguisher", "Safety",
     "M22 22A10 6 0 0 1 42 22V54A10 6 0 0 1 22 54ZM26 8H38V16H26ZM38 10H50L56 16M26 20Q12 22 12 "
     "40"},
    {"Sprinkler", "Sprinkler", "Safety",
     "M32 2L32 18M26 18H38V26H26ZM20 30L44 30M32 30L32 44M26 30L16 46M38 30L48 46M22 30L6 40M42 "
     "30L58 40"},
    {"LightCurtain", "Light curtain", "Safety",
     "M6 4H16V60H6ZM48 4H58V60H48ZM16 12L48 12M16 22L48 22M16 32L48 32M16 42L48 42M16 52L48 52"},
    {"Interlock", "Door interlock", "Safety",
     "M6 4H34V60H6ZM26 34A2 2 0 1 0 30 34A2 2 0 1 0 26 34ZM40 34H58V50H40ZM43 34V28A6 6 0 0 1 55 "
     "28V34"},
    {"Eyewash", "Eyewash station", "Safety",
     "M8 34H56Q56 52 32 52Q8 52 8 34ZM32 52L32 62M22 34L22 28M42 34L42 28M22 28Q18 16 26 10M42 "
     "28Q46 16 38 10"},
    {"FirePump", "Fire pump", "Safety",
     "M8 34A18 18 0 1 0 44 34A18 18 0 1 0 8 34ZM26 16H56V26H44M26 46Q18 38 24 28Q26 34 30 32Q34 38 "
     "26 46ZM8 58L48 58"},
    {"Reducer", "Reducer", "Piping", "M4 14 L24 14 L40 24 L60 24 L60 40 L40 40 L24 50 L4 50Z"},
    {"Tee", "Pipe tee", "Piping", "M4 22 L60 22 L60 38 L40 38 L40 60 L24 60 L24 38 L4 38Z"},
    {"Elbow", "Pipe elbow", "Piping", "M4 20H28A20 20 0 0 1 48 40V60H32V40A4 4 0 0 0 28 36H4Z"},
    {"Flange", "Flange", "Piping",
     "M4 24H26V40H4ZM38 24H60V40H38ZM26 12H31V52H26ZM33 12H38V52H33Z"},
    {"ExpJoint", "Expansion joint", "Piping",
     "M4 24H16V40H4ZM48 24H60V40H48ZM16 24 L20 30 L24 18 L28 30 L32 18 L36 30 L40 18 L44 30 L48 "
     "24M16 40 L20 46 L24 34 L28 46 L32 34 L36 46 L40 34 L44 46 L48 40"},
    {"Blind", "Blind flange", "Piping", "M4 24H38V40H4ZM38 12H44V52H38ZM44 16H50V48H44Z"},
    {"SightGlass", "Sight glass", "Piping",
     "M4 24H20V40H4ZM44 24H60V40H44ZM20 32A12 12 0 1 0 44 32A12 12 0 1 0 20 32ZM25 32A7 7 0 1 0 39 "
     "32A7 7 0 1 0 25 32Z"},
    {"Hose", "Flexible hose", "Piping",
     "M2 26H10V38H2ZM54 26H62V38H54ZM10 28Q20 12 32 28Q44 44 54 28M10 36Q20 20 32 36Q44 52 54 36"},
}};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run and
// copies nothing. Row order matters: BuiltinLibrary appends the rows after the 14 hand-written
// documents, so Gate gets index 14 and Hose, the last row, index 243 of 244. When adding or
// removing a row, change the array's size as well. One row too many does not compile, but one too
// few does: the spare element is filled with empty views and would become a document with the bare
// id "sym_e".
std::span<const equipmentSymbol> EquipmentTable() { return kEquipment; }

}  // namespace kel::pages
