// Page and symbol documents as the server reads them, the page kinds with their canvas
// sizes, and the component types. The stored document stays whole JSON; this model is
// only a reading of it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::pages {

struct Canvas {
  double Width = 0;        // "width"
  double Height = 0;       // "height"
  std::string ScaleMode;   // "scaleMode": "fit", "fitWidth" or "none"
  std::string Background;  // "background", colour form; empty when absent
};

struct AllowedMachines {
  std::vector<std::string> Machines;  // "machines"
  std::string Line;                   // "line"
  bool All = false;                   // "all"
};

struct Parameter {
  std::string Name;   // "name"
  std::string Type;   // "type": machine, tag, string, number, boolean, color, enum
  std::string Label;  // "label"
  std::optional<boost::json::value> Default;  // "default", a scalar; absent apart from null
  std::optional<pages::AllowedMachines> AllowedMachines;  // "allowedMachines"
};

struct Binding {
  std::string Kind;          // "kind": static, tag, expr, map, param
  std::string Tag;           // "tag"
  std::string Expr;          // "expr"
  std::string Name;          // "name"
  boost::json::value Value;  // "value", any JSON; null when absent
};

struct Command {
  std::string Type;                                // "type"
  std::string Tag;                                 // "tag"
  std::string Op;                                  // "op"
  std::optional<boost::json::value> Value;         // "value"
  std::vector<boost::json::value> Values;          // "values"
  std::optional<double> Step;                      // "step"
  std::optional<boost::json::value> PressValue;    // "pressValue"
  std::optional<boost::json::value> ReleaseValue;  // "releaseValue"
  int64_t MaxHoldMs = 0;                           // "maxHoldMs"
  int64_t PulseMs = 0;                             // "pulseMs"
  std::optional<bool> ReleaseOnRestart;            // "releaseOnRestart"
  std::optional<double> Min;                       // "min"
  std::optional<double> Max;                       // "max"
  std::string PageID;                              // "pageId"
  std::string PopupID;                             // "popupId"
  boost::json::object Params;                      // "params"
  std::string Name;                                // "name"
  std::string URL;                                 // "url"
};

struct Action {
  std::string ID;                       // "id"
  std::string Trigger;                  // "trigger"
  std::string Timing;                   // "timing"
  int64_t IntervalMs = 0;               // "intervalMs"
  std::string Confirm;                  // "confirm"
  std::string Label;                    // "label"
  std::optional<bool> RequiresOperate;  // "requiresOperate"
  pages::Command Command;               // "command"
};

struct Component {
  std::string ID;                                  // "id"
  std::string Type;                                // "type"
  std::string Name;                                // "name"
  double X = 0, Y = 0, W = 0, H = 0;               // "x", "y", "w", "h"
  double Z = 0;                                    // "z"
  std::optional<bool> Visible;                     // "visible"
  boost::json::object Style;                       // "style"
  boost::json::object Props;                       // "props"
  std::map<std::string, Binding> Bindings;         // "bindings", by property name
  std::vector<boost::json::object> Dynamics;       // "dynamics"
  std::vector<Action> Actions;                     // "actions"
  std::vector<std::optional<Component>> Children;  // "children"; entries may be null
  std::string SymbolID;                            // "symbolId"
  int64_t SymbolVersion = 0;                       // "symbolVersion"
  boost::json::object Params;                      // "params"
};

struct Document {
  int64_t SchemaVersion = 0;                         // "schemaVersion"
  std::string ID;                                    // "id"
  std::string Name;                                  // "name"
  std::string Slug;                                  // "slug"
  std::string Kind;                                  // "kind"
  std::string Icon;                                  // "icon"
  pages::Canvas Canvas;                              // "canvas"
  double Width = 0;                                  // "width" (symbols)
  double Height = 0;                                 // "height" (symbols)
  std::vector<Parameter> Parameters;                 // "parameters"
  std::vector<std::optional<Component>> Components;  // "components"; entries may be null
  std::vector<std::string> Popups;                   // "popups"
};

// Decodes a document; nothing is checked or defaulted and members the model does not
// name are ignored. A text that is not JSON, or a member of a JSON type the model
// cannot hold, is an error naming the member's path. null counts as absent.
Result<Document> Parse(std::string_view text);

// Canvas sizes of a page kind, in pixels.
struct kindSize {
  int defW, defH;
  int minW, maxW;
  int minH, maxH;
};

// The sizes of "page", "popup", "header" or "sidebar"; null for any other kind.
const kindSize* KindSize(std::string_view kind);
// The four kinds in their fixed order.
std::span<const std::string_view> Kinds();

struct ComponentFamily {
  std::string_view name;  // "basic", "display", ...; "symbol" for the symbol instance
  std::span<const std::string_view> types;
};

// The component types by family, in their fixed order.
std::span<const ComponentFamily> ComponentFamilies();
bool IsComponentType(std::string_view type);

}  // namespace kel::pages
