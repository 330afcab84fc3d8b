// The equipment screen's layout: the model describes the screen (title, KPI tiles,
// sections of cards, trends, alarm table) and this lays it out on the page grid. A pure
// function of its inputs, so the worked sizes can be checked without a server.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/ai/message.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

struct eqValue {
  std::string Label, Tag, Unit;
  std::optional<double> Decimals;
};

struct eqCard {
  std::string Title, PictureURL, Graphic;
  std::vector<eqValue> Rows;
  std::string StatusTag, StartStopTag, OpenScreen;
};

struct eqSection {
  std::string Title;
  int64_t Columns = 0;
  std::vector<eqCard> Cards;
};

struct eqTrend {
  std::string Title;
  std::vector<std::string> Tags;
  std::string Range;
};

struct eqInput {
  std::string Page, Theme, Title;
  std::vector<eqValue> KPIs;
  std::vector<eqSection> Sections;
  std::vector<eqTrend> Trends;
  bool AlarmTable = false;
  bool Clear = false;
};

// The tool input; "the tool input is not valid" when it does not read as an object.
kel::Result<eqInput> eqInputOf(std::string_view json);
// What a screen laid out from in holds, in words (builtWords of its KPI tiles, its cards
// over all sections, its trends and the alarm table).
std::string eqBuiltWords(const eqInput& in);

struct eqTheme {
  std::string name;  // "dark" or "light"
  std::string bg, card, stroke, text, muted, accent;
};
// The theme by name, ignoring case; anything unknown is the light one.
const eqTheme& eqThemes(std::string_view name);

// One card picture: the stored asset's public id and a preview for the model, or why it
// could not be used.
struct pic {
  std::string asset;
  std::string preview;
  std::string err;
};

struct eqLayoutIn {
  const eqInput* in = nullptr;
  const eqTheme* theme = nullptr;
  std::vector<boost::json::value> staying;     // the components that stay, in order
  std::set<std::string> taken;                 // their ids
  std::map<std::string, std::string> screens;  // trimmed open_screen -> public page id
  std::map<std::string, pic> pics;             // trimmed picture_url -> record
  std::set<std::string> readOnly;              // start/stop tags that cannot be written
  // The catalogue description of a tag path (any case); empty when none.
  std::function<std::string(std::string_view)> describe;
};

struct eqLayoutOut {
  std::set<std::string> built;
  std::vector<std::string> trendTags;
  std::vector<ai::Image> pictures;
  std::vector<std::string> notes;
};

// Replaces the document's components by the staying ones and the new ones, and sets the
// canvas background and height where the page was emptied.
eqLayoutOut layoutEquipment(boost::json::object& doc, eqLayoutIn li);

// A free component id from an id text: idWords joined by "_", "c_" in front unless it
// starts with a-z, 40 bytes, then "_2", "_3"... Taken into the set.
std::string makeID(std::string_view text, std::set<std::string>& taken);

}  // namespace kel::api
