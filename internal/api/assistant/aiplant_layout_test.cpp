// The equipment screen layout as a pure function: the worked sizes on grid 8, the ids,
// themes, pictures, buttons, trends and where new content starts.
#include "internal/api/assistant/aiplant_layout.hpp"

#include <gtest/gtest.h>

#include "internal/api/assistant/aitidy.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// Result of one layout run, with lookups by component id. The pointer from find leads into doc, so
// it holds only while this object is alive and unchanged.
struct laid {
  json::object doc;
  eqLayoutOut out;
  const json::object* find(std::string_view id) const {
    for (const json::value& v : doc.at("components").as_array())
      if (v.is_object() && idText(v.as_object()) == id) return &v.as_object();
    return nullptr;
  }
  box at(std::string_view id) const {
    // A missing id is recorded as a failure and answered with an empty box, so the test runs on
    // instead of reading through a null pointer.
    const json::object* c = find(id);
    EXPECT_TRUE(c) << id;
    return c ? boxOf(*c) : box{};
  }
};

// Runs the real path from tool input text to finished document. The default document has a
// 1600-wide canvas on grid 8 and no components, so it counts as an emptied page.
laid lay(std::string_view input, std::string_view docText = R"({"canvas":{"width":1600,"grid":8}})",
         std::map<std::string, pic> pics = {}, std::set<std::string> readOnly = {}) {
  laid l;
  auto d = core::ParseJSON(docText);
  EXPECT_TRUE(d && d->is_object());
  l.doc = d->as_object();
  auto in = eqInputOf(input);
  EXPECT_TRUE(in) << input;
  eqLayoutIn li;
  // Points at the local parse result, which lives until lay returns and so outlasts the layout
  // call.
  li.in = &*in;
  li.theme = &eqThemes(in->Theme);
  // The components are copied, not moved, because layoutEquipment replaces the array in the
  // document; their ids go into taken so that new ones avoid them.
  if (json::value* cs = l.doc.if_contains("components"); cs && cs->is_array())
    for (json::value& v : cs->as_array()) {
      if (v.is_object()) li.taken.insert(idText(v.as_object()));
      li.staying.push_back(v);
    }
  li.pics = std::move(pics);
  li.readOnly = std::move(readOnly);
  li.screens = {{"Pump detail", "pg_detail"}};
  // One description is longer than the 60-byte pen label limit, one is ordinary, and other tags
  // have none, which makes their pens fall back to the tag path.
  li.describe = [](std::string_view path) {
    return path == "m.long" ? std::string(70, 'd') : path == "m.a" ? "Supply temperature" : "";
  };
  l.out = layoutEquipment(l.doc, std::move(li));
  return l;
}

TEST(AIPlantLayout, WorkedSizes) {
  laid k = lay(R"({"kpis":[{"label":"Supply temp","tag":"m.a"},{"label":"b","tag":"m.b"},)"
               R"({"label":"c","tag":"m.c"},{"label":"d","tag":"m.d","unit":"kW","decimals":0}]})");
  // The usable width is 1600 - 2 × 24 = 1552, and (1552 - 3 × 16) / 4 is exactly 376.
  box t = k.at("kpi_supply_temp_tile");
  EXPECT_EQ(t.w, 376);
  EXPECT_EQ(t.h, 96);
  EXPECT_EQ(k.at("kpi_d_tile").x, 24 + 3 * (376 + 16));
  // Compared as text, so the key order set by valueDisplay counts too, and a decimals of 0 must
  // appear.
  EXPECT_EQ(core::ToJSON(k.find("kpi_d_value")->at("props")),
            R"({"align":"right","unit":"kW","decimals":0})");
  EXPECT_EQ(k.find("kpi_supply_temp_label")->at("props").at("text"), "SUPPLY TEMP");

  // The spaces around the picture address are deliberate: the record is keyed without them, so the
  // lookup has to trim.
  const std::string card =
      R"({"title":"Pump 1","picture_url":" https://x/p.jpg ","rows":[{"label":"Flow","tag":"m.a"},)"
      R"({"label":"Head","tag":"m.b"},{"label":"Power","tag":"m.c"}],"status_tag":"m.run",)"
      R"("start_stop_tag":"m.cmd","open_screen":"Pump detail"})";
  // The same card three times makes every id collide, which brings out the "_2" and "_3" suffixes.
  laid s =
      lay(R"({"sections":[{"title":"Pumps","cards":[)" + card + "," + card + "," + card + "]}]}",
          R"({"canvas":{"width":1600,"grid":8}})",
          {{"https://x/p.jpg", pic{"as_1", "\x89PNG\r\n\x1a\n....", ""}}});
  box c = s.at("pump_1_card");
  // (1552 - 2 × 16) / 3 is 506.7, rounded down to the grid.
  EXPECT_EQ(c.w, 504);
  // The three rows need 96, less than the least picture height of 144, so the body is 144 and the
  // parts around it add another 144.
  EXPECT_EQ(c.h, 288);
  EXPECT_EQ(c.y, 24 + 32 + 8);
  EXPECT_EQ(s.at("pump_1_picture").w, 176);
  EXPECT_EQ(s.at("pump_1_card_2").x, 24 + 504 + 16);
  EXPECT_TRUE(s.find("pump_1_title_3"));
  // The caption ends where the lamp begins; it opens the screen.
  EXPECT_EQ(s.at("pump_1_title").w, 504 - 32 - 136);
  EXPECT_EQ(s.find("pump_1_title")->at("props").at("text"), "PUMP 1  \u203A");
  EXPECT_EQ(core::ToJSON(s.find("pump_1_card")->at("actions")),
            R"([{"id":"pump_1_card_open","trigger":"click","timing":"onUp",)"
            R"("command":{"type":"navigate","pageId":"pg_detail"}}])");
  // The button is 44 rounded up to 48, and its lower edge sits one padding of 16 above the card's.
  EXPECT_EQ(s.at("pump_1_start_stop").y, c.y + 288 - 16 - 48);
  EXPECT_EQ(s.out.pictures.size(), 3u);
  // The media type comes from the PNG signature at the start of the preview bytes.
  EXPECT_EQ(s.out.pictures[0].MediaType, "image/png");
  EXPECT_EQ(s.out.notes[1], "Pump 1: picture 2 below");
  // built is a set, so equal counts show both that no id repeats and that every component was
  // recorded.
  EXPECT_EQ(s.out.built.size(), s.doc.at("components").as_array().size());
  // round-to-grid(1600 × 9 ÷ 16) on grid 8: 112.5 steps round away from zero.
  EXPECT_EQ(*numOf(s.doc.at("canvas").as_object(), "height"), 904);
}

TEST(AIPlantLayout, RowsColumnsAndIDs) {
  std::string seven = R"({"kpis":[)";
  for (int i = 0; i < 7; ++i)
    seven += std::string(i ? "," : "") + R"({"label":"k)" + std::to_string(i) + R"(","tag":"m.a"})";
  laid k = lay(seven + "]}");
  EXPECT_EQ(k.at("kpi_k0_tile").w, 240);
  // The seventh tile is alone in its row and takes the full width.
  EXPECT_EQ(k.at("kpi_k6_tile").w, 1552);
  EXPECT_EQ(k.at("kpi_k6_tile").y, 24 + 96 + 16);

  // Makes cards with nothing but a title. With no rows and no picture the body is 0 high, so such
  // a card is 144 high on grid 8.
  auto cards = [](int n, int columns) {
    std::string s = R"({"sections":[{"columns":)" + std::to_string(columns) + R"(,"cards":[)";
    for (int i = 0; i < n; ++i)
      s += std::string(i ? "," : "") + R"({"title":"c)" + std::to_string(i) + R"("})";
    return s + "]}]}";
  };
  // In turn: two cards share a row, nine cards wrap at the default limit of four so the last opens
  // the third row, and a request for ten columns is held to six.
  struct {
    int n, columns;
    double width;
    std::string last;
    double lastX, lastY;
  } cases[] = {
      {2, 0, 768, "c1_card", 24 + 768 + 16, 24},
      {9, 0, 376, "c8_card", 24, 24 + 2 * (144 + 16)},
      {7, 10, 240, "c6_card", 24, 24 + 144 + 16},
  };
  for (const auto& c : cases) {
    laid l = lay(cards(c.n, c.columns));
    box b = l.at(c.last);
    EXPECT_EQ(l.at("c0_card").w, c.width) << c.n;
    EXPECT_EQ(b.x, c.lastX) << c.n;
    EXPECT_EQ(b.y, c.lastY) << c.n;
  }
  std::set<std::string> taken = {"pump_1_card"};
  EXPECT_EQ(makeID("Pump 1 card", taken), "pump_1_card_2");
  EXPECT_EQ(makeID("1st pump card", taken), "c_1st_pump_card");
  EXPECT_EQ(makeID("K\u00fchlwasserpumpe card", taken), "kuhlwasserpumpe_card");
  EXPECT_EQ(makeID("\u2603", taken), "c_");
  // The first long name is cut to 40 bytes; the second finds that id taken and gets its suffix on
  // top of the 40.
  EXPECT_EQ(makeID(std::string(50, 'a'), taken), std::string(40, 'a'));
  EXPECT_EQ(makeID(std::string(50, 'a'), taken), std::string(40, 'a') + "_2");
}

TEST(AIPlantLayout, ThemesPicturesButtonsTrends) {
  // The capital letter checks that the theme name ignores case, and "blue" below checks that an
  // unknown name gives the light theme.
  laid dark = lay(R"({"theme":"Dark","kpis":[{"label":"a","tag":"m.a"}]})");
  EXPECT_EQ(dark.doc.at("canvas").at("background"), "#0B1626");
  laid light = lay(R"({"theme":"blue","kpis":[{"label":"a","tag":"m.a"}]})");
  EXPECT_FALSE(light.doc.at("canvas").as_object().contains("background"));
  EXPECT_EQ(light.find("kpi_a_bar")->at("style").at("fill"), "token:accent-1");

  // A failed picture shows the graphic with a note; a read-only tag gives no button but
  // the card keeps its height; a card with nothing keeps the empty picture column.
  laid p = lay(
      R"({"sections":[{"cards":[{"title":"A","picture_url":"https://x/a.jpg","graphic":"Fan",)"
      R"("status_tag":"m.run","start_stop_tag":"m.calc"},{"title":"B","rows":[{"label":"r","tag":"m.a"}]}]}]})",
      R"({"canvas":{"width":1600,"grid":8}})", {{"https://x/a.jpg", pic{"", "", "404 Not Found"}}},
      {"m.calc"});
  EXPECT_EQ(p.find("a_graphic")->at("type"), "process.fan");
  EXPECT_EQ(core::ToJSON(p.find("a_graphic")->at("bindings")),
            R"({"state":{"kind":"map","tag":"m.run","cases":[{"eq":true,"value":"running"},)"
            R"({"eq":false,"value":"stopped"}],"default":"stopped"}})");
  EXPECT_EQ(
      p.out.notes,
      (std::vector<std::string>{
          "A: the picture could not be used (404 Not Found), a fan graphic is shown instead"}));
  EXPECT_FALSE(p.find("a_start_stop"));
  // Neither card has enough rows to pass the least picture height, and the button's space is kept
  // without a button, so the height matches that of a full card.
  EXPECT_EQ(p.at("a_card").h, 288);
  // This card has no picture of its own, yet its rows start after the 176-wide column that the
  // first card reserved.
  EXPECT_EQ(p.at("b_r_label").x, p.at("b_card").x + 16 + 176 + 16);

  // Eight tags go past the six pen colours, so the pens at index 6 and 7 must repeat the first
  // two.
  std::string tags;
  for (int i = 0; i < 8; ++i)
    tags += std::string(i ? "," : "") + "\"m.t" + std::to_string(i) + "\"";
  laid t = lay(R"({"alarm_table":true,"trends":[{"tags":[)" + tags +
               R"(],"range":"2h"},)"
               R"({"title":"Temps","tags":["m.a","m.long"]}]})");
  EXPECT_EQ(t.at("alarm_table").x, 24);
  EXPECT_EQ(t.at("alarm_table").w, 504);
  EXPECT_EQ(t.at("alarm_table").h, 320);
  // The trend has no title, and its range of "2h" is not one of the four accepted, so it falls
  // back to "1h".
  const json::object& trend = t.find("trend_trend")->at("props").as_object();
  EXPECT_EQ(trend.at("range"), "1h");
  EXPECT_EQ(trend.at("pens").as_array()[6].at("color"), "#2F80ED");
  EXPECT_EQ(trend.at("pens").as_array()[7].at("color"), "#F2994A");
  const json::array& pens = t.find("trend_temps")->at("props").at("pens").as_array();
  EXPECT_EQ(pens[0].at("label"), "Supply temperature");
  EXPECT_EQ(std::string(pens[1].at("label").as_string()), std::string(60, 'd') + "…(cut)");
  // Eight tags from the first trend and two from the second, with none merged.
  EXPECT_EQ(t.out.trendTags.size(), 10u);
  EXPECT_EQ(t.find("trend_heading_temps")->at("props").at("text"), "TEMPS");
}

TEST(AIPlantLayout, BelowWhatStays) {
  // The first component covers the whole canvas and must not count as content. The second already
  // holds the id that the KPI tile would get.
  laid l = lay(R"({"theme":"dark","kpis":[{"label":"a","tag":"m.a"}]})",
               R"({"canvas":{"width":1600,"height":900,"grid":8},"components":[)"
               R"({"id":"bg","type":"basic.rect","x":0,"y":0,"w":1600,"h":900},)"
               R"({"id":"kpi_a_tile","type":"basic.text","x":100,"y":300,"w":10,"h":45}]})");
  // Below the staying box (300 + 45 + 16 = 361 → 360), the taken id skipped, nothing
  // done to the canvas.
  EXPECT_EQ(l.at("kpi_a_tile_2").y, 360);
  EXPECT_EQ(l.doc.at("components").as_array()[0].at("id"), "bg");
  // With components staying, the page height is not worked out again, so the background keeps its
  // 900 and is not stretched to 904.
  EXPECT_EQ(l.at("bg").h, 900);
  EXPECT_FALSE(l.doc.at("canvas").as_object().contains("background"));
}

}  // namespace
}  // namespace kel::api
