// The picture choice and the card grid without a server: scores, the size check, the id
// rule and the grid's numbers on the default canvas.
#include "internal/api/assistant/aipictures.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/assistant/aitidy.hpp"
#include "internal/picture/testing/pictures.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
namespace pt = picture::testing;

// Checks the picture rules with exact numbers: first the scoring, size, id and name functions on
// their own, then layCards on whole cards. The grid tests build their input with named, let
// layCards fill the components and each picture's compID, and look the results up by id through
// comp and boxOfID. Expected positions follow from the canvas width, margin, gap and grid step, so
// changing one layout number moves many of them together.
TEST(PictureScore, StartOfWordHitsDrawingWordsAndFormat) {
  // The wanted scores are sums: 4 when the search words are found, 0.8 for a jpeg ending, minus 3
  // for a drawing word. The first row is 4 + 0.8 = 4.8; "P1 pump" finds one word of two, 4 × 1/2 =
  // 2, and a gif adds nothing.
  struct row {
    std::string query, title, url;
    double want;
  } rows[] = {
      {"centrifugal pump", "Centrifugal pump", "https://a/x.jpg", 4.8},
      {"centrifugal pump", "Centrifugal pump diagram", "https://a/x.png", 0.5},
      {"centrifugal pump", "Pumps in a water plant", "https://a/x.jpg", -0.2},
      {"pump plant", "Pumps in a water plant", "https://a/x.jpg", 4.8},
      {"P1 pump", "Pump", "https://a/x.gif", 2},  // a short word only divides
      {"", "Pump", "https://a/x.jpeg", 0.8},
      {"fans", "Fan SVG", "https://a/x", 4 - 3},   // stem fan; svg is a drawing word
      {"motor", "Motor.JPG", "https://a/x", 4.8},  // the title counts, lower-cased
  };
  for (const row& r : rows) {
    aiImage hit;
    hit.title = r.title;
    hit.url = r.url;
    // Compared with a tolerance because values such as 0.8 have no exact binary form and the sums
    // may differ in the last digits.
    EXPECT_NEAR(pictureScore(r.query, hit), r.want, 1e-9) << r.query << " / " << r.title;
  }
}

TEST(PictureSize, SmallOrOddlyShapedPreviewsFail) {
  // The rows sit on both sides of each limit: 288 / 120 is exactly 2.4 and passes, 289 / 120 is
  // about 2.408 and fails; 200 / 360 is about 0.556 and passes, 200 / 365 about 0.548 and fails.
  struct row {
    std::string bytes;
    bool ok;
  } rows[] = {
      {pt::makeJPEG(150, 200), false}, {pt::makeJPEG(400, 100), false},
      {pt::makePNG(160, 120), true},   {pt::makeGIF(288, 120), true},
      {pt::makePNG(240, 99), false},   {pt::makeJPEG(200, 360), true},
      {pt::makeJPEG(200, 365), false}, {pt::makePNG(289, 120), false},
      {pt::makeWebP(2000), true},      {"<svg/>", true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(sizeOK(rows[i].bytes), rows[i].ok) << i;
}

TEST(PictureIDs, WordsCutAndNumbered) {
  // Taking only the card's id is enough to refuse "pic_fan" further down, since a picture needs
  // its own id, its "_card" and its "_label" free together.
  std::set<std::string> taken{"pic_fan_card"};
  EXPECT_EQ(pictureID("Pump", taken), "pic_pump");
  EXPECT_EQ(pictureID("pump", taken), "pic_pump_2");
  EXPECT_EQ(pictureID("Fan", taken), "pic_fan_2");
  // A name without id words leaves the bare prefix; the next such name gets "_2" after it, hence
  // the double underscore.
  EXPECT_EQ(pictureID("—", taken), "pic_");
  EXPECT_EQ(pictureID("!!", taken), "pic__2");
  const std::string longName = "centrifugal pump with a very long description";
  // The cut id is exactly 40 bytes and ends inside "description". The number is added after the
  // cut, so the second id has 42 bytes.
  EXPECT_EQ(pictureID(longName, taken), "pic_centrifugal_pump_with_a_very_long_de");
  EXPECT_EQ(pictureID(longName, taken), "pic_centrifugal_pump_with_a_very_long_de_2");
  // Names in other scripts still give ids the page rules accept.
  EXPECT_EQ(pictureID("Насос Über", taken), "pic_nasos_uber");
  // 95 characters plus the 5 of " card" make 100.
  EXPECT_EQ(cardName(std::string(120, 'x')), std::string(95, 'x'));
  EXPECT_EQ(cardName(std::string(96, 'a') + "é"), std::string(95, 'a'));
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ü";
    return s;
  }();
  // The limit counts characters, not bytes: 95 two-byte letters remain, 190 bytes, and no letter
  // is split.
  EXPECT_EQ(cardName(umlauts).size(), 95u * 2);
}

chosenPicture named(std::string name, std::string thumb = "\xFF\xD8\xFF\xE0") {
  chosenPicture p;
  p.item.Name = std::move(name);
  // Built from the stored name, because the parameter has already been moved from.
  p.assetID = "as_" + p.item.Name;
  p.thumb = std::move(thumb);
  return p;
}

const json::object& comp(const cardGrid& g, std::string_view id) {
  for (const json::value& c : g.components)
    if (idText(c.as_object()) == id) return c.as_object();
  // Static because a reference to it is returned; ADD_FAILURE records the missing id but lets the
  // test go on.
  static const json::object none;
  ADD_FAILURE() << "no component " << id;
  return none;
}

box boxOfID(const cardGrid& g, std::string_view id) { return boxOf(comp(g, id)); }

TEST(PictureGrid, ThreeCardsOnAnEmptyPage) {
  json::object doc{{"name", "Pumps"}};
  std::vector<chosenPicture> pics{named("pump"), named("fan"), named("tank")};
  cardGrid g = layCards(doc, true, {}, pics);
  EXPECT_EQ(g.columns, 3);
  const box t = boxOfID(g, "pic_title");
  EXPECT_EQ((std::array{t.x, t.y, t.w, t.h}), (std::array{24.0, 24.0, 1552.0, 40.0}));
  EXPECT_EQ(comp(g, "pic_title").at("props").at("text"), "Pumps");
  // Three cards of 400 with two gaps of 16 take 1232 of the 1600 wide canvas, so the row starts at
  // (1600 − 1232) / 2 = 184 and steps by 416. The top is margin 24 + title 40 + gap 16 = 80.
  // Inside, 8 of padding leaves a 384 × 288 picture, and 8 + 288 + 32 + 8 gives the height of 336.
  const double xs[] = {184, 600, 1016};
  const char* ids[] = {"pic_pump", "pic_fan", "pic_tank"};
  for (int i = 0; i < 3; ++i) {
    const std::string id = ids[i];
    const box c = boxOfID(g, id + "_card");
    EXPECT_EQ((std::array{c.x, c.y, c.w, c.h}), (std::array{xs[i], 80.0, 400.0, 336.0})) << id;
    const box p = boxOfID(g, id);
    EXPECT_EQ((std::array{p.x, p.y, p.w, p.h}), (std::array{xs[i] + 8, 88.0, 384.0, 288.0}));
    const box l = boxOfID(g, id + "_label");
    EXPECT_EQ((std::array{l.x, l.y, l.w, l.h}), (std::array{xs[i] + 8, 376.0, 384.0, 32.0}));
    EXPECT_EQ(pics[i].compID, id);
    EXPECT_EQ(g.lines[i], fmt::format("{}. {}: picture {} below, component {}", i + 1,
                                      pics[i].item.Name, i + 1, id));
  }
  EXPECT_EQ(comp(g, "pic_pump").at("props").at("assetId"), "as_pump");
  EXPECT_EQ(comp(g, "pic_pump_label").at("props").at("text"), "Pump");
  EXPECT_EQ(comp(g, "pic_pump_card").at("name"), "pump card");
  EXPECT_EQ(g.previews.size(), 3u);
  EXPECT_EQ(g.previews[0].MediaType, "image/jpeg");
  EXPECT_TRUE(g.built.contains("pic_title"));
}

TEST(PictureGrid, EightAndTwelveAndFortyPictures) {
  // Empty xs means the columns are not compared. With 8 pictures, 4 × 376 + 3 × 16 fills the 1552
  // between the margins. Rows step by height plus 16: 320 + 16 takes 80 to 416, and 40 pictures in
  // 6 columns need 7 rows.
  struct row {
    size_t n;
    int columns;
    double w, h;
    std::vector<double> xs, ys;
  } rows[] = {
      {8, 4, 376, 320, {24, 416, 808, 1200}, {80, 416}},
      {12, 4, 272, 248, {}, {80, 344, 608}},
      {40, 6, 240, 224, {}, {80, 320, 560, 800, 1040, 1280, 1520}},
  };
  for (const row& r : rows) {
    json::object doc;
    std::vector<chosenPicture> pics;
    for (size_t i = 0; i < r.n; ++i) pics.push_back(named("p" + std::to_string(i)));
    cardGrid g = layCards(doc, true, {}, pics);
    EXPECT_EQ(g.columns, r.columns) << r.n;
    // Sets fold cards of the same column or row into one sorted value, ready to compare with the
    // lists.
    std::set<double> xs, ys;
    for (const chosenPicture& p : pics) {
      const box c = boxOfID(g, p.compID + "_card");
      EXPECT_EQ(c.w, r.w) << r.n;
      EXPECT_EQ(c.h, r.h) << r.n;
      xs.insert(c.x);
      ys.insert(c.y);
    }
    if (!r.xs.empty()) {
      EXPECT_EQ(std::vector<double>(xs.begin(), xs.end()), r.xs) << r.n;
    }
    EXPECT_EQ(std::vector<double>(ys.begin(), ys.end()), r.ys) << r.n;
  }
}

TEST(PictureGrid, FailedPicturesPositionsAndLabels) {
  json::object doc;
  std::vector<chosenPicture> pics{named("a"), named("b"), named("c"), named("d")};
  pics[1].err = Err::New("no usable picture found for \"b\"");
  // A picture with its own position leaves the grid; its missing height falls back to the 336 of a
  // grid card.
  pics[2].item.X = 1200;
  pics[2].item.Y = 600;
  pics[2].item.W = 200;
  // Present but empty differs from absent: without a caption the label would come from the name.
  pics[3].item.Caption = "";
  cardGrid g = layCards(doc, true, {}, pics, 3);
  // N counts the failed one: two cards in a row centred for three.
  EXPECT_EQ(boxOfID(g, "pic_a_card").x, 184);
  // The second slot, since neither the failed picture nor the positioned one uses up a place.
  EXPECT_EQ(boxOfID(g, "pic_d_card").x, 600);
  const box c = boxOfID(g, "pic_c_card");
  EXPECT_EQ((std::array{c.x, c.y, c.w, c.h}), (std::array{1200.0, 600.0, 200.0, 336.0}));
  // Preview numbers start at the 3 passed in and skip the failed picture, while line numbers count
  // it.
  EXPECT_EQ(g.lines,
            (std::vector<std::string>{"1. a: picture 3 below, component pic_a",
                                      "2. b: not placed (no usable picture found for \"b\")",
                                      "3. c: picture 4 below, component pic_c",
                                      "4. d: picture 5 below, component pic_d"}));
  EXPECT_FALSE(g.lines.empty());
  // An empty caption gives no label.
  for (const json::value& v : g.components) EXPECT_NE(idText(v.as_object()), "pic_d_label");
  EXPECT_EQ(g.inGrid, 2u);
}

TEST(PictureGrid, ASecondCallTakesTheFirstCardsIntoOneGrid) {
  json::object doc{{"name", "Line 1"}};
  std::vector<chosenPicture> first{named("pump"), named("fan")};
  cardGrid g1 = layCards(doc, true, {}, first);
  // Something else below the first grid stays where it is.
  json::array comps = g1.components;
  comps.push_back(json::object{
      {"id", "note"}, {"type", "basic.text"}, {"x", 24}, {"y", 700}, {"w", 100}, {"h", 20}});
  std::vector<chosenPicture> second{named("tank")};
  cardGrid g2 = layCards(doc, true, comps, second);
  EXPECT_EQ(g2.columns, 3);
  // layCards puts the earlier cards in front of the caller's vector, so it grows from one picture
  // to three.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].compID, "pic_pump");
  EXPECT_EQ(second[1].compID, "pic_fan");
  EXPECT_EQ(second[2].compID, "pic_tank");
  EXPECT_EQ(boxOfID(g2, "pic_pump_card").y, 80);
  EXPECT_EQ(boxOfID(g2, "pic_tank_card").x, 1016);
  EXPECT_EQ(comp(g2, "pic_pump").at("props").at("assetId"), "as_pump");
  EXPECT_EQ(boxOfID(g2, "note").y, 700);
  // Only the new picture gets a line and a preview; the title is not made again.
  EXPECT_EQ(g2.lines, (std::vector<std::string>{"3. tank: picture 1 below, component pic_tank"}));
  size_t titles = 0;
  for (const json::value& v : g2.components) titles += idText(v.as_object()) == "pic_title";
  EXPECT_EQ(titles, 1u);
}

TEST(PictureGrid, LabelsOffAndAnotherGrid) {
  // The width is not a number, so the default of 1600 applies: 1600 − 2 × 20 = 1560 for the title.
  json::object doc{{"canvas", json::object{{"grid", 10}, {"width", "wide"}}}};
  std::vector<chosenPicture> pics{named("pump")};
  cardGrid g = layCards(doc, false, {}, pics);
  // Grid 10: margin 20, gap 20, title 40; no label band.
  const box t = boxOfID(g, "pic_title");
  EXPECT_EQ((std::array{t.x, t.y, t.w, t.h}), (std::array{20.0, 20.0, 1560.0, 40.0}));
  const box c = boxOfID(g, "pic_pump_card");
  EXPECT_EQ(c.y, 80);
  EXPECT_EQ(c.w, 400);
  // The picture is 380 wide, 285 high at 4:3, rounded up to 290 on the grid of 10, plus 10 of
  // padding above and below.
  EXPECT_EQ(c.h, 290 + 20);
  EXPECT_EQ(boxOfID(g, "pic_pump").h, 290);
  for (const json::value& v : g.components) EXPECT_NE(idText(v.as_object()), "pic_pump_label");
}

}  // namespace
}  // namespace kel::api
